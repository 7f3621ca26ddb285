/*
 * Pins down the dynamic Value type that carries settings and results: truth, equality, map order,
 * sharing, error texts, JSON and number formatting. Copying a list or map gives a second handle to
 * the same contents until clone() is used, so the tests change one handle and look through
 * another. Absent and missing are kept apart: absent means no value, while missing is a NaN
 * double, and the two differ in truth and equality though both are written as null in JSON.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "host/errors.hpp"
#include "host/value.hpp"

using host::Value;

TEST(Value, TruthTest) {
  struct Case {
    const char* name;
    Value v;
    bool want;
  };
  // Containers count by whether they are empty, not by what they hold: a list with a 0 and a map
  // with an absent value are both true.
  const Case cases[] = {
      {"absent", Value(), false},       {"false", Value(false), false},
      {"zero", Value(0), false},        {"zero double", Value(0.0), false},
      {"empty text", Value(""), false}, {"empty list", Value::list(), false},
      {"empty map", Value::map(), false},
      {"missing is true", Value::missing(), true},
      {"one space", Value(" "), true},  {"negative", Value(-1), true},
      {"list", Value::list({0}), true}, {"map", Value::map({{"a", Value()}}), true},
      {"function", Value(host::Function([](std::string_view) { return 0.0; })), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.v.truth(), c.want);
  }
}

TEST(Value, AbsentAndMissingAreDistinct) {
  const Value absent, missing = Value::missing();
  EXPECT_TRUE(absent.is_absent());
  EXPECT_FALSE(absent.is_missing());
  EXPECT_TRUE(missing.is_missing());
  EXPECT_FALSE(missing.is_absent());
  EXPECT_TRUE(missing.is_double());
  EXPECT_FALSE(missing == missing);  // NaN equals nothing
  EXPECT_TRUE(absent == Value());
}

TEST(Value, MapsKeepInsertionOrderAndPositionOnReassignment) {
  Value m = Value::map({{"z", 1}, {"a", 2}});
  m["m"] = 3;
  m["z"] = 10;  // keeps its first position
  EXPECT_EQ(m.as_map().keys(), (std::vector<std::string>{"z", "a", "m"}));
  EXPECT_EQ(m.at("z").as_int(), 10);
  // Past the indexing threshold the order must still hold.
  Value big = Value::map();
  // Keys run down from "39" while values run up from 0, so key k holds 39 - k: "0" holds 39 and
  // "19" holds 20.
  for (int i = 0; i < 40; ++i) big[std::to_string(39 - i)] = i;
  EXPECT_EQ(big.as_map().keys().front(), "39");
  EXPECT_EQ(big.at("0").as_int(), 39);
  // Erasing from the middle moves later entries up, and "19" came right after "20". It must still
  // be found with its own value.
  big.as_map().erase("20");
  EXPECT_EQ(big.at("19").as_int(), 20);
  EXPECT_FALSE(big.contains("20"));
  EXPECT_EQ(big.dump().substr(0, 12), R"({"39":0,"38")");
}

TEST(Value, ListsAndMapsShareUntilCloned) {
  Value a = Value::list({1, 2});
  Value b = a;
  // The push through b is visible through a, because the copy shares the list.
  b.push_back(3);
  EXPECT_EQ(a.size(), 3u);
  Value c = a.clone();
  c.push_back(4);
  EXPECT_EQ(a.size(), 3u);
  // A negative index counts from the end, so -1 is the third element.
  EXPECT_EQ(a[-1].as_int(), 3);
  EXPECT_THROW(a[3], host::IndexError);
}

TEST(Value, ErrorsNameTheKinds) {
  try {
    Value(3).as_text();
    // Reached when nothing was thrown, which would otherwise pass unnoticed.
    FAIL();
  } catch (const host::TypeError& e) {
    EXPECT_STREQ(e.what(), "expected text, got int");
  }
  try {
    Value::map({{"a", 1}}).at("b");
    FAIL();
  } catch (const host::KeyError& e) {
    EXPECT_STREQ(e.what(), "'b'");
  }
}

TEST(Value, JsonRoundTripKeepsOrderAndWritesNanAsNull) {
  const Value v = Value::parse(R"({"b": [1, 2.5, "x", true, null], "a": {"k": -3}})");
  EXPECT_EQ(v.dump(), R"({"b":[1,2.5,"x",true,null],"a":{"k":-3}})");
  // null reads back as absent, so a missing value written as JSON does not return as missing.
  EXPECT_TRUE(v.at("b")[4].is_absent());
  EXPECT_TRUE(v.at("b")[0].is_int());
  EXPECT_EQ(Value::list({Value::missing(), std::numeric_limits<double>::infinity()}).dump(),
            "[null,null]");
  EXPECT_THROW(Value::parse("{\"a\": "), host::ValueError);
}

TEST(Value, ReprRendersListsInQuotes) {
  EXPECT_EQ(Value(std::vector<std::string>{"a", "b"}).repr(), "['a', 'b']");
  EXPECT_EQ(Value::list().repr(), "[]");
}

TEST(Value, FormatDoubleIsShortestRoundTrip) {
  struct Case {
    double d;
    const char* want;
  };
  // The pairs mark where the notation changes: 0.0001 is written out but 1e-05 is not, and sixteen
  // digits are written out while 1e16 is not. Whole numbers keep their ".0".
  const Case cases[] = {{0.1, "0.1"},       {1.0, "1.0"},     {1e-05, "1e-05"},
                        {0.0001, "0.0001"}, {123.456, "123.456"},
                        {1e16, "1e+16"},    {2.5e-07, "2.5e-07"},
                        {-0.5, "-0.5"},     {1234567890123456.0, "1234567890123456.0"},
                        {std::nan(""), "nan"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(host::format_double(c.d), c.want);
    // NaN is unequal to itself, so the round trip cannot be checked by comparison.
    if (!std::isnan(c.d)) {
      EXPECT_EQ(std::stod(host::format_double(c.d)), c.d);
    }
  }
}
