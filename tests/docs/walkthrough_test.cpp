// docs/architecture.md's third metric, compiled from the page (tests/docs/CMakeLists.txt takes
// its blocks): registered with the page's one line, it runs as the shipped metrics do, through
// prepare_run, threads, shards, records kept on disk and merge; and the shipped runners touch
// what the page says a metric touches (its runner folder and one registration line), nothing
// else.
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "error_of.hpp"
#include "host/errors.hpp"
#include "host/value.hpp"
#include "pipeline/metric_runner.hpp"
#include "pipeline/prepare.hpp"
#include "pipeline/streamed.hpp"

namespace pipeline {
void register_length_runner() {
#include "length_registration.inc"
}
}  // namespace pipeline

namespace {

namespace fs = std::filesystem;
using host::Value;
using ::testing::HasSubstr;
using test_support::error_of;

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

class Walkthrough : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    pipeline::register_builtin_runners();
    pipeline::register_length_runner();
  }
  void SetUp() override {
    std::ostringstream name;
    name << "walkthrough-" << ::getpid() << '-'
         << ::testing::UnitTest::GetInstance()->current_test_info()->name();
    dir_ = fs::temp_directory_path() / name.str();
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path write(const std::string& name, const std::string& text) {
    std::ofstream(dir_ / name, std::ios::binary) << text;
    return dir_ / name;
  }
  fs::path dir_;
};

const Value kSettings = Value::map({{"text_column", "text"}, {"record_level", true}});

TEST_F(Walkthrough, TheLengthMetricRunsAsTheShippedOnesDo) {
  const pipeline::MetricRunner& length = pipeline::runner("length");
  EXPECT_EQ(pipeline::runner_names().back(), "length");
  std::ostringstream csv;
  csv << "id,text\n";
  for (int i = 1; i <= 40; ++i) csv << 'r' << i << ',' << std::string(i, 'x') << '\n';
  const fs::path table = write("t.csv", csv.str());

  pipeline::PreparedRun prepared =
      pipeline::prepare_run(length, kSettings, {.path = table.string()}, {.jobs = 3});
  const Value whole = pipeline::merge({pipeline::score_run(prepared, {.jobs = 3}).part});
  EXPECT_EQ(whole.at("total_length"), Value(int64_t{40 * 41 / 2}));  // lengths beyond 1 merge
  EXPECT_EQ(whole.at("record_level_metrics").size(), 40u);
  EXPECT_EQ(whole.at("scorer"), Value::map({{"name", "byte count"}}));

  // Shards of the table in memory, and the records kept on disk, give the same result.
  const host::DataFrame in_memory = host::read_table(table.string());
  const pipeline::MetricRun run = length.make_run(kSettings);
  const pipeline::MetricInputs inputs = length.inputs(in_memory, run, "t.csv");
  std::vector<pipeline::Part> shards;
  for (size_t i : {2, 0, 1})
    shards.push_back(pipeline::run_part(length, run, inputs, {.jobs = 2, .chunk_records = 3,
                                                              .shard = {i, 3}}));
  EXPECT_EQ(pipeline::merge(shards).dump(), whole.dump());

  pipeline::PreparedRun again =
      pipeline::prepare_run(length, kSettings, {.path = table.string()}, {.jobs = 2});
  const pipeline::ScoredRun stored =
      pipeline::score_run(again, {.jobs = 2, .on_disk = true, .folder = dir_.string()});
  std::string written;
  pipeline::write_json(pipeline::merge_stored(stored.part, *stored.store), length.records_entry(),
                       *stored.store, [&](std::string_view s) { written += s; });
  EXPECT_EQ(written, whole.dump(2));
}

TEST_F(Walkthrough, ItsBadCellsAreNamedBeforeAnyRowIsScored) {
  const pipeline::MetricRunner& length = pipeline::runner("length");
  const fs::path table =
      write("t.jsonl", "{\"text\": \"abc\"}\n{\"text\": 5}\n{\"text\": \"de\"}\n");
  EXPECT_THAT(error_of<host::ValueError>([&] {
                pipeline::prepare_run(length, kSettings, {.path = table.string()});
              }),
              HasSubstr(table.string() + ":2: record \"2\": text is int, not text"));
  pipeline::PreparedRun skipping = pipeline::prepare_run(
      length, kSettings, {.path = table.string()}, {.bad_rows = pipeline::BadRows::skip});
  const Value result = pipeline::merge({pipeline::score_run(skipping).part});
  EXPECT_EQ(result.at("total_length"), Value(int64_t{5}));
  EXPECT_EQ(result.at("skipped_rows").at("count"), Value(int64_t{1}));
}

// What the page lists for a new metric is all a shipped one touches: its runner folder (a
// CMakeLists.txt of one llm_metrics_add_runner call) and one registration line; no other
// build file or front end names it.
TEST_F(Walkthrough, AMetricTouchesItsRunnerFolderAndOneRegistrationLine) {
  EXPECT_THAT(read(LLM_METRICS_DOC_CMAKE), HasSubstr("llm_metrics_add_runner(SOURCES length_runner.cpp)"));
  const fs::path source(LLM_METRICS_SOURCE_DIR);
  const fs::path runners = source / "pipeline" / "runners";
  const std::string registrations = read(runners / "runners.cpp");
  std::set<std::string> metrics;
  for (const auto& entry : fs::directory_iterator(runners))
    if (entry.is_directory()) metrics.insert(entry.path().filename().string());
  ASSERT_FALSE(metrics.empty());
  size_t lines = 0;
  for (size_t at = registrations.find("\n    LLM_METRICS_REGISTER_RUNNER("); at != std::string::npos;
       at = registrations.find("\n    LLM_METRICS_REGISTER_RUNNER(", at + 1))
    ++lines;
  EXPECT_EQ(lines, metrics.size()) << "one registration line per runner folder";

  // Every file of the build and of the front ends, outside the runner folders.
  std::vector<fs::path> others;
  for (const char* top : {"apps", "python", "pipeline", "cmake", "host", "models", "metrics", "text"})
    for (const auto& entry : fs::recursive_directory_iterator(source / top)) {
      if (!entry.is_regular_file()) continue;
      const fs::path& p = entry.path();
      if (p.string().starts_with((runners / "").string()) && p.parent_path() != runners) continue;
      const std::string ext = p.extension().string();
      if (p.filename() == "CMakeLists.txt" || ext == ".cmake" || ext == ".cpp" || ext == ".hpp" ||
          ext == ".py")
        others.push_back(p);
    }
  others.push_back(source / "CMakeLists.txt");
  for (const std::string& metric : metrics) {
    SCOPED_TRACE(metric);
    EXPECT_THAT(read(runners / metric / "CMakeLists.txt"), HasSubstr("llm_metrics_add_runner("));
    EXPECT_THAT(registrations, HasSubstr("LLM_METRICS_REGISTER_RUNNER(" + metric + ");"));
    for (const fs::path& p : others) {
      const std::string text = read(p);
      EXPECT_EQ(text.find(metric + "_runner.cpp"), std::string::npos) << p;
      EXPECT_EQ(text.find("make_" + metric + "_runner"), std::string::npos) << p;
    }
  }
}

}  // namespace
