/*
 * Keeps records as JSON lines in a file and holds just their byte offsets in memory, so a large
 * run can be read back or written out again without holding every record. A store either fills its
 * own temporary file through write() or indexes an existing file through note(); both set the
 * offset that read() later seeks to. Reading takes no lock, so writing, noting and dropping must
 * be finished before read-back starts. The output functions work through the store in windows,
 * preparing records on several threads and emitting them in index order on the calling thread.
 */
#include "pipeline/streamed.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <exception>
#include <limits>
#include <memory>

#include "host/errors.hpp"
#include "host/thread_pool.hpp"
#include "pipeline/records_file.hpp"

namespace pipeline {

namespace {

// Zero cannot mark an empty slot, since it is the valid offset of a file's first line.
constexpr uint64_t kNotWritten = std::numeric_limits<uint64_t>::max();

[[noreturn]] void fail(const std::string& doing, int error) {
  throw host::GeneralError(doing + ": " + std::strerror(error));
}

}  // namespace

RecordStore RecordStore::temporary(const std::string& folder, size_t records) {
  RecordStore s;
  // mkstemp replaces the X's in this string in place, so the unlink and path_ below see the real
  // file name.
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
  // Each index needs a note() call before read() accepts it.
  s.offsets_.assign(records, kNotWritten);
  return s;
}

RecordStore::RecordStore(RecordStore&& o) noexcept
    : path_(std::move(o.path_)), fd_(o.fd_), own_(o.own_), end_(o.end_),
      offsets_(std::move(o.offsets_)), mu_(std::move(o.mu_)) {
  // Leaves one owner for the descriptor, so the moved-from store's destructor does not close it.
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

// Safe to call from several threads and in any index order: lines land in order of arrival, and
// offsets_ maps each index to its line. The lock covers the whole append, so two lines cannot
// claim the same range.
void RecordStore::write(size_t index, const host::Value& record) {
  const std::string line = record.dump() + "\n";
  std::lock_guard lock(*mu_);
  uint64_t at = end_;
  for (size_t done = 0; done < line.size();) {
    const ssize_t n = ::pwrite(fd_, line.data() + done, line.size() - done,
                               static_cast<off_t>(at + done));
    if (n < 0 && errno == EINTR) continue;
    // A write of zero bytes sets no errno, so it is reported as a full disk instead of looping
    // forever.
    if (n <= 0) fail("cannot write the temporary records file", n < 0 ? errno : ENOSPC);
    done += static_cast<size_t>(n);
  }
  // Advances only after the full line is written; after a failure the next write starts over the
  // partial line.
  end_ += line.size();
  offsets_.at(index) = at;
}

void RecordStore::note(size_t index, uint64_t offset) {
  std::lock_guard lock(*mu_);
  offsets_.at(index) = offset;
}

// Expects indexes in ascending order without duplicates, because one cursor walks them beside the
// offsets. Later records move down: dropping {1} from offsets {0, 40, 90} leaves {0, 90}, so old
// index 2 becomes 1. The file's bytes stay as they are.
void RecordStore::drop(const std::vector<size_t>& indexes) {
  std::lock_guard lock(*mu_);
  std::vector<uint64_t> kept;
  kept.reserve(offsets_.size());
  size_t next = 0;
  for (size_t i = 0; i < offsets_.size(); ++i) {
    if (next < indexes.size() && indexes[next] == i) {
      ++next;
      continue;
    }
    kept.push_back(offsets_[i]);
  }
  offsets_ = std::move(kept);
}

std::string RecordStore::read_line(uint64_t offset) const {
  std::string out;
  char buf[1 << 13];  // about two records' worth of a typical line
  for (;;) {
    // pread takes its own position, so threads can share the descriptor without disturbing each
    // other.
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
  host::Value record = host::Value::parse(read_line(offset));
  if (record.is_map()) record.as_map().erase(kRecordRunKey);  // a records file's line
  return record_from_json_value(record);
}

namespace {

// Records read back per thread at a time.
constexpr size_t kBatch = 64;

}  // namespace

// Calls visit on the calling thread in index order, whatever the thread count, so visit needs no
// locking of its own.
void RecordStore::for_each(const std::function<void(const host::Value&)>& visit,
                           size_t threads) const {
  threads = std::max<size_t>(1, threads);
  if (threads == 1) {
    for (size_t i = 0; i < offsets_.size(); ++i) visit(read(i));
    return;
  }
  // One pool for the whole read-back, not threads started for every window.
  host::ThreadPool pool(static_cast<int>(threads));
  std::vector<host::Value> window;
  for (size_t begin = 0; begin < offsets_.size(); begin += threads * kBatch) {
    const size_t end = std::min(offsets_.size(), begin + threads * kBatch);
    // Each slot is overwritten on a reading thread, which so also frees the record before it
    // (freeing a record costs about what parsing it does).
    window.resize(end - begin);
    pool.run(static_cast<int>(threads), [&](int task) {
      const size_t t = static_cast<size_t>(task);
      // With 4 threads a window is 256 records. For 300 records the second window is 256 to 299:
      // task 0 takes all 44, and the other tasks start past the end and do nothing.
      for (size_t i = begin + t * kBatch; i < std::min(end, begin + (t + 1) * kBatch); ++i)
        window[i - begin] = read(i);
    });
    for (const host::Value& r : window) visit(r);
  }
}

// edit and each output's make run on pool threads, possibly at the same time, so they must not
// change shared state unguarded. Each write runs on the calling thread, in record order.
void write_records(const RecordStore& store, const std::vector<RecordOutput>& outputs,
                   const std::function<void(host::Value&)>& edit, size_t threads) {
  threads = std::max<size_t>(1, threads);
  const size_t count = store.size(), n = outputs.size();
  host::ThreadPool pool(static_cast<int>(threads));
  // The texts of a window of records, record by record, output by output.
  std::vector<std::string> window;
  for (size_t begin = 0; begin < count; begin += threads * kBatch) {
    const size_t end = std::min(count, begin + threads * kBatch);
    window.assign((end - begin) * n, std::string());
    pool.run(static_cast<int>(threads), [&](int task) {
      const size_t t = static_cast<size_t>(task);
      for (size_t i = begin + t * kBatch; i < std::min(end, begin + (t + 1) * kBatch); ++i) {
        host::Value r = store.read(i);
        if (edit) edit(r);
        // With 2 outputs, record 3 of the window puts its second text in slot 3 * 2 + 1 = 7; the
        // loop below recovers the output as 7 % 2 = 1.
        for (size_t k = 0; k < n; ++k) window[(i - begin) * n + k] = outputs[k].make(r);
      }
    });
    for (size_t j = 0; j < window.size(); ++j) outputs[j % n].write(window[j]);
  }
}

JsonAroundRecords json_around_records(const host::Value& value, const std::string& records_key,
                                      size_t records,
                                      const std::function<void(std::string_view)>& write) {
  if (!value.is_map() || !value.contains(records_key)) return {.before = value.dump(2)};
  // The result with a marker in place of its records, cut around the marker.
  static const std::string kMarker = "llm-metrics:records-of-the-store";
  host::Value shell = host::Value::map();
  // Swapping the list for a short marker means the records held in value are never dumped; the
  // store supplies them instead.
  for (const auto& [k, v] : value.as_map()) shell[k] = k == records_key ? host::Value(kMarker) : v;
  const std::string text = shell.dump(2);
  const std::string quoted = "\"" + kMarker + "\"";
  const size_t at = text.find(quoted);
  JsonAroundRecords out;
  out.before = text.substr(0, at);
  out.after = text.substr(at + quoted.size());
  if (records == 0) {
    out.before += "[]";
    return out;
  }
  // A top-level entry's list: its elements two levels in, as dump(2) indents them.
  out.before += "[\n";
  out.after.insert(0, "  ]");
  // Shared by pointer because RecordOutput gets copied, and all copies must advance the same
  // count.
  auto written = std::make_shared<size_t>(0);
  out.records = RecordOutput{
      .make =
          [](const host::Value& record) {
            const std::string element = record.dump(2);
            std::string piece = "    ";
            piece.reserve(element.size() + element.size() / 8);
            // Indents every line by four spaces. JSON escapes newlines inside strings, so a raw
            // newline here is always layout.
            for (size_t at = 0; at < element.size();) {
              const size_t newline = element.find('\n', at);
              if (newline == std::string::npos) {
                piece.append(element, at, std::string::npos);
                break;
              }
              piece.append(element, at, newline + 1 - at).append("    ");
              at = newline + 1;
            }
            return piece;
          },
      .write =
          [write, written, records](std::string_view piece) {
            write(piece);
            // The count passed in must match the pieces written: with 3 records the first two are
            // followed by a comma, the third by a bare newline.
            write(++*written < records ? ",\n" : "\n");
          }};
  return out;
}

void write_json(const host::Value& value, const std::string& records_key,
                const RecordStore& store, const std::function<void(std::string_view)>& write,
                const std::function<void(host::Value&)>& edit, size_t threads) {
  const JsonAroundRecords json = json_around_records(value, records_key, store.size(), write);
  write(json.before);
  // Without records_key in value, or with an empty store, records is unset and the two texts
  // already form the whole document.
  if (json.records) write_records(store, {*json.records}, edit, threads);
  write(json.after);
}

}  // namespace pipeline
