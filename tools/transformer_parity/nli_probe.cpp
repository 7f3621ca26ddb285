// The engine's view of premise/hypothesis pairs, for comparison with another implementation:
// one JSON line in ({"premise": ..., "hypothesis": ...}), one out with the input's token ids
// (of its first window), every label's probability in id2label order (of the whole pair when it
// fits one window) and the entailment probability the metric uses.
//
//   nli_probe --model cross-encoder/nli-deberta-v3-xsmall [--precision int8] < pairs.jsonl
//
// The first output line describes the model: {"model", "labels", "entailment_index",
// "max_length"}.
#include <cstring>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#include "host/errors.hpp"
#include "models/transformer/models.hpp"

namespace mt = models::transformer;

int main(int argc, char** argv) {
  std::string model, precision = "fp32";
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if ((a == "--model" || a == "--precision") && i + 1 < argc) {
      (a == "--model" ? model : precision) = argv[++i];
    } else {
      std::cerr << "usage: nli_probe --model DIR|ID [--precision fp32|int8] < pairs.jsonl\n";
      return 2;
    }
  }
  if (model.empty() || (precision != "fp32" && precision != "int8")) {
    std::cerr << "usage: nli_probe --model DIR|ID [--precision fp32|int8] < pairs.jsonl\n";
    return 2;
  }
  try {
    const auto nli = mt::NliModel::load(
        mt::resolve_model_dir(model),
        {.precision = precision == "int8" ? mt::Precision::kInt8 : mt::Precision::kFp32});
    std::cout << nlohmann::json{{"model", nli->name()},
                                {"labels", nli->labels()},
                                {"entailment_index", nli->entailment_index()},
                                {"max_length", nli->max_length()}}
                     .dump()
              << '\n';
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line.empty()) continue;
      const auto in = nlohmann::json::parse(line);
      const std::string premise = in.at("premise").get<std::string>();
      const std::string hypothesis = in.at("hypothesis").get<std::string>();
      nlohmann::json out;
      const auto inputs = nli->pair_inputs(premise, hypothesis);
      out["ids"] = inputs.front().ids;
      out["windows"] = inputs.size();
      if (inputs.size() == 1) out["probabilities"] = nli->label_probabilities(premise, hypothesis);
      out["entailment"] = nli->entailment_probability(premise, hypothesis);
      std::cout << out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
    }
  } catch (const host::Error& e) {
    std::cerr << "nli_probe: " << e.what() << '\n';
    return 1;
  }
  return 0;
}
