#include "serve/server.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "host/data_frame.hpp"
#include "host/digest.hpp"
#include "host/errors.hpp"
#include "host/json.hpp"
#include "host/value.hpp"
#include "models/scoring.hpp"
#include "pipeline/metric_runner.hpp"
#include "serve/server_metrics.hpp"

namespace app::serve {

namespace {

using Clock = std::chrono::steady_clock;

// A request refused or failed: its status and what the client is told.
struct RequestError {
  int status;
  std::string message;
  int retry_after_s = 0;  // > 0: a Retry-After header
};

[[noreturn]] void refuse(int status, std::string message) {
  throw RequestError{status, std::move(message)};
}

std::string error_body(const std::string& message) {
  return host::Value::map({{"error", message}}).dump();
}

// One line of JSON on standard error per event and per request; concurrent lines never mix.
std::mutex log_mu;
void log_line(host::Value entry) {
  const auto now = std::chrono::system_clock::now();
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char stamp[96];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));
  host::Value line = host::Value::map({{"time", std::string(stamp)}});
  for (auto& [k, v] : entry.as_map()) line[k] = v;
  const std::string text = line.dump() + "\n";
  std::lock_guard lock(log_mu);
  std::cerr << text << std::flush;
}

// ---- Whether a request's answer is still wanted ----

// The client of the request being handled on this thread, by its connection's socket: whether
// it has gone (closed its connection, or given up waiting). cpp-httplib 0.11 does not hand
// the socket to handlers, so it is found by the connection's addresses, once and only when a
// request waits long enough to be asked about.
class ClientWatch {
 public:
  explicit ClientWatch(const httplib::Request& req)
      : remote_addr_(req.remote_addr), remote_port_(req.remote_port), local_port_(req.local_port) {}

  bool gone() {
    if (fd_ == kUnknown) fd_ = find_socket();
    if (fd_ < 0) return false;
    pollfd p{fd_, POLLIN | POLLRDHUP, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    if ((p.revents & (POLLHUP | POLLERR | POLLRDHUP | POLLNVAL)) != 0) return true;
    // Readable: the next request of a pipelining client, or the end of the stream.
    char c = 0;
    return ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
  }

 private:
  static constexpr int kUnknown = -2;

  static bool same(const sockaddr_storage& a, const std::string& addr, int port) {
    char text[INET6_ADDRSTRLEN] = {};
    int p = -1;
    if (a.ss_family == AF_INET) {
      const auto& v4 = reinterpret_cast<const sockaddr_in&>(a);
      ::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
      p = ntohs(v4.sin_port);
    } else if (a.ss_family == AF_INET6) {
      const auto& v6 = reinterpret_cast<const sockaddr_in6&>(a);
      ::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
      p = ntohs(v6.sin6_port);
    } else {
      return false;
    }
    return p == port && addr == text;
  }

  // -1 when none matches (the watch then never reports the client gone).
  int find_socket() const {
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) return -1;
    int found = -1;
    while (const dirent* e = ::readdir(dir)) {
      char* end = nullptr;
      const long fd = std::strtol(e->d_name, &end, 10);
      if (end == e->d_name || *end != '\0' || fd == ::dirfd(dir)) continue;
      sockaddr_storage peer{}, local{};
      socklen_t peer_len = sizeof peer, local_len = sizeof local;
      if (::getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0) continue;
      if (::getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local), &local_len) != 0) continue;
      const int local_port = local.ss_family == AF_INET
                                 ? ntohs(reinterpret_cast<const sockaddr_in&>(local).sin_port)
                                 : ntohs(reinterpret_cast<const sockaddr_in6&>(local).sin6_port);
      if (local_port == local_port_ && same(peer, remote_addr_, remote_port_)) {
        found = static_cast<int>(fd);
        break;
      }
    }
    ::closedir(dir);
    return found;
  }

  std::string remote_addr_;
  int remote_port_, local_port_;
  int fd_ = kUnknown;
};

// Set by the request's connection thread when it stops waiting (its deadline passed, its
// client went), read where its scoring can stop: its model pairs not yet scored are dropped.
class Ticket {
 public:
  enum class Why { wanted, deadline, gone };
  void cancel(Why why) {
    Why wanted = Why::wanted;
    why_.compare_exchange_strong(wanted, why);
  }
  bool cancelled() const { return why_.load() != Why::wanted; }
  Why why() const { return why_.load(); }

 private:
  std::atomic<Why> why_{Why::wanted};
};

// A request's deadline and its client, as its scoring sees them.
struct Caller {
  Clock::time_point deadline;
  double timeout_s;
  ClientWatch& client;
  size_t body_bytes;
};

// A request of at most this many bytes scored by a builtin model takes milliseconds (its
// sentences against each other, a few thousand pairs at most): it is scored on its own
// thread, sparing the two thread switches of a job thread, which cost more than the scoring
// itself when the cores are busy. Its deadline can then pass only by those milliseconds.
constexpr size_t kInlineBytes = 16 << 10;

RequestError deadline_error(double timeout_s, const char* before) {
  std::ostringstream s;
  s << "request deadline of " << timeout_s << " s (--request-timeout) passed " << before;
  return RequestError{504, s.str()};
}

// Not sent (there is no one to read it), but counted and logged under this status, as
// proxies log a request whose client closed it.
RequestError client_gone_error() { return RequestError{499, "the client closed the connection"}; }

// How often a waiting request looks at its client.
constexpr std::chrono::milliseconds kWatchPeriod{50};

// Ends the scoring of a request no longer wanted (its thread's answer was given already).
void stop_if_cancelled(const Ticket& ticket) {
  if (ticket.why() == Ticket::Why::deadline) throw RequestError{504, "request deadline passed while scoring"};
  if (ticket.why() == Ticket::Why::gone) throw client_gone_error();
}

// ---- Gathering the pairs of concurrent requests ----

// Model pairs of requests scored at the same time, handed to the backend as one batch: the
// first request of a batch waits up to max_wait for others to add theirs (or until the batch
// holds max_pairs), then scores them all; every request of the batch returns with its own
// scores when it is done. The backend's score_batch plans the length buckets and runs the
// passes on its scheduler, as it does for a chunk of a batch run. When the shared batch
// fails, each request scores its own pairs again, so that the failure is the one request's.
// The pairs of a request whose ticket is cancelled before they are scored are dropped; that
// request then stops here (RequestError), the others of its batch are scored.
class PairBatcher {
 public:
  // `scoring_now()`: the requests being scored, of which those not in the batch may still
  // join it; once all have (one request alone, say), the batch waits no longer.
  PairBatcher(std::chrono::microseconds max_wait, size_t max_pairs, ServerMetrics& metrics,
              std::function<int()> scoring_now)
      : max_wait_(max_wait), max_pairs_(max_pairs), metrics_(metrics), scoring_now_(std::move(scoring_now)) {}

  std::vector<double> score(const models::EntailmentBackend& backend, std::span<const models::Pair> pairs,
                            const std::shared_ptr<Ticket>& ticket) {
    if (ticket->cancelled()) {
      metrics_.pairs_handed(0, pairs.size());
      stop_if_cancelled(*ticket);
    }
    std::unique_lock lock(mu_);
    if (!open_ || open_->backend != &backend) {
      if (open_) {  // another backend's batch is gathering: this one goes on its own
        lock.unlock();
        Batch alone;
        alone.parts.push_back({ticket, {pairs.begin(), pairs.end()}, {}});
        run(backend, alone);
        stop_if_cancelled(*ticket);
        return std::move(alone.parts[0].scores);
      }
      open_ = std::make_shared<Batch>();
      open_->backend = &backend;
      open_->parts.push_back({ticket, {pairs.begin(), pairs.end()}, {}});
      open_->pairs = pairs.size();
      const std::shared_ptr<Batch> batch = open_;
      const auto deadline = Clock::now() + max_wait_;
      full_.wait_until(lock, deadline, [&] {
        return batch->pairs >= max_pairs_ || static_cast<int>(batch->parts.size()) >= scoring_now_();
      });
      open_.reset();
      lock.unlock();
      try {
        run(backend, *batch);
      } catch (...) {
        batch->failed = true;
      }
      lock.lock();
      batch->done = true;
      done_.notify_all();
      lock.unlock();
      return own_scores(backend, pairs, *batch, 0);
    }
    const std::shared_ptr<Batch> batch = open_;
    const size_t part = batch->parts.size();
    batch->parts.push_back({ticket, {pairs.begin(), pairs.end()}, {}});
    batch->pairs += pairs.size();
    full_.notify_all();
    done_.wait(lock, [&] { return batch->done; });
    lock.unlock();
    return own_scores(backend, pairs, *batch, part);
  }

 private:
  struct Part {
    std::shared_ptr<Ticket> ticket;
    std::vector<models::Pair> pairs;
    std::vector<double> scores;
  };
  struct Batch {
    const models::EntailmentBackend* backend = nullptr;
    std::vector<Part> parts;  // one a request
    size_t pairs = 0;
    bool done = false;
    bool failed = false;
  };

  static std::vector<double> own_scores(const models::EntailmentBackend& backend,
                                        std::span<const models::Pair> pairs, Batch& batch, size_t part) {
    stop_if_cancelled(*batch.parts[part].ticket);
    if (batch.failed) return backend.score_batch(pairs);
    return std::move(batch.parts[part].scores);
  }

  // The batch's pairs in slices of at most max_pairs, shortest first (so that a slice's pairs
  // share a length bucket): before each slice the pairs of requests cancelled meanwhile are
  // dropped, so that a request that is no longer wanted stops costing passes within a slice.
  void run(const models::EntailmentBackend& backend, Batch& batch) {
    struct At {
      size_t part, index, length;
    };
    std::vector<At> all;
    all.reserve(batch.pairs);
    for (size_t p = 0; p < batch.parts.size(); ++p) {
      Part& part = batch.parts[p];
      part.scores.assign(part.pairs.size(), 0.0);
      for (size_t i = 0; i < part.pairs.size(); ++i)
        all.push_back({p, i, part.pairs[i].premise.size() + part.pairs[i].hypothesis.size()});
    }
    std::stable_sort(all.begin(), all.end(), [](const At& a, const At& b) { return a.length < b.length; });
    metrics_.batch();
    const size_t slice = std::max<size_t>(1, max_pairs_);
    std::vector<models::Pair> pairs;
    std::vector<const At*> scored;
    for (size_t begin = 0; begin < all.size(); begin += slice) {
      const size_t end = std::min(all.size(), begin + slice);
      pairs.clear();
      scored.clear();
      for (size_t k = begin; k < end; ++k) {
        const Part& part = batch.parts[all[k].part];
        if (part.ticket->cancelled()) continue;
        pairs.push_back(part.pairs[all[k].index]);
        scored.push_back(&all[k]);
      }
      metrics_.pairs_handed(pairs.size(), (end - begin) - pairs.size());
      if (pairs.empty()) continue;
      const std::vector<double> scores = backend.score_batch(pairs);
      for (size_t k = 0; k < scored.size(); ++k) batch.parts[scored[k]->part].scores[scored[k]->index] = scores.at(k);
    }
  }

  std::chrono::microseconds max_wait_;
  size_t max_pairs_;
  ServerMetrics& metrics_;
  std::function<int()> scoring_now_;
  std::mutex mu_;
  std::condition_variable full_, done_;
  std::shared_ptr<Batch> open_;
};

// The threads that score, one a job: a request's connection thread hands its scoring here and
// waits for it, looking at its deadline and its client meanwhile, so that it can answer 504
// (or stop, its client gone) while the scoring is still running.
class ScoringPool {
 public:
  explicit ScoringPool(int threads) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
  }
  ~ScoringPool() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    for (std::thread& t : threads_) t.join();
  }
  ScoringPool(const ScoringPool&) = delete;
  ScoringPool& operator=(const ScoringPool&) = delete;

  template <typename F>
  auto submit(F fn) -> std::future<decltype(fn())> {
    auto task = std::make_shared<std::packaged_task<decltype(fn())()>>(std::move(fn));
    std::future<decltype(fn())> done = task->get_future();
    {
      std::lock_guard lock(mu_);
      tasks_.emplace_back([task] { (*task)(); });
    }
    cv_.notify_one();
    return done;
  }

 private:
  void work() {
    for (;;) {
      std::function<void()> fn;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return stop_ || !tasks_.empty(); });
        if (tasks_.empty()) return;
        fn = std::move(tasks_.front());
        tasks_.pop_front();
      }
      fn();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  std::vector<std::thread> threads_;
  bool stop_ = false;
};

// ---- Admission: the bounded queue and the request deadline ----

class Admission {
 public:
  Admission(int jobs, size_t max_queue) : jobs_(jobs), max_queue_(max_queue) {}

  // A job for the calling request, waited for until `deadline`: 503 when max_queue requests
  // already wait, 504 when the deadline passes first.
  void enter(const Caller& caller) {
    std::unique_lock lock(mu_);
    if (running_ >= jobs_ && waiting_ >= max_queue_)
      throw RequestError{503,
                         "server busy: " + std::to_string(waiting_) +
                             " requests already wait for a job (--max-queue=" +
                             std::to_string(max_queue_) + "); retry later",
                         1};
    ++waiting_;
    for (;;) {
      const auto until = std::min(caller.deadline, Clock::now() + kWatchPeriod);
      if (free_.wait_until(lock, until, [&] { return running_ < jobs_; })) break;
      const bool late = Clock::now() >= caller.deadline;
      lock.unlock();  // looking at the client may read /proc once
      const bool gone = !late && caller.client.gone();
      lock.lock();
      if (late || gone) {
        --waiting_;
        if (late) throw deadline_error(caller.timeout_s, "before a job was free");
        throw client_gone_error();
      }
    }
    --waiting_;
    ++running_;
  }
  void leave() {
    {
      std::lock_guard lock(mu_);
      --running_;
    }
    free_.notify_one();
  }
  size_t waiting() {
    std::lock_guard lock(mu_);
    return waiting_;
  }
  int running() {
    std::lock_guard lock(mu_);
    return running_;
  }

 private:
  std::mutex mu_;
  std::condition_variable free_;
  int jobs_;
  size_t max_queue_;
  int running_ = 0;
  size_t waiting_ = 0;
};

class Job {
 public:
  Job(Admission& a, const Caller& caller) : a_(a) { a_.enter(caller); }
  ~Job() { a_.leave(); }
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;

 private:
  Admission& a_;
};

// ---- Requests as tables ----

const host::Value& field(const host::Value& object, const char* key) {
  static const host::Value absent;
  const host::Value* v = object.is_map() && object.contains(key) ? &object.at(key) : &absent;
  return *v;
}

void check_fields(const host::Value& object, const std::string& where,
                  const std::vector<std::string>& known) {
  for (const auto& [key, value] : object.as_map()) {
    (void)value;
    if (std::find(known.begin(), known.end(), key) != known.end()) continue;
    std::string list;
    for (const std::string& k : known) list += (list.empty() ? "" : ", ") + k;
    refuse(400, "unknown field '" + key + "' in " + where + "; fields: " + list);
  }
}

std::string text_field(const host::Value& object, const char* key, const std::string& where) {
  const host::Value& v = field(object, key);
  if (v.is_absent()) refuse(400, where + ": '" + key + "' is required");
  if (!v.is_text())
    refuse(400, where + ": '" + key + "' must be a string, got " + std::string(v.kind_name()));
  return v.as_text();
}

// A cell as a table read from a file holds it: null is the missing value.
host::Value cell_of(const host::Value& v) { return v.is_absent() ? host::Value::missing() : v; }

// The columns a request's records make, in the order of a table the command line reads
// (id, question, the contexts, response), every record a row.
struct RequestTable {
  host::DataFrame table;
  std::vector<std::string> contexts;
  bool has_question = false;
  bool has_id = false;
};

const std::vector<std::string>& faithfulness_record_fields() {
  static const std::vector<std::string> f{"id", "response", "contexts", "question"};
  return f;
}
const std::vector<std::string>& faithfulness_setting_fields() {
  static const std::vector<std::string> f{"mode", "ngrams", "nskip", "attributions_count"};
  return f;
}

RequestTable faithfulness_table(const host::List& records, const Options& options) {
  RequestTable out;
  std::vector<std::map<std::string, host::Value>> contexts(records.size());
  std::set<std::string> seen;
  size_t with_id = 0;
  for (size_t r = 0; r < records.size(); ++r) {
    const host::Value& rec = records[r];
    const std::string where = records.size() == 1 ? std::string("request") : "records[" + std::to_string(r) + "]";
    if (!rec.is_map()) refuse(400, where + " must be an object");
    const host::Value& given = field(rec, "contexts");
    if (given.is_absent()) refuse(400, where + ": 'contexts' is required");
    if (!given.is_list() && !given.is_map())
      refuse(400, where + ": 'contexts' must be a list of strings or an object of column name to string");
    if (given.size() > options.max_contexts)
      refuse(400, where + ": " + std::to_string(given.size()) + " contexts, more than --max-contexts=" +
                      std::to_string(options.max_contexts));
    auto add = [&](const std::string& name, const host::Value& text) {
      if (name == "id" || name == "question" || name == "response")
        refuse(400, where + ": context name '" + name + "' is reserved (id, question, response)");
      if (!text.is_text() && !text.is_absent())
        refuse(400, where + ": context '" + name + "' must be a string or null, got " +
                        std::string(text.kind_name()));
      contexts[r][name] = cell_of(text);
      if (seen.insert(name).second) out.contexts.push_back(name);
    };
    if (given.is_list()) {
      for (size_t k = 0; k < given.size(); ++k) add("contexts[" + std::to_string(k) + "]", given[k]);
    } else {
      for (const auto& [name, text] : given.as_map()) add(name, text);
    }
    if (given.size() == 0) refuse(400, where + ": 'contexts' is empty");
    text_field(rec, "response", where);
    const host::Value& q = field(rec, "question");
    if (!q.is_absent() && !q.is_text())
      refuse(400, where + ": 'question' must be a string or null, got " + std::string(q.kind_name()));
    if (!q.is_absent()) out.has_question = true;
    const host::Value& id = field(rec, "id");
    if (id.is_absent() && rec.contains("id"))
      refuse(400, where + ": 'id' must be a string or an integer, got null (leave it out for none)");
    if (!id.is_absent()) {
      if (!id.is_text() && !id.is_int())
        refuse(400, where + ": 'id' must be a string or an integer, got " + std::string(id.kind_name()));
      ++with_id;
    }
  }
  if (with_id != 0 && with_id != records.size())
    refuse(400, "either every record has an 'id' or none has (" + std::to_string(with_id) + " of " +
                    std::to_string(records.size()) + " have)");
  out.has_id = with_id != 0;
  std::vector<std::string> names;
  std::vector<std::vector<host::Value>> columns;
  auto column = [&](const std::string& name, const std::function<host::Value(size_t)>& cell) {
    names.push_back(name);
    std::vector<host::Value> cells;
    cells.reserve(records.size());
    for (size_t r = 0; r < records.size(); ++r) cells.push_back(cell(r));
    columns.push_back(std::move(cells));
  };
  if (out.has_id) column("id", [&](size_t r) { return records[r].at("id"); });
  if (out.has_question)
    column("question", [&](size_t r) { return cell_of(field(records[r], "question")); });
  for (const std::string& c : out.contexts)
    column(c, [&](size_t r) {
      const auto it = contexts[r].find(c);
      return it == contexts[r].end() ? host::Value::missing() : it->second;
    });
  column("response", [&](size_t r) { return records[r].at("response"); });
  out.table = host::DataFrame(std::move(names), std::move(columns));
  return out;
}

// ---- Scoring ----

// Chunk scorers by the settings of their runs, the most recent first.
class ScorerCache {
 public:
  pipeline::ChunkScorer& get(const pipeline::MetricRunner& runner, const pipeline::MetricRun& run,
                             const pipeline::MetricInputs& inputs) {
    const std::string key = runner.name() + "\n" + run.settings.dump();
    for (auto it = entries_.begin(); it != entries_.end(); ++it)
      if (it->first == key) {
        entries_.splice(entries_.begin(), entries_, it);
        return entries_.front().second;
      }
    entries_.emplace_front(key, runner.chunk_scorer(run, inputs));
    if (entries_.size() > kEntries) entries_.pop_back();
    return entries_.front().second;
  }

 private:
  static constexpr size_t kEntries = 16;
  std::list<std::pair<std::string, pipeline::ChunkScorer>> entries_;
};

class Service {
 public:
  explicit Service(const Options& options)
      : options_(options),
        faithfulness_(pipeline::runner("faithfulness")),
        blanc_(pipeline::runner("blanc")),
        admission_(options.jobs, options.max_queue),
        batcher_(std::chrono::microseconds(static_cast<int64_t>(options.max_batch_wait_ms * 1000)),
                 options.max_batch_pairs, metrics_, [this] { return admission_.running(); }),
        pool_(options.jobs) {}

  // The runs every request's settings start from (their checks: exit 2 before listening).
  void check() {
    faithfulness_base_ = faithfulness_.make_run(faithfulness_settings(host::Value::map(), {}, false, false));
    faithfulness_base_.models.threads = options_.threads;
    blanc_base_ = blanc_.make_run(blanc_settings(false));
    blanc_base_.models.threads = options_.threads;
  }

  // Loads both models, once; what scores is then what every result names.
  void load() {
    faithfulness_.load_models(faithfulness_base_);
    faithfulness_scorer_ = faithfulness_.scorer(faithfulness_base_);
    blanc_.load_models(blanc_base_);
    blanc_scorer_ = blanc_.scorer(blanc_base_);
    ready_ = true;
  }

  bool ready() const { return ready_; }
  bool draining() const { return draining_; }
  void drain() { draining_ = true; }
  ServerMetrics& metrics() { return metrics_; }
  Admission& admission() { return admission_; }

  host::Value models_info() const {
    return host::Value::map(
        {{"faithfulness",
          host::Value::map({{"nli_model", options_.nli_model},
                            {"nli_precision", options_.nli_precision},
                            {"language", options_.language.empty() ? "en" : options_.language},
                            {"scorer", faithfulness_scorer_}})},
         {"blanc", host::Value::map({{"mlm", options_.mlm},
                                     {"language", options_.language.empty() ? "en" : options_.language},
                                     {"scorer", blanc_scorer_}})}});
  }

  // POST /v1/faithfulness (one record, its settings beside it) and /v1/faithfulness/batch
  // ({"records": [...], settings}).
  std::string faithfulness(const host::Value& body, bool batch, const Caller& caller) {
    if (!body.is_map()) refuse(400, "the request body must be a JSON object");
    host::List records;
    host::Value settings_from = body;
    if (batch) {
      std::vector<std::string> known = faithfulness_setting_fields();
      known.insert(known.begin(), "records");
      check_fields(body, "request", known);
      const host::Value& list = field(body, "records");
      if (!list.is_list()) refuse(400, "request: 'records' must be a list of records");
      if (list.size() == 0) refuse(400, "request: 'records' is empty");
      if (list.size() > options_.max_batch_records)
        refuse(413, "request: " + std::to_string(list.size()) +
                        " records, more than --max-batch-records=" +
                        std::to_string(options_.max_batch_records));
      for (size_t r = 0; r < list.size(); ++r) {
        if (list[r].is_map())
          check_fields(list[r], "records[" + std::to_string(r) + "]", faithfulness_record_fields());
        records.push_back(list[r]);
      }
    } else {
      std::vector<std::string> known = faithfulness_record_fields();
      const auto& s = faithfulness_setting_fields();
      known.insert(known.end(), s.begin(), s.end());
      check_fields(body, "request", known);
      records.push_back(body);
    }
    const RequestTable table = faithfulness_table(records, options_);
    const pipeline::MetricRun run = [&] {
      try {
        pipeline::MetricRun r = faithfulness_.make_run(
            faithfulness_settings(settings_from, table.contexts, table.has_question, table.has_id));
        r.models.threads = options_.threads;
        r.model_cache = faithfulness_base_.model_cache;  // the server's models, loaded once
        return r;
      } catch (const host::Error& e) {
        refuse(400, e.what());
      }
    }();
    const host::List results = score(faithfulness_, run, table.table, caller, builtin_nli_);
    size_t pairs = 0;
    for (const host::Value& rec : results) pairs += pairs_of(rec);
    metrics_.scored("faithfulness", results.size(), pairs);
    return respond(results, batch, faithfulness_scorer_);
  }

  // POST /v1/blanc: {"document", "summary", "id"}.
  std::string blanc(const host::Value& body, const Caller& caller) {
    if (!body.is_map()) refuse(400, "the request body must be a JSON object");
    check_fields(body, "request", {"id", "document", "summary"});
    const std::string document = text_field(body, "document", "request");
    const std::string summary = text_field(body, "summary", "request");
    const host::Value& id = field(body, "id");
    if (id.is_absent() && body.contains("id"))
      refuse(400, "request: 'id' must be a string or an integer, got null (leave it out for none)");
    if (!id.is_absent() && !id.is_text() && !id.is_int())
      refuse(400, "request: 'id' must be a string or an integer, got " + std::string(id.kind_name()));
    std::vector<std::string> names;
    std::vector<std::vector<host::Value>> columns;
    if (!id.is_absent()) names.push_back("id"), columns.push_back({id});
    names.push_back("document"), columns.push_back({host::Value(document)});
    names.push_back("summary"), columns.push_back({host::Value(summary)});
    const host::DataFrame table(std::move(names), std::move(columns));
    pipeline::MetricRun run = blanc_.make_run(blanc_settings(!id.is_absent()));
    run.models.threads = options_.threads;
    run.model_cache = blanc_base_.model_cache;
    const host::List results = score(blanc_, run, table, caller, options_.mlm == "builtin");
    metrics_.scored("blanc", results.size(), 0);
    return respond(results, false, blanc_scorer_);
  }

 private:
  host::Value faithfulness_settings(const host::Value& request, const std::vector<std::string>& contexts,
                                    bool question, bool id) const {
    host::Value settings = host::Value::map({{"nli_model", options_.nli_model},
                                             {"nli_precision", options_.nli_precision},
                                             {"max_sentences", options_.max_sentences}});
    if (!options_.language.empty()) settings["language"] = options_.language;
    if (!contexts.empty()) {
      host::Value list = host::Value::list();
      for (const std::string& c : contexts) list.push_back(host::Value(c));
      settings["context_columns"] = list;
    }
    if (question) settings["question_column"] = "question";
    if (id) settings["id_column"] = "id";
    const host::Value& mode = field(request, "mode");
    if (!mode.is_absent()) {
      if (!mode.is_text()) refuse(400, "request: 'mode' must be \"record\" or \"row\"");
      settings["mode"] = mode;
    }
    host::Value own = host::Value::map();
    for (const char* key : {"ngrams", "nskip", "attributions_count"}) {
      const host::Value& v = field(request, key);
      if (v.is_absent()) continue;
      if (!v.is_int()) refuse(400, std::string("request: '") + key + "' must be an integer");
      own[key] = v;
    }
    if (own.size() > 0)
      settings["config"] = host::Value::map({{"rag", host::Value::map({{"faithfulness", own}})}});
    return settings;
  }

  host::Value blanc_settings(bool id) const {
    host::Value settings = host::Value::map(
        {{"document_column", "document"}, {"summary_column", "summary"}, {"mlm", options_.mlm}});
    if (!options_.language.empty()) settings["language"] = options_.language;
    if (id) settings["id_column"] = "id";
    return settings;
  }

  // The per-record results of `table` as the command line's run over the same table gives
  // them: its table checks, its bad cells, one call of a chunk scorer (on a thread of the
  // pool, while this one watches the deadline and the client).
  host::List score(const pipeline::MetricRunner& runner, const pipeline::MetricRun& run,
                   const host::DataFrame& table, const Caller& caller, bool builtin_model) {
    auto work = std::make_shared<Work>();
    work->run = run;
    pipeline::MetricInputs& inputs = work->inputs;
    try {
      inputs = runner.inputs(table, run, "request");
      runner.check_table(run, inputs);
    } catch (const host::Error& e) {
      refuse(400, e.what());
    }
    {
      std::set<std::string> ids;
      for (size_t r = 0; r < inputs.rows(); ++r) {
        if (!ids.insert(pipeline::record_key(inputs.record_ids[r])).second)
          refuse(400, "each record needs its own id; id " + pipeline::record_key(inputs.record_ids[r]) +
                          " is used again in records[" + std::to_string(r) + "]");
        if (const auto why = runner.bad_cell(run, inputs, r))
          refuse(400, "record " + pipeline::record_key(inputs.record_ids[r]) + ": " + *why +
                          (why->find("max_sentences") != std::string::npos ? " (--max-sentences)" : ""));
      }
    }
    if (draining_) throw RequestError{503, "server is shutting down", 1};
    // Held by the scoring, which may outlive this request's answer (a 504): the job stays
    // taken until the pool's thread is free again.
    auto job = std::make_shared<Job>(admission_, caller);
    auto scoring = [this, &runner, job, work] {
      // A thread's chunk scorers, by the settings of their runs: a request with the settings
      // of an earlier one reuses its metric object, as a batch run's thread does.
      thread_local ScorerCache scorers;
      // A builtin scorer's batches are scored as they come (gathering them would buy no
      // passes, only waits), a model's gathered with those of concurrent requests; both stop
      // at a batch once the request is no longer wanted.
      const models::BatchRoute route(
          [this, work](const models::EntailmentBackend& backend, std::span<const models::Pair> pairs) {
            if (!builtin_nli_) return batcher_.score(backend, pairs, work->ticket);
            std::vector<double> scores;
            scores.reserve(pairs.size());
            const size_t slice = std::max<size_t>(1, options_.max_batch_pairs);
            for (size_t begin = 0; begin < pairs.size(); begin += slice) {
              stop_if_cancelled(*work->ticket);
              const std::vector<double> part = backend.score_batch(pairs.subspan(begin, std::min(slice, pairs.size() - begin)));
              scores.insert(scores.end(), part.begin(), part.end());
            }
            return scores;
          });
      // A record the scorer fails on (a sentence too long for the model) is named, as a run
      // names it; the request's other records are not answered without it.
      pipeline::InputChunk chunk{.inputs = work->inputs, .rows = {}};
      for (size_t r = 0; r < chunk.inputs.rows(); ++r) chunk.rows.push_back(r);
      std::vector<size_t> kept;
      std::vector<pipeline::RecordFailure> failed;
      pipeline::ChunkResult result =
          pipeline::score_chunk(scorers.get(runner, work->run, work->inputs), chunk, kept, failed);
      if (!failed.empty()) {
        const pipeline::RecordFailure& f = failed.front();
        const std::string where =
            chunk.inputs.rows() > 1 ? " (records[" + std::to_string(f.row) + "])" : "";
        host::ErrorKind kind = host::ErrorKind::kGeneral;
        try {
          std::rethrow_exception(f.error);
        } catch (const host::Error& e) {
          kind = e.kind();
        }
        throw host::RecordError(kind, "record " + pipeline::record_key(f.record_id) + where +
                                          " cannot be scored: " + f.reason,
                                f.error);
      }
      return result;
    };
    if (builtin_model && caller.body_bytes <= kInlineBytes) {
      pipeline::ChunkResult result;
      try {
        result = scoring();
      } catch (const host::RecordError& e) {
        refuse(record_error_status(e), e.what());
      } catch (const host::Error& e) {
        refuse(500, std::string(e.kind_name()) + ": " + e.what());
      }
      if (Clock::now() >= caller.deadline) throw deadline_error(caller.timeout_s, "while scoring");
      return checked(std::move(result));
    }
    std::future<pipeline::ChunkResult> done = pool_.submit(std::move(scoring));
    while (done.wait_until(std::min(caller.deadline, Clock::now() + kWatchPeriod)) != std::future_status::ready) {
      if (Clock::now() >= caller.deadline) {
        work->ticket->cancel(Ticket::Why::deadline);
        throw deadline_error(caller.timeout_s, "while scoring");
      }
      if (caller.client.gone()) {
        work->ticket->cancel(Ticket::Why::gone);
        throw client_gone_error();
      }
    }
    pipeline::ChunkResult result;
    try {
      result = done.get();
    } catch (const host::RecordError& e) {
      refuse(record_error_status(e), e.what());
    } catch (const host::Error& e) {
      refuse(500, std::string(e.kind_name()) + ": " + e.what());
    }
    return checked(std::move(result));
  }

  // A record the model cannot take (its input) is the request's to fix; anything else is the
  // server's failure.
  static int record_error_status(const host::RecordError& e) {
    return e.kind() == host::ErrorKind::kValue || e.kind() == host::ErrorKind::kType ? 400 : 500;
  }

  static host::List checked(pipeline::ChunkResult result) {
    if (!result.error.is_absent()) {
      const host::Value& error = result.error.get("error");
      refuse(500, error.is_text() ? error.as_text() : result.error.dump());
    }
    return std::move(result.records);
  }

  // The record (each record) with "scorer" after the metric's own keys, as results name it.
  static std::string respond(const host::List& results, bool batch, const host::Value& scorer) {
    if (!batch) {
      host::Value record = results.at(0);
      record["scorer"] = scorer;
      return record.dump();
    }
    host::Value list = host::Value::list();
    for (const host::Value& r : results) list.push_back(r);
    return host::Value::map({{"results", list}, {"scorer", scorer}}).dump();
  }

  // The (response sentence, context piece) scores of a record's attributions.
  static size_t pairs_of(const host::Value& record) {
    size_t n = 0;
    const host::Value sentences = record.get("faithfulness_attributions");
    if (!sentences.is_list()) return 0;
    for (const host::Value& s : sentences.as_list()) {
      const host::Value a = s.get("attributions");
      if (!a.is_list()) continue;
      for (const host::Value& piece : a.as_list()) {
        const host::Value scores = piece.get("veltranes");
        n += scores.is_list() ? scores.size() : 1;
      }
    }
    return n;
  }

  const Options& options_;
  // Whether faithfulness scores with a builtin scorer or a table (no model passes).
  const bool builtin_nli_ = options_.nli_model.starts_with("builtin") || options_.nli_model.starts_with("table:");
  const pipeline::MetricRunner& faithfulness_;
  const pipeline::MetricRunner& blanc_;
  pipeline::MetricRun faithfulness_base_, blanc_base_;
  host::Value faithfulness_scorer_, blanc_scorer_;
  ServerMetrics metrics_;
  Admission admission_;
  PairBatcher batcher_;
  std::atomic<bool> ready_{false}, draining_{false};
  // What a request's scoring holds, shared with the pool's thread, which may still use it
  // after the request was answered.
  struct Work {
    pipeline::MetricRun run;
    pipeline::MetricInputs inputs;
    std::shared_ptr<Ticket> ticket = std::make_shared<Ticket>();
  };
  // Last: destroyed first, its threads finishing what they score while the rest still exists.
  ScoringPool pool_;
};

// ---- HTTP ----

// Compared by their digests, byte by byte without stopping early, so that the time taken
// tells nothing of the key.
bool same_key(const std::string& given, const std::string& key) {
  const std::string a = host::sha256_hex(given), b = host::sha256_hex(key);
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i)
    diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0 && a.size() == b.size();
}

std::string read_api_key(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw host::ValueError("--api-key-file '" + path + "' cannot be read");
  std::stringstream s;
  s << in.rdbuf();
  std::string key = s.str();
  while (!key.empty() && (key.back() == '\n' || key.back() == '\r' || key.back() == ' '))
    key.pop_back();
  if (key.empty()) throw host::ValueError("--api-key-file '" + path + "' is empty");
  return key;
}

struct Route {
  const char* method;
  const char* path;
};
constexpr Route kRoutes[] = {{"POST", "/v1/faithfulness"}, {"POST", "/v1/faithfulness/batch"},
                             {"POST", "/v1/blanc"},        {"GET", "/v1/models"},
                             {"GET", "/health"},           {"GET", "/metrics"},
                             {"GET", "/openapi.json"}};

// The endpoint label of a request: its route, or "other" (a label per unknown path would let
// clients grow the metrics without bound).
std::string endpoint_of(const std::string& path) {
  for (const Route& r : kRoutes)
    if (path == r.path) return r.path;
  return "other";
}

thread_local Clock::time_point request_start;

// The server's connection threads: one per open connection (a keep-alive client holds its
// thread between requests), started as connections come, up to `most`; beyond them a
// connection waits for one. So every request is read at once and meets the admission queue,
// whose bound and 503s then hold, rather than waiting unseen behind other connections.
class ConnectionThreads final : public httplib::TaskQueue {
 public:
  explicit ConnectionThreads(size_t most) : most_(most) {}
  ~ConnectionThreads() override = default;

  void enqueue(std::function<void()> fn) override {
    {
      std::lock_guard lock(mu_);
      jobs_.push_back(std::move(fn));
      if (idle_ < jobs_.size() && threads_.size() < most_) threads_.emplace_back([this] { work(); });
    }
    cv_.notify_one();
  }
  void shutdown() override {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    for (std::thread& t : threads_) t.join();
  }

 private:
  void work() {
    for (;;) {
      std::function<void()> fn;
      {
        std::unique_lock lock(mu_);
        ++idle_;
        cv_.wait(lock, [&] { return stop_ || !jobs_.empty(); });
        --idle_;
        if (jobs_.empty()) return;  // stopping, nothing left
        fn = std::move(jobs_.front());
        jobs_.pop_front();
      }
      fn();
    }
  }

  size_t most_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  size_t idle_ = 0;
  bool stop_ = false;
};

// cpp-httplib listens with a backlog of 5: a burst of clients connecting at once would see
// their connections dropped and retried a second later.
class HttpServer final : public httplib::Server {
 public:
  void widen_backlog() {
    const socket_t sock = svr_sock_;
    if (sock != INVALID_SOCKET) ::listen(sock, SOMAXCONN);
  }
};

}  // namespace

int run(const Options& given) {
  Options options = given;
  // The signals are taken by sigwait below, never by a handler on some thread.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  std::string api_key;
  try {
    if (!options.api_key_file.empty()) api_key = read_api_key(options.api_key_file);
  } catch (const host::Error& e) {
    std::cerr << "llm-metrics serve: " << e.what() << '\n';
    return 2;
  }
  if (options.jobs <= 0) {
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    options.jobs = static_cast<int>(cores);
  }
  pipeline::register_builtin_runners();
  Service service(options);
  try {
    service.check();
  } catch (const host::Error& e) {
    std::cerr << "llm-metrics serve: " << e.what() << '\n';
    return 2;
  }

  HttpServer server;
  const size_t most = options.max_connections;
  server.new_task_queue = [most] { return new ConnectionThreads(most); };
  server.set_payload_max_length(options.max_body_bytes);
  server.set_keep_alive_max_count(1000);
  server.set_keep_alive_timeout(std::max<time_t>(1, std::min<time_t>(5, static_cast<time_t>(options.drain_s))));
  server.set_tcp_nodelay(true);

  server.set_pre_routing_handler([&](const httplib::Request& req, httplib::Response& res) {
    request_start = Clock::now();
    if (api_key.empty() || req.path == "/health") return httplib::Server::HandlerResponse::Unhandled;
    const std::string auth = req.get_header_value("Authorization");
    const std::string prefix = "Bearer ";
    if (auth.size() > prefix.size() && auth.compare(0, prefix.size(), prefix) == 0 &&
        same_key(auth.substr(prefix.size()), api_key))
      return httplib::Server::HandlerResponse::Unhandled;
    res.status = 401;
    res.set_header("WWW-Authenticate", "Bearer");
    res.set_content(error_body(auth.empty() ? "missing API key: send Authorization: Bearer <key>"
                                            : "wrong API key"),
                    "application/json");
    return httplib::Server::HandlerResponse::Handled;
  });

  server.set_error_handler(httplib::Server::HandlerWithResponse([&](const httplib::Request& req, httplib::Response& res) {
    if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
    std::string message;
    // A request refused before a handler took it (400: a TRACE, a method cpp-httplib does not
    // know, a malformed request line; 404 and 405: an OPTIONS, say) may have left its body
    // unread, which cpp-httplib would then read as the next request of the connection and
    // answer out of turn: the client is told to close it.
    res.set_header("Connection", "close");
    // cpp-httplib routes GET, HEAD, POST, PUT, DELETE, OPTIONS and PATCH; another method it
    // reads (TRACE, CONNECT) it answers 400, as if the request were malformed.
    // What reads as a method name (the bytes a request line starts with may be anything, the
    // rest of a body whose Content-Length fell short, say: that stays a malformed request).
    const bool method_name = !req.method.empty() && req.method.size() <= 32 &&
                             std::all_of(req.method.begin(), req.method.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
    if (res.status == 400 && method_name) {
      static const std::set<std::string> routed{"GET", "HEAD", "POST", "PUT", "DELETE", "OPTIONS", "PATCH"};
      if (!routed.contains(req.method)) res.status = 404;
    }
    if (res.status == 404 && req.path.empty() && method_name) {
      // A method cpp-httplib does not know (QUERY, say): the request line is not taken apart,
      // so its path is unknown; every path here answers GET or POST.
      res.status = 405;
      res.set_header("Allow", "GET, POST");
      res.set_content(error_body(req.method + " is not a method this server answers; it answers GET and POST"),
                      "application/json");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (res.status == 413) {
      // cpp-httplib caps form-encoded bodies at 8192 bytes whatever the payload limit, and
      // curl -d sends that content type.
      const bool form = req.get_header_value("Content-Type").rfind("application/x-www-form-urlencoded", 0) == 0;
      message = form ? "a request body sent as application/x-www-form-urlencoded may hold at most 8192 "
                       "bytes; send it with Content-Type: application/json"
                     : "request body larger than --max-body-bytes=" + std::to_string(options.max_body_bytes);
    } else if (res.status == 404) {
      std::string allowed;
      for (const Route& r : kRoutes)
        if (req.path == r.path) allowed += (allowed.empty() ? "" : ", ") + std::string(r.method);
      if (!allowed.empty()) {
        res.status = 405;
        res.set_header("Allow", allowed);
        message = req.method + " is not allowed on " + req.path + "; allowed: " + allowed;
      } else {
        std::string all;
        for (const Route& r : kRoutes) all += (all.empty() ? "" : ", ") + std::string(r.method) + " " + r.path;
        message = "no endpoint " + req.path + "; endpoints: " + all;
      }
    } else if (res.status == 400) {
      message = "malformed HTTP request";
    } else {
      message = "HTTP status " + std::to_string(res.status);
    }
    res.set_content(error_body(message), "application/json");
    return httplib::Server::HandlerResponse::Handled;
  }));

  server.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
    std::string what = "unknown error";
    try {
      std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    res.status = 500;
    res.set_content(error_body("internal error: " + what), "application/json");
  });

  // Counted before the answer is written, so that a client that reads /metrics after its
  // answer sees its request counted.
  server.set_post_routing_handler([&](const httplib::Request& req, httplib::Response& res) {
    const double seconds = std::chrono::duration<double>(Clock::now() - request_start).count();
    service.metrics().request(endpoint_of(req.path), res.status, seconds);
  });
  server.set_logger([&](const httplib::Request& req, const httplib::Response& res) {
    const double seconds = std::chrono::duration<double>(Clock::now() - request_start).count();
    const std::string endpoint = endpoint_of(req.path);
    host::Value line = host::Value::map({{"event", "request"},
                                         {"remote", req.remote_addr},
                                         {"method", req.method},
                                         {"path", endpoint == "other" ? std::string("(other)") : req.path},
                                         {"status", static_cast<int64_t>(res.status)},
                                         {"duration_ms", seconds * 1000},
                                         {"request_bytes", static_cast<int64_t>(req.body.size())},
                                         {"response_bytes", static_cast<int64_t>(res.body.size())}});
    if (options.log_texts) {
      line["path"] = req.path;
      line["request_body"] = req.body;
      line["response_body"] = res.body;
    }
    log_line(line);
  });

  // Scoring endpoints: the body's limits, then the service; every refusal is JSON naming why.
  auto scoring = [&](const std::function<std::string(const host::Value&, const Caller&)>& fn) {
    return [&, fn](const httplib::Request& req, httplib::Response& res) {
      ClientWatch client(req);
      const Caller caller{
          request_start + std::chrono::microseconds(static_cast<int64_t>(options.request_timeout_s * 1e6)),
          options.request_timeout_s, client, req.body.size()};
      try {
        if (service.draining()) throw RequestError{503, "server is shutting down", 1};
        if (!service.ready()) throw RequestError{503, "models are loading", 1};
        const size_t deep = host::find_json_depth_excess(req.body, options.max_json_depth);
        if (deep != std::string::npos)
          refuse(400, "request body " + host::json_depth_message(req.body, deep, options.max_json_depth) +
                          " (--max-json-depth=" + std::to_string(options.max_json_depth) + ")");
        host::Value body;
        try {
          body = host::Value::parse(req.body);
        } catch (const host::Error& e) {
          refuse(400, "request body: " + std::string(e.what()));
        }
        res.set_content(fn(body, caller), "application/json");
      } catch (const RequestError& e) {
        res.status = e.status;
        if (e.retry_after_s > 0) res.set_header("Retry-After", std::to_string(e.retry_after_s));
        res.set_content(error_body(e.message), "application/json");
      }
      if (service.draining()) res.set_header("Connection", "close");
    };
  };
  server.Post("/v1/faithfulness", scoring([&](const host::Value& body, const Caller& caller) {
                return service.faithfulness(body, false, caller);
              }));
  server.Post("/v1/faithfulness/batch", scoring([&](const host::Value& body, const Caller& caller) {
                return service.faithfulness(body, true, caller);
              }));
  server.Post("/v1/blanc", scoring([&](const host::Value& body, const Caller& caller) {
                return service.blanc(body, caller);
              }));
  server.Get("/health", [&](const httplib::Request&, httplib::Response& res) {
    const char* status = service.draining() ? "draining" : service.ready() ? "ok" : "loading";
    if (!service.ready() || service.draining()) res.status = 503;
    res.set_content(host::Value::map({{"status", status}}).dump(), "application/json");
  });
  server.Get("/v1/models", [&](const httplib::Request&, httplib::Response& res) {
    if (!service.ready()) {
      res.status = 503;
      res.set_header("Retry-After", "1");
      res.set_content(error_body("models are loading"), "application/json");
      return;
    }
    res.set_content(service.models_info().dump(), "application/json");
  });
  server.Get("/metrics", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(service.metrics().text(service.admission().waiting(), service.admission().running()),
                    "text/plain; version=0.0.4; charset=utf-8");
  });
  const std::string openapi = openapi_json(options);
  server.Get("/openapi.json", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(openapi, "application/json");
  });

  int port = options.port;
  if (port == 0)
    port = server.bind_to_any_port(options.host);
  else if (!server.bind_to_port(options.host, port))
    port = -1;
  if (port <= 0) {
    std::cerr << "llm-metrics serve: cannot listen on " << options.host << ":" << options.port
              << " (address in use, or not an address of this machine)\n";
    return 2;
  }
  server.widen_backlog();
  std::thread listener([&] { server.listen_after_bind(); });
  // stop() does nothing before the listener runs; it runs within a moment of starting.
  auto stop = [&] {
    for (int i = 0; i < 1000 && !server.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    server.stop();
  };
  log_line(host::Value::map({{"event", "listening"}, {"host", options.host}, {"port", static_cast<int64_t>(port)}}));
  if (options.host != "127.0.0.1" && options.host != "localhost" && options.host != "::1" && api_key.empty())
    log_line(host::Value::map({{"event", "warning"},
                               {"message", "listening on " + options.host +
                                               " without --api-key-file: anyone who reaches it can score"}}));
  try {
    service.load();
  } catch (const std::exception& e) {
    std::cerr << "llm-metrics serve: cannot load the models: " << e.what() << '\n';
    stop();
    listener.join();
    return 2;
  }
  log_line(host::Value::map({{"event", "ready"},
                             {"port", static_cast<int64_t>(port)},
                             {"jobs", static_cast<int64_t>(options.jobs)},
                             {"models", service.models_info()}}));

  int signal_number = 0;
  sigwait(&stop_signals, &signal_number);
  service.drain();
  log_line(host::Value::map({{"event", "draining"},
                             {"signal", signal_number == SIGTERM ? "SIGTERM" : "SIGINT"},
                             {"drain_seconds", options.drain_s}}));
  // Stops accepting; listen returns once every request taken has been answered.
  std::atomic<bool> drained{false};
  std::mutex done_mu;
  std::condition_variable done_cv;
  std::thread watchdog([&] {
    std::unique_lock lock(done_mu);
    if (done_cv.wait_for(lock, std::chrono::duration<double>(options.drain_s), [&] { return drained.load(); }))
      return;
    log_line(host::Value::map({{"event", "drain_timeout"},
                               {"in_flight", static_cast<int64_t>(service.admission().running() +
                                                                  static_cast<int>(service.admission().waiting()))}}));
    std::_Exit(1);
  });
  stop();
  listener.join();
  {
    std::lock_guard lock(done_mu);
    drained = true;
  }
  done_cv.notify_all();
  watchdog.join();
  log_line(host::Value::map({{"event", "stopped"}}));
  return 0;
}

}  // namespace app::serve
