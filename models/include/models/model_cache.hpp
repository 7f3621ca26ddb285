// The models of a run, or of a long-lived scoring context (a server, a Python session): each
// loaded once, when first asked for, shared with every other cache that asks for the same one
// while it is loaded, and freed when the last cache (and the last scorer) holding it goes.
//
//   auto cache = std::make_shared<models::ModelCache>();   // a run's (pipeline::MetricRun)
//   auto nli = cache->backend({.nli_model = "/models/deberta-v3-base-mnli"});
//   auto mlm = cache->masked_lm("google-bert/bert-base-uncased");
//   // the same objects again for the same settings, however they alternate
//
// models::configure() keeps one such cache for the metric classes used directly.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "models/masked_lm.hpp"
#include "models/scoring.hpp"

namespace models {

class ModelCache {
 public:
  // The backend `settings` name (as make_backend), loaded on first ask.
  std::shared_ptr<const EntailmentBackend> backend(const ModelSettings& settings);
  // The masked LM `choice` names (as load_masked_lm), loaded on first ask.
  std::shared_ptr<const MaskedLm> masked_lm(const std::string& choice, int threads = 0);
  // Lets go of every model held; those no one else holds are freed.
  void clear();

 private:
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<const void>> held_;
};

// The model the settings name, loaded once while anyone holds it (no cache holds it for
// this call): what a module that outlives no run (the BLANC-help module) asks for.
std::shared_ptr<const EntailmentBackend> shared_backend(const ModelSettings& settings);
std::shared_ptr<const MaskedLm> shared_masked_lm(const std::string& choice, int threads = 0);

// How many models (and model weights) the process has loaded so far: what a test reads to
// see that a model was not loaded again.
uint64_t model_loads();

}  // namespace models
