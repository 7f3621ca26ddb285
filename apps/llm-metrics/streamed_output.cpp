// Writing a result whose per-record results are on disk (a streamed run): the text goes out
// in pieces as the records are read back, so that the result of a table of any size is
// written without holding it.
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

}  // namespace

void finish_streamed(const RunArgs& args, const Streamed& streamed,
                     const std::optional<pipeline::Calibration>& calibration) {
  const pipeline::Part& part = streamed.part;
  const pipeline::RecordStore& store = streamed.store;
  host::Value value;
  std::string records_key;
  if (!args.shard.empty()) {
    value = pipeline::part_to_value(part);
    records_key = part.error.is_absent() ? "records" : "";  // a failed part holds none
  } else {
    value = pipeline::merge_stored(part, store, static_cast<size_t>(args.jobs));
    // A failed run's error record is written as it stands: even where it has the
    // per-record entry, the records of a run that stopped were never all kept.
    if (!value.contains("error")) records_key = pipeline::runner(part.metric).records_entry();
  }
  std::function<void(host::Value&)> edit;
  if (calibration && !value.contains("error")) {
    // Checked over every record before anything is written, as the whole list would be.
    try {
      store.for_each([&](const host::Value& r) {
        host::Value one = host::Value::list({r});
        pipeline::add_calibrated_probabilities(one, *calibration);
      }, static_cast<size_t>(args.jobs));
    } catch (const host::ValueError& e) {
      throw UsageError("--calibration: " + std::string(e.what()));
    }
    edit = [&](host::Value& record) {
      host::Value one = host::Value::list({record});
      pipeline::add_calibrated_probabilities(one, *calibration);
    };
  }
  auto write_all = [&](const std::function<void(std::string_view)>& sink) {
    Buffered out(sink);
    auto piece = [&](std::string_view s) { out.write(s); };
    if (records_key.empty() || !value.contains(records_key))
      piece(value.dump(2));
    else
      pipeline::write_json(value, records_key, store, piece, edit, static_cast<size_t>(args.jobs));
    piece("\n");
    out.flush();
  };
  if (args.output.empty()) {
    write_all([](std::string_view s) { write_stdout(std::string(s)); });
  } else {
    host::AtomicFile file(args.output);
    write_all([&](std::string_view s) { file.write(s); });
    file.commit();
  }
  warn_records_without_score(part.metric, value.get("records_without_score"));
}

}  // namespace app
