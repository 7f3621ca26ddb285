#include "text/pos.hpp"

#include <mutex>

#include "host/errors.hpp"
#include "host/paths.hpp"
#include "perceptron.hpp"
#include "tokenizer.hpp"

namespace text {

namespace {

constexpr std::string_view kModelName = "en_core_web_sm";

class EnglishPipeline final : public Pipeline {
 public:
  explicit EnglishPipeline(detail::PerceptronTagger tagger) : tagger_(std::move(tagger)) {}

  std::vector<Token> tag(std::string_view text) const override {
    const std::vector<detail::TokenSpan> spans = detail::tokenize_english(text);
    std::vector<std::string_view> words;
    words.reserve(spans.size());
    for (const detail::TokenSpan& s : spans) {
      if (!s.space) words.push_back(text.substr(s.begin, s.end - s.begin));
    }
    const std::vector<int> tags = tagger_.tag(words);
    const std::vector<std::string_view> upos = tagger_.upos_sequence(words, tags);
    std::vector<Token> out;
    out.reserve(spans.size());
    size_t w = 0;
    for (const detail::TokenSpan& s : spans) {
      std::string token(text.substr(s.begin, s.end - s.begin));
      if (s.space) {
        out.push_back(Token{std::move(token), "_SP", "SPACE"});
      } else {
        out.push_back(Token{std::move(token), tagger_.tag_name(tags[w]), std::string(upos[w])});
        ++w;
      }
    }
    return out;
  }

 private:
  detail::PerceptronTagger tagger_;
};

}  // namespace

std::shared_ptr<const Pipeline> load_pipeline_from(const std::filesystem::path& model_file) {
  return std::make_shared<const EnglishPipeline>(detail::PerceptronTagger::load(model_file));
}

std::shared_ptr<const Pipeline> load_pipeline(std::string_view name) {
  if (name != kModelName) {
    throw host::ImportError("unknown part-of-speech pipeline '" + std::string(name) +
                            "'; the only one is '" + std::string(kModelName) + "'");
  }
  // Loaded once per process; a failed load is not cached, so every call reports it.
  static std::mutex mutex;
  static std::shared_ptr<const Pipeline> loaded;
  std::lock_guard<std::mutex> lock(mutex);
  if (!loaded) {
    loaded = load_pipeline_from(std::filesystem::path(host::data_dir()) / "tagger" / "en_core_web_sm.bin");
  }
  return loaded;
}

bool is_single_fact(const std::vector<Token>& tokens) {
  for (const Token& t : tokens) {
    if (t.pos_ != "PROPN" && t.pos_ != "ADP") return false;
  }
  return true;
}

}  // namespace text
