// Throughput of the text facilities.
//
// SentTokenize/Frank and NltkPunkt/Frank split the same corpus, the distinct contexts of
// faithfulness/frank_valid.csv; the second runs NLTK (Debian's python3-nltk) through
// nltk_punkt_throughput.py and reports `speedup` = our bytes per second / NLTK's. The tagger
// benchmarks count tokens per second on one thread: the tagger alone on the gold tokens of
// the EWT test split, and the whole pipeline (tokenizer + tagger) on the FRANK contexts; for
// German, French, Spanish, Portuguese and Dutch, the tagger on the gold words of the held-out
// split of its treebank and the pipeline on those sentences' texts (tests/data/ud/<code>/).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "perceptron.hpp"
#include "host/data_frame.hpp"
#include "text/pos.hpp"
#include "text/sentences.hpp"

namespace {

const std::string kFrank = std::string(LLM_METRICS_EVAL_DATA_DIR) + "/frank_valid.csv";

// The distinct contexts of the FRANK set, in file order.
const std::vector<std::string>& frank_contexts() {
  // Read once, on the first call, and kept for the whole program, so benchmarks can hold
  // references to it. Callers fetch it before their timed loop, which keeps the CSV parsing out of
  // the figures.
  static const std::vector<std::string> contexts = [] {
    std::vector<std::string> out;
    std::set<std::string> seen;
    const host::DataFrame table = host::read_csv(kFrank);
    // The set only decides whether a context is new; the vector keeps the file order, which
    // iterating the set would lose.
    for (const host::Value& c : table.column("context"))
      if (seen.insert(c.as_text()).second) out.push_back(c.as_text());
    return out;
  }();
  return contexts;
}

// Counts bytes, not characters: in UTF-8 an accented letter adds two or more.
size_t total_bytes(const std::vector<std::string>& texts) {
  size_t n = 0;
  for (const auto& t : texts) n += t.size();
  return n;
}

// Set by BM_SentTokenize_Frank and read by BM_NltkPunkt_Frank, so the first must be registered and
// run earlier. Zero means it did not run, for example because a filter left it out, and then no
// speedup is reported.
double g_our_bytes_per_second = 0;

void BM_SentTokenize_Frank(benchmark::State& state) {
  const auto& texts = frank_contexts();
  text::sent_tokenize("Warm up. The parameters load here.");
  size_t sentences = 0;
  // Timed by hand as well, because the rate has to be handed to the NLTK benchmark. The library
  // may call this function several times with growing iteration counts; the last call's rate is
  // the one that stays.
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    for (const auto& t : texts) sentences += text::sent_tokenize(t).size();
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double bytes = static_cast<double>(total_bytes(texts)) * static_cast<double>(state.iterations());
  g_our_bytes_per_second = bytes / seconds;
  benchmark::DoNotOptimize(sentences);
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["texts"] = static_cast<double>(texts.size());
}
BENCHMARK(BM_SentTokenize_Frank)->Unit(benchmark::kMillisecond);

void BM_NltkPunkt_Frank(benchmark::State& state) {
  // The quotes keep a path with spaces as one argument. Error output is dropped, so a failing
  // script shows up only through its exit status or empty output.
  const std::string cmd = "/usr/bin/python3 '" + std::string(LLM_METRICS_SOURCE_DIR) +
                          "/bench/text/nltk_punkt_throughput.py' '" + LLM_METRICS_SOURCE_DIR + "' '" +
                          kFrank + "' 3 2>/dev/null";
  for (auto _ : state) {
    FILE* pipe = ::popen(cmd.c_str(), "r");
    std::string out;
    char buf[512];
    while (pipe != nullptr && std::fgets(buf, sizeof buf, pipe) != nullptr) out += buf;
    // A pipe that could not be opened counts as status -1 and so takes the same skip branch as a
    // failing script.
    const int status = pipe != nullptr ? ::pclose(pipe) : -1;
    if (status != 0 || out.empty()) {
      state.SkipWithError("NLTK is not available (Debian package python3-nltk)");
      return;
    }
    const auto j = nlohmann::json::parse(out);
    const double seconds = j["seconds"].get<double>();
    // The script's own measurement is the iteration time, not the wall time around popen.
    // UseManualTime in the registration makes the library use it.
    state.SetIterationTime(seconds);
    const double bytes = j["bytes"].get<double>();
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    // With our rate at 50 MB/s and the script reporting 10 MB in 2 s, that is 50 / 5 = 10.
    if (g_our_bytes_per_second > 0) state.counters["speedup"] = g_our_bytes_per_second / (bytes / seconds);
  }
}
BENCHMARK(BM_NltkPunkt_Frank)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// The EWT test split as sentences of gold tokens.
const std::vector<std::vector<std::string>>& ewt_test_sentences() {
  static const std::vector<std::vector<std::string>> sentences = [] {
    // Starts with one empty sentence so that out.back() is valid from the first token line on. A
    // blank line opens another only when the current one has tokens, so repeated blank lines add
    // nothing; the empty one left at the end is popped after the loop.
    std::vector<std::vector<std::string>> out(1);
    std::ifstream in(std::string(LLM_METRICS_TEST_DATA_DIR) + "/ud-english-ewt/en_ewt-ud-test.conllu");
    for (std::string line; std::getline(in, line);) {
      if (line.empty()) {
        if (!out.back().empty()) out.emplace_back();
        continue;
      }
      if (line[0] == '#') continue;
      const size_t tab = line.find('\t');
      const std::string id = line.substr(0, tab);
      // Keeps plain word lines only. In CoNLL-U, ids such as 1-2 (a multiword token) and 8.1 (an
      // empty node) are not words of their own, and keeping the ranges would count their text
      // twice.
      if (id.find_first_not_of("0123456789") != std::string::npos) continue;
      const size_t tab2 = line.find('\t', tab + 1);
      // The second column is the word form: in "3\tdogs\tdog" the tabs are at 1 and 6, so four
      // characters from position 2 give "dogs".
      out.back().push_back(line.substr(tab + 1, tab2 - tab - 1));
    }
    if (out.back().empty()) out.pop_back();
    return out;
  }();
  return sentences;
}

void BM_Tagger_EwtTest(benchmark::State& state) {
  const auto tagger = text::detail::PerceptronTagger::load(
      std::string(LLM_METRICS_SOURCE_DIR) + "/data/tagger/en_core_web_sm.bin");
  std::vector<std::vector<std::string_view>> sentences;
  size_t tokens = 0;
  for (const auto& s : ewt_test_sentences()) {
    // The views point into the static sentences, which outlive the benchmark. Building them here
    // keeps the conversion out of the timing.
    sentences.emplace_back(s.begin(), s.end());
    tokens += s.size();
  }
  for (auto _ : state) {
    for (const auto& s : sentences) {
      // Both steps are timed: the universal tags are derived from the words together with the tags
      // just predicted.
      const auto tags = tagger.tag(s);
      benchmark::DoNotOptimize(tagger.upos_sequence(s, tags));
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(tokens) * state.iterations());
}
BENCHMARK(BM_Tagger_EwtTest)->Unit(benchmark::kMillisecond);

void BM_Pipeline_Frank(benchmark::State& state) {
  const auto nlp = text::load_pipeline("en_core_web_sm");
  const auto& texts = frank_contexts();
  size_t tokens = 0;
  // An untimed pass counts the tokens the pipeline itself produces, which is what the items per
  // second refer to. It also runs each text once before timing starts.
  for (const auto& t : texts) tokens += nlp->tag(t).size();
  for (auto _ : state) {
    for (const auto& t : texts) benchmark::DoNotOptimize(nlp->tag(t));
  }
  state.SetItemsProcessed(static_cast<int64_t>(tokens) * state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(total_bytes(texts)) * state.iterations());
}
BENCHMARK(BM_Pipeline_Frank)->Unit(benchmark::kMillisecond);

// Latency of one short answer, including the single-fact check on its tags. An item here is a
// whole answer, not a token.
void BM_Pipeline_ShortAnswer(benchmark::State& state) {
  const auto nlp = text::load_pipeline("en_core_web_sm");
  for (auto _ : state) benchmark::DoNotOptimize(text::is_single_fact(nlp->tag("in New York City")));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Pipeline_ShortAnswer);

// The held-out sentences of a language: gold words and the `# text =` lines.
struct HeldOut {
  // One inner vector per sentence. The texts are collected independently from the comment lines,
  // so nothing here ensures that words[i] and texts[i] match.
  std::vector<std::vector<std::string>> words;
  std::vector<std::string> texts;
};

HeldOut held_out(text::Language language) {
  HeldOut h;
  // Same scheme as in ewt_test_sentences: there is a current sentence at any time, and a trailing
  // empty one is dropped at the end.
  h.words.emplace_back();
  std::ifstream in(std::string(LLM_METRICS_TEST_DATA_DIR) + "/ud/" +
                   std::string(text::language_info(language).code) + "/heldout.conllu");
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) {
      if (!h.words.back().empty()) h.words.emplace_back();
      continue;
    }
    // Must come before the '#' check below, which skips the line. The prefix is 9 characters long,
    // so "# text = Hallo." yields "Hallo."; keys such as "# text_en" do not match.
    if (line.rfind("# text = ", 0) == 0) h.texts.push_back(line.substr(9));
    if (line[0] == '#') continue;
    const size_t tab = line.find('\t');
    if (line.substr(0, tab).find_first_not_of("0123456789") != std::string::npos) continue;
    const size_t tab2 = line.find('\t', tab + 1);
    h.words.back().push_back(line.substr(tab + 1, tab2 - tab - 1));
  }
  if (h.words.back().empty()) h.words.pop_back();
  return h;
}

// The benchmark argument is an index into this array, so the DenseRange(0, 4) of the three
// registrations below has to follow its length.
constexpr text::Language kTagged[] = {text::Language::german, text::Language::french,
                                      text::Language::spanish, text::Language::portuguese,
                                      text::Language::dutch};

void BM_Tagger_HeldOut(benchmark::State& state) {
  const text::Language language = kTagged[state.range(0)];
  // The argument appears in the output as a bare index; the label shows which language it stands
  // for.
  state.SetLabel(std::string(text::language_info(language).code));
  const HeldOut h = held_out(language);
  const auto nlp = text::load_pipeline(language);
  std::vector<std::vector<std::string_view>> sentences;
  size_t tokens = 0;
  for (const auto& s : h.words) {
    // These views point into h, which therefore has to stay alive and unchanged until the loop is
    // done.
    sentences.emplace_back(s.begin(), s.end());
    tokens += s.size();
  }
  for (auto _ : state) {
    for (const auto& s : sentences) benchmark::DoNotOptimize(nlp->tag_words(s));
  }
  state.SetItemsProcessed(static_cast<int64_t>(tokens) * state.iterations());
}
BENCHMARK(BM_Tagger_HeldOut)->DenseRange(0, 4)->Unit(benchmark::kMillisecond);

void BM_Pipeline_HeldOutText(benchmark::State& state) {
  const text::Language language = kTagged[state.range(0)];
  state.SetLabel(std::string(text::language_info(language).code));
  const HeldOut h = held_out(language);
  const auto nlp = text::load_pipeline(language);
  size_t tokens = 0;
  // Counts the pipeline's own tokens, which can differ from the gold word count used by
  // BM_Tagger_HeldOut, so the two item rates need not share a base.
  for (const auto& t : h.texts) tokens += nlp->tag(t).size();
  for (auto _ : state) {
    for (const auto& t : h.texts) benchmark::DoNotOptimize(nlp->tag(t));
  }
  state.SetItemsProcessed(static_cast<int64_t>(tokens) * state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(total_bytes(h.texts)) * state.iterations());
}
BENCHMARK(BM_Pipeline_HeldOutText)->DenseRange(0, 4)->Unit(benchmark::kMillisecond);

void BM_SentTokenize_HeldOutText(benchmark::State& state) {
  const text::Language language = kTagged[state.range(0)];
  state.SetLabel(std::string(text::language_info(language).code));
  HeldOut h = held_out(language);
  std::string corpus;
  // Joins the sentences into one text so that the splitter has boundaries to find. The added
  // spaces count towards the bytes, and each iteration is a single call on the whole corpus,
  // unlike the one call per context in BM_SentTokenize_Frank.
  for (const auto& t : h.texts) corpus += t + ' ';
  for (auto _ : state) benchmark::DoNotOptimize(text::sent_tokenize(corpus, language));
  state.SetBytesProcessed(static_cast<int64_t>(corpus.size()) * state.iterations());
}
BENCHMARK(BM_SentTokenize_HeldOutText)->DenseRange(0, 4)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
