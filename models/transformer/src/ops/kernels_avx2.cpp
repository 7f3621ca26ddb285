// The loops of kernels_loops.inc for AVX2 with FMA (this file is compiled with -mavx2 -mfma);
// kernels.cpp calls them when the processor has both.
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "ops/kernels.hpp"

namespace models::transformer::ops::avx2 {
#include "ops/kernels_loops.inc"
}  // namespace models::transformer::ops::avx2
