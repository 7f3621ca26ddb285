/*
 * Implements the host's dynamic Value, its insertion-ordered Map, and the conversion of both to
 * and from JSON. Lists and maps sit behind shared pointers, integers beyond 64 bits are kept as
 * decimal digits, and the accessors check the kind before they touch the data. Parsing feeds
 * parser events to ValueBuilder, which assembles the Value on a stack of open containers; dump()
 * sends a Value through Writer, and to_json() and from_json() go by way of a JSON document. These
 * JSON paths share the depth limit kMaxJsonDepth, which also ends the recursion on a container
 * that contains itself.
 */
#include "host/value.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <limits>

#include "host/errors.hpp"
#include "json_parse.hpp"

namespace host {

namespace {

// Below this many entries a map is searched linearly; from 12 entries on it keeps a hash index.
constexpr size_t kIndexThreshold = 12;

// Being [[noreturn]], it lets accessors end with this call and no return statement.
[[noreturn]] void wrong_kind(std::string_view want, const Value& v) {
  throw TypeError("expected " + std::string(want) + ", got " + std::string(v.kind_name()));
}

[[noreturn]] void too_deep_to_write() {
  throw ValueError("value nested deeper than " + std::to_string(kMaxJsonDepth) +
                   " levels (or a list or map that contains itself)");
}

// Canonical decimal digits: an optional '-', then digits without leading zeros; "" when `text`
// is not an integer in decimal.
std::string canonical_integer(std::string_view text) {
  bool negative = false;
  // The sign is dropped for plus and remembered for minus: "+007" gives "7", "-012" gives "-12",
  // and "-0" gives "0".
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return "";
  for (char c : text)
    if (c < '0' || c > '9') return "";
  const size_t first = text.find_first_not_of('0');
  if (first == std::string_view::npos) return "0";
  return (negative ? "-" : "") + std::string(text.substr(first));
}

}  // namespace

// ---- JSON depth ----

size_t find_json_depth_excess(std::string_view text, size_t limit) {
  // Counts open brackets outside strings without checking that the text is valid JSON. With a
  // limit of 2, "[[[" returns offset 2, the bracket that opens the third level.
  size_t depth = 0;
  const size_t n = text.size();
  for (size_t i = 0; i < n; ++i) {
    const char c = text[i];
    if (c == '"') {
      // Skip the string: up to the next quote not escaped.
      for (++i; i < n && text[i] != '"'; ++i)
        if (text[i] == '\\') ++i;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return i;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return std::string_view::npos;
}

std::string json_depth_message(std::string_view text, size_t offset, size_t limit) {
  offset = std::min(offset, text.size());
  size_t line = 1, line_start = 0;
  for (size_t i = 0; i < offset; ++i)
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  return "JSON nested deeper than " + std::to_string(limit) + " levels at line " +
         std::to_string(line) + ", column " + std::to_string(offset - line_start + 1);
}

void check_json_depth(std::string_view text, std::string_view source) {
  const size_t at = find_json_depth_excess(text);
  if (at == std::string_view::npos) return;
  throw ValueError((source.empty() ? std::string() : std::string(source) + ": ") +
                   json_depth_message(text, at));
}

std::string_view kind_name(Kind kind) {
  switch (kind) {
    case Kind::kAbsent: return "absent";
    case Kind::kBool: return "bool";
    case Kind::kInt: return "int";
    case Kind::kDouble: return "double";
    case Kind::kText: return "text";
    case Kind::kList: return "list";
    case Kind::kMap: return "map";
    case Kind::kFunction: return "function";
  }
  return "?";
}

// ---- Map ----

Map::Map(std::initializer_list<Entry> items) {
  // Assigning through operator[] means a repeated key keeps its first position and takes the last
  // value.
  for (const auto& [k, v] : items) (*this)[k] = v;
}

// Returns the position in entries_, or npos. The index, when there is one, must agree with
// entries_ exactly, because its answer is not checked against them.
size_t Map::find_index(std::string_view key) const {
  if (index_) {
    auto it = index_->find(std::string(key));
    return it == index_->end() ? npos : it->second;
  }
  for (size_t i = 0; i < entries_.size(); ++i)
    if (entries_[i].first == key) return i;
  return npos;
}

void Map::rebuild_index() {
  if (entries_.size() < kIndexThreshold) {
    index_.reset();
    return;
  }
  // The new index is built aside and put in place last, so an exception during the build leaves
  // the old pointer as it was.
  auto index = std::make_shared<std::unordered_map<std::string, size_t>>();
  index->reserve(entries_.size() * 2);
  for (size_t i = 0; i < entries_.size(); ++i) index->emplace(entries_[i].first, i);
  index_ = std::move(index);
}

Value* Map::find(std::string_view key) {
  const size_t i = find_index(key);
  return i == npos ? nullptr : &entries_[i].second;
}

const Value* Map::find(std::string_view key) const {
  const size_t i = find_index(key);
  return i == npos ? nullptr : &entries_[i].second;
}

// Inserts an absent Value for an unknown key, so reading through this operator can grow the map;
// find() and at() do not.
Value& Map::operator[](std::string_view key) {
  const size_t i = find_index(key);
  if (i != npos) return entries_[i].second;
  entries_.emplace_back(std::string(key), Value());
  if (index_) {
    // An existing index gets just the new position. Without one, the 12th entry makes the map
    // build it for all entries.
    index_->emplace(entries_.back().first, entries_.size() - 1);
  } else if (entries_.size() >= kIndexThreshold) {
    rebuild_index();
  }
  return entries_.back().second;
}

Value& Map::at(std::string_view key) {
  Value* v = find(key);
  if (v == nullptr) throw KeyError("'" + std::string(key) + "'");
  return *v;
}

const Value& Map::at(std::string_view key) const {
  const Value* v = find(key);
  if (v == nullptr) throw KeyError("'" + std::string(key) + "'");
  return *v;
}

bool Map::erase(std::string_view key) {
  const size_t i = find_index(key);
  if (i == npos) return false;
  entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(i));
  // Entries after the erased one have moved down by one, so their indexed positions are stale. A
  // map that shrinks below the threshold loses its index.
  rebuild_index();
  return true;
}

std::vector<std::string> Map::keys() const {
  std::vector<std::string> out;
  out.reserve(entries_.size());
  for (const auto& e : entries_) out.push_back(e.first);
  return out;
}

// ---- Value ----

Value::Value(Map map) : data_(std::make_shared<Map>(std::move(map))) {}

Value::Value(unsigned long long i) {
  // 9223372036854775807 still fits int64_t; 9223372036854775808 is kept as digits.
  if (i <= static_cast<unsigned long long>(std::numeric_limits<int64_t>::max()))
    data_ = static_cast<int64_t>(i);
  else
    data_ = BigInt{std::make_shared<const std::string>(std::to_string(i))};
}

// Keeps the digits only when they do not fit int64_t, so a number has one representation. Equality
// relies on this when it compares the digit strings of large integers.
Value Value::integer(std::string_view decimal) {
  std::string digits = canonical_integer(decimal);
  if (digits.empty())
    throw ValueError("'" + std::string(decimal) + "' is not an integer in decimal");
  int64_t small = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), small);
  Value out;
  if (ec == std::errc() && end == digits.data() + digits.size())
    out.data_ = small;
  else
    out.data_ = BigInt{std::make_shared<const std::string>(std::move(digits))};
  return out;
}

Value::Value(std::vector<std::string> texts) {
  List list;
  list.reserve(texts.size());
  for (auto& t : texts) list.emplace_back(std::move(t));
  data_ = std::make_shared<List>(std::move(list));
}

Value::Value(std::vector<double> numbers) {
  List list;
  list.reserve(numbers.size());
  for (double d : numbers) list.emplace_back(d);
  data_ = std::make_shared<List>(std::move(list));
}

Value Value::map(std::initializer_list<std::pair<std::string, Value>> items) {
  Map m;
  for (const auto& [k, v] : items) m[k] = v;
  return Value(std::move(m));
}

bool Value::truth() const {
  switch (kind()) {
    case Kind::kAbsent: return false;
    case Kind::kBool: return std::get<bool>(data_);
    case Kind::kInt: return !is_int64() || std::get<int64_t>(data_) != 0;  // big ones are not 0
    case Kind::kDouble: return std::get<double>(data_) != 0.0;  // NaN != 0: true
    case Kind::kText: return !std::get<std::string>(data_).empty();
    case Kind::kList: return !std::get<std::shared_ptr<List>>(data_)->empty();
    case Kind::kMap: return !std::get<std::shared_ptr<Map>>(data_)->empty();
    case Kind::kFunction: return static_cast<bool>(*std::get<std::shared_ptr<Function>>(data_));
  }
  return false;
}

bool Value::as_bool() const {
  if (!is_bool()) wrong_kind("bool", *this);
  return std::get<bool>(data_);
}

// A bool reads as 0 or 1. An integer too large for 64 bits is a ValueError, since its kind is
// right and only its size is not; other kinds give a TypeError.
int64_t Value::as_int() const {
  if (is_int64()) return std::get<int64_t>(data_);
  if (is_bool()) return std::get<bool>(data_) ? 1 : 0;
  if (is_int()) throw ValueError("integer " + int_text() + " does not fit in 64 bits");
  wrong_kind("int", *this);
}

std::string Value::int_text() const {
  if (is_int64()) return std::to_string(std::get<int64_t>(data_));
  if (is_int()) return *std::get<BigInt>(data_).digits;
  wrong_kind("int", *this);
}

double Value::as_double() const {
  if (is_double()) return std::get<double>(data_);
  if (is_int64()) return static_cast<double>(std::get<int64_t>(data_));
  // Digits beyond the precision of a double are rounded, and a number past its range becomes
  // infinity.
  if (is_int()) return std::strtod(std::get<BigInt>(data_).digits->c_str(), nullptr);
  if (is_bool()) return std::get<bool>(data_) ? 1.0 : 0.0;
  wrong_kind("number", *this);
}

const std::string& Value::as_text() const {
  if (!is_text()) wrong_kind("text", *this);
  return std::get<std::string>(data_);
}

// Returns a mutable list from a const Value: constness covers the handle, not the shared container
// behind it.
List& Value::as_list() const& {
  if (!is_list()) wrong_kind("list", *this);
  return *std::get<std::shared_ptr<List>>(data_);
}

Map& Value::as_map() const& {
  if (!is_map()) wrong_kind("map", *this);
  return *std::get<std::shared_ptr<Map>>(data_);
}

const Function& Value::as_function() const {
  if (!is_function()) wrong_kind("function", *this);
  return *std::get<std::shared_ptr<Function>>(data_);
}

size_t Value::size() const {
  switch (kind()) {
    // Text is measured in bytes, not in characters.
    case Kind::kText: return std::get<std::string>(data_).size();
    case Kind::kList: return as_list().size();
    case Kind::kMap: return as_map().size();
    default: throw TypeError("object of kind " + std::string(kind_name()) + " has no size");
  }
}

Value& Value::operator[](int64_t index) const {
  List& list = as_list();
  const int64_t n = static_cast<int64_t>(list.size());
  // A negative index counts from the end: with 3 items -1 becomes 2, while -4 becomes -1 and is
  // refused. The message shows the index as it was given.
  const int64_t i = index < 0 ? index + n : index;
  if (i < 0 || i >= n) {
    throw IndexError("list index " + std::to_string(index) + " out of range for a list of " +
                     std::to_string(n));
  }
  return list[static_cast<size_t>(i)];
}

// Goes through Map::operator[], so an unknown key is inserted; at() throws KeyError instead.
Value& Value::operator[](std::string_view key) const { return as_map()[key]; }

Value& Value::at(std::string_view key) const { return as_map().at(key); }

// A Value that is not a map answers false here, where the other key lookups throw.
bool Value::contains(std::string_view key) const { return is_map() && as_map().contains(key); }

Value Value::get(std::string_view key, const Value& fallback) const {
  const Value* v = as_map().find(key);
  // The fallback stands in only for a key that is not there; a key stored with an absent value
  // returns that value.
  return v == nullptr ? fallback : *v;
}

void Value::push_back(Value v) const { as_list().push_back(std::move(v)); }

// Copies lists and maps at each level, so changes to the result do not reach the original.
// Functions are still shared. A container that contains itself would recurse without end, as there
// is no depth limit here.
Value Value::clone() const {
  if (is_list()) {
    List out;
    out.reserve(as_list().size());
    for (const Value& v : as_list()) out.push_back(v.clone());
    return Value(std::move(out));
  }
  if (is_map()) {
    Map out;
    for (const auto& [k, v] : as_map()) out[k] = v.clone();
    return Value(std::move(out));
  }
  return *this;
}

bool operator==(const Value& a, const Value& b) {
  const bool a_num = a.is_number() || a.is_bool();
  const bool b_num = b.is_number() || b.is_bool();
  // Bools and numbers compare by value across kinds, so true equals 1 and 1 equals 1.0. Two
  // integers are compared exactly; a mix with a double or a bool goes through double, where large
  // integers are rounded.
  if (a_num && b_num) {
    if (a.is_int64() && b.is_int64()) return a.as_int() == b.as_int();
    if (a.is_int() && b.is_int()) return a.int_text() == b.int_text();
    return a.as_double() == b.as_double();
  }
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Kind::kAbsent: return true;
    case Kind::kText: return a.as_text() == b.as_text();
    case Kind::kList: {
      const List& x = a.as_list();
      const List& y = b.as_list();
      // The same list equals itself without a look at its items, even when it holds a NaN, which
      // is not equal to itself.
      if (&x == &y) return true;
      if (x.size() != y.size()) return false;
      for (size_t i = 0; i < x.size(); ++i)
        if (!(x[i] == y[i])) return false;
      return true;
    }
    case Kind::kMap: {
      const Map& x = a.as_map();
      const Map& y = b.as_map();
      if (&x == &y) return true;
      if (x.size() != y.size()) return false;
      for (const auto& [k, v] : x) {
        // Looked up by key, so the order of insertion does not matter; equal sizes rule out extra
        // keys in `y`.
        const Value* w = y.find(k);
        if (w == nullptr || !(v == *w)) return false;
      }
      return true;
    }
    // Functions are equal only when both Values share one function object.
    case Kind::kFunction: return &a.as_function() == &b.as_function();
    default: return false;
  }
}

namespace {

// `depth` is the number of containers around `v`. A cyclic list or map reaches the limit and
// throws instead of exhausting the call stack.
nlohmann::ordered_json to_json_at(const Value& v, size_t depth) {
  switch (v.kind()) {
    case Kind::kAbsent: return nullptr;
    case Kind::kBool: return v.as_bool();
    case Kind::kInt: {
      if (v.is_int64()) return v.as_int();
      const std::string digits = v.int_text();
      uint64_t u = 0;
      // Integers up to 18446744073709551615 still fit the unsigned type. The parse fails on a
      // minus sign and on larger numbers, and those become a double, losing digits.
      const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), u);
      if (ec == std::errc() && end == digits.data() + digits.size()) return u;
      return v.as_double();
    }
    case Kind::kDouble: {
      const double d = v.as_double();
      // JSON has no NaN or infinity, so they become null.
      if (!std::isfinite(d)) return nullptr;
      return d;
    }
    case Kind::kText: return v.as_text();
    case Kind::kList: {
      if (depth >= kMaxJsonDepth) too_deep_to_write();
      auto j = nlohmann::ordered_json::array();
      for (const Value& e : v.as_list()) j.push_back(to_json_at(e, depth + 1));
      return j;
    }
    case Kind::kMap: {
      if (depth >= kMaxJsonDepth) too_deep_to_write();
      auto j = nlohmann::ordered_json::object();
      for (const auto& [k, e] : v.as_map()) j[k] = to_json_at(e, depth + 1);
      return j;
    }
    case Kind::kFunction: return "<function>";
  }
  return nullptr;
}

Value from_json_at(const nlohmann::ordered_json& j, size_t depth) {
  switch (j.type()) {
    case nlohmann::json::value_t::null: return Value();
    case nlohmann::json::value_t::boolean: return Value(j.get<bool>());
    case nlohmann::json::value_t::number_integer: return Value(j.get<int64_t>());
    case nlohmann::json::value_t::number_unsigned:
      // The unsigned constructor picks the representation: values past the int64_t range are kept
      // as digits.
      return Value(static_cast<unsigned long long>(j.get<uint64_t>()));
    case nlohmann::json::value_t::number_float: return Value(j.get<double>());
    case nlohmann::json::value_t::string: return Value(j.get<std::string>());
    case nlohmann::json::value_t::array: {
      if (depth >= kMaxJsonDepth)
        throw ValueError("JSON nested deeper than " + std::to_string(kMaxJsonDepth) + " levels");
      List out;
      out.reserve(j.size());
      for (const auto& e : j) out.push_back(from_json_at(e, depth + 1));
      return Value(std::move(out));
    }
    case nlohmann::json::value_t::object: {
      if (depth >= kMaxJsonDepth)
        throw ValueError("JSON nested deeper than " + std::to_string(kMaxJsonDepth) + " levels");
      Map out;
      for (auto it = j.begin(); it != j.end(); ++it)
        out[it.key()] = from_json_at(it.value(), depth + 1);
      return Value(std::move(out));
    }
    // Kinds without a counterpart here, such as binary, become an absent Value.
    default: return Value();
  }
}

// Writes a Value as nlohmann's serializer writes the document to_json() would make: the
// layout is reproduced here and the leaves (escaped strings, doubles) are nlohmann's own.
class Writer {
 public:
  // A negative indent writes everything on one line; 0 still breaks lines but adds no spaces.
  // Invalid UTF-8 is replaced, not thrown as an error.
  Writer(std::string& out, int indent)
      : out_(out),
        serializer_(nlohmann::detail::output_adapter<char, std::string>(out), ' ',
                    nlohmann::json::error_handler_t::replace),
        pretty_(indent >= 0),
        step_(pretty_ ? static_cast<size_t>(indent) : 0) {}

  void write(const Value& v, size_t depth) {
    switch (v.kind()) {
      case Kind::kAbsent: out_ += "null"; return;
      case Kind::kBool: out_ += v.as_bool() ? "true" : "false"; return;
      // Writes the stored digits as they are, so a large integer keeps its full value in the text.
      case Kind::kInt: out_ += v.int_text(); return;
      case Kind::kDouble: {
        const double d = v.as_double();
        if (!std::isfinite(d)) {
          out_ += "null";
        } else {
          serializer_.dump(nlohmann::json(d), false, false, 0, 0);
        }
        return;
      }
      case Kind::kText: text(v.as_text()); return;
      case Kind::kFunction: text("<function>"); return;
      case Kind::kList: {
        const List& list = v.as_list();
        // An empty list is written as "[]" with no line break inside, also when indenting.
        if (list.empty()) {
          out_ += "[]";
          return;
        }
        if (depth >= kMaxJsonDepth) too_deep_to_write();
        out_ += '[';
        bool first = true;
        for (const Value& e : list) {
          if (!first) out_ += ',';
          first = false;
          newline(depth + 1);
          write(e, depth + 1);
        }
        newline(depth);
        out_ += ']';
        return;
      }
      case Kind::kMap: {
        const Map& map = v.as_map();
        if (map.empty()) {
          out_ += "{}";
          return;
        }
        if (depth >= kMaxJsonDepth) too_deep_to_write();
        out_ += '{';
        bool first = true;
        for (const auto& [k, e] : map) {
          if (!first) out_ += ',';
          first = false;
          newline(depth + 1);
          text(k);
          out_ += pretty_ ? ": " : ":";
          write(e, depth + 1);
        }
        newline(depth);
        out_ += '}';
        return;
      }
    }
  }

 private:
  void text(const std::string& s) {
    // Printable ASCII without quotes or backslashes is written as it is; anything else goes
    // through nlohmann's escaping and UTF-8 repair.
    const bool plain = std::all_of(s.begin(), s.end(), [](char c) {
      return c >= 0x20 && c < 0x7f && c != '"' && c != '\\';
    });
    if (plain) {
      out_ += '"';
      out_ += s;
      out_ += '"';
    } else {
      serializer_.dump(nlohmann::json(s), false, false, 0, 0);
    }
  }
  // Does nothing in compact mode. With a step of 2, level 3 starts a line with 6 spaces.
  void newline(size_t level) {
    if (!pretty_) return;
    out_ += '\n';
    out_.append(level * step_, ' ');
  }

  std::string& out_;
  nlohmann::detail::serializer<nlohmann::json> serializer_;
  // Declared before step_, whose initializer reads it; members are initialized in the order of
  // declaration.
  bool pretty_;
  size_t step_;
};

// Builds a Value straight from nlohmann's event parser, which keeps no stack of its own
// beyond one bit per level: no document is built, nesting is bounded here, and the digits of
// integers too large for 64 bits are kept.
class ValueBuilder {
 public:
  using json = nlohmann::json;

  bool null() { return put(Value()); }
  bool boolean(bool b) { return put(Value(b)); }
  bool number_integer(json::number_integer_t i) { return put(Value(static_cast<int64_t>(i))); }
  bool number_unsigned(json::number_unsigned_t u) {
    return put(Value(static_cast<unsigned long long>(u)));
  }
  bool number_float(json::number_float_t d, const json::string_t& raw) {
    // An integer literal lands here when it overflows 64 bits; its text is the exact value.
    if (raw.find_first_of(".eE") == std::string::npos) return put(Value::integer(raw));
    return put(Value(d));
  }
  // Copied, not moved: `s` is the lexer's buffer, which keeps its capacity for the next token.
  bool string(json::string_t& s) { return put(Value(std::string(s))); }
  bool binary(json::binary_t&) { return put(Value()); }
  // The callbacks return true to go on. False stops the parser, with either error_ or too_deep_
  // set to tell why.
  bool start_object(std::size_t) { return open(Value(Map()), false); }
  bool key(json::string_t& k) {
    // JSON leaves a repeated key open; keeping the last would drop the first silently.
    if (stack_.back().map->contains(k)) {
      error_ = "the key \"" + std::string(k) + "\" is given twice in one object";
      return false;
    }
    // Remembered until the value arrives, which may be a whole nested container; put() then stores
    // it under this key.
    stack_.back().key.assign(k);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Value(List()), true); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    error_ = e.what();
    return false;
  }

  bool too_deep() const { return too_deep_; }
  const std::string& error() const { return error_; }
  Value& result() { return root_; }

 private:
  // One container still being filled. The pointers lead to the shared list or map behind
  // `container`, not into the frame, so they stay valid when stack_ grows and moves its frames.
  struct Frame {
    Value container;
    List* list;  // into container: the list, or null for a map
    Map* map;
    std::string key;
  };

  // Puts a finished value where it belongs: at the root when no container is open, else at the end
  // of the innermost list or under the pending key of the innermost map.
  bool put(Value v) {
    if (stack_.empty()) {
      root_ = std::move(v);
    } else if (Frame& f = stack_.back(); f.list != nullptr) {
      f.list->push_back(std::move(v));
    } else {
      (*f.map)[f.key] = std::move(v);
    }
    return true;
  }
  bool open(Value container, bool is_list) {
    // The check precedes the push, so at most kMaxJsonDepth containers are open at once.
    if (stack_.size() >= kMaxJsonDepth) {
      too_deep_ = true;
      return false;
    }
    Frame f{std::move(container), nullptr, nullptr, {}};
    if (is_list)
      f.list = &f.container.as_list();
    else
      f.map = &f.container.as_map();
    stack_.push_back(std::move(f));
    return true;
  }
  bool close() {
    // The frame is popped before put(), so the finished container lands in its parent and not in
    // itself.
    Value done = std::move(stack_.back().container);
    stack_.pop_back();
    return put(std::move(done));
  }

  std::vector<Frame> stack_;
  Value root_;
  bool too_deep_ = false;
  std::string error_;
};

}  // namespace

JsonParse parse_json_value(std::string_view json_text) {
  ValueBuilder builder;
  JsonParse out;
  if (nlohmann::json::sax_parse(json_text, &builder)) {
    out.value = std::move(builder.result());
  } else if (builder.too_deep()) {
    // The builder knows only that the limit was passed, so the text is scanned again for the
    // offset. If the scan finds none, the end of the text is used, as npos would tell the caller
    // that the depth was fine.
    out.too_deep_at = find_json_depth_excess(json_text);
    if (out.too_deep_at == std::string_view::npos) out.too_deep_at = json_text.size();
  } else {
    out.error = builder.error();
  }
  return out;
}

nlohmann::ordered_json Value::to_json() const { return to_json_at(*this, 0); }

Value Value::from_json(const nlohmann::ordered_json& j) { return from_json_at(j, 0); }

std::string Value::dump(int indent) const {
  std::string out;
  Writer(out, indent).write(*this, 0);
  return out;
}

Value Value::parse(std::string_view json_text) {
  JsonParse p = parse_json_value(json_text);
  // Depth is tested first because a parse stopped for depth leaves `error` empty.
  if (p.too_deep_at != std::string_view::npos)
    throw ValueError(json_depth_message(json_text, p.too_deep_at));
  if (!p.error.empty()) throw ValueError("malformed JSON: " + p.error);
  return std::move(p.value);
}

std::string Value::repr() const {
  switch (kind()) {
    case Kind::kAbsent: return "None";
    case Kind::kBool: return as_bool() ? "True" : "False";
    case Kind::kInt: return int_text();
    case Kind::kDouble: return format_double(as_double());
    // The text is quoted without escaping, so the result is for messages and not for parsing back.
    case Kind::kText: return "'" + as_text() + "'";
    case Kind::kList: {
      std::string out = "[";
      bool first = true;
      for (const Value& v : as_list()) {
        if (!first) out += ", ";
        first = false;
        out += v.repr();
      }
      return out + "]";
    }
    case Kind::kMap: {
      std::string out = "{";
      bool first = true;
      for (const auto& [k, v] : as_map()) {
        if (!first) out += ", ";
        first = false;
        out += "'" + k + "': " + v.repr();
      }
      return out + "}";
    }
    case Kind::kFunction: return "<function>";
  }
  return "?";
}

std::string format_double(double d) {
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  // Zero is handled here to keep the sign of -0.0.
  if (d == 0.0) return std::signbit(d) ? "-0.0" : "0.0";
  // Shortest round-trip digits, then laid out the way the host language prints floats:
  // positional for decimal exponents in [-4, 16), scientific with two-digit exponent otherwise.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  const size_t e_pos = sci.find('e');
  std::string mantissa = sci.substr(0, e_pos);
  // For 1500.0 the scientific form is "1.5e+03": the digits become "15" and the exponent 3.
  const int exponent = std::stoi(sci.substr(e_pos + 1));
  std::string sign;
  if (mantissa[0] == '-') {
    sign = "-";
    mantissa.erase(0, 1);
  }
  std::string digits;
  for (char c : mantissa)
    if (c != '.') digits += c;
  if (exponent >= -4 && exponent < 16) {
    std::string out;
    if (exponent < 0) {
      // 0.00015 has digits "15" and exponent -4, so three zeros go between the point and the
      // digits.
      out = "0." + std::string(static_cast<size_t>(-exponent - 1), '0') + digits;
    } else if (static_cast<size_t>(exponent) + 1 >= digits.size()) {
      // Whole numbers are filled up with zeros and end in ".0": digits "15" with exponent 3 need 4
      // places and give "1500.0".
      out = digits + std::string(static_cast<size_t>(exponent) + 1 - digits.size(), '0') + ".0";
    } else {
      // The point falls inside the digits: "1225" with exponent 1 gives "12.25".
      out = digits.substr(0, static_cast<size_t>(exponent) + 1) + "." +
            digits.substr(static_cast<size_t>(exponent) + 1);
    }
    return sign + out;
  }
  std::string out = digits.substr(0, 1);
  // A single digit gets no point: 1e16 prints as "1e+16", while 0.00000015 prints as "1.5e-07".
  if (digits.size() > 1) out += "." + digits.substr(1);
  char exp[16];
  std::snprintf(exp, sizeof exp, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
  return sign + out + exp;
}

}  // namespace host
