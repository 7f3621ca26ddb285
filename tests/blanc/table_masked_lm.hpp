// A masked-LM test double: tokens are the white-space separated words of a text, taken as
// they are (so a test writes "##" pieces itself), and predictions come from a table keyed by
// the whole input. Every input it is asked about is recorded; an input missing from the table
// gets [UNK] at every masked position.
#pragma once

#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "models/masked_lm.hpp"
#include "host/errors.hpp"

namespace blanc_test {

class TableMaskedLm final : public models::MaskedLm {
 public:
  // input (tokens joined by one space) -> predicted token at each masked position
  using Table = std::map<std::string, std::vector<std::string>>;

  explicit TableMaskedLm(Table table = {}) : table_(std::move(table)) {
    for (const char* t : {"[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]", "."}) intern(t);
  }

  std::string name() const override { return "table double"; }
  std::vector<std::string> tokenize(std::string_view text) const override {
    std::istringstream in{std::string(text)};
    std::vector<std::string> out;
    for (std::string w; in >> w;) out.push_back(w);
    std::lock_guard lock(mu_);
    tokenized_.emplace_back(text);
    return out;
  }
  std::vector<int> token_ids(const std::vector<std::string>& tokens) const override {
    std::vector<int> out;
    for (const auto& t : tokens) out.push_back(intern(t));
    return out;
  }
  std::string id_to_token(int id) const override {
    std::lock_guard lock(mu_);
    if (id < 0 || static_cast<size_t>(id) >= tokens_.size()) throw host::IndexError("bad id");
    return tokens_[static_cast<size_t>(id)];
  }
  size_t vocab_size() const override {
    std::lock_guard lock(mu_);
    return tokens_.size();
  }
  int cls_id() const override { return 2; }
  int sep_id() const override { return 3; }
  int mask_id() const override { return 4; }
  int unk_id() const override { return 1; }

  std::vector<std::vector<int>> predict_masked(
      const std::vector<models::MaskedInput>& batch) const override {
    std::vector<std::vector<int>> out;
    for (const auto& in : batch) {
      std::string key;
      for (int id : in.ids) {
        if (!key.empty()) key += ' ';
        key += id_to_token(id);
      }
      {
        std::lock_guard lock(mu_);
        seen_.push_back(key);
        positions_.push_back(in.masked_positions);
      }
      auto it = table_.find(key);
      std::vector<int> ids;
      for (size_t k = 0; k < in.masked_positions.size(); ++k)
        ids.push_back(it == table_.end() ? unk_id() : intern(it->second.at(k)));
      out.push_back(ids);
    }
    std::lock_guard lock(mu_);
    ++batches_;
    return out;
  }

  // Every input asked about, in order, as text.
  std::vector<std::string> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  std::vector<std::vector<size_t>> positions() const {
    std::lock_guard lock(mu_);
    return positions_;
  }
  // Every text handed to tokenize, in order.
  std::vector<std::string> tokenized() const {
    std::lock_guard lock(mu_);
    return tokenized_;
  }
  int batches() const {
    std::lock_guard lock(mu_);
    return batches_;
  }

 private:
  int intern(const std::string& t) const {
    std::lock_guard lock(mu_);
    auto it = ids_.find(t);
    if (it != ids_.end()) return it->second;
    ids_[t] = static_cast<int>(tokens_.size());
    tokens_.push_back(t);
    return static_cast<int>(tokens_.size()) - 1;
  }

  Table table_;
  mutable std::mutex mu_;
  mutable std::map<std::string, int> ids_;
  mutable std::vector<std::string> tokens_;
  mutable std::vector<std::string> seen_;
  mutable std::vector<std::vector<size_t>> positions_;
  mutable std::vector<std::string> tokenized_;
  mutable int batches_ = 0;
};

}  // namespace blanc_test
