#include <gtest/gtest.h>

#include "host/errors.hpp"
#include "host/settings.hpp"

using host::Value;

namespace {

Value holder_of(const Value& config) { return Value::map({{"configuration", config}}); }

}  // namespace

TEST(Get, StoredValueElseDefaultAndAbsentCountsAsMissing) {
  const Value m = Value::map({{"a", 1}, {"gone", Value()}, {"zero", 0}});
  EXPECT_EQ(host::get(m, "a").as_int(), 1);
  EXPECT_TRUE(host::get(m, "b").is_absent());
  EXPECT_EQ(host::get(m, "b", 7).as_int(), 7);
  EXPECT_EQ(host::get(m, "gone", 7).as_int(), 7);
  EXPECT_EQ(host::get(m, "zero", 7).as_int(), 0);  // a false value is still a value
  EXPECT_THROW(host::get(Value(), "a"), host::AttributeError);
  EXPECT_THROW(host::get(Value("text"), "a"), host::AttributeError);
}

TEST(GetMetricParameter, GeneralAndMetricForms) {
  const Value config = Value::parse(R"({
    "record_level": true,
    "rag": {"faithfulness": {"record_level": false, "ngrams": 3}},
    "qa": {"faithfulness": {"ngrams": 5}, "blanc": {"record_level": true}}})");
  const Value holder = holder_of(config);
  EXPECT_TRUE(host::get_metric_parameter("record_level", holder, false).as_bool());
  EXPECT_FALSE(host::get_metric_parameter("missing", holder, false).as_bool());

  struct Case {
    const char* name;
    Value groups;
    const char* metric;
    const char* key;
    Value want;
  };
  const Case cases[] = {
      {"metric value wins", Value::list({"rag"}), "faithfulness", "record_level", false},
      {"first group found wins", Value::list({"qa", "rag"}), "faithfulness", "ngrams", 5},
      {"later group when earlier lacks it", Value::list({"summarization", "rag"}),
       "faithfulness", "ngrams", 3},
      {"fallback", Value::list({"rag"}), "blanc", "record_level", "fb"},
      {"absent group", Value::list({Value()}), "faithfulness", "ngrams", "fb"},
      {"group as one name", Value("qa"), "blanc", "record_level", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(host::get_metric_parameter(c.key, holder, c.groups, c.metric, "fb") == c.want);
  }
}

TEST(GetMetricParameter, NoConfigurationMeansNoSettings) {
  for (const Value& holder : {Value(), holder_of(Value()), holder_of(Value("x")), Value::map()}) {
    EXPECT_FALSE(host::get_metric_parameter("record_level", holder, false).as_bool());
    EXPECT_EQ(host::get_metric_parameter("record_level", holder, Value::list({"rag"}), "blanc", 4)
                  .as_int(),
              4);
  }
}
