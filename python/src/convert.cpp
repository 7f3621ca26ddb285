/*
 * Carries values across the Python boundary in both directions: Python objects become host values
 * through one recursive conversion, tables become columns of such values, and host values and
 * tables come back as new Python objects. Callables met on the way are wrapped as C++ functions
 * that hold a shared reference and take the GIL for the call, so they can run on threads that do
 * not hold it. An exception raised by such a callable travels as the cause of a host error, and
 * the registered translator digs it out and raises the caller's own exception again. A
 * process-wide flag makes the wrappers refuse to start a call once a run is being stopped.
 */
#include "convert.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "host/errors.hpp"
#include "models/pair.hpp"

namespace pyllm {

namespace {

// Whether a scorer takes (premise, hypothesis) rather than the pair text: exactly two
// positional parameters without a default. A callable whose signature Python cannot tell
// (some builtins) takes the pair text.
bool takes_premise_and_hypothesis(py::handle fn) {
  py::object parameters;
  try {
    parameters = py::module_::import("inspect").attr("signature")(fn).attr("parameters");
  } catch (const py::error_already_set&) {
    return false;
  }
  const py::object kinds = py::module_::import("inspect").attr("Parameter");
  const py::object positional_only = kinds.attr("POSITIONAL_ONLY");
  const py::object positional_or_keyword = kinds.attr("POSITIONAL_OR_KEYWORD");
  const py::object empty = kinds.attr("empty");
  // def f(premise, hypothesis, scale=1.0) counts 2 and is called with two texts; def f(pair)
  // counts 1 and def f(*texts) counts 0, so both get the pair text.
  int required = 0;
  for (py::handle p : parameters.attr("values")()) {
    const py::object kind = p.attr("kind");
    // The default is compared by identity: Parameter.empty is a marker class, and an == would run
    // the default value's own comparison, which for a numpy array is not a plain bool.
    if ((kind.equal(positional_only) || kind.equal(positional_or_keyword)) &&
        py::object(p.attr("default")).is(empty))
      ++required;
  }
  return required == 2;
}

std::string python_type_name(py::handle obj) {
  return py::str(py::type::of(obj).attr("__name__"));
}

bool is_pandas_na(py::handle obj) {
  // pandas.NA and pandas.NaT print as such and are their own types; checking the type name
  // avoids importing pandas for callers that never use it.
  const std::string type = py::str(py::type::of(obj).attr("__name__"));
  return type == "NAType" || type == "NaTType";
}

// The way out knows a depth but not the containers above it, so a cycle and plain deep nesting
// share this one message; Walk can tell them apart on the way in.
[[noreturn]] void too_deep_for_python() {
  throw host::ValueError("cannot convert a value nested deeper than " +
                         std::to_string(host::kMaxJsonDepth) +
                         " levels (or a list or map that contains itself)");
}

std::string type_name(py::handle obj) { return py::str(py::type::of(obj).attr("__name__")); }

// A Python int of any size: within 64 bits directly, beyond through its decimal digits.
host::Value int_value(py::handle obj) {
  int overflow = 0;
  // Out of range is reported through overflow without a Python error. -1 is both a valid int and
  // the failure result, so it counts as a failure when a Python error is set as well.
  const long long small = PyLong_AsLongLongAndOverflow(obj.ptr(), &overflow);
  if (overflow == 0) {
    if (small == -1 && PyErr_Occurred()) throw py::error_already_set();
    return host::Value(small);
  }
  // 2**64 does not fit and travels as the text 18446744073709551616; going through a double would
  // lose digits.
  return host::Value::integer(py::str(obj).cast<std::string>());
}

// The dicts, lists and tuples being converted, outermost first: a container met again on this
// path contains itself.
class Walk {
 public:
  // Puts a container on the path for as long as its items are converted; the destructor takes it
  // off again also when an item throws. Both checks come before the push because a constructor
  // that throws gets no destructor call, and the path must not have grown by then.
  struct Enter {
    Enter(Walk& w, py::handle obj) : walk(w) {
      if (walk.path.size() >= host::kMaxJsonDepth)
        throw host::ValueError("cannot convert a value nested deeper than " +
                               std::to_string(host::kMaxJsonDepth) + " levels");
      // Compared by identity and against the open containers alone, so a list that appears twice
      // side by side, as in [a, a], is accepted, while a list holding itself is refused.
      for (PyObject* p : walk.path)
        if (p == obj.ptr())
          throw host::ValueError("cannot convert a " + type_name(obj) +
                                 " that contains itself");
      walk.path.push_back(obj.ptr());
    }
    ~Enter() { walk.path.pop_back(); }
    Walk& walk;
  };
  // Borrowed pointers: the frame that made the Enter keeps its container alive until the Enter is
  // gone.
  std::vector<PyObject*> path;
};

// The UTF-8 of a str; a lone surrogate (which UTF-8 cannot hold, e.g. from
// os.fsdecode of bytes that were not UTF-8) is a ValueError naming where it is.
std::string utf8_of(py::handle text) {
  Py_ssize_t size = 0;
  // The buffer belongs to the str object, hence the copy. The size is passed along so that a NUL
  // inside the text does not cut it short.
  if (const char* utf8 = PyUnicode_AsUTF8AndSize(text.ptr(), &size)) return std::string(utf8, static_cast<size_t>(size));
  // The encoding error is replaced by a host error below; left set, it would confuse the Python
  // calls that follow.
  PyErr_Clear();
  const Py_ssize_t length = PyUnicode_GetLength(text.ptr());
  for (Py_ssize_t i = 0; i < length; ++i) {
    const Py_UCS4 c = PyUnicode_ReadChar(text.ptr(), i);
    if (c >= 0xD800 && c <= 0xDFFF) {
      char code[16];
      std::snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(c));
      throw host::ValueError("text holds a lone surrogate (" + std::string(code) + ") at index " +
                             std::to_string(i) + ", which is not Unicode text");
    }
  }
  throw host::ValueError("text cannot be encoded as UTF-8");
}

// numpy's bool_ (and any scalar of a boolean dtype) is a flag, not the number 1.
bool is_boolean_scalar(py::handle obj) {
  // The dtype kind alone would also match a whole boolean array; the __len__ test at the end keeps
  // arrays out, so that they are converted item by item.
  if (!py::hasattr(obj, "dtype")) return false;
  const py::object dtype = obj.attr("dtype");
  return py::hasattr(dtype, "kind") && py::str(dtype.attr("kind")).cast<std::string>() == "b" &&
         !py::hasattr(obj, "__len__");
}

// The order of the tests decides the kind. A Python bool is also an int, so it is asked for first,
// or True would become 1. Strings, dicts and sequences are settled before the looser tests for
// callables, arrays and number-like objects, which go by attributes.
host::Value to_value_in(py::handle obj, Walk& walk) {
  if (obj.is_none()) return host::Value();
  if (py::isinstance<py::bool_>(obj)) return host::Value(obj.cast<bool>());
  if (is_boolean_scalar(obj)) return host::Value(PyObject_IsTrue(obj.ptr()) == 1);
  if (py::isinstance<py::int_>(obj)) return int_value(obj);
  if (py::isinstance<py::float_>(obj)) return host::Value(obj.cast<double>());
  if (py::isinstance<py::str>(obj)) return host::Value(utf8_of(obj));
  if (py::isinstance<py::dict>(obj)) {
    const Walk::Enter enter(walk, obj);
    host::Map m;
    for (auto item : obj.cast<py::dict>()) {
      if (!py::isinstance<py::str>(item.first))
        throw host::TypeError("map keys must be str, got " +
                              std::string(py::str(py::type::of(item.first).attr("__name__"))));
      m[utf8_of(item.first)] = to_value_in(item.second, walk);
    }
    return host::Value(std::move(m));
  }
  if (py::isinstance<py::list>(obj) || py::isinstance<py::tuple>(obj)) {
    const Walk::Enter enter(walk, obj);
    host::List l;
    for (auto item : obj) l.push_back(to_value_in(item, walk));
    return host::Value(std::move(l));
  }
  // A missing value, not an absent one: None inside a structure is absent, whereas cell_to_value
  // turns a None that is a whole cell into missing.
  if (is_pandas_na(obj)) return host::Value::missing();
  if (PyCallable_Check(obj.ptr())) return host::Value(scoring_function(obj));
  // A numpy array (the passages of a record, as a Hugging Face dataset's to_pandas() gives
  // them) is the list of its items.
  if (py::hasattr(obj, "ndim") && py::hasattr(obj, "tolist") &&
      py::cast<int>(obj.attr("ndim")) >= 1)
    return to_value_in(obj.attr("tolist")(), walk);
  // numpy scalars and other number-like objects.
  if (py::hasattr(obj, "__float__")) {
    // numpy.int64 has both methods and takes the integer way, which keeps all 64 bits; a double is
    // exact for integers up to 2**53. numpy.float32 has no __index__ and becomes a double.
    if (py::hasattr(obj, "__index__")) return int_value(obj.attr("__index__")());
    return host::Value(obj.attr("__float__")().cast<double>());
  }
  throw host::TypeError("cannot convert a Python " +
                        std::string(py::str(py::type::of(obj).attr("__name__"))) +
                        " to a metric value");
}

// depth is the number of containers around v, 0 at the root, so the limit allows the same nesting
// as Walk does on the way in.
py::object from_value_at(const host::Value& v, size_t depth) {
  switch (v.kind()) {
    case host::Kind::kAbsent: return py::none();
    case host::Kind::kBool: return py::bool_(v.as_bool());
    case host::Kind::kInt:
      if (v.is_int64()) return py::int_(v.as_int());
      // PyLong_FromString returns a new reference, which is taken over without counting it again.
      return py::reinterpret_steal<py::object>(
          PyLong_FromString(v.int_text().c_str(), nullptr, 10));
    case host::Kind::kDouble: return py::float_(v.as_double());
    case host::Kind::kText: return py::str(v.as_text());
    case host::Kind::kList: {
      if (depth >= host::kMaxJsonDepth) too_deep_for_python();
      py::list out;
      for (const host::Value& e : v.as_list()) out.append(from_value_at(e, depth + 1));
      return out;
    }
    case host::Kind::kMap: {
      if (depth >= host::kMaxJsonDepth) too_deep_for_python();
      py::dict out;
      for (const auto& [k, e] : v.as_map()) out[py::str(k)] = from_value_at(e, depth + 1);
      return out;
    }
    case host::Kind::kFunction: {
      // Copied into the closure, so the Python function stays usable after v is gone.
      host::Function fn = v.as_function();
      return py::cpp_function([fn](const std::string& pair_text) { return fn(pair_text); });
    }
  }
  return py::none();
}

}  // namespace

std::atomic<bool>& interrupt_requested() {
  static std::atomic<bool> requested{false};
  return requested;
}

void throw_if_interrupted() {
  if (interrupt_requested().load()) throw host::Interrupted("interrupted");
}

void rethrow_python_error(std::string_view what) {
  try {
    // Rethrows the exception being handled in order to sort it by type, so this must run inside a
    // catch block, and with the GIL held for the text built below. A host error matches no handler
    // here and passes on unchanged.
    throw;
  } catch (py::error_already_set& e) {
    // KeyboardInterrupt, SystemExit: not the record's failure.
    if (!e.matches(PyExc_Exception)) throw;
    const std::string type = py::str(e.type().attr("__name__"));
    const std::string text = py::str(e.value());
    throw host::GeneralError(std::string(what) + " raised " + type + (text.empty() ? "" : ": " + text),
                             std::current_exception());
  }
}

// Follows the causes through nested GeneralErrors until it meets a Python exception or a null
// cause. On true, Python's error indicator is set and the caller must return without setting
// another error.
bool raise_python_cause(const std::exception_ptr& error, const std::string& note) {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const host::GeneralError& e) {
    return raise_python_cause(e.cause(), note);
  } catch (const py::error_already_set& e) {
    // The caller's own exception object, with its traceback, and the record in a note.
    const py::object value = e.value();
    // add_note exists from Python 3.11 on; on older versions the exception is raised without the
    // note.
    if (!note.empty() && py::hasattr(value, "add_note")) value.attr("add_note")(note);
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(value.ptr())), value.ptr());
    return true;
  } catch (...) {
  }
  return false;
}

namespace {

// The callable outlives the call that made its scorer: a reference, released under the GIL.
std::shared_ptr<py::object> kept(py::handle obj) {
  return std::shared_ptr<py::object>(new py::object(py::reinterpret_borrow<py::object>(obj)),
                                     [](py::object* p) {
                                       // The last copy of a scorer may be dropped on a worker
                                       // thread, where lowering a Python reference count without
                                       // the GIL would corrupt it.
                                       py::gil_scoped_acquire gil;
                                       delete p;
                                     });
}

double score_two_texts(const py::object& fn, const models::Pair& pair) {
  // Checked before the GIL is requested, so a stopped run does not queue for it.
  throw_if_interrupted();
  py::gil_scoped_acquire gil;
  // Declared after the GIL guard and therefore destroyed before it, while the reference may still
  // be released.
  py::object r;
  try {
    r = fn(py::str(pair.premise.data(), pair.premise.size()),
           py::str(pair.hypothesis.data(), pair.hypothesis.size()));
  } catch (...) {
    rethrow_python_error("scoring_fn");
  }
  return score_of(r, "scoring_fn");
}

}  // namespace

host::Function scoring_function(py::handle obj) {
  // The signature is inspected once, here, and the choice is fixed in the returned function;
  // scoring a pair does not look at it again.
  auto fn = kept(obj);
  if (takes_premise_and_hypothesis(obj))
    return [fn](std::string_view pair_text) -> double {
      return score_two_texts(*fn, models::parse_pair_text(pair_text));
    };
  return [fn](std::string_view pair_text) -> double {
    throw_if_interrupted();
    py::gil_scoped_acquire gil;
    py::object r;
    try {
      r = (*fn)(py::str(pair_text.data(), pair_text.size()));
    } catch (...) {
      rethrow_python_error("scoring_fn");
    }
    return score_of(r, "scoring_fn");
  };
}

models::PairScoringFunction pair_scoring_function(py::handle obj) {
  // The empty function tells the caller to fall back on scoring_function, which works for both
  // shapes of callable.
  if (!takes_premise_and_hypothesis(obj)) return {};
  auto fn = kept(obj);
  return [fn](const models::Pair& pair) -> double { return score_two_texts(*fn, pair); };
}

// bool is ruled out by name because it has __float__ and True would pass as 1.0. The range is not
// looked at here: 1.7 is returned as it is.
double score_of(py::handle r, std::string_view what) {
  const bool number = !py::isinstance<py::bool_>(r) && !py::isinstance<py::str>(r) &&
                      !py::isinstance<py::bytes>(r) && py::hasattr(r, "__float__");
  if (!number)
    throw host::TypeError(std::string(what) + " returned " + python_type_name(r) + " " +
                          std::string(py::repr(r)) + ", not a number");
  return r.attr("__float__")().cast<double>();
}

host::Value to_value(py::handle obj) {
  Walk walk;
  return to_value_in(obj, walk);
}

py::object from_value(const host::Value& v) { return from_value_at(v, 0); }

host::Value cell_to_value(py::handle obj) {
  if (obj.is_none() || is_pandas_na(obj)) return host::Value::missing();
  host::Value v = to_value(obj);
  return v;
}

host::DataFrame to_data_frame(py::handle table) {
  if (py::isinstance<py::list>(table) || py::isinstance<py::tuple>(table)) {
    std::vector<std::string> names;
    std::vector<std::vector<host::Value>> cols;
    size_t rows = 0;
    for (auto rec : table) {
      if (!py::isinstance<py::dict>(rec))
        throw host::TypeError("a table given as a list must hold dicts (records), got " +
                              std::string(py::str(py::type::of(rec).attr("__name__"))));
      auto d = rec.cast<py::dict>();
      for (auto item : d) {
        const std::string key = py::str(item.first);
        bool known = false;
        for (const auto& n : names) known = known || n == key;
        if (!known) {
          names.push_back(key);
          // A column first seen in a later record starts with one missing cell per earlier record.
          // [{"a": 1}, {"b": 2}] gives a = [1, missing] and b = [missing, 2].
          cols.emplace_back(rows, host::Value::missing());
        }
      }
      for (size_t c = 0; c < names.size(); ++c) {
        py::str key(names[c]);
        cols[c].push_back(d.contains(key) ? cell_to_value(d[key]) : host::Value::missing());
      }
      ++rows;
    }
    return host::DataFrame(std::move(names), std::move(cols));
  }
  if (py::hasattr(table, "columns") && py::hasattr(table, "iloc")) {
    std::vector<std::string> names;
    std::vector<std::vector<host::Value>> cols;
    py::object columns = table.attr("columns");
    for (auto name : columns) names.push_back(py::str(name));
    // pandas allows a name twice, and then df[name] is a table, not a column.
    for (size_t c = 0; c < names.size(); ++c) {
      // The names are compared as text, so a column 1 and a column "1" count as the same name.
      const auto times = std::count(names.begin(), names.end(), names[c]);
      if (times > 1 && std::find(names.begin(), names.end(), names[c]) == names.begin() + c)
        throw host::ValueError("the table has the column '" + names[c] + "' " +
                               std::to_string(times) +
                               " times; give every column its own name");
    }
    // Read by position because the names have become text: a column labelled with the int 1 would
    // not be found under "1".
    py::object by_position = table.attr("iloc");
    for (size_t c = 0; c < names.size(); ++c) {
      py::list cells =
          by_position.attr("__getitem__")(py::make_tuple(py::slice(py::none(), py::none(), py::none()),
                                                         py::int_(c)))
              .attr("tolist")();
      std::vector<host::Value> col;
      col.reserve(cells.size());
      for (auto cell : cells) col.push_back(cell_to_value(cell));
      cols.push_back(std::move(col));
    }
    return host::DataFrame(std::move(names), std::move(cols));
  }
  throw host::TypeError("a table must be a pandas DataFrame or a list of dicts, got " +
                        std::string(py::str(py::type::of(table).attr("__name__"))));
}

py::list from_data_frame(const host::DataFrame& df) {
  py::list out;
  for (size_t r = 0; r < df.num_rows(); ++r) {
    py::dict rec;
    for (size_t c = 0; c < df.num_columns(); ++c)
      rec[py::str(df.columns()[c])] = from_value(df.cell(r, c));
    out.append(rec);
  }
  return out;
}

namespace {

// The Python exception of a host error's kind.
void set_error(const host::Error& e) {
  PyObject* type = PyExc_RuntimeError;
  switch (e.kind()) {
    case host::ErrorKind::kAttribute: type = PyExc_AttributeError; break;
    case host::ErrorKind::kType: type = PyExc_TypeError; break;
    case host::ErrorKind::kValue: type = PyExc_ValueError; break;
    case host::ErrorKind::kKey: type = PyExc_KeyError; break;
    case host::ErrorKind::kIndex: type = PyExc_IndexError; break;
    case host::ErrorKind::kImport: type = PyExc_ImportError; break;
    case host::ErrorKind::kAssertion: type = PyExc_AssertionError; break;
    case host::ErrorKind::kGeneral: type = PyExc_RuntimeError; break;
  }
  PyErr_SetString(type, e.what());
}

}  // namespace

void register_error_translation(py::module_& m) {
  // Both a KeyError (what pandas raises for a column it lacks) and the AttributeError the
  // metric's own check has always raised; its str() is the message, not KeyError's repr.
  static PyObject* column_error = [] {
    py::dict body;
    body["__str__"] = py::handle(PyExc_BaseException).attr("__str__");
    body["__doc__"] = "A column the table does not have: a KeyError and an AttributeError.";
    const py::tuple bases =
        py::make_tuple(py::handle(PyExc_KeyError), py::handle(PyExc_AttributeError));
    // Made once per process and kept in a static, so that except clauses and the translator refer
    // to the same class.
    PyObject* type = PyErr_NewException("llm_metrics.ColumnError", bases.ptr(), body.ptr());
    if (type == nullptr) throw py::error_already_set();
    return type;
  }();
  m.attr("ColumnError") = py::handle(column_error);
  // pybind11 stores a plain function pointer, so the lambda can capture nothing; column_error is
  // usable in it because it is static.
  py::register_exception_translator([](std::exception_ptr p) {
    // host::Error stands last because it is a base of the record and general errors and would take
    // them first. An exception that matches no handler leaves the lambda, and pybind11 offers it
    // to its other translators.
    try {
      if (p) std::rethrow_exception(p);
    } catch (const host::RecordError& e) {
      // A scoring function of the caller's that raised: its own exception, the record noted.
      if (raise_python_cause(e.cause(), e.what())) return;
      set_error(e);
    } catch (const host::ColumnError& e) {
      PyErr_SetString(column_error, e.what());
    } catch (const host::GeneralError& e) {
      // Raised by the caller's function outside a run (a metric object's own call): as it was.
      if (raise_python_cause(e.cause(), "")) return;
      set_error(e);
    } catch (const host::Error& e) {
      set_error(e);
    }
  });
}

}  // namespace pyllm
