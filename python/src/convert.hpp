// Conversions between host values and Python objects, and the translation of errors.
#pragma once

#include <atomic>

#include <pybind11/pybind11.h>

#include "host/data_frame.hpp"
#include "host/value.hpp"
#include "models/scoring.hpp"

namespace pyllm {

namespace py = pybind11;

// None is absent; bool, int (of any size, digits kept), float, str, list/tuple, dict (text
// keys) and callables map to their kinds. A callable becomes a scoring function that takes the
// GIL to run. A dict or list that contains itself, or nesting deeper than host::kMaxJsonDepth,
// is a host::ValueError (Python's ValueError), not a crash.
host::Value to_value(py::handle obj);
// A Python scorer as a scoring function of pair texts: a callable of (premise, hypothesis)
// (two positional parameters without a default) gets the pair's two texts, any other
// callable the pair text. A result that is not a number (a str, a bool, None) is a
// host::TypeError naming what it was.
host::Function scoring_function(py::handle fn);
// The same callable handed pairs themselves, for a callable of (premise, hypothesis); empty
// for one of the pair text.
models::PairScoringFunction pair_scoring_function(py::handle fn);

// Ctrl-C during a run (run_interruptibly in metrics.cpp): set while a run is being stopped;
// the scoring callbacks and the run's progress check it and throw host::GeneralError
// "interrupted", so that the run stops at the next chunk or callback.
std::atomic<bool>& interrupt_requested();
void throw_if_interrupted();
// Inside a catch block around a call of the caller's Python function `what` ("scoring_fn"):
// a Python Exception as a host::GeneralError "scoring_fn raised ValueError: ..." whose cause
// is the Python exception, so that the run can name the record it failed on; anything else
// (KeyboardInterrupt, a host error) rethrown as it is.
[[noreturn]] void rethrow_python_error(std::string_view what);
// The Python exception behind `error` (a GeneralError rethrow_python_error made) raised again
// with `note` added (the record that failed); false when there is none.
bool raise_python_cause(const std::exception_ptr& error, const std::string& note);
// A number a scorer `what` returned, as a double (host::TypeError otherwise, as above).
double score_of(py::handle result, std::string_view what);
// A table cell: None, float NaN and pandas' NA are the missing value.
host::Value cell_to_value(py::handle obj);
// Absent is None, the missing value is float NaN; lists and maps become new lists and dicts
// in the same order; integers beyond 64 bits become Python ints with the same digits.
py::object from_value(const host::Value& v);

// A pandas DataFrame or a list of dicts (records: columns in order of first appearance).
host::DataFrame to_data_frame(py::handle table);
// A list of dicts, one per row.
py::list from_data_frame(const host::DataFrame& df);

// host::Error kinds become ValueError, KeyError, TypeError, IndexError, ImportError,
// AssertionError, AttributeError and RuntimeError (general errors), with the same message;
// host::ColumnError becomes llm_metrics.ColumnError (a KeyError and an AttributeError).
void register_error_translation(py::module_& m);

}  // namespace pyllm
