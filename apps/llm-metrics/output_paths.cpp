/*
 * Turns each path into the identity of the file behind it, then compares every written file with
 * the files read and the files written before it. The identities gathered so far sit in one list
 * that grows as the writes pass, so a clash names the earlier use. Nothing is opened or created
 * here.
 */
#include "output_paths.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>

#include "commands.hpp"

namespace app {

namespace {

namespace fs = std::filesystem;

constexpr const char* kStandardOutput = "/dev/stdout";

// What a path names: the file (device and inode) when it exists, else the absolute path it
// would be created at, its links resolved.
struct FileId {
  bool exists = false;
  bool device = false;
  dev_t dev = 0;
  ino_t ino = 0;
  fs::path where;
};

// Empty paths give no identity, which lets callers pass options that were not given.
std::optional<FileId> identify(const std::string& path) {
  if (path.empty()) return std::nullopt;
  struct stat st {};
  const bool found = path == kStandardOutput ? ::fstat(STDOUT_FILENO, &st) == 0
                                             : ::stat(path.c_str(), &st) == 0;
  if (found)
    return FileId{.exists = true, .device = S_ISCHR(st.st_mode), .dev = st.st_dev, .ino = st.st_ino, .where = {}};
  // A link to a file not yet written names where that file will be.
  std::error_code ec;
  fs::path p = fs::absolute(path, ec);
  // stat fails on a dangling link, so its links are followed by hand; the cap of 40 ends a cycle
  // of links.
  for (int hops = 0; hops < 40 && fs::is_symlink(fs::symlink_status(p, ec)); ++hops) {
    const fs::path target = fs::read_symlink(p, ec);
    if (ec) break;
    // A relative target counts from the link's directory: /a/b -> c.json gives /a/c.json.
    p = target.is_absolute() ? target : p.parent_path() / target;
  }
  return FileId{.exists = false, .device = false, .dev = 0, .ino = 0, .where = fs::weakly_canonical(p, ec)};
}

bool same(const FileId& a, const FileId& b) {
  if (a.exists != b.exists) return false;
  // A character device never matches, not even itself.
  if (a.exists) return !a.device && a.dev == b.dev && a.ino == b.ino;
  return a.where == b.where;
}

}  // namespace

PathUse standard_output() {
  struct stat st {};
  if (::fstat(STDOUT_FILENO, &st) != 0 || !S_ISREG(st.st_mode)) return {};
  return {.name = "standard output", .role = "standard output", .path = kStandardOutput};
}

void check_output_paths(const std::vector<PathUse>& reads, const std::vector<PathUse>& writes) {
  std::vector<std::pair<const PathUse*, FileId>> seen;
  for (const PathUse& r : reads)
    if (auto id = identify(r.path)) seen.emplace_back(&r, *id);
  for (const PathUse& w : writes) {
    const auto id = identify(w.path);
    if (!id) continue;
    for (const auto& [other, other_id] : seen)
      if (same(*id, other_id))
        throw UsageError(w.name + (w.path == kStandardOutput ? "" : " '" + w.path + "'") + " is the " + other->role + " of the run ('" +
                         other->path + "'); give each file its own path");
    // Added only after the comparison, so a write cannot clash with itself.
    seen.emplace_back(&w, *id);
  }
}

}  // namespace app
