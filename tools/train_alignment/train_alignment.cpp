// train_alignment: fits the weights of the builtin scorer "builtin lexical alignment v2" and
// measures it by cross-validation against the first builtin scorer and plain content-word
// coverage.
//
//   train_alignment train [--data data/eval] [--output data/lexicon/alignment_weights.txt]
//   train_alignment cross-validate [--data data/eval] [--folds 5]
//   train_alignment probe --pairs tools/train_alignment/probe_pairs.tsv [--weights FILE]
//   train_alignment scores [--weights FILE]
//
// Training pairs come from three sources, each with its two classes balanced within it:
//   - FRANK validation summaries (frank_valid.csv): each summary sentence with the article
//     window (two sentences) that the current weights score best, see record_examples();
//   - WiCE development claims (wice_dev.jsonl), supported (1) against not supported (0),
//     paired the same way with the sentences of the cited page;
//   - synthetic pairs from the DailyNews articles (dailynews_300.csv): a sentence and its
//     light rewrites (copy, a clause dropped, synonyms, a more general word) as supported;
//     entity, number, negation, antonym and role swaps, a more specific word, a sentence of
//     another article and added content as unsupported.
// The regression is fitted by Newton's method with a small ridge penalty (bias aside), in two
// stages (fit_sources): the level and scale on the labelled sets, the contradiction signals
// on the synthetic pairs; the same data always gives the same weights.
//
// Cross-validation scores records the way the faithfulness metric's record scoring does with
// its default settings (Corvisk's generate_score: each response sentence takes its best
// two-sentence context window, the record the mean, a middling mean raised to the whole-text
// score when that is higher), FRANK in folds grouped by article, WiCE in folds of claims; the
// weights that score a fold never saw it. Figures come from pipeline::evaluate (ROC-AUC with
// its bootstrap 95% interval) and the paired differences from the same resamples, and
// "mean_held_out" averages each scorer's three figures (the two ROC-AUCs and WiCE's share of
// supported claims whose best evidence sentence is in a gold set): the default builtin is the
// scorer ahead on it. Output is JSON on stdout.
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
#include "models/pair.hpp"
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
  // WiCE: the cited page's sentences, and those of its gold support sets.
  std::vector<std::string> evidence;
  std::vector<size_t> gold;
};

struct Example {
  Features f{};
  int label = 0;
  double weight = 1;
  double offset = 0;  // added to the combination: the part of it a stage holds fixed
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
      rec.evidence.push_back(e.is_text() ? e.as_text() : std::string());
      if (!e.is_text()) continue;
      if (!rec.context.empty()) rec.context += ' ';
      rec.context += e.as_text();
    }
    for (const host::Value& set : df.column("supporting_sentences")[r].as_list())
      if (set.is_list())
        for (const host::Value& i : set.as_list())
          if (i.is_number() && i.as_double() >= 0) rec.gold.push_back(static_cast<size_t>(i.as_double()));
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
std::string lower(std::string w) {
  for (char& c : w) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return w;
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
      // Role swap: of three content words in a row, the first and the last trade places
      // ("the dog bit the man" -> "the man bit the dog").
      {
        std::vector<std::string> v = w;
        std::vector<size_t> at;
        for (size_t k = 0; k < v.size(); ++k)
          if (alphabetic(v[k]) && v[k].size() > 2 && !aligner.language().is_stop_word(lower(v[k])))
            at.push_back(k);
        if (at.size() >= 3) {
          const size_t k = rng.below(at.size() - 2);
          if (lower(v[at[k]]) != lower(v[at[k + 2]])) {
            std::swap(v[at[k]], v[at[k + 2]]);
            add(premise, join_words(v), 0);
          }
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
// source. It sets how hard the contradiction signals push: the synthetic pairs alone would
// have them ever stronger (at 0.001 a swapped name takes a pair from 0.83 to 0.05), which
// costs the labelled sets held out (0.01 ROC-AUC on WiCE); at 0.01 a negated sentence sits
// just below 0.5; 0.005 keeps every hand-made contradiction clearly below
// (data/lexicon/README.md).
double ridge = 5e-3;

// The sign each weight may take: support signals raise the score, contradiction signals
// lower it, the rest (bias, lengths) is free. A weight of the wrong sign on held-out data is
// noise the training sets happened to hold; the fit drops such features one at a time.
constexpr int kSign[kFeatureCount] = {0, 1, 1, 1, 1, 1, -1, -1, -1, -1, -1, -1, 1, -1, 0, 0, 1};

// The two groups of weights, fitted in turn (fit_sources); every other feature keeps weight 0.
// The level and scale of the first scorer's formula over the alignment (log_aligned_score):
// fitted on the human-labelled sets, so that a score reads as how often such a sentence is
// supported there.
constexpr std::array<bool, kFeatureCount> kLevel = {
    true, false, false, false, false, false, false, false, false, false, false, false, false,
    false, false, false, true};
// The contradiction signals (added content, a name or value put in another's place,
// negation, antonyms, reversed roles, a more specific word), each counted in a sentence that
// matches around it: fitted on the synthetic pairs, whose labels say which change made a pair
// unsupported; the labelled sets hold too few such pairs, and their labels are a whole
// summary's. The other features were tried beside these and each lowered held-out ROC-AUC
// (data/lexicon/README.md).
constexpr std::array<bool, kFeatureCount> kContradictions = {
    false, false, false, false, false, false, true, false, true, true, true, true, false,
    true, false, false, false};

double loss(const std::vector<Example>& examples, const Features& w, double ridge) {
  double l = 0;
  for (const Example& e : examples) {
    double z = e.offset;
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
      double z = e.offset;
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

// A regression over the features of `fitted` (and the bias), each of which must come out
// with its sign: one that does not is dropped and the rest fitted again.
Weights fit(const std::vector<Example>& examples, const std::array<bool, kFeatureCount>& fitted) {
  std::array<bool, kFeatureCount> off{};
  for (size_t i = 1; i < kFeatureCount; ++i) off[i] = !fitted[i];
  for (;;) {
    const Weights w = fit_masked(examples, off, Features{});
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

// Two stages. First the level and scale, on the labelled records' pairs (each set balanced;
// each response sentence with the context window the weights of the previous round score
// best, three rounds). Then the contradiction signals on the synthetic pairs (balanced), with
// the first stage's combination held fixed and an intercept of their own, which is dropped:
// how far each signal lowers a pair beside what the formula says, at the level the human
// labels set. Fitted together on the synthetic pairs, level and scale come out steep (a pair
// lacking one ordinary word of five near 0); fitted with the labelled records, the
// contradiction weights come out near 0.
Weights fit_sources(const std::vector<Example>& synthetic,
                    const std::vector<const std::vector<RecordPairs>*>& labelled) {
  Weights level;
  for (int round = 0; round < 3; ++round) {
    std::vector<Example> all;
    for (const auto* records : labelled) {
      std::vector<Example> e;
      record_examples(*records, round == 0 ? nullptr : &level, e);
      balance(e);
      all.insert(all.end(), e.begin(), e.end());
    }
    level = fit(all, kLevel);
  }
  std::vector<Example> own = synthetic;
  balance(own);
  for (Example& e : own)
    for (size_t i = 0; i < kFeatureCount; ++i) e.offset += level.values()[i] * e.f[i];
  const Weights contradictions = fit(own, kContradictions);
  Features out = level.values();
  for (size_t i = 1; i < kFeatureCount; ++i)
    if (kContradictions[i]) out[i] = contradictions.values()[i];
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
  double score(std::string_view p, std::string_view h) const override {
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

// Whether the evidence sentence `score` rates highest for the claim (the first of equals) is
// in one of the record's gold support sets.
template <typename Score>
int best_in_gold(const Record& r, Score score) {
  size_t best = 0;
  double best_score = -1;
  for (size_t k = 0; k < r.evidence.size(); ++k) {
    const double s = r.evidence[k].empty() ? -1 : score(r.evidence[k], r.response);
    if (s > best_score) {
      best_score = s;
      best = k;
    }
  }
  return std::find(r.gold.begin(), r.gold.end(), best) != r.gold.end() ? 1 : 0;
}

double share(const std::vector<int>& hits) {
  return hits.empty() ? 0.0 : static_cast<double>(std::count(hits.begin(), hits.end(), 1)) /
                                  static_cast<double>(hits.size());
}

struct Data {
  std::vector<Record> frank, wice;
  std::vector<Example> synthetic;
};

// One line per pair of the tab-separated file (premise, hypothesis, and 1 or 0 for whether it
// is supported): both scorers' scores and the features, so that a change to the features or
// the fit can be read pair by pair.
int probe(std::shared_ptr<const Aligner> aligner, const Weights& weights, const std::string& path) {
  std::ifstream in(path);
  if (!in) throw host::ValueError("cannot read --pairs " + path);
  const models::LexicalAlignmentScorer v1;
  const models::AlignmentScorer v2(aligner, weights);
  std::string line;
  int wrong = 0, total = 0;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    const size_t a = line.find('\t');
    const size_t b = line.find('\t', a + 1);
    if (a == std::string::npos) continue;
    const std::string premise = line.substr(0, a);
    const std::string hypothesis = line.substr(a + 1, b == std::string::npos ? std::string::npos : b - a - 1);
    const int label = b == std::string::npos ? -1 : std::atoi(line.c_str() + b + 1);
    const double s2 = v2.score_texts(premise, hypothesis);
    const double s1 = v1.score_texts(premise, hypothesis);
    const bool miss = label >= 0 && (s2 > 0.5) != (label == 1);
    wrong += miss;
    total += label >= 0;
    std::printf("%s v2 %.3f v1 %.3f | %s => %s\n", miss ? "WRONG" : "ok   ", s2, s1, premise.c_str(),
                hypothesis.c_str());
    const Features f = aligner->features(premise, hypothesis);
    std::printf("       ");
    for (size_t i = 1; i < kFeatureCount; ++i)
      if (f[i] != 0) std::printf(" %s=%.3g", std::string(models::lexical::feature_names()[i]).c_str(), f[i]);
    std::printf("\n");
  }
  std::printf("%d of %d on the wrong side of 0.5\n", wrong, total);
  return 0;
}

int usage() {
  std::fprintf(stderr,
               "usage: train_alignment train [--data DIR] [--output FILE]\n"
               "       train_alignment cross-validate [--data DIR] [--folds K]\n"
               "       train_alignment probe --pairs TSV [--weights FILE]\n"
               "       train_alignment scores [--data DIR] [--weights FILE]\n"
               "train fits the weights and writes them; cross-validate prints held-out ROC-AUC of\n"
               "the new scorer, the first one and content-word coverage as JSON; probe prints both\n"
               "scorers' scores and the features for each line premise<TAB>hypothesis[<TAB>1|0]\n"
               "(e.g. tools/train_alignment/probe_pairs.tsv); scores prints every labelled record's\n"
               "scores as JSON lines. train and cross-validate take [--ridge R], the ridge penalty\n"
               "(default 0.005).\n"
               "DIR holds frank_valid.csv, wice_dev.jsonl and dailynews_300.csv (default data/eval);\n"
               "FILE defaults to data/lexicon/alignment_weights.txt.\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || std::strcmp(argv[1], "--help") == 0) return usage();
  const std::string mode = argv[1];
  std::string data_dir = "data/eval", output = "data/lexicon/alignment_weights.txt";
  int folds = 5;
  std::string weights_file = "data/lexicon/alignment_weights.txt", pairs_file;
  for (int i = 2; i < argc; i += 2) {
    const std::string flag = argv[i];
    if (i + 1 >= argc) return usage();
    if (flag == "--data") data_dir = argv[i + 1];
    else if (flag == "--output") output = argv[i + 1];
    else if (flag == "--folds") folds = std::atoi(argv[i + 1]);
    else if (flag == "--ridge") ridge = std::atof(argv[i + 1]);
    else if (flag == "--weights") weights_file = argv[i + 1];
    else if (flag == "--pairs") pairs_file = argv[i + 1];
    else return usage();
  }
  if ((mode != "train" && mode != "cross-validate" && mode != "probe" && mode != "scores") || folds < 2) return usage();
  try {
    const auto lexicon = Lexicon::shared();
    const auto aligner = std::make_shared<Aligner>(models::lexical::english(lexicon));
    if (mode == "probe") {
      if (pairs_file.empty()) return usage();
      return probe(aligner, Weights::load(weights_file), pairs_file);
    }
    if (mode == "scores") {
      const Weights w = Weights::load(weights_file);
      const auto v1 = scorer_function(std::make_shared<models::LexicalAlignmentScorer>());
      const auto v2 = scorer_function(std::make_shared<models::AlignmentScorer>(aligner, w));
      for (const auto& [set, records] : {std::pair{"frank", read_frank(data_dir + "/frank_valid.csv")},
                                         std::pair{"wice", read_wice(data_dir + "/wice_dev.jsonl")}}) {
        std::vector<size_t> all(records.size());
        for (size_t i = 0; i < all.size(); ++i) all[i] = i;
        const std::vector<double> s1 = pooled_scores(v1, records, all), s2 = pooled_scores(v2, records, all);
        for (size_t i = 0; i < all.size(); ++i)
          std::cout << nlohmann::json{{"set", set}, {"label", records[i].label}, {"v1", s1[i]}, {"v2", s2[i]},
                                      {"response", records[i].response}}.dump() << "\n";
      }
      return 0;
    }
    Data data;
    data.frank = read_frank(data_dir + "/frank_valid.csv");
    data.wice = read_wice(data_dir + "/wice_dev.jsonl");
    synthetic_examples(*aligner, data_dir + "/dailynews_300.csv", data.synthetic);

    // Every (context window, response sentence) pair's features, computed once.
    const std::vector<RecordPairs> frank = record_pairs(*aligner, data.frank);
    const std::vector<RecordPairs> wice = record_pairs(*aligner, data.wice);
    if (mode == "train") {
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
    // Per set: its records and their pairs, and the training pairs of the other set (always
    // all of it).
    auto evaluate_set = [&](const std::vector<Record>& records, const std::vector<RecordPairs>& pairs,
                            const std::vector<RecordPairs>& other_pairs, const std::string& grouping) {
      const std::vector<int> fold = assign_folds(records, folds);
      std::vector<double> v2_scores(records.size());
      std::vector<int> v2_hits(records.size(), -1);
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
        const models::AlignmentScorer scorer(aligner, w);
        for (size_t i : test)
          if (!records[i].gold.empty())
            v2_hits[i] = best_in_gold(records[i], [&](const std::string& e, const std::string& c) {
              return scorer.score_texts(e, c);
            });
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
      // Which evidence sentence each scorer finds best for a supported claim, against the
      // gold support sets (WiCE only).
      const models::LexicalAlignmentScorer v1_scorer;
      std::vector<int> v1_hits, cov_hits, v2_kept;
      for (size_t i = 0; i < records.size(); ++i) {
        if (records[i].label != 1 || records[i].gold.empty()) continue;
        v2_kept.push_back(v2_hits[i]);
        v1_hits.push_back(best_in_gold(records[i], [&](const std::string& e, const std::string& c) {
          return v1_scorer.score_texts(e, c);
        }));
        cov_hits.push_back(best_in_gold(records[i], [&](const std::string& e, const std::string& c) {
          return aligner->coverage(e, c);
        }));
      }
      if (!v2_kept.empty())
        j["best_evidence_in_gold"] = {{"claims", v2_kept.size()},
                                      {"about", "supported claims with a gold support set: the share whose "
                                                "best-scored evidence sentence is in one"},
                                      {"v2", share(v2_kept)},
                                      {"v1", share(v1_hits)},
                                      {"coverage", share(cov_hits)}};
      return j;
    };
    result["frank_valid"] = evaluate_set(data.frank, frank, wice, "by article");
    result["wice_dev"] = evaluate_set(data.wice, wice, frank, "by claim (supported vs not supported)");
    // The figure the default builtin is chosen by (models::resolved_nli_model): each scorer's
    // held-out figures on both sets, the evidence-sentence share included, averaged.
    nlohmann::ordered_json mean;
    mean["about"] = "mean of FRANK's ROC-AUC, WiCE's ROC-AUC and WiCE's best_evidence_in_gold; the "
                    "default builtin scorer is the one ahead on it";
    for (const char* scorer : {"v1", "v2"}) {
      const auto& f = result["frank_valid"];
      const auto& w = result["wice_dev"];
      mean[scorer] = (f[scorer]["roc_auc"].get<double>() + w[scorer]["roc_auc"].get<double>() +
                      w["best_evidence_in_gold"][scorer].get<double>()) / 3.0;
    }
    mean["ahead"] = mean["v2"].get<double>() > mean["v1"].get<double>() ? "builtin-v2" : "builtin-v1";
    result["mean_held_out"] = mean;
    std::cout << result.dump(2) << "\n";
  } catch (const host::Error& e) {
    std::fprintf(stderr, "train_alignment: %s\n", e.what());
    return 1;
  }
  return 0;
}
