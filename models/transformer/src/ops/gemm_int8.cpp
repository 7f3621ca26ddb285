#include <cpuid.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>

#include "host/errors.hpp"
#include "ops/gemm.hpp"
#include "ops/gemm_int8_kernels.hpp"
#include "ops/kernels.hpp"

namespace models::transformer::ops {

namespace {

constexpr float kInfinity = std::numeric_limits<float>::infinity();

// round(v * inv) into [-127, 127]; -128 is never used, so that the range is symmetric.
std::int8_t quantize_weight(float v, float inv) {
  const float r = std::nearbyint(v * inv);
  return static_cast<std::int8_t>(std::clamp(r, -127.0f, 127.0f));
}

}  // namespace

Int8Weights quantize_weights(const float* w, int n, int k, bool in_major, int input_group) {
  constexpr int kTile = Int8Weights::kTile;
  Int8Weights q;
  q.n = n;
  q.k = k;
  q.k_groups = (k + 3) / 4;
  if (input_group > 0 && input_group % 4 == 0 && input_group < k && k % input_group == 0) q.input_group = input_group;
  const int tiles = (n + kTile - 1) / kTile;
  q.packed.assign(static_cast<std::size_t>(tiles) * q.k_groups * 4 * kTile, 0);
  // Padded to whole tiles so that kernels load them a tile at a time; zero past n.
  q.scales.assign(static_cast<std::size_t>(tiles) * kTile, 0.0f);
  q.sums.assign(q.scales.size(), 0);
  if (q.input_group > 0) {
    q.group_sums.assign(static_cast<std::size_t>(q.groups()) * q.scales.size(), 0);
    q.group_scales.assign(q.group_sums.size(), 0.0f);
  }
  auto at = [&](int j, int p) { return in_major ? w[static_cast<long>(p) * n + j] : w[static_cast<long>(j) * k + p]; };
  std::vector<std::int8_t> channel(static_cast<std::size_t>(k) + 1, 0);
  // Inputs [p0, p1) of channel j into channel[p0, p1); returns their scale (0 for all zeros,
  // NaN where one is NaN or infinite: the float product would give NaN, and the model's NaN
  // check then still sees it). p0 is even.
  auto quantize_slice = [&](int j, int p0, int p1) {
    float largest = 0.0f;
    bool finite = true;
    for (int p = p0; p < p1; ++p) {
      const float v = std::fabs(at(j, p));
      finite = finite && v < kInfinity;
      largest = std::max(largest, v);
    }
    std::fill(channel.begin() + p0, channel.begin() + p1, std::int8_t{0});
    if (!finite) return std::numeric_limits<float>::quiet_NaN();
    if (largest == 0.0f) return 0.0f;
    // The scale that puts the largest |w| at 127, widened until no pair of inputs (2i, 2i + 1)
    // holds weights of one sign adding to more than kInt8PairMax (gemm.hpp). Rounding after a
    // widening can leave a pair one over, so it repeats; after a few rounds the 7-bit scale,
    // which no pair can exceed, ends it.
    float scale = largest / 127.0f;
    for (int round = 0;; ++round) {
      const float inv = round < 8 ? 1.0f / scale : 63.0f / largest;
      if (round >= 8) scale = largest / 63.0f;
      for (int p = p0; p < p1; ++p) channel[static_cast<std::size_t>(p)] = quantize_weight(at(j, p), inv);
      int worst = 0;
      for (int p = p0; p < p1; p += 2) {
        const int a = channel[static_cast<std::size_t>(p)], b = p + 1 < p1 ? channel[static_cast<std::size_t>(p) + 1] : 0;
        if ((a >= 0) == (b >= 0)) worst = std::max(worst, std::abs(a + b));
      }
      if (worst <= kInt8PairMax || round >= 8) break;
      scale *= static_cast<float>(worst) / static_cast<float>(kInt8PairMax);
    }
    return scale;
  };
  const std::size_t stride = q.scales.size();
  for (int j = 0; j < n; ++j) {
    // With input groups, each group of a channel has a scale of its own, so that a few large
    // weights coarsen their own group only.
    if (q.input_group > 0) {
      bool finite = true;
      for (int g = 0; g < q.groups(); ++g) {
        const float s = quantize_slice(j, g * q.input_group, (g + 1) * q.input_group);
        q.group_scales[static_cast<std::size_t>(g) * stride + static_cast<std::size_t>(j)] = s;
        finite = finite && !std::isnan(s);
      }
      q.scales[static_cast<std::size_t>(j)] = finite ? 1.0f : std::numeric_limits<float>::quiet_NaN();
      if (!finite) continue;
    } else {
      q.scales[static_cast<std::size_t>(j)] = quantize_slice(j, 0, k);
      if (std::isnan(q.scales[static_cast<std::size_t>(j)])) continue;
    }
    std::int32_t sum = 0;
    for (int p = 0; p < k; ++p) {
      const std::int8_t v = channel[static_cast<std::size_t>(p)];
      q.packed[static_cast<std::size_t>(((j / kTile) * static_cast<long>(q.k_groups) + p / 4) * 4 * kTile +
                                        (j % kTile) * 4 + p % 4)] = v;
      sum += v;
      if (q.input_group > 0) q.group_sums[static_cast<std::size_t>(p / q.input_group) * stride + static_cast<std::size_t>(j)] += v;
    }
    q.sums[static_cast<std::size_t>(j)] = sum;
  }
  return q;
}

void quantize_rows(const float* x, int m, int k, int ldx, std::uint8_t* q, int ldq, float* scales,
                   std::int32_t* zero_points) {
  if (avx2_kernels()) return avx2::quantize_rows(x, m, k, ldx, q, ldq, scales, zero_points);
  portable::quantize_rows(x, m, k, ldx, q, ldq, scales, zero_points);
}

void Int8Input::shape(int rows, const Int8Weights& w) {
  m = rows;
  k = w.k;
  ldq = w.padded_k();
  group = w.input_group;
  groups = w.groups();
  const std::size_t bytes = static_cast<std::size_t>(rows) * ldq, quantizations = static_cast<std::size_t>(rows) * groups;
  if (q.size() < bytes) q.resize(bytes);
  if (scales.size() < quantizations) {
    scales.resize(quantizations);
    zero_points.resize(quantizations);
  }
}

void quantize_input(const float* x, int r0, int rows, int ldx, Int8Input& in) {
  std::uint8_t* q = in.q.data() + static_cast<long>(r0) * in.ldq;
  const long at = static_cast<long>(r0) * in.groups;
  if (in.group == 0) {
    quantize_rows(x, rows, in.k, ldx, q, in.ldq, in.scales.data() + at, in.zero_points.data() + at);
    return;
  }
  // Group g of a row as a row of its own; the groups tile k exactly (quantize_weights), so
  // nothing is left to pad.
  for (int i = 0; i < rows; ++i) {
    for (int g = 0; g < in.groups; ++g) {
      const long a = at + static_cast<long>(i) * in.groups + g;
      quantize_rows(x + static_cast<long>(i) * ldx + static_cast<long>(g) * in.group, 1, in.group, ldx,
                    q + static_cast<long>(i) * in.ldq + static_cast<long>(g) * in.group, in.group,
                    in.scales.data() + a, in.zero_points.data() + a);
    }
  }
}

void portable::quantize_rows(const float* x, int m, int k, int ldx, std::uint8_t* q, int ldq, float* scales,
                             std::int32_t* zero_points) {
  for (int i = 0; i < m; ++i) {
    const float* row = x + static_cast<long>(i) * ldx;
    float lo = 0.0f, hi = 0.0f;
    bool finite = true;
    for (int p = 0; p < k; ++p) {
      finite = finite && std::fabs(row[p]) < kInfinity;
      lo = std::min(lo, row[p]);
      hi = std::max(hi, row[p]);
    }
    const RowQuantization r = row_quantization(lo, hi, finite);
    scales[i] = r.scale;
    zero_points[i] = r.zero_point;
    std::uint8_t* out = q + static_cast<long>(i) * ldq;
    if (!finite) {
      std::fill(out, out + ldq, std::uint8_t{0});
      continue;
    }
    for (int p = 0; p < k; ++p) out[p] = quantize_one(row[p], r);
    std::fill(out + k, out + ldq, std::uint8_t{0});
  }
}

namespace portable {

void int8_block(const Int8Weights& w, const Int8Block& b) {
  // Output column j's weights: groups of 4 along k, kTile columns side by side.
  auto column = [&w](int j) {
    return w.packed.data() +
           (j / Int8Weights::kTile) * static_cast<long>(w.k_groups) * 4 * Int8Weights::kTile +
           (j % Int8Weights::kTile) * 4;
  };
  if (w.input_group > 0 && b.acc == nullptr) {
    const int groups = w.groups(), per = w.input_group / 4;
    for (int i = 0; i < b.m; ++i) {
      const std::uint8_t* a = b.q + static_cast<long>(i) * b.ldq;
      for (int j = b.j0; j < b.j0 + b.cols; ++j) {
        const std::int8_t* col = column(j);
        float y = 0.0f;
        for (int g = 0; g < groups; ++g) {
          std::int32_t sum = 0;
          for (int kg = g * per; kg < (g + 1) * per; ++kg) {
            const std::int8_t* wg = col + static_cast<long>(kg) * 4 * Int8Weights::kTile;
            for (int t = 0; t < 4; ++t) sum += static_cast<std::int32_t>(a[4 * kg + t]) * wg[t];
          }
          const long at = static_cast<long>(i) * groups + g;
          const std::size_t gj = static_cast<std::size_t>(g) * w.scales.size() + static_cast<std::size_t>(j);
          y += dequantize(sum, b.zero_points[at], w.group_sums[gj], b.row_scales[at], w.group_scales[gj]);
        }
        b.y[static_cast<long>(i) * b.ldy + j] = y;
      }
      if (b.finish != nullptr) b.finish(b, i, 1);
    }
    return;
  }
  for (int i = 0; i < b.m; ++i) {
    const std::uint8_t* a = b.q + static_cast<long>(i) * b.ldq;
    for (int j = b.j0; j < b.j0 + b.cols; ++j) {
      const std::int8_t* col = column(j);
      std::int32_t sum = 0;
      for (int g = 0; g < w.k_groups; ++g) {
        const std::int8_t* wg = col + static_cast<long>(g) * 4 * Int8Weights::kTile;
        for (int t = 0; t < 4; ++t) sum += static_cast<std::int32_t>(a[4 * g + t]) * wg[t];
      }
      if (b.acc != nullptr) {
        b.acc[static_cast<long>(i) * b.ldacc + (j - b.j0)] = sum;
      } else {
        b.y[static_cast<long>(i) * b.ldy + j] = dequantize(sum, b.zero_points[i], w.sums[static_cast<std::size_t>(j)],
                                                           b.row_scales[i], w.scales[static_cast<std::size_t>(j)]);
      }
    }
    if (b.finish != nullptr && b.acc == nullptr) b.finish(b, i, 1);
  }
}

}  // namespace portable

namespace {

// CPUID leaf 7, sub-leaf 1, EAX bit 4 (clang's __builtin_cpu_supports has no name for it).
bool has_avx_vnni() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid_count(7, 1, &eax, &ebx, &ecx, &edx) == 0) return false;
  return ((eax >> 4) & 1u) != 0;
}

}  // namespace

bool int8_kernel_supported(Int8Kernel kernel) {
  switch (kernel) {
    case Int8Kernel::kReference:
      return true;
    case Int8Kernel::kAvx2:
      return __builtin_cpu_supports("avx2");
    case Int8Kernel::kAvxVnni:
      return __builtin_cpu_supports("avx2") && has_avx_vnni();
    case Int8Kernel::kAvx512Vnni:
      // GCC's checks include the operating system's saving of the 512-bit state (XCR0).
      return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
             __builtin_cpu_supports("avx512vnni");
  }
  return false;
}

const char* int8_kernel_name(Int8Kernel kernel) {
  switch (kernel) {
    case Int8Kernel::kReference:
      return "portable";
    case Int8Kernel::kAvx2:
      return "avx2";
    case Int8Kernel::kAvxVnni:
      return "avx-vnni";
    case Int8Kernel::kAvx512Vnni:
      return "avx512-vnni";
  }
  return "?";
}

Int8Kernel int8_kernel() {
  static const Int8Kernel kernel = [] {
    const char* env = std::getenv("LLM_METRICS_KERNELS");
    Int8Kernel k = Int8Kernel::kReference;
    if (env == nullptr || std::string_view(env) != "portable") {
      if (int8_kernel_supported(Int8Kernel::kAvx512Vnni)) {
        k = Int8Kernel::kAvx512Vnni;
      } else if (int8_kernel_supported(Int8Kernel::kAvxVnni)) {
        k = Int8Kernel::kAvxVnni;
      } else if (int8_kernel_supported(Int8Kernel::kAvx2)) {
        k = Int8Kernel::kAvx2;
      }
    }
    // A plain message: GCC 12 at -O1 under the sanitizers misreads fmt's fill handling as an
    // overflow wherever this file instantiates a format string (-Wstringop-overflow).
    spdlog::debug(std::string("int8 products: ") + int8_kernel_name(k) + " kernel");
    return k;
  }();
  return kernel;
}

namespace {

void run_block(Int8Kernel kernel, const Int8Weights& w, const Int8Block& b) {
  switch (kernel) {
    case Int8Kernel::kAvx512Vnni:
      // Its 8 x 32 tiles have no input groups; the 256-bit kernels give the same bits.
      if (w.input_group > 0 && b.acc == nullptr) {
        return int8_kernel_supported(Int8Kernel::kAvxVnni) ? avxvnni::int8_block(w, b) : avx2::int8_block(w, b);
      }
      return avx512vnni::int8_block(w, b);
    case Int8Kernel::kAvxVnni:
      return avxvnni::int8_block(w, b);
    case Int8Kernel::kAvx2:
      return avx2::int8_block(w, b);
    case Int8Kernel::kReference:
      return portable::int8_block(w, b);
  }
}

}  // namespace

void igemm_s32(Int8Kernel kernel, const std::uint8_t* q, int ldq, int m, const Int8Weights& w, int j0, int j1,
               std::int32_t* acc, int ldacc) {
  if (m <= 0 || j1 <= j0) return;
  Int8Block b;
  b.q = q;
  b.ldq = ldq;
  b.m = m;
  b.j0 = j0;
  b.cols = j1 - j0;
  b.acc = acc;
  b.ldacc = ldacc;
  run_block(kernel, w, b);
}

namespace {

// What a block's finish step does (Int8Block::finish): the epilogue, then the next product's
// quantization of the finished rows' group (the block's columns).
struct Finish {
  const Epilogue* epilogue = nullptr;
  Int8Input* next = nullptr;
};

void finish_rows(const Int8Block& b, int i0, int rows) {
  const Finish& f = *static_cast<const Finish*>(b.finish_data);
  float* y = b.y + static_cast<long>(i0) * b.ldy + b.j0;
  if (f.epilogue != nullptr) {
    bias_activation(y, f.epilogue->bias != nullptr ? f.epilogue->bias + b.j0 : nullptr, rows, b.cols, b.ldy,
                    f.epilogue->act);
  }
  if (f.next != nullptr) {
    Int8Input& in = *f.next;
    const int g = b.j0 / in.group;
    for (int i = i0; i < i0 + rows; ++i) {
      const long at = static_cast<long>(i) * in.groups + g;
      quantize_rows(y + static_cast<long>(i - i0) * b.ldy, 1, in.group, b.ldy,
                    in.q.data() + static_cast<long>(i) * in.ldq + b.j0, in.group, in.scales.data() + at,
                    in.zero_points.data() + at);
    }
  }
}

void qgemm_quantized(Int8Kernel kernel, ThreadTeam* team, const std::uint8_t* q, int ldq, const float* row_scales,
                     const std::int32_t* zero_points, int m, const Int8Weights& w, float* y, int ldy,
                     const Epilogue* epilogue, Int8Input* next) {
  if (next != nullptr && (next->group != kColumnBlock || next->k != w.n || next->m < m)) {
    throw host::ValueError("qgemm: the next input's groups must be the product's column blocks");
  }
  const Finish finish{.epilogue = epilogue, .next = next};
  const bool finishing = epilogue != nullptr || next != nullptr;
  const int blocks = (w.n + kColumnBlock - 1) / kColumnBlock;
  auto block = [&](int j, int) {
    Int8Block b;
    b.q = q;
    b.ldq = ldq;
    b.row_scales = row_scales;
    b.zero_points = zero_points;
    b.m = m;
    b.j0 = j * kColumnBlock;
    b.cols = std::min(kColumnBlock, w.n - b.j0);
    b.y = y;
    b.ldy = ldy;
    if (finishing) {
      b.finish = finish_rows;
      b.finish_data = &finish;
    }
    run_block(kernel, w, b);
  };
  // As for the float product: below about a million multiply-adds a block, waking the team
  // costs more than it saves.
  constexpr long kMinWork = 1L << 20;
  if (team == nullptr || team->size() == 1 || blocks == 1 || static_cast<long>(m) * kColumnBlock * w.k < kMinWork) {
    for (int j = 0; j < blocks; ++j) block(j, 0);
  } else {
    team->run(blocks, block);
  }
}

}  // namespace

void qgemm(ThreadTeam* team, const float* x, int m, int ldx, const Int8Weights& w, float* y, int ldy,
           const Epilogue* epilogue, Int8Input* next) {
  qgemm(int8_kernel(), team, x, m, ldx, w, y, ldy, epilogue, next);
}

void qgemm(ThreadTeam* team, const Int8Input& in, const Int8Weights& w, float* y, int ldy, const Epilogue* epilogue,
           Int8Input* next) {
  qgemm(int8_kernel(), team, in, w, y, ldy, epilogue, next);
}

void qgemm(Int8Kernel kernel, ThreadTeam* team, const Int8Input& in, const Int8Weights& w, float* y, int ldy,
           const Epilogue* epilogue, Int8Input* next) {
  if (in.m <= 0 || w.n <= 0) return;
  if (in.k != w.k || in.group != w.input_group) {
    throw host::ValueError("qgemm: the input was quantized for another product");
  }
  qgemm_quantized(kernel, team, in.q.data(), in.ldq, in.scales.data(), in.zero_points.data(), in.m, w, y, ldy,
                  epilogue, next);
}

void qgemm(Int8Kernel kernel, ThreadTeam* team, const float* x, int m, int ldx, const Int8Weights& w, float* y,
           int ldy, const Epilogue* epilogue, Int8Input* next) {
  if (m <= 0 || w.n <= 0) return;
  // The pass's quantized input; a thread's buffer grows to its largest pass and stays, so a
  // warm pass allocates nothing.
  thread_local Int8Input in;
  in.shape(m, w);
  quantize_input(x, 0, m, ldx, in);
  qgemm_quantized(kernel, team, in.q.data(), in.ldq, in.scales.data(), in.zero_points.data(), m, w, y, ldy,
                  epilogue, next);
}

}  // namespace models::transformer::ops
