// llm_metrics._core: the C++ API for Python. Everything here converts and forwards; the
// logic lives in the C++ libraries.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "convert.hpp"
#include "host/errors.hpp"
#include "host/version.hpp"
#include "models/pair.hpp"
#include "models/scoring.hpp"

namespace py = pybind11;

// Builds the Python extension module: error translation is registered first, then the functions
// are defined, and bind_metrics adds the metric bindings to the same module object at the end.
// Model settings are process-wide state, so what configure_models puts in place is what a later
// score_pair call scores with. The functions whose names begin with an underscore send values,
// tables and errors across the language boundary and back, so that the conversions can be observed
// from Python.
void bind_metrics(py::module_& m);  // metrics.cpp

PYBIND11_MODULE(_core, m) {
  m.doc() = "llm-metrics C++ core";
  m.attr("__version__") = host::kVersion;
  pyllm::register_error_translation(m);

  m.def("configure_models",
        [](const std::string& nli_model, int threads, const std::string& nli_precision) {
          const models::ModelSettings settings{
              .nli_model = nli_model, .threads = threads, .precision = models::parse_precision(nli_precision)};
          // parse_precision and this check both run before configure, so a precision that either
          // refuses by throwing never replaces the settings in force.
          models::check_precision(settings);
          models::configure(settings);
        },
        py::arg("nli_model") = "builtin", py::arg("threads") = 0, py::arg("nli_precision") = "fp32",
        "Chooses what the scoring models score with, process-wide: \"builtin\" (builtin-v1, "
        "lexical overlap), \"builtin-v1\", \"builtin-v2\" (learned lexical alignment with "
        "WordNet, English only), \"table:FILE\", a model directory or the id of a model in "
        "the local Hugging Face cache; threads: BLAS threads of a transformer model (0: all "
        "cores); nli_precision: \"fp32\" or \"int8\" (a transformer model only).\n\n"
        "    llm_metrics.configure_models(\"cross-encoder/nli-deberta-v3-base\", threads=4)");
  m.def("score_pair",
        [](const std::string& pair_text) {
          // pybind11 has already copied the argument into a std::string, so no Python object is
          // touched while other Python threads run. The lock is taken back when release goes out
          // of scope, on return or on a throw, before the result or the error is converted.
          py::gil_scoped_release release;
          return models::FaithfulnessModel::score(pair_text);
        },
        py::arg("pair_text"),
        "Scores one pair text \"('premise', 'hypothesis')\" with the configured backend.\n\n"
        "    llm_metrics.score_pair(llm_metrics.make_pair_text(\"The cat sat.\", \"A cat sat.\"))");
  // The cast picks the signature with two string views, as def cannot choose by itself among
  // overloads of a name.
  m.def("make_pair_text", static_cast<std::string (*)(std::string_view, std::string_view)>(&models::make_pair_text), py::arg("premise"), py::arg("hypothesis"),
        "The pair text a scoring function receives.\n\n"
        "    llm_metrics.make_pair_text(\"The cat sat.\", \"A cat sat.\")"
        "  # \"('The cat sat.', 'A cat sat.')\"");
  // Converts a Python object to a metric value and back: what the metrics will see.
  m.def("_roundtrip", [](py::handle obj) { return pyllm::from_value(pyllm::to_value(obj)); });
  m.def("_table_roundtrip",
        [](py::handle table) { return pyllm::from_data_frame(pyllm::to_data_frame(table)); });
  // Raises a C++ error of the named kind: what every kind becomes on the Python side.
  m.def("_raise_error", [](const std::string& kind, const std::string& message) {
    if (kind == "attribute") throw host::AttributeError(message);
    if (kind == "type") throw host::TypeError(message);
    if (kind == "value") throw host::ValueError(message);
    if (kind == "key") throw host::KeyError(message);
    if (kind == "index") throw host::IndexError(message);
    if (kind == "import") throw host::ImportError(message);
    if (kind == "assertion") throw host::AssertionError(message);
    // A kind that matches none of the names above, a misspelt one included, ends here. The
    // ValueError is wrapped as an exception pointer and travels inside the GeneralError, which
    // exercises an error with a cause.
    throw host::GeneralError(message, std::make_exception_ptr(host::ValueError("the cause")));
  });
  bind_metrics(m);
}
