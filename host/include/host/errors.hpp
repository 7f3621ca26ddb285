// The error kinds of the metrics framework.
//
// Every failure the metrics report is one of these classes, all deriving from host::Error,
// which carries the message (what()) and where the error was raised (trace()). They are
// defined once, in the host library, with default visibility, so that a catch in one module
// matches an error thrown in another.
//
//   throw host::ValueError("n_skip must be positive, got 0");
//   try { ... } catch (const host::KeyError& e) { ... }
#pragma once

#include <exception>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>

#define LLM_METRICS_EXPORT __attribute__((visibility("default")))

namespace host {

enum class ErrorKind {
  kAttribute,
  kType,
  kValue,
  kKey,
  kIndex,
  kImport,
  kAssertion,
  kGeneral,
};

// The name of a kind as users know it: "AttributeError", "ValueError", ...
LLM_METRICS_EXPORT std::string_view error_kind_name(ErrorKind kind);

class LLM_METRICS_EXPORT Error : public std::runtime_error {
 public:
  Error(ErrorKind kind, const std::string& message,
        std::source_location where = std::source_location::current());
  ~Error() override;

  ErrorKind kind() const noexcept { return kind_; }
  std::string_view kind_name() const { return error_kind_name(kind_); }

  // A multi-line description of where the error arose: the throw site, then the call stack
  // captured when the error was constructed (innermost first).
  const std::string& trace() const noexcept { return trace_; }

 private:
  ErrorKind kind_;
  std::string trace_;
};

#define LLM_METRICS_DEFINE_ERROR(Name, Kind)                                      \
  class LLM_METRICS_EXPORT Name : public Error {                                  \
   public:                                                                        \
    explicit Name(const std::string& message,                                     \
                  std::source_location where = std::source_location::current())   \
        : Error(Kind, message, where) {}                                          \
    ~Name() override;                                                             \
  };

LLM_METRICS_DEFINE_ERROR(AttributeError, ErrorKind::kAttribute)
LLM_METRICS_DEFINE_ERROR(TypeError, ErrorKind::kType)
LLM_METRICS_DEFINE_ERROR(ValueError, ErrorKind::kValue)
LLM_METRICS_DEFINE_ERROR(KeyError, ErrorKind::kKey)
LLM_METRICS_DEFINE_ERROR(IndexError, ErrorKind::kIndex)
LLM_METRICS_DEFINE_ERROR(ImportError, ErrorKind::kImport)
LLM_METRICS_DEFINE_ERROR(AssertionError, ErrorKind::kAssertion)

#undef LLM_METRICS_DEFINE_ERROR

// A column a table does not have. An AttributeError, as the metric's own check of its context
// columns has always raised it; Python sees it as llm_metrics.ColumnError, which is both an
// AttributeError and a KeyError (what a missing column is to a pandas user).
class LLM_METRICS_EXPORT ColumnError : public AttributeError {
 public:
  explicit ColumnError(const std::string& message,
                       std::source_location where = std::source_location::current())
      : AttributeError(message, where) {}
  ~ColumnError() override;
};

// A failure that is none of the kinds above; it may carry the error that caused it
// (for example the loading failure behind "could not obtain the tagger").
class LLM_METRICS_EXPORT GeneralError : public Error {
 public:
  explicit GeneralError(const std::string& message, std::exception_ptr cause = nullptr,
                        std::source_location where = std::source_location::current())
      : Error(ErrorKind::kGeneral, message, where), cause_(std::move(cause)) {}
  ~GeneralError() override;

  const std::exception_ptr& cause() const noexcept { return cause_; }

  // The message of the cause, or "" when there is none.
  std::string cause_message() const;

 private:
  std::exception_ptr cause_;
};

// A run asked to stop (Ctrl-C in Python): never one record's failure, so that a run that skips
// the records it cannot score still stops at once.
class LLM_METRICS_EXPORT Interrupted : public GeneralError {
 public:
  explicit Interrupted(const std::string& message,
                       std::source_location where = std::source_location::current())
      : GeneralError(message, nullptr, where) {}
  ~Interrupted() override;
};

// A record the scorer could not score (a hypothesis too long for the model, a scoring function
// of the caller's that raised): the message names the record, and the error is of the kind of
// what it raised, which it keeps (`cause`) for a front end that shows the original (Python
// raises the caller's own exception, with the record in a note).
class LLM_METRICS_EXPORT RecordError : public Error {
 public:
  RecordError(ErrorKind kind, const std::string& message, std::exception_ptr cause,
              std::source_location where = std::source_location::current())
      : Error(kind, message, where), cause_(std::move(cause)) {}
  ~RecordError() override;

  const std::exception_ptr& cause() const noexcept { return cause_; }

 private:
  std::exception_ptr cause_;
};

// The message of any exception, for logging a failure caught as std::exception_ptr.
LLM_METRICS_EXPORT std::string exception_message(const std::exception_ptr& error);

}  // namespace host
