// What a model choice (an --nli-model or --mlm value) names, as a run's fingerprint and its
// "scorer" record it: two runs scored with the same model exactly when their identities are
// equal.
//
//   models::model_identity("builtin");            // "builtin"
//   models::model_identity("table:scores.jsonl");  // "table:scores.jsonl sha256:<64 hex>"
//   models::model_identity("cross-encoder/nli");   // "cross-encoder/nli sha256:<64 hex>"
//
// The hash of a model directory (or a model id of the local Hugging Face cache) covers its
// config.json and the headers of its .safetensors files (tensor names, types, shapes,
// offsets), not the weights themselves, so it is cheap on a multi-gigabyte model and still
// tells two checkpoints or two architectures apart. A table's hash covers the whole file. A
// choice that names nothing readable keeps its name alone (loading it fails on its own).
#pragma once

#include <string>

namespace models {

std::string model_identity(const std::string& choice);

}  // namespace models
