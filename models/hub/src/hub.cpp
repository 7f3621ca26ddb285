/*
 * Turns a model id and revision into a folder of files under the local cache, downloading what is
 * absent. A lookup goes from refs/<revision> to a commit and on to snapshots/<commit>. A fetch
 * asks the hub for the commit and its file list, sends a HEAD for each absent file to learn its
 * etag and size, streams the bytes into blobs/ under a lock, then links them into the snapshot.
 * The ref is written after the links, so a fetch that breaks off leaves the ref as it was, and the
 * next run picks up the files and partial blobs already there.
 */
#include "models/hub/hub.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "host/errors.hpp"
#include "http.hpp"

namespace models::hub {

namespace fs = std::filesystem;

namespace {

// An unset variable and one set to nothing both come back as "", so callers test with empty() and
// treat the two alike.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string();
}

// The whole text must match once upper-cased: "true" and "Yes" count, while "", "0", "y" and " 1"
// do not.
bool truthy(std::string v) {
  std::transform(v.begin(), v.end(), v.begin(), [](unsigned char c) { return std::toupper(c); });
  return v == "1" || v == "ON" || v == "YES" || v == "TRUE";
}

double seconds_from_env(const char* name, double fallback) {
  const std::string text = env(name);
  if (text.empty()) return fallback;
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  // The number must use up the whole text: "10s" is refused because parsing stops at the 's',
  // while "1e3" is 1000. Writing the test as !(v > 0) also refuses "nan", and isfinite refuses
  // "inf".
  if (end == text.c_str() || *end != '\0' || !(v > 0) || !std::isfinite(v)) {
    throw host::ValueError(std::string("$") + name + " must be a positive number of seconds, got '" + text + "'");
  }
  return v;
}

// The first variable that is not empty wins. $HF_HOME is used as it stands, while the other two
// bases get "huggingface" appended. The cache folder and the token file are both derived from this
// path.
std::string hf_home() {
  if (!env("HF_HOME").empty()) return env("HF_HOME");
  if (!env("XDG_CACHE_HOME").empty()) return (fs::path(env("XDG_CACHE_HOME")) / "huggingface").string();
  return (fs::path(env("HOME")) / ".cache" / "huggingface").string();
}

std::string trim(std::string s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  // Text of nothing but white space has no first character to keep; without this return, substr
  // would be given npos and throw.
  if (first == std::string::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n");
  return s.substr(first, last - first + 1);
}

// Lower-case digits only. A commit hash typed in upper case is therefore not taken for a commit
// and is looked up as a branch or tag name instead.
bool is_hex(std::string_view s, std::size_t length) {
  return s.size() == length && std::all_of(s.begin(), s.end(), [](unsigned char c) {
           return std::isdigit(c) || (c >= 'a' && c <= 'f');
         });
}

bool is_commit(std::string_view s) { return is_hex(s, 40); }

// A file name the server gave: relative, inside the snapshot, no component that climbs.
bool safe_relative_path(const std::string& name) {
  // A NUL would end the name early once it is passed to a system call as a C string, so the path
  // opened would differ from the path checked.
  if (name.empty() || name.size() > 1024 || name.front() == '/' || name.find('\\') != std::string::npos ||
      name.find('\0') != std::string::npos) {
    return false;
  }
  std::stringstream parts(name);
  std::string part;
  std::size_t n = 0;
  while (std::getline(parts, part, '/')) {
    ++n;
    // "a//b" splits into "a", "" and "b" and is refused for its empty part; "a/../b" is refused
    // for "..".
    if (part.empty() || part == "." || part == "..") return false;
  }
  // getline yields no empty part after a final '/', so "a/" passes the loop as just "a" and has to
  // be caught here.
  return n > 0 && name.back() != '/';
}

// ---------------------------------------------------------------- hashes

class Digest {
 public:
  // ctx_ is built before the body runs, so the context is freed even when the constructor throws.
  explicit Digest(const EVP_MD* md) : ctx_(EVP_MD_CTX_new(), &EVP_MD_CTX_free) {
    if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), md, nullptr) != 1) throw host::GeneralError("could not start a digest");
  }
  void update(const void* data, std::size_t n) { EVP_DigestUpdate(ctx_.get(), data, n); }
  // Ends the digest: call it once, after the last update(). Each byte gives two digits, high half
  // first, so 0xa3 becomes "a3". The digits are lower case to compare equal with an etag that
  // is_hex() accepted.
  std::string hex() {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_.get(), out, &n);
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (unsigned int i = 0; i < n; ++i) {
      s += digits[out[i] >> 4];
      s += digits[out[i] & 15];
    }
    return s;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
};

// What a file's etag promises: an LFS file's etag is the SHA-256 of its bytes, a small file's
// the git blob hash (SHA-1 of "blob <size>\0" and the bytes). Another etag checks the size only.
class Checker {
 public:
  Checker(const std::string& etag, std::int64_t size) : etag_(etag) {
    if (is_hex(etag, 64)) {
      digest_ = std::make_unique<Digest>(EVP_sha256());
      kind_ = "SHA-256";
    } else if (is_hex(etag, 40) && size >= 0) {
      digest_ = std::make_unique<Digest>(EVP_sha1());
      kind_ = "git blob SHA-1";
      // The header has to be hashed before any byte of the file, and needs the size up front,
      // which is why an unknown size gets no digest. For 12 bytes it is "blob 12" and a NUL, 8
      // bytes in all. The NUL is added as a counted string because a plain "\0" literal would
      // append nothing.
      const std::string prefix = "blob " + std::to_string(size) + std::string(1, '\0');
      digest_->update(prefix.data(), prefix.size());
    }
  }
  void update(const char* data, std::size_t n) {
    if (digest_) digest_->update(data, n);
  }
  // "" when the bytes match, else what was expected and what came.
  std::string mismatch() {
    if (!digest_) return {};
    // This finishes the digest, so mismatch() is asked once, when the file is complete.
    const std::string got = digest_->hex();
    return got == etag_ ? std::string() : kind_ + " expected " + etag_ + ", got " + got;
  }

 private:
  std::string etag_;
  std::string kind_;
  std::unique_ptr<Digest> digest_;
};

// ---------------------------------------------------------------- progress

std::atomic<Progress> g_default_progress{Progress::kAuto};

// Decimal units: 1,536 bytes print as "2 kB" and 1,500,000 as "1.5 MB".
std::string human_bytes(double b) {
  char buf[32];
  if (b >= 1e9) {
    std::snprintf(buf, sizeof buf, "%.2f GB", b / 1e9);
  } else if (b >= 1e6) {
    std::snprintf(buf, sizeof buf, "%.1f MB", b / 1e6);
  } else if (b >= 1e3) {
    std::snprintf(buf, sizeof buf, "%.0f kB", b / 1e3);
  } else {
    std::snprintf(buf, sizeof buf, "%.0f B", b);
  }
  return buf;
}

// The bytes shown are done_ plus current_: done_ holds what earlier attempts and reused partial
// files brought, current_ what the running request has received so far. download() moves an
// attempt's bytes from current_ to done_ when the attempt ends.
class ProgressLine {
 public:
  ProgressLine(std::string id, std::int64_t total, Progress mode)
      : id_(std::move(id)), total_(total), tty_(::isatty(STDERR_FILENO) == 1), start_(clock::now()), last_(start_) {
    // With nothing to download, or only files of unknown size, the total is 0 and the line stays
    // silent even under kAlways.
    enabled_ = total_ > 0 && (mode == Progress::kAlways || (mode == Progress::kAuto && tty_));
    if (enabled_) draw(false);
  }
  // Also runs when an exception leaves fetch(), so a line being redrawn on a terminal is ended
  // with a newline before an error is printed. After an explicit finish() it does nothing.
  ~ProgressLine() { finish(); }
  void add(std::int64_t bytes) {
    // The amount may be negative: download() takes back the bytes of a partial file it has to
    // drop.
    done_ += bytes;
    tick();
  }
  void tick() {
    if (!enabled_) return;
    const auto now = clock::now();
    // Off a terminal every line stays in the log, so a line every few seconds there.
    if (now - last_ >= (tty_ ? std::chrono::milliseconds(200) : std::chrono::milliseconds(5000))) {
      last_ = now;
      draw(false);
    }
  }
  void set_current(std::int64_t bytes) {
    current_ = bytes;
    tick();
  }
  void finish() {
    if (!enabled_ || finished_) return;
    finished_ = true;
    current_ = 0;
    draw(true);
  }

 private:
  using clock = std::chrono::steady_clock;
  void draw(bool final) {
    const double secs = std::chrono::duration<double>(clock::now() - start_).count();
    const double done = static_cast<double>(done_ + current_);
    // An average since the line was created, in which reused bytes count at once. In the first 50
    // ms it stays 0, because dividing by so short a time gives wild figures; a rate of 0 also
    // hides the time left and so keeps the division below from dividing by zero.
    const double rate = secs > 0.05 ? done / secs : 0.0;
    std::string line = (final ? "Fetched " : "Fetching ") + id_ + ": " + human_bytes(done) + " of " +
                       human_bytes(static_cast<double>(total_));
    if (rate > 0) line += ", " + human_bytes(rate) + "/s";
    if (!final && rate > 0 && done < static_cast<double>(total_)) {
      // The 0.5 rounds to the nearest second. With 40 MB of 100 MB done in 8 s the rate is 5 MB/s,
      // 60 MB remain, and the line says "0:12 left".
      const long left = static_cast<long>((static_cast<double>(total_) - done) / rate + 0.5);
      char buf[32];
      std::snprintf(buf, sizeof buf, ", %ld:%02ld left", left / 60, left % 60);
      line += buf;
    }
    if (final) {
      char buf[32];
      std::snprintf(buf, sizeof buf, " in %.1f s", secs);
      line += buf;
    }
    if (tty_) {
      // The carriage return goes back to the start of the row and the escape sequence clears it,
      // so a shorter line leaves no rest of a longer one behind.
      std::fprintf(stderr, "\r\033[K%s%s", line.c_str(), final ? "\n" : "");
    } else {
      std::fprintf(stderr, "%s\n", line.c_str());
    }
    std::fflush(stderr);
  }

  std::string id_;
  std::int64_t total_;
  std::int64_t done_ = 0;
  std::int64_t current_ = 0;
  bool tty_;
  bool enabled_ = false;
  bool finished_ = false;
  // Declared in this order because members are initialised in declaration order and the
  // constructor copies start_ into last_.
  clock::time_point start_, last_;
};

// ---------------------------------------------------------------- files

// An exclusive lock on a blob while it is written; flock(2), as Python's filelock takes it,
// so this tool and huggingface_hub wait for each other.
class BlobLock {
 public:
  explicit BlobLock(const fs::path& path) {
    std::error_code ec;
    // A failure here is not looked at, since the open() that follows then fails and reports it.
    fs::create_directories(path.parent_path(), ec);
    // O_CLOEXEC matters for the lock: a flock belongs to the open file, so a program started
    // meanwhile that inherited the descriptor would keep the lock held after this object closed
    // its own.
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) throw host::GeneralError("cannot create the lock file '" + path.string() + "': " + std::strerror(errno));
    // Waits without a time limit for the holder to finish; a signal that interrupts the wait just
    // starts it again.
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) {
        // errno is saved because close() may change it. The descriptor is closed by hand because
        // the destructor does not run for an object whose constructor throws.
        const int e = errno;
        ::close(fd_);
        throw host::GeneralError("cannot lock '" + path.string() + "': " + std::strerror(e));
      }
    }
  }
  // Closing the descriptor releases the lock. The lock file itself stays: if it were deleted, one
  // process could still hold the old file while another created and locked a new one, and both
  // would write the blob.
  ~BlobLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor number a second time, which by then may belong to
  // another file.
  BlobLock(const BlobLock&) = delete;
  BlobLock& operator=(const BlobLock&) = delete;

 private:
  int fd_ = -1;
};

// A full disk, a used-up quota and a file-size limit are reported alike, as a lack of space.
bool disk_full(int e) { return e == ENOSPC || e == EDQUOT || e == EFBIG; }

// A name beside `path` that no other process or thread writes, for a file renamed into place.
fs::path temporary_beside(const fs::path& path) {
  // Staying in the same folder keeps the later rename inside one file system, where it replaces
  // the target in a single step. For "main", process 4242 and thread value 77 the name is
  // "main.tmp-4242-77".
  return path.string() + ".tmp-" + std::to_string(::getpid()) + "-" +
         std::to_string(std::hash<std::thread::id>{}(std::this_thread::get_id()) % 100000);
}

// Writes beside the target and renames, so a process reading the file meanwhile gets either the
// old text or the new, not a half-written one.
void write_small_file(const fs::path& path, const std::string& text) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  const fs::path tmp = temporary_beside(path);
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
    // Buffered output may fail only when it is pushed out, so the stream is flushed before it is
    // tested. The inner block then closes it ahead of the rename.
    out.flush();
    if (!out) {
      fs::remove(tmp, ec);
      throw host::GeneralError("cannot write '" + path.string() + "'");
    }
  }
  fs::rename(tmp, path, ec);
  if (ec) {
    fs::remove(tmp, ec);
    throw host::GeneralError("cannot write '" + path.string() + "': " + ec.message());
  }
}

// A file that cannot be opened reads as "" and raises nothing here. The callers sort that out:
// read_ref() refuses it as no commit hash, shards_of() as invalid JSON, and a token file read this
// way means no token.
std::string read_small_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// snapshots/<commit>/<file> -> ../../blobs/<etag> (one more "../" per sub-folder), replaced
// atomically so that a reader never sees a half-made link.
void link_into_snapshot(const fs::path& repo, const std::string& commit, const std::string& file,
                        const std::string& etag) {
  const fs::path link = repo / "snapshots" / commit / file;
  std::error_code ec;
  fs::create_directories(link.parent_path(), ec);
  if (ec) throw host::GeneralError("cannot create '" + link.parent_path().string() + "': " + ec.message());
  // The link is relative so that a model's folder copied or moved as a whole still finds its
  // blobs.
  fs::path target;
  // Two steps climb out of <commit> and snapshots; each '/' in the file name adds one.
  // "config.json" gives ../../blobs/<etag>, and "sub/a.txt" gives ../../../blobs/<etag>.
  const auto depth = std::count(file.begin(), file.end(), '/') + 2;
  for (long i = 0; i < depth; ++i) target /= "..";
  target = target / "blobs" / etag;
  const fs::path tmp = temporary_beside(link);
  // A link left under this temporary name by a run that was killed would make create_symlink fail.
  fs::remove(tmp, ec);
  fs::create_symlink(target, tmp, ec);
  if (ec) throw host::GeneralError("cannot link '" + link.string() + "': " + ec.message());
  // Renaming replaces an existing link itself and does not touch the blob it pointed to.
  fs::rename(tmp, link, ec);
  if (ec) {
    fs::remove(tmp, ec);
    throw host::GeneralError("cannot link '" + link.string() + "': " + ec.message());
  }
}

// The files of a snapshot the engine reads.
const std::vector<std::string>& tokenizer_files() {
  // fetch() takes each of these that the repository lists and passes over the others. Files such
  // as merges.txt or added_tokens.json only accompany a tokenizer and do not make a snapshot
  // complete.
  static const std::vector<std::string> files = {
      "tokenizer.json", "tokenizer_config.json", "special_tokens_map.json", "vocab.txt",       "vocab.json",
      "merges.txt",     "spm.model",             "spiece.model",            "sentencepiece.bpe.model",
      "added_tokens.json"};
  return files;
}
// Any one of these is a tokenizer the engine can run.
const std::vector<std::string>& tokenizer_entry_files() {
  // Keep this a subset of tokenizer_files(): a name found only here would not be downloaded, and a
  // model whose only tokenizer it is would be refused at the end of its fetch.
  static const std::vector<std::string> files = {"tokenizer.json", "spm.model", "sentencepiece.bpe.model",
                                                 "spiece.model", "vocab.txt", "vocab.json"};
  return files;
}

// Whether a snapshot file is there, refusing one that leads outside the model's folder (a
// cache is a folder anyone may have copied in).
bool present(const fs::path& repo, const fs::path& snapshot, const std::string& file) {
  const fs::path p = snapshot / file;
  std::error_code ec;
  // Looks at the entry itself without following it, so that a link can be checked before anything
  // reads through it.
  const auto status = fs::symlink_status(p, ec);
  if (ec || !fs::exists(status)) return false;
  if (fs::is_symlink(status)) {
    const fs::path target = fs::weakly_canonical(p, ec);
    if (ec) return false;
    // The model's folder is resolved as well, so a cache that is itself reached through a link
    // still compares equal at the front.
    const fs::path root = fs::weakly_canonical(repo, ec);
    // With the root /c/models--a--b, a target /c/models--a--b/blobs/e1 becomes "blobs/e1" and
    // passes, while /etc/x becomes "../../etc/x" and is refused for its leading "..".
    const auto rel = target.lexically_relative(root);
    if (rel.empty() || *rel.begin() == "..") {
      throw host::ValueError("the cached file '" + p.string() + "' links outside its model's folder '" +
                             root.string() + "'; remove it and fetch the model again");
    }
  }
  // This call follows links, so a link whose blob has been deleted counts as absent and the file
  // is fetched again.
  return fs::is_regular_file(p, ec);
}

// The shards model.safetensors.index.json names, each checked.
std::vector<std::string> shards_of(const std::string& index_text, const std::string& where) {
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(index_text);
  } catch (const nlohmann::json::exception&) {
    throw host::ValueError("'" + where + "' is not valid JSON");
  }
  const auto map = j.is_object() ? j.find("weight_map") : j.end();
  if (!j.is_object() || map == j.end() || !map->is_object()) {
    throw host::ValueError("'" + where + "' has no \"weight_map\" object");
  }
  // The map has one entry per tensor and many tensors share a shard; the set yields each file
  // once, in sorted order.
  std::set<std::string> files;
  for (const auto& [tensor, file] : map->items()) {
    // The type is tested first because get<std::string>() on another JSON type throws the
    // library's own exception. The names come from a downloaded or copied file and become paths,
    // hence the same path check as for other names.
    if (!file.is_string() || !safe_relative_path(file.get<std::string>()) ||
        !file.get<std::string>().ends_with(".safetensors")) {
      throw host::ValueError("'" + where + "' names the shard " + file.dump() + " for '" + tensor +
                             "', which is not a .safetensors file inside the model");
    }
    files.insert(file.get<std::string>());
  }
  return {files.begin(), files.end()};
}

// What a snapshot lacks of the files the engine needs, "" when nothing.
std::string missing_in_snapshot(const fs::path& repo, const fs::path& snapshot) {
  // Gives the first lack only, in the order config, weights, tokenizer. Both the cache lookup and
  // the last check of fetch() rest on this one function.
  if (!present(repo, snapshot, "config.json")) return "config.json";
  // A single model.safetensors is enough by itself; the shard index is read only when that file is
  // absent.
  if (!present(repo, snapshot, "model.safetensors")) {
    if (!present(repo, snapshot, "model.safetensors.index.json")) return "model.safetensors";
    const fs::path index = snapshot / "model.safetensors.index.json";
    for (const auto& shard : shards_of(read_small_file(index), index.string())) {
      if (!present(repo, snapshot, shard)) return shard;
    }
  }
  for (const auto& f : tokenizer_entry_files()) {
    if (present(repo, snapshot, f)) return {};
  }
  // fetch() compares the result with this exact text to recognise a model without a tokenizer, so
  // change both places together.
  return "a tokenizer file";
}

// The commit refs/<revision> names; "" when the file is absent. A ref that holds anything but
// a commit hash would send the lookup elsewhere; it is refused.
std::string read_ref(const fs::path& repo, const std::string& revision) {
  // A revision may contain '/', in which case the ref lies in sub-folders of refs/;
  // parse_model_ref() has already refused names that climb out.
  const fs::path ref = repo / "refs" / revision;
  std::error_code ec;
  // Links are not followed here, so a ref that is a symbolic link counts as existing and is then
  // refused for not being a regular file, even if it dangles.
  if (!fs::exists(fs::symlink_status(ref, ec))) return {};
  if (!fs::is_regular_file(fs::symlink_status(ref, ec))) {
    throw host::ValueError("the cache reference '" + ref.string() + "' is not a regular file; remove it");
  }
  // Trimming accepts a ref file that ends in a newline.
  const std::string commit = trim(read_small_file(ref));
  if (!is_commit(commit)) {
    throw host::ValueError("the cache reference '" + ref.string() +
                           "' does not hold a commit hash (40 hexadecimal digits); remove it and fetch the model again");
  }
  return commit;
}

std::string model_url(const Settings& s, const std::string& id) { return s.endpoint + "/" + id; }

// ---------------------------------------------------------------- requests

struct Failure {
  long status = 0;
  std::string error_code;     // X-Error-Code
  std::string error_message;  // X-Error-Message, or the body's "error"
  std::string transport;      // no answer
  bool timed_out = false;
};

std::string offline_hint(const Settings& s, const std::string& id) {
  return "; with no network, fetch the model where there is one (llm-metrics models download " + id +
         ") and copy its folder '" + repo_folder(s.cache_dir, id) + "' here, then set $HF_HUB_OFFLINE=1 to use only the cache '" +
         s.cache_dir + "'";
}

std::string token_hint(const Settings& s) {
  return s.token.empty() ? "set $HF_TOKEN (or run `huggingface-cli login`) to a token that can read it"
                         : "check the token in " + s.token_source;
}

// Turns a failed answer into the exception the user sees and does not return. `timeout` and
// `timeout_var` must belong together, because the message tells the user which variable holds the
// limit that ran out.
[[noreturn]] void raise(const Failure& f, const Settings& s, const std::string& id, const std::string& revision,
                        const std::string& what, double timeout, const char* timeout_var) {
  const std::string model = "'" + id + "'";
  // Without a complete answer the status says little, so transport failures are dealt with before
  // any code or status is read.
  if (!f.transport.empty()) {
    if (f.timed_out) {
      char buf[64];
      std::snprintf(buf, sizeof buf, "%g", timeout);
      throw host::GeneralError("the Hugging Face Hub at " + s.endpoint + " did not answer within " + buf + " s (" +
                               timeout_var + ") while fetching " + what + " of " + model + offline_hint(s, id));
    }
    throw host::GeneralError("could not reach the Hugging Face Hub at " + s.endpoint + " for " + model + " (" +
                             f.transport + ")" + offline_hint(s, id));
  }
  const std::string status = "HTTP " + std::to_string(f.status);
  const std::string detail = f.error_message.empty() ? "" : ": " + f.error_message;
  // The hub's own error codes are tested before bare statuses. A 404 that carries RevisionNotFound
  // would otherwise fall into the branch below for unknown models and blame the id; a gated model
  // would be described as a token problem.
  if (f.error_code == "GatedRepo") {
    throw host::ValueError("model " + model + " is gated (" + status + "): accept its conditions at " +
                           model_url(s, id) + " and " + token_hint(s));
  }
  if (f.error_code == "RevisionNotFound") {
    throw host::ValueError("model " + model + " has no revision '" + revision +
                           "' (no branch, tag or commit of that name) on " + s.endpoint);
  }
  if (f.error_code == "EntryNotFound") {
    throw host::ValueError("model " + model + " at revision '" + revision + "' has no file " + what);
  }
  if (f.error_code == "RepoNotFound" || f.status == 404) {
    throw host::ValueError("model " + model + " was not found on the Hugging Face Hub at " + s.endpoint + " (" +
                           status + "): check the id" + (revision == "main" ? "" : " and the revision '" + revision + "'") +
                           "; for a private repository, " + token_hint(s));
  }
  if (f.status == 401) {
    throw host::ValueError("the Hugging Face Hub refused " + (s.token.empty() ? std::string("to serve ") + model + " without a token"
                                                                               : "the token for " + model) +
                           " (" + status + detail + "): " + token_hint(s));
  }
  if (f.status == 403) {
    throw host::ValueError("the Hugging Face Hub refused access to " + model + " (" + status + detail + "): " +
                           token_hint(s));
  }
  // What is left includes 429 and 5xx answers that persisted through the retries.
  throw host::GeneralError("the Hugging Face Hub at " + s.endpoint + " failed with " + status + detail +
                           " while fetching " + what + " of " + model);
}

// Other 4xx answers are final, as the same request would get the same refusal.
bool retryable_status(long status) { return status == 429 || status >= 500; }

double retry_after(const http::Response& r) {
  const std::string v = r.header("retry-after");
  if (v.empty()) return 0;
  char* end = nullptr;
  const double secs = std::strtod(v.c_str(), &end);
  // "120" is cut to 30 s. A Retry-After given as a date does not start with a number and yields 0,
  // and the caller's max() then falls back to its own delay.
  return end != v.c_str() && secs > 0 ? std::min(secs, 30.0) : 0;
}

Failure failure_of(const http::Response& r) {
  Failure f;
  f.status = r.status;
  f.transport = r.transport_error;
  f.timed_out = r.timed_out;
  f.error_code = r.header("x-error-code");
  f.error_message = r.header("x-error-message");
  // The header wins over the body. A body of 4096 bytes or more is taken for a page and not a
  // message, and is ignored.
  if (f.error_message.empty() && !r.body.empty() && r.body.size() < 4096) {
    try {
      const auto j = nlohmann::json::parse(r.body);
      if (j.is_object() && j.contains("error") && j["error"].is_string()) f.error_message = j["error"].get<std::string>();
    } catch (const nlohmann::json::exception&) {
      // A page, not JSON: its first line says enough.
      f.error_message = trim(r.body.substr(0, r.body.find('\n')));
      if (f.error_message.size() > 200) f.error_message.resize(200);
    }
  }
  return f;
}

// The requests of one fetch() call. It keeps references to the settings, the model ref and the
// options, so all three must outlive it. JSON and file bodies let libcurl follow redirects, while
// head() follows them itself to keep hold of the hub's headers.
class Client {
 public:
  Client(const Settings& s, const ModelRef& ref, const FetchOptions& o) : s_(s), ref_(ref), o_(o) {}

  // GET of a small JSON answer.
  nlohmann::json get_json(const std::string& url, const std::string& what) {
    http::Response r = with_retries([&] {
      http::Request q{.url = url, .headers = auth_headers(), .timeout = s_.etag_timeout, .follow_redirects = true};
      return http::perform(q);
    });
    // fail() throws, so the parsing below sees only the body of a 200 answer.
    if (!r.transport_error.empty() || r.status != 200) fail(r, what, s_.etag_timeout, "$HF_HUB_ETAG_TIMEOUT");
    try {
      return nlohmann::json::parse(r.body);
    } catch (const nlohmann::json::exception&) {
      throw host::GeneralError("the Hugging Face Hub at " + s_.endpoint + " answered " + what + " of '" + ref_.id +
                               "' with something that is not JSON");
    }
  }

  struct FileMeta {
    std::string etag;
    // -1 means the hub gave no size: download() then cannot compare lengths, and a git blob hash
    // cannot be checked either.
    std::int64_t size = -1;
    std::string commit;
  };

  // HEAD of resolve/<commit>/<file>, following redirects within the hub (a renamed
  // repository) but not to a download host, whose answer would lose the hub's headers.
  FileMeta head(const std::string& commit, const std::string& file) {
    std::string url = file_url(commit, file);
    for (int hop = 0; hop < 10; ++hop) {
      http::Response r = with_retries([&] {
        http::Request q{.url = url, .head = true, .headers = auth_headers(), .timeout = s_.etag_timeout};
        return http::perform(q);
      });
      // A Location that starts with '/' stays on the hub and is followed. One with a full address
      // leads to a download host, and an answer with X-Linked-Etag already holds what is wanted,
      // so both fall through and the redirect answer itself is read below.
      if (r.transport_error.empty() && r.status >= 300 && r.status < 400 && !r.header("location").empty() &&
          r.header("location").front() == '/' && r.header("x-linked-etag").empty()) {
        url = s_.endpoint + r.header("location");
        continue;
      }
      if (!r.transport_error.empty() || (r.status >= 400 || r.status < 200)) {
        fail(r, "'" + file + "'", s_.etag_timeout, "$HF_HUB_ETAG_TIMEOUT");
      }
      FileMeta m;
      // For a large file the linked values describe the stored bytes, while the plain ETag and
      // Content-Length may describe the redirect answer. The size below is chosen in the same way.
      m.etag = r.header("x-linked-etag");
      if (m.etag.empty()) m.etag = r.header("etag");
      // A weak tag W/"abc" is reduced to abc by this line and the next.
      if (m.etag.rfind("W/", 0) == 0) m.etag = m.etag.substr(2);
      m.etag.erase(std::remove(m.etag.begin(), m.etag.end(), '"'), m.etag.end());
      const std::string size = !r.header("x-linked-size").empty() ? r.header("x-linked-size") : r.header("content-length");
      if (!size.empty()) m.size = std::strtoll(size.c_str(), nullptr, 10);
      m.commit = r.header("x-repo-commit");
      // The etag becomes a file name in blobs/.
      if (m.etag.empty() || m.etag.size() > 128 ||
          !std::all_of(m.etag.begin(), m.etag.end(), [](unsigned char c) { return std::isalnum(c) || c == '-' || c == '_'; })) {
        throw host::GeneralError("the Hugging Face Hub at " + s_.endpoint + " gave '" + file + "' of '" + ref_.id +
                                 "' no usable ETag ('" + m.etag + "')");
      }
      return m;
    }
    throw host::GeneralError("too many redirects fetching '" + file + "' of '" + ref_.id + "'");
  }

  // The file into blobs/<etag>: resumed from blobs/<etag>.incomplete, checked, renamed.
  void download(const fs::path& repo, const std::string& commit, const std::string& file, const FileMeta& meta,
                ProgressLine& progress) {
    const fs::path blob = repo / "blobs" / meta.etag;
    // The name depends on the etag alone, so a part left by an earlier run, even for another
    // commit, is the beginning of the same content and can be continued.
    const fs::path part = blob.string() + ".incomplete";
    std::error_code ec;
    fs::create_directories(blob.parent_path(), ec);
    if (ec) throw host::GeneralError("cannot create '" + blob.parent_path().string() + "': " + ec.message());
    std::int64_t have = fs::exists(part, ec) ? static_cast<std::int64_t>(fs::file_size(part, ec)) : 0;
    // More bytes than promised cannot be the beginning of this file, so they are dropped. Exactly
    // as many are kept: they are hashed below and the loop ends without a request.
    if (meta.size >= 0 && have > meta.size) {
      fs::remove(part, ec);
      have = 0;
    }
    // Opened without O_TRUNC, which would throw away the bytes that are to be resumed.
    const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) throw host::GeneralError("cannot write '" + part.string() + "': " + std::strerror(errno));
    // Closes the descriptor on each way out of the function, including the many throws below.
    struct Closer {
      int fd;
      ~Closer() { ::close(fd); }
    } closer{fd};

    Checker check(meta.etag, meta.size);
    // The bytes already there count toward the hash, so a resumed file is checked whole.
    if (have > 0) {
      std::ifstream in(part, std::ios::binary);
      std::vector<char> buf(1 << 20);
      std::int64_t left = have;
      // Asking for no more than what is left matters because a short read counts as a failure of
      // the stream. For 2.5 MiB the requests are 1 MiB, 1 MiB and 0.5 MiB.
      while (left > 0 && in.read(buf.data(), static_cast<std::streamsize>(std::min<std::int64_t>(left, buf.size())))) {
        check.update(buf.data(), static_cast<std::size_t>(in.gcount()));
        left -= in.gcount();
      }
      if (left != 0) have -= left;  // unreadable tail: fetched again
      progress.add(have);
    }
    // Sets up what the loop relies on: the file is `have` bytes long, the next write lands at its
    // end, and the hash covers exactly those bytes.
    if (::ftruncate(fd, have) != 0 || ::lseek(fd, have, SEEK_SET) != have) {
      throw host::GeneralError("cannot write '" + part.string() + "': " + std::strerror(errno));
    }

    // The sink can only tell libcurl to stop, so the reason for a failed write is carried out
    // through this variable.
    int write_errno = 0;
    double delay = o_.retry_delay;
    for (int attempt = 1;; ++attempt) {
      // Nothing is left to ask for, and a Range starting at the end of the file would be refused.
      // An empty file (size 0) also ends here, without a request.
      if (meta.size >= 0 && have == meta.size) break;
      std::int64_t got = 0;
      bool restarted = false;
      http::Request q{.url = file_url(commit, file),
                      .headers = auth_headers(),
                      .timeout = s_.download_timeout,
                      .follow_redirects = true,
                      .resume_from = have};
      const std::int64_t start = have;
      q.sink = [&](const char* data, std::size_t n) {
        std::size_t off = 0;
        while (off < n) {
          // write() may take fewer bytes than it was given, so the loop goes on from where it
          // stopped; a call interrupted by a signal is repeated.
          const ssize_t w = ::write(fd, data + off, n - off);
          if (w < 0) {
            if (errno == EINTR) continue;
            write_errno = errno;
            return false;
          }
          off += static_cast<std::size_t>(w);
        }
        // Hashed only once the whole piece is written, so that the hash does not run ahead of the
        // file.
        check.update(data, n);
        got += static_cast<std::int64_t>(n);
        return true;
      };
      // libcurl's own count is passed over in favour of `got`, which counts only bytes that
      // reached the file.
      q.on_progress = [&](std::int64_t) { progress.set_current(got); };
      http::Response r = http::perform(q);
      // A server that ignores the Range request answers 200 with the whole file (libcurl stops
      // it as a range error, or it is written after the part already here).
      if (start > 0 && r.status == 200 && write_errno == 0) restarted = true;
      if (restarted) {
        // Start over: the bytes just written were the file's beginning, not its rest.
        if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0) write_errno = errno;
        progress.add(-start);
        have = 0;
        // A hash cannot be rolled back to the start, so a new checker is built, which also hashes
        // the git header again.
        check = Checker(meta.etag, meta.size);
        progress.set_current(0);
        if (write_errno == 0 && attempt < o_.max_attempts) continue;
      }
      // Bytes from an attempt that broke off are kept, since they are in the file and in the hash;
      // the next attempt asks for what follows them.
      have += got;
      progress.add(got);
      progress.set_current(0);
      if (write_errno != 0) {
        if (disk_full(write_errno)) {
          throw host::GeneralError("no space left for '" + file + "' of '" + ref_.id + "' in '" + blob.parent_path().string() +
                                   "' (" + std::strerror(write_errno) + ", " + human_bytes(static_cast<double>(have)) +
                                   " of " + human_bytes(static_cast<double>(meta.size)) +
                                   " written): free space or point $HF_HUB_CACHE elsewhere; the part kept in '" +
                                   part.string() + "' is resumed by the next run");
        }
        throw host::GeneralError("cannot write '" + part.string() + "': " + std::strerror(write_errno));
      }
      if (r.transport_error.empty() && r.status == 416 && meta.size >= 0 && have == meta.size) break;
      const bool ok_status = r.status == 200 || r.status == 206;
      if (r.transport_error.empty() && ok_status) {
        // With no size to compare against, an answer that ended without an error is taken as the
        // whole file.
        if (meta.size < 0 || have == meta.size) break;
        // A response that ended early without an error: the connection was cut cleanly.
      }
      // Three cases are worth another attempt: a dropped connection or timeout, a busy or failing
      // server, and a good status whose body came out short.
      const bool again = (!r.transport_error.empty() && r.retryable) || retryable_status(r.status) ||
                         (r.transport_error.empty() && ok_status);
      if (!again || attempt >= o_.max_attempts) {
        if (r.transport_error.empty() && ok_status) {
          throw host::GeneralError("the Hugging Face Hub at " + s_.endpoint + " sent " + std::to_string(have) + " of " +
                                   std::to_string(meta.size) + " bytes of '" + file + "' of '" + ref_.id + "' in " +
                                   std::to_string(attempt) + " attempts; run again to resume" + offline_hint(s_, ref_.id));
        }
        fail(r, "'" + file + "'", s_.download_timeout, "$HF_HUB_DOWNLOAD_TIMEOUT");
      }
      sleep_for(std::max(delay, retry_after(r)));
      delay = std::min(delay * 2, 8.0);
    }
    if (meta.size >= 0 && have != meta.size) {
      throw host::GeneralError("'" + file + "' of '" + ref_.id + "' has " + std::to_string(have) + " bytes, the hub said " +
                               std::to_string(meta.size));
    }
    const std::string bad = check.mismatch();
    if (!bad.empty()) {
      ::ftruncate(fd, 0);
      // The part is deleted because the next run would otherwise resume from it, reach the full
      // length and fail the same check again.
      fs::remove(part, ec);
      throw host::GeneralError("the download of '" + file + "' of '" + ref_.id + "' is corrupt (" + bad +
                               "): nothing was kept; run again, and if it persists, a proxy between here and " +
                               s_.endpoint + " changes the files");
    }
    // The data is pushed to disk before the rename, because other processes take a blob's final
    // name to mean complete content.
    if (::fsync(fd) != 0 && disk_full(errno)) {
      throw host::GeneralError("no space left for '" + file + "' of '" + ref_.id + "' in '" + blob.parent_path().string() + "'");
    }
    // Only now does the blob get its final name, after its length and hash were checked. The
    // existence test in fetch() depends on this order.
    fs::rename(part, blob, ec);
    if (ec) throw host::GeneralError("cannot move '" + part.string() + "' into place: " + ec.message());
  }

 private:
  // Escapes each component by itself so that the slashes survive: "sub dir/a.txt" becomes
  // "sub%20dir/a.txt". The address names the commit, not the branch, so all files come from one
  // commit even if the branch moves during the fetch.
  std::string file_url(const std::string& commit, const std::string& file) const {
    std::string path;
    std::stringstream parts(file);
    std::string part;
    while (std::getline(parts, part, '/')) {
      if (!path.empty()) path += '/';
      path += http::escape(part);
    }
    return s_.endpoint + "/" + ref_.id + "/resolve/" + commit + "/" + path;
  }

  std::vector<std::string> auth_headers() const {
    // Without a token no header is sent at all, and the request is anonymous.
    if (s_.token.empty()) return {};
    return {"Authorization: Bearer " + s_.token};
  }

  // Runs `call` again for each attempt, so it has to build its request anew. The last response is
  // returned even when it is a failure, and the caller must check it.
  template <class F>
  http::Response with_retries(F&& call) {
    double delay = o_.retry_delay;
    for (int attempt = 1;; ++attempt) {
      http::Response r = call();
      const bool again = (!r.transport_error.empty() && r.retryable) || retryable_status(r.status);
      if (!again || attempt >= o_.max_attempts) return r;
      sleep_for(std::max(delay, retry_after(r)));
      // With the default options the waits are 0.5, 1, 2 and 4 s before the fifth and last
      // attempt. A longer Retry-After lengthens one wait and leaves the series as it is.
      delay = std::min(delay * 2, 8.0);
    }
  }

  static void sleep_for(double secs) { std::this_thread::sleep_for(std::chrono::duration<double>(secs)); }

  [[noreturn]] void fail(const http::Response& r, const std::string& what, double timeout, const char* var) {
    raise(failure_of(r), s_, ref_.id, ref_.revision, what, timeout, var);
  }

  const Settings& s_;
  const ModelRef& ref_;
  const FetchOptions& o_;
};

bool valid_id_part(std::string_view p) {
  // Refuses "/name" and "org/", where one side of the slash is empty.
  if (p.empty()) return false;
  return std::all_of(p.begin(), p.end(), [](unsigned char c) { return std::isalnum(c) || c == '-' || c == '_' || c == '.'; });
}

}  // namespace

// ---------------------------------------------------------------- public

std::string default_cache_dir() {
  // $HF_HUB_CACHE goes before $HUGGINGFACE_HUB_CACHE; either one names the hub folder itself, and
  // "hub" is appended only to the fallback.
  if (!env("HF_HUB_CACHE").empty()) return env("HF_HUB_CACHE");
  if (!env("HUGGINGFACE_HUB_CACHE").empty()) return env("HUGGINGFACE_HUB_CACHE");
  return (fs::path(hf_home()) / "hub").string();
}

Settings Settings::from_environment() {
  Settings s;
  // Trailing slashes are stripped next because addresses are built as endpoint + "/" + path, and
  // head() appends a Location that begins with '/'.
  s.endpoint = env("HF_ENDPOINT").empty() ? "https://huggingface.co" : env("HF_ENDPOINT");
  while (!s.endpoint.empty() && s.endpoint.back() == '/') s.endpoint.pop_back();
  const std::string home = hf_home();
  s.cache_dir = default_cache_dir();
  if (!env("HF_TOKEN").empty()) {
    s.token = trim(env("HF_TOKEN"));
    s.token_source = "$HF_TOKEN";
  } else {
    const std::string path = env("HF_TOKEN_PATH").empty() ? (fs::path(home) / "token").string() : env("HF_TOKEN_PATH");
    std::error_code ec;
    // A path that does not exist or cannot be examined simply means there is no token; the
    // error_code form keeps it from throwing.
    if (fs::is_regular_file(path, ec)) {
      s.token = trim(read_small_file(path));
      if (!s.token.empty()) s.token_source = "the token file '" + path + "' ($HF_TOKEN is not set)";
    }
  }
  // A token with a line break would become a second header.
  if (s.token.find_first_of("\r\n") != std::string::npos) {
    // trim() has already removed a newline at the end of the token, so only a break inside it gets
    // this far.
    throw host::ValueError("the Hugging Face token in " + s.token_source + " holds a line break");
  }
  s.offline = truthy(env("HF_HUB_OFFLINE"));
  s.download_timeout = seconds_from_env("HF_HUB_DOWNLOAD_TIMEOUT", 10);
  s.etag_timeout = seconds_from_env("HF_HUB_ETAG_TIMEOUT", 10);
  return s;
}

bool looks_like_model_id(std::string_view text) {
  // "./model", "../model", "~/model" and "/model" are paths and not ids.
  if (text.empty() || text.front() == '/' || text.front() == '.' || text.front() == '~') return false;
  // Only the part before '@' is judged, so the slashes in "org/name@refs/pr/1" do not count
  // against the id. This is a looser test than parse_model_ref(), which also checks the characters
  // and the length.
  const std::string_view id = text.substr(0, text.find('@'));
  return std::count(id.begin(), id.end(), '/') <= 1 && id.find("..") == std::string_view::npos && !id.ends_with('/');
}

ModelRef parse_model_ref(std::string_view text) {
  ModelRef ref;
  // The first '@' splits the text, and any later one belongs to the revision. "org/name@" gives an
  // empty revision, which is refused below and does not fall back to "main".
  const auto at = text.find('@');
  ref.id = std::string(text.substr(0, at));
  ref.revision = at == std::string_view::npos ? "main" : std::string(text.substr(at + 1));
  const auto slash = ref.id.find('/');
  // The order of the conditions matters at the end: front() may be read only because
  // valid_id_part() has already refused an empty id.
  const bool id_ok = ref.id.size() <= 96 && std::count(ref.id.begin(), ref.id.end(), '/') <= 1 &&
                     ref.id.find("--") == std::string::npos && ref.id.find("..") == std::string::npos &&
                     (slash == std::string::npos ? valid_id_part(ref.id)
                                                 : valid_id_part(std::string_view(ref.id).substr(0, slash)) &&
                                                       valid_id_part(std::string_view(ref.id).substr(slash + 1))) &&
                     ref.id.front() != '.' && ref.id.front() != '-';
  if (!id_ok) {
    throw host::ValueError("'" + std::string(text) +
                           "' is not a Hugging Face model id (org/name: letters, digits, '-', '_' and '.', no '--' or "
                           "'..') nor a model directory");
  }
  // The revision becomes a path under refs/, so it must pass the same check as a file name.
  if (ref.revision.empty() || !safe_relative_path(ref.revision) || ref.revision.size() > 255) {
    throw host::ValueError("revision '" + ref.revision + "' of '" + ref.id +
                           "' is not a branch, tag or commit name (empty, or with '..', an empty part or a leading '/')");
  }
  return ref;
}

std::string repo_folder(const std::string& cache_dir, const std::string& id) {
  // "org/name" becomes "models--org--name" and "name" becomes "models--name". Ids containing "--"
  // are refused by parse_model_ref(), which is what lets list_cache() turn a folder name back into
  // its id.
  std::string folder = "models--" + id;
  for (auto p = folder.find('/'); p != std::string::npos; p = folder.find('/')) folder.replace(p, 1, "--");
  return (fs::path(cache_dir) / folder).string();
}

void set_default_progress(Progress progress) { g_default_progress = progress; }

std::optional<std::string> cached_snapshot(const ModelRef& ref, const Settings& settings) {
  const fs::path repo = repo_folder(settings.cache_dir, ref.id);
  // A full commit hash names its snapshot directly and needs no ref.
  const std::string commit = is_commit(ref.revision) ? ref.revision : read_ref(repo, ref.revision);
  if (commit.empty()) return std::nullopt;
  const fs::path snapshot = repo / "snapshots" / commit;
  std::error_code ec;
  // A snapshot folder that is itself a symbolic link is refused below and not followed.
  const auto status = fs::symlink_status(snapshot, ec);
  if (!fs::exists(status)) return std::nullopt;
  if (!fs::is_directory(status)) {
    throw host::ValueError("the cached snapshot '" + snapshot.string() + "' is not a folder of its own; remove it");
  }
  // A partly filled snapshot counts as absent, so that fetch() goes on to complete it.
  if (!missing_in_snapshot(repo, snapshot).empty()) return std::nullopt;
  return snapshot.string();
}

Snapshot fetch(const ModelRef& given, const Settings& s, const FetchOptions& o) {
  ModelRef ref = given;
  // The replaced revision goes through the parser again, so it meets the same rules as one written
  // after '@'.
  if (!o.revision.empty()) ref = parse_model_ref(given.id + "@" + o.revision);
  const fs::path repo = repo_folder(s.cache_dir, ref.id);
  // Offline, a refresh cannot ask the hub: the cached snapshot is what there is.
  if (!o.refresh || s.offline) {
    if (auto dir = cached_snapshot(ref, s)) {
      // The folder's name is the commit. `fetched` stays empty and `fetched_bytes` 0, which tells
      // the caller nothing was downloaded.
      return {.dir = *dir, .commit = fs::path(*dir).filename().string()};
    }
  }
  if (s.offline) {
    // The message tells a model that is not cached from one that is cached in part, naming the
    // first file the latter lacks.
    std::string lacks;
    const std::string commit = is_commit(ref.revision) ? ref.revision : read_ref(repo, ref.revision);
    if (!commit.empty() && fs::is_directory(repo / "snapshots" / commit)) {
      lacks = " (its snapshot " + commit.substr(0, 12) + " lacks " + missing_in_snapshot(repo, repo / "snapshots" / commit) + ")";
    }
    throw host::ValueError("model '" + ref.id + (ref.revision == "main" ? "" : "@" + ref.revision) +
                           "' is not in the Hugging Face cache '" + s.cache_dir + "'" + lacks +
                           " and $HF_HUB_OFFLINE is set, so it is not fetched: unset $HF_HUB_OFFLINE, or fetch it on a "
                           "machine with a network (llm-metrics models download " + ref.id +
                           ") and copy its folder '" + repo.string() + "' here");
  }

  Client client(s, ref, o);
  // The revision has to be a single component of this address, so its slashes are escaped too:
  // "refs/pr/1" becomes "refs%2Fpr%2F1".
  const nlohmann::json info = client.get_json(
      s.endpoint + "/api/models/" + ref.id + "/revision/" + http::escape(ref.revision), "the file list");
  const std::string commit = info.is_object() && info.contains("sha") && info["sha"].is_string() ? info["sha"].get<std::string>() : "";
  // The hash becomes a folder name and the content of a ref file, so nothing but 40 hexadecimal
  // digits is accepted.
  if (!is_commit(commit)) {
    throw host::GeneralError("the Hugging Face Hub at " + s.endpoint + " gave no commit hash for '" + ref.id + "' at '" +
                             ref.revision + "'");
  }
  std::set<std::string> files;
  if (auto sib = info.find("siblings"); sib != info.end() && sib->is_array()) {
    for (const auto& f : *sib) {
      if (f.is_object() && f.contains("rfilename") && f["rfilename"].is_string()) files.insert(f["rfilename"].get<std::string>());
    }
  }
  std::vector<std::string> wanted;
  // Adds a name only if the repository lists it and it is not there yet; names the repository
  // lacks are passed over silently. Files that are required are therefore checked separately.
  auto want = [&](const std::string& f) {
    if (files.count(f) != 0 && std::find(wanted.begin(), wanted.end(), f) == wanted.end()) wanted.push_back(f);
  };
  if (files.count("config.json") == 0) {
    throw host::ValueError("model '" + ref.id + "' has no config.json at " + model_url(s, ref.id) +
                           ": it is not a transformers model the engine can read");
  }
  const fs::path snapshot = repo / "snapshots" / commit;
  want("config.json");
  // The single file is preferred to the shards, as in missing_in_snapshot(). Unsuitable weights
  // are refused here, before any file is downloaded.
  if (files.count("model.safetensors") != 0) {
    want("model.safetensors");
  } else if (files.count("model.safetensors.index.json") != 0) {
    want("model.safetensors.index.json");
  } else if (files.count("pytorch_model.bin") != 0 || files.count("pytorch_model.bin.index.json") != 0) {
    throw host::ValueError("model '" + ref.id + "' has only pytorch_model.bin, a pickle that is not read (convert it to "
                           "model.safetensors, or pick a repository that has one); nothing was downloaded");
  } else {
    throw host::ValueError("model '" + ref.id + "' has no model.safetensors at " + model_url(s, ref.id) +
                           "; nothing was downloaded");
  }
  for (const auto& f : tokenizer_files()) want(f);
  for (const auto& f : wanted) {
    if (!safe_relative_path(f)) throw host::ValueError("the hub named the file '" + f + "' of '" + ref.id + "', which leads outside its folder");
  }

  Snapshot out{.dir = snapshot.string(), .commit = commit};
  std::vector<std::pair<std::string, Client::FileMeta>> todo;
  // The shard index comes first: it names more files to fetch.
  auto plan = [&](const std::string& f) {
    // A file already in the snapshot costs no request, so completing a partial snapshot asks only
    // about what is absent.
    if (present(repo, snapshot, f)) return;
    todo.emplace_back(f, client.head(commit, f));
  };
  for (const auto& f : wanted) plan(f);
  std::int64_t total = 0;
  for (const auto& [f, meta] : todo) {
    std::error_code ec;
    // Blobs that another commit already brought in are only linked, so they do not count toward
    // the total; neither do files of unknown size.
    if (!fs::exists(repo / "blobs" / meta.etag, ec) && meta.size > 0) total += meta.size;
  }
  ProgressLine progress(ref.id, total, o.progress.value_or(g_default_progress.load()));
  const fs::path locks = fs::path(s.cache_dir) / ".locks" / repo.filename();
  auto get = [&](const std::string& f, const Client::FileMeta& meta, ProgressLine& line) {
    const fs::path blob = repo / "blobs" / meta.etag;
    {
      // Whoever holds the lock writes the blob; the others find it there when they get it.
      BlobLock lock(locks / (meta.etag + ".lock"));
      std::error_code ec;
      // Tested after the lock is taken, because another process may have finished this very blob
      // during the wait. Testing before it would lead to a second download.
      if (!fs::exists(blob, ec)) {
        client.download(repo, commit, f, meta, line);
        out.fetched.push_back(f);
        out.fetched_bytes += std::max<std::int64_t>(meta.size, 0);
      }
    }
    // The link is made whether the blob was downloaded just now or was already there.
    link_into_snapshot(repo, commit, f, meta.etag);
  };
  for (const auto& [f, meta] : todo) get(f, meta, progress);
  // The shard names can be read only now, because the loop above has just put the index in place.
  if (present(repo, snapshot, "model.safetensors.index.json")) {
    const fs::path index = snapshot / "model.safetensors.index.json";
    std::vector<std::pair<std::string, Client::FileMeta>> shards;
    std::int64_t bytes = 0;
    for (const auto& shard : shards_of(read_small_file(index), index.string())) {
      // Checked against the repository's own list, which gives a clearer message than a failed
      // request for the shard.
      if (files.count(shard) == 0) {
        throw host::ValueError("the shard index of '" + ref.id + "' names '" + shard + "', which the repository does not hold");
      }
      // Shards left by an interrupted run are kept, so only the others are asked for.
      if (present(repo, snapshot, shard)) continue;
      shards.emplace_back(shard, client.head(commit, shard));
      bytes += std::max<std::int64_t>(shards.back().second.size, 0);
    }
    if (!shards.empty()) {
      // Ends the first line before the second starts, so the two do not draw over each other on a
      // terminal. The later finish() on the first line then does nothing.
      progress.finish();
      ProgressLine shard_progress(ref.id, bytes, o.progress.value_or(g_default_progress.load()));
      for (const auto& [f, meta] : shards) get(f, meta, shard_progress);
    }
  }
  progress.finish();
  // A branch or tag now names this commit; a commit asked for by hash needs no ref.
  if (ref.revision != commit) write_small_file(repo / "refs" / ref.revision, commit);
  // A tokenizer can still be lacking here without any error so far, because want() passes over
  // tokenizer files the repository does not list.
  const std::string lacks = missing_in_snapshot(repo, snapshot);
  if (lacks == "a tokenizer file") {
    throw host::ValueError("model '" + ref.id + "' has no tokenizer the engine reads (tokenizer.json, spm.model, "
                           "sentencepiece.bpe.model, spiece.model, vocab.txt or vocab.json) at " + model_url(s, ref.id));
  }
  return out;
}

std::string snapshot_dir(const std::string& id_with_revision, const FetchOptions& options) {
  const ModelRef ref = parse_model_ref(id_with_revision);
  return fetch(ref, Settings::from_environment(), options).dir;
}

std::vector<CachedModel> list_cache(const std::string& cache_dir) {
  std::vector<CachedModel> out;
  std::error_code ec;
  if (!fs::is_directory(cache_dir, ec)) return out;
  // Directory loops here take an error_code, so a folder that is absent or unreadable, such as a
  // model without blobs/, contributes nothing and does not end the listing.
  for (const auto& entry : fs::directory_iterator(cache_dir, ec)) {
    const std::string folder = entry.path().filename().string();
    if (!entry.is_directory(ec) || folder.rfind("models--", 0) != 0) continue;
    CachedModel m;
    m.folder = entry.path().string();
    // 8 is the length of "models--".
    m.id = folder.substr(8);
    // Only the first "--" stands for the slash: "org--name" becomes "org/name", and a name without
    // an organisation is left as it is.
    if (auto p = m.id.find("--"); p != std::string::npos) m.id.replace(p, 2, "/");
    for (const auto& blob : fs::directory_iterator(entry.path() / "blobs", ec)) {
      // Partial downloads lie in the same folder and are counted too.
      if (blob.is_regular_file(ec)) m.blob_bytes += static_cast<std::int64_t>(blob.file_size(ec));
    }
    std::map<std::string, std::vector<std::string>> refs;
    if (fs::is_directory(entry.path() / "refs", ec)) {
      for (const auto& r : fs::recursive_directory_iterator(entry.path() / "refs", ec)) {
        if (!r.is_regular_file(ec)) continue;
        // The path below refs/ is the ref's name, sub-folders included.
        const std::string name = r.path().lexically_relative(entry.path() / "refs").string();
        const std::string commit = trim(read_small_file(r.path()));
        // A ref that holds no commit hash is left out here, whereas read_ref() throws for it; one
        // bad file does not spoil the listing.
        if (is_commit(commit)) refs[commit].push_back(name);
      }
    }
    for (const auto& snap : fs::directory_iterator(entry.path() / "snapshots", ec)) {
      if (!snap.is_directory(ec)) continue;
      CachedRevision r;
      r.commit = snap.path().filename().string();
      r.dir = snap.path().string();
      r.refs = refs[r.commit];
      // The order in which a directory is walked is unspecified, so names are sorted to give a
      // stable listing.
      std::sort(r.refs.begin(), r.refs.end());
      for (const auto& f : fs::recursive_directory_iterator(snap.path(), ec)) {
        // Both calls follow links, so the size added is that of the blob; a link whose blob is
        // gone is skipped.
        if (f.is_regular_file(ec)) r.bytes += static_cast<std::int64_t>(fs::file_size(f.path(), ec));
      }
      m.revisions.push_back(std::move(r));
    }
    std::sort(m.revisions.begin(), m.revisions.end(), [](const CachedRevision& a, const CachedRevision& b) {
      // Revisions that some branch or tag names come first, then the others; within each group the
      // order is that of the commit hash, and no date is looked at.
      if (a.refs.empty() != b.refs.empty()) return !a.refs.empty();
      return a.commit < b.commit;
    });
    out.push_back(std::move(m));
  }
  std::sort(out.begin(), out.end(), [](const CachedModel& a, const CachedModel& b) { return a.id < b.id; });
  return out;
}

}  // namespace models::hub
