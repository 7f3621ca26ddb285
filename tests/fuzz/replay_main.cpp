// Replays a fuzz target without libFuzzer: every file of the corpus directory given on the
// command line, then deterministic mutations of each (byte flips, truncations, insertions of
// the bytes parsers care about). A crash or sanitizer report fails the test.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

void run(const std::string& s) {
  LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> seeds;
  if (argc > 1) {
    for (const auto& entry : std::filesystem::directory_iterator(argv[1])) {
      if (!entry.is_regular_file()) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      std::ostringstream buf;
      buf << in.rdbuf();
      seeds.push_back(buf.str());
    }
  }
  seeds.emplace_back();
  static const char kSpecial[] = {'"', ',', '\n', '\r', '\'', '(', ')', '{', '}', '[', ']',
                                  ':', '\\', '\0', '\xc3', '\xff', '\xe2', ' '};
  uint64_t state = 0x9E3779B97F4A7C15ull;
  auto next = [&] {
    state ^= state >> 12;
    state ^= state << 25;
    state ^= state >> 27;
    return state * 2685821657736338717ull;
  };
  size_t runs = 0;
  for (const std::string& seed : seeds) {
    run(seed);
    ++runs;
    for (int i = 0; i < 400; ++i) {
      std::string m = seed;
      const int edits = 1 + static_cast<int>(next() % 4);
      for (int e = 0; e < edits; ++e) {
        const uint64_t r = next();
        const size_t pos = m.empty() ? 0 : r % (m.size() + 1);
        switch ((r >> 32) % 4) {
          case 0: m.insert(m.begin() + static_cast<std::ptrdiff_t>(pos), kSpecial[(r >> 40) % sizeof kSpecial]); break;
          case 1: if (!m.empty() && pos < m.size()) m[pos] = static_cast<char>(r >> 48); break;
          case 2: m.resize(pos); break;
          default: if (pos < m.size()) m.erase(pos, 1 + (r >> 40) % 8); break;
        }
      }
      run(m);
      ++runs;
    }
  }
  std::printf("%zu inputs replayed\n", runs);
  return 0;
}
