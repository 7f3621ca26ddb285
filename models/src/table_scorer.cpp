/*
 * Serves scores from a file with one JSON object per line, each giving a pair text and its score,
 * instead of running a model. load checks every line and throws at the first bad one, naming path
 * and line, so a caller never receives a partly filled table. score rebuilds the pair text from
 * its two halves and looks it up, throwing when it is absent.
 */
#include "models/table_scorer.hpp"

#include <cmath>
#include <fstream>

#include <nlohmann/json.hpp>

#include "host/data_frame.hpp"
#include "host/errors.hpp"
#include "host/json.hpp"

namespace models {

std::shared_ptr<const TableScorer> TableScorer::load(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw host::ValueError("score table '" + path + "' cannot be opened");
  auto table = std::make_shared<TableScorer>();
  table->path_ = path;
  std::string line;
  size_t line_no = 0;
  while (std::getline(in, line)) {
    ++line_no;
    // getline strips only the newline, so a file with CRLF endings leaves a carriage return here.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Blank lines are skipped after being counted, which keeps the line numbers in errors true to
    // the file.
    if (line.find_first_not_of(" \t") == std::string::npos) continue;
    const std::string where = path + ":" + std::to_string(line_no) + ": ";
    if (host::find_invalid_utf8(line) != std::string_view::npos)
      throw host::ValueError(where + "invalid UTF-8");
    // Refused before nlohmann builds it: a deep document is costly to build and to destroy.
    if (const size_t deep = host::find_json_depth_excess(line); deep != std::string::npos)
      throw host::ValueError(where + "JSON nested deeper than " +
                             std::to_string(host::kMaxJsonDepth) + " levels at byte " +
                             std::to_string(deep) + " of the line");
    nlohmann::json j;
    try {
      j = nlohmann::json::parse(line);
    } catch (const nlohmann::json::exception& e) {
      throw host::ValueError(where + "malformed JSON: " + e.what());
    }
    if (!j.is_object()) throw host::ValueError(where + "expected a JSON object");
    auto text = j.find("text");
    if (text == j.end() || !text->is_string())
      throw host::ValueError(where + "\"text\" must be a string (the pair text)");
    auto score = j.find("score");
    if (score == j.end() || !score->is_number())
      throw host::ValueError(where + "\"score\" must be a number");
    const double s = score->get<double>();
    if (!std::isfinite(s) || s < 0.0 || s > 1.0)
      throw host::ValueError(where + "score " + score->dump() + " is outside [0, 1]");
    // emplace keeps the first score and reports the clash: a repeated text passes if its score is
    // equal, as with 0.5 and 0.50, and is refused otherwise.
    auto [it, inserted] = table->scores_.emplace(text->get<std::string>(), s);
    if (!inserted && it->second != s)
      throw host::ValueError(where + "the pair text is listed twice with different scores");
  }
  // The loop ends on a read error just as at end of file; without this test a truncated read would
  // pass for a complete table.
  if (in.bad()) throw host::ValueError("error while reading score table '" + path + "'");
  return table;
}

double TableScorer::score(std::string_view premise, std::string_view hypothesis) const {
  // The key must equal the file's text byte for byte, including quotes and the space after the
  // comma.
  const std::string pair_text = make_pair_text(premise, hypothesis);
  auto it = scores_.find(pair_text);
  if (it == scores_.end()) {
    std::string shown(pair_text.substr(0, 200));
    throw host::KeyError("pair text not in score table '" + path_ + "': \"" + shown +
                         (pair_text.size() > 200 ? "...\"" : "\""));
  }
  return it->second;
}

}  // namespace models
