// BlancScore finds the BLANC implementation and the BLANC-help module by its own location.
// These tests give a copy of the built module other neighbours: none, a broken one, a stand-in
// BLANC-help module. Each test loads its own copy, which registers BlancScore anew, and creates
// its metric at once.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "blanc_fixtures.hpp"
#include "host/errors.hpp"
#include "host/metric.hpp"

namespace fs = std::filesystem;

namespace {

using blanc_test::holder;
using blanc_test::one_column;
using host::Value;

const std::string kStandIn = LLM_METRICS_BLANC_STANDIN_MODULE;

enum class Implementation { kNone, kReal, kBroken };

// <root>/common/impl/libblanc.so (a copy) and, in <root>/common/, the neighbours asked for.
class Layout {
 public:
  Layout(Implementation implementation, const std::string& help_module) {
    // The neighbours are symbolic links to the built files; loaded once from where they were
    // built, a link then opens the same library, whose own dependencies are found from there.
    static void* const real = ::dlopen(blanc_test::kBlancHelpLibrary.c_str(), RTLD_NOW);
    if (real == nullptr) throw std::runtime_error(::dlerror());
    std::string tmpl = (fs::temp_directory_path() / "blanc_layout_XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = fs::canonical(tmpl);
    fs::create_directories(root_ / "common" / "impl");
    fs::copy_file(blanc_test::kBlancModule, root_ / "common" / "impl" / "libblanc.so");
    const fs::path library = root_ / "common" / "libllm_metrics_blanc_help.so";
    if (implementation == Implementation::kReal) fs::create_symlink(blanc_test::kBlancHelpLibrary, library);
    if (implementation == Implementation::kBroken) std::ofstream(library) << "not a library\n";
    if (!help_module.empty()) fs::create_symlink(help_module, root_ / "common" / "libblanc_help.so");
  }
  ~Layout() {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  const fs::path& root() const { return root_; }
  std::string module() const { return (root_ / "common" / "impl" / "libblanc.so").string(); }

 private:
  fs::path root_;
};

std::unique_ptr<host::LLMMetric> load(const std::string& module) {
  host::load_module(module);
  return host::service_provider<host::LLMMetric>::create("BlancScore");
}

TEST(BlancLayoutTest, MissingImplementationWritesTheHintAndPassesTheImportErrorOn) {
  const Layout layout(Implementation::kNone, blanc_test::kBlancHelpModule);
  auto m = load(layout.module());
  testing::internal::CaptureStdout();
  try {
    m->initialize(holder(Value::map()), Value::map({{"trace", true}}));
    ADD_FAILURE() << "initialize did not fail";
  } catch (const host::ImportError& e) {
    EXPECT_NE(std::string(e.what()).find(layout.root().string() +
                                         "/common/impl/../libllm_metrics_blanc_help.so"),
              std::string::npos)
        << e.what();
  }
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Please install `blanc` package to compute blanc metric\n");
  EXPECT_EQ(m->base_options(), Value::map({{"trace", true}}));  // step 1 ran
}

TEST(BlancLayoutTest, BrokenImplementationFailsWithoutTheHint) {
  const Layout layout(Implementation::kBroken, blanc_test::kBlancHelpModule);
  auto m = load(layout.module());
  testing::internal::CaptureStdout();
  EXPECT_THROW(m->initialize(), host::ImportError);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(BlancLayoutTest, MetricPathKeepsTheParentStepFromTheResolvedDirectory) {
  const Layout layout(Implementation::kReal, "");
  const fs::path link = layout.root().string() + "_link";
  fs::create_directory_symlink(layout.root(), link);
  auto m = load((link / "common" / "impl" / "libblanc.so").string());
  testing::internal::CaptureStdout();
  try {
    m->initialize();
    ADD_FAILURE() << "initialize did not fail";
  } catch (const host::ImportError& e) {
    // The loader names the path it was given.
    EXPECT_NE(std::string(e.what()).find("'" + layout.root().string() +
                                         "/common/impl/../libblanc_help.so'"),
              std::string::npos)
        << e.what();
  }
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  fs::remove(link);
}

TEST(BlancLayoutTest, SummaryKeysReplaceAggregateKeysInPlace) {
  const Layout layout(Implementation::kReal, kStandIn);
  auto m = load(layout.module());
  m->initialize(holder(Value::map()));
  const host::DataFrame preds = one_column("s", {"one", "two"});
  const host::DataFrame refs = one_column("d", {"doc one", "doc two"});
  const Value r = m->compute(nullptr, &preds, &refs);
  EXPECT_EQ(r.as_map().keys(), (std::vector<std::string>{"scores", "mean", "extra", "pairs_in_process",
                                                         "metric_value", "min", "max", "std", "total_records"}));
  EXPECT_EQ(r.at("mean"), Value(1.5));
  EXPECT_EQ(r.at("extra"), Value(true));

  const host::DataFrame no_scores = one_column("s", {"one", "no scores"});
  const Value failed = m->compute(nullptr, &no_scores, &refs);
  ASSERT_EQ(failed.as_map().keys(), std::vector<std::string>{"error"});
  EXPECT_NE(failed.at("error").as_text().find("scores"), std::string::npos);
}

// Record-level entries are the aggregate pass's scores: every record is scored once, on the
// direct path and on the batch path (the old per-record pass scored each twice).
TEST(BlancLayoutTest, RecordLevelEntriesTakeTheOnePassScores) {
  const Layout layout(Implementation::kReal, kStandIn);
  auto m = load(layout.module());
  m->initialize(holder(Value::map({{"record_level", true}})));
  const host::DataFrame preds = one_column("s", {"a", "b", "c"});
  const host::DataFrame refs = one_column("d", {"x", "y", "z"});
  const long before = m->compute(nullptr, &preds, &refs).at("pairs_in_process").as_int();
  const Value r = m->compute(nullptr, &preds, &refs);
  EXPECT_EQ(r.at("pairs_in_process").as_int() - before, 3);  // one pass over the three records
  EXPECT_EQ(r.at("scores"), Value(std::vector<double>{4, 5, 6}));
  std::vector<double> per_record;
  for (const Value& e : r.at("record_level_metrics").as_list()) per_record.push_back(e.at("blanc").as_double());
  EXPECT_EQ(per_record, (std::vector<double>{1, 2, 3, 4, 5, 6}));

  // The batch path: two portions, one compute, one pass; ids matched to their scores.
  auto b = load(layout.module());
  b->initialize(holder(Value::map({{"record_level", true}})));
  const host::DataFrame rest = one_column("s", {"d"}), rest_refs = one_column("d", {"w"});
  b->add(nullptr, &preds, &refs, Value::map({{"record_ids", Value::list({"r0", "r1", "r2"})}}));
  b->add_batch(nullptr, &rest, &rest_refs, Value::map({{"record_ids", Value::list({"r3"})}}));
  const long start = m->compute(nullptr, &preds, &refs).at("pairs_in_process").as_int();
  const Value batch = b->compute(nullptr, nullptr, nullptr);
  EXPECT_EQ(batch.at("pairs_in_process").as_int() - start, 4);
  const Value& entries = batch.at("record_level_metrics");
  ASSERT_EQ(entries.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(entries[i].at("record_id"), Value("r" + std::to_string(i)));
    EXPECT_EQ(entries[i].at("blanc"), batch.at("scores")[i]);
  }
}

}  // namespace
