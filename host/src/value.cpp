#include "host/value.hpp"

#include <charconv>
#include <cstdio>

#include "host/errors.hpp"

namespace host {

namespace {

constexpr size_t kIndexThreshold = 12;

[[noreturn]] void wrong_kind(std::string_view want, const Value& v) {
  throw TypeError("expected " + std::string(want) + ", got " + std::string(v.kind_name()));
}

}  // namespace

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
  for (const auto& [k, v] : items) (*this)[k] = v;
}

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

Value& Map::operator[](std::string_view key) {
  const size_t i = find_index(key);
  if (i != npos) return entries_[i].second;
  entries_.emplace_back(std::string(key), Value());
  if (index_) {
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
    case Kind::kInt: return std::get<int64_t>(data_) != 0;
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

int64_t Value::as_int() const {
  if (is_int()) return std::get<int64_t>(data_);
  if (is_bool()) return std::get<bool>(data_) ? 1 : 0;
  wrong_kind("int", *this);
}

double Value::as_double() const {
  if (is_double()) return std::get<double>(data_);
  if (is_int()) return static_cast<double>(std::get<int64_t>(data_));
  if (is_bool()) return std::get<bool>(data_) ? 1.0 : 0.0;
  wrong_kind("number", *this);
}

const std::string& Value::as_text() const {
  if (!is_text()) wrong_kind("text", *this);
  return std::get<std::string>(data_);
}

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
    case Kind::kText: return std::get<std::string>(data_).size();
    case Kind::kList: return as_list().size();
    case Kind::kMap: return as_map().size();
    default: throw TypeError("object of kind " + std::string(kind_name()) + " has no size");
  }
}

Value& Value::operator[](int64_t index) const {
  List& list = as_list();
  const int64_t n = static_cast<int64_t>(list.size());
  const int64_t i = index < 0 ? index + n : index;
  if (i < 0 || i >= n) {
    throw IndexError("list index " + std::to_string(index) + " out of range for a list of " +
                     std::to_string(n));
  }
  return list[static_cast<size_t>(i)];
}

Value& Value::operator[](std::string_view key) const { return as_map()[key]; }

Value& Value::at(std::string_view key) const { return as_map().at(key); }

bool Value::contains(std::string_view key) const { return is_map() && as_map().contains(key); }

Value Value::get(std::string_view key, const Value& fallback) const {
  const Value* v = as_map().find(key);
  return v == nullptr ? fallback : *v;
}

void Value::push_back(Value v) const { as_list().push_back(std::move(v)); }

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
  if (a_num && b_num) {
    if (a.is_int() && b.is_int()) return a.as_int() == b.as_int();
    return a.as_double() == b.as_double();
  }
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Kind::kAbsent: return true;
    case Kind::kText: return a.as_text() == b.as_text();
    case Kind::kList: {
      const List& x = a.as_list();
      const List& y = b.as_list();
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
        const Value* w = y.find(k);
        if (w == nullptr || !(v == *w)) return false;
      }
      return true;
    }
    case Kind::kFunction: return &a.as_function() == &b.as_function();
    default: return false;
  }
}

nlohmann::ordered_json Value::to_json() const {
  switch (kind()) {
    case Kind::kAbsent: return nullptr;
    case Kind::kBool: return as_bool();
    case Kind::kInt: return as_int();
    case Kind::kDouble: {
      const double d = as_double();
      if (!std::isfinite(d)) return nullptr;
      return d;
    }
    case Kind::kText: return as_text();
    case Kind::kList: {
      auto j = nlohmann::ordered_json::array();
      for (const Value& v : as_list()) j.push_back(v.to_json());
      return j;
    }
    case Kind::kMap: {
      auto j = nlohmann::ordered_json::object();
      for (const auto& [k, v] : as_map()) j[k] = v.to_json();
      return j;
    }
    case Kind::kFunction: return "<function>";
  }
  return nullptr;
}

Value Value::from_json(const nlohmann::ordered_json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::null: return Value();
    case nlohmann::json::value_t::boolean: return Value(j.get<bool>());
    case nlohmann::json::value_t::number_integer: return Value(j.get<int64_t>());
    case nlohmann::json::value_t::number_unsigned: {
      const auto u = j.get<uint64_t>();
      if (u > static_cast<uint64_t>(INT64_MAX)) return Value(static_cast<double>(u));
      return Value(static_cast<int64_t>(u));
    }
    case nlohmann::json::value_t::number_float: return Value(j.get<double>());
    case nlohmann::json::value_t::string: return Value(j.get<std::string>());
    case nlohmann::json::value_t::array: {
      List out;
      out.reserve(j.size());
      for (const auto& e : j) out.push_back(from_json(e));
      return Value(std::move(out));
    }
    case nlohmann::json::value_t::object: {
      Map out;
      for (auto it = j.begin(); it != j.end(); ++it) out[it.key()] = from_json(it.value());
      return Value(std::move(out));
    }
    default: return Value();
  }
}

std::string Value::dump(int indent) const {
  return to_json().dump(indent, ' ', /*ensure_ascii=*/false,
                        nlohmann::json::error_handler_t::replace);
}

Value Value::parse(std::string_view json_text) {
  try {
    return from_json(nlohmann::ordered_json::parse(json_text));
  } catch (const nlohmann::json::exception& e) {
    throw ValueError(std::string("malformed JSON: ") + e.what());
  }
}

std::string Value::repr() const {
  switch (kind()) {
    case Kind::kAbsent: return "None";
    case Kind::kBool: return as_bool() ? "True" : "False";
    case Kind::kInt: return std::to_string(as_int());
    case Kind::kDouble: return format_double(as_double());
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
  if (d == 0.0) return std::signbit(d) ? "-0.0" : "0.0";
  // Shortest round-trip digits, then laid out the way the host language prints floats:
  // positional for decimal exponents in [-4, 16), scientific with two-digit exponent otherwise.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  const size_t e_pos = sci.find('e');
  std::string mantissa = sci.substr(0, e_pos);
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
      out = "0." + std::string(static_cast<size_t>(-exponent - 1), '0') + digits;
    } else if (static_cast<size_t>(exponent) + 1 >= digits.size()) {
      out = digits + std::string(static_cast<size_t>(exponent) + 1 - digits.size(), '0') + ".0";
    } else {
      out = digits.substr(0, static_cast<size_t>(exponent) + 1) + "." +
            digits.substr(static_cast<size_t>(exponent) + 1);
    }
    return sign + out;
  }
  std::string out = digits.substr(0, 1);
  if (digits.size() > 1) out += "." + digits.substr(1);
  char exp[16];
  std::snprintf(exp, sizeof exp, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
  return sign + out + exp;
}

}  // namespace host
