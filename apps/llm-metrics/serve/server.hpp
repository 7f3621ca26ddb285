// llm-metrics serve: faithfulness and BLANC as a local HTTP service, each model loaded once.
// A request's records are scored by the metric's runner exactly as the command line scores
// a table of those records (the same settings, checks and chunk scorer), so that its
// per-record results are the command line's byte for byte; concurrent requests' model pairs
// are gathered into shared batches (PairBatcher) so that they share length buckets and
// batched passes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace app::serve {

struct Options {
  std::string host = "127.0.0.1";
  int port = 8080;  // 0: a free port, logged once listening
  std::string nli_model = "builtin";
  std::string nli_precision = "fp32";
  std::string mlm = "builtin";
  std::string language;  // empty: English
  int threads = 0;       // of a transformer model; 0: all cores
  int jobs = 0;          // requests scored at once; 0: see default_jobs
  size_t max_queue = 64;  // requests waiting for a job beyond those scoring
  size_t max_connections = 1024;  // served at once, each on its thread
  double max_batch_wait_ms = 5;
  size_t max_batch_pairs = 1024;
  double request_timeout_s = 30;
  double drain_s = 30;
  size_t max_body_bytes = size_t{4} << 20;
  size_t max_batch_records = 256;
  size_t max_contexts = 64;
  int64_t max_sentences = 512;
  size_t max_json_depth = 16;
  std::string api_key_file;
  bool log_texts = false;
};

// Serves until SIGTERM or SIGINT, then drains; the exit code (0 after a clean drain, 2 when
// the options, the models or the address are refused, 1 when the drain deadline passed).
int run(const Options& options);

// The OpenAPI 3 description of every endpoint (openapi.cpp).
std::string openapi_json(const Options& options);

}  // namespace app::serve
