/*
 * Reads, writes and applies the weights of a logistic model, one weight per feature. parse() turns
 * text into weights and refuses an incomplete set; load() and shared() feed it from a file.
 * serialize() and hash() both go through body(), so comments in a file do not affect the hash.
 */
#include <cmath>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>

#include "host/errors.hpp"
#include "host/paths.hpp"
#include "lexical/hash.hpp"
#include "models/lexical_alignment.hpp"

namespace models::lexical {

namespace {

constexpr std::string_view kFormat = "format 1";

// Lists features in the order of feature_names(), whatever order the parsed text had. Changing a
// name, the order or the number format changes hash() for the same weights.
std::string body(const Features& w) {
  std::string out = std::string(kFormat) + "\n";
  char buf[64];
  for (size_t i = 0; i < kFeatureCount; ++i) {
    // 17 significant digits: the text reads back to the same doubles.
    std::snprintf(buf, sizeof(buf), " %.17g\n", w[i]);
    out += feature_names()[i];
    out += buf;
  }
  return out;
}

}  // namespace

Weights Weights::parse(std::string_view text, const std::string& origin) {
  auto fail = [&](const std::string& why) -> void {
    throw host::ImportError("alignment weights " + origin + ": " + why);
  };
  Features w{};
  std::vector<bool> seen(kFeatureCount, false);
  bool format = false;
  size_t line_no = 0;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    ++line_no;
    if (line.empty() || line.front() == '#') continue;
    if (!format) {
      if (line != kFormat)
        fail("line " + std::to_string(line_no) + " should be \"" + std::string(kFormat) + "\"");
      format = true;
      continue;
    }
    const size_t space = line.find(' ');
    const std::string_view name = line.substr(0, space);
    size_t index = kFeatureCount;
    for (size_t i = 0; i < kFeatureCount; ++i)
      if (feature_names()[i] == name) index = i;
    // A line without a space must stop here: npos + 1 is 0, so the whole line would be taken for
    // the number below.
    if (index == kFeatureCount || space == std::string_view::npos)
      fail("line " + std::to_string(line_no) + " names no feature of this build ('" +
           std::string(name) + "')");
    if (seen[index]) fail("feature '" + std::string(name) + "' is given twice");
    const std::string number(line.substr(space + 1));
    char* end = nullptr;
    const double v = std::strtod(number.c_str(), &end);
    // Refuses an empty number, text after it (a carriage return too), and nan, inf or an overflow
    // such as 1e999.
    if (end == number.c_str() || *end != '\0' || !std::isfinite(v))
      fail("line " + std::to_string(line_no) + ": '" + number + "' is not a finite number");
    w[index] = v;
    seen[index] = true;
  }
  if (!format) fail("no \"" + std::string(kFormat) + "\" line");
  for (size_t i = 0; i < kFeatureCount; ++i)
    if (!seen[i]) fail("feature '" + std::string(feature_names()[i]) + "' is missing");
  return Weights(w);
}

Weights Weights::load(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in)
    throw host::ImportError("cannot read the alignment weights " + file.string() +
                            " (made by tools/train_alignment)");
  std::ostringstream ss;
  ss << in.rdbuf();
  return parse(ss.str(), file.string());
}

const Weights& Weights::shared() {
  static std::once_flag once;
  static Weights* weights = nullptr;
  // If load() throws, the flag stays unset and the next call tries again. The object is never
  // freed, so the reference stays good until the process ends.
  std::call_once(once, [] {
    weights = new Weights(
        load(std::filesystem::path(host::data_dir()) / "lexicon" / "alignment_weights.txt"));
  });
  return *weights;
}

std::string Weights::serialize(std::string_view comment) const {
  std::string out;
  // Each line gets its own "# ", so parse() skips the whole comment; an empty comment adds
  // nothing.
  while (!comment.empty()) {
    const size_t nl = comment.find('\n');
    out += "# ";
    out += comment.substr(0, nl);
    out += '\n';
    comment = nl == std::string_view::npos ? std::string_view() : comment.substr(nl + 1);
  }
  return out + body(w_);
}

// The logistic function of the weighted sum. No constant is added, so all-zero features give 0.5;
// a sum of 2 gives about 0.88.
double Weights::probability(const Features& f) const {
  double z = 0;
  for (size_t i = 0; i < kFeatureCount; ++i) z += w_[i] * f[i];
  return 1.0 / (1.0 + std::exp(-z));
}

std::string Weights::hash() const {
  char buf[17];
  std::snprintf(buf, sizeof(buf), "%016llx", static_cast<unsigned long long>(fnv1a64(body(w_))));
  // Zero padding makes 16 digits, of which the first 12 are kept: the top 48 bits.
  return std::string(buf, 12);
}

}  // namespace models::lexical
