// libFuzzer target: any config.json beside a fixed checkpoint (the 2-layer BERT NLI model of
// the tests) loads or fails with a host::ValueError; a config that loads describes those
// weights (their 2 layers: none left out, none missing) and gives finite logits.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "config.hpp"
#include "encoder.hpp"
#include "host/errors.hpp"
#include "models/transformer/safetensors.hpp"

namespace mt = models::transformer;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const mt::SafeTensors weights =
      mt::SafeTensors::open(std::string(LLM_METRICS_TEST_DATA_DIR) + "/transformer/bert-nli/model.safetensors");
  const std::string text(reinterpret_cast<const char*>(data), size);
  try {
    mt::ModelConfig config = mt::ModelConfig::from_json_text(text, "fuzz");
    const auto encoder = mt::Encoder::create(std::move(config), weights, mt::HeadKind::kSequenceClassification);
    if (encoder->config().num_layers != 2) std::abort();  // a layer of the weights left out or made up
    const std::vector<int> ids = {2, 5, 6, 3};
    auto ws = encoder->acquire();
    encoder->forward(ids, {}, *ws);
    std::vector<float> logits(static_cast<std::size_t>(encoder->num_labels()));
    encoder->classify(*ws, logits.data());
    for (const float x : logits)
      if (!std::isfinite(x)) std::abort();
  } catch (const host::ValueError&) {
  } catch (const host::IndexError&) {  // an id the fuzzed vocabulary does not have
  }
  return 0;
}
