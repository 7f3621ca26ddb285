/*
 * Builds the encoder's first hidden states by summing word, position and, where loaded, segment
 * vectors, then normalising each sum. With a projection, the work is done at table width in ws.ctx
 * and mapped into ws.hidden; otherwise it happens in ws.hidden directly. forward indexes the
 * tables without testing the ids, so check has to have accepted them first.
 */
#include "layers/projected_embeddings.hpp"
#include "layers/table_embeddings.hpp"

#include <string>

#include "config.hpp"
#include "host/errors.hpp"

namespace models::transformer {

ProjectedEmbeddings::ProjectedEmbeddings(const ModelConfig& c, Tables tables, int width)
    : t_(tables), width_(width), vocab_(c.vocab_size), types_(c.type_vocab_size), eps_(c.layer_norm_eps) {}

void ProjectedEmbeddings::check(std::span<const int> ids, std::span<const int> type_ids) const {
  check_token_ids(ids, type_ids, vocab_, types_, t_.token_type != nullptr);
}

void ProjectedEmbeddings::forward(std::span<const int> ids, std::span<const int> type_ids, const Pass& pass) const {
  Workspace& ws = *pass.ws;
  const int e = width_;
  const int n = pass.rows();
  // Summed in ctx when a projection follows (it writes hidden), else in hidden directly.
  float* rows = !t_.projection.empty() ? ws.ctx.data() : ws.hidden.data();
  for (int b = 0; b < pass.count; ++b) {
    for (int i = 0; i < pass.length; ++i) {
      // One flat index serves ids, types and output: sequence 2, token 3 at length 5 is row 13.
      const long r = static_cast<long>(b) * pass.length + i;
      const int id = ids[static_cast<std::size_t>(r)];
      const int type = type_ids.empty() ? 0 : type_ids[static_cast<std::size_t>(r)];
      float* row = rows + r * e;
      const float* w = t_.word + static_cast<long>(id) * e;
      const float* p = t_.position + static_cast<long>(i) * e;
      for (int j = 0; j < e; ++j) row[j] = w[j] + p[j];
      if (t_.token_type != nullptr) {
        const float* t = t_.token_type + static_cast<long>(type) * e;
        for (int j = 0; j < e; ++j) row[j] += t[j];
      }
    }
  }
  // n may exceed count x length, so this also runs over the filler rows the loop left unwritten.
  ops::bias_residual_layernorm(rows, nullptr, nullptr, t_.norm.gamma, t_.norm.beta, n, e, eps_);
  if (!t_.projection.empty()) {
    dense(t_.projection, rows, n, ws.hidden.data(), pass.team());
    // dense leaves the bias out, so the identity activation is used here just to add it.
    ops::bias_activation(ws.hidden.data(), t_.projection.b, n, t_.projection.out, ops::Activation::kIdentity);
  }
}

}  // namespace models::transformer
