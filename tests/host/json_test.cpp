// JSON reading and writing at the edges: nesting far beyond what any configuration or table
// needs, integers beyond 64 bits, and writing that must match nlohmann's byte for byte.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "error_of.hpp"
#include "host/data_frame.hpp"
#include "host/errors.hpp"
#include "host/json.hpp"
#include "host/value.hpp"

using host::Value;
using test_support::error_of;
using ::testing::HasSubstr;

namespace {

std::string nested(size_t depth, char open = '[', char close = ']') {
  return std::string(depth, open) + std::string(depth, close);
}

}  // namespace

TEST(JsonDepth, LimitIsInclusive) {
  const Value v = Value::parse(nested(host::kMaxJsonDepth));
  EXPECT_TRUE(v.is_list());
  EXPECT_EQ(v.dump(), nested(host::kMaxJsonDepth));
  EXPECT_EQ(error_of<host::ValueError>([] { Value::parse(nested(host::kMaxJsonDepth + 1)); }),
            "JSON nested deeper than 256 levels at line 1, column 257");
}

// Deep enough to overflow any recursive walk of the stack: refused, not a crash.
TEST(JsonDepth, HundredThousandLevelsAreAnErrorNotACrash) {
  const std::string arrays = nested(100000);
  std::string objects;
  for (int i = 0; i < 100000; ++i) objects += "{\"a\":";
  objects += "1" + std::string(100000, '}');
  const std::string config = "{\n  \"rag\": " + arrays + "\n}";
  struct Case {
    std::string text, want;
  };
  const Case cases[] = {
      {arrays, "JSON nested deeper than 256 levels at line 1, column 257"},
      {objects, "JSON nested deeper than 256 levels at line 1, column 1281"},
      {config, "JSON nested deeper than 256 levels at line 2, column 265"},
      // Malformed and too deep: the depth is what the reader reports.
      {std::string(100000, '['), "JSON nested deeper than 256 levels at line 1, column 257"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(error_of<host::ValueError>([&] { Value::parse(c.text); }), c.want);
  }
  // The JSON Lines reader names the file and the line.
  const std::string table = "{\"id\": 1}\n{\"id\": 2, \"context\": " + arrays + "}\n";
  EXPECT_EQ(error_of<host::ValueError>([&] { host::parse_jsonl(table, "deep.jsonl"); }),
            "deep.jsonl:2: JSON nested deeper than 256 levels at byte 276 of the line");
  // Readers that parse with nlohmann themselves check first.
  EXPECT_EQ(error_of<host::ValueError>([&] { host::check_json_depth(config, "config.json"); }),
            "config.json: JSON nested deeper than 256 levels at line 2, column 265");
  EXPECT_NO_THROW(host::check_json_depth(nested(256)));
}

TEST(JsonDepth, BracketsInsideStringsDoNotCount) {
  const std::string text = "[\"" + std::string(1000, '[') + "\\\"{\"]";
  EXPECT_EQ(host::find_json_depth_excess(text, 1), std::string::npos);
  EXPECT_EQ(Value::parse(text)[0].as_text(), std::string(1000, '[') + "\"{");
  EXPECT_EQ(host::find_json_depth_excess("[[\"]\"]]", 1), 1u);
}

// A list that holds itself, or one built deeper than a reader would accept, cannot be written;
// the writer says so instead of recursing until the stack runs out.
TEST(JsonDepth, WritingACyclicOrTooDeepValueIsAnError) {
  const Value cyclic = Value::list({1});
  cyclic.push_back(cyclic);
  const std::string want =
      "value nested deeper than 256 levels (or a list or map that contains itself)";
  EXPECT_EQ(error_of<host::ValueError>([&] { (void)cyclic.dump(); }), want);
  EXPECT_EQ(error_of<host::ValueError>([&] { (void)cyclic.to_json(); }), want);
  cyclic.as_list().pop_back();  // the cycle would keep the list alive forever
  // Deep enough to be refused, shallow enough to be destroyed (Values are freed recursively,
  // which is why no reader builds one deeper than the limit).
  Value deep = Value::list();
  for (int i = 0; i < 1000; ++i) deep = Value::list({deep});
  EXPECT_EQ(error_of<host::ValueError>([&] { (void)deep.dump(2); }), want);
  // nlohmann documents may be built deep in code: converting them is bounded too.
  nlohmann::ordered_json j = nlohmann::ordered_json::array();
  for (int i = 0; i < 1000; ++i) j = nlohmann::ordered_json::array({j});
  EXPECT_EQ(error_of<host::ValueError>([&] { Value::from_json(j); }),
            "JSON nested deeper than 256 levels");
}

TEST(JsonIntegers, AnySizeKeepsItsDigits) {
  const char* const texts[] = {
      "0", "-1", "9223372036854775807", "-9223372036854775808", "9223372036854775808",
      "18446744073709551615", "18446744073709551616", "-9223372036854775809",
      "123456789012345678901234567890123456789",
      "-98765432109876543210987654321",
  };
  for (const char* t : texts) {
    SCOPED_TRACE(t);
    const Value v = Value::parse(t);
    EXPECT_TRUE(v.is_int());
    EXPECT_EQ(v.int_text(), t);
    EXPECT_EQ(v.dump(), t);
    EXPECT_EQ(v.repr(), t);
    EXPECT_EQ(v, Value::integer(t));
    EXPECT_DOUBLE_EQ(v.as_double(), std::stod(t));
  }
  const Value big = Value::parse("18446744073709551616");
  EXPECT_FALSE(big.is_int64());
  EXPECT_EQ(error_of<host::ValueError>([&] { (void)big.as_int(); }),
            "integer 18446744073709551616 does not fit in 64 bits");
  EXPECT_FALSE(big == Value::parse("18446744073709551617"));
  EXPECT_TRUE(big.truth());
  EXPECT_EQ(Value(18446744073709551615ull).dump(), "18446744073709551615");
  EXPECT_EQ(Value(18446744073709551615ull).to_json(), nlohmann::ordered_json(18446744073709551615ull));
  EXPECT_EQ(Value::integer("+007").as_int(), 7);
  EXPECT_EQ(Value::integer("-0").dump(), "0");
  EXPECT_EQ(error_of<host::ValueError>([] { Value::integer("12a"); }),
            "'12a' is not an integer in decimal");
  // Decimal and exponent forms stay doubles.
  EXPECT_TRUE(Value::parse("1e20").is_double());
  EXPECT_TRUE(Value::parse("18446744073709551616.0").is_double());
}

TEST(JsonIntegers, JsonLinesIdsKeepTheirDigits) {
  const host::DataFrame df = host::parse_jsonl(
      "{\"id\": 18446744073709551615, \"response\": \"a\"}\n"
      "{\"id\": -18446744073709551616000, \"response\": \"b\"}\n"
      "{\"id\": 7, \"response\": \"c\"}\n",
      "ids.jsonl");
  const auto& ids = df.column("id");
  EXPECT_EQ(Value(host::List(ids)).dump(), "[18446744073709551615,-18446744073709551616000,7]");
}

// dump() writes what nlohmann's dump of the same document writes, for every layout.
TEST(JsonWriting, MatchesNlohmannByteForByte) {
  const std::string text = R"({"a": [1, -2, 3.5, 1e-05, 0.1, 1e300, -0.0, 100.0, true, false, null],
    "texts": ["plain", "quote \" and \\ backslash", "tab\tnew\nline", "\u0001", "é ü 中",
              ""],
    "empty": {}, "empty list": [], "nested": {"x": {"y": [[], {}, [1, [2, [3]]]]}}})";
  const Value v = Value::parse(text);
  v["texts"].push_back(Value(std::string("bad \xff\xfe utf8 \xe2\x82")));
  v["big"] = Value::integer("18446744073709551615");
  const nlohmann::ordered_json j = v.to_json();
  for (int indent : {-1, 0, 2, 4}) {
    SCOPED_TRACE(indent);
    EXPECT_EQ(v.dump(indent),
              j.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace));
  }
  EXPECT_EQ(Value(std::nan("")).dump(), "null");
  EXPECT_EQ(Value(HUGE_VAL).dump(), "null");
}

// A key given twice is an error, wherever the object is: keeping the last would drop the
// first without a word ("record_level": true, ..., "record_level": false).
TEST(JsonReading, AKeyGivenTwiceIsAnError) {
  const char* cases[] = {
      R"({"a": 1, "a": 2})",
      R"({"rag": {"faithfulness": {"ngrams": 2, "ngrams": 3}}})",
      R"([{"x": 1}, {"a": true, "b": 0, "a": false}])",
  };
  for (const char* text : cases)
    EXPECT_THAT(error_of<host::ValueError>([&] { host::Value::parse(text); }),
                ::testing::EndsWith("\" is given twice in one object"))
        << text;
  // The same key in two objects, or a key that differs in case, is no repeat.
  EXPECT_EQ(host::Value::parse(R"([{"a": 1}, {"a": 2, "A": 3}])").dump(), R"([{"a":1},{"a":2,"A":3}])");
}

TEST(JsonReading, MalformedJsonKeepsTheParsersMessage) {
  EXPECT_THAT(error_of<host::ValueError>([] { Value::parse("{\"a\": "); }),
              HasSubstr("malformed JSON: [json.exception.parse_error.101] parse error at line 1"));
  EXPECT_THAT(error_of<host::ValueError>([] { Value::parse("[1] 2"); }),
              HasSubstr("malformed JSON: "));
  // Duplicate keys: JsonReading.AKeyGivenTwiceIsAnError.
  EXPECT_THAT(error_of<host::ValueError>([] { Value::parse(R"({"a": 1, "b": 2, "a": 3})"); }),
              HasSubstr("malformed JSON: the key \"a\" is given twice in one object"));
}
