/*
 * Measures how much a summary helps a masked language model recover hidden words of a document.
 * eval_pairs and eval_once pass texts to count_all, which normalises, splits and tokenises them,
 * fits each document sentence and the summary into the input limit, and masks the sentence in
 * several passes. Each masking goes to the model twice, once behind the summary and once behind
 * filler of equal length, and the paired hits and misses become BlancCounts that measure turns
 * into a score. The constructor settles the separator tokens and length limit that the const
 * methods later read.
 */
#include "blanc_help/blanc_help.hpp"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <utility>

#include "host/errors.hpp"
#include "text/language.hpp"
#include "text/sentences.hpp"

namespace blanc_help {

namespace {

// Searching backwards from index 0 can match only at the very start, so this is a prefix test.
bool is_continuation(const std::string& token) { return token.rfind("##", 0) == 0; }

// One masking waiting for the model: which pair it counts for, both inputs, and the answers.
struct Pending {
  // Index into the counts of count_all; one batch may mix maskings of several pairs.
  size_t pair;
  MaskedInput help;
  MaskedInput filler;
  // The original tokens as text, in the order of the masked positions, since the inputs themselves
  // no longer hold them.
  std::vector<std::string> answers;
};

// The help and filler inputs of one masking, over token strings or token ids alike:
// [CLS] summary sep masked-sentence [SEP], and the same with every summary token replaced by
// the filler. Returns the masked positions.
template <class T>
std::vector<size_t> lay_out(const std::vector<T>& sentence, const std::vector<T>& summary,
                            const std::vector<T>& sep_tokens, const std::vector<size_t>& masked,
                            const T& cls, const T& sep, const T& mask, const T& filler,
                            std::vector<T>& help, std::vector<T>& filled) {
  // Index of the sentence's first token, the 1 being [CLS]. With 3 summary tokens and 1 separator
  // token it is 5, so masked sentence tokens 0 and 2 land at 5 and 7.
  const size_t offset = 1 + summary.size() + sep_tokens.size();
  for (std::vector<T>* v : {&help, &filled}) {
    v->clear();
    v->reserve(offset + sentence.size() + 1);
    v->push_back(cls);
    // One filler per summary token keeps both inputs equally long, so a single list of positions
    // serves both.
    if (v == &help)
      v->insert(v->end(), summary.begin(), summary.end());
    else
      v->insert(v->end(), summary.size(), filler);
    v->insert(v->end(), sep_tokens.begin(), sep_tokens.end());
    v->insert(v->end(), sentence.begin(), sentence.end());
    v->push_back(sep);
  }
  std::vector<size_t> positions;
  positions.reserve(masked.size());
  for (size_t i : masked) {
    help[offset + i] = mask;
    filled[offset + i] = mask;
    positions.push_back(offset + i);
  }
  return positions;
}

}  // namespace

// Compatibility decomposition: the ligature "ﬁ" becomes "fi", and "é" becomes "e" plus a combining
// accent. The normaliser is a shared ICU instance and must not be deleted.
std::string nfkd(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* norm = icu::Normalizer2::getNFKDInstance(status);
  if (U_FAILURE(status))
    throw host::ImportError(std::string("ICU NFKD normaliser unavailable: ") + u_errorName(status));
  const icu::UnicodeString in =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  icu::UnicodeString out = norm->normalize(in, status);
  if (U_FAILURE(status))
    throw host::ValueError(std::string("NFKD normalisation failed: ") + u_errorName(status));
  std::string result;
  out.toUTF8String(result);
  return result;
}

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so the two-byte "é" counts as
// 1. The text is not validated.
size_t code_point_length(std::string_view text) {
  size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

// In s[f][h], f tells whether the filler input was answered correctly and h whether the help input
// was. With s[0][1] = 3, s[1][0] = 1 and a total of 10 the result is 0.2; it is negative when the
// summary hurts more than it helps, and 0 when nothing was counted.
double BlancCounts::relative() const {
  const long long t = total();
  return t == 0 ? 0.0 : static_cast<double>(s[0][1] - s[1][0]) / static_cast<double>(t);
}

// Leaves out s[1][0], the tokens only the filler input got right, so the result stays within 0 and
// 1. With s[0][0] = 5, s[1][1] = 1 and s[0][1] = 3 it is 3/9.
double BlancCounts::improve() const {
  const long long d = s[0][0] + s[1][1] + s[0][1];
  return d == 0 ? 0.0 : static_cast<double>(s[0][1]) / static_cast<double>(d);
}

BlancCounts& BlancCounts::operator+=(const BlancCounts& other) {
  for (int f = 0; f < 2; ++f)
    for (int h = 0; h < 2; ++h) s[f][h] += other.s[f][h];
  return *this;
}

BlancHelp::BlancHelp(const MaskedLm& model, BlancHelpOptions options)
    : model_(model), options_(std::move(options)) {
  // maskings uses the gap as an unsigned step: 0 would give no maskings at all, and a negative
  // value would wrap to a huge one.
  if (options_.gap < 1)
    throw host::ValueError("BLANC gap must be at least 1, got " + std::to_string(options_.gap));
  if (options_.measure == "improve") {
    improve_ = true;
  } else if (options_.measure != "relative") {
    throw host::ValueError("unknown BLANC measure '" + options_.measure +
                           "'; known: 'relative', 'improve'");
  }
  if (options_.inference_batch_size == 0)
    throw host::ValueError("BLANC inference batch size must be at least 1");
  // The filler must be one token that the model's own tokenizer would also produce.
  const std::vector<int> filler = model_.token_ids({options_.filler_token});
  // The id is also turned back into text, which catches a filler whose id stands for some other
  // token. count_all relies on this when it takes just the first id.
  if (model_.tokenize(options_.filler_token) != std::vector<std::string>{options_.filler_token} ||
      model_.id_to_token(filler.front()) != options_.filler_token)
    throw host::ValueError("filler token '" + options_.filler_token +
                           "' is not in the vocabulary of " + model_.name());
  sep_tokens_ = options_.help_sep.empty() ? std::vector<std::string>{}
                                          : model_.tokenize(options_.help_sep);
  max_length_ = model_.max_input_length();
  // The option can lower the model's own limit but not raise it; 0 leaves that limit in force.
  if (options_.max_input_length != 0) max_length_ = std::min(max_length_, options_.max_input_length);
  // The 3 stands for [CLS], [SEP] and one sentence token, so one separator token makes 4 the
  // smallest usable limit.
  if (max_length_ < 3 + sep_tokens_.size())
    throw host::ValueError("BLANC input limit of " + std::to_string(max_length_) +
                           " tokens leaves no room for a sentence");
}

// Marks the tokens long enough to be masked, with separate minimums for continuation pieces, for
// the first piece of a split word and for whole words. In "play", "##ing" the first is a lead and
// the second a follow-up. The next token decides this, so a lead whose continuation truncate cut
// off is judged as a whole word.
std::vector<bool> BlancHelp::eligible(const std::vector<std::string>& sentence) const {
  std::vector<bool> out(sentence.size(), false);
  for (size_t i = 0; i < sentence.size(); ++i) {
    const std::string& t = sentence[i];
    const size_t len = code_point_length(t);
    if (is_continuation(t)) {
      // The "##" does not count towards the length, and the prefix test guarantees that the
      // subtraction cannot wrap. A negative minimum is raised to 0, because the cast would
      // otherwise make it enormous.
      out[i] = len - 2 >= static_cast<size_t>(std::max(0, options_.min_token_length_followup));
    } else if (i + 1 < sentence.size() && is_continuation(sentence[i + 1])) {
      out[i] = len >= static_cast<size_t>(std::max(0, options_.min_token_length_lead));
    } else {
      out[i] = len >= static_cast<size_t>(std::max(0, options_.min_token_length_normal));
    }
  }
  return out;
}

// Spreads the eligible tokens over up to gap maskings, each token in exactly one. With gap 2 and
// five eligible tokens the result is {0, 2, 4} and {1, 3}.
std::vector<std::vector<size_t>> BlancHelp::maskings(const std::vector<std::string>& sentence) const {
  std::vector<std::vector<size_t>> out;
  // Capped at the sentence length, as larger start offsets would find no token; an empty sentence
  // gives 0 and no maskings.
  const size_t g = std::min(static_cast<size_t>(options_.gap), sentence.size());
  const std::vector<bool> ok = eligible(sentence);
  for (size_t m = 0; m < g; ++m) {
    std::vector<size_t> positions;
    for (size_t i = m; i < sentence.size(); i += g)
      if (ok[i]) positions.push_back(i);
    // A masking without positions would cost two model inputs and count nothing.
    if (!positions.empty()) out.push_back(std::move(positions));
  }
  return out;
}

// Shortens the sentence in place and returns the summary tokens, joined into one list, that fit
// beside it.
std::vector<std::string> BlancHelp::truncate(
    std::vector<std::string>& sentence, const std::vector<std::vector<std::string>>& summary) const {
  size_t summary_len = 0;
  for (const auto& s : summary) summary_len += s.size();
  // The 2 is [CLS] and [SEP]. The sentence is captured by reference, so a later call sees its
  // shortened length.
  const auto overall = [&](size_t sum) { return 2 + sum + sep_tokens_.size() + sentence.size(); };

  std::vector<std::string> kept;
  const auto keep_all = [&] {
    for (const auto& s : summary) kept.insert(kept.end(), s.begin(), s.end());
    return kept;
  };
  if (overall(summary_len) <= max_length_) return keep_all();

  // The sentence gives way first, from its end, but keeps enough tokens to be worth scoring.
  const long long excess = static_cast<long long>(overall(summary_len) - max_length_);
  // Signed, because a sentence already below the minimum makes this negative, and then nothing is
  // cut. With a limit of 512, no separator, 100 sentence and 450 summary tokens, the excess is 40;
  // a minimum of 20 allows a cut of 80, so 60 sentence tokens remain.
  const long long cut_allowed =
      static_cast<long long>(sentence.size()) - static_cast<long long>(options_.min_sentence_tokens_kept);
  const long long cut = std::min(excess, cut_allowed);
  if (cut > 0) sentence.resize(sentence.size() - static_cast<size_t>(cut));
  if (overall(summary_len) <= max_length_) return keep_all();

  // Then the summary: whole leading sentences while they fit.
  const size_t fixed = 2 + sep_tokens_.size() + sentence.size();
  // Falls to 0 instead of wrapping when the fixed part alone fills the limit.
  const size_t room = max_length_ > fixed ? max_length_ - fixed : 0;
  size_t whole = 0;
  for (const auto& s : summary) {
    // Stops at the first sentence that does not fit, even if a later, shorter one would, so the
    // kept part has no holes.
    if (kept.size() + s.size() > room) break;
    kept.insert(kept.end(), s.begin(), s.end());
    ++whole;
  }
  if (whole == 0 && !summary.empty()) {
    // Not even the first sentence fits: its last tokens that do.
    const auto& first = summary.front();
    // With room for 4 of 10 tokens, tokens 6 to 9 stay, those nearest the masked sentence.
    const size_t n = std::min(room, first.size());
    kept.assign(first.end() - static_cast<std::ptrdiff_t>(n), first.end());
  }
  return kept;
}

// The token-text counterpart of what count_all builds from ids, through the same lay_out. It does
// not truncate, so the caller passes a sentence and summary that already fit.
std::vector<MaskingInputs> BlancHelp::inputs_for_sentence(
    const std::vector<std::string>& sentence, const std::vector<std::string>& summary) const {
  const std::string cls = model_.id_to_token(model_.cls_id());
  const std::string sep = model_.id_to_token(model_.sep_id());
  const std::string mask = model_.id_to_token(model_.mask_id());
  std::vector<MaskingInputs> out;
  for (const std::vector<size_t>& positions : maskings(sentence)) {
    MaskingInputs in;
    in.masked_positions = lay_out(sentence, summary, sep_tokens_, positions, cls, sep, mask,
                                  options_.filler_token, in.help, in.filler);
    for (size_t i : positions) in.answers.push_back(sentence[i]);
    out.push_back(std::move(in));
  }
  return out;
}

// An empty splitter selects the default one, which is what sentence_splitter returns for English.
std::vector<std::string> BlancHelp::split_sentences(const std::string& text) const {
  if (options_.sentence_splitter) return options_.sentence_splitter(text);
  return text::sent_tokenize(text);
}

SentenceSplitter sentence_splitter(std::string_view language) {
  const text::Language l = text::parse_language(language);
  if (l == text::Language::english) return {};
  // The language is captured by value because the returned function outlives this call.
  return [l](std::string_view text) { return text::sent_tokenize(text, l); };
}

// Reduces a code or name to one code, so callers can compare languages as strings.
std::string language_code(std::string_view language) {
  return std::string(text::language_info(text::parse_language(language)).code);
}

double BlancHelp::measure(const BlancCounts& c) const { return improve_ ? c.improve() : c.relative(); }

// Expects as many summaries as documents and does not check it; eval_pairs does. A pair that
// yields no maskings keeps zero counts and so scores 0.
std::vector<BlancCounts> BlancHelp::count_all(const std::vector<std::string_view>& documents,
                                              const std::vector<std::string_view>& summaries) const {
  std::vector<BlancCounts> counts(documents.size());
  const int cls = model_.cls_id();
  const int sep = model_.sep_id();
  const int mask = model_.mask_id();
  const int filler = model_.token_ids({options_.filler_token}).front();
  const std::vector<int> sep_ids = model_.token_ids(sep_tokens_);
  std::vector<Pending> pending;
  // Each masking takes two inputs: a batch size of 7 gives 3 maskings, and a batch size of 1 still
  // sends one masking with both its inputs.
  const size_t maskings_per_batch = std::max<size_t>(1, options_.inference_batch_size / 2);
  pending.reserve(maskings_per_batch);
  std::vector<MaskedInput> batch;
  const auto flush = [&] {
    if (pending.empty()) return;
    batch.clear();
    for (Pending& p : pending) {
      // Help comes before filler, so masking k has its predictions at 2k and 2k + 1 below. Only
      // the inputs are moved out; pair and answers are still needed.
      batch.push_back(std::move(p.help));
      batch.push_back(std::move(p.filler));
    }
    const std::vector<std::vector<int>> predicted = model_.predict_masked(batch);
    if (predicted.size() != batch.size())
      throw host::ValueError(model_.name() + " returned " + std::to_string(predicted.size()) +
                             " predictions for a batch of " + std::to_string(batch.size()));
    for (size_t k = 0; k < pending.size(); ++k) {
      const std::vector<int>& help = predicted[2 * k];
      const std::vector<int>& fill = predicted[2 * k + 1];
      const std::vector<std::string>& answers = pending[k].answers;
      if (help.size() != answers.size() || fill.size() != answers.size())
        throw host::ValueError(model_.name() + " returned a wrong number of masked predictions");
      for (size_t j = 0; j < answers.size(); ++j) {
        // Compared as text, since the answers are kept as token strings; the results 0 and 1 serve
        // directly as indices.
        const int h = model_.id_to_token(help[j]) == answers[j];
        const int f = model_.id_to_token(fill[j]) == answers[j];
        ++counts[pending[k].pair].s[f][h];
      }
    }
    pending.clear();
  };

  for (size_t pair = 0; pair < documents.size(); ++pair) {
    const std::string doc = nfkd(documents[pair]);
    const std::string sum = nfkd(summaries[pair]);
    std::vector<std::vector<std::string>> summary_sentences;
    // Tokenised once per pair and left unchanged, since each document sentence needs its own cut
    // of the summary.
    for (const std::string& s : split_sentences(sum)) summary_sentences.push_back(model_.tokenize(s));
    for (const std::string& s : split_sentences(doc)) {
      std::vector<std::string> sentence = model_.tokenize(s);
      // Must come before the ids and maskings are made, as it may shorten the sentence that they
      // index.
      const std::vector<std::string> summary = truncate(sentence, summary_sentences);
      const std::vector<int> sentence_ids = model_.token_ids(sentence);
      const std::vector<int> summary_ids = model_.token_ids(summary);
      for (const std::vector<size_t>& positions : maskings(sentence)) {
        Pending p{pair, {}, {}, {}};
        p.help.masked_positions = lay_out(sentence_ids, summary_ids, sep_ids, positions, cls, sep,
                                          mask, filler, p.help.ids, p.filler.ids);
        p.filler.masked_positions = p.help.masked_positions;
        for (size_t i : positions) p.answers.push_back(sentence[i]);
        pending.push_back(std::move(p));
        if (pending.size() >= maskings_per_batch) flush();
      }
    }
  }
  // Scores the last, partly filled batch; without it those maskings would be missing from the
  // counts.
  flush();
  return counts;
}

BlancCounts BlancHelp::counts(std::string_view document, std::string_view summary) const {
  return count_all({document}, {summary}).front();
}

double BlancHelp::eval_once(std::string_view document, std::string_view summary) const {
  return measure(counts(document, summary));
}

// Scores come back in input order, with batches filled across pair boundaries.
std::vector<double> BlancHelp::eval_pairs(const std::vector<std::string>& documents,
                                          const std::vector<std::string>& summaries) const {
  if (documents.size() != summaries.size())
    throw host::ValueError("BLANC-help needs one summary per document, got " +
                           std::to_string(documents.size()) + " documents and " +
                           std::to_string(summaries.size()) + " summaries");
  const std::vector<std::string_view> d(documents.begin(), documents.end());
  const std::vector<std::string_view> s(summaries.begin(), summaries.end());
  std::vector<double> out;
  out.reserve(d.size());
  for (const BlancCounts& c : count_all(d, s)) out.push_back(measure(c));
  return out;
}

}  // namespace blanc_help
