// The message of the error a call raises, for asserting messages in tests.
#pragma once

#include <functional>
#include <string>

namespace test_support {

// The message of the `E` that `fn` throws, or "(no error)" when it throws none.
template <class E>
std::string error_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const E& e) {
    return e.what();
  }
  return "(no error)";
}

}  // namespace test_support
