#include "models/model_identity.hpp"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <vector>

#include "host/digest.hpp"
#include "host/errors.hpp"
#include "transformer_backend.hpp"

namespace models {

namespace {

namespace fs = std::filesystem;

bool add_file(host::Sha256& h, const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::vector<char> buf(1 << 16);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    h.update(std::string_view(buf.data(), static_cast<size_t>(in.gcount())));
  }
  return true;
}

// The 8-byte little-endian header length and the JSON header of a safetensors file.
void add_safetensors_header(host::Sha256& h, const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  unsigned char len[8];
  if (!in.read(reinterpret_cast<char*>(len), 8)) return;
  uint64_t n = 0;
  for (int i = 7; i >= 0; --i) n = (n << 8) | len[i];
  n = std::min<uint64_t>(n, 100u << 20);  // a header is kilobytes; a bad one is not read whole
  std::string header(static_cast<size_t>(n), '\0');
  in.read(header.data(), static_cast<std::streamsize>(n));
  h.update(path.filename().string());
  h.update(std::string_view(reinterpret_cast<const char*>(len), 8));
  h.update(std::string_view(header.data(), static_cast<size_t>(in.gcount())));
}

}  // namespace

std::string model_identity(const std::string& choice) {
  if (choice.empty() || choice == "builtin") return "builtin";
  host::Sha256 h;
  if (choice.rfind("table:", 0) == 0) {
    if (!add_file(h, choice.substr(6))) return choice;
    return choice + " sha256:" + h.hex();
  }
  std::string dir;
  try {
    dir = detail::resolve_model_location(choice);
  } catch (const host::Error&) {
    return choice;
  }
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return choice;
  h.update("config.json\n");
  add_file(h, fs::path(dir) / "config.json");
  std::vector<fs::path> tensors;
  for (const auto& entry : fs::directory_iterator(dir, ec))
    if (entry.path().extension() == ".safetensors") tensors.push_back(entry.path());
  std::sort(tensors.begin(), tensors.end());
  for (const fs::path& t : tensors) add_safetensors_header(h, t);
  return choice + " sha256:" + h.hex();
}

}  // namespace models
