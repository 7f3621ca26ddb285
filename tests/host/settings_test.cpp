/*
 * Checks how a setting travels from parsed JSON to a typed value: found in the configuration,
 * checked for kind and range, and reported under its full dotted key when it is wrong. Lookup
 * tests wrap a parsed configuration in a holder map and read it through the general form or the
 * group-and-metric form. Checker tests pass single values and compare the whole error text, so a
 * change of wording in the host fails here. The last test covers misspelt keys, from edit distance
 * up to the message a user sees.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "host/errors.hpp"
#include "host/settings.hpp"

using host::Value;

namespace {

// The lookups take an object that has a "configuration" entry, not the configuration itself, so
// each test wraps its map this way.
Value holder_of(const Value& config) { return Value::map({{"configuration", config}}); }

}  // namespace

TEST(Get, StoredValueElseDefaultAndAbsentCountsAsMissing) {
  // "gone" is present but holds an absent value, while "zero" holds a real value that is false;
  // the two must not be treated alike when a default is given.
  const Value m = Value::map({{"a", 1}, {"gone", Value()}, {"zero", 0}});
  EXPECT_EQ(host::get(m, "a").as_int(), 1);
  EXPECT_TRUE(host::get(m, "b").is_absent());
  EXPECT_EQ(host::get(m, "b", 7).as_int(), 7);
  EXPECT_EQ(host::get(m, "gone", 7).as_int(), 7);
  EXPECT_EQ(host::get(m, "zero", 7).as_int(), 0);  // a false value is still a value
  // A default covers a missing key, not a missing map: reading from an absent value or from text
  // throws.
  EXPECT_THROW(host::get(Value(), "a"), host::AttributeError);
  EXPECT_THROW(host::get(Value("text"), "a"), host::AttributeError);
}

TEST(GetMetricParameter, GeneralAndMetricForms) {
  // record_level appears at the top and under two metrics, and ngrams under two groups, so a
  // lookup that reads the wrong level or group gives a visibly different value.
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
  // Groups are tried in list order. With {"qa", "rag"} ngrams is 5 from qa; with {"summarization",
  // "rag"} the first has no entry, so 3 comes from rag. The "fallback" row shows that this form
  // does not fall back to the general value: record_level is true at the top, yet the result is
  // "fb".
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
  // No holder, an absent configuration, one that is text and a holder without the entry all yield
  // the default, although get() itself throws on absent and text values.
  for (const Value& holder : {Value(), holder_of(Value()), holder_of(Value("x")), Value::map()}) {
    EXPECT_FALSE(host::get_metric_parameter("record_level", holder, false).as_bool());
    EXPECT_EQ(host::get_metric_parameter("record_level", holder, Value::list({"rag"}), "blanc", 4)
                  .as_int(),
              4);
  }
}

// ---- Checked settings ----

namespace {

// Returns the text of the E that fn throws, or "(no error)" if it returns normally. An exception
// of another type is not caught and fails the test, so E checks the class as well as the message.
template <class E>
std::string message_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const E& e) {
    return e.what();
  }
  return "(no error)";
}

}  // namespace

TEST(CheckedSettings, IntegersMustBeIntegersThatFit) {
  const std::string key = "rag.faithfulness.ngrams";
  EXPECT_EQ(host::checked_integer<int>(Value(4), key, {.min = 1}), 4);
  // Without a template argument or a range the limit is that of int64_t, and its largest value is
  // still accepted.
  EXPECT_EQ(host::checked_integer(Value::parse("9223372036854775807"), key),
            std::numeric_limits<int64_t>::max());
  struct Case {
    Value v;
    std::string want;
    // Chooses the expected exception: TypeError for a value of the wrong kind, ValueError for an
    // integer out of range.
    bool type_error;
  };
  // Even 2.0 and true are refused, so nothing is converted to an integer. 4294967297 is 2^32 + 1:
  // cut to 32 bits it would be 1 and pass the minimum, so the range must be checked before
  // narrowing. The twenty-digit values do not fit in 64 bits either, yet must still be reported
  // against the correct bound with all their digits.
  const Case cases[] = {
      {Value("two"), "configuration key 'rag.faithfulness.ngrams' must be an integer, got text 'two'", true},
      {Value(2.0), "configuration key 'rag.faithfulness.ngrams' must be an integer, got double 2.0", true},
      {Value(true), "configuration key 'rag.faithfulness.ngrams' must be an integer, got bool True", true},
      {Value(), "configuration key 'rag.faithfulness.ngrams' must be an integer, got nothing", true},
      {Value::missing(),
       "configuration key 'rag.faithfulness.ngrams' must be an integer, got the missing value", true},
      {Value(0), "configuration key 'rag.faithfulness.ngrams' must be at least 1, got int 0", false},
      {Value(4294967297LL),
       "configuration key 'rag.faithfulness.ngrams' must be at most 2147483647, got int 4294967297",
       false},
      {Value(1000000000000LL),
       "configuration key 'rag.faithfulness.ngrams' must be at most 2147483647, got int "
       "1000000000000",
       false},
      {Value::integer("-99999999999999999999"),
       "configuration key 'rag.faithfulness.ngrams' must be at least 1, got int "
       "-99999999999999999999",
       false},
      {Value::integer("99999999999999999999"),
       "configuration key 'rag.faithfulness.ngrams' must be at most 2147483647, got int "
       "99999999999999999999",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    auto call = [&] { host::checked_integer<int>(c.v, key, {.min = 1}); };
    // Only the chosen branch of the conditional runs, so each case calls the checker once.
    EXPECT_EQ(c.type_error ? message_of<host::TypeError>(call) : message_of<host::ValueError>(call),
              c.want);
  }
  // The range given is narrowed to the type's, never widened.
  EXPECT_EQ(message_of<host::ValueError>([&] { host::checked_integer<uint8_t>(Value(300), "k"); }),
            "configuration key 'k' must be at most 255, got int 300");
}

TEST(CheckedSettings, BooleansFlagsNumbersAndText) {
  EXPECT_TRUE(host::checked_bool(Value(true), "record_level"));
  EXPECT_EQ(message_of<host::TypeError>([] { host::checked_bool(Value("false"), "record_level"); }),
            "configuration key 'record_level' must be true or false, got text 'false'");
  EXPECT_EQ(message_of<host::TypeError>([] { host::checked_bool(Value(1), "record_level"); }),
            "configuration key 'record_level' must be true or false, got int 1");
  // Flags: booleans only; a number is refused as text is.
  EXPECT_FALSE(host::checked_flag(Value(false), "f"));
  EXPECT_TRUE(host::checked_flag(Value(true), "f"));
  for (const Value& number : {Value(0), Value(2), Value(-1), Value(0.5)})
    EXPECT_EQ(message_of<host::TypeError>([&] { host::checked_flag(number, "f"); }),
              "configuration key 'f' must be true or false, got " + std::string(number.kind_name()) +
                  " " + number.repr());
  EXPECT_EQ(message_of<host::TypeError>([] { host::checked_flag(Value("0"), "f"); }),
            "configuration key 'f' must be true or false, got text '0'");
  EXPECT_EQ(message_of<host::TypeError>([] { host::checked_flag(Value::map(), "f"); }),
            "configuration key 'f' must be true or false, got map {}");

  // An integer is accepted where a number is wanted, and the upper bound is inclusive.
  EXPECT_EQ(host::checked_number(Value(1), "t", {.min = 0, .max = 1}), 1.0);
  EXPECT_EQ(message_of<host::ValueError>([] { host::checked_number(Value(1.5), "t", {.max = 1}); }),
            "configuration key 't' must be at most 1.0, got double 1.5");
  // Infinity is refused even though no range is given.
  EXPECT_EQ(message_of<host::ValueError>([] { host::checked_number(Value(HUGE_VAL), "t"); }),
            "configuration key 't' must be a finite number, got double inf");
  EXPECT_EQ(message_of<host::TypeError>([] { host::checked_number(Value("0.5"), "t"); }),
            "configuration key 't' must be a number, got text '0.5'");
  EXPECT_EQ(host::checked_text(Value("q"), "question_column"), "q");
  EXPECT_EQ(message_of<host::TypeError>([] { host::checked_text(Value(3), "question_column"); }),
            "configuration key 'question_column' must be text, got int 3");
}

TEST(CheckedSettings, MetricParameterKeyNamesTheEntryThatIsUsed) {
  const Value holder = holder_of(Value::parse(R"({
    "record_level": true, "qa": {"blanc": {"record_level": "no"}}})"));
  const Value groups = Value::list({"summarization", "qa"});
  // summarization is not in the configuration, so the key names qa, where the value was found. The
  // value "no" is not a boolean, but finding the key does not check it.
  EXPECT_EQ(host::metric_parameter_key("record_level", holder, groups, "blanc"),
            "qa.blanc.record_level");
  // Empty when no group has the entry, even though a general record_level exists.
  EXPECT_EQ(host::metric_parameter_key("record_level", holder, groups, "faithfulness"), "");
  EXPECT_EQ(host::metric_parameter_key("record_level", holder, Value("qa"), "blanc"),
            "qa.blanc.record_level");
}

TEST(UnknownKeys, ClosestKnownName) {
  EXPECT_EQ(host::edit_distance("", "abc"), 3u);
  EXPECT_EQ(host::edit_distance("ngram", "ngrams"), 1u);
  EXPECT_EQ(host::edit_distance("record_levle", "record_level"), 1u);  // a swap is one edit
  // Two substitutions (k to s, e to i) and one added g.
  EXPECT_EQ(host::edit_distance("kitten", "sitting"), 3u);
  const std::vector<std::string> top = {"context_columns", "question_column", "record_level"};
  const std::vector<std::string> faithfulness = {"ngrams", "nskip", "attributions_count",
                                                 "use_cpu_model", "use_nlp_model", "scoring_fn"};
  struct Case {
    const char* name;
    // A reference to one of the vectors above, which must outlive the cases.
    const std::vector<std::string>& known;
    const char* want;
  };
  // "use_nlp_modle" is one swap from use_nlp_model but four edits from use_cpu_model, so the
  // nearer name wins. An empty result means that no name is close enough to suggest.
  const Case cases[] = {
      {"ngram", faithfulness, "ngrams"},
      {"nskips", faithfulness, "nskip"},
      {"use_nlp_modle", faithfulness, "use_nlp_model"},
      {"contxt_columns", top, "context_columns"},
      {"Record_Level", top, "record_level"},  // two edits in twelve letters
      {"colour", top, ""},
      {"x", top, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(host::closest_name(c.name, c.known), c.want);
  }
  // The suggestion is found from the last part of the dotted key; the whole path would be far from
  // every known name.
  EXPECT_EQ(host::unknown_key_message("rag.faithfulness.ngram", faithfulness),
            "unknown configuration key 'rag.faithfulness.ngram' (did you mean 'ngrams'?)");
  EXPECT_EQ(host::unknown_key_message("colour", top),
            "unknown configuration key 'colour' (known keys: context_columns, question_column, "
            "record_level)");
  // The correct ngrams beside it does not hide the misspelt ngram.
  const Value settings = Value::parse(R"({"ngrams": 2, "ngram": 3})");
  EXPECT_EQ(message_of<host::ValueError>(
                [&] { host::check_known_keys(settings, "rag.faithfulness", faithfulness); }),
            "unknown configuration key 'rag.faithfulness.ngram' (did you mean 'ngrams'?)");
  // Known keys may be left out; only unknown ones are errors.
  EXPECT_NO_THROW(host::check_known_keys(Value::parse(R"({"nskip": 1})"), "", faithfulness));
}
