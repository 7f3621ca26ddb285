// oneDNN's matmul on the dense products of a base-size layer, the weights reordered once into
// the layout its implementation picks (format any), bias fused: the other candidate for the
// float products, measured beside transformer_bench's BM_DenseProduct (the engine's own
// kernel on weights packed at load). Not part of the build: onednn_compare.sh compiles it
// against Debian's libdnnl-dev. One thread (OMP_NUM_THREADS=1), CPU time of the calling
// thread, best of `rounds`; GFLOP/s per core against the FMA loop's 102.
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdint>
#include <oneapi/dnnl/dnnl.hpp>
#include <vector>

namespace {

double thread_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

void fill(std::vector<float>& v, std::uint32_t& state) {
  for (float& x : v) {
    state = state * 1664525u + 1013904223u;
    x = (static_cast<float>(state >> 8) / 16777216.0f - 0.5f) * 0.05f;
  }
}

}  // namespace

int main() {
  using namespace dnnl;
  engine eng(engine::kind::cpu, 0);
  stream s(eng);
  const int shapes[][3] = {{128, 768, 768},  {384, 768, 768},  {960, 768, 768},  {128, 3072, 768}, {384, 3072, 768},
                           {960, 3072, 768}, {128, 768, 3072}, {384, 768, 3072}, {960, 768, 3072}};
  std::printf("%-18s %10s %10s\n", "m x n x k", "us", "GFLOP/s");
  for (const auto& sh : shapes) {
    const memory::dim m = sh[0], n = sh[1], k = sh[2];
    std::uint32_t state = 7;
    std::vector<float> a(static_cast<std::size_t>(m * k)), w(static_cast<std::size_t>(n * k)), bias(static_cast<std::size_t>(n)),
        c(static_cast<std::size_t>(m * n));
    fill(a, state);
    fill(w, state);
    fill(bias, state);
    // Weights as nn.Linear stores them, [n x k]: the logical [k x n] operand in layout "ba".
    const memory::desc a_md({m, k}, memory::data_type::f32, memory::format_tag::ab);
    const memory::desc w_stored({k, n}, memory::data_type::f32, memory::format_tag::ba);
    const memory::desc w_any({k, n}, memory::data_type::f32, memory::format_tag::any);
    const memory::desc b_md({1, n}, memory::data_type::f32, memory::format_tag::ab);
    const memory::desc c_md({m, n}, memory::data_type::f32, memory::format_tag::ab);
    const matmul::primitive_desc pd(matmul::desc(a_md, w_any, b_md, c_md), eng);
    memory a_mem(a_md, eng, a.data()), w_src(w_stored, eng, w.data()), b_mem(b_md, eng, bias.data()),
        c_mem(c_md, eng, c.data());
    memory w_mem = w_src;
    if (pd.weights_desc() != w_stored) {  // once, as at load
      w_mem = memory(pd.weights_desc(), eng);
      reorder(w_src, w_mem).execute(s, w_src, w_mem);
    }
    matmul mm(pd);
    const std::unordered_map<int, memory> args = {
        {DNNL_ARG_SRC, a_mem}, {DNNL_ARG_WEIGHTS, w_mem}, {DNNL_ARG_BIAS, b_mem}, {DNNL_ARG_DST, c_mem}};
    mm.execute(s, args);
    s.wait();
    double best = 1e30;
    const int reps = static_cast<int>(std::max<memory::dim>(3, 2'000'000'000 / (2 * m * n * k)));
    for (int round = 0; round < 5; ++round) {
      const double t0 = thread_seconds();
      for (int r = 0; r < reps; ++r) mm.execute(s, args);
      s.wait();
      best = std::min(best, (thread_seconds() - t0) / reps);
    }
    char name[32];
    std::snprintf(name, sizeof name, "%ldx%ldx%ld", static_cast<long>(m), static_cast<long>(n), static_cast<long>(k));
    std::printf("%-18s %10.0f %10.1f   %s\n", name, best * 1e6, 2.0 * m * n * k / best * 1e-9, pd.impl_info_str());
  }
  return 0;
}
