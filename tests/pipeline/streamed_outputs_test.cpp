// Outputs written from records kept on disk: one pass over a RecordStore gives the bytes the
// whole list in memory gives, for every output at once, and holds a bounded window of records;
// the report, written in two passes over records it is handed one at a time, keeps none of them.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "pipeline/faithfulness_report.hpp"
#include "pipeline/flat.hpp"
#include "pipeline/metric_runner.hpp"
#include "pipeline/streamed.hpp"

namespace {

// Text pieces joined through a stream (g++ 12 warns falsely, -Wrestrict, on some chains of
// "literal" + std::string).
template <typename... T>
std::string cat(const T&... pieces) {
  std::ostringstream out;
  (out << ... << pieces);
  return out.str();
}

// A faithfulness record of `sentences` sentences, each attributed to a piece of `context`;
// some scores are NaN (null in JSON, an empty CSV cell) and some texts need quoting.
host::Value record(size_t i, const std::string& context, size_t sentences) {
  host::Value atts = host::Value::list();
  double total = 0;
  for (size_t s = 0; s < sentences; ++s) {
    const double score = (i * 7 + s * 3) % 11 == 0 ? std::nan("") : ((i + s) % 10) / 10.0;
    total += std::isnan(score) ? 0 : score;
    atts.push_back(host::Value::map(
        {{"output_text", cat("Sentence ", s, s % 2 ? ", with \"quotes\"" : "")},
         {"veltrane", score},
         {"attributions",
          host::Value::list({host::Value::map({{"feature_name", "context"},
                                               {"feature_value", context.substr(0, 20)},
                                               {"veltranes", score}})})}}));
  }
  return host::Value::map({{"record_id", cat("r", i)},
                           {"faithfulness", sentences ? total / sentences : std::nan("")},
                           {"faithfulness_attributions", atts}});
}

std::string context_of(size_t i) {
  return cat("Context ", i % 13, ": the river runs to the sea. It is long.");
}

class StoredOutputs : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pipeline::register_builtin_runners(); }
  const pipeline::MetricRunner& runner_ = pipeline::runner("faithfulness");
};

TEST_F(StoredOutputs, OnePassGivesEveryOutputTheBytesOfTheWholeListAndHoldsAWindow) {
  constexpr size_t kRecords = 1000;
  host::Value records = host::Value::list();
  pipeline::RecordStore store =
      pipeline::RecordStore::temporary(std::filesystem::temp_directory_path().string(), kRecords);
  for (size_t i = 0; i < kRecords; ++i) {
    records.push_back(record(i, context_of(i), i % 5));
    store.write(i, records[i]);
  }
  // A calibration's edit: the probability each record gets as it is written.
  const auto edit = [](host::Value& r) {
    const host::Value s = r.get("faithfulness");
    r["faithfulness_probability"] = s.is_number() ? host::Value(s.as_double() / 2) : s;
  };
  host::Value edited = host::Value::list();
  for (const host::Value& r : records.as_list()) {
    host::Value c = r.clone();
    edit(c);
    edited.push_back(c);
  }
  host::Value whole = host::Value::map({{"metric_value", 0.5}, {"record_level_metrics", edited}});
  host::Value shell = host::Value::map({{"metric_value", 0.5}, {"record_level_metrics", host::Value::list()}});

  for (size_t threads : {1, 4}) {
    std::string json, csv, sentences;
    std::mutex mu;
    size_t pending = 0, most_pending = 0;  // texts made and not yet written
    auto counted = [&](std::function<std::string(const host::Value&)> make) {
      return [&, make](const host::Value& r) {
        {
          std::lock_guard lock(mu);
          most_pending = std::max(most_pending, ++pending);
        }
        return make(r);
      };
    };
    auto sink = [&](std::string& to) {
      return [&](std::string_view s) {
        {
          std::lock_guard lock(mu);
          --pending;
        }
        to += s;
      };
    };
    pipeline::JsonAroundRecords around = pipeline::json_around_records(
        shell, "record_level_metrics", store.size(), [&](std::string_view s) { json += s; });
    ASSERT_TRUE(around.records);
    json += around.before;
    std::vector<pipeline::RecordOutput> outputs = {
        {.make = counted(around.records->make),
         .write = [&, w = around.records->write](std::string_view s) {
           {
             std::lock_guard lock(mu);
             --pending;
           }
           w(s);
         }},
        {.make = counted([&](const host::Value& r) {
           return pipeline::csv_rows(runner_.record_table(host::Value::list({r})));
         }),
         .write = sink(csv)},
        {.make = counted([&](const host::Value& r) {
           return pipeline::to_jsonl(*runner_.sentence_table(host::Value::list({r})));
         }),
         .write = sink(sentences)},
    };
    pipeline::write_records(store, outputs, edit, threads);
    json += around.after;

    EXPECT_EQ(json, whole.dump(2)) << threads;
    const pipeline::FlatTable table = runner_.record_table(edited);
    EXPECT_EQ(pipeline::csv_header(table.columns) + csv, pipeline::to_csv(table)) << threads;
    EXPECT_EQ(sentences, pipeline::to_jsonl(*runner_.sentence_table(records))) << threads;
    // Three outputs of at most 64 records per thread at a time, whatever the table's size.
    EXPECT_LE(most_pending, 3 * 64 * threads);
    EXPECT_LT(most_pending, 3 * kRecords / 2);
  }
}

// Counts the objects alive that carry it: a record or an input the report kept would keep
// its tracker alive after the visit that handed it over.
struct Tracker {
  static std::atomic<int>& alive() {
    static std::atomic<int> n{0};
    return n;
  }
  Tracker() { ++alive(); }
  ~Tracker() { --alive(); }
  Tracker(const Tracker&) = delete;
  Tracker& operator=(const Tracker&) = delete;
};

host::Value tracked() {
  auto t = std::make_shared<Tracker>();
  return host::Value(host::Function([t](std::string_view) { return 0.0; }));
}

TEST(StreamedReport, KeepsNoRecordOrInputBetweenVisitsAndGivesThePageOfTheList) {
  constexpr size_t kRecords = 2000;
  host::Value list = host::Value::list();
  pipeline::ReportInputs inputs;
  for (size_t i = 0; i < kRecords; ++i) {
    list.push_back(record(i, context_of(i), 1 + i % 4));
    inputs.push_back({.record_id = list[i].get("record_id"),
                      .question = host::Value(cat("Where does the river run? ", i)),
                      .contexts = {{"context", host::Value(context_of(i))}}});
  }
  const host::Value result = host::Value::map({{"metric_value", 0.5}, {"record_level_metrics", list}});

  int most_alive = 0, visits = 0;
  std::string page;
  pipeline::write_faithfulness_report(
      host::Value::map({{"metric_value", 0.5}, {"record_level_metrics", host::Value::list()}}),
      [&](const pipeline::ReportRecordVisitor& visit) {
        for (size_t i = 0; i < kRecords; ++i) {
          // Made for this visit only, as a host reads them back from disk; the tracked entries
          // are ones the page does not show.
          host::Value r = list[i].clone();
          r["tracker"] = tracked();
          pipeline::ReportRecordInput input = inputs[i];
          input.contexts.emplace_back("extra", tracked());
          visit(r, &input);
          ++visits;
          most_alive = std::max(most_alive, Tracker::alive().load());
        }
      },
      {}, [&](std::string_view s) { page += s; });
  EXPECT_EQ(visits, 2 * static_cast<int>(kRecords)) << "two passes";
  // Only the record and input of the visit under way are alive (and they are counted).
  EXPECT_EQ(most_alive, 2);
  EXPECT_EQ(Tracker::alive().load(), 0);

  // The same page as the whole list in memory gives, apart from the tracked column.
  const std::string whole = pipeline::faithfulness_report_html(result, {.inputs = inputs});
  std::string without = page;
  const std::string extra = "<div class=\"context\"><span class=\"col\">extra</span>: <span "
                            "class=\"note\">&lt;function&gt;</span></div>";
  for (size_t at = without.find(extra); at != std::string::npos; at = without.find(extra, at))
    without.erase(at, extra.size());
  EXPECT_EQ(without, whole);
}

}  // namespace
