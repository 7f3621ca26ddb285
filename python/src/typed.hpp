// Python values passed through as they are, under the type their signatures show
// (pybind11 would show `handle` and `object`): `Typed<T>` holds any Python object and is
// named by T::name in docstrings and stubs.
//
//   m.def("compute", [](pyllm::Table sources) -> pyllm::ResultMap { ... });
//   // compute(sources: pandas.DataFrame | list[dict[str, typing.Any]]) -> dict[str, typing.Any]
#pragma once

#include <pybind11/pybind11.h>

namespace pyllm {

// Lets bindings take and return arbitrary Python objects while their signatures show a precise
// type. A tag struct carries the text, `Typed` pairs that tag with an owned object, and the
// `type_caster` at the end gives the text to pybind11 as the type's name. The text is
// documentation alone: loading checks nothing against it, so a bound function has to validate or
// convert what it receives.
template <class T>
struct Typed {
  // A default-constructed value is None rather than a null handle, so `is_none()` and the
  // conversion to `handle` work before anything is loaded. The caster also needs the default
  // constructor for the value it holds.
  pybind11::object value = pybind11::none();
  Typed() = default;
  Typed(pybind11::object v) : value(std::move(v)) {}  // NOLINT: returned from lambdas
  // The handle is borrowed: it stays valid while this object, or another owner, keeps the
  // reference.
  operator pybind11::handle() const { return value; }
  bool is_none() const { return value.is_none(); }
};

// Each use makes a separate struct, so tags with equal text, such as Question and OptionalText,
// still give distinct C++ types.
#define LLM_METRICS_PY_TYPE(Tag, text)                                            \
  struct Tag {                                                                   \
    static constexpr auto name = pybind11::detail::const_name(text);             \
  }

namespace types {
LLM_METRICS_PY_TYPE(Any, "typing.Any");
LLM_METRICS_PY_TYPE(Config, "dict[str, typing.Any] | None");
LLM_METRICS_PY_TYPE(Map, "dict[str, typing.Any]");
LLM_METRICS_PY_TYPE(Table, "pandas.DataFrame | list[dict[str, typing.Any]]");
LLM_METRICS_PY_TYPE(OptionalTable, "pandas.DataFrame | list[dict[str, typing.Any]] | None");
LLM_METRICS_PY_TYPE(RecordIds, "list[str | int] | None");
LLM_METRICS_PY_TYPE(Cells, "list[str | None]");
LLM_METRICS_PY_TYPE(Texts, "list[str]");
LLM_METRICS_PY_TYPE(OptionalTexts, "list[str] | None");
LLM_METRICS_PY_TYPE(Question, "str | None");
LLM_METRICS_PY_TYPE(Pairs, "list[tuple[str, str]]");
LLM_METRICS_PY_TYPE(Attributions, "list[dict[str, typing.Any]]");
LLM_METRICS_PY_TYPE(OptionalText, "str | None");
LLM_METRICS_PY_TYPE(Scorer,
                    "typing.Callable[[str, str], float] | typing.Callable[[str], float] | None");
LLM_METRICS_PY_TYPE(GenerateResult,
                    "list[float] | tuple[list[list[list[float]]], list[tuple[list[str], list[str]]], float]");
LLM_METRICS_PY_TYPE(SummacResult, "dict[str, typing.Any] | None");
LLM_METRICS_PY_TYPE(Values, "list[typing.Any]");
LLM_METRICS_PY_TYPE(Detector, "Corvisk | str | None");
}  // namespace types

#undef LLM_METRICS_PY_TYPE

using AnyValue = Typed<types::Any>;
using Config = Typed<types::Config>;
using ResultMap = Typed<types::Map>;
using Table = Typed<types::Table>;
using OptionalTable = Typed<types::OptionalTable>;
using RecordIds = Typed<types::RecordIds>;
using Cells = Typed<types::Cells>;
using Texts = Typed<types::Texts>;
using OptionalTexts = Typed<types::OptionalTexts>;
using Question = Typed<types::Question>;
using Pairs = Typed<types::Pairs>;
using Attributions = Typed<types::Attributions>;
using OptionalText = Typed<types::OptionalText>;
using Scorer = Typed<types::Scorer>;
using GenerateResult = Typed<types::GenerateResult>;
using SummacResult = Typed<types::SummacResult>;
using Values = Typed<types::Values>;
using DetectorValue = Typed<types::Detector>;

}  // namespace pyllm

namespace pybind11::detail {

template <class T>
struct type_caster<pyllm::Typed<T>> {
  // The macro declares a member named `value` of type `Typed<T>`, which is why `load` writes to
  // `value.value`.
  PYBIND11_TYPE_CASTER(pyllm::Typed<T>, T::name);
  // Accepts every object, None included, so overloads that differ just in their `Typed` tags can't
  // be told apart by argument type. Borrowing adds a reference, which keeps the object alive for
  // as long as the `Typed` does.
  bool load(handle src, bool) {
    value.value = reinterpret_borrow<object>(src);
    return true;
  }
  // pybind11 expects a new reference from a cast. The extra count survives when `v` is destroyed
  // and drops its own, and the return policy and parent don't matter because the object already
  // belongs to Python.
  static handle cast(const pyllm::Typed<T>& v, return_value_policy, handle) {
    return v.value.inc_ref();
  }
};

}  // namespace pybind11::detail
