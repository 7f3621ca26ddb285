// llm-metrics <metric>: one subcommand per registered metric, e.g.
//
//   llm-metrics faithfulness --input records.csv [--config config.json] [--metric-group rag]
//       [--context-column C ...] [--question-column Q] [--record-level] [--mode record|row]
//       [--response-column response] [--id-column id] [--nli-model builtin|table:FILE|DIR]
//       [--output result.json] [--format json|jsonl|csv] [--sentences FILE.csv|.jsonl]
//       [--jobs N] [--shard I/N] [--records-jsonl F [--resume]]
//       [--report report.html] [--calibration map.json] [--progress auto|always|never]
//       [--language CODE]
//   llm-metrics blanc --input news.csv --document-column document --summary-column summary
//       [--id-column id] [--config config.json] [--record-level] [--mlm builtin|DIR]
//       [--language CODE]
//
// The options are the metric's settings (its runner's parameters); the result map is printed
// as JSON, NaN as null, with "scorer" last. --format jsonl writes the per-record results, one
// per line, and csv one flat row per record (pipeline/flat.hpp); --sentences adds a table of
// one row per response sentence. A result that is the metric's error record is printed too
// (with --format json), and the command then exits with 1.
#include "metric_commands.hpp"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <functional>
#include <limits>
#include <tuple>
#include <future>
#include <iostream>
#include <mutex>
#include <unordered_map>
#include <memory>
#include <optional>
#include <string>

#include "flat_output.hpp"
#include "host/digest.hpp"
#include "host/errors.hpp"
#include "host/value.hpp"
#include "pipeline/bad_rows.hpp"
#include "pipeline/fingerprint.hpp"
#include "text/language.hpp"
#include "pipeline/records_file.hpp"
#include "progress.hpp"

namespace app {

namespace {

using Kind = pipeline::Parameter::Kind;

std::string flag_of(const pipeline::Parameter& p) {
  std::string flag = "--" + (p.option.empty() ? p.name : p.option);
  for (char& c : flag)
    if (c == '_') c = '-';
  return flag;
}

bool is_model(const pipeline::Parameter& p) {
  return p.kind == Kind::nli_model || p.kind == Kind::masked_lm;
}

}  // namespace

void add_metric_options(CLI::App* cmd, MetricOptions& options) {
  cmd->add_option("--input", options.run.input, options.runner->input_help())->required();
  for (const pipeline::Parameter& p : options.runner->parameters()) {
    if (p.kind == Kind::flag) {
      cmd->add_flag(flag_of(p), options.flags[p.name], p.help);
      continue;
    }
    if (p.kind == Kind::texts) {
      cmd->add_option(flag_of(p), options.lists[p.name], p.help)->take_all();
      continue;
    }
    std::string& value = options.texts[p.name];
    if (p.default_value.is_text()) value = p.default_value.as_text();
    if (p.kind == Kind::count && p.default_value.is_int()) value = p.default_value.int_text();
    CLI::Option* option = cmd->add_option(flag_of(p), value, p.help);
    if (p.required) option->required();
    if (is_model(p))
      option->check(CLI::Validator(
          [](std::string& v) {
            return v.empty() ? std::string("must name a model (builtin for the builtin one)")
                             : std::string();
          },
          "MODEL"));
    if (p.kind == Kind::nli_precision)
      option->check(CLI::Validator(
          [](std::string& v) {
            return v == "fp32" || v == "int8" ? std::string() : "must be fp32 or int8, got '" + v + "'";
          },
          ""))
          ->type_name("fp32|int8");
    if (p.kind == Kind::count) option->type_name("N");
    if (p.show_default) option->capture_default_str();
  }
}

std::vector<PathUse> metric_reads(const MetricOptions& options) {
  std::vector<PathUse> reads = {{.name = "--input", .role = "input", .path = options.run.input}};
  for (const pipeline::Parameter& p : options.runner->parameters()) {
    if (p.kind != Kind::config && !is_model(p)) continue;
    const auto it = options.texts.find(p.name);
    if (it == options.texts.end() || it->second.empty()) continue;
    if (p.kind == Kind::config)
      reads.push_back({.name = flag_of(p), .role = "configuration file", .path = it->second});
    else if (it->second.starts_with("table:"))
      reads.push_back({.name = flag_of(p), .role = "model table", .path = it->second.substr(6)});
  }
  return reads;
}

PathUse records_use(const RunArgs& args) {
  return {.name = "records file", .role = "records file", .path = args.records_jsonl};
}

PathUse output_use(const std::string& output) {
  if (output.empty()) return standard_output();
  return {.name = "--output", .role = "output", .path = output};
}

namespace {
// The settings of the options (a configuration read from its file), and the option that
// names the run's model, for messages (defined below).
host::Value settings_of(const MetricOptions& args, std::string& model_flag);
std::string bad_rows_message(const std::string& input, const std::vector<pipeline::BadRow>& bad,
                             const std::function<std::optional<size_t>(size_t)>& line_of);
host::Value skipped_rows_of(const std::vector<pipeline::BadRow>& bad,
                            const std::function<std::optional<size_t>(size_t)>& line_of);
std::optional<std::pair<size_t, size_t>> repeated_id_in(const host::Value& record_ids);
}  // namespace

// The runner's warnings about the first rows of the input, on standard error.
static void warn_about_input(const pipeline::MetricRunner& runner, const pipeline::MetricRun& run,
                      const pipeline::MetricInputs& sample) {
  for (const std::string& w : runner.input_warnings(run, sample))
    std::cerr << "llm-metrics " << runner.name() << ": warning: " << w << '\n';
}

PreparedRun prepare_metric(const MetricOptions& args, const host::DataFrame& table,
                           const std::function<void(const pipeline::MetricRun&)>& check_run) {
  const pipeline::MetricRunner& runner = *args.runner;
  std::string model_flag;
  const host::Value settings = settings_of(args, model_flag);
  PreparedRun prepared;
  try {
    prepared.run = runner.make_run(settings, args.run.jobs);
    prepared.run.models.threads = args.run.threads;
    prepared.inputs = runner.inputs(table, prepared.run, args.run.input);
  } catch (const host::Error& e) {
    throw UsageError(e.what());
  }
  if (const auto repeated = repeated_id_in(prepared.inputs.record_ids))
    // Records are matched to rows by id (resumed runs, merged parts, the rows of a table).
    throw UsageError("each record needs its own id; id " +
                     pipeline::record_key(prepared.inputs.record_ids[repeated->first]) +
                     " is used again in row " + std::to_string(repeated->first + 1) + " of " +
                     args.run.input + " (first in row " + std::to_string(repeated->second + 1) +
                     ")");
  if (check_run) check_run(prepared.run);
  try {
    prepared.scorer = runner.load_models(prepared.run);
    prepared.scorer_identity = runner.scorer(prepared.run);
  } catch (const host::GeneralError& e) {
    // A model that could not be fetched (network, disk): a failure, not bad input.
    throw host::GeneralError(model_flag + ": " + e.what());
  } catch (const host::Error& e) {
    throw UsageError(model_flag + ": " + e.what());  // no such model directory or id
  }
  prepared.mode = runner.scoring_mode(prepared.run);
  try {
    // The table checks (empty tables, context columns) are about the input.
    runner.check_table(prepared.run, prepared.inputs);
  } catch (const host::AttributeError& e) {
    throw UsageError(e.what());
  }
  warn_about_input(runner, prepared.run, prepared.inputs);
  try {
    if (!args.run.shard.empty()) prepared.shard = pipeline::parse_shard(args.run.shard);
  } catch (const host::Error& e) {
    throw UsageError(e.what());
  }
  // Every cell a record would fail on, before any record is scored.
  const auto [begin, end] = pipeline::shard_rows(prepared.inputs.rows(), prepared.shard);
  prepared.bad = pipeline::find_bad_rows(runner, prepared.run, prepared.inputs, begin, end);
  if (!prepared.bad.empty()) prepared.lines = pipeline::row_lines(args.run.input);
  const std::vector<pipeline::BadRow>& bad = prepared.bad;
  if (!bad.empty() && args.run.on_bad_row != "skip")
    throw UsageError(bad_rows_message(args.run.input, bad,
                                      [&](size_t row) { return prepared.line_of(row); }));
  prepared.fingerprint = pipeline::run_fingerprint(runner, prepared.run,
                                                   pipeline::file_input_hash(args.run.input));
  return prepared;
}

Scored score_prepared(const MetricOptions& args, const PreparedRun& prepared) {
  const pipeline::MetricRunner& runner = *args.runner;
  Scored scored;
  scored.scorer = prepared.scorer;
  scored.mode = prepared.mode;
  const pipeline::Fingerprint& fingerprint = *prepared.fingerprint;
  if (args.run.on_bad_row != "skip" || prepared.bad.empty()) {
    scored.part = run_parts(args.run, runner.name(), prepared.inputs.record_ids, prepared.shard,
                            fingerprint, [&](pipeline::RunOptions o) {
                              o.validate = false;  // checked by prepare_metric
                              return pipeline::run_part(runner, prepared.run, prepared.inputs, o);
                            });
  } else {
    // The shard's good rows, scored as a table of their own; the part still names its shard
    // of the whole table, and lists the rows it skipped.
    const auto [begin, end] = pipeline::shard_rows(prepared.inputs.rows(), prepared.shard);
    const pipeline::MetricInputs kept =
        pipeline::select_rows(prepared.inputs, pipeline::rows_without(begin, end, prepared.bad));
    scored.part = run_parts(args.run, runner.name(), kept.record_ids, {}, fingerprint,
                            [&](pipeline::RunOptions o) {
                              o.validate = false;
                              return pipeline::run_part(runner, prepared.run, kept, o);
                            });
    scored.part.shard = prepared.shard;
    scored.part.table_records = prepared.inputs.rows();
    scored.part.first_row = begin;
    scored.part.skipped_rows = skipped_rows_of(
        prepared.bad, [&](size_t row) { return prepared.line_of(row); });
  }
  scored.part.fingerprint = fingerprint;
  return scored;
}

Scored score_metric(const MetricOptions& args, const host::DataFrame& table) {
  return score_prepared(args, prepare_metric(args, table));
}

namespace {

// The settings of the options (a configuration read from its file), and the option that
// names the run's model, for messages.
host::Value settings_of(const MetricOptions& args, std::string& model_flag) {
  host::Value settings = host::Value::map();
  for (const pipeline::Parameter& p : args.runner->parameters()) {
    if (p.kind == Kind::flag) {
      settings[p.name] = args.flags.at(p.name);
      continue;
    }
    if (p.kind == Kind::texts) {
      const std::vector<std::string>& given = args.lists.at(p.name);
      if (given.empty()) continue;  // not given
      host::Value list = host::Value::list();
      for (const std::string& t : given) list.push_back(host::Value(t));
      settings[p.name] = list;
      continue;
    }
    const std::string& value = args.texts.at(p.name);
    if (is_model(p) && model_flag.empty()) model_flag = flag_of(p);
    if (value.empty()) continue;  // not given: the metric's default
    if (p.kind == Kind::count) {
      int64_t n = 0;
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      if (ec != std::errc() || end != value.data() + value.size() || n < 1)
        throw UsageError(flag_of(p) + " must be a whole number of at least 1, got '" + value + "'");
      settings[p.name] = n;
      continue;
    }
    settings[p.name] = p.kind == Kind::config ? read_config_file(value) : host::Value(value);
  }
  return settings;
}

// "N rows of F cannot be scored; ..." listing the first 20 (file:line when known).
std::string bad_rows_message(const std::string& input, const std::vector<pipeline::BadRow>& bad,
                             const std::function<std::optional<size_t>(size_t)>& line_of) {
  constexpr size_t kShown = 20;
  std::string text = std::to_string(bad.size()) + (bad.size() == 1 ? " row" : " rows") + " of " +
                     input +
                     " cannot be scored; nothing was scored (--on-bad-row skip scores the "
                     "others):";
  for (size_t k = 0; k < bad.size() && k < kShown; ++k) {
    const auto line = line_of(bad[k].row);
    text += "\n  " + input + ":" +
            (line ? std::to_string(*line) : "row " + std::to_string(bad[k].row + 1)) +
            ": record " + pipeline::record_key(bad[k].record_id) + ": " + bad[k].reason;
  }
  if (bad.size() > kShown) text += "\n  and " + std::to_string(bad.size() - kShown) + " more";
  return text;
}

host::Value skipped_rows_of(const std::vector<pipeline::BadRow>& bad,
                            const std::function<std::optional<size_t>(size_t)>& line_of) {
  host::Value skipped = host::Value::list();
  for (const pipeline::BadRow& b : bad) {
    host::Value entry = host::Value::map({{"row", static_cast<int64_t>(b.row + 1)}});
    if (const auto line = line_of(b.row)) entry["line"] = static_cast<int64_t>(*line);
    entry["record_id"] = b.record_id;
    entry["reason"] = b.reason;
    skipped.push_back(entry);
  }
  return skipped;
}

}  // namespace

namespace {

// Rows read and checked at a time by the passes before scoring.
constexpr size_t kCheckRows = 512;

uint64_t key_hash(const std::string& key) { return std::hash<std::string>()(key); }

// An id as a table prints it (a CSV cell): the integer 1 and the text "1" are one id there, so
// they must not be two records.
std::string printed_id(const host::Value& id) {
  if (id.is_text()) return id.as_text();
  if (id.is_int()) return id.int_text();
  return id.dump();
}

// The first row whose id (as printed) an earlier row has, and that row.
std::optional<std::pair<size_t, size_t>> repeated_id_in(const host::Value& record_ids) {
  std::unordered_map<std::string, size_t> first_of;
  for (size_t r = 0; r < record_ids.size(); ++r) {
    const auto [it, fresh] = first_of.emplace(printed_id(record_ids[r]), r);
    if (!fresh) return std::make_pair(r, it->second);
  }
  return std::nullopt;
}

// The first row (0-based) whose id an earlier row already has, and that earlier row, among
// `hashes` ((hash of the id's key, row) of every row): rows of equal hashes are compared by
// their ids, read again from the file.
std::optional<std::pair<size_t, size_t>> first_repeated_id(
    std::vector<std::pair<uint64_t, size_t>> hashes, const std::string& input,
    const std::vector<std::string>& columns, const pipeline::MetricRunner& runner,
    const pipeline::MetricRun& run) {
  std::sort(hashes.begin(), hashes.end());
  std::vector<size_t> candidates;
  for (size_t i = 0; i < hashes.size(); ++i)
    if ((i > 0 && hashes[i - 1].first == hashes[i].first) ||
        (i + 1 < hashes.size() && hashes[i + 1].first == hashes[i].first))
      candidates.push_back(hashes[i].second);
  if (candidates.empty()) return std::nullopt;
  std::sort(candidates.begin(), candidates.end());
  std::unordered_map<std::string, size_t> first_of;
  host::TableReader reader(input, {.columns = columns});
  size_t k = 0;
  while (k < candidates.size()) {
    const auto chunk = reader.next(kCheckRows);
    if (!chunk) break;
    const pipeline::MetricInputs in = runner.inputs(*chunk, run, input);
    const size_t first = chunk->first_row();
    for (; k < candidates.size() && candidates[k] < first + in.rows(); ++k) {
      const size_t row = candidates[k];
      const auto [it, fresh] = first_of.emplace(printed_id(in.record_ids[row - first]), row);
      if (!fresh) return std::make_pair(row, it->second);
    }
  }
  return std::nullopt;
}

}  // namespace

Streamed stream_metric(const MetricOptions& args) {
  const pipeline::MetricRunner& runner = *args.runner;
  const std::string& input = args.run.input;
  std::string model_flag;
  const host::Value settings = settings_of(args, model_flag);
  // The input's hash (for the run's fingerprint) is taken while the passes read the file.
  std::future<std::string> input_hash =
      std::async(std::launch::async, [&input] { return pipeline::file_input_hash(input); });
  pipeline::Shard shard;
  try {
    if (!args.run.shard.empty()) shard = pipeline::parse_shard(args.run.shard);
  } catch (const host::Error& e) {
    throw UsageError(e.what());
  }
  // The checks pass (below) is also the reading pass where the columns are known from the
  // start (a CSV header) and no shard needs the row count first; otherwise a pass reads the
  // file's columns and rows, and read_table's errors, before anything else.
  const bool one_pass = args.run.shard.empty() && input.size() >= 4 &&
                        input.compare(input.size() - 4, 4, ".csv") == 0;
  host::TableShape shape;
  std::optional<host::TableReader> pass_reader;
  std::optional<host::DataFrame> first_chunk;
  try {
    if (one_pass) {
      pass_reader.emplace(input);
      first_chunk = pass_reader->next(kCheckRows);
      shape.columns = pass_reader->columns();
    } else {
      shape = host::scan_table(input);
      pass_reader.emplace(input, host::TableReader::Options{.columns = shape.columns});
    }
  } catch (const host::Error& e) {
    throw UsageError(e.what());
  }
  const host::TableReader::Options read_all{.columns = shape.columns};
  std::vector<std::vector<host::Value>> no_cells(shape.columns.size());
  const host::DataFrame header(shape.columns, std::move(no_cells));
  pipeline::MetricRun run;
  pipeline::MetricInputs columns;
  std::optional<UsageError> refused;  // reported after the file's own errors
  try {
    run = runner.make_run(settings, args.run.jobs);
    run.models.threads = args.run.threads;
    columns = runner.inputs(header, run, input);
  } catch (const host::Error& e) {
    refused.emplace(e.what());
  }
  host::Value scorer;
  auto load_models = [&] {
    try {
      runner.load_models(run);
      scorer = runner.scorer(run);
    } catch (const host::GeneralError& e) {
      throw host::GeneralError(model_flag + ": " + e.what());
    } catch (const host::Error& e) {
      throw UsageError(model_flag + ": " + e.what());
    }
  };
  if (!one_pass) {
    if (refused) throw *refused;
    load_models();
  }
  size_t begin = 0, end = std::numeric_limits<size_t>::max();
  if (!one_pass) std::tie(begin, end) = pipeline::shard_rows(shape.rows, shard);

  // One pass over the whole table for what is checked before any record is scored: the
  // metric's table checks, the shard's bad rows, distinct ids; and where the shard begins.
  std::vector<pipeline::BadRow> bad;
  std::vector<std::pair<uint64_t, size_t>> id_hashes;
  id_hashes.reserve(shape.rows);
  std::optional<host::TableReader::Position> shard_start;
  host::Sha256 ids;  // of the rows the part scores
  {
    const std::unique_ptr<pipeline::TableCheck> check =
        refused ? nullptr : runner.table_check(run, columns);
    size_t rows = 0;
    try {
      for (;;) {
        const size_t at = pass_reader->position().row;
        if (at == begin && begin > 0) shard_start = pass_reader->position();
        const size_t want = at < begin ? std::min(kCheckRows, begin - at) : kCheckRows;
        std::optional<host::DataFrame> chunk;
        if (first_chunk)
          chunk.swap(first_chunk);
        else
          chunk = pass_reader->next(want);
        if (!chunk) break;
        rows += chunk->num_rows();
        if (refused) continue;  // only the file's own errors are looked for
        const pipeline::MetricInputs in = runner.inputs(*chunk, run, input);
        if (rows == chunk->num_rows()) warn_about_input(runner, run, in);  // the first chunk
        check->add(in);
        const size_t first = chunk->first_row();
        for (size_t r = 0; r < in.rows(); ++r) {
          const std::string key = pipeline::record_key(in.record_ids[r]);
          id_hashes.emplace_back(key_hash(printed_id(in.record_ids[r])), first + r);
          if (first + r < begin || first + r >= end) continue;
          std::vector<pipeline::BadRow> why = pipeline::find_bad_rows(runner, run, in, r, r + 1);
          for (pipeline::BadRow& b : why) {
            b.row += first;
            bad.push_back(std::move(b));
          }
          if (why.empty()) {
            ids.update(key);
            ids.update("\n");
          }
        }
      }
    } catch (const host::ValueError& e) {
      throw UsageError(e.what());  // the file's own errors (one_pass)
    }
    pass_reader.reset();
    if (one_pass) {
      if (refused) throw *refused;
      shape.rows = rows;
      std::tie(begin, end) = pipeline::shard_rows(shape.rows, shard);
      load_models();
    }
    try {
      // The table checks (empty tables, context columns) are about the input.
      check->finish();
    } catch (const host::AttributeError& e) {
      throw UsageError(e.what());
    }
  }
  if (const auto repeated = first_repeated_id(std::move(id_hashes), input, shape.columns, runner, run)) {
    // Records are matched to rows by id (resumed runs, merged parts): each needs its own.
    const std::string again = "id " + [&] {
      host::TableReader reader(input, read_all);
      while (auto chunk = reader.next(kCheckRows))
        if (repeated->first < chunk->first_row() + chunk->num_rows())
          return pipeline::record_key(
              runner.inputs(*chunk, run, input).record_ids[repeated->first - chunk->first_row()]);
      return std::string("?");
    }() + " is used again in row " + std::to_string(repeated->first + 1);
    if (args.run.resume) throw UsageError("--resume needs a distinct id per record; " + again);
    throw UsageError("each record needs its own id; " + again + " of " + input + " (first in row " +
                     std::to_string(repeated->second + 1) + ")");
  }
  const bool skip = args.run.on_bad_row == "skip";
  const std::vector<size_t> lines = bad.empty() ? std::vector<size_t>() : pipeline::row_lines(input);
  auto line_of = [&](size_t row) -> std::optional<size_t> {
    if (row < lines.size()) return lines[row];
    return std::nullopt;
  };
  if (!bad.empty() && !skip) throw UsageError(bad_rows_message(input, bad, line_of));
  const pipeline::Fingerprint fingerprint =
      pipeline::run_fingerprint(runner, run, input_hash.get());

  // The records file, as run_parts opens it; it also keeps the records for the result.
  const RunArgs& a = args.run;
  if (a.resume && a.records_jsonl.empty())
    throw UsageError("--resume needs --records-jsonl FILE (the records of the earlier run)");
  if (a.overwrite && a.records_jsonl.empty())
    throw UsageError("--overwrite applies to --records-jsonl FILE, which was not given");
  if (a.resume && a.overwrite)
    throw UsageError("--resume keeps the records of --records-jsonl, --overwrite drops them: "
                     "give one of them");
  std::optional<pipeline::RunRecords> records;
  if (!a.records_jsonl.empty()) {
    try {
      records.emplace(a.records_jsonl, fingerprint,
                      pipeline::RunRecordsOptions{
                          .resume = a.resume,
                          .overwrite = a.overwrite,
                          .other_files = {{"input", a.input}, {"output", a.output}},
                          .keep_records = false});
    } catch (const host::ValueError& e) {
      throw UsageError(e.what());
    }
  }
  const size_t kept_rows = end - begin - bad.size();
  // Beside the output (the system's temporary folder for standard output, or an output that
  // is not a regular file such as a pipe or /dev/full).
  const std::string folder = [&] {
    std::error_code ec;
    const auto status = std::filesystem::status(a.output, ec);
    if (a.output.empty() || (std::filesystem::exists(status) && !std::filesystem::is_regular_file(status)))
      return std::filesystem::temp_directory_path().string();
    const std::filesystem::path parent = std::filesystem::path(a.output).parent_path();
    return parent.empty() ? std::string(".") : parent.string();
  }();
  Streamed out{.part = {},
               .store = records ? pipeline::RecordStore::lines_of(a.records_jsonl, kept_rows)
                                : pipeline::RecordStore::temporary(folder, kept_rows)};
  const auto* done = records ? &records->done_offsets() : nullptr;

  // The shard's rows, read from where it begins; rows resumed or skipped are not scored.
  host::TableReader::Options read_shard = read_all;
  read_shard.start = shard_start;
  host::TableReader reader(input, read_shard);
  size_t next_bad = 0, index = 0, to_do = kept_rows;
  // With --resume, the rows left to score (what progress counts) take a pass over the shard:
  // the records file's ids are known only now.
  if (done != nullptr && !done->empty()) {
    host::TableReader counter(input, read_shard);
    size_t b = 0;
    to_do = 0;
    while (auto chunk = counter.next(kCheckRows)) {
      const size_t first = chunk->first_row();
      if (first >= end) break;
      const pipeline::MetricInputs in = runner.inputs(*chunk, run, input);
      for (size_t r = 0; r < in.rows() && first + r < end; ++r) {
        if (first + r < begin) continue;
        while (b < bad.size() && bad[b].row < first + r) ++b;
        if (b < bad.size() && bad[b].row == first + r) continue;
        if (!done->contains(pipeline::record_key(in.record_ids[r]))) ++to_do;
      }
    }
  }
  std::mutex progress_mu;
  Progress progress(runner.name(), kept_rows, parse_progress_mode(a.progress),
                    kept_rows - std::min(to_do, kept_rows));
  size_t reported = 0;
  pipeline::StreamOptions options{
      .jobs = a.jobs,
      .on_records =
          [&](const std::vector<size_t>& at, const host::List& got) {
            for (size_t k = 0; k < got.size() && k < at.size(); ++k) {
              if (records)
                out.store.note(at[k], records->append(got[k]));
              else
                out.store.write(at[k], got[k]);
            }
          },
      .on_progress =
          [&](size_t n) {
            std::lock_guard lock(progress_mu);
            if (n > reported) {
              progress.advance(n - reported);
              reported = n;
            }
          }};
  const size_t chunk_rows = pipeline::RunOptions{}.chunk_records;
  const pipeline::ChunkSource source = [&]() -> std::optional<pipeline::InputChunk> {
    for (;;) {
      if (reader.position().row >= end) return std::nullopt;
      const auto chunk = reader.next(std::min(chunk_rows, end - reader.position().row));
      if (!chunk) return std::nullopt;
      const pipeline::MetricInputs in = runner.inputs(*chunk, run, input);
      const size_t first = chunk->first_row();
      std::vector<size_t> rows, at;
      for (size_t r = 0; r < in.rows() && first + r < end; ++r) {
        if (first + r < begin) continue;
        while (next_bad < bad.size() && bad[next_bad].row < first + r) ++next_bad;
        if (next_bad < bad.size() && bad[next_bad].row == first + r) continue;
        const size_t i = index++;
        if (done != nullptr && !done->empty()) {
          const auto it = done->find(pipeline::record_key(in.record_ids[r]));
          if (it != done->end()) {
            out.store.note(i, it->second);
            continue;
          }
        }
        rows.push_back(r);
        at.push_back(i);
      }
      if (rows.empty()) continue;
      pipeline::InputChunk c{.inputs = rows.size() == in.rows() ? in : pipeline::select_rows(in, rows),
                             .rows = std::move(at)};
      return c;
    }
  };
  const pipeline::StreamResult result = pipeline::run_stream(runner, run, columns, source, options);
  progress.finish();
  if (records) records->close();

  pipeline::Part& part = out.part;
  part.metric = runner.name();
  part.shard = shard;
  part.total_records = kept_rows;
  part.table_records = shape.rows;
  part.first_row = begin;
  part.fingerprint = fingerprint;
  part.scorer = scorer;
  part.record_ids_sha256 = "sha256:" + ids.hex();
  if (skip) part.skipped_rows = skipped_rows_of(bad, line_of);
  if (!result.error.is_absent()) {
    part.error = result.error;
    return out;
  }
  part.record_level = result.layout.record_level;
  part.extra = result.layout.extra;
  return out;
}

namespace {

struct MetricArgs {
  explicit MetricArgs(const pipeline::MetricRunner& r) : metric(r) {}
  MetricOptions metric;
  std::string report;
  std::string calibration;
  FlatOutputArgs flat;
};

// The metric's error record of a finished part: its first line on standard error, exit 1.
int report_error(const pipeline::MetricRunner& runner, const pipeline::Part& part) {
  const host::Value& error = part.error.at("error");
  const std::string text = error.is_text() ? error.as_text() : error.repr();
  std::cerr << "llm-metrics " << runner.name() << ": " << text.substr(0, text.find('\n')) << '\n';
  return kExitFailure;
}

int run_metric(const MetricArgs& args) {
  const pipeline::MetricRunner& runner = *args.metric.runner;
  std::vector<PathUse> reads = metric_reads(args.metric);
  reads.push_back({.name = "--calibration", .role = "calibration map", .path = args.calibration});
  check_output_paths(reads, {output_use(args.metric.run.output),
                             {.name = "--report", .role = "report", .path = args.report},
                             {.name = "--sentences", .role = "sentence table", .path = args.flat.sentences},
                             records_use(args.metric.run)});
#ifdef LLM_METRICS_HAS_TRANSFORMER_ENGINE
  // A model named by id is fetched while its models load, with the run's own progress setting.
  try {
    models::hub::set_default_progress(hub_progress(parse_progress_mode(args.metric.run.progress)));
  } catch (const host::Error& e) {
    throw UsageError(e.what());
  }
#endif
  const pipeline::Format format =
      check_flat_output(args.flat, args.metric.run.output, !args.metric.run.shard.empty());
  if (format == pipeline::Format::json && args.flat.sentences.empty() && args.report.empty() &&
      args.calibration.empty()) {
    // Read, scored and written a chunk at a time, so that memory does not grow with the
    // table. Flat formats, the sentence table, the report and calibration take the whole
    // result in memory.
    Streamed streamed = stream_metric(args.metric);
    finish_streamed(args.metric.run, streamed, std::nullopt);
    const pipeline::Part& part = streamed.part;
    if (part.error.is_map() && part.error.contains("error")) return report_error(runner, part);
    return kExitOk;
  }
  const host::DataFrame table = read_input(args.metric.run.input);
  std::optional<pipeline::Calibration> calibration;
  host::Value calibration_map;
  std::string calibration_language;
  if (!args.calibration.empty()) {
    if (!args.metric.run.shard.empty())
      throw UsageError("--calibration applies to a whole result, not to a --shard part");
    calibration = load_calibration(args.calibration, runner.name(), &calibration_language);
    calibration_map = read_json_file(args.calibration, "calibration file");
  }
  const PreparedRun prepared = prepare_metric(args.metric, table, [&](const pipeline::MetricRun& run) {
    if (!calibration) return;
    const std::string language = runner.language(run);
    if (language != calibration_language)
      throw UsageError("--calibration: '" + args.calibration + "' was fitted on scores of " +
                       calibration_language + " texts, and this run scores " + language +
                       " ones (llm-metrics calibrate --language " + language +
                       " fits a map for them)");
  });
  if (calibration)
    check_calibration_fits(args.calibration, calibration_map, prepared.mode,
                           prepared.scorer_identity);
  Scored scored = score_prepared(args.metric, prepared);
  pipeline::Part& part = scored.part;
  if (calibration) {
    try {
      pipeline::add_calibrated_probabilities(part.records, *calibration);
    } catch (const host::ValueError& e) {
      throw UsageError("--calibration: " + std::string(e.what()));
    }
  }
  const bool failed = part.error.is_map() && part.error.contains("error");
  // The error record is JSON: written where JSON goes, and only to standard error otherwise.
  if (format == pipeline::Format::json)
    finish(args.metric.run, part);
  else if (!failed) {
    write_records(format, args.metric.run.output, runner, part.records);
    warn_records_without_score(
        runner.name(),
        runner.summarize(part.records, part.total_records, {}).get("records_without_score"));
  }
  // The metric's error record; with --shard it is also inside the part that was written.
  if (failed) {
    const host::Value& error = part.error.at("error");
    const std::string text = error.is_text() ? error.as_text() : error.repr();
    std::cerr << "llm-metrics " << runner.name() << ": " << text.substr(0, text.find('\n'))
              << '\n';
    return kExitFailure;
  }
  write_sentences(args.flat, runner, part.records);
  if (!args.report.empty()) {
    // The report shows every record, also when the result itself has no per-record list;
    // with --shard it is the report of the shard's records.
    pipeline::Part with_records = part;
    with_records.record_level = true;
    with_records.shard = {};
    const host::Value full = pipeline::merge({with_records});
    write_text(args.report,
               *runner.report_html(
                   full, "input: " + args.metric.run.input + ", scorer: " + scored.scorer,
                   prepared.run, prepared.inputs, prepared.shard));
  }
  return kExitOk;
}

}  // namespace

Runner add_metric_command(CLI::App& app, const pipeline::MetricRunner& runner) {
  auto args = std::make_shared<MetricArgs>(runner);
  CLI::App* cmd = app.add_subcommand(runner.name(), runner.description());
  add_metric_options(cmd, args->metric);
  if (runner.has_report())
    cmd->add_option("--report", args->report,
                    "Also write a self-contained HTML page of the scores and attributions");
  if (runner.calibrates())
    cmd->add_option("--calibration", args->calibration,
                    "A map written by `llm-metrics calibrate`: adds \"" + runner.name() +
                        "_probability\" to each per-record result (record_level); refused when "
                        "the scores lie outside the range it was fitted on, or come from another "
                        "scoring mode, scorer or language than the map was fitted for");
  add_run_options(cmd, args->metric.run);
  add_flat_output_options(cmd, args->flat, runner.sentence_table(host::Value::list()).has_value());
  return [args] { return run_metric(*args); };
}

pipeline::Calibration load_calibration(const std::string& path, const std::string& score_key,
                                       std::string* language) {
  const host::Value value = read_json_file(path, "calibration file");
  const host::Value column = value.is_map() ? value.get(kCalibrationScoreColumnKey) : host::Value();
  if (column.is_text() && column.as_text() != score_key)
    throw UsageError("calibration file '" + path + "' maps \"" + column.as_text() +
                     "\" scores, not \"" + score_key + "\"");
  const host::Value fitted_for = value.is_map() ? value.get(kCalibrationLanguageKey) : host::Value();
  if (language != nullptr) *language = "en";
  if (!fitted_for.is_absent()) {
    if (!fitted_for.is_text())
      throw UsageError("calibration file '" + path + "': \"" + kCalibrationLanguageKey +
                       "\" must be a language code, got " + fitted_for.repr());
    try {
      const text::Language l = text::parse_language(fitted_for.as_text());
      if (language != nullptr) *language = std::string(text::language_info(l).code);
    } catch (const host::Error& e) {
      throw UsageError("calibration file '" + path + "': " + e.what());
    }
  }
  try {
    return pipeline::Calibration::from_value(value, path);
  } catch (const host::Error& e) {
    throw UsageError(e.what());
  }
}

void check_calibration_fits(const std::string& path, const host::Value& map,
                            const host::Value& mode, const host::Value& scorer) {
  if (!map.is_map()) return;
  const host::Value fitted_mode = map.get(kCalibrationModeKey);
  if (!fitted_mode.is_absent() && !mode.is_absent() && fitted_mode.dump() != mode.dump())
    throw UsageError("calibration file '" + path + "' was fitted on " + fitted_mode.dump() +
                     "-mode scores; this run scores in " + mode.dump() + " mode");
  // The same weights are the same scorer wherever they lie: the path is left out.
  auto without_path = [](const host::Value& v) {
    if (!v.is_map()) return v.dump();
    host::Value kept = host::Value::map();
    for (const auto& [k, e] : v.as_map())
      if (k != "path") kept[k] = e;
    return kept.dump();
  };
  const host::Value fitted_scorer = map.get(kCalibrationScorerKey);
  if (!fitted_scorer.is_absent() && !scorer.is_absent() &&
      without_path(fitted_scorer) != without_path(scorer))
    throw UsageError("calibration file '" + path + "' was fitted on scores of the scorer " +
                     fitted_scorer.dump() + "; this run scores with " + scorer.dump());
}

}  // namespace app
