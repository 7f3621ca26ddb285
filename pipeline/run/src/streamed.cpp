#include "pipeline/streamed.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "host/errors.hpp"

namespace pipeline {

namespace {

constexpr uint64_t kNotWritten = std::numeric_limits<uint64_t>::max();

[[noreturn]] void fail(const std::string& doing, int error) {
  throw host::GeneralError(doing + ": " + std::strerror(error));
}

}  // namespace

RecordStore RecordStore::temporary(const std::string& folder, size_t records) {
  RecordStore s;
  std::string name = (folder.empty() ? std::string(".") : folder) + "/.llm-metrics-records-XXXXXX";
  s.fd_ = ::mkstemp(name.data());
  if (s.fd_ < 0) fail("cannot make a temporary file for the records in '" + folder + "'", errno);
  ::unlink(name.c_str());  // the open descriptor keeps it while the run lasts
  s.path_ = name;
  s.own_ = true;
  s.offsets_.assign(records, kNotWritten);
  return s;
}

RecordStore RecordStore::lines_of(const std::string& path, size_t records) {
  RecordStore s;
  s.fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (s.fd_ < 0) fail("cannot read the records file '" + path + "'", errno);
  s.path_ = path;
  s.offsets_.assign(records, kNotWritten);
  return s;
}

RecordStore::RecordStore(RecordStore&& o) noexcept
    : path_(std::move(o.path_)), fd_(o.fd_), own_(o.own_), end_(o.end_),
      offsets_(std::move(o.offsets_)), mu_(std::move(o.mu_)) {
  o.fd_ = -1;
}

RecordStore& RecordStore::operator=(RecordStore&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    path_ = std::move(o.path_);
    fd_ = o.fd_;
    own_ = o.own_;
    end_ = o.end_;
    offsets_ = std::move(o.offsets_);
    mu_ = std::move(o.mu_);
    o.fd_ = -1;
  }
  return *this;
}

RecordStore::~RecordStore() {
  if (fd_ >= 0) ::close(fd_);
}

void RecordStore::write(size_t index, const host::Value& record) {
  const std::string line = record.dump() + "\n";
  std::lock_guard lock(*mu_);
  uint64_t at = end_;
  for (size_t done = 0; done < line.size();) {
    const ssize_t n = ::pwrite(fd_, line.data() + done, line.size() - done,
                               static_cast<off_t>(at + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fail("cannot write the temporary records file", n < 0 ? errno : ENOSPC);
    done += static_cast<size_t>(n);
  }
  end_ += line.size();
  offsets_.at(index) = at;
}

void RecordStore::note(size_t index, uint64_t offset) {
  std::lock_guard lock(*mu_);
  offsets_.at(index) = offset;
}

std::string RecordStore::read_line(uint64_t offset) const {
  std::string out;
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::pread(fd_, buf, sizeof buf, static_cast<off_t>(offset + out.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail("cannot read the records back from '" + path_ + "'", errno);
    if (n == 0) return out;  // the last line
    const char* newline = static_cast<const char*>(std::memchr(buf, '\n', static_cast<size_t>(n)));
    if (newline != nullptr) {
      out.append(buf, static_cast<size_t>(newline - buf));
      return out;
    }
    out.append(buf, static_cast<size_t>(n));
  }
}

host::Value RecordStore::read(size_t index) const {
  const uint64_t offset = offsets_.at(index);
  if (offset == kNotWritten)
    throw host::ValueError("record " + std::to_string(index + 1) + " of the part was not kept");
  return record_from_json_value(host::Value::parse(read_line(offset)));
}

void RecordStore::for_each(const std::function<void(const host::Value&)>& visit) const {
  for (size_t i = 0; i < offsets_.size(); ++i) visit(read(i));
}

void write_json(const host::Value& value, const std::string& records_key,
                const RecordStore& store, const std::function<void(std::string_view)>& write,
                const std::function<void(host::Value&)>& edit) {
  if (!value.is_map() || !value.contains(records_key)) {
    write(value.dump(2));
    return;
  }
  // The result with a marker in place of its records, cut around the marker.
  static const std::string kMarker = "llm-metrics:records-of-the-store";
  host::Value shell = host::Value::map();
  for (const auto& [k, v] : value.as_map()) shell[k] = k == records_key ? host::Value(kMarker) : v;
  const std::string text = shell.dump(2);
  const std::string quoted = "\"" + kMarker + "\"";
  const size_t at = text.find(quoted);
  write(std::string_view(text).substr(0, at));
  if (store.size() == 0) {
    write("[]");
  } else {
    // A top-level entry's list: its elements two levels in, as dump(2) indents them.
    write("[\n");
    std::string piece;
    for (size_t i = 0; i < store.size(); ++i) {
      host::Value record = store.read(i);
      if (edit) edit(record);
      const std::string element = record.dump(2);
      piece.assign("    ");
      for (char c : element) {
        piece += c;
        if (c == '\n') piece += "    ";
      }
      piece += i + 1 < store.size() ? ",\n" : "\n";
      write(piece);
    }
    write("  ]");
  }
  write(std::string_view(text).substr(at + quoted.size()));
}

}  // namespace pipeline
