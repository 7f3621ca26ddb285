// Writing the outputs of a run whose per-record results are on disk (a streamed run): the text
// goes out in pieces as the records are read back, so that the outputs of a table of any size
// are written without holding it.
#include <optional>
#include <string>

#include "host/errors.hpp"
#include "host/files.hpp"
#include "metric_commands.hpp"

namespace app {

namespace {

// Pieces gathered into writes of about a megabyte.
class Buffered {
 public:
  explicit Buffered(std::function<void(std::string_view)> sink) : sink_(std::move(sink)) {}
  void write(std::string_view piece) {
    text_ += piece;
    if (text_.size() >= (1u << 20)) flush();
  }
  void flush() {
    if (!text_.empty()) sink_(text_);
    text_.clear();
  }

 private:
  std::function<void(std::string_view)> sink_;
  std::string text_;
};

// A file written in pieces (standard output when the path is empty), put in place by commit().
class Output {
 public:
  explicit Output(const std::string& path)
      : file_(path.empty() ? std::nullopt : std::make_optional<host::AtomicFile>(path)),
        out_([this](std::string_view s) {
          if (file_)
            file_->write(s);
          else
            write_stdout(std::string(s));
        }) {}
  void write(std::string_view piece) { out_.write(piece); }
  std::function<void(std::string_view)> writer() {
    return [this](std::string_view s) { write(s); };
  }
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;
  void commit() {
    out_.flush();
    if (file_) file_->commit();
  }

 private:
  std::optional<host::AtomicFile> file_;
  Buffered out_;
};

// The rows of the stored records, read again from the input a chunk at a time: the inputs of
// the chunk holding the next record's row, and that row in it.
class RowReader {
 public:
  RowReader(const pipeline::MetricRunner& runner, const pipeline::MetricRun& run,
            const Streamed::Rows& rows)
      : runner_(runner), run_(run), rows_(rows), reader_(rows.input, rows.read) {}

  std::pair<const pipeline::MetricInputs*, size_t> next() {
    for (;;) {
      while (at_ < chunk_.rows()) {
        const size_t r = at_++, row = first_ + r;
        if (row < rows_.begin) continue;
        if (row >= rows_.end) changed();
        while (next_skipped_ < rows_.skipped.size() && rows_.skipped[next_skipped_] < row)
          ++next_skipped_;
        if (next_skipped_ < rows_.skipped.size() && rows_.skipped[next_skipped_] == row) continue;
        return {&chunk_, r};
      }
      const std::optional<host::DataFrame> chunk = reader_.next(kRows);
      if (!chunk) changed();
      chunk_ = runner_.inputs(*chunk, run_, rows_.input);
      first_ = chunk->first_row();
      at_ = 0;
    }
  }

 private:
  [[noreturn]] void changed() const {
    throw host::GeneralError("the input '" + rows_.input +
                             "' has fewer rows than the run scored; was it changed while the "
                             "run lasted?");
  }

  static constexpr size_t kRows = 256;
  const pipeline::MetricRunner& runner_;
  const pipeline::MetricRun& run_;
  const Streamed::Rows& rows_;
  host::TableReader reader_;
  pipeline::MetricInputs chunk_;
  size_t first_ = 0, at_ = 0, next_skipped_ = 0;
};

void write_report(const RunArgs& args, const Streamed& streamed, const std::string& path,
                  const host::Value& result) {
  const pipeline::MetricRunner& runner = pipeline::runner(streamed.part.metric);
  const size_t threads = static_cast<size_t>(args.jobs);
  Output out(path);
  runner.write_report(
      result,
      [&](const std::function<void(const host::Value&, const pipeline::MetricInputs&, size_t)>& visit) {
        RowReader rows(runner, streamed.run, streamed.rows);
        streamed.store.for_each(
            [&](const host::Value& record) {
              const auto [chunk, row] = rows.next();
              visit(record, *chunk, row);
            },
            threads);
      },
      "input: " + args.input + ", scorer: " + streamed.scorer, streamed.run, out.writer());
  out.commit();
}

}  // namespace

void finish_streamed(const RunArgs& args, const Streamed& streamed,
                     const std::optional<pipeline::Calibration>& calibration,
                     const StreamedOutputs& outputs) {
  const pipeline::Part& part = streamed.part;
  const pipeline::RecordStore& store = streamed.store;
  const pipeline::MetricRunner& runner = pipeline::runner(part.metric);
  const size_t threads = static_cast<size_t>(args.jobs);
  const bool json = outputs.format == pipeline::Format::json;
  host::Value value;
  std::string records_key;
  bool failed = !part.error.is_absent();
  if (json && !args.shard.empty()) {
    value = pipeline::part_to_value(part);
    if (!failed) records_key = "records";  // a failed part holds none
  } else if (json || failed) {
    value = pipeline::merge_stored(part, store, threads);
    // A failed run's error record is written as it stands: even where it has the
    // per-record entry, the records of a run that stopped were never all kept.
    failed = value.contains("error");
    if (!failed) records_key = runner.records_entry();
  }
  if (failed) {
    // The error record is JSON: written where JSON goes, and only to standard error otherwise.
    if (json) {
      Output out(args.output);
      out.write(value.dump(2) + "\n");
      out.commit();
    }
    return;
  }
  // The whole run's summary before any output is written: a run that cannot be summarized
  // (every row skipped) leaves no file behind, in any format.
  const host::Value summary = !args.shard.empty() ? host::Value()
                              : json               ? value
                                                   : pipeline::merge_stored(part, store, threads);
  std::function<void(host::Value&)> edit;
  if (calibration) {
    // Checked over every record before anything is written, as the whole list would be.
    try {
      store.for_each([&](const host::Value& r) {
        host::Value one = host::Value::list({r});
        pipeline::add_calibrated_probabilities(one, *calibration);
      }, threads);
    } catch (const host::ValueError& e) {
      throw UsageError("--calibration: " + std::string(e.what()));
    }
    edit = [&](host::Value& record) {
      host::Value one = host::Value::list({record});
      pipeline::add_calibrated_probabilities(one, *calibration);
    };
  }

  // One pass over the records for --output and --sentences.
  Output out(args.output);
  std::optional<Output> sentences;
  std::vector<pipeline::RecordOutput> texts;
  std::string after;
  if (json) {
    pipeline::JsonAroundRecords around =
        pipeline::json_around_records(value, records_key, store.size(), out.writer());
    out.write(around.before);
    if (around.records) texts.push_back(std::move(*around.records));
    after = around.after + "\n";
  } else if (outputs.format == pipeline::Format::jsonl) {
    texts.push_back({.make = [](const host::Value& r) { return r.dump() + "\n"; },
                     .write = out.writer()});
  } else {
    // The columns are those of the records (calibrated ones have the probability's).
    host::Value first = host::Value::list();
    if (store.size() > 0) {
      host::Value r = store.read(0);
      if (edit) edit(r);
      first.push_back(r);
    }
    out.write(pipeline::csv_header(runner.record_table(first).columns));
    texts.push_back({.make =
                         [&runner](const host::Value& r) {
                           return pipeline::csv_rows(runner.record_table(host::Value::list({r})));
                         },
                     .write = out.writer()});
  }
  if (!outputs.sentences.empty()) {
    const std::optional<pipeline::FlatTable> none = runner.sentence_table(host::Value::list());
    if (!none) throw UsageError("--sentences: metric '" + runner.name() + "' has no sentences");
    const bool csv = pipeline::format_of_path(outputs.sentences) == pipeline::Format::csv;
    sentences.emplace(outputs.sentences);
    if (csv) sentences->write(pipeline::csv_header(none->columns));
    texts.push_back({.make =
                         [&runner, csv](const host::Value& r) {
                           const pipeline::FlatTable t = *runner.sentence_table(host::Value::list({r}));
                           return csv ? pipeline::csv_rows(t) : pipeline::to_jsonl(t);
                         },
                     .write = sentences->writer()});
  }
  if (!texts.empty()) pipeline::write_records(store, texts, edit, threads);
  out.write(after);
  out.commit();
  if (sentences) sentences->commit();

  if (!outputs.report.empty()) {
    // The report shows every record, also when the result itself has no per-record list;
    // with --shard it is the report of the shard's records, laid out as a whole result.
    pipeline::Part whole = part;
    whole.record_level = true;
    whole.shard = {};
    whole.first_row = 0;
    whole.table_records =
        part.total_records + (part.skipped_rows.is_list() ? part.skipped_rows.size() : 0);
    const bool same = json && args.shard.empty() && part.record_level;
    write_report(args, streamed, outputs.report,
                 same ? value : pipeline::merge_stored(whole, store, threads));
  }

  // Records without a score are named on standard error whatever the format (a part's are
  // named by the merge).
  if (args.shard.empty()) warn_records_without_score(part.metric, summary.get("records_without_score"));
}

}  // namespace app
