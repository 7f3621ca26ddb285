// The English part-of-speech pipeline known by the model name "en_core_web_sm": a rule
// tokenizer in the manner of spaCy's English rules and an averaged perceptron tagger
// (Penn tags, mapped to Universal POS tags).
//
//   auto nlp = text::load_pipeline("en_core_web_sm");   // throws when it cannot be loaded
//   for (const text::Token& t : nlp->tag("in New York")) std::cout << t.text << '/' << t.pos_;
//
// A loaded pipeline is immutable and shared; tag() is thread-safe.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace text {

struct Token {
  std::string text;
  std::string tag_;  // Penn Treebank tag, e.g. "NNP"
  std::string pos_;  // Universal POS tag, e.g. "PROPN"
};

class Pipeline {
 public:
  virtual ~Pipeline() = default;
  virtual std::vector<Token> tag(std::string_view text) const = 0;
};

// The pipeline registered under `name` ("en_core_web_sm" is the only one), loaded once per
// process. Throws a host::Error when the name is unknown or its model file is absent or
// damaged; the caller decides what message the user sees.
std::shared_ptr<const Pipeline> load_pipeline(std::string_view name);

// The "en_core_web_sm" pipeline with the tagger model read from `model_file` instead of the
// shipped one (a model written by tools/train_tagger). Not cached. Throws host::ImportError
// naming the file when it is absent or damaged.
std::shared_ptr<const Pipeline> load_pipeline_from(const std::filesystem::path& model_file);

// The single-fact rule: true when every token of `tokens` is tagged PROPN or ADP (a proper
// noun, or a preposition as in "in Paris"); true for no tokens.
bool is_single_fact(const std::vector<Token>& tokens);

}  // namespace text
