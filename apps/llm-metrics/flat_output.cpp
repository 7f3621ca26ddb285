#include "flat_output.hpp"

#include <filesystem>
#include <iostream>
#include <optional>

#include "run_common.hpp"

namespace app {

namespace {

// The file name's extension for messages: "'.csv'", or "no extension".
std::string extension_text(const std::string& path) {
  const std::string ext = std::filesystem::path(path).extension().string();
  return ext.empty() ? "no extension" : "'" + ext + "'";
}

}  // namespace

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
}

pipeline::Format check_flat_output(const FlatOutputArgs& args, const std::string& output,
                                   bool shard) {
  const bool has_extension = !output.empty() && !std::filesystem::path(output).extension().empty();
  // Without --format, the output's extension says it (`--output records.csv`).
  std::string name = args.format;
  if (name.empty()) {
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
  if (has_extension && pipeline::format_of_path(output) != format)
    throw UsageError("--output '" + output + "' has " + extension_text(output) +
                     ", which does not agree with --format " + name +
                     " (name the file ." + name + ", or give the --format it has)");
  if (format != pipeline::Format::json && shard)
    throw UsageError("--shard writes a part for `llm-metrics merge`, which is JSON; give --format " +
                     name + " to `llm-metrics merge` instead");
  if (!args.sentences.empty()) {
    const std::optional<pipeline::Format> f = pipeline::format_of_path(args.sentences);
    if (f != pipeline::Format::csv && f != pipeline::Format::jsonl)
      throw UsageError("--sentences '" + args.sentences + "' must name a .csv or .jsonl file, not " +
                       extension_text(args.sentences));
  }
  return format;
}

void write_records(pipeline::Format format, const std::string& output,
                   const pipeline::MetricRunner& runner, const host::Value& records) {
  write_output(output, format == pipeline::Format::jsonl
                           ? pipeline::to_jsonl(records)
                           : pipeline::to_csv(runner.record_table(records)));
}

void write_sentences(const FlatOutputArgs& args, const pipeline::MetricRunner& runner,
                     const host::Value& records) {
  if (args.sentences.empty()) return;
  const std::optional<pipeline::FlatTable> sentences = runner.sentence_table(records);
  if (!sentences)
    throw UsageError("--sentences: metric '" + runner.name() + "' has no sentences");
  write_text(args.sentences, pipeline::format_of_path(args.sentences) == pipeline::Format::csv
                                 ? pipeline::to_csv(*sentences)
                                 : pipeline::to_jsonl(*sentences));
}

}  // namespace app
