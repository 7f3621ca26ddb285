/*
 * Keeps the service's running totals in memory and renders them on demand as Prometheus text. The
 * recording methods add to maps and counters under one mutex, and text() takes the same mutex
 * while it formats, so a scrape sees no half-made update. The mutex is not recursive, so these
 * methods must not call one another. Totals only grow and start from zero with each object; the
 * two gauges are not stored here but passed in by the caller of text().
 */
#include "serve/server_metrics.hpp"

#include <cstdio>

namespace app::serve {

namespace {

// Nine significant digits keep bucket bounds short: 0.0025 prints as 0.0025, where std::to_string
// would give 0.002500. The longest result fits well within the 32 bytes.
std::string number(double x) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.9g", x);
  return buf;
}

}  // namespace

void ServerMetrics::request(const std::string& endpoint, int status, double seconds) {
  std::lock_guard lock(mu_);
  ++requests_[{endpoint, status}];
  Histogram& h = latency_[endpoint];
  // Finds the first bound not below the time, as le is inclusive: 0.005 s and 0.003 s both land in
  // bucket 2. At 45 s, b passes the last bound and only count and sum record the request.
  size_t b = 0;
  while (b < kBounds.size() && seconds > kBounds[b]) ++b;
  if (b < kBounds.size()) ++h.counts[b];
  ++h.count;
  h.sum += seconds;
}

void ServerMetrics::scored(const std::string& metric, size_t records, size_t pairs) {
  std::lock_guard lock(mu_);
  records_[metric] += records;
  pairs_ += pairs;
}

void ServerMetrics::batch() {
  std::lock_guard lock(mu_);
  ++batches_;
}

// Locked apart from batch(), so a scrape between the two calls can show a batch without its pairs.
void ServerMetrics::pairs_handed(size_t handed, size_t dropped) {
  std::lock_guard lock(mu_);
  batch_pairs_ += handed;
  dropped_pairs_ += dropped;
}

std::string ServerMetrics::text(size_t queue_depth, int in_flight) const {
  std::lock_guard lock(mu_);
  std::string out;
  out += "# HELP llm_metrics_requests_total HTTP requests answered, by endpoint and status.\n";
  out += "# TYPE llm_metrics_requests_total counter\n";
  for (const auto& [key, n] : requests_)
    out += "llm_metrics_requests_total{endpoint=\"" + key.first + "\",status=\"" +
           std::to_string(key.second) + "\"} " + std::to_string(n) + "\n";
  out += "# HELP llm_metrics_request_duration_seconds Time from a request's headers to its answer.\n";
  out += "# TYPE llm_metrics_request_duration_seconds histogram\n";
  for (const auto& [endpoint, h] : latency_) {
    uint64_t cumulative = 0;
    const std::string label = "endpoint=\"" + endpoint + "\"";
    for (size_t b = 0; b < kBounds.size(); ++b) {
      // Buckets are stored singly but exposed as running sums: counts of 2, 0, 1 print as 2, 2, 3.
      cumulative += h.counts[b];
      out += "llm_metrics_request_duration_seconds_bucket{" + label + ",le=\"" + number(kBounds[b]) +
             "\"} " + std::to_string(cumulative) + "\n";
    }
    // Uses count, not the running sum, so that requests slower than the last bound are included.
    out += "llm_metrics_request_duration_seconds_bucket{" + label + ",le=\"+Inf\"} " +
           std::to_string(h.count) + "\n";
    out += "llm_metrics_request_duration_seconds_sum{" + label + "} " + number(h.sum) + "\n";
    out += "llm_metrics_request_duration_seconds_count{" + label + "} " + std::to_string(h.count) + "\n";
  }
  out += "# HELP llm_metrics_queue_depth Scoring requests waiting for a job.\n";
  out += "# TYPE llm_metrics_queue_depth gauge\n";
  out += "llm_metrics_queue_depth " + std::to_string(queue_depth) + "\n";
  out += "# HELP llm_metrics_requests_in_flight Scoring requests being scored.\n";
  out += "# TYPE llm_metrics_requests_in_flight gauge\n";
  out += "llm_metrics_requests_in_flight " + std::to_string(in_flight) + "\n";
  out += "# HELP llm_metrics_records_scored_total Records scored, by metric.\n";
  out += "# TYPE llm_metrics_records_scored_total counter\n";
  // A fixed list, so both series exist at zero before anything is scored; a metric recorded under
  // another name is not printed until added here.
  for (const char* metric : {"faithfulness", "blanc"}) {
    const auto it = records_.find(metric);
    out += std::string("llm_metrics_records_scored_total{metric=\"") + metric + "\"} " +
           std::to_string(it == records_.end() ? 0 : it->second) + "\n";
  }
  out += "# HELP llm_metrics_pairs_scored_total (Response sentence, context piece) scores in faithfulness results.\n";
  out += "# TYPE llm_metrics_pairs_scored_total counter\n";
  out += "llm_metrics_pairs_scored_total " + std::to_string(pairs_) + "\n";
  out += "# HELP llm_metrics_model_batches_total Batches of model pairs gathered from concurrent requests.\n";
  out += "# TYPE llm_metrics_model_batches_total counter\n";
  out += "llm_metrics_model_batches_total " + std::to_string(batches_) + "\n";
  out += "# HELP llm_metrics_model_batch_pairs_total Model pairs in those batches, handed to the model.\n";
  out += "# TYPE llm_metrics_model_batch_pairs_total counter\n";
  out += "llm_metrics_model_batch_pairs_total " + std::to_string(batch_pairs_) + "\n";
  out += "# HELP llm_metrics_model_pairs_dropped_total Model pairs of those batches dropped unscored: their request's deadline had passed or its client had gone.\n";
  out += "# TYPE llm_metrics_model_pairs_dropped_total counter\n";
  out += "llm_metrics_model_pairs_dropped_total " + std::to_string(dropped_pairs_) + "\n";
  return out;
}

}  // namespace app::serve
