/*
 * Looks up settings in nested Value maps and turns wrong ones into errors that name the key. The
 * lookups walk from a holder's "configuration" map down to a parameter and fall back to a default
 * when a step is absent. The checked_ functions take a value already found, test its kind first
 * and its range second, and throw TypeError or ValueError with a shared wording. Keys outside a
 * known list are reported with the nearest known name, found by edit distance.
 */
#include "host/settings.hpp"

#include <cmath>

#include "host/errors.hpp"

namespace host {

// A key stored with an absent value is treated like a key that is not there, so both give the
// fallback.
Value get(const Value& map, std::string_view key, const Value& fallback) {
  if (!map.is_map())
    throw AttributeError("'" + std::string(map.kind_name()) + "' object has no attribute 'get'" +
                         " (looking up '" + std::string(key) + "')");
  const Value* v = map.as_map().find(key);
  return v == nullptr || v->is_absent() ? fallback : *v;
}

namespace {

// The pointer leads into `holder` and is valid only as long as that map is not changed.
const Value* configuration_of(const Value& holder) {
  if (!holder.is_map()) return nullptr;
  const Value* config = holder.as_map().find("configuration");
  if (config == nullptr || !config->is_map()) return nullptr;
  return config;
}

// Accepts a null or non-map parent and returns null for it, so calls can be nested without a check
// after each level.
const Value* child(const Value* map, std::string_view key) {
  if (map == nullptr || !map->is_map()) return nullptr;
  const Value* v = map->as_map().find(key);
  return v == nullptr || v->is_absent() ? nullptr : v;
}

}  // namespace

Value get_metric_parameter(std::string_view name, const Value& holder,
                           const Value& default_value) {
  const Value* v = child(configuration_of(holder), name);
  return v == nullptr ? default_value : *v;
}

// Follows configuration, group, metric, then parameter name. With a list of groups the first one
// that has the parameter wins, so their order matters; a group that is not text is passed over.
Value get_metric_parameter(std::string_view name, const Value& holder, const Value& groups,
                           std::string_view metric_name, const Value& fallback) {
  const Value* config = configuration_of(holder);
  if (config == nullptr) return fallback;
  auto lookup = [&](const Value& group) -> const Value* {
    if (!group.is_text()) return nullptr;
    return child(child(child(config, group.as_text()), metric_name), name);
  };
  if (groups.is_list()) {
    for (const Value& g : groups.as_list())
      if (const Value* v = lookup(g)) return *v;
  } else if (const Value* v = lookup(groups)) {
    return *v;
  }
  return fallback;
}

}  // namespace host

// ---- Checked settings ----

namespace host {

std::string setting_subject(std::string_view key) {
  return "configuration key '" + std::string(key) + "'";
}

// A text value 'x' where an integer is wanted for key 'limit' gives: configuration key 'limit'
// must be an integer, got text 'x'.
std::string setting_message(std::string_view key, std::string_view want, const Value& got) {
  std::string what;
  if (got.is_absent())
    what = "nothing";
  else if (got.is_missing())
    what = "the missing value";
  else
    what = std::string(got.kind_name()) + " " + got.repr();
  return setting_subject(key) + " must be " + std::string(want) + ", got " + what;
}

int64_t checked_integer(const Value& v, std::string_view key, const IntegerRange& range) {
  if (!v.is_int()) throw TypeError(setting_message(key, "an integer", v));
  // Beyond 64 bits is beyond any range, on the side of its sign.
  const bool big = !v.is_int64();
  const bool negative = big ? v.int_text()[0] == '-' : v.as_int() < 0;
  // as_int() throws for integers beyond 64 bits, so `big` is tested before it in both conditions.
  // With a range of 1 to 10, a 30-digit negative number reports "at least 1" and a positive one
  // "at most 10".
  if ((big && negative) || (!big && v.as_int() < range.min))
    throw ValueError(setting_message(key, "at least " + std::to_string(range.min), v));
  if (big || v.as_int() > range.max)
    throw ValueError(setting_message(key, "at most " + std::to_string(range.max), v));
  return v.as_int();
}

double checked_number(const Value& v, std::string_view key, const NumberRange& range) {
  if (!v.is_number() || v.is_missing()) throw TypeError(setting_message(key, "a number", v));
  const double d = v.as_double();
  // NaN compares false with both limits and would pass the range tests below, so it is refused
  // first.
  if (!std::isfinite(d)) throw ValueError(setting_message(key, "a finite number", v));
  if (d < range.min)
    throw ValueError(setting_message(key, "at least " + format_double(range.min), v));
  if (d > range.max)
    throw ValueError(setting_message(key, "at most " + format_double(range.max), v));
  return d;
}

bool checked_bool(const Value& v, std::string_view key) {
  if (!v.is_bool()) throw TypeError(setting_message(key, "true or false", v));
  return v.as_bool();
}

bool checked_flag(const Value& v, std::string_view key) { return checked_bool(v, key); }

// The reference points into `v`, which must outlive its use.
const std::string& checked_text(const Value& v, std::string_view key) {
  if (!v.is_text()) throw TypeError(setting_message(key, "text", v));
  return v.as_text();
}

// Walks the groups in the same order as the lookup with groups, so the key it names is the one
// whose value was used, for example "g.m.p" for group g, metric m and parameter p. The two must
// change together; "" means the fallback applied.
std::string metric_parameter_key(std::string_view name, const Value& holder, const Value& groups,
                                 std::string_view metric_name) {
  const Value* config = configuration_of(holder);
  if (config == nullptr) return "";
  auto key_in = [&](const Value& group) -> std::string {
    if (!group.is_text()) return "";
    if (child(child(child(config, group.as_text()), metric_name), name) == nullptr) return "";
    return group.as_text() + "." + std::string(metric_name) + "." + std::string(name);
  };
  if (!groups.is_list()) return key_in(groups);
  for (const Value& g : groups.as_list())
    if (std::string k = key_in(g); !k.empty()) return k;
  return "";
}

// ---- Unknown keys ----

size_t edit_distance(std::string_view a, std::string_view b) {
  // Optimal string alignment, three rows.
  std::vector<size_t> before(b.size() + 1), prev(b.size() + 1), cur(b.size() + 1);
  // Row 0: turning an empty prefix into j characters takes j insertions.
  for (size_t j = 0; j <= b.size(); ++j) prev[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    cur[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + cost});
      // Two swapped neighbours cost one edit instead of two: "ab" and "ba" have distance 1.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        cur[j] = std::min(cur[j], before[j - 2] + 1);
    }
    // After both swaps `before` holds row i-1, `prev` holds row i, and `cur` is an old row to
    // overwrite. The result is therefore read from `prev`, which also holds when `a` is empty.
    std::swap(before, prev);
    std::swap(prev, cur);
  }
  return prev[b.size()];
}

std::string closest_name(std::string_view name, const std::vector<std::string>& known) {
  // A third of the length may differ, but at least one edit: 9 characters allow 3, 2 characters
  // allow 1.
  const size_t allowed = std::max<size_t>(1, name.size() / 3);
  std::string best;
  size_t best_distance = allowed + 1;
  for (const std::string& k : known) {
    const size_t d = edit_distance(name, k);
    // The strict comparison keeps the earliest known name on a tie; when none is close enough, ""
    // is returned.
    if (d < best_distance) {
      best_distance = d;
      best = k;
    }
  }
  return best;
}

std::string unknown_key_message(std::string_view key, const std::vector<std::string>& known) {
  const size_t dot = key.rfind('.');
  // Only the part after the last dot is compared with the known names, while the message shows the
  // whole key.
  const std::string_view last = dot == std::string_view::npos ? key : key.substr(dot + 1);
  std::string out = "unknown " + setting_subject(key);
  const std::string close = closest_name(last, known);
  if (!close.empty()) return out + " (did you mean '" + close + "'?)";
  out += " (known keys: ";
  for (size_t i = 0; i < known.size(); ++i) out += (i > 0 ? ", " : "") + known[i];
  return out + ")";
}

void check_known_keys(const Value& v, std::string_view prefix,
                      const std::vector<std::string>& known) {
  // A value that is not a map has no keys to check and is accepted here.
  if (!v.is_map()) return;
  for (const auto& [k, e] : v.as_map()) {
    if (std::find(known.begin(), known.end(), k) != known.end()) continue;
    throw ValueError(
        unknown_key_message(prefix.empty() ? k : std::string(prefix) + "." + k, known));
  }
}

}  // namespace host
