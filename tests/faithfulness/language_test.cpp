// The "language" setting of the faithfulness metric: responses and contexts are split by that
// language's Punkt parameters and the single-fact check tags with that language's tagger;
// English stays the default. Through the metric and through the tool.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "faithfulness/veltrane.hpp"
#include "host/data_frame.hpp"
#include "host/errors.hpp"
#include "recording_scorer.hpp"
#include "text/language.hpp"
#include "text/pos.hpp"
#include "text/sentences.hpp"
#include "tool_process.hpp"

namespace mf = metrics::faithfulness;
using faithfulness_test::RecordingScorer;
using host::Value;

namespace {

// Two sentences for German Punkt ("Nr." is a German abbreviation), three for English.
constexpr const char* kResponse = "Siehe Nr. 5 im Fahrplan. Der Zug kam an.";
constexpr const char* kContext = "Der Zug fuhr nach Berlin. Siehe Nr. 5 im Fahrplan.";

host::DataFrame table(std::vector<std::pair<std::string, std::string>> columns) {
  host::DataFrame df;
  for (auto& [name, cell] : columns) df.add_column(name, std::vector<Value>{Value(cell)});
  return df;
}

Value config_with(Value language, const RecordingScorer& scorer, bool row_scoring = true) {
  Value faithfulness = Value::map({{"use_nlp_model", row_scoring}, {"ngrams", 1},
                                   {"scoring_fn", Value(scorer.fn())}});
  Value config = Value::map({{"context_columns", Value::list({Value("context")})},
                             {"question_column", "question"},
                             {"rag", Value::map({{"faithfulness", faithfulness}})}});
  if (!language.is_absent()) config["language"] = language;
  return config;
}

// The hypotheses (second part of each pair text) the scoring function was called with.
std::vector<std::string> hypotheses(const RecordingScorer& scorer) {
  std::vector<std::string> out;
  for (const std::string& call : scorer.calls()) {
    const size_t sep = call.find("', '");
    std::string h = call.substr(sep + 4, call.size() - sep - 4 - 2);
    if (std::find(out.begin(), out.end(), h) == out.end()) out.push_back(h);
  }
  return out;
}

std::vector<std::string> score(Value language, const std::string& response, const std::string& question) {
  RecordingScorer scorer;
  mf::Veltrane metric(config_with(language, scorer), Value("rag"), Value::list({Value("r1")}));
  host::DataFrame sources = table({{"context", kContext}, {"question", question}});
  metric.compute(sources, table({{"response", response}}));
  return hypotheses(scorer);
}

TEST(FaithfulnessLanguage, GermanRecordIsSplitByGermanPunkt) {
  const auto german = text::sent_tokenize(kResponse, text::Language::german);
  ASSERT_EQ(german, (std::vector<std::string>{"Siehe Nr. 5 im Fahrplan.", "Der Zug kam an."}));
  ASSERT_NE(german, text::sent_tokenize(kResponse));
  EXPECT_EQ(score(Value("de"), kResponse, "Was steht dort?"), german);
  EXPECT_EQ(score(Value("German"), kResponse, "Was steht dort?"), german);
  // English by default, as before the setting existed.
  EXPECT_EQ(score(Value(), kResponse, "Was steht dort?"), text::sent_tokenize(kResponse));
}

// "nach Berlin" is a single fact for the German tagger (ADP PROPN), not for the English one,
// which takes "nach" for a noun: only in German does the question go in front.
TEST(FaithfulnessLanguage, GermanSingleFactIsDecidedByTheGermanTagger) {
  ASSERT_TRUE(text::is_single_fact(text::load_pipeline(text::Language::german)->tag("nach Berlin")));
  ASSERT_FALSE(text::is_single_fact(text::load_pipeline(text::Language::english)->tag("nach Berlin")));
  const std::string prefixed = "Wohin fuhr der Zug? nach Berlin";
  const auto german = score(Value("de"), "nach Berlin", "Wohin fuhr der Zug?");
  EXPECT_NE(std::find(german.begin(), german.end(), prefixed), german.end());
  EXPECT_EQ(score(Value(), "nach Berlin", "Wohin fuhr der Zug?"), std::vector<std::string>{"nach Berlin"});
}

TEST(FaithfulnessLanguage, TheMetricSettingWinsOverTheGeneralOne) {
  RecordingScorer scorer;
  Value config = config_with(Value("en"), scorer);
  config["rag"]["faithfulness"]["language"] = "de";
  mf::Veltrane metric(config, Value("rag"), Value::list({Value("r1")}));
  EXPECT_EQ(metric.language, Value("de"));
  host::DataFrame sources = table({{"context", kContext}, {"question", "q"}});
  metric.compute(sources, table({{"response", kResponse}}));
  EXPECT_EQ(hypotheses(scorer), text::sent_tokenize(kResponse, text::Language::german));
}

TEST(FaithfulnessLanguage, BadLanguagesAreRefusedWhenTheMetricIsBuilt) {
  RecordingScorer scorer;
  try {
    mf::Veltrane metric(config_with(Value("xx"), scorer), Value("rag"));
    ADD_FAILURE() << "no error";
  } catch (const host::ValueError& e) {
    EXPECT_EQ(std::string(e.what()), "unknown language 'xx'; known languages: " + text::known_languages());
  }
  EXPECT_THROW(mf::Veltrane(config_with(Value(7), scorer), Value("rag")), host::TypeError);
  // Italian has sentences only: row scoring needs a tagger, record scoring does not.
  try {
    mf::Veltrane metric(config_with(Value("it"), scorer), Value("rag"));
    ADD_FAILURE() << "no error";
  } catch (const host::ValueError& e) {
    EXPECT_NE(std::string(e.what()).find("none for italian (it); languages with a tagger: de, en, es, fr, nl, pt"),
              std::string::npos)
        << e.what();
  }
  EXPECT_NO_THROW(mf::Veltrane(config_with(Value("it"), scorer, /*row_scoring=*/false), Value("rag")));
}

struct FaithfulnessRun {
  int exit_code;
  std::string out;
};

// The faithfulness subcommand through a shell, its two streams merged.
FaithfulnessRun run_faithfulness(const std::string& args) {
  const std::string command = std::string(LLM_METRICS_BINARY_DIR) + "/bin/llm-metrics faithfulness " +
                              args + " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  EXPECT_NE(pipe, nullptr);
  std::string out;
  std::array<char, 4096> buf;
  for (size_t n; (n = std::fread(buf.data(), 1, buf.size(), pipe)) > 0;) out.append(buf.data(), n);
  const int status = ::pclose(pipe);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// --language as the configuration key: German Punkt, the German tagger and German stems for
// the builtin scorer; a flag and a key that disagree, and an unknown language, are exit 2.
TEST(FaithfulnessLanguageCli, TheFlagSetsTheLanguageOfTheRun) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("faithfulness_flag_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string records = (dir / "records.csv").string();
  std::ofstream(records) << "id,context,question,response\n1,\"" << kContext
                         << "\",Was steht dort?,\"" << kResponse << "\"\n";
  auto config = [&](const std::string& name, const std::string& language_entry,
                    const std::string& own_entry = "") {
    std::ofstream(dir / name) << R"({"context_columns": ["context"], "question_column": "question",
        "record_level": true, )" << language_entry
                              << R"("rag": {"faithfulness": {)" << own_entry
                              << R"("use_nlp_model": true}}})";
    return "--input " + records + " --config " + (dir / name).string() +
           " --id-column id --progress never";
  };
  const std::string plain = config("plain.json", "");
  const std::string german = config("german.json", R"("language": "german", )");
  const std::string french = config("french.json", R"("language": "fr", )");
  const std::string own_french =
      config("own_french.json", R"("language": "de", )", R"("language": "fr", )");
  struct Case {
    std::string args;
    int exit_code;
    std::string message;  // in the output of a refused run
  };
  const Case cases[] = {
      {plain + " --language de", 0, ""},
      {plain + " --language German", 0, ""},
      {german + " --language de", 0, ""},  // the same language, spelt another way
      {french + " --language de", 2,
       "--language de (language= in Python) and configuration key 'language' 'fr' name "
       "different languages (german, french); give the language once"},
      {plain + " --language xx", 2, "unknown language 'xx'; known languages: en (english)"},
      // Row scoring needs a tagger.
      {plain + " --language it", 2, "none for italian (it); languages with a tagger:"},
  };
  for (const Case& c : cases) {
    const FaithfulnessRun r = run_faithfulness(c.args);
    SCOPED_TRACE(c.args + "\n" + r.out);
    ASSERT_EQ(r.exit_code, c.exit_code);
    if (c.exit_code != 0) {
      EXPECT_NE(r.out.find(c.message), std::string::npos);
      continue;
    }
    const auto result = nlohmann::json::parse(r.out);
    std::vector<std::string> sentences;
    for (const auto& a : result["record_level_metrics"][0]["faithfulness_attributions"])
      sentences.push_back(a["output_text"]);
    EXPECT_EQ(sentences, text::sent_tokenize(kResponse, text::Language::german));
  }
  // The metric's own entry is the configured language that counts.
  const FaithfulnessRun r = run_faithfulness(own_french + " --language de");
  EXPECT_EQ(r.exit_code, 2) << r.out;
  EXPECT_NE(r.out.find("configuration key 'rag.faithfulness.language' 'fr'"), std::string::npos)
      << r.out;
  fs::remove_all(dir);
}

// The builtin scorer reads the run's language: German stems find "Häuser" where the context
// says "Haus"; English rules score the same record as unsupported.
TEST(FaithfulnessLanguageCli, TheBuiltinScorerStemsTheRunsLanguage) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("faithfulness_stems_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string records = (dir / "records.csv").string();
  std::ofstream(records) << "id,context,response\n1,Die Kinder kauften große Häuser.,"
                            "Das Kind kaufte ein großes Haus.\n";
  std::ofstream(dir / "config.json") << R"({"context_columns": ["context"]})";
  const std::string args = "--input " + records + " --config " + (dir / "config.json").string() +
                           " --id-column id --progress never";
  const FaithfulnessRun german = run_faithfulness(args + " --language de");
  // The same scorer with English rules (the English default is another scorer).
  const FaithfulnessRun english = run_faithfulness(args + " --nli-model builtin-v1");
  ASSERT_EQ(german.exit_code, 0) << german.out;
  ASSERT_EQ(english.exit_code, 0) << english.out;
  EXPECT_GT(nlohmann::json::parse(german.out)["metric_value"].get<double>(), 0.9);
  EXPECT_LT(nlohmann::json::parse(english.out)["metric_value"].get<double>(), 0.1);
  // builtin-v2 is English only; Czech has no word lists for the builtin scorer.
  for (const char* refused : {" --language de --nli-model builtin-v2", " --language cs"}) {
    const FaithfulnessRun r = run_faithfulness(args + refused);
    EXPECT_EQ(r.exit_code, 2) << r.out;
    EXPECT_NE(r.out.find("--nli-model: "), std::string::npos) << r.out;
  }
  fs::remove_all(dir);
}

TEST(FaithfulnessLanguageCli, GermanConfigurationSplitsTheResponseAsGermanPunkt) {
  const tool_process::TempDir dir;
  std::ofstream(dir / "records.csv") << "id,context,question,response\n1,\"" << kContext
                                     << "\",Was steht dort?,\"" << kResponse << "\"\n";
  for (const char* language : {"de", "xx"}) {
    std::ofstream(dir / "config.json")
        << R"({"context_columns": ["context"], "question_column": "question", "record_level": true,
               "language": ")" << language << R"(", "rag": {"faithfulness": {"use_nlp_model": true}}})";
    const tool_process::Exit r =
        tool_process::run_tool({"faithfulness", "--input", (dir / "records.csv").string(), "--config",
                                (dir / "config.json").string(), "--id-column", "id", "--progress", "never"},
                               dir);
    SCOPED_TRACE(r.out + r.err);
    if (std::string(language) == "xx") {
      EXPECT_EQ(r.code, 2);
      EXPECT_NE(r.err.find("unknown language 'xx'; known languages: en (english)"), std::string::npos);
      continue;
    }
    ASSERT_EQ(r.code, 0);
    const auto result = nlohmann::json::parse(r.out);
    std::vector<std::string> sentences;
    for (const auto& a : result["record_level_metrics"][0]["faithfulness_attributions"])
      sentences.push_back(a["output_text"]);
    EXPECT_EQ(sentences, text::sent_tokenize(kResponse, text::Language::german));
  }
}

}  // namespace
