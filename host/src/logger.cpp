/*
 * Sends log messages to stderr and to the LogCapture objects alive at that moment. Each log call
 * goes through dispatch, which copies the message into the registered captures, and then to a
 * spdlog logger. One mutex guards the list of captures and another guards the records of each
 * capture.
 */
#include "host/logger.hpp"

#include <spdlog/logger.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <atomic>
#include <mutex>

namespace host {

struct LogCapture::Impl {
  mutable std::mutex mu;
  std::vector<Record> records;
};

namespace {

std::atomic<bool> g_debug{false};

struct Captures {
  std::mutex mu;
  std::vector<LogCapture::Impl*> active;
};

// Allocated once and not freed, so logging from static destructors at exit still finds a live
// list.
Captures& captures() {
  static auto* c = new Captures();
  return *c;
}

std::shared_ptr<spdlog::sinks::sink> stderr_sink() {
  static auto sink = [] {
    auto s = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    s->set_pattern("[%Y-%m-%d %H:%M:%S.%e] [%n] [%l] %v");
    return s;
  }();
  return sink;
}

void dispatch(const std::string& logger, const char* level, std::string_view message) {
  Captures& c = captures();
  // Lock order is the list first, then a capture. Holding the list lock throughout keeps
  // ~LogCapture from freeing an Impl that is being written to.
  std::lock_guard lock(c.mu);
  for (LogCapture::Impl* impl : c.active) {
    std::lock_guard inner(impl->mu);
    impl->records.push_back({logger, level, std::string(message)});
  }
}

}  // namespace

MetricLogger::MetricLogger(std::string name)
    : name_(std::move(name)), logger_(std::make_shared<spdlog::logger>(name_, stderr_sink())) {
  // spdlog's default level is info, which would drop debug messages even with g_debug on.
  logger_->set_level(spdlog::level::debug);
}

void MetricLogger::log_debug(std::string_view message) const {
  dispatch(name_, "debug", message);
  // The flag gates stderr only; captures already have the message. It is read on each call, so
  // existing loggers follow a change.
  if (g_debug.load(std::memory_order_relaxed)) logger_->debug(message);
}

void MetricLogger::log_info(std::string_view message) const {
  dispatch(name_, "info", message);
  logger_->info(message);
}

void MetricLogger::log_error(std::string_view message) const {
  dispatch(name_, "error", message);
  logger_->error(message);
}

void set_debug_logging(bool on) { g_debug.store(on); }
bool debug_logging() { return g_debug.load(); }

LogCapture::LogCapture() : impl_(std::make_unique<Impl>()) {
  Captures& c = captures();
  std::lock_guard lock(c.mu);
  c.active.push_back(impl_.get());
}

LogCapture::~LogCapture() {
  Captures& c = captures();
  std::lock_guard lock(c.mu);
  std::erase(c.active, impl_.get());
}

std::vector<LogCapture::Record> LogCapture::records() const {
  std::lock_guard lock(impl_->mu);
  return impl_->records;
}

std::vector<std::string> LogCapture::messages(std::string_view level) const {
  std::lock_guard lock(impl_->mu);
  std::vector<std::string> out;
  for (const auto& r : impl_->records)
    if (r.level == level) out.push_back(r.message);
  return out;
}

}  // namespace host
