/*
 * Tests the faithfulness metric mf::Veltrane from the reading of its configuration to the scoring
 * of whole tables and single records. Typically a test builds a configuration around a
 * RecordingScorer, splits a CSV fixture into an input and an output table, runs compute and
 * compares the result and the recorded pair texts with exact values. The scorer shares its state
 * with the functions it hands out, so calls made inside the metric can be read from the test.
 * Whole-table compute picks the detector from use_nlp_model; tests that call the record method
 * directly assign m.detector first. The last test runs the builtin scorer over a full evaluation
 * file in both modes.
 */
#include "faithfulness/veltrane.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "host/data_frame.hpp"
#include "error_of.hpp"
#include "host/errors.hpp"
#include "host/logger.hpp"
#include "recording_scorer.hpp"
#include "text/sentences.hpp"

namespace mf = metrics::faithfulness;
using faithfulness_test::pair;
using faithfulness_test::RecordingScorer;
using host::Value;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

using test_support::error_of;

using ScoreFn = double (*)(std::string_view);

// With empty_as_missing off, an empty cell is read as empty text and not as a missing value. The
// validation tests need that form, because turning such cells into missing ones is the behaviour
// they check.
host::DataFrame fixture(const std::string& name, bool empty_as_missing = true) {
  return host::read_csv(std::string(LLM_METRICS_FAITHFULNESS_TEST_DATA) + "/" + name,
                        {.empty_as_missing = empty_as_missing});
}

// The response column as the output table, every other column but "id" as the input table.
struct Tables {
  // sources must stay modifiable: validate, and compute without a question column, replace blank
  // cells in the caller's table.
  host::DataFrame sources, predictions;
};
Tables split(const host::DataFrame& df) {
  Tables t{df.drop_column("response"), df.select({"response"})};
  // An id column left in place would count as an input column. It would then appear in the column
  // list of the subset check's message, and could be taken as the context column when none is
  // configured.
  if (t.sources.has_column("id")) t.sources = t.sources.drop_column("id");
  return t;
}

// Counts from zero, so ids(2) is "id0", "id1". Ids are matched to rows by position, and a list
// longer than the tables makes compute walk past their last row.
Value ids(size_t n) {
  Value out = Value::list();
  for (size_t i = 0; i < n; ++i) out.push_back("id" + std::to_string(i));
  return out;
}

// {"context_columns": ..., "question_column": ..., "record_level": ..., "rag": {"faithfulness":
// settings + scoring_fn}}.
Value config_of(Value context_columns, Value settings, const RecordingScorer& scorer,
                bool record_level = true, Value question_column = Value(),
                const std::string& group = "rag") {
  // scoring_fn has to be stored in a map, so absent settings start as an empty one.
  Value inputs = settings.is_absent() ? Value::map() : settings;
  // A configured function wins over the model flags, so no model is called in tests built this
  // way. use_nlp_model still decides which detector wraps the function.
  inputs["scoring_fn"] = Value(scorer.fn());
  // The group name here has to equal the one given to the constructor. If they differ, the metric
  // does not see these settings and falls back to its defaults, scoring function included.
  return Value::map({{"context_columns", context_columns},
                     {"question_column", question_column},
                     {"record_level", record_level},
                     {group, Value::map({{"faithfulness", inputs}})}});
}

// std::function::target gives null unless the stored callable has exactly the requested type. A
// model's score function is held as a plain function pointer and is returned; the recorder's
// lambda is not one, so it yields nullptr.
ScoreFn target_of(const mf::Veltrane& m) {
  const ScoreFn* f = m.scoring_fn().target<ScoreFn>();
  return f == nullptr ? nullptr : *f;
}

// Comparing the result with a vector checks the order of the keys as well as their names. The
// order differs by mode: record scoring puts "veltrane" before "attributions" in a sentence, row
// scoring puts it after.
std::vector<std::string> keys_of(const Value& map) { return map.as_map().keys(); }

}  // namespace

// ---------------------------------------------------------------- construction and settings

TEST(VeltraneConstruction, DefaultsFromAnEmptyConfiguration) {
  mf::Veltrane m(Value::map());
  EXPECT_TRUE(m.context_columns.is_absent());
  EXPECT_TRUE(m.question_column.is_absent());
  EXPECT_EQ(m.n_grams, Value(2));
  EXPECT_EQ(m.n_skip, Value(1));
  EXPECT_EQ(m.attributions_count, Value(3));
  EXPECT_FALSE(m.use_cpu_model.truth());
  EXPECT_FALSE(m.use_nlp_model.truth());
  EXPECT_FALSE(m.record_level.truth());
  EXPECT_EQ(target_of(m), &models::FaithfulnessHFModel::score);
  // The detector is chosen during compute and not by the constructor, so it is still empty here.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(m.detector));
}

TEST(VeltraneConstruction, SettingsTable) {
  // config is JSON text and group is the group name handed to the constructor; an absent Value
  // stands for no group at all.
  struct Case {
    const char* config;
    Value group;
    int n_grams, n_skip, count;
    ScoreFn want;
    bool record_level;
  };
  // The two flags work together: use_nlp_model alone selects gpu, both flags select cpu, and
  // use_cpu_model alone has no effect and leaves hf.
  const ScoreFn hf = &models::FaithfulnessHFModel::score, cpu = &models::FaithfulnessCpuModel::score,
                gpu = &models::FaithfulnessModel::score;
  // Settings count only under the named group and its "faithfulness" entry, so values under
  // "blanc" or under a group other than the one asked for leave the defaults 2, 1, 3. For
  // record_level the group's entry beats the top-level one: true above and false in the group
  // gives false. With no group named, the group's entry is not read.
  const Case cases[] = {
      {R"({"rag": {}})", "rag", 2, 1, 3, hf, false},
      {R"({"rag": {"blanc": {"ngrams": 5}}})", "rag", 2, 1, 3, hf, false},
      {R"({"rag": {"faithfulness": {"ngrams": 4, "nskip": 3, "attributions_count": 1}}})", "rag",
       4, 3, 1, hf, false},
      {R"({"rag": {"faithfulness": {"ngrams": 4}}})", "qa", 2, 1, 3, hf, false},
      {R"({"rag": {"faithfulness": {"use_cpu_model": true}}})", "rag", 2, 1, 3, hf, false},
      {R"({"rag": {"faithfulness": {"use_cpu_model": true, "use_nlp_model": true}}})", "rag", 2, 1,
       3, cpu, false},
      {R"({"rag": {"faithfulness": {"use_nlp_model": true}}})", "rag", 2, 1, 3, gpu, false},
      {R"({"record_level": true})", "rag", 2, 1, 3, hf, true},
      {R"({"record_level": true, "rag": {"faithfulness": {"record_level": false}}})", "rag", 2, 1,
       3, hf, false},
      {R"({"rag": {"faithfulness": {"record_level": true}}})", "rag", 2, 1, 3, hf, true},
      {R"({"rag": {"faithfulness": {"record_level": true}}})", Value(), 2, 1, 3, hf, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    mf::Veltrane m(Value::parse(c.config), c.group);
    EXPECT_EQ(m.n_grams, Value(c.n_grams));
    EXPECT_EQ(m.n_skip, Value(c.n_skip));
    EXPECT_EQ(m.attributions_count, Value(c.count));
    EXPECT_EQ(target_of(m), c.want);
    EXPECT_EQ(m.record_level.truth(), c.record_level);
  }
}

// Values that would run as something else ("ngrams": 4294967297 as 1, "false" as set) fail
// construction, naming the key where it sits in the configuration.
TEST(VeltraneConstruction, SettingsAreChecked) {
  // A value of the wrong kind is a type error; an integer outside the range of a 32-bit int is a
  // value error.
  struct Case {
    const char* config;
    const char* want;
    bool type_error;  // else a value error
  };
  // Nothing is converted to fit: 3.0 is refused as an integer although it is whole, and true does
  // not count as 1. An integer too large even for 64 bits still appears with all its digits in the
  // message, so it must not be narrowed before the range check.
  const Case cases[] = {
      {R"({"rag": {"faithfulness": {"ngrams": "two"}}})",
       "configuration key 'rag.faithfulness.ngrams' must be an integer, got text 'two'", true},
      {R"({"rag": {"faithfulness": {"ngrams": 4294967297}}})",
       "configuration key 'rag.faithfulness.ngrams' must be at most 2147483647, got int 4294967297",
       false},
      {R"({"rag": {"faithfulness": {"nskip": -1000000000000}}})",
       "configuration key 'rag.faithfulness.nskip' must be at least -2147483648, got int "
       "-1000000000000",
       false},
      {R"({"rag": {"faithfulness": {"attributions_count": 3.0}}})",
       "configuration key 'rag.faithfulness.attributions_count' must be an integer, got double 3.0",
       true},
      {R"({"rag": {"faithfulness": {"ngrams": true}}})",
       "configuration key 'rag.faithfulness.ngrams' must be an integer, got bool True", true},
      {R"({"rag": {"faithfulness": {"ngrams": 100000000000000000000000}}})",
       "configuration key 'rag.faithfulness.ngrams' must be at most 2147483647, got int "
       "100000000000000000000000",
       false},
      {R"({"record_level": "false"})",
       "configuration key 'record_level' must be true or false, got text 'false'", true},
      {R"({"rag": {"faithfulness": {"record_level": "0"}}})",
       "configuration key 'rag.faithfulness.record_level' must be true or false, got text '0'",
       true},
      {R"({"rag": {"faithfulness": {"use_nlp_model": "yes"}}})",
       "configuration key 'rag.faithfulness.use_nlp_model' must be true or false, got text 'yes'",
       true},
      {R"({"rag": {"faithfulness": {"use_cpu_model": []}}})",
       "configuration key 'rag.faithfulness.use_cpu_model' must be true or false, got list []",
       true},
      // Flags are booleans only, as in Python and on the command line: a number is a slip.
      {R"({"rag": {"faithfulness": {"use_cpu_model": 1}}})",
       "configuration key 'rag.faithfulness.use_cpu_model' must be true or false, got int 1", true},
      {R"({"record_level": 2})", "configuration key 'record_level' must be true or false, got int 2",
       true},
      {R"({"rag": {"faithfulness": {"record_level": -1}}})",
       "configuration key 'rag.faithfulness.record_level' must be true or false, got int -1", true},
      {R"({"rag": {"faithfulness": {"use_nlp_model": 0.5}}})",
       "configuration key 'rag.faithfulness.use_nlp_model' must be true or false, got double 0.5",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    const Value config = Value::parse(c.config);
    // The expected exception type is a template argument and has to be known at compile time, so
    // each kind needs its own branch.
    if (c.type_error)
      EXPECT_EQ(error_of<host::TypeError>([&] { mf::Veltrane m(config, "rag"); }), c.want);
    else
      EXPECT_EQ(error_of<host::ValueError>([&] { mf::Veltrane m(config, "rag"); }), c.want);
  }
  // An attribute set after construction is checked where it is used.
  RecordingScorer scorer;
  mf::Veltrane m(config_of(Value::list({"ctx"}), Value(), scorer), "rag", ids(1));
  // The attributes are plain Values that accept anything on assignment. The range check therefore
  // has to run again inside compute, and it reports the same configuration path as the constructor
  // does.
  m.n_grams = Value::integer("4294967297");
  host::DataFrame sources({"ctx"}, {{"Anna sat."}});
  const host::DataFrame predictions({"response"}, {{"Anna sat."}});
  EXPECT_EQ(error_of<host::ValueError>([&] { m.compute(sources, predictions); }),
            "configuration key 'rag.faithfulness.ngrams' must be at most 2147483647, got int "
            "4294967297");
}

TEST(VeltraneConstruction, ScoringFunctionChoice) {
  RecordingScorer scorer;
  // A configured function wins over the flags.
  Value config = Value::parse(R"({"rag": {"faithfulness": {"use_nlp_model": true}}})");
  // use_nlp_model is set as well, so the default choice would be FaithfulnessModel::score; finding
  // the recorder in its place shows which setting wins.
  config["rag"]["faithfulness"]["scoring_fn"] = Value(scorer.fn());
  mf::Veltrane m(config, "rag");
  // Calling the stored function directly proves that it is the recorder, because the text arrives
  // in scorer's call list through the shared state.
  m.scoring_fn()("('a', 'b')");
  EXPECT_THAT(scorer.calls(), ElementsAre("('a', 'b')"));
  EXPECT_EQ(target_of(m), nullptr);
  // Absent re-chooses from the current flags; changing a flag alone changes nothing.
  m.use_nlp_model = false;
  EXPECT_EQ(target_of(m), nullptr);
  m.set_scoring_fn(Value());
  EXPECT_EQ(target_of(m), &models::FaithfulnessHFModel::score);
  m.use_nlp_model = true;
  m.use_cpu_model = true;
  m.set_scoring_fn(Value());
  EXPECT_EQ(target_of(m), &models::FaithfulnessCpuModel::score);
  // Only a callable or an absent value is accepted here; the name of a model given as text is not
  // looked up.
  EXPECT_THROW(m.set_scoring_fn(Value("FaithfulnessModel")), host::TypeError);
}

TEST(VeltraneConstruction, ConfigurationsThatAreNotMaps) {
  // The configuration, the group entry and the "faithfulness" entry inside it each have to be
  // maps. No configuration, non-empty text and a list all fail in the constructor, before any
  // table is seen.
  EXPECT_THROW(mf::Veltrane(), host::AttributeError);
  EXPECT_THROW(mf::Veltrane(Value::parse(R"({"rag": "on"})"), "rag"), host::AttributeError);
  EXPECT_THROW(mf::Veltrane(Value::parse(R"({"rag": {"faithfulness": [1]}})"), "rag"),
               host::AttributeError);
  // A false group entry is replaced by an empty map.
  EXPECT_NO_THROW(mf::Veltrane(Value::parse(R"({"rag": ""})"), "rag"));
}

// ------------------------------------------------------------------------------ validation

TEST(VeltraneValidate, BlankCellsBecomeMissingInPlace) {
  mf::Veltrane m(Value::parse(R"({"context_columns": ["ctx_a", "ctx_b"]})"), "rag");
  host::DataFrame sources = fixture("blank_cells.csv", /*empty_as_missing=*/false);
  const host::DataFrame predictions = fixture("two_responses.csv");
  // Guards the test itself: if the fixture reader had already made this cell missing, the checks
  // after validate would pass without validate doing anything.
  ASSERT_EQ(sources.cell(1, 0), Value(""));
  m.validate(sources, predictions);
  // Records are paired with responses by row position, so dropping a blank row would shift all
  // later contexts against their responses.
  EXPECT_EQ(sources.num_rows(), 4u);  // the all-blank rows stay
  EXPECT_EQ(sources.cell(0, 1), Value("  "));  // two spaces are not blank
  // Replacement works cell by cell: row 3 loses its blank second cell and keeps the text in its
  // first. The first pair names the type, and the bare braces after it are converted to that type.
  for (auto [r, c] : {std::pair{1, 0}, {1, 1}, {2, 0}, {2, 1}, {3, 1}})
    EXPECT_TRUE(sources.cell(r, c).is_missing()) << r << "," << c;
  EXPECT_EQ(sources.cell(3, 0), Value("Ben stood up."));
}

TEST(VeltraneValidate, MessagesInCheckOrder) {
  const std::string output_empty =
      "Output data frame is empty. Please provide valid output data frame containing model "
      "responses";
  const std::string input_empty =
      "Input data frame is empty. Please provide a valid input data frame containing context "
      "details.";
  // Each failing case expects an AttributeError, so only the message tells the checks apart.
  struct Case {
    const char* config;
    Value group;
    const char* sources;
    const char* predictions;
    std::string want;  // "" = passes
  };
  // The first case has both tables blank and expects the output message, which fixes that check as
  // the earlier one. Missing or empty context columns are refused for "rag", while "qa" accepts a
  // configuration without them. Names that are given must exist in the input table for "qa" too.
  // Order and repeats do not matter: ctx_b, ctx_a, ctx_b passes.
  const Case cases[] = {
      {R"({"context_columns": ["ctx_a"]})", "rag", "all_blank.csv", "no_responses.csv",
       output_empty},
      {R"({"context_columns": ["ctx_a"]})", "rag", "blank_cells.csv", "no_responses.csv",
       output_empty},
      {R"({"context_columns": ["ctx_a"]})", "rag", "all_blank.csv", "two_responses.csv",
       input_empty},
      {R"({})", "rag", "blank_cells.csv", "two_responses.csv",
       "Please provide the names of context/input columns to use"},
      {R"({"context_columns": []})", "rag", "blank_cells.csv", "two_responses.csv",
       "Please provide the names of context/input columns to use"},
      {R"({})", "qa", "blank_cells.csv", "two_responses.csv", ""},
      {R"({"context_columns": ["ctx_a", "nope"]})", "qa", "blank_cells.csv", "two_responses.csv",
       "Context column(s) given in the configuration ['ctx_a', 'nope'] should be a subset of "
       "columns in the input data frame ['ctx_a', 'ctx_b']."},
      {R"({"context_columns": ["ctx_b", "ctx_a", "ctx_b"]})", "rag", "blank_cells.csv",
       "two_responses.csv", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.config) + " " + c.sources + " " + c.predictions);
    mf::Veltrane m(Value::parse(c.config), c.group);
    // Loaded anew for each case because validate edits it, and with blanks kept as text so that
    // validate itself has to recognise an all-blank table as empty.
    host::DataFrame sources = fixture(c.sources, false);
    const host::DataFrame predictions = fixture(c.predictions);
    if (c.want.empty()) {
      EXPECT_NO_THROW(m.validate(sources, predictions));
    } else {
      EXPECT_EQ(error_of<host::AttributeError>([&] { m.validate(sources, predictions); }),
                c.want);
    }
  }
}

// ---------------------------------------------------------------------------------- compute

TEST(VeltraneCompute, ResultKeysAndAggregatesInBothModes) {
  // Runs all four combinations, since the flag for the detector and the flag for record details
  // must not influence each other.
  for (bool nlp : {false, true}) {
    for (bool record_level : {false, true}) {
      SCOPED_TRACE(testing::Message() << "use_nlp_model " << nlp << " record_level "
                                      << record_level);
      RecordingScorer scorer;
      scorer.fallback(0.9);
      mf::Veltrane m(config_of(Value::list({"ctx_a", "ctx_b"}),
                               Value::map({{"use_nlp_model", nlp}}), scorer, record_level),
                     "rag", ids(1));
      Tables t = split(fixture("two_columns.csv"));
      const Value result = m.compute(t.sources, t.predictions);
      // The five aggregates are present in either mode. The per-record list is added as the last
      // key, and only when record_level is set.
      std::vector<std::string> want{"metric_value", "mean", "min", "max", "total_records"};
      if (record_level) want.push_back("record_level_metrics");
      EXPECT_EQ(keys_of(result), want);
      // One record: mean, minimum and maximum are its score.
      EXPECT_DOUBLE_EQ(result["metric_value"].as_double(), 0.9);
      for (const char* k : {"mean", "min", "max"}) EXPECT_EQ(result[k], result["metric_value"]);
      EXPECT_EQ(result["total_records"], Value(1));
      // Both modes use the same configured scoring function, so the type of the detector is what
      // shows that the flag took effect.
      EXPECT_EQ(std::holds_alternative<mf::Corvisk>(m.detector), nlp);
      EXPECT_EQ(std::holds_alternative<mf::FaithfulnessHFDetector>(m.detector), !nlp);
      if (record_level) {
        const Value record = result["record_level_metrics"][0];
        EXPECT_EQ(keys_of(record),
                  (std::vector<std::string>{"record_id", "faithfulness",
                                            "faithfulness_attributions"}));
        EXPECT_EQ(record["record_id"], Value("id0"));
      }
    }
  }
}

TEST(VeltraneCompute, QuestionsBlankRowsAndRecordCounts) {
  RecordingScorer scorer;
  scorer.fallback(0.9);
  // One id is given for three rows. Ids that run out are filled with absent values; they do not
  // shorten the walk over the tables.
  mf::Veltrane m(config_of(Value::list({"ctx_a", "ctx_b"}), Value(), scorer, true, "question"),
                 "rag", Value::list({"first"}));
  Tables t = split(fixture("records.csv"));
  const Value result = m.compute(t.sources, t.predictions);
  // The question column was taken out of a new table, so the caller's table is unchanged.
  EXPECT_TRUE(t.sources.has_column("question"));
  EXPECT_EQ(result["total_records"], Value(3));  // the blank row counts
  const Value records = result["record_level_metrics"];
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0]["record_id"], Value("first"));
  EXPECT_TRUE(records[1]["record_id"].is_absent());  // record_ids shorter than the tables
  EXPECT_TRUE(records[2]["record_id"].is_absent());
  // The short answer got its question in front; it is removed again from the sentence.
  EXPECT_THAT(scorer.calls(),
              testing::Contains(pair("The Eiffel Tower is in Paris.",
                                     "Where is the Eiffel Tower?")));
  const Value paris = records[1]["faithfulness_attributions"];
  // The question put in front of "Paris" forms a sentence of its own and is scored, as the
  // recorded call shows. Removing the question's text leaves that sentence empty, so it is dropped
  // and one entry remains.
  ASSERT_EQ(paris.size(), 1u);
  EXPECT_EQ(paris[0]["output_text"], Value("Paris"));
  // The blank row has no context: score 0, each sentence unsupported.
  EXPECT_EQ(records[2]["faithfulness"], Value(0.0));
  // A row without context gets a definite 0 and an empty attribution list, not NaN, so it pulls
  // the mean down.
  EXPECT_EQ(records[2]["faithfulness_attributions"][0]["veltrane"], Value(0.0));
  EXPECT_EQ(records[2]["faithfulness_attributions"][0]["attributions"].size(), 0u);
}

TEST(VeltraneCompute, WithoutQuestionColumnValidationEditsTheCallersTable) {
  RecordingScorer scorer;
  mf::Veltrane m(config_of(Value::list({"ctx_a", "ctx_b"}), Value(), scorer), "rag", ids(4));
  host::DataFrame sources = fixture("blank_cells.csv", false);
  host::DataFrame predictions = host::DataFrame({"response"}, {{"Anna sat.", "Ben stood.",
                                                                "Cara ran.", "Dan came."}});
  m.compute(sources, predictions);
  // With no question column there is nothing to take out, so validation works on the caller's own
  // table. A caller that still needs the blank texts has to pass a copy.
  EXPECT_TRUE(sources.cell(1, 0).is_missing());
}

TEST(VeltraneCompute, QuestionColumnListedAsContextFailsTheSubsetCheck) {
  RecordingScorer scorer;
  mf::Veltrane m(config_of(Value::list({"ctx_a", "question"}), Value(), scorer, true, "question"),
                 "rag", ids(3));
  Tables t = split(fixture("records.csv"));
  // The question column is removed before the context columns are checked. That is why it is
  // missing from the list of input columns in this message, although the table passed in has it.
  EXPECT_EQ(error_of<host::AttributeError>([&] { m.compute(t.sources, t.predictions); }),
            "Context column(s) given in the configuration ['ctx_a', 'question'] should be a "
            "subset of columns in the input data frame ['ctx_a', 'ctx_b'].");
  // Validation comes before the choice of detector, so a refused table leaves the object without
  // one.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(m.detector));
}

TEST(VeltraneCompute, EmptyContextColumnsBecomeTheFirstColumnAfterTheQuestion) {
  RecordingScorer scorer;
  scorer.fallback(0.9);
  // The group has to be "qa" here, because "rag" refuses an empty list of context columns during
  // validation.
  mf::Veltrane m(config_of(Value::list(), Value(), scorer, true, "question", "qa"), "qa", ids(3));
  Tables t = split(fixture("records.csv"));
  m.compute(t.sources, t.predictions);
  // The chosen name is written back to the public attribute, so this compute call changes the
  // object's settings for the ones that follow.
  EXPECT_EQ(m.context_columns, Value::list({"ctx_a"}));
  for (const std::string& call : scorer.calls()) EXPECT_THAT(call, Not(HasSubstr("Cara")));
  // Later calls select that column by name.
  host::DataFrame other = host::DataFrame({"other"}, {{"Anna sat."}});
  host::DataFrame one = host::DataFrame({"response"}, {{"Anna sat."}});
  // The object now asks for ctx_a, which this table lacks, so the subset check fails. An object
  // that was built with an empty list cannot be reused on tables with other column names.
  EXPECT_THROW(m.compute(other, one), host::AttributeError);
}

TEST(VeltraneCompute, WalkRunsToTheLongestSequence) {
  struct Case {
    const char* name;
    size_t inputs, outputs;
    Value record_ids;
  };
  // The longest of inputs, outputs and record_ids sets the number of steps, and shorter ones are
  // filled with absent values. Each case has two steps with something missing in the second: the
  // contexts, the response, or both.
  const Case cases[] = {
      {"more outputs than inputs", 1, 2, ids(2)},
      {"more inputs than outputs", 2, 1, ids(2)},
      {"record_ids longer than both", 1, 1, ids(2)},
  };
  for (bool nlp : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << c.name << ", use_nlp_model " << nlp);
      RecordingScorer scorer;
      mf::Veltrane m(config_of(Value::list({"ctx"}), Value::map({{"use_nlp_model", nlp}}), scorer),
                     "rag", c.record_ids);
      host::DataFrame sources({"ctx"}, {std::vector<Value>(c.inputs, Value("Anna sat."))});
      host::DataFrame predictions({"response"},
                                  {std::vector<Value>(c.outputs, Value("Anna sat."))});
      // The first record is scored; the one without contexts or response fails the call.
      EXPECT_THROW(m.compute(sources, predictions), host::TypeError);
      // Rows are scored as the walk reaches them, so a length mismatch shows up only after earlier
      // rows have already cost scoring calls.
      EXPECT_FALSE(scorer.calls().empty());
    }
  }
  RecordingScorer scorer;
  // No record_ids are passed at all. Unlike a list that is too short, this is an error: compute
  // fails after choosing the detector and before scoring the first pair.
  mf::Veltrane m(config_of(Value::list({"ctx"}), Value(), scorer), "rag");
  host::DataFrame sources({"ctx"}, {{"Anna sat."}});
  host::DataFrame predictions({"response"}, {{"Anna sat."}});
  EXPECT_THROW(m.compute(sources, predictions), host::TypeError);  // record_ids absent
  EXPECT_FALSE(std::holds_alternative<std::monostate>(m.detector));
  EXPECT_TRUE(scorer.calls().empty());
}

// --------------------------------------------------------------------------- record scoring

TEST(VeltraneRecordScoring, AttributionsTracedToColumns) {
  const std::string a = "Anna sat down.", b = "Ben stood up.", c = "Cara ran off.";
  const std::string s0 = "Ben stood up.", s1 = "Cara ran.";
  struct Case {
    int count;
    // (column, scores, texts) per sentence.
    std::vector<std::vector<std::tuple<std::string, std::vector<double>, std::vector<std::string>>>>
        want;
  };
  // With count 3 the best pieces for s0 are b, b and c (0.9, 0.9, 0.3), and a at 0.2 is cut. Count
  // 10 is more than there are, so all four stay. Groups follow the column order and not the score:
  // for s1, ctx_a with 0.4 comes before ctx_b with 0.8. Inside a group the scores fall.
  const Case cases[] = {
      {3,
       {{{"ctx_a", {0.9, 0.9}, {b, b}}, {"ctx_b", {0.3}, {c}}},
        {{"ctx_a", {0.4, 0.4}, {b, b}}, {"ctx_b", {0.8}, {c}}}}},
      {0, {{}, {}}},
      {10,
       {{{"ctx_a", {0.9, 0.9, 0.2}, {b, b, a}}, {"ctx_b", {0.3}, {c}}},
        {{"ctx_a", {0.4, 0.4, 0.1}, {b, b, a}}, {"ctx_b", {0.8}, {c}}}}},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.count);
    RecordingScorer scorer;
    // All six pairs of piece and sentence get an answer, since a pair left out would score the
    // fallback 0.5 and upset the ranking.
    scorer.answer(a, s0, 0.2).answer(b, s0, 0.9).answer(c, s0, 0.3);
    scorer.answer(a, s1, 0.1).answer(b, s1, 0.4).answer(c, s1, 0.8);
    mf::Veltrane m(config_of(Value::list({"ctx_a", "ctx_b"}),
                             Value::map({{"ngrams", 1}, {"attributions_count", cs.count}}), scorer),
                   "rag", ids(1));
    Tables t = split(fixture("two_columns.csv"));
    const Value result = m.compute(t.sources, t.predictions);
    const Value record = result["record_level_metrics"][0];
    // The record score is the mean of each sentence's best piece, (0.9 + 0.8) / 2 = 0.85. It is
    // the same for every count, even 0, so the cut applies to the attributions and not to the
    // score.
    EXPECT_EQ(record["faithfulness"], Value(0.85));
    const Value sentences = record["faithfulness_attributions"];
    ASSERT_EQ(sentences.size(), 2u);
    EXPECT_EQ(keys_of(sentences[0]),
              (std::vector<std::string>{"output_text", "veltrane", "attributions"}));
    EXPECT_EQ(sentences[0]["output_text"], Value(s0));
    EXPECT_EQ(sentences[0]["veltrane"], Value(0.9));
    EXPECT_EQ(sentences[1]["veltrane"], Value(0.8));
    for (size_t i = 0; i < 2; ++i) {
      const Value got = sentences[i]["attributions"];
      ASSERT_EQ(got.size(), cs.want[i].size()) << i;
      for (size_t k = 0; k < got.size(); ++k) {
        const auto& [column, scores, texts] = cs.want[i][k];
        EXPECT_EQ(keys_of(got[k]),
                  (std::vector<std::string>{"veltranes", "feature_name", "feature_values"}));
        EXPECT_EQ(got[k]["feature_name"], Value(column));
        EXPECT_EQ(got[k]["veltranes"], Value(scores));
        EXPECT_EQ(got[k]["feature_values"], Value(texts));
      }
    }
  }
}

TEST(VeltraneRecordScoring, PieceSpanningTwoColumnsIsAttributedToNone) {
  RecordingScorer scorer;
  // The premise joins two neighbouring sentences that come from different columns, so its text is
  // found in neither column alone. Every other pair scores the fallback 0.5, which makes this the
  // best piece.
  scorer.answer("Ben stood up. Cara ran off.", "Ben stood up.", 0.95);
  mf::Veltrane m(config_of(Value::list({"ctx_a", "ctx_b"}),
                           Value::map({{"ngrams", 2}, {"nskip", 1}, {"attributions_count", 1}}),
                           scorer),
                 "rag", ids(1));
  Tables t = split(fixture("two_columns.csv"));
  const Value sentence =
      m.compute(t.sources, t.predictions)["record_level_metrics"][0]["faithfulness_attributions"][0];
  EXPECT_EQ(sentence["veltrane"], Value(0.95));  // it still counts for the sentence score
  // The cut to one attribution is made before the piece is traced to a column. The next best piece
  // does not move up when the tracing finds nothing, so the list stays empty.
  EXPECT_EQ(sentence["attributions"].size(), 0u);
}

TEST(VeltraneRecordScoring, QuestionAloneIsRemovedAndColumnsStayAligned) {
  RecordingScorer scorer;
  // The question and the answer get clearly different scores, so a score that slipped to the wrong
  // sentence would show.
  scorer.answer("Anna sat down.", "Who sat down?", 0.1).answer("Anna sat down.", "Anna sat down.",
                                                               0.9);
  mf::Veltrane m(config_of(Value::list({"ctx_a"}), Value::map({{"ngrams", 1}}), scorer, true,
                           "question"),
                 "rag", ids(1));
  Tables t = split(fixture("question_in_response.csv"));
  const Value sentences =
      m.compute(t.sources, t.predictions)["record_level_metrics"][0]["faithfulness_attributions"];
  ASSERT_EQ(sentences.size(), 1u);
  EXPECT_EQ(sentences[0]["output_text"], Value("Anna sat down."));
  // Dropping the question's sentence has to drop its scores with it. If only the text were
  // removed, the remaining sentence would be paired with the question's 0.1.
  EXPECT_EQ(sentences[0]["veltrane"], Value(0.9));
}

TEST(VeltraneRecordScoring, QuestionForms) {
  RecordingScorer scorer;
  scorer.fallback(0.9);
  mf::Veltrane m(config_of(Value::list({"ctx"}), Value(), scorer), "rag");
  // compute normally sets the detector. A direct call to the record method skips that step, so the
  // test assigns one.
  m.detector = mf::FaithfulnessHFDetector(scorer.fn());
  const Value contexts = Value::list({"Paris is the capital of France."});
  // The expected text comes from the splitter itself, so the test does not depend on how it treats
  // surrounding spaces. The string needs a name because the table below keeps a pointer into it.
  const std::string first_sentence = text::sent_tokenize(" Paris. ").at(0);
  struct Case {
    Value question;
    const char* response;
    const char* want_sentence;
  };
  // The question is removed as plain text wherever it occurs, even inside a sentence: taking
  // "capital" out of "The capital is Paris." leaves two spaces behind. An absent question leaves
  // the response untouched, surrounding spaces included.
  const Case cases[] = {
      {Value(), " Paris. ", first_sentence.c_str()},   // absent: unchanged
      {Value::missing(), "Paris", "Paris"},            // missing: treated as absent
      {Value(""), "Paris", "Paris"},                   // empty: stripped only
      {Value("capital"), "The capital is Paris.", "The  is Paris."},
      {Value("Where?"), "Paris", "Paris"},             // prefixed, then removed
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.question.repr());
    scorer.clear_calls();
    const mf::RecordScore r =
        m.compute_faithfulness_for_record(contexts, Value::list({c.response}), c.question);
    ASSERT_EQ(r.attributions.size(), 1u);
    EXPECT_EQ(r.attributions[0]["output_text"], Value(c.want_sentence));
  }
  // A question that is neither text, missing nor absent is refused and not turned into text.
  EXPECT_THROW(m.compute_faithfulness_for_record(contexts, Value::list({"Paris"}), Value(3)),
               host::TypeError);
}

TEST(VeltraneRecordScoring, MissingCellsAreLeftOutOfTheFullContext) {
  RecordingScorer scorer;
  mf::Veltrane m(config_of(Value::list({"ctx_a", "ctx_b"}), Value::map({{"ngrams", 1}}), scorer),
                 "rag");
  m.detector = mf::FaithfulnessHFDetector(scorer.fn());
  const mf::RecordScore r = m.compute_faithfulness_for_record(
      Value::list({Value::missing(), "Cara ran off."}), Value::list({"Cara ran."}), Value());
  // With one sentence per piece, exactly one call shows that the missing cell added neither a
  // premise nor stray text to the joined context.
  EXPECT_THAT(scorer.calls(), ElementsAre(pair("Cara ran off.", "Cara ran.")));
  // Contexts and column names are matched by position, so a skipped cell must not move the later
  // ones: the only text present still belongs to the second column.
  EXPECT_EQ(r.attributions[0]["attributions"][0]["feature_name"], Value("ctx_b"));
}

// Evidence lines and headings often lack end punctuation, and the splitter does not break at a
// line end, so a list cell's passages are split each on its own: every premise is made of
// whole passages' sentences, the windows still running across passage ends. Text cells stay
// one text, joined and split together as the full context is defined; a list cell after
// them starts a sentence of its own.
TEST(VeltraneRecordScoring, APassageEndIsASentenceEnd) {
  const std::string heading = "Skip to content", title = "Media Play News",
                    body = "Media Play News covers home entertainment.";
  const std::string claim = "Media Play News covers entertainment.";
  // premises lists the expected windows in the order in which the scorer is called.
  struct Case {
    const char* name;
    Value contexts;
    std::vector<std::string> premises;
  };
  // Windows hold two sentences and advance by one, and the last is shorter: three passages give
  // 1+2, 2+3 and 3 alone. In the text cells the heading has no full stop, so heading, title and
  // body run together as one sentence, line break included. In the last case the list cell starts
  // a new sentence, which gives two windows.
  const Case cases[] = {
      {"a list cell", Value::list({Value::list({heading, title, body})}),
       {heading + " " + title, title + " " + body, body}},
      {"an empty passage is none", Value::list({Value::list({heading, "", body})}),
       {heading + " " + body, body}},
      {"text cells", Value::list({heading, title + "\n" + body}),
       {heading + " " + title + "\n" + body}},
      {"a text cell, then a list cell", Value::list({heading + " " + title, Value::list({body})}),
       {heading + " " + title + " " + body, body}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingScorer scorer;
    // There must be one column name for each context cell, as the two lists are matched by
    // position.
    const Value columns = c.contexts.size() == 1 ? Value::list({"ctx_a"})
                                                 : Value::list({"ctx_a", "ctx_b"});
    mf::Veltrane m(config_of(columns, Value::map({{"ngrams", 2}, {"nskip", 1}}), scorer), "rag");
    m.detector = mf::FaithfulnessHFDetector(scorer.fn());
    (void)m.compute_faithfulness_for_record(c.contexts, Value::list({claim}), Value());
    std::vector<std::string> want;
    for (const std::string& premise : c.premises) want.push_back(pair(premise, claim));
    EXPECT_EQ(scorer.calls(), want);
  }
}

TEST(VeltraneRecordScoring, UnicodeWhiteSpaceStillMatchesThePiece) {
  RecordingScorer scorer;
  mf::Veltrane m(config_of(Value::list({"ctx_a", "ctx_b"}), Value(), scorer), "rag", ids(1));
  Tables t = split(fixture("unicode_space.csv"));
  const Value sentence =
      m.compute(t.sources, t.predictions)["record_level_metrics"][0]["faithfulness_attributions"][0];
  const Value attributions = sentence["attributions"];
  // Two groups mean that a piece was traced back to each column despite the white space in its
  // text. A failed match would leave its column out, as for a piece that spans two columns.
  ASSERT_EQ(attributions.size(), 2u);
  EXPECT_EQ(attributions[0]["feature_name"], Value("ctx_a"));
  EXPECT_EQ(attributions[1]["feature_name"], Value("ctx_b"));
}

TEST(VeltraneRecordScoring, RoundingToFourPlaces) {
  struct Case {
    double in, want;
  };
  // 0.03125 and 0.09375 are exact in binary and lie halfway between two results, so they show that
  // ties go to the even digit: 312.5 becomes 312 and 937.5 becomes 938. The sign makes no
  // difference. 0.12345 has no exact binary form, so it is not a true tie.
  const Case cases[] = {{0.12345, 0.1235}, {0.03125, 0.0312}, {0.09375, 0.0938},
                        {0.5, 0.5},        {2.675, 2.675},    {0.00005, 0.0001},
                        {-0.03125, -0.0312}, {1.0, 1.0}};
  for (const Case& c : cases) EXPECT_EQ(mf::round4(c.in), c.want) << c.in;
  // NaN has to pass through unchanged, because it marks a record without sentences to score.
  EXPECT_TRUE(std::isnan(mf::round4(std::nan(""))));

  RecordingScorer scorer;
  // One unrounded score for every pair shows that rounding reaches all three levels: the record,
  // the sentence and the single attribution.
  scorer.fallback(0.12345);
  mf::Veltrane m(config_of(Value::list({"ctx_a", "ctx_b"}), Value(), scorer), "rag", ids(1));
  Tables t = split(fixture("two_columns.csv"));
  const Value record = m.compute(t.sources, t.predictions)["record_level_metrics"][0];
  EXPECT_EQ(record["faithfulness"], Value(0.1235));
  EXPECT_EQ(record["faithfulness_attributions"][0]["veltrane"], Value(0.1235));
  EXPECT_EQ(record["faithfulness_attributions"][0]["attributions"][0]["veltranes"][0],
            Value(0.1235));
}

TEST(VeltraneCompare, PunctuationAndAsciiSpaceIgnoredCaseKept) {
  mf::Veltrane m(Value::map());
  struct Case {
    const char *s1, *s2;
    bool want;
  };
  // compare asks whether the first text occurs in the second once ASCII punctuation and white
  // space are deleted from both: "Helloworld" lies within "SayHelloworld". A text with nothing
  // left, such as "?!", therefore matches anything. Some literals are split in two so that a
  // following letter is not read as part of the hex escape.
  const Case cases[] = {
      {"Hello,world", "Say: Hello world!", true},
      {"Hello, world", "hello world", false},
      {"", "anything", true},
      {"?!", "anything", true},
      {"a\tb\x0b" "c\x0c", "x abc y", true},
      {"caf\xc3\xa9", "cafe", false},
      {"a\xc2\xa0" "b", "a b", false},  // a no-break space is not deleted
      {"{[(x)]}~`'\"", "x", true},
  };
  for (const Case& c : cases) EXPECT_EQ(m.compare(c.s1, c.s2), c.want) << c.s1 << " | " << c.s2;
}

// ------------------------------------------------------------------------------ row scoring

namespace {

// Settings for row scoring with one sentence per piece. attributions_count is left out, so the
// default of 3 applies unless extra sets it.
Value row_config(const RecordingScorer& scorer, bool record_level, Value extra = Value::map()) {
  Value settings = Value::map({{"use_nlp_model", true}, {"ngrams", 1}, {"nskip", 1}});
  // Entries in extra are written last and replace the settings above when the key is the same.
  for (const auto& [k, v] : extra.as_map()) settings[k] = v;
  return config_of(Value::list({"ctx_a", "ctx_b"}), settings, scorer, record_level);
}

}  // namespace

TEST(VeltraneRowScoring, MissingCellSkippedAndAtMostCountAttributions) {
  RecordingScorer scorer;
  scorer.fallback(0.9);
  mf::Veltrane m(row_config(scorer, true), "rag", ids(2));
  Tables t = split(fixture("rows.csv"));
  const Value records = m.compute(t.sources, t.predictions)["record_level_metrics"];
  const Value first = records[0]["faithfulness_attributions"];
  ASSERT_EQ(first.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(keys_of(first[i]),
              (std::vector<std::string>{"output_text", "attributions", "veltrane"}));
    for (const Value& a : first[i]["attributions"].as_list())
      EXPECT_EQ(a["feature_name"], Value("ctx_a"));
  }
  EXPECT_EQ(first[0]["output_text"], Value("Anna sat."));
  // Three sentences, four pieces over two columns, equal scores: the first three pieces in
  // column order, grouped by column.
  const Value second = records[1]["faithfulness_attributions"];
  ASSERT_EQ(second.size(), 3u);
  // The default count of 3 cuts the four equal pieces. Ties keep the column order, so both pieces
  // of ctx_a stay and only the first of ctx_b does.
  for (size_t i = 0; i < 3; ++i) {
    const Value a = second[i]["attributions"];
    ASSERT_EQ(a.size(), 2u);
    EXPECT_EQ(a[0]["feature_name"], Value("ctx_a"));
    EXPECT_EQ(a[0]["feature_values"], Value::list({"Cara ran off.", "Dan came in."}));
    EXPECT_EQ(a[1]["feature_name"], Value("ctx_b"));
    EXPECT_EQ(a[1]["feature_values"], Value::list({"Eve left early."}));
  }
  // Scores 0.9 lie outside the threshold band, so only SummaC pairs are scored: 2 sentences x
  // 2 pieces of the one present cell, then 3 sentences x (2 + 2) pieces.
  EXPECT_EQ(scorer.calls().size(), 16u);
}

TEST(VeltraneRowScoring, GroupingByColumnKeepsTheSentenceScore) {
  const std::string s = "X is here.";
  for (bool record_level : {false, true}) {
    SCOPED_TRACE(record_level);
    RecordingScorer scorer;
    // Sorted by score the pieces alternate between the columns, A 0.9, B 0.8, A 0.7, so grouped
    // and ungrouped output must differ in order.
    scorer.answer("A one is here.", s, 0.9).answer("A two is here.", s, 0.7);
    scorer.answer("B one is here.", s, 0.8);
    mf::Veltrane m(row_config(scorer, record_level), "rag", ids(1));
    Tables t = split(fixture("grouping.csv"));
    const Value result = m.compute(t.sources, t.predictions);
    // Without record_level the result carries no sentences. The row method is then called
    // directly, with contexts typed out here, after compute has run on the same object.
    const Value sentence =
        m.record_level.truth()
            ? result["record_level_metrics"][0]["faithfulness_attributions"][0]
            : m.compute_faithfulness_row(Value::list({"A one is here. A two is here.",
                                                      "B one is here."}),
                                         Value::list({s}), Value())
                  .attributions[0];
    EXPECT_EQ(sentence["veltrane"], Value(0.9));
    EXPECT_EQ(result["metric_value"], Value(0.9));
    const Value a = sentence["attributions"];
    // With record_level on, pieces are grouped by column and the score key holds a list for each
    // column.
    if (record_level) {
      ASSERT_EQ(a.size(), 2u);
      EXPECT_EQ(keys_of(a[0]),
                (std::vector<std::string>{"feature_name", "feature_values", "veltranes"}));
      EXPECT_EQ(a[0]["feature_name"], Value("ctx_a"));
      EXPECT_EQ(a[0]["feature_values"], Value::list({"A one is here.", "A two is here."}));
      EXPECT_EQ(a[0]["veltranes"], Value::list({0.9, 0.7}));
      EXPECT_EQ(a[1]["feature_values"], Value::list({"B one is here."}));
      EXPECT_EQ(a[1]["veltranes"], Value::list({0.8}));
    } else {
      // With record_level off, each piece keeps an entry of its own with a single number, ordered
      // by falling score across the columns.
      ASSERT_EQ(a.size(), 3u);
      EXPECT_EQ(a[0]["veltranes"], Value(0.9));
      EXPECT_EQ(a[1]["veltranes"], Value(0.8));
      EXPECT_EQ(a[1]["feature_name"], Value("ctx_b"));
      EXPECT_EQ(a[2]["veltranes"], Value(0.7));
    }
  }
}

TEST(VeltraneRowScoring, ShortAnswerWithQuestionGivesTwoPiecesPerContextPiece) {
  RecordingScorer scorer;
  scorer.fallback(0.9);
  // record_level is off, so the attributions stay ungrouped and use the key feature_value with one
  // text, not the list feature_values.
  Value config = config_of(Value::list({"ctx_a"}),
                           Value::map({{"use_nlp_model", true}, {"ngrams", 1}}), scorer, false,
                           "question");
  mf::Veltrane m(config, "rag", ids(1));
  Tables t = split(fixture("short_answer.csv"));
  m.compute(t.sources, t.predictions);
  const mf::RecordScore r = m.compute_faithfulness_row(
      Value::list({"Paris is the capital of France."}), Value::list({"Paris"}),
      Value("What is the capital of France?"));
  const Value a = r.attributions[0]["attributions"];
  // One context sentence yields two entries with the same text, so code that reads ungrouped
  // attributions must not assume that each piece occurs once.
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[0]["feature_value"], a[1]["feature_value"]);
  EXPECT_EQ(r.attributions[0]["output_text"], Value("Paris"));
}

TEST(VeltraneRowScoring, SentencesWithoutAttributions) {
  // attributions_count 0 keeps nothing; the sentence still gets its best piece's score.
  RecordingScorer scorer;
  // Just one pair scores above the fallback 0.1, so 0.8 below can only come from the best piece.
  scorer.answer("Cara ran off.", "Cara ran.", 0.8).fallback(0.1);
  mf::Veltrane m(row_config(scorer, true, Value::map({{"attributions_count", 0}})), "rag", ids(2));
  Tables t = split(fixture("rows.csv"));
  const Value records = m.compute(t.sources, t.predictions)["record_level_metrics"];
  const Value cara = records[1]["faithfulness_attributions"][0];
  EXPECT_EQ(cara["attributions"].size(), 0u);
  EXPECT_EQ(cara["veltrane"], Value(0.8));

  // A record whose every context cell is missing: each sentence is unsupported.
  m.attributions_count = 3;
  // The count is read on each call, so the value set just above already applies. With both cells
  // missing, each sentence scores 0 and the record does too; NaN is kept for responses that have
  // no sentences.
  const mf::RecordScore none = m.compute_faithfulness_row(
      Value::list({Value::missing(), Value::missing()}), Value::list({"Anna sat. Ben sat."}),
      Value());
  ASSERT_EQ(none.attributions.size(), 2u);
  EXPECT_EQ(none.attributions[1]["veltrane"], Value(0.0));
  EXPECT_EQ(none.faithfulness, 0.0);
}

TEST(VeltraneRowScoring, ResponseWithoutSentencesAndAbsentResponses) {
  // Has to exist before the calls whose messages it collects.
  host::LogCapture logs;
  RecordingScorer scorer;
  mf::Veltrane m(row_config(scorer, true), "rag", ids(1));
  Tables t = split(fixture("blank_response.csv"));
  const Value result = m.compute(t.sources, t.predictions);
  // There is no sentence to average, so the score is NaN and not 0: nothing was claimed, which
  // differs from a claim that lacks support.
  EXPECT_TRUE(std::isnan(result["metric_value"].as_double()));
  EXPECT_EQ(result["record_level_metrics"][0]["faithfulness_attributions"].size(), 0u);
  EXPECT_TRUE(scorer.calls().empty());
  const auto debug = logs.messages("debug");
  // The time in the middle of the message varies, so only its start and end are compared. The
  // count of 1 matches the one record.
  EXPECT_EQ(std::count_if(debug.begin(), debug.end(),
                          [](const std::string& s) {
                            return s.starts_with(
                                       "Completed faithfulness metric computation for a record "
                                       "in ") &&
                                   s.ends_with(" seconds");
                          }),
            1);
  // Fixes the exact JSON: NaN is written as null, since JSON has no NaN, and the keys keep the
  // order in which compute builds them.
  EXPECT_EQ(result.dump(), R"({"metric_value":null,"mean":null,"min":null,"max":null,)"
                           R"("total_records":1,"record_level_metrics":[{"record_id":"id0",)"
                           R"("faithfulness":null,"faithfulness_attributions":[]}]})");
  // A response that is absent or missing is an error, in contrast to one that is present and
  // merely has no sentences.
  EXPECT_THROW(m.compute_faithfulness_row(Value::list({"Anna sat."}), Value(), Value()),
               host::TypeError);
  EXPECT_THROW(m.compute_faithfulness_row(Value::list({"Anna sat."}),
                                          Value::list({Value::missing()}), Value()),
               host::TypeError);
}

TEST(VeltraneRowScoring, DetectorFailureIsLoggedOnceAndRethrown) {
  host::LogCapture logs;
  mf::Veltrane m(Value::map());
  // A scoring function that throws stands in for a failing model, so the error travels through the
  // detector as it would in use.
  const mf::Corvisk failing([](std::string_view) -> double { throw host::KeyError("no score"); });
  EXPECT_THROW(m.evaluate_faithfulness_per_row(failing, "Anna sat.", "Anna sat."), host::KeyError);
  // The exception's own text is appended to a fixed opening. Exactly one entry is allowed, so no
  // layer further in may log the same failure again.
  EXPECT_THAT(logs.messages("error"),
              ElementsAre("An error occurred while generating faithfulness score no score"));
}

TEST(VeltraneRowScoring, EvaluateKeepsFirstPlaceAndLastScoreOfRepeatedPieces) {
  RecordingScorer scorer;
  // Scores are handed out by call number: the first "It rained." gets 0.1, "It snowed." 0.2 and
  // the second "It rained." 0.3.
  scorer.in_order({0.1, 0.2, 0.3});
  mf::Veltrane m(Value::map());
  const mf::RowEvaluation r = m.evaluate_faithfulness_per_row(
      mf::Corvisk(scorer.fn()), "It rained. It snowed. It rained.", "It was wet.",
      {.feature_name = "weather"});
  // The repeated piece keeps its first position while its score is overwritten, 0.1 by 0.3. Texts
  // and scores stay the same length, and each index refers to the same piece in both.
  EXPECT_THAT(r.piece_texts, ElementsAre("It rained.", "It snowed."));
  EXPECT_THAT(r.scores, ElementsAre(0.3, 0.2));
  EXPECT_EQ(r.feature_name, Value("weather"));
}

// ------------------------------------------------------------------ faithfulness array

TEST(VeltraneFaithfulnessArray, FlattensListsAndLogsTwice) {
  // The grouped form, with a list of scores for each column, as row scoring returns it when
  // record_level is on.
  const Value groups = Value::parse(
      R"([{"feature_name": "A", "feature_values": ["a1", "a2"], "veltranes": [0.9, 0.7]},
          {"feature_name": "B", "feature_values": ["b1"], "veltranes": [0.8]}])");
  // The ungrouped form, with one number for each piece.
  const Value pieces = Value::parse(
      R"([{"veltranes": 0.9, "feature_name": "A"}, {"veltranes": 0.8, "feature_name": "B"},
          {"veltranes": 0.7, "feature_name": "A"}])");
  struct Case {
    Value local_exps;
    const char* attribute;
    Value want;
  };
  // Lists are spliced into the result and single numbers appended, so both forms end up flat; the
  // order of the entries is kept and nothing is sorted. An entry without the attribute still takes
  // a place, as an absent value, so two entries give two results. Absent input counts as an empty
  // list.
  const Case cases[] = {
      {Value::parse(R"([{"faithfulness": 0.5}, {"faithfulness": 0.7}])"), "faithfulness",
       Value::list({0.5, 0.7})},
      {groups, "veltranes", Value::list({0.9, 0.7, 0.8})},
      {pieces, "veltranes", Value::list({0.9, 0.8, 0.7})},
      {Value::list(), "faithfulness", Value::list()},
      {Value(), "faithfulness", Value::list()},
      {Value::parse(R"([{"faithfulness": 0.5}, {}])"), "faithfulness", Value::list({0.5, Value()})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.local_exps.dump());
    host::LogCapture logs;
    const Value got = mf::Veltrane::compute_faithfulness_array(c.local_exps, c.attribute);
    ASSERT_EQ(got.size(), c.want.size());
    for (size_t k = 0; k < got.size(); ++k) {
      // Whether a place is absent is tested on its own, and values are compared only where one is
      // expected.
      EXPECT_EQ(got[k].is_absent(), c.want[k].is_absent());
      if (!c.want[k].is_absent()) {
        EXPECT_EQ(got[k], c.want[k]);
      }
    }
    // The capture is created anew for each case, so exactly two messages are expected per call,
    // even when there is nothing to flatten.
    const auto debug = logs.messages("debug");
    ASSERT_EQ(debug.size(), 2u);
    EXPECT_EQ(debug[0], "computing faithfulness array from explanations");
    EXPECT_THAT(debug[1], testing::StartsWith("Time taken to compute the faithfulness array "));
  }
}

// ----------------------------------------------------------------- end to end on FRANK

TEST(VeltraneEndToEnd, FrankArticlesInBothModesWithTheBuiltinScorer) {
  // No scoring_fn is configured in this test, so the function chosen by the flags really runs; the
  // builtin model is selected before that happens.
  models::configure({.nli_model = "builtin"});
  // The whole file: about a second per mode with the builtin scorer.
  const host::DataFrame frank =
      host::read_csv(std::string(LLM_METRICS_EVAL_DATA_DIR) + "/frank_valid.csv");
  const size_t kRecords = frank.num_rows();
  // Fixes the size of the data file, because the count of sentences without a claim below holds
  // for this exact content.
  ASSERT_EQ(kRecords, 671u);
  for (bool nlp : {false, true}) {
    SCOPED_TRACE(nlp);
    Value config = Value::map({{"context_columns", Value::list({"context"})},
                               {"record_level", true},
                               {"rag", Value::map({{"faithfulness",
                                                    Value::map({{"use_nlp_model", nlp}})}})}});
    mf::Veltrane m(config, "rag", Value(frank.column("id")));
    // A new table for each mode, as compute may edit the one it is given.
    host::DataFrame sources = frank.select({"context"});
    const host::DataFrame predictions = frank.select({"response"});
    const Value result = m.compute(sources, predictions);
    EXPECT_EQ(result["total_records"], Value(static_cast<int64_t>(kRecords)));
    const Value records = result["record_level_metrics"];
    ASSERT_EQ(records.size(), kRecords);
    // Starts at zero for each mode, since both modes must find the same single sentence without a
    // claim.
    size_t no_claims = 0;
    for (size_t r = 0; r < kRecords; ++r) {
      SCOPED_TRACE(r);
      // A NaN would fail both comparisons. The record that holds the sentence without a claim must
      // therefore still get a number, so that sentence's NaN may not reach the record score.
      const double score = records[r]["faithfulness"].as_double();
      EXPECT_GE(score, 0.0);
      EXPECT_LE(score, 1.0);
      const Value sentences = records[r]["faithfulness_attributions"];
      ASSERT_GT(sentences.size(), 0u);
      for (const Value& s : sentences.as_list()) {
        EXPECT_TRUE(s["veltrane"].is_number());
        // Most sentences are not expected to carry this key, so it is read with get and an absent
        // value counts as false.
        if (s.get("no_claim").truth()) {
          // One FRANK summary sentence is a lone ".": nothing supports it.
          EXPECT_EQ(s["output_text"], Value("."));
          EXPECT_TRUE(std::isnan(s["veltrane"].as_double()));
          EXPECT_EQ(s["attributions"].size(), 0u);
          ++no_claims;
          continue;
        }
        // Every sentence that makes a claim needs at least one attribution. An empty list would
        // mean that none of its best pieces could be traced to the context column.
        EXPECT_GT(s["attributions"].size(), 0u);
      }
    }
    EXPECT_EQ(no_claims, 1u);
    // These comparisons also fail if an aggregate is NaN, so they show that each one was computed
    // from usable scores.
    EXPECT_GE(result["max"].as_double(), result["mean"].as_double());
    EXPECT_LE(result["min"].as_double(), result["mean"].as_double());
  }
}
