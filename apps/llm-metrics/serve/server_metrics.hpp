// What `llm-metrics serve` counts, as Prometheus text (the exposition format 0.0.4):
// requests by endpoint and status, their latency histograms by endpoint, the queue, records
// and (sentence, piece) pairs scored, and the batches of model pairs handed to the scheduler.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace app::serve {

class ServerMetrics {
 public:
  void request(const std::string& endpoint, int status, double seconds);
  void scored(const std::string& metric, size_t records, size_t pairs);
  void batch();
  // Model pairs of a slice of a batch: handed to the backend, or dropped (their requests'
  // answers were no longer wanted).
  void pairs_handed(size_t handed, size_t dropped);
  std::string text(size_t queue_depth, int in_flight) const;

 private:
  // Upper bounds in seconds; a 3-sentence answer with the builtin scorer takes a few ms, a
  // batch on a base-size transformer seconds.
  static constexpr std::array<double, 14> kBounds{0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1,
                                                  0.25,  0.5,    1,     2.5,  5,     10,   30};
  struct Histogram {
    std::array<uint64_t, kBounds.size()> counts{};  // per bucket, not cumulative
    uint64_t count = 0;
    double sum = 0;
  };
  mutable std::mutex mu_;
  std::map<std::pair<std::string, int>, uint64_t> requests_;
  std::map<std::string, Histogram> latency_;
  std::map<std::string, uint64_t> records_;
  uint64_t pairs_ = 0;
  uint64_t batches_ = 0;
  uint64_t batch_pairs_ = 0;
  uint64_t dropped_pairs_ = 0;
};

}  // namespace app::serve
