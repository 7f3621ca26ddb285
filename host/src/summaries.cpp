/*
 * Produces two kinds of host value: a list of random UUID strings, and a map of statistics over a
 * list of scores. The two functions share no state. The UUIDs draw on a generator kept per thread,
 * while the statistics come from one pass that checks and sums the scores and a second that needs
 * the finished mean.
 */
#include "host/summaries.hpp"

#include <cmath>
#include <limits>
#include <random>

#include "host/errors.hpp"

namespace host {

Value generate_uuids(size_t n) {
  // Seeded once per thread, from two 32-bit draws that fill both halves of the seed, so concurrent
  // calls need no lock.
  thread_local std::mt19937_64 rng{std::random_device{}() ^
                                   (static_cast<uint64_t>(std::random_device{}()) << 32)};
  static constexpr char kHex[] = "0123456789abcdef";
  List out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    uint8_t b[16];
    const uint64_t hi = rng(), lo = rng();
    for (int k = 0; k < 8; ++k) {
      b[k] = static_cast<uint8_t>(hi >> (8 * k));
      b[8 + k] = static_cast<uint8_t>(lo >> (8 * k));
    }
    // The top four bits are replaced: 0xAB becomes 0x4B, so the third group starts with 4.
    b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
    b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
    std::string s;
    s.reserve(36);
    for (int k = 0; k < 16; ++k) {
      if (k == 4 || k == 6 || k == 8 || k == 10) s += '-';
      s += kHex[b[k] >> 4];
      s += kHex[b[k] & 0x0F];
    }
    out.emplace_back(std::move(s));
  }
  return Value(std::move(out));
}

Value get_summaries(const Value& scores) {
  if (!scores.is_list())
    throw TypeError("summary statistics need a list of scores, got " +
                    std::string(scores.kind_name()));
  const List& list = scores.as_list();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  double sum = 0.0, lo = nan, hi = nan;
  std::vector<double> xs;
  xs.reserve(list.size());
  for (size_t i = 0; i < list.size(); ++i) {
    if (!list[i].is_number())
      throw TypeError("score " + std::to_string(i) + " is not a number: " + list[i].repr());
    const double x = list[i].as_double();
    xs.push_back(x);
    sum += x;
    // NaN propagates into min and max, as array libraries do.
    if (i == 0 || std::isnan(x) || x < lo) lo = (i > 0 && std::isnan(lo)) ? lo : x;
    if (i == 0 || std::isnan(x) || x > hi) hi = (i > 0 && std::isnan(hi)) ? hi : x;
  }
  // The variance divides by n, not n - 1: scores 1 and 3 give mean 2 and std 1. An empty list
  // gives NaN statistics and total_records 0.
  const double n = static_cast<double>(xs.size());
  const double mean = xs.empty() ? nan : sum / n;
  double var = 0.0;
  for (double x : xs) var += (x - mean) * (x - mean);
  const double stdev = xs.empty() ? nan : std::sqrt(var / n);
  return Value::map({{"metric_value", mean},
                     {"mean", mean},
                     {"min", lo},
                     {"max", hi},
                     {"std", stdev},
                     {"total_records", static_cast<int64_t>(xs.size())}});
}

}  // namespace host
