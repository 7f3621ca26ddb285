// BlancScore and the BLANC-help module as the host uses them: the real modules, loaded from
// the build tree by path.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "blanc_fixtures.hpp"
#include "blanc_help/blanc_help.hpp"
#include "models/builtin_masked_lm.hpp"
#include "host/errors.hpp"
#include "host/evaluate.hpp"
#include "host/metric.hpp"

namespace {

using blanc_test::holder;
using blanc_test::kDocuments;
using blanc_test::kSummaries;
using blanc_test::one_column;
using host::Value;

// Runs BlancScore and the BLANC-help module through their host interfaces and compares the results
// with scores computed directly by BlancHelp over the builtin masked LM. A metric is created from
// the loaded module, must be initialized with a configuration, and then takes one of two paths:
// compute with tables scores those tables, while add or add_batch hands rows over for a later
// compute. The tests cover how configuration entries are looked up and refused, what a result
// holds on either path, and how failures surface, as an exception or as an error record. The last
// tests use the BLANC-help module without the metric around it.
std::unique_ptr<host::LLMMetric> make_metric() {
  host::load_module(blanc_test::kBlancModule);
  return host::service_provider<host::LLMMetric>::create("BlancScore");
}

// Returns a metric ready for compute or add, with record_level as its sole setting, so the masked
// LM and the language stay at their defaults.
std::unique_ptr<host::LLMMetric> set_up(bool record_level) {
  auto m = make_metric();
  m->initialize(holder(Value::map({{"record_level", record_level}})));
  return m;
}

// Returns the keys as a vector in the map's own order, so comparing them also checks the order of
// the keys, not just their presence.
std::vector<std::string> keys(const Value& map) { return map.as_map().keys(); }

// Computed at the first call and kept for the rest of the run, so the returned reference stays
// valid. Score i belongs to kDocuments[i] and kSummaries[i]. Mind the order of arguments:
// eval_pairs takes the documents first, while the metric's compute takes the summaries first.
const std::vector<double>& expected_scores() {
  static const std::vector<double> scores = [] {
    models::BuiltinMaskedLm lm;
    return blanc_help::BlancHelp(lm).eval_pairs(kDocuments, kSummaries);
  }();
  return scores;
}

// The order matters, as the tests compare it exactly. With record_level on, "record_level_metrics"
// comes before these eight keys.
const std::vector<std::string> kAggregateKeys = {"scores", "masked_lm", "metric_value", "mean",
                                                 "min",    "max",       "std",          "total_records"};

// GoogleTest builds a new fixture for each test. The metrics receive pointers to these tables,
// which live until the test body has ended.
class BlancScoreTest : public ::testing::Test {
 protected:
  const host::DataFrame summaries_ = one_column("summary", kSummaries);
  const host::DataFrame documents_ = one_column("document", kDocuments);
};

TEST_F(BlancScoreTest, MetricTypeAndGroups) {
  auto m = make_metric();
  EXPECT_EQ(m->get_metric_type(), "blanc");
  const Value a = m->get_metric_group_type();
  const Value b = m->get_metric_group_type();
  EXPECT_EQ(a, Value::list({"summarization", "generation", "extraction", "qa", "shared"}));
  // A Value refers to its list, which is why push_back works on a const one. Were the same list
  // handed out twice, b would now have six entries.
  a.push_back("changed");
  EXPECT_EQ(b.size(), 5u);  // a new list each call
}

TEST_F(BlancScoreTest, InitializeHandsOnlyTheNamedOptionsToTheBase) {
  auto m = make_metric();
  testing::internal::CaptureStdout();
  m->initialize(holder(Value::map({{"record_level", true}})), Value::map({{"trace", true}}));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  // The first argument, the configuration, must leave no trace here: record_level is absent from
  // the base options although it was set to true.
  EXPECT_EQ(m->base_options(), Value::map({{"trace", true}}));

  // Without arguments, initialize must still give a working metric, with record_level off.
  auto bare = make_metric();
  bare->initialize();
  const Value r = bare->compute(nullptr, &summaries_, &documents_);
  EXPECT_FALSE(r.contains("record_level_metrics"));
}

TEST_F(BlancScoreTest, RecordLevelFromTheGeneralThenTheMetricLookup) {
  struct Case {
    const char* what;
    Value configuration;
    bool want;
  };
  // The general entry is read first, and an entry under a group's "blanc" key overrides it in
  // either direction. In the fifth case the general value is false, but qa.blanc.record_level is
  // true, so record entries are wanted. "qa" is the fourth of the metric's groups, so the lookup
  // may not stop at the first.
  const Case cases[] = {
      {"no setting", Value::map(), false},
      {"absent configuration", Value(), false},
      {"general true", Value::map({{"record_level", true}}), true},
      {"metric false overrides general true",
       Value::map({{"record_level", true},
                   {"summarization", Value::map({{"blanc", Value::map({{"record_level", false}})}})}}),
       false},
      {"metric true in a later group",
       Value::map({{"record_level", false},
                   {"qa", Value::map({{"blanc", Value::map({{"record_level", true}})}})}}),
       true},
      {"another metric's setting does not apply",
       Value::map({{"record_level", true},
                   {"summarization", Value::map({{"faithfulness", Value::map({{"record_level", false}})}})}}),
       true},
  };
  // One record is enough, since the cases are told apart by the presence of a key and not by
  // scores.
  const host::DataFrame one_summary = one_column("s", {kSummaries[0]});
  const host::DataFrame one_document = one_column("d", {kDocuments[0]});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto m = make_metric();
    m->initialize(holder(c.configuration));
    const Value r = m->compute(nullptr, &one_summary, &one_document);
    EXPECT_EQ(r.contains("record_level_metrics"), c.want);
  }
}

// Text would count as set ("false" among them): refused, naming the entry it came from.
TEST_F(BlancScoreTest, RecordLevelAsTextIsATypeError) {
  struct Case {
    Value configuration;
    std::string want;
  };
  // The message gives the dotted path of the offending entry. In the second case the general value
  // is a valid true, yet initialize must still fail, because the override under qa.blanc is
  // checked too.
  const Case cases[] = {
      {Value::map({{"record_level", "false"}}),
       "configuration key 'record_level' must be true or false, got text 'false'"},
      {Value::map({{"record_level", true},
                   {"qa", Value::map({{"blanc", Value::map({{"record_level", "no"}})}})}}),
       "configuration key 'qa.blanc.record_level' must be true or false, got text 'no'"},
      // A number is no flag either (as in Python).
      {Value::map({{"record_level", 7}}),
       "configuration key 'record_level' must be true or false, got int 7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    auto m = make_metric();
    // If nothing is thrown, this text stays and the comparison below fails with a readable
    // difference. An exception of another type is not caught here and fails the test by itself.
    std::string got = "(no error)";
    try {
      m->initialize(holder(c.configuration));
    } catch (const host::TypeError& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.want);
  }
}

// The masked LM's threads (a run's --threads) are a count; anything else is named.
TEST_F(BlancScoreTest, MaskedLmThreadsMustBeACount) {
  // Covers text that looks like a number, a negative count, a flag and a fraction. The flag
  // matters because true would otherwise convert to 1 in C++. The expected message ends with the
  // kind and the value, for -1 "got int -1".
  for (const Value& threads : {Value("4"), Value(-1), Value(true), Value(2.5)}) {
    SCOPED_TRACE(threads.repr());
    auto m = make_metric();
    std::string got = "(no error)";
    try {
      m->initialize(holder(Value::map({{"masked_lm", "builtin"}, {"masked_lm_threads", threads}})));
    } catch (const host::TypeError& e) {
      got = e.what();
    }
    EXPECT_EQ(got, "configuration key 'masked_lm_threads' must be a count of threads (0: all cores), got " +
                       std::string(threads.kind_name()) + " " + threads.repr());
  }
  // A valid count changes no score: three threads and the builtin model chosen by name must give
  // exactly what a metric without either setting gives.
  auto m = make_metric();
  m->initialize(holder(Value::map({{"masked_lm", "builtin"}, {"masked_lm_threads", 3}})));
  EXPECT_EQ(m->compute(nullptr, &summaries_, &documents_).at("scores"),
            set_up(false)->compute(nullptr, &summaries_, &documents_).at("scores"));
}

TEST_F(BlancScoreTest, DirectPathWithoutRecordLevel) {
  auto m = set_up(false);
  const Value r = m->compute(nullptr, &summaries_, &documents_);
  EXPECT_EQ(keys(r), kAggregateKeys);
  EXPECT_EQ(r.at("scores"), Value(expected_scores()));
  EXPECT_EQ(r.at("total_records"), Value(3));
  EXPECT_EQ(r.at("masked_lm"), Value(models::BuiltinMaskedLm::kName));
  // Guards the equality above, which two lists of zeros would also satisfy.
  EXPECT_GT(r.at("scores")[0].as_double(), 0.0);
}

TEST_F(BlancScoreTest, RecordLevelEntriesWithAndWithoutIds) {
  struct Case {
    const char* what;
    Value options;
    std::vector<Value> want_ids;  // empty: generated
    size_t want_entries;
  };
  // Ids are paired with rows by position and keep their type, so 7 stays a number. An absent value
  // under "record_ids" counts as no ids at all. With two ids for three rows, the third row gets no
  // entry, though its score still enters the aggregate.
  const Case cases[] = {
      {"no record_ids", Value(), {}, 3},
      {"record_ids given as absent", Value::map({{"record_ids", Value()}}), {}, 3},
      {"three ids", Value::map({{"record_ids", Value::list({"a", "b", 7})}}), {"a", "b", 7}, 3},
      {"two ids for three rows", Value::map({{"record_ids", Value::list({"a", "b"})}}), {"a", "b"}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto m = set_up(true);
    const Value r = m->compute(nullptr, &summaries_, &documents_, c.options);
    std::vector<std::string> want_keys = {"record_level_metrics"};
    want_keys.insert(want_keys.end(), kAggregateKeys.begin(), kAggregateKeys.end());
    EXPECT_EQ(keys(r), want_keys);
    EXPECT_EQ(r.at("scores").size(), 3u);  // the aggregate covers every row
    const Value& entries = r.at("record_level_metrics");
    ASSERT_EQ(entries.size(), c.want_entries);
    for (size_t i = 0; i < entries.size(); ++i) {
      EXPECT_EQ(keys(entries[i]), (std::vector<std::string>{"record_id", "blanc"}));
      if (c.want_ids.empty()) {
        // The text form of a UUID has 32 hexadecimal digits and 4 hyphens.
        EXPECT_EQ(entries[i].at("record_id").as_text().size(), 36u);  // a UUID
      } else {
        EXPECT_EQ(entries[i].at("record_id"), c.want_ids[i]);
      }
      // The score is matched by row position, so entry i must carry the score of row i whichever
      // way its id came about.
      EXPECT_EQ(entries[i].at("blanc"), Value(expected_scores()[i]));
    }
  }
}

TEST_F(BlancScoreTest, MissingTablesGiveTheErrorRecord) {
  struct Case {
    bool predictions, references;
    const char* message;
  };
  // With both tables absent, the message is the one about predictions, so that check has to come
  // before the one for references.
  const Case cases[] = {
      {false, true, "Predictions data is missing for computing blanc metric"},
      {true, false, "Reference data is missing for computing blanc metric"},
      {false, false, "Predictions data is missing for computing blanc metric"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    for (bool record_level : {false, true}) {
      auto m = set_up(record_level);
      const Value r = m->compute(nullptr, c.predictions ? &summaries_ : nullptr,
                                 c.references ? &documents_ : nullptr);
      // With record_level on, the failed result still has its "record_level_metrics" key, holding
      // an empty list, ahead of the error.
      const std::vector<std::string> want =
          record_level ? std::vector<std::string>{"record_level_metrics", "error"}
                       : std::vector<std::string>{"error"};
      EXPECT_EQ(keys(r), want);
      const std::string text = r.at("error").as_text();
      // Just the fixed head is compared in full, because the stack trace after it varies with the
      // build.
      const std::string head = std::string("Error: ") + c.message + ". Stacktrace: ";
      EXPECT_EQ(text.substr(0, head.size()), head);
      EXPECT_NE(text.find("blanc_score.cpp"), std::string::npos) << text;  // where it arose
      if (record_level) {
        EXPECT_EQ(r.at("record_level_metrics").size(), 0u);
      }
    }
  }
  // Only absence counts: empty tables pass, and score nothing.
  auto m = set_up(false);
  // This table has a column but no rows. Its pointer is not null, so it must not be taken for
  // missing data.
  const host::DataFrame none = one_column("s", {});
  EXPECT_EQ(m->compute(nullptr, &none, &none).at("total_records"), Value(0));
}

TEST_F(BlancScoreTest, DirectComputesAccumulateRecordEntries) {
  auto m = set_up(true);
  m->compute(nullptr, &summaries_, &documents_);
  const Value second = m->compute(nullptr, &summaries_, &documents_);
  // The entries of both calls are kept, 3 + 3 = 6, while "scores" covers the second call's three
  // rows alone.
  EXPECT_EQ(second.at("record_level_metrics").size(), 6u);
  EXPECT_EQ(second.at("scores").size(), 3u);
  m->initialize(holder(Value::map({{"record_level", true}})));  // set-up anew drops them
  EXPECT_EQ(m->compute(nullptr, &summaries_, &documents_).at("record_level_metrics").size(), 3u);
}

TEST_F(BlancScoreTest, BatchPathCoversEverythingHandedOverAndIgnoresItsTables) {
  auto m = set_up(true);
  const host::DataFrame first = one_column("s", {kSummaries[0], kSummaries[1]});
  const host::DataFrame first_docs = one_column("d", {kDocuments[0], kDocuments[1]});
  const host::DataFrame rest = one_column("s", {kSummaries[2]});
  const host::DataFrame rest_docs = one_column("d", {kDocuments[2]});
  // Two rows go in through add and one through add_batch. Both must feed the same store in order,
  // so that the scores line up with the full list of three and "r2" gets the third.
  m->add(nullptr, &first, &first_docs, Value::map({{"record_ids", Value::list({"r0", "r1"})}}));
  m->add_batch(nullptr, &rest, &rest_docs, Value::map({{"record_ids", Value::list({"r2"})}}));
  const Value absent_tables = m->compute(nullptr, nullptr, nullptr);
  EXPECT_EQ(absent_tables.at("scores"), Value(expected_scores()));
  const Value& entries = absent_tables.at("record_level_metrics");
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[2].at("record_id"), Value("r2"));
  EXPECT_EQ(entries[2].at("blanc"), Value(expected_scores()[2]));
  // Tables given to a batch compute are not looked at, and nothing is scored again.
  const Value other = m->compute(nullptr, &rest, &rest_docs);
  // Scoring the tables passed here would give one score, for the third record. The three scores of
  // the rows handed over come back instead, and the entries stay at three rather than growing to
  // six as on the direct path.
  EXPECT_EQ(other.at("scores"), Value(expected_scores()));
  EXPECT_EQ(other.at("record_level_metrics").size(), 3u);
}

TEST_F(BlancScoreTest, AddWithoutTablesFailsAndStillTurnsToTheBatchPath) {
  auto m = set_up(false);
  // The failed add must already have switched the metric to the batch path. The compute below
  // therefore ignores its valid tables and returns an empty result instead of three scores.
  EXPECT_THROW(m->add(nullptr, nullptr, nullptr), host::AttributeError);
  const Value r = m->compute(nullptr, &summaries_, &documents_);
  EXPECT_EQ(r.at("scores"), Value::list());  // the batch path, over nothing handed over
  EXPECT_EQ(r.at("total_records"), Value(0));
}

TEST_F(BlancScoreTest, MissingCellsReachTheBlancHelpModule) {
  auto m = set_up(false);
  // The middle cell is missing, and rows are counted from zero, hence "prediction 1" in the
  // expected message.
  const host::DataFrame with_missing(
      {"s"}, {{Value(kSummaries[0]), Value::missing(), Value(kSummaries[2])}});
  const Value r = m->compute(nullptr, &with_missing, &documents_);
  ASSERT_TRUE(r.contains("error"));
  EXPECT_NE(r.at("error").as_text().find("prediction 1 is missing"), std::string::npos)
      << r.at("error").as_text();
  // The same bad cell surfaces in two ways: compute returns an error record, while add throws to
  // its caller.
  EXPECT_THROW(m->add(nullptr, &with_missing, &documents_), host::TypeError);
}

TEST_F(BlancScoreTest, NothingWorksBeforeInitialize) {
  auto m = make_metric();
  // Unlike missing tables, a metric that was never initialized is reported by an exception and not
  // by an error record.
  EXPECT_THROW(m->compute(nullptr, &summaries_, &documents_), host::AttributeError);
  EXPECT_THROW(m->add(nullptr, &summaries_, &documents_), host::AttributeError);
}

TEST_F(BlancScoreTest, DerivedPreProcessingFeedsAddAndAddBatch) {
  host::load_module(LLM_METRICS_BLANC_DERIVED_MODULE);
  auto m = host::service_provider<host::LLMMetric>::create("SelfSummaryBlanc");
  m->initialize(holder(Value::map({{"record_level", true}})));
  // The derived metric's pre-processing puts the documents in place of the summaries, so these
  // cells must never reach the scoring. If they did, the scores would differ from the
  // document-against-itself scores computed below.
  const host::DataFrame first = one_column("s", {"ignored", "ignored"});
  const host::DataFrame first_docs = one_column("d", {kDocuments[0], kDocuments[1]});
  const host::DataFrame rest = one_column("s", {"ignored"});
  const host::DataFrame rest_docs = one_column("d", {kDocuments[2]});
  m->add(nullptr, &first, &first_docs);
  m->add_batch(nullptr, &rest, &rest_docs);
  const Value r = m->compute(nullptr, nullptr, nullptr);

  models::BuiltinMaskedLm lm;
  const std::vector<double> want = blanc_help::BlancHelp(lm).eval_pairs(kDocuments, kDocuments);
  // Makes sure that the replaced input scores differently from the ordinary summary. Otherwise the
  // comparisons below could pass without the derived step having run.
  ASSERT_GT(want[0], expected_scores()[0]);  // a document helps more than its summary
  EXPECT_EQ(r.at("scores"), Value(want));  // what the loaded metric was handed
  std::vector<double> per_record;
  for (const Value& e : r.at("record_level_metrics").as_list()) per_record.push_back(e.at("blanc").as_double());
  EXPECT_EQ(per_record, want);  // what per-record scoring saw
}

// "language" of the configuration reaches BLANC-help, which splits by that language's Punkt,
// on the aggregate path and on the per-record one alike.
TEST_F(BlancScoreTest, TheConfiguredLanguageChoosesTheSentenceSplitter) {
  models::BuiltinMaskedLm lm;
  const std::vector<std::string> docs{blanc_test::kGermanDocument}, sums{blanc_test::kGermanSummary};
  // The two expectations differ in the sentence splitter alone, with the same model and the same
  // record. The second uses the default options, which stand for English.
  const std::vector<double> german =
      blanc_help::BlancHelp(lm, {.sentence_splitter = blanc_help::sentence_splitter("de")})
          .eval_pairs(docs, sums);
  const std::vector<double> english = blanc_help::BlancHelp(lm).eval_pairs(docs, sums);
  // If both splits scored alike, the cases below could not show which splitter was used.
  ASSERT_NE(german, english);
  const host::DataFrame summaries = one_column("summary", sums), documents = one_column("document", docs);
  struct Case {
    const char* what;
    Value configuration;
    std::vector<double> want;
  };
  const Case cases[] = {
      {"general", Value::map({{"language", "de"}}), german},
      {"by name", Value::map({{"language", "German"}}), german},
      {"the metric's own wins",
       Value::map({{"language", "en"},
                   {"summarization", Value::map({{"blanc", Value::map({{"language", "de"}})}})}}),
       german},
      {"none", Value::map(), english},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A plain copy would share its map with the case, so setting record_level would change the
    // table of cases. The clone keeps them as written.
    Value configuration = c.configuration.clone();
    configuration["record_level"] = true;
    auto m = make_metric();
    m->initialize(holder(configuration));
    const Value r = m->compute(nullptr, &summaries, &documents);
    EXPECT_EQ(r.at("scores"), Value(c.want));
    // The aggregate and the record entry are checked separately, so a language that reached just
    // one of the two would fail here.
    EXPECT_EQ(r.at("record_level_metrics")[0].at("blanc"), Value(c.want[0]));
  }
  auto m = make_metric();
  // A language of the wrong kind is a TypeError, while text that names no known language is a
  // ValueError. Both are raised by initialize, before any record is scored.
  EXPECT_THROW(m->initialize(holder(Value::map({{"language", 7}}))), host::TypeError);
  EXPECT_THROW(m->initialize(holder(Value::map({{"language", "xx"}}))), host::ValueError);
}

TEST(BlancHelpModuleTest, OneInstanceScoresOneLanguage) {
  auto metric = host::evaluate::load(blanc_test::kBlancHelpModule);
  const Value pair = Value::map({{"predictions", Value::list({blanc_test::kGermanSummary})},
                                 {"references", Value::list({blanc_test::kGermanDocument})},
                                 {"language", "de"}});
  // Adding the same pair twice is allowed: the language agrees and duplicates are kept, so two
  // scores come back.
  metric->add(pair);
  metric->add(pair);
  EXPECT_EQ(metric->compute().at("scores").size(), 2u);
  Value french = pair.clone();
  french["language"] = "fr";
  // The instance already holds German pairs, so a pair in another language is refused rather than
  // scored with the wrong splitter.
  EXPECT_THROW(metric->add(french), host::ValueError);
  Value bad = pair.clone();
  bad["language"] = 3;
  EXPECT_THROW(metric->compute(bad), host::TypeError);
}

TEST(BlancHelpModuleTest, KeepsWhatItIsGivenPerInstance) {
  auto metric = host::evaluate::load(blanc_test::kBlancHelpModule);
  auto other = host::evaluate::load(blanc_test::kBlancHelpModule);
  // Builds the arguments for the records from "from" up to but not including "to": pairs(1, 3)
  // holds records 1 and 2.
  const auto pairs = [](size_t from, size_t to) {
    Value p = Value::list(), r = Value::list();
    for (size_t i = from; i < to; ++i) p.push_back(kSummaries[i]), r.push_back(kDocuments[i]);
    return Value::map({{"predictions", p}, {"references", r}});
  };
  metric->add(pairs(0, 1));
  metric->add_batch(pairs(1, 3));
  // One pair from add and two from add_batch give the three expected scores, in the order they
  // were added.
  EXPECT_EQ(metric->compute().at("scores"), Value(expected_scores()));
  // With arguments: exactly those pairs; what was kept stays as it was.
  EXPECT_EQ(metric->compute(pairs(2, 3)).at("scores"), Value(std::vector<double>{expected_scores()[2]}));
  EXPECT_EQ(metric->compute().at("scores"), Value(expected_scores()));
  // Both instances come from the same module path, but the second was given nothing, so its empty
  // list shows that kept pairs are not shared.
  EXPECT_EQ(other->compute().at("scores"), Value::list());

  // Three malformed inputs, told apart by type: a missing "references" key is a KeyError, two
  // predictions for one reference a ValueError, and a number where text is needed a TypeError.
  EXPECT_THROW(other->add(Value::map({{"predictions", Value::list({"a"})}})), host::KeyError);
  EXPECT_THROW(other->add(Value::map({{"predictions", Value::list({"a", "b"})},
                                      {"references", Value::list({"c"})}})),
               host::ValueError);
  EXPECT_THROW(other->compute(Value::map({{"predictions", Value::list({1})},
                                          {"references", Value::list({"c"})}})),
               host::TypeError);
}

}  // namespace
