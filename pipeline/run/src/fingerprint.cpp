#include "pipeline/fingerprint.hpp"

#include <map>
#include <vector>

#include "host/digest.hpp"
#include "host/errors.hpp"
#include "host/version.hpp"
#include "models/model_identity.hpp"
#include "pipeline/metric_runner.hpp"
#include "text/language.hpp"

namespace pipeline {

namespace {

bool is_model(const Parameter& p) {
  return p.kind == Parameter::Kind::nli_model || p.kind == Parameter::Kind::masked_lm;
}

// Leaves of a settings map as dotted paths, in order; the metric's configuration is spelled
// by its own keys ("rag.faithfulness.ngrams"), other settings by name ("response_column").
void flatten(const host::Value& v, const std::string& path,
             std::vector<std::pair<std::string, std::string>>& out) {
  if (v.is_map() && !v.as_map().empty()) {
    for (const auto& [k, e] : v.as_map())
      flatten(e, path.empty() ? k : (path == "config" ? k : path + "." + k), out);
    return;
  }
  out.emplace_back(path, v.dump());
}

std::string difference(const host::Value& a, const host::Value& b, bool a_side) {
  std::vector<std::pair<std::string, std::string>> fa, fb;
  flatten(a, "", fa);
  flatten(b, "", fb);
  std::map<std::string, std::string> mb(fb.begin(), fb.end()), ma(fa.begin(), fa.end());
  for (const auto& [k, v] : fa) {
    auto it = mb.find(k);
    if (it == mb.end() || it->second != v)
      return a_side ? k + "=" + v : (it == mb.end() ? k + " unset" : k + "=" + it->second);
  }
  for (const auto& [k, v] : fb)
    if (!ma.count(k)) return a_side ? k + " unset" : k + "=" + v;
  return a_side ? a.dump() : b.dump();
}

// Key order does not matter: {"a":1,"b":2} and {"b":2,"a":1} are one configuration.
std::map<std::string, std::string> canonical(const host::Value& v) {
  std::vector<std::pair<std::string, std::string>> flat;
  flatten(v, "", flat);
  return {flat.begin(), flat.end()};
}

// A setting that is a function (a Python scoring_fn) is named, not kept: a fingerprint is
// data, written to files and shipped between processes.
host::Value as_data(const host::Value& v) {
  if (v.is_function()) return host::Value("<function>");
  if (v.is_list()) {
    host::Value out = host::Value::list();
    for (const host::Value& e : v.as_list()) out.push_back(as_data(e));
    return out;
  }
  if (v.is_map()) {
    host::Value out = host::Value::map();
    for (const auto& [k, e] : v.as_map()) out[k] = as_data(e);
    return out;
  }
  return v;
}

}  // namespace

bool Fingerprint::operator==(const Fingerprint& o) const {
  return input == o.input && canonical(configuration) == canonical(o.configuration) &&
         metric == o.metric && canonical(model) == canonical(o.model) && version == o.version;
}

host::Value Fingerprint::to_value() const {
  return host::Value::map({{"input", input},
                           {"configuration", configuration},
                           {"metric", metric},
                           {"model", model},
                           {"version", version}});
}

Fingerprint Fingerprint::from_value(const host::Value& v, std::string_view origin) {
  const std::string where(origin);
  if (!v.is_map()) throw host::ValueError(where + ": the run fingerprint is not a JSON object");
  Fingerprint f;
  auto text = [&](const char* key) {
    const host::Value e = v.get(key);
    if (!e.is_text())
      throw host::ValueError(where + ": the run fingerprint has no text \"" + key + "\"");
    return e.as_text();
  };
  auto map = [&](const char* key) {
    const host::Value e = v.get(key);
    if (!e.is_map())
      throw host::ValueError(where + ": the run fingerprint has no object \"" + key + "\"");
    return e;
  };
  f.input = text("input");
  f.configuration = map("configuration");
  f.metric = text("metric");
  f.model = map("model");
  f.version = text("version");
  return f;
}

Fingerprint run_fingerprint(const MetricRunner& runner, const MetricRun& run, std::string input) {
  Fingerprint f;
  f.input = std::move(input);
  f.metric = runner.name();
  f.version = host::kVersion;
  for (const Parameter& p : runner.parameters()) {
    const host::Value v = run.settings.get(p.name);
    if (v.is_absent() || !p.affects_results) continue;
    if (p.kind == Parameter::Kind::nli_model) {
      // "builtin" is another scorer in another language than English. A run that reads each
      // record in its own language ("auto", in the settings) is named by its English scorer.
      const std::string language = runner.language(run);
      f.model[p.name] = models::model_fingerprint(models::resolved_nli_model(
          {.nli_model = v.as_text(),
           .language = language == "auto" ? text::Language::english : text::parse_language(language)}));
    } else if (is_model(p)) {
      f.model[p.name] = models::model_fingerprint(v.as_text());
    } else if (p.kind == Parameter::Kind::nli_precision) {
      // Part of the model, so that records and parts scored in fp32 and in int8 never mix;
      // fp32, the default, stays out, so that an fp32 run keeps the fingerprint (and the
      // outputs) it had before the setting existed.
      if (v.as_text() != "fp32") f.model[p.name] = v;
    } else if (p.kind == Parameter::Kind::entailment_label) {
      // Another class of the same model is another scorer; unset, the model's own.
      if (!v.as_text().empty()) f.model[p.name] = v;
    } else {
      f.configuration[p.name] = as_data(v);
    }
  }
  return f;
}

std::string file_input_hash(const std::string& path) { return "sha256:" + host::sha256_file(path); }

std::string table_input_hash(const host::DataFrame& table) {
  host::Sha256 h;
  // Length-prefixed pieces, so that no two tables give the same byte stream.
  auto piece = [&](std::string_view kind, std::string_view s) {
    h.update(kind);
    h.update(std::to_string(s.size()));
    h.update(":");
    h.update(s);
  };
  for (const std::string& name : table.columns()) piece("c", name);
  for (size_t c = 0; c < table.num_columns(); ++c)
    for (const host::Value& cell : table.column(c)) {
      if (cell.is_text())
        piece("t", cell.as_text());
      else
        piece(cell.kind_name(), cell.is_missing() ? std::string("nan") : cell.dump());
    }
  return "cells-sha256:" + h.hex();
}

std::optional<std::string> fingerprint_mismatch(const Fingerprint& a, const Fingerprint& b,
                                                std::string_view a_name,
                                                std::string_view b_name) {
  auto say = [&](const std::string& what, const std::string& x, const std::string& y) {
    return std::string(a_name) + " was written with " + what + " " + x + "; " +
           std::string(b_name) + " has " + y;
  };
  if (a.metric != b.metric) return say("metric", a.metric, b.metric);
  if (a.input != b.input) return say("input", a.input, b.input);
  if (canonical(a.configuration) != canonical(b.configuration))
    return say("configuration", difference(a.configuration, b.configuration, true),
               difference(a.configuration, b.configuration, false));
  if (canonical(a.model) != canonical(b.model)) {
    // The first builtin scorer is stored as "builtin", the text of the days it was the
    // default (old records resume under it); named as the option that chooses it now.
    auto named = [](std::string text) {
      const std::string stored = "=\"builtin\"";
      if (text.size() >= stored.size() &&
          text.compare(text.size() - stored.size(), stored.size(), stored) == 0)
        text.insert(text.size() - 1, "-v1");
      return text;
    };
    return say("model", named(difference(a.model, b.model, true)),
               named(difference(a.model, b.model, false)));
  }
  if (a.version != b.version) return say("version", a.version, b.version);
  return std::nullopt;
}

}  // namespace pipeline
