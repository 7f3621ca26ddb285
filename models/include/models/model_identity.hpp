// What a run scores with, named so that a result, a calibration map or a run fingerprint can
// say it and a later run can tell whether it is the same.
//
// model_identity: the backend's name and, for a model directory (or a model id of the local
// Hugging Face cache), the directory it resolves to and the SHA-256 of its weights file's
// header (the safetensors header lists every tensor with its shape, type and byte range, so
// another checkpoint of the same architecture has another header, while hashing it costs
// microseconds rather than reading gigabytes). This is what a result's "scorer" says.
//
//   models::ModelIdentity id = models::model_identity(run.models);
//   id.to_value();   // {"name": "builtin lexical alignment v2, weights cccc95c727c5"}
//   // {"name": "transformer deberta-v2", "path": "/m/nli", "weights_header_sha256": "9f..."}
//
// Two identities are the same scorer when their name and weights_header_sha256 agree (the
// path only says where the model was).
//
// model_fingerprint: one text for a run's fingerprint, which must change whenever the scores
// could: builtin-v2's names its weights, a table's hash covers the whole file, a model
// directory's covers its config.json and the headers of all its .safetensors files. It reads
// the choice as it is: an entailment model's "builtin" is resolved first
// (resolved_nli_model), since it stands for another scorer in another language.
//
//   models::model_fingerprint("builtin");            // "builtin" (the masked LM's)
//   models::model_fingerprint("builtin-v1");         // "builtin" (as when it was the default)
//   models::model_fingerprint("builtin-v2");         // "builtin-v2 weights <12 hex>"
//   models::model_fingerprint("table:scores.jsonl");  // "table:scores.jsonl sha256:<64 hex>"
//   models::model_fingerprint("cross-encoder/nli");   // "cross-encoder/nli sha256:<64 hex>"
//
// Nothing is loaded but config.json and the weights headers.
#pragma once

#include <string>

#include "host/value.hpp"
#include "models/scoring.hpp"

namespace models {

struct ModelIdentity {
  std::string name;
  std::string path = {};                   // absolute; empty unless a model directory
  std::string weights_header_sha256 = {};  // empty unless a model directory
  std::string model_id = {};               // "org/name@<commit>" when named by a hub id (or alias)
  // {"name", and "path", "weights_header_sha256" for a model directory, "model_id" for a
  // model named by id}, in that order.
  host::Value to_value() const;
};

// The entailment model of `settings` (settings.nli_model): a builtin scorer by its name,
// "table:FILE", or a model directory (its name "transformer <model_type>", with " int8"
// after it when settings.precision is int8). host::ValueError when a directory or model id cannot
// be resolved or its weights file has no readable header.
ModelIdentity model_identity(const ModelSettings& settings);
// The masked LM of `settings` (settings.masked_lm), in the same way.
ModelIdentity masked_lm_identity(const ModelSettings& settings);

// The fingerprint text of a model choice (an --nli-model or --mlm value). A choice that names
// nothing readable keeps its name alone (loading it fails on its own).
std::string model_fingerprint(const std::string& choice);

}  // namespace models
