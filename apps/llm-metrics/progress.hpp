// Progress of a long run on standard error: records done, records per second, time left.
// Shown on a terminal (auto), always, or never; redrawn at most a few times a second.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>

#ifdef LLM_METRICS_HAS_TRANSFORMER_ENGINE
#include "models/hub/hub.hpp"
#endif

namespace app {

enum class ProgressMode { kAuto, kAlways, kNever };

// "auto", "always", "never"; host::ValueError naming the value otherwise.
ProgressMode parse_progress_mode(const std::string& text);

#ifdef LLM_METRICS_HAS_TRANSFORMER_ENGINE
// The same setting for the progress line of model downloads.
inline models::hub::Progress hub_progress(ProgressMode mode) {
  return mode == ProgressMode::kAlways  ? models::hub::Progress::kAlways
         : mode == ProgressMode::kNever ? models::hub::Progress::kNever
                                        : models::hub::Progress::kAuto;
}
#endif

class Progress {
 public:
  // `total` records, of which `resumed` (kept from a records file) are done before the first
  // advance(): the line counts every record of the run, its rate only those it scores.
  Progress(std::string label, size_t total, ProgressMode mode, size_t resumed = 0);
  ~Progress();  // finishes the line
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // Thread-safe: shards on several threads report here.
  void advance(size_t records = 1);
  void finish();
  bool enabled() const { return enabled_; }

 private:
  void draw(bool final);

  std::string label_;
  size_t total_;
  size_t resumed_;
  size_t done_;
  bool enabled_;
  bool tty_;
  size_t drawn_ = static_cast<size_t>(-1);  // records shown by the last line
  bool finished_ = false;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point last_draw_;
  std::mutex mu_;
};

}  // namespace app
