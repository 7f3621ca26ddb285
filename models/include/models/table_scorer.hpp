// Replays scores computed elsewhere: a JSON Lines file of {"text": pair text, "score": x},
// looked up by the pair text of each pair asked for (make_pair_text), so the file's texts are
// never split.
#pragma once

#include <string>
#include <unordered_map>

#include "models/scoring.hpp"

namespace models {

class TableScorer final : public EntailmentBackend {
 public:
  // host::ValueError naming the file and line for malformed lines, a missing or non-text
  // "text", a score that is not a finite number in [0, 1], and a text given twice with
  // different scores.
  static std::shared_ptr<const TableScorer> load(const std::string& path);

  // host::KeyError naming the pair text when the table does not hold it.
  double score(std::string_view premise, std::string_view hypothesis) const override;
  std::string name() const override { return "table:" + path_; }
  size_t size() const { return scores_.size(); }

 private:
  std::string path_;
  std::unordered_map<std::string, double> scores_;
};

}  // namespace models
