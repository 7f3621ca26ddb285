// The SVG plots and the report page: well-formed markup, escaped text, the plots present.
#include "pipeline/plots.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <string>
#include <vector>

#include "host/errors.hpp"
#include "markup_checker.hpp"
#include "pipeline/evaluation.hpp"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Scores and labels pair by position, 7 zeros and 9 ones. The value 0.7 appears once with each
// label, so a threshold can't separate that pair, while both 0.3 entries carry label 0.
const std::vector<double> kScores = {0.05, 0.2, 0.25, 0.3, 0.4, 0.45, 0.5, 0.55,
                                     0.6,  0.7, 0.7,  0.8, 0.85, 0.9, 0.95, 0.3};
const std::vector<double> kLabels = {0, 0, 1, 0, 0, 1, 0, 1, 1, 1, 0, 1, 1, 1, 1, 0};
// Built from kLabels during start-up. Namespace-scope objects in one source file initialize in the
// order they are written, so this must stay below kLabels.
const std::vector<int> kClasses = pipeline::binary_labels(kLabels);

// A title that would break out of the markup if it were not escaped.
const std::string kHostile = "a<b & \"c\" 'd' </svg><script>alert(1)</script>";

// Moves on one character after a match, so overlapping matches count too: "aa" occurs twice in
// "aaa".
size_t count_of(const std::string& s, const std::string& what) {
  size_t n = 0;
  for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) ++n;
  return n;
}

TEST(Plots, EverySvgIsWellFormedAndEscapesItsText) {
  const pipeline::PlotOptions hostile{.title = kHostile, .x_label = "x & y", .y_label = "<y>",
                                      .markers = {{0.5, "T < 0.5"}}};
  struct Case {
    const char* name;
    std::string svg;
  };
  // The flat scatter gives both points the same x and the same y. Each axis then spans zero, and
  // scaling by that span without a special case would divide by zero.
  const Case cases[] = {
      {"roc", pipeline::roc_curve_svg(kScores, kClasses, hostile)},
      {"balanced accuracy", pipeline::balanced_accuracy_svg(kScores, kClasses, hostile)},
      {"reliability", pipeline::reliability_diagram_svg(kScores, kClasses, {}, hostile)},
      {"histogram", pipeline::histogram_svg({{"one <1>", kScores}, {"two", {0.1, 0.9}}}, {}, hostile)},
      {"scatter", pipeline::scatter_svg(kScores, kLabels, hostile)},
      {"flat scatter", pipeline::scatter_svg(std::vector<double>{1, 1}, std::vector<double>{2, 2}, hostile)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto report = pipeline_test::check_markup(c.svg);
    EXPECT_EQ(report.error, "");
    // Stops the test here on an empty list, because front() on an empty vector is undefined.
    ASSERT_FALSE(report.elements.empty());
    EXPECT_EQ(report.elements.front(), "svg");
    EXPECT_THAT(c.svg, HasSubstr("a&lt;b &amp; &quot;c&quot; &#39;d&#39; &lt;/svg&gt;"));
    EXPECT_THAT(c.svg, Not(HasSubstr("<script")));
    // A coordinate of nan is still well-formed markup, so the checker can't notice it and the text
    // is searched instead.
    EXPECT_THAT(c.svg, Not(HasSubstr("nan")));
    EXPECT_EQ(count_of(c.svg, "<svg"), 1u);
  }
}

// A marker's label near the right edge goes on the line's left, so that it is not cut off
// ("best 0.7085" at the largest scores was); one in the middle stays on the right.
TEST(Plots, MarkerLabelsStayInsideThePlot) {
  struct Case {
    double x;
    const char* anchor;
  };
  const Case cases[] = {{0.95, "end"}, {0.5, "start"}, {0.05, "start"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.x);
    // to_string(0.95) gives "0.950000", and six characters of it make the label "best 0.9500".
    const std::string svg = pipeline::balanced_accuracy_svg(
        kScores, kClasses, {.markers = {{c.x, "best " + std::to_string(c.x).substr(0, 6)}}});
    // The label directly follows the ">" that closes its opening tag. Searching backwards from
    // there finds that tag's start, so the slice holds only this label's attributes and not those
    // of an axis label.
    const size_t label = svg.find(">best ");
    ASSERT_NE(label, std::string::npos);
    const size_t open = svg.rfind("<text", label);
    const std::string tag = svg.substr(open, label - open);
    EXPECT_THAT(tag, HasSubstr(std::string("text-anchor=\"") + c.anchor + "\""));
  }
}

TEST(Plots, NumbersIgnoreTheProcessLocale) {
  // A decimal comma would corrupt every coordinate; de_DE may be absent, then "C" stays.
  const char* old = std::setlocale(LC_NUMERIC, nullptr);
  // Copied because the next setlocale call may overwrite the string that the pointer refers to.
  const std::string saved = old ? old : "C";
  std::setlocale(LC_NUMERIC, "de_DE.UTF-8");
  const std::string svg = pipeline::roc_curve_svg(kScores, kClasses);
  // Restored before the checks, so that the second drawing uses the original locale and later
  // tests in the process don't inherit the changed one.
  std::setlocale(LC_NUMERIC, saved.c_str());
  EXPECT_EQ(svg, pipeline::roc_curve_svg(kScores, kClasses));
  // The scores rank 53.5 of the 63 positive-negative pairs correctly, counting the tie at 0.7 as
  // half, so the area is about 0.85. A decimal comma would print "0," here.
  EXPECT_THAT(svg, HasSubstr("AUC 0."));
}

TEST(Plots, ReliabilityBinsCountAndAverage) {
  // Ten bins are each 0.1 wide: 0.05 falls in bin 0, 0.15 and 0.12 in bin 1, 1.0 and 0.95 in bin
  // 9. Bin 1 averages (0.15 + 0.12) / 2 = 0.135, and one of its two labels is 1.
  const auto bins = pipeline::reliability_bins(std::vector<double>{0.05, 0.15, 0.12, 1.0, 0.95},
                                               std::vector<int>{0, 1, 0, 1, 0}, {.bins = 10});
  ASSERT_EQ(bins.size(), 10u);
  EXPECT_EQ(bins[0].count, 1u);
  EXPECT_EQ(bins[1].count, 2u);
  EXPECT_DOUBLE_EQ(bins[1].mean_predicted, 0.135);
  EXPECT_DOUBLE_EQ(bins[1].observed, 0.5);
  EXPECT_EQ(bins[9].count, 2u);  // 1.0 falls in the last bin
  // An empty bin reports NaN, since 0 would read as a bin whose labels were all 0.
  EXPECT_TRUE(std::isnan(bins[5].observed));
  EXPECT_THROW(pipeline::reliability_bins(std::vector<double>{1.2}, std::vector<int>{1}),
               host::ValueError);

  // A value on an inner edge belongs to the bin above it, so 0.5 joins the two 1s and only 0 is
  // left in the first bin.
  const auto h = pipeline::histogram(std::vector<double>{0, 0.5, 1, 1}, {.bins = 2});
  EXPECT_EQ(h.counts, (std::vector<size_t>{1, 3}));
}

TEST(Report, BinaryPageHoldsTheFiguresAndThePlots) {
  const host::Value result = pipeline::evaluate(kScores, kLabels, {.resamples = 200});
  const std::string page = pipeline::evaluation_report_html(
      result, kScores, kLabels,
      {.title = kHostile, .details = {{"input", "frank <valid>.csv"}, {"scorer", "builtin"}}});
  const auto report = pipeline_test::check_markup(page, /*html=*/true);
  EXPECT_EQ(report.error, "");
  // With a start position of 0, rfind can match only at the very beginning, which makes this a
  // prefix test.
  EXPECT_EQ(page.rfind("<!DOCTYPE html>", 0), 0u);
  for (const char* id : {"roc-curve", "balanced-accuracy", "reliability", "score-histogram"}) {
    EXPECT_THAT(page, HasSubstr(std::string("<figure id=\"") + id + "\"><svg")) << id;
  }
  // Together with the four ids found above, this shows that the page has no further plot.
  EXPECT_EQ(count_of(page, "<svg"), 4u);
  for (const char* key : {"roc_auc", "balanced_accuracy", "best_threshold", "best_balanced_accuracy",
                          "precision", "recall", "f1"}) {
    EXPECT_THAT(page, HasSubstr(std::string("<code>") + key + "</code>")) << key;
  }
  EXPECT_THAT(page, HasSubstr("frank &lt;valid&gt;.csv"));
  EXPECT_THAT(page, Not(HasSubstr("<script")));
  // Nothing is fetched: no external reference of any kind.
  EXPECT_THAT(page, Not(HasSubstr("src=")));
  EXPECT_THAT(page, Not(HasSubstr("href=")));
  EXPECT_THAT(page, HasSubstr("<td class=\"num\">[0."));  // intervals are printed
}

TEST(Report, NumericPageShowsTheScatter) {
  // Ratings such as 1.5 and 4.5 are not two classes, so the page shows rank correlation and a
  // scatter in place of the ROC figures.
  const std::vector<double> human = {1.5, 2.0, 3.5, 4.0, 3.0, 1.0, 2.5, 4.5};
  const std::vector<double> scores = {0.1, 0.4, 0.35, 0.8, 0.7, 0.2, 0.65, 0.9};
  const std::string page =
      pipeline::evaluation_report_html(pipeline::evaluate(scores, human, {.resamples = 100}), scores, human);
  EXPECT_EQ(pipeline_test::check_markup(page, /*html=*/true).error, "");
  EXPECT_THAT(page, HasSubstr("<figure id=\"scatter\">"));
  EXPECT_THAT(page, HasSubstr("<code>kendall</code>"));
  EXPECT_THAT(page, Not(HasSubstr("roc-curve")));
}

TEST(Report, CheckerCatchesBrokenMarkup) {
  // The checker is what the tests above rely on; it must see these faults.
  for (const char* bad : {"<svg><g></svg>", "<svg a=1></svg>", "<svg>a & b</svg>", "<svg>",
                          "<svg><text>x</tex></svg>", "<svg a=\"1\"b=\"2\"></svg>"}) {
    // The faults in turn: a child left open, an unquoted attribute, a bare ampersand, an unclosed
    // root, a mismatched end tag, and no space between attributes.
    EXPECT_NE(pipeline_test::check_markup(bad).error, "") << bad;
  }
  // The opposite case: a checker that rejected everything would pass the loop above, so valid
  // references in an attribute and in text, and a self-closing element, must give no error.
  EXPECT_EQ(pipeline_test::check_markup("<svg a=\"&amp;\"><g/>x &#39; y</svg>").error, "");
}

}  // namespace
