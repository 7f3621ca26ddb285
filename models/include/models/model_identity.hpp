// What a run scores with, named so that a result, a calibration map or a run fingerprint can
// say it and a later run can tell whether it is the same: the backend's name and, for a
// model directory (or a model id of the local Hugging Face cache), the directory it resolves
// to and the SHA-256 of its weights file's header (the safetensors header lists every tensor
// with its shape, type and byte range, so another checkpoint of the same architecture has
// another header, while hashing it costs microseconds rather than reading gigabytes).
//
//   models::ModelIdentity id = models::model_identity(run.models);
//   id.to_value();   // {"name": "builtin lexical alignment"}
//   // {"name": "transformer deberta-v2", "path": "/m/nli", "weights_header_sha256": "9f..."}
//
// Nothing is loaded but the directory's config.json and the weights header. Two identities
// are the same scorer when their name and weights_header_sha256 agree (the path only says
// where the model was).
#pragma once

#include <string>

#include "host/value.hpp"
#include "models/scoring.hpp"

namespace models {

struct ModelIdentity {
  std::string name;
  std::string path = {};                   // absolute; empty unless a model directory
  std::string weights_header_sha256 = {};  // empty unless a model directory
  // {"name", and "path", "weights_header_sha256" for a model directory}, in that order.
  host::Value to_value() const;
};

// The entailment model of `settings` (settings.nli_model): "builtin lexical alignment",
// "table:FILE", or a model directory. host::ValueError when a directory or model id cannot
// be resolved or its weights file has no readable header.
ModelIdentity model_identity(const ModelSettings& settings);
// The masked LM of `settings` (settings.masked_lm), in the same way.
ModelIdentity masked_lm_identity(const ModelSettings& settings);

}  // namespace models
