// host::Value: the one dynamic value of the metrics framework, used for configurations, the
// cells of tables and results.
//
//   host::Value config = host::Value::map({{"context_columns", host::Value::list({"ctx"})},
//                                          {"record_level", true}});
//   config["rag"] = host::Value::map();
//   if (config.get("record_level").truth()) ...
//
// Kinds: absent (no object at all), bool, integer, double, text, list, map (keeps insertion
// order) and function (a scoring function placed in a configuration). The missing value of a
// table cell is the double NaN, so it is a double: use is_missing() to test for it.
//
// Integers have any size: one read from JSON (an id 18446744073709551615, or a 40-digit one)
// or converted from Python keeps its digits, and is written back with them. Those that fit in
// 64 bits are held as int64_t; as_int() refuses the others (host::ValueError), int_text()
// gives the digits of any integer and as_double() its nearest double.
//
// Lists, maps and functions have reference semantics: copying a Value copies a handle to the
// same list ("the same list, not a copy"); clone() makes a deep copy. Text, numbers and bools
// are plain values. A Value is not synchronised: share a list or map across threads only
// read-only.
#pragma once

#include <cmath>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/json.hpp"

namespace host {

class Value;
class Map;
using List = std::vector<Value>;

// A scoring function: pair text in, score out.
using Function = std::function<double(std::string_view)>;

enum class Kind { kAbsent, kBool, kInt, kDouble, kText, kList, kMap, kFunction };

// "absent", "bool", "int", "double", "text", "list", "map", "function".
std::string_view kind_name(Kind kind);

class Value {
 public:
  Value() = default;  // absent
  Value(std::nullptr_t) {}
  Value(bool b) : data_(b) {}
  Value(int i) : data_(static_cast<int64_t>(i)) {}
  Value(long i) : data_(static_cast<int64_t>(i)) {}
  Value(long long i) : data_(static_cast<int64_t>(i)) {}
  Value(unsigned i) : data_(static_cast<int64_t>(i)) {}
  Value(unsigned long i) : Value(static_cast<unsigned long long>(i)) {}
  Value(unsigned long long i);  // above INT64_MAX an integer beyond 64 bits, digits kept
  Value(double d) : data_(d) {}
  Value(float d) : data_(static_cast<double>(d)) {}
  Value(std::string s) : data_(std::move(s)) {}
  Value(std::string_view s) : data_(std::string(s)) {}
  Value(const char* s) : data_(std::string(s)) {}
  Value(List list) : data_(std::make_shared<List>(std::move(list))) {}
  Value(Map map);
  Value(Function fn) : data_(std::make_shared<Function>(std::move(fn))) {}
  Value(std::vector<std::string> texts);
  Value(std::vector<double> numbers);

  static Value list(std::initializer_list<Value> items = {}) { return Value(List(items)); }
  static Value map(std::initializer_list<std::pair<std::string, Value>> items = {});
  static Value missing() { return Value(std::nan("")); }
  // The integer written in decimal (an optional '-', then digits), of any size;
  // host::ValueError naming the text when it is not one.
  static Value integer(std::string_view decimal);

  Kind kind() const {
    const size_t i = data_.index();
    return i == kBigIntIndex ? Kind::kInt : static_cast<Kind>(i);
  }
  std::string_view kind_name() const { return host::kind_name(kind()); }

  bool is_absent() const { return kind() == Kind::kAbsent; }
  bool is_bool() const { return kind() == Kind::kBool; }
  bool is_int() const { return kind() == Kind::kInt; }
  bool is_double() const { return kind() == Kind::kDouble; }
  bool is_number() const { return is_int() || is_double(); }  // bool is not a number here
  bool is_text() const { return kind() == Kind::kText; }
  bool is_list() const { return kind() == Kind::kList; }
  bool is_map() const { return kind() == Kind::kMap; }
  bool is_function() const { return kind() == Kind::kFunction; }
  // The missing value of a table cell: a NaN double.
  bool is_missing() const { return is_double() && std::isnan(std::get<double>(data_)); }

  // The one truth test: absent, false, 0, 0.0, "", [] and {} are false; everything else is
  // true, the missing value (NaN) included.
  bool truth() const;

  // An integer that as_int() can return (within int64_t); false for any other kind.
  bool is_int64() const { return kind() == Kind::kInt && data_.index() != kBigIntIndex; }

  // Typed access; each throws host::TypeError naming the expected and the actual kind.
  bool as_bool() const;
  // host::ValueError for an integer beyond 64 bits ("integer 18446744073709551616 does not fit
  // in 64 bits").
  int64_t as_int() const;
  // The decimal digits of an integer of any size ("-12", "18446744073709551615").
  std::string int_text() const;
  double as_double() const;  // integers and bools convert
  const std::string& as_text() const;
  List& as_list() const&;
  Map& as_map() const&;
  // On a temporary, a copy of the entries (handles to the same elements), so that
  // `for (auto& e : f().as_list())` does not walk a list freed with the temporary.
  List as_list() const&& { return static_cast<const Value&>(*this).as_list(); }
  Map as_map() const&&;
  const Function& as_function() const;

  // Containers. size() of a text counts bytes; of anything else but a list or map it throws.
  size_t size() const;
  // List element; negative indices count from the end. host::IndexError when out of range.
  Value& operator[](int64_t index) const;
  Value& operator[](int index) const { return (*this)[static_cast<int64_t>(index)]; }
  Value& operator[](size_t index) const { return (*this)[static_cast<int64_t>(index)]; }
  // Map entry, inserted (absent) when missing; host::TypeError when this is not a map.
  Value& operator[](std::string_view key) const;
  Value& operator[](const char* key) const { return (*this)[std::string_view(key)]; }
  // Map entry or host::KeyError naming the key.
  Value& at(std::string_view key) const;
  bool contains(std::string_view key) const;
  // Map entry, or `fallback` when the key is missing (a map method, unlike host::get).
  Value get(std::string_view key, const Value& fallback = Value()) const;
  void push_back(Value v) const;

  // Deep copy of lists and maps; functions stay shared.
  Value clone() const;

  // Deep equality. Numbers compare by value across int/double/bool; NaN equals nothing,
  // as in IEEE arithmetic; functions compare by identity.
  friend bool operator==(const Value& a, const Value& b);

  // JSON. Out: absent and NaN become null, infinities are written as null too (JSON has no
  // such numbers); functions become "<function>"; integers keep all their digits. In: null
  // becomes absent. Nesting is limited to host::kMaxJsonDepth (host/json.hpp) both ways: a
  // deeper value, or a list or map that contains itself, is a host::ValueError, never a stack
  // overflow. to_json() holds integers beyond 64 bits as nlohmann's unsigned number when they
  // fit in one and as its nearest double otherwise; dump() writes their digits.
  nlohmann::ordered_json to_json() const;
  static Value from_json(const nlohmann::ordered_json& j);
  // As nlohmann's dump(indent) of to_json() writes it (same spacing, escapes and number
  // forms; invalid UTF-8 replaced), but without the intermediate document.
  std::string dump(int indent = -1) const;
  // host::ValueError on malformed JSON ("malformed JSON: <parser message>") and on nesting
  // deeper than host::kMaxJsonDepth ("JSON nested deeper than 256 levels at line L, column C").
  static Value parse(std::string_view json_text);

  // The element rendering used in messages: text in single quotes, lists as ['a', 'b'].
  std::string repr() const;

 private:
  // An integer beyond int64_t: its canonical decimal digits (no leading zeros, '-' for a
  // negative one). Shared and never changed, so copies stay cheap.
  struct BigInt {
    std::shared_ptr<const std::string> digits;
  };
  static constexpr size_t kBigIntIndex = 8;

  std::variant<std::monostate, bool, int64_t, double, std::string, std::shared_ptr<List>,
               std::shared_ptr<Map>, std::shared_ptr<Function>, BigInt>
      data_;
};

// A map from text keys to Values that keeps insertion order. Assigning to an existing key
// keeps its position. Lookups are linear for small maps and indexed for large ones.
class Map {
 public:
  using Entry = std::pair<std::string, Value>;
  using iterator = std::vector<Entry>::iterator;
  using const_iterator = std::vector<Entry>::const_iterator;

  Map() = default;
  Map(std::initializer_list<Entry> items);

  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  bool contains(std::string_view key) const { return find_index(key) != npos; }
  Value* find(std::string_view key);
  const Value* find(std::string_view key) const;
  Value& operator[](std::string_view key);  // inserts absent when missing
  Value& at(std::string_view key);          // host::KeyError when missing
  const Value& at(std::string_view key) const;
  void set(std::string_view key, Value value) { (*this)[key] = std::move(value); }
  bool erase(std::string_view key);
  std::vector<std::string> keys() const;

  iterator begin() { return entries_.begin(); }
  iterator end() { return entries_.end(); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }

 private:
  static constexpr size_t npos = static_cast<size_t>(-1);
  size_t find_index(std::string_view key) const;
  void rebuild_index();

  std::vector<Entry> entries_;
  // Built once a map grows past a handful of keys; maps key -> position.
  std::shared_ptr<std::unordered_map<std::string, size_t>> index_;
};

inline Map Value::as_map() const&& { return static_cast<const Value&>(*this).as_map(); }

// Shortest decimal form that reads back as the same double ("0.1", "1e-05", "nan").
std::string format_double(double d);

}  // namespace host
