// English for the lexical aligner: its function words, negations, number words and month
// names, and WordNet's base forms.
#include <unordered_map>
#include <unordered_set>

#include "models/lexical_alignment.hpp"

namespace models::lexical {

namespace {

// Answers word questions from fixed lists and passes dictionary questions on to the lexicon it
// holds. Lookups compare bytes exactly and the entries are lower case, so "May" is found in no
// list and callers must lower a word first. The lists may overlap: "may" is both a stop word and
// month 5.
class English final : public Language {
 public:
  // The pointer must not be null: lexicon() and base_forms() dereference it without a check.
  explicit English(std::shared_ptr<const Lexicon> lexicon) : lexicon_(std::move(lexicon)) {}

  bool is_stop_word(std::string_view word) const override { return stop_words().count(word) != 0; }
  bool is_negation(std::string_view word) const override { return negations().count(word) != 0; }

  // Returns the value of the word, or -1 for a word not listed. `scale` is written only when the
  // word is found, so a caller must set it beforehand or test the result first.
  double number_word(std::string_view word, bool& scale) const override {
    // Built on first use and never freed, so the map stays usable while other statics are
    // destroyed.
    static const auto* numbers = new std::unordered_map<std::string_view, double>{
        {"zero", 0},      {"one", 1},        {"two", 2},        {"three", 3},
        {"four", 4},      {"five", 5},       {"six", 6},        {"seven", 7},
        {"eight", 8},     {"nine", 9},       {"ten", 10},       {"eleven", 11},
        {"twelve", 12},   {"thirteen", 13},  {"fourteen", 14},  {"fifteen", 15},
        {"sixteen", 16},  {"seventeen", 17}, {"eighteen", 18},  {"nineteen", 19},
        {"twenty", 20},   {"thirty", 30},    {"forty", 40},     {"fifty", 50},
        {"sixty", 60},    {"seventy", 70},   {"eighty", 80},    {"ninety", 90},
        {"dozen", 12},    {"hundred", 100},  {"thousand", 1e3}, {"million", 1e6},
        {"billion", 1e9}, {"trillion", 1e12}};
    const auto it = numbers->find(word);
    if (it == numbers->end()) return -1;
    // True for the words from "hundred" up. "dozen" gives 12 with scale false, like "twelve".
    scale = it->second >= 100;
    return it->second;
  }

  // 0 means not a month, which cannot clash because the numbers start at 1.
  int month(std::string_view word) const override {
    static const auto* months = new std::unordered_map<std::string_view, int>{
        {"january", 1}, {"jan", 1},  {"february", 2}, {"feb", 2},       {"march", 3},
        {"mar", 3},     {"april", 4}, {"apr", 4},      {"may", 5},       {"june", 6},
        {"jun", 6},     {"july", 7},  {"jul", 7},      {"august", 8},    {"aug", 8},
        {"september", 9}, {"sep", 9}, {"sept", 9},     {"october", 10},  {"oct", 10},
        {"november", 11}, {"nov", 11}, {"december", 12}, {"dec", 12}};
    const auto it = months->find(word);
    return it == months->end() ? 0 : it->second;
  }

  const Lexicon& lexicon() const override { return *lexicon_; }
  size_t base_forms(std::string_view word, std::span<uint32_t> out) const override {
    return lexicon_->base_forms(word, out);
  }

  // Enough to match "cars"/"car", "announced"/"announce" for words WordNet lacks.
  std::string stem(std::string_view w) const override {
    std::string s(w);
    // True only if at least three bytes are left once the suffix is gone: "bring" keeps its "ing",
    // "walking" loses it.
    auto ends = [&](std::string_view suf) {
      return s.size() > suf.size() + 2 && std::string_view(s).ends_with(suf);
    };
    // At most one branch runs, so "ies" must come before "es": "cities" becomes "city", not
    // "citi". The last branch takes a lone "s" and leaves "class" whole.
    if (ends("ies")) s.replace(s.size() - 3, 3, "y");
    else if (ends("ing")) s.erase(s.size() - 3);
    else if (ends("ed")) s.erase(s.size() - 2);
    else if (ends("es")) s.erase(s.size() - 2);
    else if (s.size() > 3 && s.back() == 's' && s[s.size() - 2] != 's') s.pop_back();
    // Runs after any branch above, so that forms with and without the "e" meet: "announced" loses
    // "ed" and "announce" loses "e", both giving "announc". The result is a key for comparison and
    // need not be a word.
    if (s.size() > 3 && s.back() == 'e') s.pop_back();
    return s;
  }

 private:
  static const std::unordered_set<std::string_view>& stop_words() {
    static const auto* s = new std::unordered_set<std::string_view>{
        "a", "an", "the", "and", "or", "but", "if", "then", "than", "so", "as", "of", "at",
        "by", "for", "with", "about", "against", "between", "into", "through", "during",
        "before", "after", "above", "below", "to", "from", "up", "down", "in", "out", "on",
        "off", "over", "under", "again", "further", "once", "here", "there", "when", "where",
        "why", "how", "all", "any", "both", "each", "few", "more", "most", "other", "some",
        "such", "only", "own", "same", "too", "very", "can", "will", "just", "should", "now",
        "is", "are", "was", "were", "be", "been", "being", "have", "has", "had", "having",
        "do", "does", "did", "doing", "would", "could", "might", "must", "shall", "may", "i",
        "me", "my", "we", "our", "you", "your", "he", "him", "his", "she", "her", "it", "its",
        "they", "them", "their", "what", "which", "who", "whom", "this", "that", "these",
        "those", "am", "s", "also", "said", "says", "say", "told", "according", "while",
        "because", "until", "within", "however", "although", "though", "yet", "per", "via",
        "mr", "mrs", "ms", "dr", "us", "t", "ll", "ve", "re", "d", "m",
        // The unknown-word marker of a generating model's vocabulary ("UNK", "<unk>",
        // "[UNK]") stands for a word it could not write, not for a claim.
        "unk"};
    return *s;
  }
  // No entry here is also in stop_words(), so dropping stop words does not drop a negation.
  static const std::unordered_set<std::string_view>& negations() {
    static const auto* s = new std::unordered_set<std::string_view>{
        "not", "no", "never", "none", "nobody", "nothing", "neither", "nor", "without",
        "n't", "cannot", "denied", "denies", "deny", "refused", "refuses", "failed", "fails"};
    return *s;
  }

  std::shared_ptr<const Lexicon> lexicon_;
};

}  // namespace

std::shared_ptr<const Language> english(std::shared_ptr<const Lexicon> lexicon) {
  return std::make_shared<English>(std::move(lexicon));
}

}  // namespace models::lexical
