// train_tagger: trains the averaged perceptron tagger of a part-of-speech pipeline on
// UD treebanks given by path and writes a model file as shipped in data/tagger/.
//
//   train_tagger --train en_ewt-ud-train.conllu.gz --dev en_ewt-ud-dev.conllu
//                --test en_ewt-ud-test.conllu --out data/tagger/en_core_web_sm.bin
//   train_tagger --language de --tagset upos --train de_gsd-ud-dev.conllu.gz
//                --hold-out 5 --hold-out-file heldout.conllu --out data/tagger/de_core_news_sm.bin
//
// --tagset xpos (the default) trains on the XPOS column, which must be a real tag set (Penn
// for English); each XPOS tag gets the Universal POS tag of the Penn table, or for another
// tag set the UPOS it has most often in training. --tagset upos trains on the UPOS column
// itself, for treebanks whose XPOS is empty or too fine for the data. --train may be given
// more than once. --hold-out N keeps every Nth sentence of the training files out of
// training (the 5th, 10th, ...) and reports accuracy on them; --hold-out-file writes those
// sentences, lines as read, as CoNLL-U.
//
// Training follows Honnibal's greedy averaged perceptron as NLTK implements it (tag
// dictionary for frequent unambiguous words, the tagger's own previous guesses as history,
// sentences shuffled between iterations with a fixed seed, so a run is reproducible). The
// averaged weights are pruned and quantised to int16 to keep the file small. The Penn tags
// map to Universal POS tags by the usual table, refined by word-specific exceptions where
// the treebank's UPOS column is consistent for a word and differs from the table (the
// auxiliaries "is", "was", "will" are AUX, the complementisers "that", "if" are SCONJ).
// Accuracy on the dev and test files is printed at the end.
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "host/errors.hpp"
#include "perceptron.hpp"

namespace {

using text::detail::FeatureContext;
using text::detail::PerceptronTagger;
using text::detail::TaggerModelData;
using text::detail::WeightEntry;

struct Sentence {
  std::vector<std::string> words, xpos, upos;
  std::string lines;  // the sentence's CoNLL-U lines as read, comments included
};

// CoNLL-U words (integer ids only: multiword token lines and empty nodes are skipped).
std::vector<Sentence> read_conllu(const std::string& path) {
  gzFile f = gzopen(path.c_str(), "rb");
  if (f == nullptr) throw host::ImportError("cannot open " + path);
  std::vector<Sentence> out;
  Sentence cur;
  std::string line;
  char buf[1 << 16];
  auto flush_line = [&] {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) {
      if (!cur.words.empty()) out.push_back(std::move(cur));
      cur = Sentence{};
      return;
    }
    cur.lines += line;
    cur.lines += '\n';
    if (line[0] == '#') return;
    std::vector<std::string> cols;
    size_t p = 0;
    while (true) {
      const size_t t = line.find('\t', p);
      cols.push_back(line.substr(p, t == std::string::npos ? std::string::npos : t - p));
      if (t == std::string::npos) break;
      p = t + 1;
    }
    if (cols.size() != 10) throw host::ValueError(path + ": line without 10 columns: " + line);
    if (cols[0].find_first_not_of("0123456789") != std::string::npos) return;
    cur.words.push_back(cols[1]);
    cur.upos.push_back(cols[3]);
    cur.xpos.push_back(cols[4]);
  };
  while (gzgets(f, buf, sizeof buf) != nullptr) {
    line += buf;
    if (!line.empty() && line.back() == '\n') {
      line.pop_back();
      flush_line();
      line.clear();
    }
  }
  if (!line.empty()) flush_line();
  line.clear();
  flush_line();
  gzclose(f);
  return out;
}

// The usual Penn Treebank to Universal POS table (spaCy's English tag map, with UD's AUX
// for modals and PRON for possessive pronouns).
const std::map<std::string, std::string> kPennToUpos = {
    {"$", "SYM"},     {"''", "PUNCT"},  {",", "PUNCT"},   {"-LRB-", "PUNCT"}, {"-RRB-", "PUNCT"},
    {".", "PUNCT"},   {":", "PUNCT"},   {"ADD", "X"},     {"AFX", "ADJ"},     {"CC", "CCONJ"},
    {"CD", "NUM"},    {"DT", "DET"},    {"EX", "PRON"},   {"FW", "X"},        {"GW", "X"},
    {"HYPH", "PUNCT"}, {"IN", "ADP"},   {"JJ", "ADJ"},    {"JJR", "ADJ"},     {"JJS", "ADJ"},
    {"LS", "X"},      {"MD", "AUX"},    {"NFP", "PUNCT"}, {"NIL", "X"},       {"NN", "NOUN"},
    {"NNP", "PROPN"}, {"NNPS", "PROPN"}, {"NNS", "NOUN"}, {"PDT", "DET"},     {"POS", "PART"},
    {"PRP", "PRON"},  {"PRP$", "PRON"}, {"RB", "ADV"},    {"RBR", "ADV"},     {"RBS", "ADV"},
    {"RP", "ADP"},    {"SYM", "SYM"},   {"TO", "PART"},   {"UH", "INTJ"},     {"VB", "VERB"},
    {"VBD", "VERB"},  {"VBG", "VERB"},  {"VBN", "VERB"},  {"VBP", "VERB"},    {"VBZ", "VERB"},
    {"WDT", "DET"},   {"WP", "PRON"},   {"WP$", "PRON"},  {"WRB", "ADV"},     {"XX", "X"},
    {"``", "PUNCT"},
};

struct Param {
  uint8_t tag;
  float w = 0;
  double total = 0;
  int stamp = 0;
};

class Trainer {
 public:
  explicit Trainer(size_t n_tags) : n_tags_(n_tags) {}

  int predict(const std::vector<uint64_t>& feats, std::vector<float>& scores) const {
    std::fill(scores.begin(), scores.end(), 0.0F);
    for (uint64_t f : feats) {
      auto it = weights_.find(f);
      if (it == weights_.end()) continue;
      for (const Param& p : it->second) scores[p.tag] += p.w;
    }
    int best = 0;
    for (size_t t = 1; t < scores.size(); ++t) {
      if (scores[t] > scores[static_cast<size_t>(best)]) best = static_cast<int>(t);
    }
    return best;
  }

  void update(int truth, int guess, const std::vector<uint64_t>& feats) {
    ++i_;
    if (truth == guess) return;
    for (uint64_t f : feats) {
      auto& params = weights_[f];
      bump(params, truth, 1.0F);
      bump(params, guess, -1.0F);
    }
  }

  // Averaged weights, pruned below `min_abs`, quantised with one scale.
  std::vector<std::pair<uint64_t, std::vector<WeightEntry>>> finalize(double min_abs) {
    std::vector<std::pair<uint64_t, std::vector<std::pair<uint8_t, double>>>> avg;
    double max_abs = 0;
    for (auto& [f, params] : weights_) {
      std::vector<std::pair<uint8_t, double>> kept;
      for (Param& p : params) {
        p.total += static_cast<double>(i_ - p.stamp) * p.w;
        p.stamp = i_;
        const double a = p.total / i_;
        if (std::fabs(a) >= min_abs) kept.emplace_back(p.tag, a);
        max_abs = std::max(max_abs, std::fabs(a));
      }
      if (!kept.empty()) avg.emplace_back(f, std::move(kept));
    }
    const double scale = max_abs / 32767.0;
    std::vector<std::pair<uint64_t, std::vector<WeightEntry>>> out;
    for (auto& [f, kept] : avg) {
      std::vector<WeightEntry> q;
      for (auto [tag, a] : kept) {
        const long v = std::lround(a / scale);
        if (v != 0) q.push_back(WeightEntry{tag, static_cast<int16_t>(v)});
      }
      std::sort(q.begin(), q.end(), [](const WeightEntry& x, const WeightEntry& y) { return x.tag < y.tag; });
      if (!q.empty()) out.emplace_back(f, std::move(q));
    }
    std::sort(out.begin(), out.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
    return out;
  }

  size_t n_features() const { return weights_.size(); }

 private:
  void bump(std::vector<Param>& params, int tag, float v) {
    Param* p = nullptr;
    for (Param& q : params) {
      if (q.tag == tag) p = &q;
    }
    if (p == nullptr) {
      params.push_back(Param{static_cast<uint8_t>(tag)});
      p = &params.back();
      p->stamp = i_;
    }
    p->total += static_cast<double>(i_ - p->stamp) * p->w;
    p->stamp = i_;
    p->w += v;
  }

  size_t n_tags_;
  int i_ = 0;
  std::unordered_map<uint64_t, std::vector<Param>> weights_;
};

std::string tag_or_pad(const std::vector<std::string>& tags, int id) {
  if (id == -1) return std::string(text::detail::kStart1);
  if (id == -2) return std::string(text::detail::kStart2);
  return tags[static_cast<size_t>(id)];
}

struct Eval {
  size_t n = 0, xpos_ok = 0, upos_ok = 0, mapped_gold_ok = 0;
  std::map<std::string, size_t> tp, pred, gold;
  std::map<std::string, size_t> confusions;  // "gold -> predicted"
};

// The UPOS tags the pipeline gives: the English pipeline refines the table by its context
// rules, the others take the table and the word exceptions as they are.
std::vector<std::string_view> upos_of(const PerceptronTagger& tagger, bool english,
                                      const std::vector<std::string_view>& words,
                                      const std::vector<int>& tags) {
  if (english) return tagger.upos_sequence(words, tags);
  std::vector<std::string_view> out;
  for (size_t i = 0; i < words.size(); ++i) out.emplace_back(tagger.upos(words[i], tags[i]));
  return out;
}

Eval evaluate(const PerceptronTagger& tagger, bool english, const std::vector<Sentence>& data) {
  Eval e;
  for (const Sentence& s : data) {
    std::vector<std::string_view> words(s.words.begin(), s.words.end());
    const std::vector<int> tags = tagger.tag(words);
    const std::vector<std::string_view> mapped = upos_of(tagger, english, words, tags);
    std::vector<int> gold_tags;
    for (const std::string& x : s.xpos) {
      for (size_t t = 0; t < tagger.data().tags.size(); ++t) {
        if (tagger.data().tags[t] == x) gold_tags.push_back(static_cast<int>(t));
      }
    }
    // A gold tag unseen in training has no id; its word counts as mapped wrongly.
    if (gold_tags.size() != words.size()) gold_tags.assign(words.size(), 0);
    const std::vector<std::string_view> gold_mapped = upos_of(tagger, english, words, gold_tags);
    for (size_t i = 0; i < words.size(); ++i) {
      const std::string upos(mapped[i]);
      e.mapped_gold_ok += gold_mapped[i] == s.upos[i];
      ++e.n;
      e.xpos_ok += tagger.tag_name(tags[i]) == s.xpos[i];
      e.upos_ok += upos == s.upos[i];
      ++e.pred[upos];
      ++e.gold[s.upos[i]];
      if (upos == s.upos[i]) {
        ++e.tp[upos];
      } else {
        ++e.confusions[s.upos[i] + " -> " + upos + " (" + s.xpos[i] + " -> " + tagger.tag_name(tags[i]) + ")"];
      }
    }
  }
  return e;
}

void report(const char* name, const Eval& e) {
  std::printf("%s: %zu tokens, XPOS accuracy %.2f%%, UPOS accuracy %.2f%%\n", name, e.n,
              100.0 * static_cast<double>(e.xpos_ok) / static_cast<double>(e.n),
              100.0 * static_cast<double>(e.upos_ok) / static_cast<double>(e.n));
  std::printf("  UPOS accuracy of the mapping applied to the gold XPOS tags %.2f%%\n",
              100.0 * static_cast<double>(e.mapped_gold_ok) / static_cast<double>(e.n));
  if (std::getenv("TRAIN_TAGGER_CONFUSIONS") != nullptr) {
    std::vector<std::pair<size_t, std::string>> c;
    for (const auto& [k, v] : e.confusions) c.emplace_back(v, k);
    std::sort(c.rbegin(), c.rend());
    for (size_t i = 0; i < c.size() && i < 40; ++i) std::printf("    %5zu %s\n", c[i].first, c[i].second.c_str());
  }
  for (const char* t : {"PROPN", "ADP", "DET", "PRON", "AUX", "SCONJ", "NOUN", "VERB"}) {
    auto get = [](const std::map<std::string, size_t>& m, const char* k) {
      auto it = m.find(k);
      return it == m.end() ? 0.0 : static_cast<double>(it->second);
    };
    std::printf("  %-6s precision %.2f%% recall %.2f%%\n", t, 100.0 * get(e.tp, t) / get(e.pred, t),
                100.0 * get(e.tp, t) / get(e.gold, t));
  }
}

std::string lower_ascii(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return s;
}

int run(int argc, char** argv) {
  std::map<std::string, std::string> opt = {{"--iterations", "8"}, {"--min-weight", "0.05"},
                                         {"--dict-min-count", "20"},
                                         {"--class-min-count", "3"}, {"--language", "en"},
                                         {"--tagset", "xpos"}, {"--hold-out", "0"}};
  std::vector<std::string> train_files;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--train") {
      train_files.emplace_back(argv[i + 1]);
    } else {
      opt[argv[i]] = argv[i + 1];
    }
  }
  if (train_files.empty() || opt.count("--out") == 0 ||
      (opt["--tagset"] != "xpos" && opt["--tagset"] != "upos")) {
    std::cerr << "usage: train_tagger --train FILE [--train FILE ...] --out FILE [--dev FILE]"
                 " [--test FILE] [--language CODE] [--tagset xpos|upos] [--hold-out N"
                 " [--hold-out-file FILE]] [--iterations N] [--min-weight W]"
                 " [--dict-min-count N] [--class-min-count N]\n";
    return 2;
  }
  const bool english = opt["--language"] == "en";
  const size_t hold_out = std::stoul(opt["--hold-out"]);
  std::vector<Sentence> train, held_out;
  for (const std::string& file : train_files) {
    for (Sentence& s : read_conllu(file)) {
      if (opt["--tagset"] == "upos") s.xpos = s.upos;
      const size_t k = train.size() + held_out.size() + 1;
      (hold_out > 0 && k % hold_out == 0 ? held_out : train).push_back(std::move(s));
    }
  }
  if (opt.count("--hold-out-file") != 0) {
    std::ofstream out(opt["--hold-out-file"], std::ios::binary);
    for (const Sentence& s : held_out) out << s.lines << '\n';
    if (!out) throw host::ImportError("cannot write " + opt["--hold-out-file"]);
  }
  const int iterations = std::stoi(opt["--iterations"]);

  // Tag set and tag dictionary (NLTK: seen at least 20 times, one tag at least 97% of them).
  std::set<std::string> tagset;
  std::unordered_map<std::string, std::map<std::string, int>> word_tags;
  std::map<std::pair<std::string, std::string>, std::map<std::string, int>> upos_counts;
  for (const Sentence& s : train) {
    for (size_t i = 0; i < s.words.size(); ++i) {
      tagset.insert(s.xpos[i]);
      ++word_tags[s.words[i]][s.xpos[i]];
      ++upos_counts[{s.xpos[i], lower_ascii(s.words[i])}][s.upos[i]];
    }
  }
  // Another tag set than Penn: each tag's UPOS is the one it has most often.
  std::map<std::string, std::string> majority_upos;
  {
    std::map<std::string, std::map<std::string, int>> counts;
    for (const Sentence& s : train) {
      for (size_t i = 0; i < s.words.size(); ++i) ++counts[s.xpos[i]][s.upos[i]];
    }
    for (const auto& [tag, c] : counts) {
      int best = 0;
      for (const auto& [u, n] : c) {
        if (n > best) best = n, majority_upos[tag] = u;
      }
    }
  }
  TaggerModelData model;
  model.tags.assign(tagset.begin(), tagset.end());
  std::map<std::string, int> tag_id;
  for (size_t i = 0; i < model.tags.size(); ++i) {
    tag_id[model.tags[i]] = static_cast<int>(i);
    if (english) {
      auto it = kPennToUpos.find(model.tags[i]);
      model.tag_upos.push_back(it == kPennToUpos.end() ? "X" : it->second);
    } else {
      model.tag_upos.push_back(majority_upos[model.tags[i]]);
    }
  }
  std::unordered_map<std::string, int> tag_dict;
  const int dict_min = std::stoi(opt["--dict-min-count"]);
  for (const auto& [word, counts] : word_tags) {
    int total = 0, best = 0;
    std::string best_tag;
    for (const auto& [t, c] : counts) {
      total += c;
      if (c > best) best = c, best_tag = t;
    }
    if (total >= dict_min && static_cast<double>(best) / total >= 0.97) tag_dict[word] = tag_id[best_tag];
  }
  for (const auto& [word, t] : tag_dict) model.tag_dict.emplace_back(word, static_cast<uint8_t>(t));
  std::sort(model.tag_dict.begin(), model.tag_dict.end());

  // Word-specific UPOS exceptions: at least 3 occurrences, a clear majority unlike the table.
  for (const auto& [key, counts] : upos_counts) {
    int total = 0, best = 0;
    std::string best_upos;
    for (const auto& [u, c] : counts) {
      total += c;
      if (c > best) best = c, best_upos = u;
    }
    const std::string& base = model.tag_upos[static_cast<size_t>(tag_id[key.first])];
    // Proper-noun tags always give PROPN: the treebank's ADJ for "New" in "New York" is a
    // convention the single-fact check must not inherit.
    if (base == "PROPN") continue;
    if (total >= 3 && best_upos != base && 2 * best > total) {
      model.upos_exceptions.emplace_back(static_cast<uint8_t>(tag_id[key.first]), key.second, best_upos);
    }
  }

  // Ambiguity classes of the words seen at least --class-min-count times.
  text::detail::AmbiguityLexicon lexicon;
  {
    const int class_min = std::stoi(opt["--class-min-count"]);
    std::unordered_map<std::string, std::map<std::string, int>> norm_tags;
    for (const Sentence& s : train) {
      for (size_t i = 0; i < s.words.size(); ++i) ++norm_tags[text::detail::normalize_word(s.words[i])][s.xpos[i]];
    }
    for (const auto& [word, counts] : norm_tags) {
      int total = 0;
      for (const auto& [t, c] : counts) total += c;
      if (total < class_min) continue;
      std::string cls;
      for (const auto& [t, c] : counts) {
        if (!cls.empty()) cls += '|';
        cls += t;
      }
      lexicon.emplace(word, cls);
      model.ambiguity.emplace_back(word, cls);
    }
    std::sort(model.ambiguity.begin(), model.ambiguity.end());
  }

  Trainer trainer(model.tags.size());
  std::vector<size_t> order(train.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::mt19937_64 rng(20261222);
  FeatureContext ctx;
  std::vector<uint64_t> feats;
  std::vector<float> scores(model.tags.size());
  std::string scratch;
  for (int it = 0; it < iterations; ++it) {
    size_t correct = 0, total = 0;
    for (size_t si : order) {
      const Sentence& s = train[si];
      std::vector<std::string_view> words(s.words.begin(), s.words.end());
      ctx.reset(words, lexicon);
      int prev = -1, prev2 = -2;
      for (size_t i = 0; i < words.size(); ++i) {
        const int truth = tag_id[s.xpos[i]];
        int guess;
        auto d = tag_dict.find(s.words[i]);
        if (d != tag_dict.end()) {
          guess = d->second;
        } else {
          text::detail::extract_features(ctx, i, tag_or_pad(model.tags, prev), tag_or_pad(model.tags, prev2),
                                         scratch, feats);
          guess = trainer.predict(feats, scores);
          trainer.update(truth, guess, feats);
        }
        correct += guess == truth;
        ++total;
        prev2 = prev;
        prev = guess;
      }
    }
    std::printf("iteration %d: %.2f%% of training tokens right, %zu features\n", it + 1,
                100.0 * static_cast<double>(correct) / static_cast<double>(total), trainer.n_features());
    // Fisher-Yates with the engine's raw output, so the order is the same on every platform.
    for (size_t i = order.size(); i > 1; --i) std::swap(order[i - 1], order[rng() % i]);
  }
  model.features = trainer.finalize(std::stod(opt["--min-weight"]));

  // Self-test sentences for the loader: the model's own answers on two fixed sentences.
  {
    PerceptronTagger probe(model);
    std::vector<std::vector<std::string>> probes = {
        {"The", "capital", "of", "France", "is", "Paris", "."},
        {"She", "did", "n't", "visit", "New", "York", "in", "1889", "."}};
    // Another language checks itself on its own first training sentences.
    if (!english) probes = {train.at(0).words, train.at(1).words};
    for (const std::vector<std::string>& words : probes) {
      std::vector<std::string_view> views(words.begin(), words.end());
      std::vector<std::string> tags;
      for (int t : probe.tag(views)) tags.push_back(probe.tag_name(t));
      model.self_test.emplace_back(words, tags);
    }
  }
  const std::string bytes = text::detail::serialize_model(model);
  {
    std::ofstream out(opt["--out"], std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw host::ImportError("cannot write " + opt["--out"]);
  }
  std::printf("wrote %s: %zu bytes, %zu tags, %zu features, %zu dictionary words, %zu UPOS exceptions\n",
              opt["--out"].c_str(), bytes.size(), model.tags.size(), model.features.size(),
              model.tag_dict.size(), model.upos_exceptions.size());

  const PerceptronTagger tagger = PerceptronTagger::load(opt["--out"]);
  auto column = [&](std::vector<Sentence> data) {
    if (opt["--tagset"] == "upos") {
      for (Sentence& s : data) s.xpos = s.upos;
    }
    return data;
  };
  if (!held_out.empty()) report("held-out", evaluate(tagger, english, held_out));
  for (const char* split : {"--dev", "--test"}) {
    if (opt.count(split) != 0) report(split + 2, evaluate(tagger, english, column(read_conllu(opt[split]))));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "train_tagger: " << e.what() << '\n';
    return 1;
  }
}
