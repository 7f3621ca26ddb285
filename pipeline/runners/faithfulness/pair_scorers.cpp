/*
 * Wraps scoring functions so that a bad score raises an error naming its text pair and record. The
 * per-pair wrapper checks each result as it arrives. The batch path collects the distinct pairs a
 * chunk asks for, scores them in one call, checks each result and serves later lookups from a map
 * keyed by pair text. Both read the current record through a shared pointer at the moment of
 * asking, so it must be set before a record is scored.
 */
#include "pair_scorers.hpp"

#include <cmath>

#include "host/errors.hpp"
#include "models/pair_text.hpp"

namespace pipeline::faithfulness {

namespace {

std::string excerpt(std::string_view text) {
  constexpr size_t kMax = 60;
  if (text.size() <= kMax) return std::string(text);
  // The byte at cut is the first one dropped, so stepping back while it is a continuation byte
  // avoids splitting a character. A three-byte character starting at byte 59 moves the cut from 60
  // to 59.
  size_t cut = kMax;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;  // UTF-8
  return std::string(text.substr(0, cut)) + "...";
}

}  // namespace

std::string describe_pair(std::string_view pair_text, const host::Value& record_id) {
  std::string pair;
  try {
    const models::PairTextViews p = models::split_pair_text(pair_text);
    pair = "pair (premise " + host::Value(excerpt(p.premise)).repr() + ", hypothesis " +
           host::Value(excerpt(p.hypothesis)).repr() + ")";
  } catch (const host::Error&) {
    // Text that does not split into premise and hypothesis is quoted whole, so building an error
    // message does not itself fail on it.
    pair = "pair text " + host::Value(excerpt(pair_text)).repr();
  }
  if (record_id.is_absent()) return pair;
  return pair + " of record " + record_id.dump();
}

double checked_score(const host::Value& score, std::string_view what, std::string_view pair_text,
                     const host::Value& record_id) {
  if (!score.is_number())
    throw host::TypeError(std::string(what) + " returned " + std::string(score.kind_name()) + " " +
                          score.repr() + " for the " + describe_pair(pair_text, record_id) +
                          "; a score must be a number in [0, 1]");
  const double x = score.as_double();
  // Written as a negated range test so that NaN, which fails both comparisons, is refused too.
  if (!(x >= 0.0 && x <= 1.0))
    throw host::ValueError(std::string(what) + " returned " + score.repr() + " for the " +
                           describe_pair(pair_text, record_id) +
                           "; a score must be a number in [0, 1]");
  return x;
}

models::ScoringFunction checked_scoring_fn(models::ScoringFunction fn, std::string what,
                                           CurrentRecord current) {
  return [fn = std::move(fn), what = std::move(what), current](std::string_view pair) {
    double x;
    try {
      x = fn(pair);
    } catch (const host::TypeError& e) {
      throw host::TypeError(std::string(e.what()) + ", for the " + describe_pair(pair, *current));
    }
    return checked_score(host::Value(x), what, pair, *current);
  };
}

BatchScoring::BatchScoring(BatchScoringFunction batch, CurrentRecord current)
    : batch_(std::move(batch)),
      current_(std::move(current)),
      scores_(std::make_shared<std::unordered_map<std::string, double>>()) {}

models::ScoringFunction BatchScoring::scoring_fn() {
  // The returned function captures this object by pointer, so it must not be called after the
  // object is gone.
  return [this](std::string_view pair) -> double {
    if (!collecting_) {
      // A miss falls through to recording even outside the collecting pass, which is how run
      // learns that another batch call is needed.
      const auto it = scores_->find(std::string(pair));
      if (it != scores_->end()) return it->second;
    }
    std::string key(pair);
    if (asked_index_.emplace(key, asked_.size()).second) asked_.emplace_back(key, *current_);
    // Middling, so that a detector that compares with a direct score asks for that pair too.
    return 0.5;
  };
}

void BatchScoring::begin_chunk() {
  scores_->clear();
  asked_.clear();
  asked_index_.clear();
}

void BatchScoring::score_asked() {
  if (asked_.empty()) return;
  ScoringPairs pairs;
  pairs.reserve(asked_.size());
  for (const auto& [text, id] : asked_) {
    const models::PairTexts p = models::parse_pair_text(text);
    pairs.emplace_back(p.premise, p.hypothesis);
  }
  const std::vector<host::Value> got = batch_(pairs);
  if (got.size() != pairs.size())
    throw host::TypeError("batch_scoring_fn returned " + std::to_string(got.size()) +
                          " scores for " + std::to_string(pairs.size()) +
                          " pairs; it must return one per pair, in order");
  // Results are matched to pairs by position alone.
  for (size_t k = 0; k < got.size(); ++k)
    (*scores_)[asked_[k].first] =
        checked_score(got[k], "batch_scoring_fn", asked_[k].first, asked_[k].second);
  asked_.clear();
  asked_index_.clear();
}

}  // namespace pipeline::faithfulness
