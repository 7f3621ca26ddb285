#include "pass_pool.hpp"

namespace models::detail {

host::ThreadPool& pass_pool(int threads) {
  static auto* pool = new host::ThreadPool(0);
  pool->reserve(threads);
  return *pool;
}

}  // namespace models::detail
