#include "encoder.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "ops/gemm.hpp"
#include "host/errors.hpp"

namespace models::transformer {

Encoder::Lease::~Lease() {
  // A lease whose workspace has been moved away has nothing to return. Otherwise the encoder must
  // still be alive here, since its mutex and pool are used.
  if (ws_ == nullptr) return;
  std::lock_guard<std::mutex> lock(owner_->pool_mutex_);
  owner_->pool_.push_back(std::move(ws_));
}

Encoder::Lease Encoder::acquire(int rows, int threads) const {
  const int wanted = rows <= 0 ? max_tokens_ : rows;
  const int team = threads <= 0 ? threads_ : threads;
  const auto team_of = [](const Workspace& ws) { return ws.team ? ws.team->size() : 1; };
  std::unique_ptr<Workspace> found;
  std::vector<std::unique_ptr<Workspace>> outgrown;
  {
    std::lock_guard<std::mutex> lock(pool_mutex_);
    // One of this team first; else one of another team, which takes this team's threads (a
    // team costs microseconds to start, a workspace megabytes to hold): the pool then holds
    // one workspace per caller running at once, whatever the teams its passes have had.
    for (const bool same_team : {true, false}) {
      for (std::size_t i = pool_.size(); i-- > 0 && found == nullptr;) {
        if (pool_[i]->capacity >= wanted && (!same_team || team_of(*pool_[i]) == team)) {
          found = std::move(pool_[i]);
          pool_.erase(pool_.begin() + static_cast<long>(i));
        }
      }
    }
    if (found == nullptr && !pool_.empty()) {
      // None fits. The smallest idle one goes before the new one is made, which serves
      // everything it did: the pool holds as many workspaces as callers have run at once,
      // each of the largest batch it has served, instead of one of every size.
      const auto smallest = std::min_element(pool_.begin(), pool_.end(),
                                             [](const auto& a, const auto& b) { return a->capacity < b->capacity; });
      outgrown.push_back(std::move(*smallest));
      pool_.erase(smallest);
    }
  }
  if (found != nullptr) {
    if (team_of(*found) != team) set_team(*found, team);
    return Lease(*this, std::move(found));
  }
  outgrown.clear();
  return Lease(*this, make_workspace(wanted, team));
}

Encoder::Encoder(ModelConfig config, SafeTensors weights, Precision precision)
    : config_(std::move(config)), weights_(std::move(weights), precision) {}

std::unique_ptr<Encoder> Encoder::load(const std::string& dir, HeadKind head, int threads, Precision precision) {
  namespace fs = std::filesystem;
  const fs::path config_path = fs::path(dir) / "config.json";
  const fs::path weights_path = fs::path(dir) / "model.safetensors";
  const fs::path index_path = fs::path(dir) / "model.safetensors.index.json";
  if (!fs::is_regular_file(config_path)) {
    throw host::ValueError("model directory '" + dir + "' has no config.json");
  }
  const bool sharded = !fs::is_regular_file(weights_path) && fs::is_regular_file(index_path);
  if (!fs::is_regular_file(weights_path) && !sharded) {
    std::string extra = fs::exists(fs::path(dir) / "pytorch_model.bin")
                            ? " (pytorch_model.bin is a pickle and is not read; convert it to safetensors)"
                            : "";
    throw host::ValueError("model directory '" + dir + "' has no model.safetensors" + extra);
  }
  return create(ModelConfig::from_file(config_path.string()),
                sharded ? SafeTensors::open_sharded(index_path.string()) : SafeTensors::open(weights_path.string()),
                head, threads, precision);
}

std::unique_ptr<Encoder> Encoder::create(ModelConfig config, SafeTensors weights, HeadKind head, int threads,
                                         Precision precision) {
  if (threads < 1) throw host::ValueError("an encoder needs at least one thread per pass, got " + std::to_string(threads));
  std::unique_ptr<Encoder> e(new Encoder(std::move(config), std::move(weights), precision));
  const auto& c = e->config_;
  e->threads_ = threads;
  e->max_tokens_ = std::min(c.architecture->max_positions(c), 512);
  if (e->max_tokens_ < 2) throw host::ValueError("model config allows fewer than 2 positions");
  e->parts_ = c.architecture->build(e->weights_, c, e->max_tokens_);
  for (const auto& layer : e->parts_.layers) {
    e->scratch_floats_ = std::max(e->scratch_floats_, layer->scratch_floats(e->max_tokens_));
  }
  e->load_head(head);
  e->weights_.check_no_unread_layers(c.num_layers);
  // No workspace up front: the first call makes one of the size and team it needs (a batch
  // of up to 1024 rows on one thread, say), where one made here, of max_tokens() rows and the
  // model's whole team, would stay in the pool unused for the whole run.
  return e;
}

void Encoder::load_head(HeadKind head) {
  const auto& c = config_;
  head_ = head;
  auto arch_names = [&] {
    std::string s;
    for (const auto& a : c.architectures) s += (s.empty() ? "" : ", ") + a;
    return s.empty() ? std::string("none listed") : s;
  };
  if (head == HeadKind::kSequenceClassification) {
    const std::string& cls_name = c.architecture->classifier_name;
    if (!weights_.contains(cls_name + ".weight")) {
      throw host::ValueError("model weights '" + weights_.label() +
                             "' have no sequence-classification head (architectures: " + arch_names() + ")");
    }
    const auto& info = weights_.info(cls_name + ".weight");
    if (info.shape.size() != 2 || info.shape[0] <= 0 || info.shape[0] > 4096) {
      throw host::ValueError("classifier weight of '" + weights_.label() + "' has shape " + shape_text(info.shape));
    }
    num_labels_ = static_cast<int>(info.shape[0]);
    classifier_ = c.architecture->classification_head(weights_, c, num_labels_);
    if (!c.id2label.empty() && static_cast<int>(c.id2label.size()) != num_labels_) {
      throw host::ValueError("config id2label has " + std::to_string(c.id2label.size()) +
                             " labels but the classifier of '" + weights_.label() + "' has " +
                             std::to_string(num_labels_));
    }
  } else if (head == HeadKind::kMaskedLm) {
    mlm_ = load_mlm_head(weights_, c, parts_, arch_names());
    pack_mlm_head();
  } else if (head == HeadKind::kSeq2SeqLm) {
    if (c.architecture->lm_head == nullptr || !parts_.separate_decoder) {
      throw host::ValueError("model weights '" + weights_.label() + "' have no decoder with an output layer (architectures: " +
                             arch_names() + ")");
    }
    lm_ = c.architecture->lm_head(weights_, c, lm_scale_);
  }
}

void Encoder::pack_mlm_head() {
  // The transform runs over every masked row of a pass at once; packed, each row rounds alone.
  const float* dense = mlm_.dense.w;
  mlm_.dense = weights_.packed(mlm_.dense);
  weights_.release(dense, /*free_copies=*/true);
  const Linear& d = mlm_.decoder;
  for (int j0 = 0; j0 < d.out; j0 += ops::kColumnBlock) {
    vocab_blocks_.emplace_back(d.w + static_cast<long>(j0) * d.in, std::min(ops::kColumnBlock, d.out - j0), d.in,
                               /*in_major=*/false);
  }
  // A decoder of its own leaves memory; a tied one is the embedding table, still read by
  // every pass, but only at the rows of the tokens it embeds: its pages leave the resident
  // set, and come back one by one as those rows are read.
  weights_.release(d.w, /*free_copies=*/d.w != parts_.word_embeddings);
  mlm_.decoder.w = nullptr;
}

namespace {

// y = x W^T row by row in a fixed order, for the few rows of a head.
void head_product(const Linear& l, const float* x, int rows, float* y) {
  if (l.in_major) {
    // Heads keep their weights as views of the file, [out x in]; an in-major copy would
    // need a transposed walk.
    throw host::AssertionError("head weights must be stored [out x in]");
  }
  ops::dot_rows(x, rows, l.w, l.out, l.in, y);
}

int padded_rows(long rows, int row_tile = ops::row_tile()) {
  const long tile = std::max(1, row_tile);
  return static_cast<int>((rows + tile - 1) / tile * tile);
}

}  // namespace

int Encoder::row_tile() const { return parts_.rows_round_alone ? 1 : ops::row_tile(); }

std::unique_ptr<Workspace> Encoder::make_workspace(int rows, int threads) const {
  auto ws = std::make_unique<Workspace>();
  const int team = threads <= 0 ? threads_ : threads;
  const int capacity = rows <= 0 ? max_tokens_ : rows;
  const auto n = static_cast<std::size_t>(padded_rows(capacity));
  const auto h = static_cast<std::size_t>(config_.hidden_size);
  const auto e = static_cast<std::size_t>(std::max(config_.hidden_size, parts_.embedding_width));
  const auto pool_width = static_cast<std::size_t>(std::max(h, static_cast<std::size_t>(classifier_.pool.out)));
  const auto heads_width = static_cast<std::size_t>(config_.attention_width > 0 ? config_.attention_width : config_.hidden_size);
  ws->capacity = capacity;
  ws->lengths.reserve(n);
  ws->hidden.resize(n * e);
  ws->qkv.resize(n * 3 * std::max(h, heads_width));
  ws->ctx.resize(n * std::max(e, heads_width));
  if (parts_.separate_decoder) ws->decoder_hidden.resize(n * h);
  ws->attn.resize(n * h);
  ws->inter.resize(n * static_cast<std::size_t>(config_.intermediate_size));
  ws->head.resize(std::max<std::size_t>(2, n) * pool_width);
  ws->ids.resize(n);
  ws->type_ids.resize(n);
  if (head_ == HeadKind::kSequenceClassification) ws->logits.resize(n * static_cast<std::size_t>(num_labels_));
  if (head_ == HeadKind::kMaskedLm) ws->logits.resize(static_cast<std::size_t>(kMlmChunk) * config_.vocab_size);
  set_team(*ws, team);
  return ws;
}

void Encoder::set_team(Workspace& ws, int team) const {
  ws.team.reset();
  if (team > 1) ws.team = std::make_unique<ops::ThreadTeam>(team);
  ws.attention_scratch.resize(static_cast<std::size_t>(team));
  for (auto& scratch : ws.attention_scratch) scratch.resize(static_cast<std::size_t>(scratch_floats_));
}

void Encoder::run(std::span<const int> ids, std::span<const int> type_ids, const Pass& pass) const {
  parts_.embeddings->forward(ids, type_ids, pass);
  for (const auto& layer : parts_.layers) layer->forward(pass);
}

void Encoder::forward(std::span<const int> ids, std::span<const int> type_ids, Workspace& ws) const {
  const int n = static_cast<int>(ids.size());
  if (n == 0) throw host::ValueError("cannot run the encoder on an empty sequence");
  if (n > max_tokens_) {
    throw host::ValueError("sequence of " + std::to_string(n) + " tokens is longer than the model's " +
                           std::to_string(max_tokens_));
  }
  if (n > ws.capacity) throw host::ValueError("sequence of " + std::to_string(n) + " tokens exceeds the workspace");
  if (!type_ids.empty() && type_ids.size() != ids.size()) {
    throw host::ValueError("token type ids and input ids differ in length");
  }
  ws.length = 0;
  ws.count = 0;
  parts_.embeddings->check(ids, type_ids);
  ws.lengths.assign(1, n);
  Pass pass{.count = 1, .length = n, .lengths = ws.lengths.data(), .ws = &ws, .product_rows = padded_rows(n, row_tile())};
  run(ids, type_ids, pass);
  ws.count = 1;
  ws.length = n;
}

void Encoder::forward_batch(std::span<const std::span<const int>> ids, std::span<const std::span<const int>> type_ids,
                            Workspace& ws, int length) const {
  const int count = static_cast<int>(ids.size());
  if (count == 0) throw host::ValueError("cannot run the encoder on an empty batch");
  if (!type_ids.empty() && type_ids.size() != ids.size()) {
    throw host::ValueError("a batch needs token type ids for every sequence or for none");
  }
  int longest = 0;
  for (std::size_t b = 0; b < ids.size(); ++b) {
    const auto types = type_ids.empty() ? std::span<const int>() : type_ids[b];
    const int n = static_cast<int>(ids[b].size());
    if (n == 0) throw host::ValueError("cannot run the encoder on an empty sequence");
    if (n > max_tokens_) {
      throw host::ValueError("sequence of " + std::to_string(n) + " tokens is longer than the model's " +
                             std::to_string(max_tokens_));
    }
    if (!types.empty() && types.size() != ids[b].size()) {
      throw host::ValueError("token type ids and input ids differ in length");
    }
    parts_.embeddings->check(ids[b], types);
    longest = std::max(longest, n);
  }
  // Every sequence starts on a whole row tile, so each of its rows sits where it sits in a
  // pass of its own and rounds the same.
  const int tile = row_tile();
  const int L = padded_rows(std::max(longest, length), tile);
  if (static_cast<long>(count) * L > padded_rows(ws.capacity)) {
    throw host::ValueError("batch of " + std::to_string(count) + " x " + std::to_string(L) +
                           " tokens exceeds the workspace's " + std::to_string(ws.capacity) + " rows");
  }
  ws.length = 0;
  ws.count = 0;
  // Padding rows hold the padding token (segment 0); attention never reads them.
  const int pad = config_.pad_token_id >= 0 && config_.pad_token_id < config_.vocab_size ? config_.pad_token_id : 0;
  ws.lengths.resize(static_cast<std::size_t>(count));
  for (int b = 0; b < count; ++b) {
    const auto& seq = ids[static_cast<std::size_t>(b)];
    const auto types = type_ids.empty() ? std::span<const int>() : type_ids[static_cast<std::size_t>(b)];
    int* row = ws.ids.data() + static_cast<long>(b) * L;
    int* type_row = ws.type_ids.data() + static_cast<long>(b) * L;
    std::copy(seq.begin(), seq.end(), row);
    std::fill(row + seq.size(), row + L, pad);
    if (types.empty()) {
      std::fill(type_row, type_row + L, 0);
    } else {
      std::copy(types.begin(), types.end(), type_row);
      std::fill(type_row + types.size(), type_row + L, 0);
    }
    ws.lengths[static_cast<std::size_t>(b)] = static_cast<int>(seq.size());
  }
  const auto rows = static_cast<std::size_t>(count) * static_cast<std::size_t>(L);
  Pass pass{.count = count,
            .length = L,
            .lengths = ws.lengths.data(),
            .ws = &ws,
            .product_rows = padded_rows(static_cast<long>(count) * L, tile)};
  run(std::span<const int>(ws.ids.data(), rows), std::span<const int>(ws.type_ids.data(), rows), pass);
  ws.count = count;
  ws.length = L;
}

void Encoder::classify(Workspace& ws, float* logits) const {
  if (head_ != HeadKind::kSequenceClassification) {
    throw host::AssertionError("encoder was loaded without a classification head");
  }
  const int count = ws.count;
  ws.count = 1;  // the first sequence only, through the same products as a batch
  // The workspace's own buffer is passed so that classify_batch has nothing to copy; only the
  // first num_labels_ values are then handed to the caller.
  classify_batch(ws, ws.logits.data());
  // The count is put back so that the workspace still describes the whole batch for later calls.
  ws.count = count;
  if (logits != ws.logits.data()) std::copy_n(ws.logits.data(), num_labels_, logits);
}

void Encoder::classify_batch(Workspace& ws, float* logits) const {
  if (head_ != HeadKind::kSequenceClassification) {
    throw host::AssertionError("encoder was loaded without a classification head");
  }
  const int h = config_.hidden_size;
  const int count = ws.count;
  // The first row (or mean) of every sequence, side by side; the head's products sum each row on its
  // own (ops::dot_rows), so a sequence's logits do not depend on its place in the batch.
  pool_rows(classifier_, ws.hidden.data(), ws.ids.data(), count, ws.length, ws.lengths.data(), h, ws.ctx.data());
  float* pooled = ws.head.data();
  float* out = ws.logits.data();
  if (classifier_.pool.empty()) {
    std::copy_n(ws.ctx.data(), static_cast<long>(count) * h, pooled);
  } else {
    head_product(classifier_.pool, ws.ctx.data(), count, pooled);
    ops::bias_activation(pooled, classifier_.pool.b, count, classifier_.pool.out, classifier_.act);
    normalise_pooled(classifier_, pooled, count);
  }
  head_product(classifier_.classifier, pooled, count, out);
  ops::bias_activation(out, classifier_.classifier.b, count, num_labels_, ops::Activation::kIdentity);
  if (out != logits) std::copy_n(out, static_cast<long>(count) * num_labels_, logits);
}

void Encoder::decoder_logits(Workspace& ws, std::span<const int> tokens, float* out) const {
  if (head_ != HeadKind::kSeq2SeqLm) throw host::AssertionError("encoder was loaded without a decoder output layer");
  const int h = config_.hidden_size;
  const int rows = ws.count * ws.decoder_steps;
  float* x = ws.attn.data();
  for (long i = 0; i < static_cast<long>(rows) * h; ++i) x[i] = ws.decoder_hidden[static_cast<std::size_t>(i)] * lm_scale_;
  if (tokens.empty()) {
    ops::dot_rows(x, rows, lm_.w, lm_.out, h, out);
    return;
  }
  const auto n = static_cast<long>(tokens.size());
  float* one = ws.ctx.data();
  for (long k = 0; k < n; ++k) {
    const int t = tokens[static_cast<std::size_t>(k)];
    if (t < 0 || t >= lm_.out) throw host::IndexError("token id " + std::to_string(t) + " is outside the output layer");
    ops::dot_rows(x, rows, lm_.w + static_cast<long>(t) * h, 1, h, one);
    for (int r = 0; r < rows; ++r) out[r * n + k] = one[r];
  }
}

// Writes one row of hidden_size values for each position, in the order given; a repeated position
// gets a row each time. The gathered rows go to ctx, so the output has to be another buffer.
void Encoder::mlm_transform(Workspace& ws, std::span<const int> positions, float* rows) const {
  const int h = config_.hidden_size;
  const int m = static_cast<int>(positions.size());
  // The gathered rows must fit in ctx, which has room for the workspace's capacity.
  if (m > ws.capacity) throw host::ValueError("more masked positions than the model has tokens");
  // Gather the masked rows so that the vocabulary product runs only over them.
  for (int i = 0; i < m; ++i) {
    // In a batch with 18 rows per sequence, position 3 of the second sequence is given as 1 * 18 +
    // 3 = 21. With two sequences, 36 is the first value refused.
    const int p = positions[static_cast<std::size_t>(i)];
    // After a batch, rows of every sequence (b * ws.length + position).
    if (p < 0 || p >= ws.length * std::max(1, ws.count)) {
      throw host::IndexError("masked position " + std::to_string(p) + " is outside the sequence of " +
                             std::to_string(ws.length) + " tokens");
    }
    std::copy_n(ws.hidden.data() + static_cast<long>(p) * h, h, ws.ctx.data() + static_cast<long>(i) * h);
  }
  dense(mlm_.dense, ws.ctx.data(), m, rows, nullptr);
  ops::bias_activation(rows, mlm_.dense.b, m, h, mlm_.act);
  ops::bias_residual_layernorm(rows, nullptr, nullptr, mlm_.norm.gamma, mlm_.norm.beta, m, h, config_.layer_norm_eps);
}

void Encoder::mlm_logits(Workspace& ws, std::span<const int> positions, float* out) const {
  if (head_ != HeadKind::kMaskedLm) throw host::AssertionError("encoder was loaded without a masked-LM head");
  const int m = static_cast<int>(positions.size());
  if (m == 0) return;
  float* rows = ws.attn.data();
  mlm_transform(ws, positions, rows);
  const int h = config_.hidden_size;
  const int vocab = mlm_.decoder.out;
  const float* bias = mlm_.decoder.b;
  auto block = [&](int j, int) {
    const int j0 = j * ops::kColumnBlock;
    const ops::Epilogue epilogue{.bias = bias != nullptr ? bias + j0 : nullptr};
    ops::sgemm_packed(nullptr, rows, m, h, vocab_blocks_[static_cast<std::size_t>(j)], out + j0, vocab, &epilogue);
  };
  const int blocks = static_cast<int>(vocab_blocks_.size());
  if (ws.team && ws.team->size() > 1) {
    ws.team->run(blocks, block);
  } else {
    for (int j = 0; j < blocks; ++j) block(j, 0);
  }
}

void Encoder::mlm_top1(Workspace& ws, std::span<const std::span<const int>> chunks, int* out) const {
  if (head_ != HeadKind::kMaskedLm) throw host::AssertionError("encoder was loaded without a masked-LM head");
  // mlm_logits' products, but over every row of a group of chunks at once, column block by
  // column block: each block's packed weights are read from memory once per group, and its
  // logits are reduced in cache, never stored whole. A row's logits are the very ones
  // mlm_logits gives it, as no product here rounds a row by its neighbours. (Through BLAS, a
  // product per chunk of up to 8 rows repacked its block of weights each time: the head ran
  // at a quarter of the kernel's speed and cost 9% of a BLANC run for 1.2% of its arithmetic.)
  // Each block keeps its rows' first largest; the blocks are then taken in order, a later one
  // only when strictly larger, which is max_element's first largest over the whole row.
  const int h = config_.hidden_size;
  const float* bias = mlm_.decoder.b;
  const int blocks = static_cast<int>(vocab_blocks_.size());
  ops::ThreadTeam* team = ws.team && ws.team->size() > 1 ? ws.team.get() : nullptr;
  const int threads = team != nullptr ? team->size() : 1;
  // Rows of a block's logits computed at once: their tile (kRowBlock x kColumnBlock floats,
  // 48 KB) is scanned while in the core's cache.
  constexpr int kRowBlock = 96;
  std::vector<float> tiles(static_cast<std::size_t>(threads) * kRowBlock * ops::kColumnBlock);
  std::vector<int> positions;
  std::vector<float> best_value;
  std::vector<int> best_index;
  for (std::size_t c0 = 0; c0 < chunks.size();) {
    positions.clear();
    std::size_t c1 = c0;
    while (c1 < chunks.size() &&
           (c1 == c0 || static_cast<int>(positions.size() + chunks[c1].size()) <= ws.capacity)) {
      positions.insert(positions.end(), chunks[c1].begin(), chunks[c1].end());
      ++c1;
    }
    const int rows = static_cast<int>(positions.size());
    if (rows > 0) {
      const float* transformed = ws.attn.data();
      mlm_transform(ws, positions, ws.attn.data());  // every row of the group in one product
      best_value.assign(static_cast<std::size_t>(blocks) * rows, 0.0f);
      best_index.assign(static_cast<std::size_t>(blocks) * rows, -1);
      auto block = [&](int j, int thread) {
        const int j0 = j * ops::kColumnBlock;
        const ops::PackedWeights& w = vocab_blocks_[static_cast<std::size_t>(j)];
        const int cols = w.n();
        const ops::Epilogue epilogue{.bias = bias != nullptr ? bias + j0 : nullptr};
        float* tile = tiles.data() + static_cast<std::size_t>(thread) * kRowBlock * ops::kColumnBlock;
        float* value = best_value.data() + static_cast<std::size_t>(j) * rows;
        int* index = best_index.data() + static_cast<std::size_t>(j) * rows;
        for (int r0 = 0; r0 < rows; r0 += kRowBlock) {
          const int m = std::min(kRowBlock, rows - r0);
          ops::sgemm_packed(nullptr, transformed + static_cast<long>(r0) * h, m, h, w, tile, cols, &epilogue);
          for (int r = 0; r < m; ++r) {
            const float* l = tile + static_cast<long>(r) * cols;
            // The first block starts from the row's first logit, as max_element does; a later
            // one from nothing, so that a NaN leading it hides nothing after it.
            int at = j == 0 ? 0 : -1;
            float top = j == 0 ? l[0] : 0.0f;
            for (int col = j == 0 ? 1 : 0; col < cols; ++col) {
              if (at < 0 ? !std::isnan(l[col]) : top < l[col]) {
                top = l[col];
                at = col;
              }
            }
            value[r0 + r] = top;
            index[r0 + r] = at < 0 ? -1 : j0 + at;
          }
        }
      };
      if (team != nullptr) {
        team->run(blocks, block);
      } else {
        for (int j = 0; j < blocks; ++j) block(j, 0);
      }
      for (int r = 0; r < rows; ++r) {
        float top = best_value[static_cast<std::size_t>(r)];
        int id = best_index[static_cast<std::size_t>(r)];
        for (int j = 1; j < blocks; ++j) {
          const std::size_t at = static_cast<std::size_t>(j) * rows + r;
          if (best_index[at] >= 0 && top < best_value[at]) {
            top = best_value[at];
            id = best_index[at];
          }
        }
        *out++ = id;
      }
    }
    c0 = c1;
  }
}

}  // namespace models::transformer
