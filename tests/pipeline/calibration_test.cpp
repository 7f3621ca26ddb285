// Isotonic regression, the calibration map and its file, and the development split.
#include "pipeline/calibration.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <string>
#include <vector>

#include "host/errors.hpp"
#include "error_of.hpp"

namespace {

using test_support::error_of;
using ::testing::HasSubstr;

// Checks how raw scores become probabilities and how records are divided before fitting. Small
// tables with worked answers pin the isotonic fit, and Calibration::fit is then run on one shared
// data set, whose map is queried, saved, reloaded and damaged. check_calibration applies a fitted
// map to further records, and development_split decides which record indices go to which side.
// Refused input is caught through error_of, and the tests compare part of the message, so the
// wording of errors is under test too.
struct IsotonicCase {
  const char* name;
  std::vector<double> y, w, want;
};

// An empty w stands for equal weights, so the block 3, 2 of the first case pools to the plain mean
// 2.5. The cascade case matters because pooling 3 and 2 gives 2.5, which still exceeds the
// following 1, so the fit has to look back after a merge.
TEST(Isotonic, PoolAdjacentViolatorsReproducesKnownFits) {
  const IsotonicCase cases[] = {
      {"two violations", {1, 3, 2, 4, 3, 5}, {}, {1, 2.5, 2.5, 3.5, 3.5, 5}},
      // A late low value pulls back a pooled block: (3 + 2 + 1) / 3 after pooling 3, 2.
      {"cascade", {3, 2, 1}, {}, {2, 2, 2}},
      {"already monotone", {0, 0, 1, 1}, {}, {0, 0, 1, 1}},
      // Weighted mean (3 * 1 + 1 * 3) / 4.
      {"weighted", {3, 1}, {1, 3}, {1.5, 1.5}},
      {"equal neighbours stay apart", {1, 1, 0.5}, {}, {2.5 / 3, 2.5 / 3, 2.5 / 3}},
      {"empty", {}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = pipeline::isotonic_regression(c.y, c.w);
    // ASSERT stops here on a wrong size, because the loop below indexes c.want by the positions of
    // got.
    ASSERT_EQ(got.size(), c.want.size());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_DOUBLE_EQ(got[i], c.want[i]) << i;
  }
}

TEST(Isotonic, FitIsMonotoneAndKeepsTheWeightedMean) {
  std::vector<double> y, w;
  // A fixed start value and unsigned arithmetic, which wraps modulo 2^64, give the same 500 values
  // on every run and platform.
  uint64_t state = 99;
  for (int i = 0; i < 500; ++i) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    // Noise from 0 to 0.999 sits on a trend that climbs just 0.499 over the whole run, so
    // neighbours are often out of order and there is much to pool. The shift takes higher bits,
    // since the low bits of such a generator repeat after short periods.
    y.push_back(static_cast<double>((state >> 40) % 1000) / 1000.0 + i * 0.001);
    w.push_back(1.0 + static_cast<double>((state >> 20) % 3));
  }
  const auto fit = pipeline::isotonic_regression(y, w);
  for (size_t i = 1; i < fit.size(); ++i) EXPECT_LE(fit[i - 1], fit[i]) << i;
  double sum_y = 0, sum_fit = 0;
  for (size_t i = 0; i < y.size(); ++i) {
    sum_y += w[i] * y[i];
    sum_fit += w[i] * fit[i];
  }
  // Pooling replaces a block by its weighted mean, which leaves the block's weighted sum
  // unchanged, so the totals agree up to rounding. With values 3, 1 and weights 1, 3 both sums are
  // 6.
  EXPECT_NEAR(sum_y, sum_fit, 1e-9);
  // A zero weight is an error and not a record to ignore. The message gives its zero-based index.
  EXPECT_THAT(error_of<host::ValueError>([] { pipeline::isotonic_regression(std::vector<double>{1, 2},
                                                                std::vector<double>{1, 0}); }),
              HasSubstr("weight 1 is 0; weights must be positive"));
}

// Scores 0.1 (0), 0.2 (1), 0.2 (0), 0.3 (0), 0.4 (1), 0.5 (1). The tie at 0.2 pools into
// one point of mean 0.5 and weight 2, which violates the 0 at 0.3: block 0.2-0.3 of 1/3.
const std::vector<double> kScores = {0.1, 0.2, 0.2, 0.3, 0.4, 0.5};
// Labels pair with kScores by position, so neither vector can be reordered or resized alone.
const std::vector<double> kLabels = {0, 1, 0, 0, 1, 1};

TEST(Calibration, MapsScoresByInterpolatingTheIsotonicFit) {
  const auto cal = pipeline::Calibration::fit(kScores, kLabels, {.file = "dev.csv", .label_column = "label"});
  // Six records give five knots because the two at 0.2 share one. Pooling 0.2 with 0.3 equalises
  // their values but keeps both knots, which leaves 0, 1/3, 1/3, 1, 1.
  ASSERT_EQ(cal.knots().size(), 5u);
  struct Case {
    double score, probability;
  };
  // Between knots the value is linear: 0.15 is halfway from 0 to 1/3, hence 1/6, and 0.35 is
  // halfway from 1/3 to 1, hence 2/3. The accepted range runs from 0.06 to 0.54, since the
  // tolerance is 0.04 at each end.
  const Case cases[] = {
      {0.1, 0.0},     {0.15, 1.0 / 6}, {0.2, 1.0 / 3}, {0.25, 1.0 / 3}, {0.3, 1.0 / 3},
      {0.35, 2.0 / 3}, {0.4, 1.0},     {0.5, 1.0},
      // Within the tolerance (10% of the 0.4 width) beyond the ends: the end values.
      {0.07, 0.0},    {0.53, 1.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.score);
    EXPECT_NEAR(cal.probability(c.score), c.probability, 1e-12);
  }
  // Rows counts the records fitted, not the five knots left after merging ties.
  EXPECT_EQ(cal.source().rows, 6u);
  EXPECT_EQ(cal.source().score_min, 0.1);
  EXPECT_EQ(cal.source().score_max, 0.5);
  EXPECT_EQ(cal.source().hash, pipeline::data_hash(kScores, kLabels));
  // rfind with start position 0 can match just at the beginning, so this is a prefix test. The
  // size check then leaves 16 characters for the hash, the width of 64 bits in hexadecimal.
  EXPECT_EQ(cal.source().hash.rfind("fnv1a64:", 0), 0u);
  EXPECT_EQ(cal.source().hash.size(), 8u + 16u);
  // The hash tells data sets apart.
  EXPECT_NE(pipeline::data_hash(kScores, std::vector<double>{0, 1, 0, 0, 1, 0}), cal.source().hash);
}

TEST(Calibration, RefusesScoresOutsideItsRange) {
  const auto cal = pipeline::Calibration::fit(kScores, kLabels, {.file = "dev.csv"});
  // 0.6 lies past the upper limit of 0.54, so it raises an error instead of being clamped to the
  // end value. The file name given to fit reappears in the message.
  EXPECT_THAT(error_of<host::ValueError>([&] { cal.probability(0.6); }),
              HasSubstr("the calibration fitted on 'dev.csv' (scores 0.1 to 0.5) does not match "
                        "the score's range: score 0.6, outside the accepted"));
  // BLANC-like scores handed to a faithfulness map: the first bad record is named.
  EXPECT_THAT(error_of<host::ValueError>([&] { cal.probabilities(std::vector<double>{0.2, 0.3, -0.2, 0.1}); }),
              HasSubstr("does not match the score's range: record 2 scores -0.2"));
  // NaN compares false with both limits, so a range check made of "below the low end or above the
  // high end" would let it through.
  EXPECT_THAT(error_of<host::ValueError>([&] { cal.probability(std::nan("")); }),
              HasSubstr("does not match the score's range"));
  // With no tolerance the fitted ends themselves remain valid, so 0.5 maps and 0.5001 is refused.
  // The source has no file name here, and the message leaves that part out.
  const auto strict = pipeline::Calibration::fit(kScores, kLabels, {}, {.range_tolerance = 0});
  EXPECT_EQ(strict.probability(0.5), 1.0);
  EXPECT_THAT(error_of<host::ValueError>([&] { strict.probability(0.5001); }),
              HasSubstr("the calibration (scores 0.1 to 0.5) does not match the score's range"));
}

TEST(Calibration, FitNeedsBothClasses) {
  EXPECT_THAT(error_of<host::ValueError>([] {
                pipeline::Calibration::fit(std::vector<double>{0.1, 0.2}, std::vector<double>{1, 1});
              }),
              HasSubstr("single class"));
  // Label 3 is reported as a bad label with its index, not as a second class.
  EXPECT_THAT(error_of<host::ValueError>([] {
                pipeline::Calibration::fit(std::vector<double>{0.1, 0.2}, std::vector<double>{1, 3});
              }),
              HasSubstr("label of record 1 is 3, not 0 or 1"));
}

TEST(Calibration, SurvivesItsFileAndRejectsDamagedOnes) {
  const auto cal = pipeline::Calibration::fit(kScores, kLabels, {.file = "dev.csv", .label_column = "label"});
  const auto dir = std::filesystem::path(LLM_METRICS_BINARY_DIR) / "tests" / "pipeline_calibration";
  // The directory may remain from an earlier run; create_directories accepts that.
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "map.json").string();
  cal.save(path);
  const auto back = pipeline::Calibration::load(path);
  EXPECT_EQ(back.to_json(), cal.to_json());
  // Exact equality is intended: the knots must come back from the text with no digit lost, or
  // reloaded maps would give slightly different probabilities.
  for (double s : {0.1, 0.15, 0.27, 0.35, 0.5}) EXPECT_EQ(back.probability(s), cal.probability(s));
  const host::Value v = cal.to_value();
  EXPECT_EQ(v["fitted_on"]["file"].as_text(), "dev.csv");
  EXPECT_EQ(v["fitted_on"]["rows"].as_int(), 6);
  EXPECT_EQ(v["fitted_on"]["score_range"].dump(), "[0.1,0.5]");

  // Each change breaks one thing in a valid map, and message is the part of the error that must
  // identify it.
  struct Damage {
    const char* name;
    std::function<void(host::Value&)> change;
    const char* message;
  };
  // Some edits also pin finer rules. Setting the second knot's score to 0.1 equals the first, so
  // equal scores are refused as well as falling ones. A score of 0.05 is both out of order and out
  // of range, and the range error is the one expected. Raising the last probability to 1.5 keeps
  // the map increasing, so just the [0, 1] limit can catch it.
  const Damage cases[] = {
      {"format", [](host::Value& m) { m["format"] = "thresholds"; },
       "the field \"format\" is 'thresholds', expected 'llm-metrics calibration'"},
      {"version", [](host::Value& m) { m["version"] = 2; }, "calibration version 2 is not supported"},
      {"no knots", [](host::Value& m) { m["knots"] = host::Value::list(); }, "has no knots"},
      {"decreasing", [](host::Value& m) { m["knots"][1][1] = 0.9; }, "the map must not decrease"},
      {"unordered", [](host::Value& m) { m["knots"][1][0] = 0.1; }, "the knots' scores must increase"},
      {"beyond range", [](host::Value& m) { m["knots"][1][0] = 0.05; }, "lies outside the recorded score range"},
      {"probability", [](host::Value& m) { m["knots"][4][1] = 1.5; }, "outside [0, 1]"},
      {"missing range", [](host::Value& m) { m["fitted_on"].as_map().erase("score_range"); },
       "the field \"score_range\" is missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a new value taken from cal, so damage does not carry over to the next.
    host::Value m = cal.to_value();
    c.change(m);
    EXPECT_THAT(error_of<host::ValueError>([&] { pipeline::Calibration::from_value(m, "map.json"); }),
                HasSubstr(c.message));
  }
  // The text stops in the middle of an object, so it fails as JSON before any field is looked at.
  // The second argument names the source in the message.
  EXPECT_THAT(error_of<host::ValueError>([] { pipeline::Calibration::from_json("{\"format\": ", "bad.json"); }),
              HasSubstr("bad.json: not a calibration map"));
  EXPECT_THAT(error_of<host::ValueError>([&] { pipeline::Calibration::load((dir / "absent.json").string()); }),
              HasSubstr("cannot read the calibration file"));
}

// The map of scores 0.1..0.4 labelled 0, 0, 1, 1 is 0 up to 0.2 and 1 from 0.3 on; 0.25 maps
// to 0.5. Its accepted range ends at 0.43.
TEST(CalibrationCheck, FiguresOfTheHeldOutRecords) {
  const auto map = pipeline::Calibration::fit(std::vector<double>{0.1, 0.2, 0.3, 0.4},
                                              std::vector<double>{0, 0, 1, 1});
  // The map turns these scores into 0, 1 and 0.5, and refuses the last. Refused records are
  // counted apart and left out of the figures, where a direct probability call would throw.
  const auto check = pipeline::check_calibration(map, std::vector<double>{0.15, 0.35, 0.25, 0.9},
                                                 std::vector<double>{0, 1, 1, 1});
  EXPECT_EQ(check.records, 3u);
  EXPECT_EQ(check.out_of_range, 1u);  // 0.9, which the map refuses
  EXPECT_DOUBLE_EQ(check.roc_auc, 1.0);
  EXPECT_DOUBLE_EQ(check.brier, 0.25 / 3);  // only 0.25 (p 0.5, label 1) is off, by 0.5
  // Bins [0, 0.1), [0.5, 0.6) and [0.9, 1]: only the middle one has a gap (0.5, 1 record).
  EXPECT_DOUBLE_EQ(check.expected_calibration_error, 0.5 / 3);

  // Scores 0.15 and 0.35 map to 0 and 1, so with both labels 1 the squared errors are 1 and 0,
  // mean 0.5. Ranking has no meaning with one class, so the area is NaN while the other figures
  // still stand.
  const auto one_class = pipeline::check_calibration(map, std::vector<double>{0.15, 0.35},
                                                     std::vector<double>{1, 1});
  EXPECT_TRUE(std::isnan(one_class.roc_auc));
  EXPECT_DOUBLE_EQ(one_class.brier, 0.5);

  // With every record refused there is nothing to average, so the call throws instead of returning
  // figures over zero records.
  EXPECT_THAT(error_of<host::ValueError>([&] {
                pipeline::check_calibration(map, std::vector<double>{0.9}, std::vector<double>{1});
              }),
              HasSubstr("none of the 1 records scores within the map's accepted range"));
  EXPECT_THAT(error_of<host::ValueError>([&] {
                pipeline::check_calibration(map, std::vector<double>{0.2}, std::vector<double>{2});
              }),
              HasSubstr("not 0 or 1"));
}

TEST(Split, HalvesAndSeededShuffles) {
  // The development side gets the first floor(5 * 0.5) = 2 records, and the odd one goes to the
  // held-out side.
  const auto halves = pipeline::development_split(5, {.method = pipeline::SplitMethod::kHalves});
  EXPECT_EQ(halves.development, (std::vector<size_t>{0, 1}));
  EXPECT_EQ(halves.held_out, (std::vector<size_t>{2, 3, 4}));

  const pipeline::SplitOptions shuffled{.method = pipeline::SplitMethod::kShuffled, .seed = 5};
  const auto a = pipeline::development_split(100, shuffled);
  EXPECT_EQ(a.development.size(), 50u);
  // Joined and sorted, the two sides must equal 0 to 99, which shows that no record is lost or
  // placed on both sides.
  std::vector<size_t> all = a.development;
  all.insert(all.end(), a.held_out.begin(), a.held_out.end());
  std::sort(all.begin(), all.end());
  std::vector<size_t> want(100);
  std::iota(want.begin(), want.end(), size_t{0});
  EXPECT_EQ(all, want);
  // The shuffle decides which records are chosen, but the indices come back in ascending order.
  EXPECT_TRUE(std::is_sorted(a.development.begin(), a.development.end()));
  EXPECT_EQ(pipeline::development_split(100, shuffled).development, a.development);
  EXPECT_NE(pipeline::development_split(100, {.method = pipeline::SplitMethod::kShuffled, .seed = 6})
                .development,
            a.development);
  EXPECT_NE(a.development, halves.development);

  EXPECT_EQ(pipeline::development_split(100, {.seed = 5}).development, a.development);  // the default

  EXPECT_THAT(error_of<host::ValueError>([] { pipeline::development_split(1); }), HasSubstr("at least 2 records"));
  // floor(3 * 0.2) is 0, so the development side would have no record.
  EXPECT_THAT(error_of<host::ValueError>([] { pipeline::development_split(3, {.fraction = 0.2}); }),
              HasSubstr("leaves one side of the split empty"));
  // A group cannot be divided, so what counts is the number of distinct groups, not of records.
  EXPECT_THAT(error_of<host::ValueError>([] {
                pipeline::development_split(std::vector<std::string>{"a", "a", "a"});
              }),
              HasSubstr("at least 2 groups, but all 3 records share one"));
  // Values follow the order of the indices, not of the source: index 2 first gives 7, then index 0
  // gives 5.
  EXPECT_EQ(pipeline::take(std::vector<double>{5, 6, 7}, std::vector<size_t>{2, 0}),
            (std::vector<double>{7, 5}));
}

TEST(Split, GroupsStayOnOneSide) {
  const std::vector<std::string> groups = {"a", "a", "b", "c", "c", "c", "d", "b"};
  // In order: a (2 records), then b (2 more) reaches the 4 of floor(8 * 0.5).
  const auto halves = pipeline::development_split(groups, {.method = pipeline::SplitMethod::kHalves});
  // Record 7 belongs to b and comes along with record 2, although the records between them are
  // held out.
  EXPECT_EQ(halves.development, (std::vector<size_t>{0, 1, 2, 7}));
  EXPECT_EQ(halves.held_out, (std::vector<size_t>{3, 4, 5, 6}));
  for (uint64_t seed = 0; seed < 20; ++seed) {
    SCOPED_TRACE(seed);
    const auto s = pipeline::development_split(groups, {.seed = seed});
    // Whole groups are added until the target of 4 is reached, so a side can exceed it: c with 3
    // records and then a with 2 gives 5. Hence a lower bound and not an exact size.
    EXPECT_GE(s.development.size(), 4u);
    EXPECT_FALSE(s.held_out.empty());
    for (size_t i : s.development) {
      for (size_t j : s.held_out) EXPECT_NE(groups[i], groups[j]);
    }
  }
}

}  // namespace
