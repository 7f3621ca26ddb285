/*
 * Turns one text or a pair of texts into the ids, type ids and special-token flags of an Encoding.
 * Impl::tokenize cuts a text at added tokens and sends each stretch between them through
 * segment_ids, which appends to one shared id list. encode and encode_pair then cut the lists to
 * what max_length leaves after the template's own tokens, counted by specials, and build lays them
 * out. The count and the layout must follow the same rules, or results would miss max_length.
 */
#include "models/transformer/tokenizer.hpp"

#include <algorithm>
#include <cctype>

#include "host/errors.hpp"
#include "tokenizer/tokenizer_impl.hpp"
#include "tokenizer/unicode.hpp"

namespace models::transformer {

void Tokenizer::Impl::find_specials() {
  // Takes the first name in the list that the vocabulary holds, so a vocabulary with both
  // spellings yields the bracketed one; -1 means that neither is there.
  auto first_of = [&](std::initializer_list<const char*> names) {
    for (const char* n : names) {
      int id = vocab.find(n);
      if (id >= 0) return id;
    }
    return -1;
  };
  cls = first_of({"[CLS]", "<s>"});
  sep = first_of({"[SEP]", "</s>"});
  mask = first_of({"[MASK]", "<mask>"});
  pad = first_of({"[PAD]", "<pad>"});
  // An unknown id that is already set wins over the lookup by name.
  if (unk < 0) unk = first_of({"[UNK]", "<unk>"});
}

// Appends to ids and does not clear it, so tokenize can call this once per stretch and keep text
// order. A stretch is empty when two added tokens touch or one sits at an edge of the text, and
// then adds nothing.
void Tokenizer::Impl::segment_ids(const std::string& text, bool first, std::vector<int>& ids) const {
  if (text.empty()) return;
  std::string norm = normalizer ? normalizer->apply(text) : text;
  std::vector<std::string> pieces{std::move(norm)};
  if (pre_tokenizer) pre_tokenizer->apply(pieces, first);
  for (const auto& p : pieces) {
    if (!p.empty()) model->tokenize(p, ids);
  }
}

std::vector<int> Tokenizer::Impl::tokenize(std::string_view text) const {
  std::vector<int> ids;
  // Split around added tokens (leftmost, longest), honouring lstrip/rstrip/single_word.
  std::size_t start = 0;
  std::size_t i = 0;
  bool first = true;
  std::string pending;
  const std::size_t n = text.size();
  // With before set, tests the character that ends just before pos, otherwise the one that starts
  // at pos. The edges of the text count as non-word, so a single_word token may stand at either
  // end.
  auto is_word_char = [&](std::size_t pos, bool before) {
    if (before ? pos == 0 : pos >= n) return false;
    std::size_t p = pos;
    if (before) {
      // Steps back over UTF-8 continuation bytes (10xxxxxx) to reach the lead byte, since decoding
      // from the middle of a character would give U+FFFD.
      do {
        --p;
      } while (p > 0 && (static_cast<unsigned char>(text[p]) & 0xc0) == 0x80);
    }
    const auto cps = unicode::decode(text.substr(p, static_cast<std::size_t>(unicode::sequence_length(static_cast<unsigned char>(text[p])))));
    return !cps.empty() && unicode::is_word(cps[0]);
  };
  while (i < n) {
    const tokenizer::AddedToken* hit = nullptr;
    for (const auto& a : added) {
      // Empty content would match at every position without moving i forward.
      if (a.content.empty() || a.content.size() > n - i) continue;
      if (text.compare(i, a.content.size(), a.content) != 0) continue;
      if (a.single_word && (is_word_char(i, true) || is_word_char(i + a.content.size(), false))) continue;
      // The strict comparison keeps the token listed first when two of equal length match.
      if (hit == nullptr || a.content.size() > hit->content.size()) hit = &a;
    }
    if (hit == nullptr) {
      ++i;
      continue;
    }
    std::size_t seg_end = i;
    // Stops at start, so white space is never taken back from before the end of the previous added
    // token.
    if (hit->lstrip) {
      while (seg_end > start && std::isspace(static_cast<unsigned char>(text[seg_end - 1]))) --seg_end;
    }
    segment_ids(std::string(text.substr(start, seg_end - start)), first, ids);
    // Cleared even if the stretch before the token was empty: text after a leading added token is
    // not the beginning of the input.
    first = false;
    ids.push_back(hit->id);
    i += hit->content.size();
    if (hit->rstrip) {
      while (i < n && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    }
    start = i;
  }
  segment_ids(std::string(text.substr(start)), first, ids);
  return ids;
}

Encoding Tokenizer::Impl::build(const std::vector<int>& a, const std::vector<int>* b, bool add_special) const {
  Encoding e;
  auto push_seq = [&](const std::vector<int>& s, int type) {
    for (int id : s) {
      e.ids.push_back(id);
      e.type_ids.push_back(type);
      e.special.push_back(false);
    }
  };
  // The type ids are fixed here: 0 for the first text and 1 for the second. With a template, each
  // item carries its own.
  if (!add_special || !has_template) {
    push_seq(a, 0);
    if (b != nullptr) push_seq(*b, 1);
  } else {
    for (const auto& it : (b != nullptr ? pair : single)) {
      if (it.special) {
        auto f = special_ids.find(it.name);
        // A template name without ids adds nothing, and specials skips it too, which keeps the
        // count equal to what is added here.
        if (f == special_ids.end()) continue;
        for (int id : f->second) {
          e.ids.push_back(id);
          e.type_ids.push_back(it.type_id);
          e.special.push_back(true);
        }
      } else if (it.sequence == 0) {
        push_seq(a, it.type_id);
      } else if (b != nullptr) {
        push_seq(*b, it.type_id);
      }
    }
  }
  e.tokens.reserve(e.ids.size());
  for (int id : e.ids) {
    // An id outside the vocabulary table gets an empty string, so tokens stays parallel to ids.
    e.tokens.emplace_back(id >= 0 && static_cast<std::size_t>(id) < vocab.tokens.size()
                              ? vocab.tokens[static_cast<std::size_t>(id)]
                              : std::string());
  }
  return e;
}

// The number of ids build adds for the template, for one text or a pair; one special name may
// stand for several ids.
int Tokenizer::Impl::specials(bool is_pair) const {
  if (!has_template) return 0;
  int count = 0;
  for (const auto& it : (is_pair ? pair : single)) {
    if (!it.special) continue;
    auto f = special_ids.find(it.name);
    if (f != special_ids.end()) count += static_cast<int>(f->second.size());
  }
  return count;
}

Tokenizer::Tokenizer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because deleting impl_ needs the complete Impl type.
Tokenizer::~Tokenizer() = default;

std::vector<int> Tokenizer::tokenize_ids(std::string_view text) const { return impl_->tokenize(text); }

// Nothing is truncated on this path; a caller with a length limit has to leave room for
// num_special_tokens itself.
Encoding Tokenizer::build_inputs(const std::vector<int>& first, const std::vector<int>* second) const {
  return impl_->build(first, second, true);
}

int Tokenizer::num_special_tokens(bool pair) const { return impl_->specials(pair); }

// Returns the lengths to keep. The shorter text stays whole if it takes at most half of
// max_tokens: lengths 10 and 3 with a limit of 8 give 5 and 3. Otherwise both are cut to about
// half, and the longer one gets the odd token: 10 and 9 with a limit of 7 give 4 and 3. max_tokens
// must not be negative.
std::pair<int, int> truncate_longest_first(int first, int second, int max_tokens) {
  if (first + second <= max_tokens) return {first, second};
  int n1 = first;
  int n2 = second;
  const bool swap = n1 > n2;
  // From here n1 is the shorter length; the second swap restores the caller's order.
  if (swap) std::swap(n1, n2);
  n2 = n1 > max_tokens ? n1 : std::max(n1, max_tokens - n1);
  if (n1 + n2 > max_tokens) {
    n1 = max_tokens / 2;
    n2 = n1 + max_tokens % 2;
  }
  if (swap) std::swap(n1, n2);
  return {std::min(first, n1), std::min(second, n2)};
}

Encoding Tokenizer::encode(std::string_view text, const EncodeOptions& options) const {
  std::vector<int> a = impl_->tokenize(text);
  if (options.max_length > 0) {
    // With max_length 8 and two template tokens, six remain for the text. A max_length of zero or
    // less means no limit.
    const int budget = options.max_length - (options.add_special_tokens ? impl_->specials(false) : 0);
    if (budget < 0) throw host::ValueError("max_length " + std::to_string(options.max_length) + " leaves no room for the text");
    // A text that fits is accepted under only_second; the mode is refused only when something
    // would have to be cut.
    if (options.truncation == Truncation::kOnlySecond && static_cast<int>(a.size()) > budget) {
      throw host::ValueError("text of " + std::to_string(a.size()) + " tokens exceeds max_length and only_second truncation has no second text");
    }
    if (static_cast<int>(a.size()) > budget) a.resize(static_cast<std::size_t>(budget));
  }
  return impl_->build(a, nullptr, options.add_special_tokens);
}

Encoding Tokenizer::encode_pair(std::string_view first, std::string_view second, const EncodeOptions& options) const {
  std::vector<int> a = impl_->tokenize(first);
  std::vector<int> b = impl_->tokenize(second);
  if (options.max_length > 0) {
    const int budget = options.max_length - (options.add_special_tokens ? impl_->specials(true) : 0);
    const int na = static_cast<int>(a.size());
    const int nb = static_cast<int>(b.size());
    if (na + nb > budget) {
      auto fail = [&](const char* which) {
        throw host::ValueError("pair of " + std::to_string(na) + " + " + std::to_string(nb) +
                               " tokens cannot be truncated to max_length " + std::to_string(options.max_length) +
                               " by cutting only the " + which + " text");
      };
      // A negative budget always reaches this check, because na + nb is at least 0. It must throw
      // before the resizes below, where a negative length cast to size_t would become huge.
      if (budget < 0) fail(options.truncation == Truncation::kOnlySecond ? "second" : "first");
      switch (options.truncation) {
        case Truncation::kLongestFirst: {
          auto [n1, n2] = truncate_longest_first(na, nb, budget);
          a.resize(static_cast<std::size_t>(n1));
          b.resize(static_cast<std::size_t>(n2));
          break;
        }
        case Truncation::kOnlyFirst:
          // Even dropping the whole first text would not be enough. Otherwise it gets what the
          // second leaves: with nb 6 and a budget of 8, two tokens stay.
          if (nb > budget) fail("first");
          a.resize(static_cast<std::size_t>(budget - nb));
          break;
        case Truncation::kOnlySecond:
          if (na > budget) fail("second");
          b.resize(static_cast<std::size_t>(budget - na));
          break;
      }
    }
  }
  // b is passed even when it is empty, so the pair template still applies.
  return impl_->build(a, &b, options.add_special_tokens);
}

std::size_t Tokenizer::vocab_size() const { return impl_->vocab.tokens.size(); }

std::optional<int> Tokenizer::token_to_id(std::string_view token) const {
  const int id = impl_->vocab.find(token);
  if (id < 0) return std::nullopt;
  return id;
}

// The view points into the vocabulary and is valid only as long as its strings are; an id out of
// range gives an empty view.
std::string_view Tokenizer::id_to_token(int id) const {
  if (id < 0 || static_cast<std::size_t>(id) >= impl_->vocab.tokens.size()) return {};
  return impl_->vocab.tokens[static_cast<std::size_t>(id)];
}

TokenizerModel Tokenizer::model() const { return impl_->kind; }
const std::string& Tokenizer::continuing_subword_prefix() const { return impl_->subword_prefix; }
int Tokenizer::cls_id() const { return impl_->cls; }
int Tokenizer::sep_id() const { return impl_->sep; }
int Tokenizer::mask_id() const { return impl_->mask; }
int Tokenizer::pad_id() const { return impl_->pad; }
int Tokenizer::unk_id() const { return impl_->unk; }

}  // namespace models::transformer
