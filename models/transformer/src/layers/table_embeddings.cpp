/*
 * Builds the first hidden states of a pass by summing one row per token from the word table and,
 * where present, the position and token type tables. Callers run the check before forward, because
 * forward indexes the tables with the ids as they come. Forward fills the padding rows too,
 * projects them to the hidden width if there is a projection, and normalises last.
 */
#include "layers/table_embeddings.hpp"

#include <string>

#include "config.hpp"
#include "host/errors.hpp"

namespace models::transformer {

TableEmbeddings::TableEmbeddings(const ModelConfig& c, Tables tables, int width, Positions positions)
    : t_(tables),
      width_(width),
      hidden_(c.hidden_size),
      vocab_(c.vocab_size),
      types_(c.type_vocab_size),
      pad_id_(c.pad_token_id),
      eps_(c.layer_norm_eps),
      positions_(positions) {}

void check_token_ids(std::span<const int> ids, std::span<const int> type_ids, int vocab, int types,
                     bool has_types) {
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const int id = ids[i];
    if (id < 0 || id >= vocab) {
      throw host::IndexError("token id " + std::to_string(id) + " is outside the vocabulary of " +
                             std::to_string(vocab));
    }
    // Empty type_ids means type 0 for every token; otherwise there must be an entry for each id,
    // since it is indexed by the same i.
    const int type = type_ids.empty() ? 0 : type_ids[i];
    if (type < 0 || (has_types && type >= types)) {
      throw host::IndexError("token type id " + std::to_string(type) + " is outside the " + std::to_string(types) +
                             " types of the model");
    }
  }
}

void TableEmbeddings::check(std::span<const int> ids, std::span<const int> type_ids) const {
  check_token_ids(ids, type_ids, vocab_, types_, t_.token_type != nullptr);
}

void TableEmbeddings::forward(std::span<const int> ids, std::span<const int> type_ids, const Pass& pass) const {
  Workspace& ws = *pass.ws;
  const int e = width_;
  const int h = hidden_;
  float* x = ws.hidden.data();
  // With a projection, the narrow rows are built in ws.ctx so that the product can write x from
  // another buffer. Without one, width must equal the hidden size: rows are laid out e apart here
  // but normalised h apart below.
  float* rows = !t_.projection.empty() ? ws.ctx.data() : x;
  for (int b = 0; b < pass.count; ++b) {
    int roberta_position = pad_id_;
    for (int i = 0; i < pass.length; ++i) {
      const long r = static_cast<long>(b) * pass.length + i;
      const int id = ids[static_cast<std::size_t>(r)];
      const int type = type_ids.empty() ? 0 : type_ids[static_cast<std::size_t>(r)];
      // Padding rows (past the sequence, maybe past the position table) take position 0.
      int pos = i < pass.lengths[b] ? i : 0;
      if (positions_ == Positions::kAfterPadding) {
        // With pad_id 1, ids 0 5 2 1 1 take positions 2 3 4 1 1: a padding token does not advance
        // the counter.
        pos = id == pad_id_ ? pad_id_ : ++roberta_position;
      }
      float* row = rows + r * e;
      const float* w = t_.word + static_cast<long>(id) * e;
      for (int j = 0; j < e; ++j) row[j] = w[j];
      if (t_.position != nullptr) {
        const float* p = t_.position + static_cast<long>(pos) * e;
        for (int j = 0; j < e; ++j) row[j] += p[j];
      }
      if (t_.token_type != nullptr) {
        const float* t = t_.token_type + static_cast<long>(type) * e;
        for (int j = 0; j < e; ++j) row[j] += t[j];
      }
    }
  }
  const int n = pass.rows();
  if (!t_.projection.empty()) dense(t_.projection, ws.ctx.data(), n, x, pass.team());
  ops::bias_residual_layernorm(x, nullptr, nullptr, t_.norm.gamma, t_.norm.beta, n, h, eps_);
}

}  // namespace models::transformer
