// Reading a JSON Lines table and writing a record-level result, each by the host's own path
// (nlohmann's event parser into Values; Values written directly) and by nlohmann's document
// (parse to a document, convert; convert to a document, dump), on synthetic records shaped
// like the faithfulness inputs and results.
#include <benchmark/benchmark.h>

#include <string>

#include "host/data_frame.hpp"
#include "host/value.hpp"

namespace {

// The quotation marks make the writers escape and the parsers unescape, and the index keeps the
// texts distinct.
std::string sentence(size_t i) {
  return "Record " + std::to_string(i) +
         " says the council approved a budget of 3.5 million dollars on Tuesday, \"after\" a "
         "long debate led by Mayor Jane Smith. ";
}

// Each record is one line, the last one included, and the line loops below depend on that closing
// newline.
std::string table_text(size_t rows) {
  std::string out;
  for (size_t r = 0; r < rows; ++r) {
    host::Value rec = host::Value::map({{"id", static_cast<int64_t>(r + 1)},
                                        {"context", sentence(r) + sentence(r + 1) + sentence(r + 2)},
                                        {"response", sentence(r)},
                                        {"label", 0.5}});
    out += rec.dump() + "\n";
  }
  return out;
}

// Nests lists three deep, from records to sentences to attributions, so that indented writing is
// exercised at depth.
host::Value result_value(size_t records) {
  host::Value list = host::Value::list();
  for (size_t r = 0; r < records; ++r) {
    host::Value attribution = host::Value::map({{"veltranes", host::Value::list({0.9133, 0.25})},
                                                {"feature_name", "context"},
                                                {"feature_values", host::Value::list({sentence(r), sentence(r + 1)})}});
    host::Value sent = host::Value::map({{"output_text", sentence(r)},
                                         {"veltrane", 0.9133},
                                         {"attributions", host::Value::list({attribution})}});
    list.push_back(host::Value::map({{"record_id", static_cast<int64_t>(r + 1)},
                                     {"faithfulness", 0.9133},
                                     {"faithfulness_attributions", host::Value::list({sent})}}));
  }
  return host::Value::map({{"metric_value", 0.9133}, {"record_level_metrics", list}});
}

// Measures building the whole table from text in memory; the text is made beforehand, so no file
// access is timed.
void BM_ReadJsonLines(benchmark::State& state) {
  const std::string text = table_text(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(host::parse_jsonl(text, "bench.jsonl"));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["rows"] = static_cast<double>(state.range(0));
}

// Each line parsed on its own, by the host's path and by the document path.
void BM_ParseLines(benchmark::State& state) {
  const std::string text = table_text(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    size_t pos = 0, cells = 0;
    while (pos < text.size()) {
      // `end` is the newline and the next line starts one past it: for "{}\n{}\n" `pos` goes 0, 3,
      // 6 and stops at the size. Text without a final newline would give npos, and npos + 1 wraps
      // to 0, starting the loop over.
      const size_t end = text.find('\n', pos);
      const host::Value v = host::Value::parse(std::string_view(text).substr(pos, end - pos));
      cells += v.size();
      pos = end + 1;
    }
    // Using the sum keeps the compiler from dropping the parsing as work without a result.
    benchmark::DoNotOptimize(cells);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// The loop matches BM_ParseLines except for the parse itself, so the difference in time is the
// cost of the detour. ordered_json keeps the keys in the order of the text.
void BM_ParseLinesThroughADocument(benchmark::State& state) {
  const std::string text = table_text(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    size_t pos = 0, cells = 0;
    while (pos < text.size()) {
      const size_t end = text.find('\n', pos);
      const host::Value v =
          host::Value::from_json(nlohmann::ordered_json::parse(std::string_view(text).substr(pos, end - pos)));
      cells += v.size();
      pos = end + 1;
    }
    benchmark::DoNotOptimize(cells);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_WriteResult(benchmark::State& state) {
  const host::Value v = result_value(static_cast<size_t>(state.range(0)));
  // The output size is known only after dumping, so the bytes are summed as they are produced and
  // the rate is per byte written.
  size_t bytes = 0;
  for (auto _ : state) {
    const std::string s = v.dump(2);
    bytes += s.size();
    benchmark::DoNotOptimize(s.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

void BM_WriteResultThroughADocument(benchmark::State& state) {
  const host::Value v = result_value(static_cast<size_t>(state.range(0)));
  size_t bytes = 0;
  for (auto _ : state) {
    // Indents by two like the direct path and leaves non-ASCII characters unescaped. With
    // `replace`, invalid UTF-8 becomes the replacement character, where the default handler would
    // throw.
    const std::string s = v.to_json().dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
    bytes += s.size();
    benchmark::DoNotOptimize(s.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

}  // namespace

// All five run on 20000 rows, so the time of each direct path can be set against its document
// counterpart.
BENCHMARK(BM_ReadJsonLines)->Arg(20000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseLines)->Arg(20000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseLinesThroughADocument)->Arg(20000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteResult)->Arg(20000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteResultThroughADocument)->Arg(20000)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
