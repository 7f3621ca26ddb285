/*
 * Exercises the host library through its public calls: plug-in modules are loaded from shared
 * libraries in a build-time directory, then metrics, evaluation modules, summaries, ids, logging,
 * errors and paths are checked by their results. Some of this state is process-wide: a metric
 * class stays registered once its module has been loaded, and the data directory is set by a free
 * function. Failing calls run through error_of, which hands back the message, so the wording of
 * the errors is pinned too.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <regex>
#include <set>

#include "host/evaluate.hpp"
#include "host/logger.hpp"
#include "host/metric.hpp"
#include "host/paths.hpp"
#include "host/summaries.hpp"
#include "error_of.hpp"

using host::Value;

namespace {

using test_support::error_of;

// The directory is a compile-time macro. module("nope") gives libnope.so inside it, a path that
// the tests expect to be absent.
std::string module(const std::string& name) {
  return std::string(LLM_METRICS_TEST_MODULE_DIR) + "/lib" + name + ".so";
}

}  // namespace

TEST(Registry, LoadsModuleByPathAndCreatesByName) {
  host::load_module(module("good_module"));
  host::load_module(module("good_module"));  // a second load is harmless
  // This stops the test when the class is missing, because create() throws KeyError for an
  // unregistered name, as the last check here shows.
  ASSERT_TRUE(host::service_provider<host::LLMMetric>::has("EchoMetric"));
  auto metric = host::service_provider<host::LLMMetric>::create("EchoMetric");
  EXPECT_EQ(metric->get_metric_type(), "echo");
  // The second argument is a list of columns, not rows: one column p with the cells a and b, which
  // makes the two rows counted below.
  const host::DataFrame preds({"p"}, {{"a", "b"}});
  EXPECT_EQ(metric->compute(nullptr, &preds, nullptr).at("rows").as_int(), 2);
  EXPECT_EQ(metric->get_error("boom").dump(), R"({"error":"boom"})");
  metric->initialize(Value(), Value::map({{"opt", 1}}));
  EXPECT_EQ(metric->base_options().at("opt").as_int(), 1);
  EXPECT_THROW(host::service_provider<host::LLMMetric>::create("Nope"), host::KeyError);
}

TEST(Registry, MissingOrFaultyModulesAreClearImportErrors) {
  // 15 is the length of the expected prefix with its trailing space.
  EXPECT_EQ(error_of<host::ImportError>([] { host::load_module(module("nope")); }).substr(0, 15),
            "plug-in module ");
  EXPECT_NE(error_of<host::ImportError>([] { host::load_module(module("nope")); }).find("not found"),
            std::string::npos);
  // The directory itself is passed here: it exists, so the failure must differ from "not found".
  EXPECT_NE(error_of<host::ImportError>([] { host::load_module(LLM_METRICS_TEST_MODULE_DIR); })
                .find("is not a regular file"),
            std::string::npos);
  EXPECT_NE(error_of<host::ImportError>([] { host::load_module(module("no_entry_module")); })
                .find("has no entry point 'llm_metrics_module'"),
            std::string::npos);
  // The module reports kModuleApiVersion + 1. The 2 and 1 in the text therefore hold while the
  // constant is 1 and must follow it when it is raised.
  EXPECT_NE(error_of<host::ImportError>([] { host::load_module(module("wrong_api_module")); })
                .find("was built for module API 2, this host has API 1"),
            std::string::npos);
  // The refused module's callback would have registered this name. Its absence shows that the
  // version is compared before the callback runs, so this check has to come after the load above.
  EXPECT_FALSE(host::service_provider<host::LLMMetric>::has("ShouldNotRegister"));
  // A text file is not a shared library.
  EXPECT_NE(error_of<host::ImportError>([] {
              host::load_module(std::string(LLM_METRICS_HOST_TEST_DATA) + "/records.csv");
            }).find("could not be loaded"),
            std::string::npos);
}

TEST(EvaluationLoader, EachLoadIsAFreshInstance) {
  auto a = host::evaluate::load(module("echo_evaluation_module"));
  auto b = host::evaluate::load(module("echo_evaluation_module"));
  // Both calls go to a, which collects "abc" and "de" and scores them by length as 3.0 and 2.0.
  // The other instance comes from the same library and must stay empty.
  a->add(Value::map({{"predictions", Value::list({"abc"})}, {"references", Value::list({"x"})}}));
  a->add_batch(Value::map({{"predictions", Value::list({"de"})}, {"references", Value::list({"y"})}}));
  EXPECT_EQ(a->compute().dump(), R"({"scores":[3.0,2.0]})");
  EXPECT_EQ(b->compute().dump(), R"({"scores":[]})");
  // Predictions passed to compute() replace what was kept, so the result is the one score for
  // "four".
  EXPECT_EQ(b->compute(Value::map({{"predictions", Value::list({"four"})}})).dump(),
            R"({"scores":[4.0]})");
  // A metric plug-in exports a different entry point, so it cannot be loaded as an evaluation
  // module.
  EXPECT_NE(error_of<host::ImportError>([] { host::evaluate::load(module("good_module")); })
                .find("has no entry point 'llm_metrics_evaluation_module'"),
            std::string::npos);
  EXPECT_TRUE(host::evaluate::available());
}

TEST(Summaries, StatisticsOfScores) {
  const Value s = host::get_summaries(Value(std::vector<double>{0.2, 0.4, 0.9}));
  // The keys are compared as a vector, so their order counts as well as their names.
  EXPECT_EQ(s.as_map().keys(), (std::vector<std::string>{"metric_value", "mean", "min", "max",
                                                         "std", "total_records"}));
  EXPECT_DOUBLE_EQ(s.at("mean").as_double(), 0.5);
  EXPECT_DOUBLE_EQ(s.at("min").as_double(), 0.2);
  EXPECT_DOUBLE_EQ(s.at("max").as_double(), 0.9);
  // The mean is 0.5, the deviations are -0.3, -0.1 and 0.4, and their squares are divided by 3,
  // the count, not by 2. The result is about 0.294.
  EXPECT_NEAR(s.at("std").as_double(), std::sqrt((0.09 + 0.01 + 0.16) / 3), 1e-12);
  EXPECT_EQ(s.at("total_records").as_int(), 3);
  // An empty list is accepted: the mean is NaN and the count is 0.
  const Value empty = host::get_summaries(Value::list());
  EXPECT_TRUE(std::isnan(empty.at("mean").as_double()));
  EXPECT_EQ(empty.at("total_records").as_int(), 0);
  // One missing score turns the minimum and the mean into NaN. It sits between two numbers because
  // a plain less-than loop would pass over it and return 0.0.
  const Value with_nan = host::get_summaries(Value::list({1.0, Value::missing(), 0.0}));
  EXPECT_TRUE(std::isnan(with_nan.at("min").as_double()));
  EXPECT_TRUE(std::isnan(with_nan.at("mean").as_double()));
  EXPECT_THROW(host::get_summaries(Value::list({"x"})), host::TypeError);
}

TEST(Uuids, VersionFourAndDistinct) {
  const Value ids = host::generate_uuids(50);
  ASSERT_EQ(ids.size(), 50u);
  // The third group must start with 4, the version, and the fourth with 8, 9, a or b, the variant.
  // regex_match needs the whole text to fit.
  const std::regex v4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (const Value& id : ids.as_list()) {
    EXPECT_TRUE(std::regex_match(id.as_text(), v4)) << id.as_text();
    seen.insert(id.as_text());
  }
  // The set drops duplicates, so a size of 50 proves that the ids differ.
  EXPECT_EQ(seen.size(), 50u);
  EXPECT_EQ(host::generate_uuids(0).size(), 0u);
}

TEST(Logger, CaptureSeesDebugWhateverTheLevel) {
  // The capture is created before anything is logged, and it must hold "quiet" although debug
  // logging is switched off.
  host::LogCapture capture;
  host::MetricLogger logger("test.logger");
  host::set_debug_logging(false);
  logger.log_debug("quiet");
  logger.log_error("loud");
  EXPECT_EQ(capture.messages("debug"), std::vector<std::string>{"quiet"});
  EXPECT_EQ(capture.messages("error"), std::vector<std::string>{"loud"});
  EXPECT_EQ(capture.records()[0].logger, "test.logger");
}

TEST(Errors, KindsTraceAndNestedCause) {
  try {
    throw host::ValueError("bad value");
  } catch (const host::Error& e) {
    EXPECT_EQ(e.kind(), host::ErrorKind::kValue);
    EXPECT_EQ(e.kind_name(), "ValueError");
    // The trace has to name the source file of the throw, so renaming this file means changing the
    // text here.
    EXPECT_NE(e.trace().find("metric_test.cpp"), std::string::npos) << e.trace();
  }
  std::exception_ptr cause;
  try {
    throw host::ImportError("no model file");
  } catch (...) {
    // The exception_ptr keeps the exception alive after the handler ends, so it can be handed to
    // the outer error below.
    cause = std::current_exception();
  }
  const host::GeneralError outer("could not load", cause);
  EXPECT_EQ(outer.cause_message(), "no model file");
}

TEST(Paths, DataDirIsBesideTheHostLibrary) {
  const std::string dir = host::data_dir();
  // 18 is the length of the expected ending, and the 16 further down is the length of the other
  // one.
  EXPECT_EQ(dir.substr(dir.size() - 18), "/share/llm-metrics");
  host::set_data_dir("/tmp/elsewhere");
  EXPECT_EQ(host::data_dir(), "/tmp/elsewhere");
  host::set_data_dir("");
  EXPECT_EQ(host::module_root().substr(host::module_root().size() - 16), "/lib/llm-metrics");
}
