// train_alignment: fits the weights of the builtin scorer "builtin lexical alignment v2" and
// measures it by cross-validation against the first builtin scorer and plain content-word
// coverage.
//
//   train_alignment train [--data data/eval] [--output data/lexicon/alignment_weights.txt]
//   train_alignment cross-validate [--data data/eval] [--folds 5]
//
// Training pairs come from three sources, each with its two classes balanced within it (the
// synthetic pairs at a tenth of the weight of each labelled set, see synthetic_share):
//   - FRANK validation summaries (frank_valid.csv): each summary sentence with the article
//     window (two sentences) that the current weights score best, see record_examples();
//   - WiCE development claims (wice_dev.jsonl), supported (1) against not supported (0),
//     paired the same way with the sentences of the cited page;
//   - synthetic pairs from the DailyNews articles (dailynews_300.csv): a sentence and its
//     light rewrites (copy, a clause dropped, synonyms, a more general word) as supported;
//     entity, number, negation, antonym and role swaps, a more specific word, a sentence of
//     another article and added content as unsupported.
// The regression is fitted by Newton's method with a small ridge penalty (bias aside), in
// three stages (fit_sources), over the features of kFitted only, so the same data always
// gives the same weights.
//
// Cross-validation scores records the way the faithfulness metric's record scoring does with
// its default settings (Corvisk's generate_score: each response sentence takes its best
// two-sentence context window, the record the mean, a middling mean raised to the whole-text
// score when that is higher), FRANK in folds grouped by article, WiCE in folds of claims; the
// weights that score a fold never saw it. Figures come from pipeline::evaluate (ROC-AUC with
// its bootstrap 95% interval) and the paired differences from the same resamples. Output is
// JSON on stdout.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "faithfulness/corvisk.hpp"
#include "host/data_frame.hpp"
#include "host/errors.hpp"
#include "models/builtin_scorer.hpp"
#include "models/lexical_alignment.hpp"
#include "models/pair_text.hpp"
#include "pipeline/evaluation.hpp"
#include "text/sentences.hpp"

namespace {

using models::lexical::Aligner;
using models::lexical::Features;
using models::lexical::kFeatureCount;
using models::lexical::Lexicon;
using models::lexical::Weights;

struct Record {
  std::string context;
  std::string response;
  int label = 0;
  std::string group;  // records of one group share a fold
};

struct Example {
  Features f{};
  int label = 0;
  double weight = 1;
};

uint64_t fnv(std::string_view s) {
  uint64_t h = 0xcbf29ce484222325ULL;
  for (char c : s) {
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ULL;
  }
  return h;
}

// Folds by group: groups sorted by hash, dealt round-robin, so fold sizes stay even.
std::vector<int> assign_folds(const std::vector<Record>& records, int folds) {
  std::vector<std::pair<uint64_t, std::string>> groups;
  for (const Record& r : records) groups.emplace_back(fnv(r.group), r.group);
  std::sort(groups.begin(), groups.end());
  groups.erase(std::unique(groups.begin(), groups.end()), groups.end());
  std::map<std::string, int> fold_of;
  for (size_t i = 0; i < groups.size(); ++i)
    fold_of[groups[i].second] = static_cast<int>(i % static_cast<size_t>(folds));
  std::vector<int> out;
  for (const Record& r : records) out.push_back(fold_of[r.group]);
  return out;
}

std::string text_cell(const host::Value& v) { return v.is_text() ? v.as_text() : std::string(); }

std::vector<Record> read_frank(const std::string& path) {
  const host::DataFrame df = host::read_table(path);
  std::vector<Record> out;
  for (size_t r = 0; r < df.num_rows(); ++r) {
    Record rec;
    rec.context = text_cell(df.column("context")[r]);
    rec.response = text_cell(df.column("response")[r]);
    rec.label = text_cell(df.column("label")[r]) == "1" ? 1 : 0;
    // "frank-<article>-<system>": the article is the group.
    const std::string id = text_cell(df.column("id")[r]);
    rec.group = id.substr(0, id.rfind('-'));
    if (!rec.context.empty() && !rec.response.empty()) out.push_back(std::move(rec));
  }
  return out;
}

std::vector<Record> read_wice(const std::string& path) {
  const host::DataFrame df = host::read_table(path);
  std::vector<Record> out;
  for (size_t r = 0; r < df.num_rows(); ++r) {
    const std::string label = text_cell(df.column("label")[r]);
    if (label != "supported" && label != "not_supported") continue;
    Record rec;
    rec.response = text_cell(df.column("claim")[r]);
    for (const host::Value& e : df.column("evidence")[r].as_list()) {
      if (!e.is_text()) continue;
      if (!rec.context.empty()) rec.context += ' ';
      rec.context += e.as_text();
    }
    rec.label = label == "supported" ? 1 : 0;
    rec.group = rec.response;
    out.push_back(std::move(rec));
  }
  return out;
}

// The features of every (context sentence, response sentence) pair of each record, computed
// once: [response sentence][context sentence].
struct RecordPairs {
  std::vector<std::vector<Features>> f;
  int label = 0;
};

// Context pieces and response sentences as the metric's record scoring cuts them (windows of
// two sentences, step one).
constexpr int kWindow = 2;

std::vector<RecordPairs> record_pairs(const Aligner& aligner, const std::vector<Record>& records) {
  const metrics::faithfulness::Corvisk cutter(models::ScoringFunction{});
  std::vector<RecordPairs> out;
  for (const Record& rec : records) {
    const std::vector<std::string> cs = cutter.break_context(rec.context, {.n_gram = kWindow});
    const std::vector<std::string> rs = cutter.break_context(rec.response);
    RecordPairs rp;
    rp.label = rec.label;
    if (!cs.empty())
      for (const std::string& h : rs) {
        std::vector<Features> row;
        for (const std::string& c : cs) row.push_back(aligner.features(c, h));
        rp.f.push_back(std::move(row));
      }
    out.push_back(std::move(rp));
  }
  return out;
}

// Training pairs from labelled records, as the metric will see them: each response sentence
// with the context sentence that `weights` score highest (the first round, without weights,
// takes the best exact coverage). A supported record makes every sentence a supported pair;
// an unsupported one says only that some sentence is unsupported, so it gives the pair of its
// worst-supported sentence.
void record_examples(const std::vector<RecordPairs>& records, const Weights* weights,
                     std::vector<Example>& out) {
  for (const RecordPairs& rec : records) {
    if (rec.f.empty()) continue;
    double worst = 2;
    Example worst_example;
    for (const std::vector<Features>& row : rec.f) {
      size_t best = 0;
      double best_score = -1;
      for (size_t k = 0; k < row.size(); ++k) {
        const double s = weights ? weights->probability(row[k]) : row[k][1];
        if (s > best_score) {
          best_score = s;
          best = k;
        }
      }
      if (rec.label == 1) {
        out.push_back({row[best], 1, 1.0 / static_cast<double>(rec.f.size())});
      } else if (best_score < worst) {
        worst = best_score;
        worst_example = {row[best], 0, 1.0};
      }
    }
    if (rec.label == 0) out.push_back(worst_example);
  }
}

// ---------------------------------------------------------------------------------------
// Synthetic pairs.

struct Rng {
  uint64_t s;
  uint64_t next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  }
  size_t below(size_t n) { return n == 0 ? 0 : static_cast<size_t>(next() % n); }
};

std::vector<std::string> split_words(const std::string& s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && s[i] == ' ') ++i;
    size_t j = i;
    while (j < s.size() && s[j] != ' ') ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

std::string join_words(const std::vector<std::string>& w) {
  std::string out;
  for (const std::string& x : w) {
    if (!out.empty()) out += ' ';
    out += x;
  }
  return out;
}

bool alphabetic(const std::string& w) {
  return !w.empty() && std::all_of(w.begin(), w.end(), [](char c) { return std::isalpha(static_cast<unsigned char>(c)); });
}
bool lower_word(const std::string& w) {
  return alphabetic(w) && std::islower(static_cast<unsigned char>(w[0]));
}
bool name_word(const std::string& w) {
  return alphabetic(w) && std::isupper(static_cast<unsigned char>(w[0])) && w.size() > 2;
}
bool digits(const std::string& w) {
  return !w.empty() && std::all_of(w.begin(), w.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

class Rewriter {
 public:
  explicit Rewriter(const Aligner& aligner) : aligner_(aligner), lex_(aligner.language().lexicon()) {
    for (uint32_t w = 0; w < lex_.words(); ++w)
      for (uint32_t s : lex_.senses(w)) sense_words_[s].push_back(w);
  }

  // A content word replaced by another lemma of its first sense (or of a broader sense).
  bool replace_related(std::vector<std::string>& words, Rng& rng, bool broader) const {
    std::vector<size_t> candidates = content_positions(words);
    while (!candidates.empty()) {
      const size_t pick = rng.below(candidates.size());
      const size_t at = candidates[pick];
      candidates.erase(candidates.begin() + static_cast<std::ptrdiff_t>(pick));
      const uint32_t id = lex_.find(words[at]);
      if (id == Lexicon::kNone || lex_.senses(id).empty()) continue;
      const uint32_t sense = lex_.senses(id)[0];
      std::vector<uint32_t> senses;
      if (broader) {
        for (uint32_t up : lex_.broader(sense)) senses.push_back(up);
      } else {
        senses.push_back(sense);
      }
      for (uint32_t s : senses) {
        auto it = sense_words_.find(s);
        if (it == sense_words_.end()) continue;
        for (uint32_t other : it->second)
          if (other != id) {
            words[at] = std::string(lex_.lemma(other));
            return true;
          }
      }
    }
    return false;
  }

  bool replace_antonym(std::vector<std::string>& words) const {
    for (size_t at : content_positions(words)) {
      const uint32_t id = lex_.find(words[at]);
      if (id == Lexicon::kNone || lex_.antonyms(id).empty()) continue;
      words[at] = std::string(lex_.lemma(lex_.antonyms(id)[0]));
      return true;
    }
    return false;
  }

  std::vector<size_t> content_positions(const std::vector<std::string>& words) const {
    std::vector<size_t> out;
    for (size_t i = 1; i < words.size(); ++i)
      if (lower_word(words[i]) && words[i].size() > 3 &&
          !aligner_.language().is_stop_word(words[i]))
        out.push_back(i);
    return out;
  }

 private:
  const Aligner& aligner_;
  const Lexicon& lex_;
  std::map<uint32_t, std::vector<uint32_t>> sense_words_;
};

void synthetic_examples(const Aligner& aligner, const std::string& path, std::vector<Example>& out) {
  const host::DataFrame df = host::read_table(path);
  const Rewriter rewriter(aligner);
  std::vector<std::vector<std::string>> docs;
  for (size_t r = 0; r < df.num_rows(); ++r) {
    std::vector<std::string> sents;
    for (std::string& s : text::sent_tokenize(text_cell(df.column("document")[r]))) {
      const size_t n = split_words(s).size();
      if (n >= 6 && n <= 50) sents.push_back(std::move(s));
    }
    if (sents.size() >= 4) docs.push_back(std::move(sents));
  }
  const std::string_view aux[] = {"is", "was", "are", "were", "will", "can", "has", "had",
                                  "would", "could", "should"};
  for (size_t d = 0; d < docs.size(); ++d) {
    Rng rng{0x9e3779b97f4a7c15ULL ^ (d + 1) * 0xbf58476d1ce4e5b9ULL};
    const std::vector<std::string>& sents = docs[d];
    const std::vector<std::string>& other = docs[(d + 1) % docs.size()];
    for (size_t i = 0; i + 1 < sents.size() && i < 6; i += 2) {
      const std::string& s = sents[i];
      const std::string premise = rng.below(2) ? s : s + " " + sents[i + 1];
      const std::vector<std::string> w = split_words(s);
      auto add = [&](const std::string& p, const std::string& h, int label) {
        out.push_back({aligner.features(p, h), label, 1.0});
      };
      add(premise, s, 1);
      // A clause dropped.
      {
        std::vector<std::string> v = w;
        const size_t cut = std::max<size_t>(3, v.size() * 2 / 3);
        v.resize(std::min(cut, v.size()));
        add(premise, join_words(v), 1);
      }
      for (const bool broader : {false, true}) {
        std::vector<std::string> v = w;
        if (rewriter.replace_related(v, rng, broader)) {
          add(premise, join_words(v), 1);
          // The converse: a general premise does not give the specific word.
          if (broader) add(join_words(v), s, 0);
        }
      }
      // Entity swap: a name from elsewhere in the article.
      {
        std::vector<std::string> names;
        for (const std::string& t : sents)
          for (const std::string& x : split_words(t))
            if (name_word(x) && s.find(x) == std::string::npos) names.push_back(x);
        std::vector<std::string> v = w;
        for (size_t k = 1; k < v.size() && !names.empty(); ++k)
          if (name_word(v[k])) {
            v[k] = names[rng.below(names.size())];
            add(premise, join_words(v), 0);
            break;
          }
      }
      // Number swap.
      {
        std::vector<std::string> v = w;
        for (std::string& x : v)
          if (digits(x)) {
            x = std::to_string(std::stoll(x.substr(0, 12)) + 1 + static_cast<long long>(rng.below(9)));
            add(premise, join_words(v), 0);
            break;
          }
      }
      // Negation.
      {
        std::vector<std::string> v = w;
        for (size_t k = 0; k < v.size(); ++k)
          if (std::find(std::begin(aux), std::end(aux), v[k]) != std::end(aux)) {
            v.insert(v.begin() + static_cast<std::ptrdiff_t>(k + 1), "not");
            add(premise, join_words(v), 0);
            break;
          }
      }
      {
        std::vector<std::string> v = w;
        if (rewriter.replace_antonym(v)) add(premise, join_words(v), 0);
      }
      // Role swap: two content words trade places.
      {
        std::vector<std::string> v = w;
        std::vector<size_t> at;
        for (size_t k = 0; k < v.size(); ++k)
          if (name_word(v[k]) && k > 0) at.push_back(k);
        if (at.size() < 2) at = rewriter.content_positions(v);
        if (at.size() >= 2 && v[at.front()] != v[at.back()]) {
          std::swap(v[at.front()], v[at.back()]);
          add(premise, join_words(v), 0);
        }
      }
      // Another article's sentence, and this one with another's content added.
      const std::string& foreign = other[i % other.size()];
      add(premise, foreign, 0);
      {
        std::vector<std::string> f = split_words(foreign);
        std::vector<std::string> v = w;
        if (!v.empty() && (v.back().ends_with(".") || v.back().ends_with("!"))) v.back().pop_back();
        v.push_back("and");
        v.insert(v.end(), f.begin() + static_cast<std::ptrdiff_t>(f.size() / 2), f.end());
        add(premise, join_words(v), 0);
      }
    }
  }
}

// ---------------------------------------------------------------------------------------
// Logistic regression.

// Each source gets total weight 1, half of it on each class.
void balance(std::vector<Example>& examples) {
  double pos = 0, neg = 0;
  for (const Example& e : examples) (e.label ? pos : neg) += e.weight;
  for (Example& e : examples) e.weight *= 0.5 / (e.label ? pos : neg);
}

// The ridge penalty on every weight but the bias, beside a total example weight of 1 per
// source. Stronger (0.03) ranks the labelled sets better held out but shrinks the
// contradiction weights below what the hand-made pairs need (data/lexicon/README.md).
double ridge = 1e-3;

// The sign each weight may take: support signals raise the score, contradiction signals
// lower it, the rest (bias, lengths) is free. A weight of the wrong sign on held-out data is
// noise the training sets happened to hold; the fit drops such features one at a time.
constexpr int kSign[kFeatureCount] = {0, 1, 1, 1, 1, 1, -1, -1, -1, -1, -1, -1, 1, -1, 0, 0, 1};

// The features the fit may use; the others keep weight 0. Each of those, added to the first
// scorer's formula over the alignment (log_aligned_score), lowered held-out ROC-AUC
// (data/lexicon/README.md): the exact and synonym shares, contiguity and premise length by
// 0.01-0.09 on WiCE, names not found (beside the formula's own count) by 0.03 on both sets,
// reversed order, antonyms and more specific words by 0.01-0.03 on WiCE. The table test's
// hyponym, antonym and role-swap pairs fall below 0.5 through the formula alone once the
// scale is calibrated (see fit_sources).
constexpr std::array<bool, kFeatureCount> kFitted = {
    true, false, false, false, false, false, false, true, false, true, false, false, false,
    false, false, false, true};

double loss(const std::vector<Example>& examples, const Features& w, double ridge) {
  double l = 0;
  for (const Example& e : examples) {
    double z = 0;
    for (size_t i = 0; i < kFeatureCount; ++i) z += w[i] * e.f[i];
    // log(1 + exp(-z)) for label 1, log(1 + exp(z)) for label 0, without overflow.
    const double m = e.label ? -z : z;
    l += e.weight * (m > 0 ? m + std::log1p(std::exp(-m)) : std::log1p(std::exp(m)));
  }
  for (size_t i = 1; i < kFeatureCount; ++i) l += 0.5 * ridge * w[i] * w[i];
  return l;
}

// Newton's method over the features not `off`; those keep their value in `w`.
Weights fit_masked(const std::vector<Example>& examples, const std::array<bool, kFeatureCount>& off,
                   Features w) {
  constexpr size_t n = kFeatureCount;
  for (int iter = 0; iter < 50; ++iter) {
    std::vector<double> grad(n, 0.0), hess(n * n, 0.0);
    for (const Example& e : examples) {
      double z = 0;
      for (size_t i = 0; i < n; ++i) z += w[i] * e.f[i];
      const double p = 1.0 / (1.0 + std::exp(-z));
      const double g = e.weight * (p - e.label);
      const double h = e.weight * p * (1 - p);
      for (size_t i = 0; i < n; ++i) {
        grad[i] += g * e.f[i];
        for (size_t j = 0; j < n; ++j) hess[i * n + j] += h * e.f[i] * e.f[j];
      }
    }
    for (size_t i = 1; i < n; ++i) {
      grad[i] += ridge * w[i];
      hess[i * n + i] += ridge;
      if (off[i]) {
        for (size_t j = 0; j < n; ++j) hess[i * n + j] = hess[j * n + i] = 0;
        hess[i * n + i] = 1;
        grad[i] = 0;
      }
    }
    hess[0] += 1e-9;
    // Solve hess * step = grad by Gaussian elimination with partial pivoting.
    std::vector<double> a = hess, b = grad;
    for (size_t c = 0; c < n; ++c) {
      size_t piv = c;
      for (size_t r = c + 1; r < n; ++r)
        if (std::fabs(a[r * n + c]) > std::fabs(a[piv * n + c])) piv = r;
      for (size_t k = 0; k < n; ++k) std::swap(a[c * n + k], a[piv * n + k]);
      std::swap(b[c], b[piv]);
      for (size_t r = c + 1; r < n; ++r) {
        const double m = a[r * n + c] / a[c * n + c];
        for (size_t k = c; k < n; ++k) a[r * n + k] -= m * a[c * n + k];
        b[r] -= m * b[c];
      }
    }
    std::vector<double> step(n);
    for (size_t c = n; c-- > 0;) {
      double s = b[c];
      for (size_t k = c + 1; k < n; ++k) s -= a[c * n + k] * step[k];
      step[c] = s / a[c * n + c];
    }
    // Halved until the penalised loss does not rise: a full Newton step can overshoot far
    // from the optimum.
    const double before = loss(examples, w, ridge);
    double scale = 1;
    Features next = w;
    for (int halving = 0; halving < 30; ++halving, scale /= 2) {
      for (size_t i = 0; i < n; ++i) next[i] = w[i] - scale * step[i];
      if (loss(examples, next, ridge) <= before) break;
    }
    double change = 0;
    for (size_t i = 0; i < n; ++i) change = std::max(change, std::fabs(next[i] - w[i]));
    w = next;
    if (change < 1e-10) break;
  }
  return Weights(w);
}

// `frozen` features keep their weight in `start`; the others start at 0.
Weights fit(const std::vector<Example>& examples, const std::array<bool, kFeatureCount>& frozen = {},
            const Features& start = {}) {
  std::array<bool, kFeatureCount> off = frozen;
  for (size_t i = 0; i < kFeatureCount; ++i) off[i] = off[i] || !kFitted[i];
  Features w0{};
  for (size_t i = 0; i < kFeatureCount; ++i)
    if (frozen[i]) w0[i] = start[i];
  for (;;) {
    const Weights w = fit_masked(examples, off, w0);
    size_t worst = 0;
    double worst_value = 0;
    for (size_t i = 0; i < kFeatureCount; ++i)
      if (!off[i] && kSign[i] * w.values()[i] < worst_value) {
        worst_value = kSign[i] * w.values()[i];
        worst = i;
      }
    if (worst == 0) return w;
    off[worst] = true;
  }
}

// The synthetic pairs' weight beside each labelled set's (which is 1). They teach what the
// labelled sets hold too few of (swapped names and numbers, negation, antonyms, swapped
// roles); given more, they pull the fit away from real summaries and claims: held-out ROC-AUC
// drops by 0.01-0.03 on FRANK and 0.03-0.09 on WiCE at shares of 0.3-1.
double synthetic_share = 0.1;

// The contradiction signals (what the hypothesis adds is not one: it is the other side of
// coverage): their weights come from the synthetic pairs alone, whose labels
// say exactly which change made a pair unsupported. In the labelled sets they are rare and
// their labels are a whole summary's, and fitted there they come out near zero.
constexpr std::array<bool, kFeatureCount> kContradiction = {
    false, false, false, false, false, false, false, true, true, true, true, true, false, true,
    false, false, false};

// How far the contradiction weights fitted on synthetic pairs are kept (1: as fitted).
// Synthetic contradictions are starker than real ones, so full strength costs held-out
// ROC-AUC on the labelled sets; but at 0.5 swapped names and paraphrase scores already fall
// on the wrong side of the hand-made table (tests/models/alignment_test.cpp), and with no
// synthetic stage at all (every weight fitted on all sources) the contradiction weights come
// out near zero. Cross-validated figures at 0.25 and 0.5 are in the weights' README.
double contradiction_scale = 1.0;

// Three stages. The contradiction signals' weights are fitted on the synthetic pairs (with
// every feature), scaled by contradiction_scale and frozen; the rest is fitted on the
// synthetic pairs and the labelled records' pairs, each source balanced, the records' pairs
// chosen again with the weights of the previous round, three rounds. Last, the level and the
// scale of the combination are fitted on the synthetic pairs alone (a logistic regression on
// the combination's value): their labels say whether this one pair is supported, where a
// labelled record's says it of a whole summary, whose sentences sit lower than a single
// hand-made pair. Fitted on the labelled pairs, a pair that lacks one word of five stays
// above 0.5; calibrated, it falls below, and the held-out ranking barely moves (the pooling
// of sentence scores is the only place where the scale matters).
Weights fit_sources(const std::vector<Example>& synthetic,
                    const std::vector<const std::vector<RecordPairs>*>& labelled) {
  std::vector<Example> own = synthetic;
  balance(own);
  Features cw = fit(own).values();
  for (double& x : cw) x *= contradiction_scale;
  const Weights contradiction(cw);
  Weights w = contradiction;
  for (int round = 0; round < 3; ++round) {
    std::vector<Example> all = synthetic;
    balance(all);
    for (Example& e : all) e.weight *= synthetic_share;
    for (const auto* records : labelled) {
      std::vector<Example> e;
      record_examples(*records, round == 0 ? nullptr : &w, e);
      balance(e);
      all.insert(all.end(), e.begin(), e.end());
    }
    w = fit(all, kContradiction, contradiction.values());
  }
  std::vector<Example> calibration;
  for (const Example& e : own) {
    Example c{.label = e.label, .weight = e.weight};
    c.f[0] = 1;
    for (size_t i = 1; i < kFeatureCount; ++i) c.f[1] += w.values()[i] * e.f[i];
    calibration.push_back(c);
  }
  std::array<bool, kFeatureCount> off{};
  for (size_t i = 2; i < kFeatureCount; ++i) off[i] = true;
  const Features level_scale = fit_masked(calibration, off, Features{}).values();
  Features out = w.values();
  out[0] = level_scale[0];
  for (size_t i = 1; i < kFeatureCount; ++i) out[i] *= level_scale[1];
  return Weights(out);
}

// Record scores as the faithfulness metric's record scoring gives them with its default
// settings: each response sentence takes its best two-sentence context window, the record
// the mean, and a middling mean is raised to the whole-text score when that is higher.
std::vector<double> pooled_scores(const models::ScoringFunction& fn, const std::vector<Record>& records,
                                  const std::vector<size_t>& which) {
  const metrics::faithfulness::Corvisk corvisk(fn);
  std::vector<double> out;
  for (size_t i : which) {
    std::vector<std::string> responses{records[i].response};
    const auto result = corvisk.generate_score(
        {records[i].context}, responses, {.summac_style = true, .n_gram = kWindow, .n_skip = 1});
    out.push_back(std::get<metrics::faithfulness::ScoredPairs>(result).score);
  }
  return out;
}

models::ScoringFunction scorer_function(std::shared_ptr<const models::EntailmentBackend> b) {
  return models::scoring_function(std::move(b));
}

class CoverageBackend final : public models::EntailmentBackend {
 public:
  explicit CoverageBackend(std::shared_ptr<const Aligner> a) : aligner_(std::move(a)) {}
  double score(std::string_view, std::string_view p, std::string_view h) const override {
    return aligner_->coverage(p, h);
  }
  std::string name() const override { return "content-word coverage"; }

 private:
  std::shared_ptr<const Aligner> aligner_;
};

nlohmann::ordered_json figures(const std::vector<double>& scores, const std::vector<int>& labels) {
  const std::vector<double> l(labels.begin(), labels.end());
  const host::Value v = pipeline::evaluate(scores, l);
  const nlohmann::ordered_json j = v.to_json();
  return {{"roc_auc", j["roc_auc"]}, {"ci95", j["ci95"]["roc_auc"]}};
}

// ROC-AUC of a minus b on the bootstrap's resamples.
nlohmann::ordered_json difference(const std::vector<double>& a, const std::vector<double>& b,
                                  const std::vector<int>& labels) {
  std::vector<double> diffs;
  std::vector<double> ra, rb;
  std::vector<int> rl;
  pipeline::for_each_resample(labels.size(), {}, [&](size_t, std::span<const size_t> idx) {
    ra.clear();
    rb.clear();
    rl.clear();
    for (size_t i : idx) {
      ra.push_back(a[i]);
      rb.push_back(b[i]);
      rl.push_back(labels[i]);
    }
    if (std::count(rl.begin(), rl.end(), 1) == 0 || std::count(rl.begin(), rl.end(), 0) == 0) return;
    diffs.push_back(pipeline::roc_auc(ra, rl) - pipeline::roc_auc(rb, rl));
  });
  const pipeline::Interval ci = pipeline::percentile_interval(diffs);
  return {{"roc_auc", pipeline::roc_auc(a, labels) - pipeline::roc_auc(b, labels)},
          {"ci95", {ci.low, ci.high}}};
}

struct Data {
  std::vector<Record> frank, wice;
  std::vector<Example> synthetic;
};

int usage() {
  std::fprintf(stderr,
               "usage: train_alignment train [--data DIR] [--output FILE]\n"
               "       train_alignment cross-validate [--data DIR] [--folds K]\n"
               "both take [--synthetic-share X]: the synthetic pairs' weight beside each labelled "
               "set's (default 0.1), and [--contradiction-scale A]: how far the contradiction "
               "weights fitted on synthetic pairs are kept (default 1), and [--ridge R]: the "
               "ridge penalty (default 0.001)\n"
               "DIR holds frank_valid.csv, wice_dev.jsonl and dailynews_300.csv (default "
               "data/eval); FILE defaults to data/lexicon/alignment_weights.txt.\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || std::strcmp(argv[1], "--help") == 0) return usage();
  const std::string mode = argv[1];
  std::string data_dir = "data/eval", output = "data/lexicon/alignment_weights.txt";
  int folds = 5;
  for (int i = 2; i < argc; i += 2) {
    const std::string flag = argv[i];
    if (i + 1 >= argc) return usage();
    if (flag == "--data") data_dir = argv[i + 1];
    else if (flag == "--output") output = argv[i + 1];
    else if (flag == "--folds") folds = std::atoi(argv[i + 1]);
    else if (flag == "--synthetic-share") synthetic_share = std::atof(argv[i + 1]);
    else if (flag == "--contradiction-scale") contradiction_scale = std::atof(argv[i + 1]);
    else if (flag == "--ridge") ridge = std::atof(argv[i + 1]);
    else return usage();
  }
  if ((mode != "train" && mode != "cross-validate") || folds < 2) return usage();
  try {
    const auto lexicon = Lexicon::shared();
    const auto aligner = std::make_shared<Aligner>(models::lexical::english(lexicon));
    Data data;
    data.frank = read_frank(data_dir + "/frank_valid.csv");
    data.wice = read_wice(data_dir + "/wice_dev.jsonl");
    synthetic_examples(*aligner, data_dir + "/dailynews_300.csv", data.synthetic);

    if (mode == "train") {
      const std::vector<RecordPairs> frank = record_pairs(*aligner, data.frank);
      const std::vector<RecordPairs> wice = record_pairs(*aligner, data.wice);
      const Weights w = fit_sources(data.synthetic, {&frank, &wice});
      const std::string comment =
          "Weights of the builtin scorer \"builtin lexical alignment v2\", made by\n"
          "  train_alignment train --data " + data_dir + " --output " + output + "\n"
          "from " + std::to_string(data.frank.size()) + " FRANK records, " +
          std::to_string(data.wice.size()) + " WiCE claims and " +
          std::to_string(data.synthetic.size()) + " synthetic pairs, with the lexicon of " +
          lexicon->source() + ".";
      std::ofstream out(output, std::ios::binary);
      out << w.serialize(comment);
      if (!out) throw host::ValueError("cannot write " + output);
      std::printf("%s: weights %s\n", output.c_str(), w.hash().c_str());
      return 0;
    }

    const auto v1 = scorer_function(std::make_shared<models::LexicalAlignmentScorer>());
    const auto coverage = scorer_function(std::make_shared<CoverageBackend>(aligner));
    nlohmann::ordered_json result;
    result["folds"] = folds;
    result["scorer"] = "builtin lexical alignment v2";
    result["pooling"] = "record scoring: best two-sentence context window per response sentence, "
                        "mean over the response, whole-text score when higher for a mean in (0.3, 0.7)";
    // Per set: the records, and the training pairs of the other set (always all of it).
    auto evaluate_set = [&](const std::vector<Record>& records, const std::vector<Record>& other,
                            const std::string& grouping) {
      const std::vector<RecordPairs> other_pairs = record_pairs(*aligner, other);
      const std::vector<RecordPairs> pairs = record_pairs(*aligner, records);
      const std::vector<int> fold = assign_folds(records, folds);
      std::vector<double> v2_scores(records.size());
      for (int k = 0; k < folds; ++k) {
        std::vector<RecordPairs> train;
        std::vector<size_t> test;
        for (size_t i = 0; i < records.size(); ++i) {
          if (fold[i] == k) test.push_back(i);
          else train.push_back(pairs[i]);
        }
        const Weights w = fit_sources(data.synthetic, {&train, &other_pairs});
        const auto fn = scorer_function(std::make_shared<models::AlignmentScorer>(aligner, w));
        const std::vector<double> s = pooled_scores(fn, records, test);
        for (size_t t = 0; t < test.size(); ++t) v2_scores[test[t]] = s[t];
      }
      std::vector<size_t> all(records.size());
      for (size_t i = 0; i < all.size(); ++i) all[i] = i;
      const std::vector<double> v1_scores = pooled_scores(v1, records, all);
      const std::vector<double> cov_scores = pooled_scores(coverage, records, all);
      std::vector<int> labels;
      for (const Record& r : records) labels.push_back(r.label);
      nlohmann::ordered_json j;
      j["records"] = records.size();
      j["grouping"] = grouping;
      j["v2"] = figures(v2_scores, labels);
      j["v1"] = figures(v1_scores, labels);
      j["coverage"] = figures(cov_scores, labels);
      j["v2_minus_v1"] = difference(v2_scores, v1_scores, labels);
      j["v2_minus_coverage"] = difference(v2_scores, cov_scores, labels);
      return j;
    };
    result["frank_valid"] = evaluate_set(data.frank, data.wice, "by article");
    result["wice_dev"] = evaluate_set(data.wice, data.frank, "by claim (supported vs not supported)");
    std::cout << result.dump(2) << "\n";
  } catch (const host::Error& e) {
    std::fprintf(stderr, "train_alignment: %s\n", e.what());
    return 1;
  }
  return 0;
}
