// The faithfulness report page: each record's question and context, texts written once per
// page, the worst-first index. The browser test loads real pages; these pin the layout rules.
#include "pipeline/faithfulness_report.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <string>

#include "markup_checker.hpp"
#include "pipeline/run.hpp"

namespace {

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

host::Value record(const std::string& id, double score, const std::string& sentence,
                   const nlohmann::ordered_json& pieces) {
  return host::Value::from_json(nlohmann::ordered_json{
      {"record_id", id},
      {"faithfulness", score},
      {"faithfulness_attributions",
       {{{"output_text", sentence},
         {"veltrane", score},
         {"attributions", {{{"feature_name", "context"}, {"feature_values", pieces},
                            {"veltranes", std::vector<double>(pieces.size(), score)}}}}}}}});
}

// Two records on one article (the second's piece joins two sentences with a space the
// article lacks), one whose piece is in no context, one without a score.
struct Fixture {
  const std::string article = "Paris is the capital.It lies on the Seine.";
  host::Value result;
  pipeline::ReportInputs inputs;

  Fixture() {
    const nlohmann::ordered_json elsewhere = {"Text from nowhere."};
    host::Value records = host::Value::list();
    records.as_list().push_back(record("a", 0.9, "Paris is the capital.", {"Paris is the capital."}));
    records.as_list().push_back(
        record("b", 0.2, "It lies on the Rhine.", {"Paris is the capital. It lies on the Seine."}));
    records.as_list().push_back(record("c", 0.5, "Something.", elsewhere));
    records.as_list().push_back(record("d", std::nan(""), "Else.", elsewhere));
    result = host::Value::map();
    result["metric_value"] = 0.5;
    result["record_level_metrics"] = records;
    for (const char* id : {"a", "b", "c", "d"})
      inputs.push_back({.record_id = host::Value(id),
                        .question = host::Value(std::string("Where is <Paris>? ") + id),
                        .contexts = {{"context", host::Value(id[0] <= 'b' ? article : "Other text.")}}});
  }
};

TEST(FaithfulnessReport, ShowsEachRecordsQuestionAndEveryContextOnce) {
  const Fixture f;
  const std::string page = pipeline::faithfulness_report_html(f.result, {.inputs = f.inputs});
  EXPECT_EQ(pipeline_test::check_markup(page, /*html=*/true).error, "");
  for (const char* id : {"a", "b", "c", "d"})
    EXPECT_EQ(count(page, std::string("Where is &lt;Paris&gt;? ") + id), 1u) << id;
  EXPECT_EQ(count(page, "<details class=\"inputs\"><summary>question and context</summary>"), 4u);
  // The article is written once, with a mark where each piece begins; the second record
  // links to it, and its piece is found although its white space differs. A sentence's best
  // piece is also written beside it, with the same link (and in the list of its pieces).
  EXPECT_EQ(count(page, "It lies on the Seine."), 2u);
  EXPECT_EQ(count(page, "<div class=\"context\" id=\"c1\">"), 1u);
  EXPECT_NE(page.find("<a href=\"#c1\">c1</a>, shown with record #1"), std::string::npos);
  EXPECT_EQ(count(page, "<a href=\"#c1-1\">c1 \u00a71</a>"), 4u);
  // A piece in no context is written once with the first record using it, and beside the
  // sentence it supports best (record d's has no score, so it is no sentence's best).
  EXPECT_EQ(count(page, "Text from nowhere."), 2u);
  EXPECT_EQ(count(page, "<a href=\"#p1\">p1</a>"), 3u);
}

// Beside each sentence the text of its best piece (folded when long), named by its column
// and passage; a sentence that makes no claim says so; the scorer shows by its name, and the
// shading's legend ends at the scorer's score for a verbatim copy.
TEST(FaithfulnessReport, ShowsEachSentencesBestEvidenceTheScorerByNameAndItsRange) {
  const std::string long_piece(300, 'w');
  host::Value records = host::Value::list();
  records.as_list().push_back(host::Value::from_json(nlohmann::ordered_json{
      {"record_id", "q1"},
      {"faithfulness", 0.6},
      {"faithfulness_attributions",
       {{{"output_text", "Bees make honey."},
         {"veltrane", 0.6},
         {"attributions", {{{"veltranes", {0.6, 0.1}}, {"feature_name", "contexts"},
                            {"feature_values", {"Bees produce honey.", long_piece}},
                            {"passages", {1, 0}}}}}},
        {{"output_text", "Long."},
         {"veltrane", 0.3},
         {"attributions", {{{"veltranes", {0.3}}, {"feature_name", "contexts"},
                            {"feature_values", {long_piece}}, {"passages", {0}}}}}},
        {{"output_text", "..."}, {"veltrane", nullptr}, {"attributions", nlohmann::ordered_json::array()},
         {"no_claim", true}}}}}));
  host::Value result = host::Value::map();
  result["metric_value"] = 0.45;
  result["scorer"] = host::Value::map({{"name", "builtin lexical alignment v2, weights abc"}});
  result["record_level_metrics"] = records;
  const std::string page = pipeline::faithfulness_report_html(result, {.copy_score = 0.8272});
  EXPECT_EQ(pipeline_test::check_markup(page, /*html=*/true).error, "");
  EXPECT_NE(page.find("<span class=\"evidence\">Bees produce honey.</span>"), std::string::npos);
  EXPECT_NE(page.find("contexts[1]"), std::string::npos);  // the passage, with its column
  // A long piece folds: its opening, and the rest once opened (nothing written twice).
  EXPECT_NE(page.find("<details class=\"evidence\"><summary>" + long_piece.substr(0, 220) +
                      "<span class=\"more\"> \u2026</span></summary>" + long_piece.substr(220) +
                      "</details>"),
            std::string::npos);
  EXPECT_NE(page.find("no claim: the sentence has no content word"), std::string::npos);
  EXPECT_NE(page.find("<span class=\"name\">builtin lexical alignment v2, weights abc</span>"),
            std::string::npos);
  EXPECT_EQ(page.find("{'name'"), std::string::npos);
  EXPECT_EQ(page.find("{\"name\""), std::string::npos);
  EXPECT_NE(page.find("0.83 supported (the scorer's score for a verbatim copy)"), std::string::npos);
  EXPECT_EQ(page.find("1 supported"), std::string::npos);
}

TEST(FaithfulnessReport, IndexesRecordsWorstFirstWithTheUnscoredLast) {
  const Fixture f;
  const std::string page = pipeline::faithfulness_report_html(f.result, {.inputs = f.inputs});
  const size_t index = page.find("<ol class=\"index\">");
  ASSERT_NE(index, std::string::npos);
  const std::string list = page.substr(index, page.find("</ol>", index) - index);
  const size_t b = list.find("href=\"#r2\""), c = list.find("href=\"#r3\""),
               a = list.find("href=\"#r1\""), d = list.find("href=\"#r4\"");
  ASSERT_NE(d, std::string::npos);
  EXPECT_LT(b, c);
  EXPECT_LT(c, a);
  EXPECT_LT(a, d);
  for (const char* anchor : {"r1", "r2", "r3", "r4"})
    EXPECT_EQ(count(page, std::string("<section class=\"record\" id=\"") + anchor + "\""), 1u);
}

// Record ids may repeat: inputs go with their records by position, and an entry of another
// record is not shown.
TEST(FaithfulnessReport, InputsGoWithTheirRecordsByPosition) {
  host::Value records = host::Value::list();
  records.as_list().push_back(record("x", 1.0, "One.", {"One."}));
  records.as_list().push_back(record("x", 0.0, "Two.", {"Two."}));
  records.as_list().push_back(record("y", 0.5, "Three.", {"Three."}));
  host::Value result = host::Value::map();
  result["record_level_metrics"] = records;
  const pipeline::ReportInputs inputs = {
      {.record_id = host::Value("x"), .contexts = {{"context", host::Value("First context.")}}},
      {.record_id = host::Value("x"), .contexts = {{"context", host::Value("Second context.")}}},
      {.record_id = host::Value("z"), .contexts = {{"context", host::Value("Not y's context.")}}},
  };
  const std::string page = pipeline::faithfulness_report_html(result, {.inputs = inputs});
  const auto section = [&](const std::string& anchor) {
    const size_t at = page.find("<section class=\"record\" id=\"" + anchor + "\"");
    return page.substr(at, page.find("</section>", at) - at);
  };
  EXPECT_NE(section("r1").find("First context."), std::string::npos);
  EXPECT_NE(section("r2").find("Second context."), std::string::npos);
  EXPECT_EQ(section("r3").find("question and context"), std::string::npos);
  EXPECT_EQ(page.find("Not y&#39;s context."), std::string::npos);
}

TEST(FaithfulnessReport, InputsFollowTheConfiguration) {
  struct {
    host::DataFrame sources;
    host::Value record_ids;
  } inputs;
  inputs.sources = host::DataFrame(
      {"question", "passage", "notes"},
      {{host::Value("Q?"), host::Value("Q2?")}, {host::Value("P."), host::Value("P2.")},
       {host::Value("N."), host::Value("N2.")}});
  inputs.record_ids = host::Value::list({host::Value("x"), host::Value("w")});
  struct Case {
    nlohmann::ordered_json config;
    bool question;
    std::vector<std::string> contexts;
  };
  const std::vector<Case> cases = {
      {{{"question_column", "question"}, {"context_columns", {"notes", "passage"}}}, true,
       {"notes", "passage"}},
      // Without context columns the metric reads the first column that is not the question.
      {{{"question_column", "question"}}, true, {"passage"}},
      {nlohmann::ordered_json::object(), false, {"question"}},
  };
  for (const Case& c : cases) {
    const pipeline::ReportInputs got =
        pipeline::faithfulness_report_inputs(host::Value::from_json(c.config), inputs.sources,
                                             inputs.record_ids);
    ASSERT_EQ(got.size(), 2u) << c.config.dump();
    EXPECT_EQ(got[0].record_id, host::Value("x"));
    EXPECT_EQ(got[0].question.is_text(), c.question) << c.config.dump();
    std::vector<std::string> columns;
    for (const auto& [column, cell] : got[0].contexts) columns.push_back(column);
    EXPECT_EQ(columns, c.contexts) << c.config.dump();
  }
  // A shard's report gets the shard's rows.
  const pipeline::ReportInputs second = pipeline::faithfulness_report_inputs(
      host::Value::from_json(cases[0].config), inputs.sources, inputs.record_ids,
      {.index = 1, .count = 2});
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].record_id, host::Value("w"));
  EXPECT_EQ(second[0].contexts[1].second, host::Value("P2."));
}

}  // namespace
