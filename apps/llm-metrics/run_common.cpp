#include "run_common.hpp"

#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <unordered_set>

#include "host/errors.hpp"
#include "progress.hpp"

namespace app {

void add_run_options(CLI::App* cmd, RunArgs& args) {
  cmd->add_option("--output", args.output, "Write the result here instead of standard output");
  cmd->add_option("--jobs", args.jobs,
                  "Threads, each scoring a contiguous part of the records with its own metric "
                  "object; the result is the same for any number")
      ->capture_default_str()
      ->check(CLI::Range(1, 4096));
  cmd->add_option("--shard", args.shard,
                  "Score only shard I of N (I/N, 1 <= I <= N) and write its per-record results, "
                  "for `llm-metrics merge`");
  cmd->add_option("--records-jsonl", args.records_jsonl,
                  "Append one JSON line per record as records finish");
  cmd->add_flag("--resume", args.resume,
                "Keep the records already in --records-jsonl and score only the others");
  cmd->add_option("--progress", args.progress, "Progress on standard error: auto (on a terminal), always, never")
      ->capture_default_str()
      ->check(CLI::IsMember({"auto", "always", "never"}));
}

host::DataFrame read_input(const std::string& path) {
  try {
    return host::read_table(path);
  } catch (const host::Error& e) {
    throw UsageError(e.what());
  }
}

host::Value read_json_file(const std::string& path, const std::string& what) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw UsageError("cannot read " + what + " '" + path + "'");
  std::stringstream text;
  text << in.rdbuf();
  try {
    return host::Value::parse(text.str());
  } catch (const host::Error& e) {
    throw UsageError(what + " '" + path + "': " + e.what());
  }
}

host::Value read_config_file(const std::string& path) {
  const host::Value config = read_json_file(path, "configuration file");
  if (!config.is_map())
    throw UsageError("configuration file '" + path + "' must hold a JSON object, got " +
                     std::string(config.kind_name()));
  return config;
}

namespace {

// A run killed while writing leaves half a line at the end of the records file; appending
// to it would glue the next record onto it, so it is cut off (its record is scored again).
void drop_partial_last_line(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return;
  const std::streamoff size = in.tellg();
  std::streamoff keep = size;
  char c = '\n';
  while (keep > 0) {
    in.seekg(keep - 1);
    in.get(c);
    if (c == '\n') break;
    --keep;
  }
  in.close();
  if (keep == size) return;
  std::error_code ec;
  std::filesystem::resize_file(path, static_cast<std::uintmax_t>(keep), ec);
  if (ec) throw UsageError("cannot repair records file '" + path + "': " + ec.message());
}

}  // namespace

void write_text(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  if (!out) throw UsageError("cannot write '" + path + "'");
  out << text;
  if (!out.flush()) throw UsageError("cannot write '" + path + "'");
}

pipeline::Part run_parts(const RunArgs& args, const std::string& label,
                         const host::Value& record_ids,
                         const std::function<pipeline::Part(const pipeline::RunOptions&)>& run) {
  if (args.resume && args.records_jsonl.empty())
    throw UsageError("--resume needs --records-jsonl FILE (the records of the earlier run)");
  pipeline::RunOptions options;
  options.jobs = args.jobs;
  try {
    if (!args.shard.empty()) options.shard = pipeline::parse_shard(args.shard);
    if (args.resume) {
      drop_partial_last_line(args.records_jsonl);
      options.done = pipeline::read_records_jsonl(args.records_jsonl);
    }
  } catch (const host::Error& e) {
    throw UsageError(e.what());
  }

  if (args.resume) {
    // Records are matched to rows by id: with an id twice, one row would take the other's result.
    std::unordered_set<std::string> seen;
    for (size_t r = 0; r < record_ids.size(); ++r)
      if (!seen.insert(pipeline::record_key(record_ids[r])).second)
        throw UsageError("--resume needs a distinct id per record; id " +
                         pipeline::record_key(record_ids[r]) + " is used again in row " +
                         std::to_string(r + 1));
  }

  const auto [begin, end] = pipeline::shard_rows(record_ids.size(), options.shard);
  size_t to_do = 0;
  for (size_t r = begin; r < end; ++r)
    if (!options.done.contains(pipeline::record_key(record_ids[r]))) ++to_do;

  std::ofstream records;
  std::mutex records_mu;
  if (!args.records_jsonl.empty()) {
    records.open(args.records_jsonl, args.resume ? std::ios::app | std::ios::binary
                                                 : std::ios::trunc | std::ios::binary);
    if (!records) throw UsageError("cannot write records file '" + args.records_jsonl + "'");
    options.on_record = [&](const host::Value& record) {
      const std::string line = record.dump() + "\n";
      std::lock_guard lock(records_mu);
      records << line;
      records.flush();  // what is written survives a crash
    };
  }
  Progress progress(label, to_do, parse_progress_mode(args.progress));
  size_t reported = 0;
  options.on_progress = [&](size_t done) {
    std::lock_guard lock(records_mu);
    if (done > reported) {
      progress.advance(done - reported);
      reported = done;
    }
  };
  pipeline::Part part = run(options);
  progress.finish();
  return part;
}

host::Value finish(const RunArgs& args, const pipeline::Part& part) {
  const host::Value out =
      args.shard.empty() ? pipeline::merge({part}) : pipeline::part_to_value(part);
  const std::string json = out.dump(2) + "\n";
  if (args.output.empty())
    std::cout << json;
  else
    write_text(args.output, json);
  return out;
}

}  // namespace app
