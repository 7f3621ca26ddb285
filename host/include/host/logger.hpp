// Logging for metrics, over spdlog. Output goes to standard error; debug messages are off
// until the host switches them on.
//
//   static host::MetricLogger logger("llm_metrics.veltrane");
//   logger.log_debug("computing faithfulness array from explanations");
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace spdlog { class logger; }

namespace host {

class MetricLogger {
 public:
  explicit MetricLogger(std::string name);
  void log_debug(std::string_view message) const;
  void log_info(std::string_view message) const;
  void log_error(std::string_view message) const;
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  std::shared_ptr<spdlog::logger> logger_;
};

// Switches debug messages of every MetricLogger on or off (off by default).
void set_debug_logging(bool on);
bool debug_logging();

// While alive, records every message logged by any MetricLogger (debug included, whatever
// the level), for tests and for hosts that want to show them.
class LogCapture {
 public:
  struct Record {
    std::string logger;
    std::string level;  // "debug", "info", "error"
    std::string message;
  };
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  std::vector<Record> records() const;
  // Messages of one level, in order.
  std::vector<std::string> messages(std::string_view level) const;

  struct Impl;  // opaque

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace host
