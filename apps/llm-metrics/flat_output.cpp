/*
 * Decides in which format results are written and writes the flat forms: records, sentences and
 * skipped rows as CSV or JSON Lines. The options are registered first and filled by parsing;
 * check_flat_output then settles the format and rejects paths whose extension does not fit, before
 * anything is written. The writers rely on that check, because they choose between just two
 * formats and treat whatever is not the one they test for as the other. Skipped rows are also
 * summed up on standard error.
 */
#include "flat_output.hpp"

#include <filesystem>
#include <iostream>
#include <optional>

#include "pipeline/run.hpp"
#include "run_common.hpp"

namespace app {

namespace {

// The file name's extension for messages: "'.csv'", or "no extension".
std::string extension_text(const std::string& path) {
  // The extension is the part from the last dot, so "a.tar.gz" gives '.gz', and a name that is
  // just a dot and letters, such as ".csv", has none.
  const std::string ext = std::filesystem::path(path).extension().string();
  return ext.empty() ? "no extension" : "'" + ext + "'";
}

}  // namespace

// The fields of args are bound by reference, so args must outlive the parsing. With sentences
// false, --sentences is not offered, its path keeps its initial value, and write_sentences does
// nothing if that is empty.
void add_flat_output_options(CLI::App* cmd, FlatOutputArgs& args, bool sentences) {
  cmd->add_option("--format", args.format,
                  "json: the result map; jsonl: one per-record result per line; csv: one row "
                  "per record (record_id, the score, and for faithfulness the most and least "
                  "supported sentence). Default: the one the extension of --output names "
                  "(.json, .jsonl, .csv), else json; given, the extension must agree or be "
                  "absent")
      ->check(CLI::IsMember({"json", "jsonl", "csv"}));
  if (sentences)
    cmd->add_option("--sentences", args.sentences,
                    "Also write one row per response sentence (.csv or .jsonl): record_id, "
                    "sentence_index, sentence, sentence_score, best_piece, best_piece_column, "
                    "best_piece_score");
  cmd->add_option("--skipped", args.skipped,
                  "With --on-bad-row skip or --on-record-error skip: also write the rows left "
                  "out (.csv or .jsonl): row, line, record_id, reason. They are listed on "
                  "standard error for every format, and in the result's \"skipped_rows\" with "
                  "--format json");
}

pipeline::Format check_flat_output(const FlatOutputArgs& args, const std::string& output,
                                   bool shard) {
  // An output without an extension puts no demand on the format, so it passes the agreement check
  // below with any --format.
  const bool has_extension = !output.empty() && !std::filesystem::path(output).extension().empty();
  // Without --format, the output's extension says it (`--output records.csv`).
  std::string name = args.format;
  if (name.empty()) {
    // Without --format, "records.csv" gives csv, while a missing output, a name without extension
    // or a shard gives json. An extension that names no format, as in "records.txt", leaves the
    // optional empty and is refused.
    const std::optional<pipeline::Format> named = has_extension && !shard
                                                      ? pipeline::format_of_path(output)
                                                      : std::optional<pipeline::Format>(pipeline::Format::json);
    if (!named)
      throw UsageError("--output '" + output + "' has " + extension_text(output) +
                       ", which names no format: name the file .json, .jsonl or .csv, or give "
                       "--format");
    name = *named == pipeline::Format::csv ? "csv" : *named == pipeline::Format::jsonl ? "jsonl" : "json";
  }
  const pipeline::Format format = pipeline::parse_format(name);
  // An empty optional differs from every format, so "records.txt" is refused even with --format
  // csv. Shards are checked as well: "part.csv" without --format was set to json above and fails
  // here.
  if (has_extension && pipeline::format_of_path(output) != format)
    throw UsageError("--output '" + output + "' has " + extension_text(output) +
                     ", which does not agree with --format " + name +
                     " (name the file ." + name + ", or give the --format it has)");
  // Reached with csv or jsonl only if --format was given, because a shard without it has already
  // become json.
  if (format != pipeline::Format::json && shard)
    throw UsageError("--shard writes a part for `llm-metrics merge`, which is JSON; give --format " +
                     name + " to `llm-metrics merge` instead");
  for (const auto& [option, path] : {std::pair{"--sentences", &args.sentences},
                                     std::pair{"--skipped", &args.skipped}}) {
    if (path->empty()) continue;
    const std::optional<pipeline::Format> f = pipeline::format_of_path(*path);
    // An unknown extension yields an empty optional, which is unequal to both values, so it is
    // refused together with .json.
    if (f != pipeline::Format::csv && f != pipeline::Format::jsonl)
      throw UsageError(std::string(option) + " '" + *path + "' must name a .csv or .jsonl file, not " +
                       extension_text(*path));
  }
  return format;
}

// Expects csv or jsonl. Whatever is not jsonl is written as CSV through the record table of the
// metric, so a caller with the json format has to write its result map elsewhere.
void write_records(pipeline::Format format, const std::string& output,
                   const pipeline::MetricRunner& runner, const host::Value& records) {
  write_output(output, format == pipeline::Format::jsonl
                           ? pipeline::to_jsonl(records)
                           : pipeline::to_csv(runner.record_table(records)));
}

void write_sentences(const FlatOutputArgs& args, const pipeline::MetricRunner& runner,
                     const host::Value& records) {
  if (args.sentences.empty()) return;
  // An empty optional means the metric has no sentence rows at all, which makes the option itself
  // a usage error.
  const std::optional<pipeline::FlatTable> sentences = runner.sentence_table(records);
  if (!sentences)
    throw UsageError("--sentences: metric '" + runner.name() + "' has no sentences");
  // Testing for CSV alone is enough because check_flat_output has already limited the path to .csv
  // or .jsonl.
  write_text(args.sentences, pipeline::format_of_path(args.sentences) == pipeline::Format::csv
                                 ? pipeline::to_csv(*sentences)
                                 : pipeline::to_jsonl(*sentences));
}

void report_skipped(const std::string& command, const std::string& input,
                    const host::Value& skipped_rows, const FlatOutputArgs& args,
                    const std::string& options) {
  // Gives the reference below a list to bind to when skipped_rows is not a list, so that case is
  // handled like an empty one.
  const host::List none;
  const host::List& rows = skipped_rows.is_list() ? skipped_rows.as_list() : none;
  if (!args.skipped.empty()) {
    pipeline::FlatTable table{.columns = {"row", "line", "record_id", "reason"}, .rows = {}};
    for (const host::Value& r : rows)
      table.rows.push_back({r.get("row"), r.get("line"), r.get("record_id"), r.get("reason")});
    // Written before the early return, so the named file is produced even when no row was skipped.
    write_text(args.skipped, pipeline::format_of_path(args.skipped) == pipeline::Format::csv
                                 ? pipeline::to_csv(table)
                                 : pipeline::to_jsonl(table));
  }
  if (rows.empty()) return;
  // Caps the console list only: with 23 skipped rows, 20 are listed and the text ends with "and 3
  // more". The --skipped file holds them all.
  constexpr size_t kShown = 20;
  std::string text = "llm-metrics " + command + ": skipped " + std::to_string(rows.size()) +
                     (rows.size() == 1 ? " row" : " rows") +
                     (input.empty() ? std::string() : " of " + input) +
                     " that cannot be scored (" + options + "):";
  for (size_t k = 0; k < rows.size() && k < kShown; ++k) {
    const host::Value& r = rows[k];
    const host::Value line = r.get("line"), row = r.get("row");
    const std::string where =
        line.is_int() ? (input.empty() ? "line " : input + ":") + line.int_text()
                      : "row " + (row.is_int() ? row.int_text() : std::string("?"));
    const host::Value reason = r.get("reason");
    // A reason that is not text is shown in its repr form, so the row is still reported.
    text += "\n  " + where + ": record " + pipeline::record_key(r.get("record_id")) + ": " +
            (reason.is_text() ? reason.as_text() : reason.repr());
  }
  if (rows.size() > kShown)
    text += "\n  and " + std::to_string(rows.size() - kShown) + " more" +
            (args.skipped.empty() ? " (--skipped FILE lists them all)"
                                  : " (all of them in " + args.skipped + ")");
  std::cerr << text << '\n';
}

}  // namespace app
