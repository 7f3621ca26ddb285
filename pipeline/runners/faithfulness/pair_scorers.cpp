/*
 * Wraps caller-supplied scoring functions so that whatever score comes back is a number in [0, 1],
 * and a bad one raises an error quoting the pair and, if known, its record. Per-pair functions
 * become a scorer that calls them once for each pair in a span. Batch functions instead get the
 * distinct pairs of a batch in one call, and their scores are spread back over the rows. Both
 * paths end in the same score check.
 */
#include "pair_scorers.hpp"

#include <unordered_map>

#include "host/errors.hpp"

namespace pipeline::faithfulness {

namespace {

// Cuts at 60 bytes, not characters. If byte 60 continues a UTF-8 sequence, the cut moves back to
// that sequence's lead byte, so no character is split; the dots come on top of the limit.
std::string excerpt(std::string_view text) {
  constexpr size_t kMax = 60;
  if (text.size() <= kMax) return std::string(text);
  size_t cut = kMax;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;  // UTF-8
  return std::string(text.substr(0, cut)) + "...";
}

}  // namespace

std::string describe_pair(const models::Pair& pair, const host::Value& record_id) {
  std::string out = "pair (premise " + host::Value(excerpt(pair.premise)).repr() + ", hypothesis " +
                    host::Value(excerpt(pair.hypothesis)).repr() + ")";
  if (record_id.is_absent()) return out;
  return out + " of record " + record_id.dump();
}

double checked_score(const host::Value& score, std::string_view what, const models::Pair& pair,
                     const host::Value& record_id) {
  if (!score.is_number())
    throw host::TypeError(std::string(what) + " returned " + std::string(score.kind_name()) + " " +
                          score.repr() + " for the " + describe_pair(pair, record_id) +
                          "; a score must be a number in [0, 1]");
  const double x = score.as_double();
  // Written as a negated range test so that NaN, which fails both comparisons, is rejected too.
  if (!(x >= 0.0 && x <= 1.0))
    throw host::ValueError(std::string(what) + " returned " + score.repr() + " for the " +
                           describe_pair(pair, record_id) +
                           "; a score must be a number in [0, 1]");
  return x;
}

namespace {

// `call` scores one pair with the front end's function, in whichever form it takes.
template <class Call>
models::PairScorer checked_pair_by_pair(Call call, std::string what, CurrentRecord current) {
  // The record is read through current while scoring runs, not when the scorer is built, so errors
  // name whichever record it holds at that moment.
  return [call = std::move(call), what = std::move(what), current](std::span<const models::Pair> pairs) {
    std::vector<double> out;
    out.reserve(pairs.size());
    for (const models::Pair& pair : pairs) {
      double x;
      try {
        x = call(pair);
      } catch (const host::TypeError& e) {
        // Only type errors gain the pair's description; other exceptions pass through unchanged.
        throw host::TypeError(std::string(e.what()) + ", for the " + describe_pair(pair, *current));
      }
      out.push_back(checked_score(host::Value(x), what, pair, *current));
    }
    return out;
  };
}

}  // namespace

models::PairScorer checked_scorer(models::ScoringFunction fn, std::string what,
                                  CurrentRecord current) {
  return checked_pair_by_pair(
      [fn = std::move(fn)](const models::Pair& pair) { return fn(models::make_pair_text(pair)); },
      std::move(what), std::move(current));
}

models::PairScorer checked_scorer(models::PairScoringFunction fn, std::string what,
                                  CurrentRecord current) {
  return checked_pair_by_pair(std::move(fn), std::move(what), std::move(current));
}

std::vector<double> batch_scores(const BatchScoringFunction& fn,
                                 const metrics::faithfulness::PairBatch& batch,
                                 const host::List& record_ids, size_t first_row) {
  // Each distinct pair once, by its first statement.
  std::unordered_map<models::Pair, size_t, models::PairHash> index;
  std::vector<size_t> slot(batch.size());
  std::vector<size_t> first;
  ScoringPairs pairs;
  for (size_t k = 0; k < batch.size(); ++k) {
    const models::Pair& p = batch.pairs()[k];
    // For pairs A, B, A, slot becomes 0, 1, 0 and first becomes 0, 1.
    const auto [it, fresh] = index.try_emplace(p, first.size());
    slot[k] = it->second;
    if (!fresh) continue;
    first.push_back(k);
    pairs.emplace_back(p.premise, p.hypothesis);
  }
  const std::vector<host::Value> got = fn(pairs);
  // Must precede the loop below, which uses positions in got to index first.
  if (got.size() != pairs.size())
    throw host::TypeError("batch_scoring_fn returned " + std::to_string(got.size()) +
                          " scores for " + std::to_string(pairs.size()) +
                          " pairs; it must return one per pair, in order");
  std::vector<double> distinct(got.size());
  for (size_t d = 0; d < got.size(); ++d) {
    const size_t k = first[d];
    const size_t row = first_row + batch.rows()[k];
    // A row past the end of record_ids gets an absent id, which the error text leaves out.
    const host::Value id = row < record_ids.size() ? record_ids[row] : host::Value();
    distinct[d] = checked_score(got[d], "batch_scoring_fn", batch.pairs()[k], id);
  }
  std::vector<double> out(batch.size());
  // Repeated pairs share one score, in batch order.
  for (size_t k = 0; k < batch.size(); ++k) out[k] = distinct[slot[k]];
  return out;
}

}  // namespace pipeline::faithfulness
