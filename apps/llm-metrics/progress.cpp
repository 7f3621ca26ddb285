/*
 * Keeps one running count of scored records and prints it to standard error as a status line.
 * Worker threads add to the count under a mutex, and a line is drawn when enough time has passed
 * or the total is reached. The destructor closes the line if finish() was not called.
 */
#include "progress.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "host/errors.hpp"

namespace app {

ProgressMode parse_progress_mode(const std::string& text) {
  if (text == "auto") return ProgressMode::kAuto;
  if (text == "always") return ProgressMode::kAlways;
  if (text == "never") return ProgressMode::kNever;
  throw host::ValueError("--progress must be auto, always or never, got '" + text + "'");
}

Progress::Progress(std::string label, size_t total, ProgressMode mode, size_t resumed)
    : label_(std::move(label)),
      total_(total),
      resumed_(std::min(resumed, total)),
      done_(resumed_),
      tty_(::isatty(STDERR_FILENO) == 1),
      start_(std::chrono::steady_clock::now()),
      last_draw_(start_) {
  // Set in the body because enabled_ is declared before tty_, so an initializer would read tty_
  // too early.
  enabled_ = mode == ProgressMode::kAlways || (mode == ProgressMode::kAuto && tty_);
}

Progress::~Progress() { finish(); }

void Progress::advance(size_t records) {
  if (!enabled_) return;
  std::lock_guard lock(mu_);
  done_ += records;
  const auto now = std::chrono::steady_clock::now();
  // Off a terminal every line stays in the log, so draw less often there.
  const auto every = tty_ ? std::chrono::milliseconds(200) : std::chrono::milliseconds(5000);
  if (now - last_draw_ >= every || done_ == total_) {
    last_draw_ = now;
    draw(false);
  }
}

// May be called repeatedly: finished_ makes the destructor's call do nothing after an explicit
// one.
void Progress::finish() {
  if (!enabled_) return;
  std::lock_guard lock(mu_);
  if (finished_) return;
  finished_ = true;
  // Off a terminal the last line already said it all.
  if (tty_ || drawn_ != done_) draw(true);
}

// The caller holds mu_. With 1000 records, 400 resumed and 700 done after 60 s, the rate is 300 /
// 60 = 5.0 and the time left 300 / 5 = 60 s, shown as 0:01:00.
void Progress::draw(bool final) {
  drawn_ = done_;
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  // The rate, and so the time left, is of the records this run scored.
  const double rate = secs > 0 ? static_cast<double>(done_ - resumed_) / secs : 0.0;
  char left[32] = "?";
  // The second test keeps the unsigned subtraction below from wrapping.
  if (rate > 0 && total_ >= done_) {
    const long s = static_cast<long>(static_cast<double>(total_ - done_) / rate + 0.5);
    std::snprintf(left, sizeof left, "%ld:%02ld:%02ld", s / 3600, (s / 60) % 60, s % 60);
  }
  const double pct = total_ ? 100.0 * static_cast<double>(done_) / static_cast<double>(total_) : 100.0;
  char resumed[48] = "";
  if (resumed_ > 0) std::snprintf(resumed, sizeof resumed, " (%zu resumed)", resumed_);
  std::fprintf(stderr, "%s%s: %zu/%zu records (%.0f%%)%s, %.1f records/s, %s left%s",
               tty_ ? "\r\033[K" : "", label_.c_str(), done_, total_, pct, resumed, rate,
               final ? "0:00:00" : left, (final || !tty_) ? "\n" : "");
  std::fflush(stderr);
}

}  // namespace app
