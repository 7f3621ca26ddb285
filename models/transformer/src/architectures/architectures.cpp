/*
 * Finds the family that runs a config's model_type by a linear search over one fixed list, and
 * joins the same list into the text of supported names, so a family added to it shows up in both.
 */
#include "architectures/architecture.hpp"

namespace models::transformer {

namespace {

const std::vector<const Architecture*>& all() {
  // Filled on the first call, so it does not depend on the order in which files initialise their
  // statics.
  static const std::vector<const Architecture*> list = {&bert_architecture(), &roberta_architecture(),
                                                         &deberta_v2_architecture(),
                                                         &distilbert_architecture(), &electra_architecture(),
                                                         &albert_architecture(), &modernbert_architecture(),
                                                         &bart_architecture(), &t5_architecture()};
  return list;
}

}  // namespace

const Architecture* find_architecture(std::string_view model_type) {
  for (const Architecture* a : all()) {
    for (const auto& t : a->model_types) {
      if (t == model_type) return a;
    }
  }
  return nullptr;
}

std::string supported_architectures() {
  std::string s;
  // The separator goes before every name but the first.
  for (const Architecture* a : all()) s += (s.empty() ? "" : ", ") + a->name;
  return s;
}

}  // namespace models::transformer
