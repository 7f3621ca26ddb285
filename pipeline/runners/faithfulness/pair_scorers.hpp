// Scoring functions a front end gives a faithfulness run in place of its model (Python: a
// callable per pair, or one per chunk of records), checked so that a wrong score names the
// record whose pair it was. Internal to the faithfulness runner.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "host/value.hpp"
#include "models/scoring.hpp"
#include "pipeline/metric_runner.hpp"

namespace pipeline::faithfulness {

// The record a thread is scoring, set by the chunk scorer before each record.
using CurrentRecord = std::shared_ptr<host::Value>;

// "pair (premise 'The sky...', hypothesis 'It is...') of record \"q3\"", for messages.
std::string describe_pair(std::string_view pair_text, const host::Value& record_id);

// The score a scorer gave, as a double: host::TypeError unless it is a number, host::ValueError
// unless it lies in [0, 1]; both name `what` ("scoring_fn"), the pair and its record.
double checked_score(const host::Value& score, std::string_view what, std::string_view pair_text,
                     const host::Value& record_id);

// `fn` with its scores checked, and a host::TypeError it raises (a Python callable returning
// something that is not a number) naming the pair and the record being scored.
models::ScoringFunction checked_scoring_fn(models::ScoringFunction fn, std::string what,
                                           CurrentRecord current);

// The scoring of one thread with a batch scoring function: the pairs a chunk needs are
// collected first (a pass over its records that answers every pair with a neutral score, so
// that the detector also asks for the pairs it needs only for middling scores), scored with
// one call, and the chunk is then scored from those scores. A pair the detector asks for only
// with the real scores (none, with the detectors of this project) is scored in one more call.
class BatchScoring {
 public:
  BatchScoring(BatchScoringFunction batch, CurrentRecord current);
  // What the metric scores with: records the pairs while collecting, else looks them up.
  models::ScoringFunction scoring_fn();
  // Runs `score_chunk` (which scores the chunk's records one by one, setting the current
  // record) until it has asked only for pairs already scored; returns its last result.
  template <class F>
  auto run(const F& score_chunk) {
    begin_chunk();
    collecting_ = true;
    score_chunk();
    collecting_ = false;
    score_asked();
    for (;;) {
      auto result = score_chunk();
      if (asked_.empty()) return result;
      score_asked();
    }
  }

 private:
  void begin_chunk();
  void score_asked();

  BatchScoringFunction batch_;
  CurrentRecord current_;
  bool collecting_ = false;
  // The chunk's scores by pair text, and the pairs asked for but not scored yet, each once,
  // with the record that asked first.
  std::shared_ptr<std::unordered_map<std::string, double>> scores_;
  std::vector<std::pair<std::string, host::Value>> asked_;
  std::unordered_map<std::string, size_t> asked_index_;
};

}  // namespace pipeline::faithfulness
