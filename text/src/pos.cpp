/*
 * Turns text into tokens that each carry a fine tag and a Universal POS tag, using one perceptron
 * tagger behind two pipelines. Both pipelines split the text, hand the words to the tagger as one
 * sequence and then pair every word with its tags by index. Pipelines are built from a model file,
 * chosen by language, and the by-name loader keeps one shared instance per language for the whole
 * process. Loading by language checks that a tagger exists and then goes through the by-name
 * loader.
 */
#include "text/pos.hpp"

#include <algorithm>
#include <array>
#include <mutex>
#include <unordered_set>

#include "host/errors.hpp"
#include "host/paths.hpp"
#include "perceptron.hpp"
#include "punkt.hpp"
#include "tokenizer.hpp"

namespace text {

namespace {

// Unlike RulePipeline, keeps the white space spans of its tokenizer as tokens and takes its UPOS
// tags from the context rules of upos_sequence.
class EnglishPipeline final : public Pipeline {
 public:
  explicit EnglishPipeline(detail::PerceptronTagger tagger) : tagger_(std::move(tagger)) {}

  std::vector<Token> tag(std::string_view text) const override {
    const std::vector<detail::TokenSpan> spans = detail::tokenize_english(text);
    std::vector<std::string_view> words;
    words.reserve(spans.size());
    for (const detail::TokenSpan& s : spans) {
      // White space spans are held back from the tagger, so they never act as context for a
      // neighbouring word.
      if (!s.space) words.push_back(text.substr(s.begin, s.end - s.begin));
    }
    const std::vector<int> tags = tagger_.tag(words);
    const std::vector<std::string_view> upos = tagger_.upos_sequence(words, tags);
    std::vector<Token> out;
    out.reserve(spans.size());
    // Index into words, tags and upos, which have no entry for white space. For the spans word,
    // space, word it is 0 at the first word, stays 1 over the space and is 1 at the second word.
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

  std::vector<Token> tag_words(const std::vector<std::string_view>& words) const override {
    const std::vector<int> tags = tagger_.tag(words);
    const std::vector<std::string_view> upos = tagger_.upos_sequence(words, tags);
    std::vector<Token> out;
    out.reserve(words.size());
    for (size_t i = 0; i < words.size(); ++i) {
      out.push_back(Token{std::string(words[i]), tagger_.tag_name(tags[i]), std::string(upos[i])});
    }
    return out;
  }

 private:
  detail::PerceptronTagger tagger_;
};

// The pipelines trained on a UD treebank's UPOS column: the rule tokenizer of the language,
// then the tagger on the syntactic words. The tokenizer keeps the period of the language's
// Punkt abbreviations, so that tokens and sentences agree on what an abbreviation is.
class RulePipeline final : public Pipeline {
 public:
  RulePipeline(detail::PerceptronTagger tagger, Language language)
      : tagger_(std::move(tagger)),
        language_(language),
        abbreviations_(detail::punkt_splitter(language).params().abbrev_types) {}

  std::vector<Token> tag(std::string_view text) const override {
    const std::vector<detail::Word> words = detail::tokenize_words(text, language_, abbreviations_);
    std::vector<std::string_view> forms;
    forms.reserve(words.size());
    // The forms are views, so words has to outlive the tag_words call, which copies them into the
    // tokens.
    for (const detail::Word& w : words) forms.emplace_back(w.form);
    return tag_words(forms);
  }

  std::vector<Token> tag_words(const std::vector<std::string_view>& words) const override {
    const std::vector<int> tags = tagger_.tag(words);
    std::vector<Token> out;
    out.reserve(words.size());
    for (size_t i = 0; i < words.size(); ++i) {
      // UPOS is looked up for each word by itself, from the tag table and the word exceptions,
      // without the context rules used for English.
      out.push_back(Token{std::string(words[i]), tagger_.tag_name(tags[i]), tagger_.upos(words[i], tags[i])});
    }
    return out;
  }

 private:
  detail::PerceptronTagger tagger_;
  Language language_;
  std::unordered_set<std::string> abbreviations_;
};

// Returns null for an unknown name; a language without a tagger is passed over even if its
// pipeline name matches.
const LanguageInfo* by_pipeline_name(std::string_view name) {
  for (const LanguageInfo& l : languages()) {
    if (l.has_tagger() && l.pipeline == name) return &l;
  }
  return nullptr;
}

}  // namespace

std::string tagged_languages() {
  std::vector<std::string_view> codes;
  for (const LanguageInfo& l : languages()) {
    if (l.has_tagger()) codes.push_back(l.code);
  }
  std::sort(codes.begin(), codes.end());
  std::string out;
  for (std::string_view c : codes) {
    if (!out.empty()) out += ", ";
    out += c;
  }
  return out;
}

// Reads the file and builds a new pipeline on every call; caching is left to load_pipeline.
std::shared_ptr<const Pipeline> load_pipeline_from(const std::filesystem::path& model_file,
                                                   Language language) {
  detail::PerceptronTagger tagger = detail::PerceptronTagger::load(model_file);
  if (language == Language::english) return std::make_shared<const EnglishPipeline>(std::move(tagger));
  return std::make_shared<const RulePipeline>(std::move(tagger), language);
}

std::shared_ptr<const Pipeline> load_pipeline(std::string_view name) {
  const LanguageInfo* info = by_pipeline_name(name);
  if (info == nullptr) {
    std::string names;
    for (const LanguageInfo& l : languages()) {
      if (!l.has_tagger()) continue;
      if (!names.empty()) names += ", ";
      names += '\'';
      names += l.pipeline;
      names += '\'';
    }
    throw host::ImportError("unknown part-of-speech pipeline '" + std::string(name) +
                            "'; the known ones are " + names);
  }
  // Loaded once per process; a failed load is not cached, so every call reports it.
  static std::mutex mutex;
  static std::array<std::shared_ptr<const Pipeline>, 32> loaded;
  // Held during the load as well, so threads asking for the same pipeline at once load it only
  // once, while requests for other languages wait.
  std::lock_guard<std::mutex> lock(mutex);
  // The slot number is the enum value of the language; at() throws for a value of 32 or more
  // instead of writing past the array.
  std::shared_ptr<const Pipeline>& slot = loaded.at(static_cast<size_t>(info->language));
  if (!slot) {
    slot = load_pipeline_from(std::filesystem::path(host::data_dir()) / "tagger" /
                                  (std::string(info->pipeline) + ".bin"),
                              info->language);
  }
  return slot;
}

std::shared_ptr<const Pipeline> load_pipeline(Language language) {
  const LanguageInfo& info = language_info(language);
  // Checked here so that a language without a tagger gives a ValueError listing the usable codes,
  // not the ImportError for an unknown name.
  if (!info.has_tagger()) {
    throw host::ValueError("no part-of-speech tagger for " + std::string(info.name) + " (" +
                           std::string(info.code) + "), which has sentence splitting only; "
                           "languages with a tagger: " + tagged_languages());
  }
  return load_pipeline(info.pipeline);
}

// True when every token is a proper noun or an adposition, as in PROPN ADP PROPN. An empty list
// also gives true, and one SPACE or PUNCT token is enough for false.
bool is_single_fact(const std::vector<Token>& tokens) {
  for (const Token& t : tokens) {
    if (t.pos_ != "PROPN" && t.pos_ != "ADP") return false;
  }
  return true;
}

}  // namespace text
