// The "language" setting of the faithfulness metric: responses and contexts are split by that
// language's Punkt parameters and the single-fact check tags with that language's tagger;
// English stays the default. Through the metric and through the tool.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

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
