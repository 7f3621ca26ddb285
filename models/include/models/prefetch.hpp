// Scoring a chunk of records with its model calls computed ahead: every pair text the chunk
// will ask for is collected first, those not yet known are scored by the backend's scheduler
// (deduplicated, in length-bucketed batches on all its threads), and then the chunk is scored
// for real, its calls reading the results back. The metric's calls stay exactly as they are:
// same pair texts, same order, same values (a batched pass gives each pair the bits a pass of
// its own would).
//
//   host::List records = models::score_prefetched(*backend, [&] { return score_chunk(rows); });
//
// The pair texts are learnt by running `score_chunk` with every model call that is not yet
// known answered by a stand-in score (0) and recorded instead; its result is dropped, and an
// exception it throws is ignored (the real run throws it again). A second such run picks up
// the calls that depend on earlier scores (a direct comparison made only for middling
// scores). So `score_chunk` must be repeatable and its only effect its result; calls it makes
// to functions other than the configured scoring models are made every time. With a backend
// that does not prefetch (builtin, table) `score_chunk` runs once, as is.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "models/scoring.hpp"

namespace models {

namespace detail {

// Whether `backend` prefetches.
bool prefetch_wanted(const EntailmentBackend& backend);

// While alive, the scoring models' calls on this thread record their pair text and return a
// stand-in unless the backend knows the score already.
class PairTextRecorder {
 public:
  // With `record_known`, texts whose score is known are recorded too (and answered with it):
  // the recorder then lists every call, for counting them.
  explicit PairTextRecorder(bool record_known = false);
  ~PairTextRecorder();
  PairTextRecorder(const PairTextRecorder&) = delete;
  PairTextRecorder& operator=(const PairTextRecorder&) = delete;
  std::vector<std::string> take();
  void record(std::string_view pair_text) { texts_.emplace_back(pair_text); }
  bool records_known() const { return record_known_; }
  // The recorder of this thread, or null.
  static PairTextRecorder* active();

 private:
  std::vector<std::string> texts_;
  bool record_known_;
  PairTextRecorder* outer_;
};

// Hands the texts to `backend`'s prefetch().
void prefetch(const EntailmentBackend& backend, const std::vector<std::string>& pair_texts);

}  // namespace detail

// While alive, this thread's prefetches (score_prefetched's) go to `route` in place of the
// backend's own prefetch(): a server gathers the pairs of concurrent requests into one
// prefetch, so that they share length buckets and batched passes. The route must leave the
// backend knowing the scores its prefetch() would (by calling it, with these texts among
// others); a pair it leaves unknown is scored by its own call, with the same value.
class PrefetchRoute {
 public:
  using Fn = std::function<void(const EntailmentBackend& backend,
                                const std::vector<std::string>& pair_texts)>;
  explicit PrefetchRoute(Fn route);
  ~PrefetchRoute();
  PrefetchRoute(const PrefetchRoute&) = delete;
  PrefetchRoute& operator=(const PrefetchRoute&) = delete;

 private:
  Fn route_;
  PrefetchRoute* outer_;
  friend void detail::prefetch(const EntailmentBackend&, const std::vector<std::string>&);
};

// `backend` is the run's model, the one `score_chunk`'s calls score with.
template <typename F>
auto score_prefetched(const EntailmentBackend& backend, F&& score_chunk) -> decltype(score_chunk()) {
  if (detail::prefetch_wanted(backend)) {
    for (int round = 0; round < 2; ++round) {
      std::vector<std::string> texts;
      {
        detail::PairTextRecorder recorder;
        try {
          (void)score_chunk();
        } catch (...) {
        }
        texts = recorder.take();
      }
      if (texts.empty()) break;
      detail::prefetch(backend, texts);
    }
  }
  return score_chunk();
}

}  // namespace models
