// Scoring functions a front end gives a faithfulness run in place of its model (Python: a
// callable per pair, or one per batch of pairs), checked so that a wrong score names the
// record whose pair it was. Internal to the faithfulness runner.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "faithfulness/corvisk.hpp"
#include "host/value.hpp"
#include "models/pair.hpp"
#include "models/scoring.hpp"
#include "pipeline/metric_runner.hpp"

namespace pipeline::faithfulness {

// The record a thread is scoring, set by the chunk scorer before each record.
using CurrentRecord = std::shared_ptr<host::Value>;

// "pair (premise 'The sky...', hypothesis 'It is...') of record \"q3\"", for messages.
std::string describe_pair(const models::Pair& pair, const host::Value& record_id);

// The score a scorer gave, as a double: host::TypeError unless it is a number, host::ValueError
// unless it lies in [0, 1]; both name `what` ("scoring_fn"), the pair and its record.
double checked_score(const host::Value& score, std::string_view what, const models::Pair& pair,
                     const host::Value& record_id);

// `fn` asked pair by pair with each pair's text, its scores checked, and a host::TypeError it
// raises (a Python callable returning something that is not a number) naming the pair and
// the record being scored.
models::PairScorer checked_scorer(models::ScoringFunction fn, std::string what,
                                  CurrentRecord current);
// The same for a function handed the pair itself.
models::PairScorer checked_scorer(models::PairScoringFunction fn, std::string what,
                                  CurrentRecord current);

// The scores of a batch the metric states for rows [first_row, ...) of a run's inputs, from a
// batch scoring function called once with the batch's distinct pairs (in the order first
// stated); each score checked, naming the record of the row that stated its pair first, and
// the count checked (host::TypeError).
std::vector<double> batch_scores(const BatchScoringFunction& fn,
                                 const metrics::faithfulness::PairBatch& batch,
                                 const host::List& record_ids, size_t first_row);

}  // namespace pipeline::faithfulness
