// `llm-metrics serve` as a user runs it: started on a free loopback port (--port 0, the port
// read from its "listening" log line), talked to over HTTP, stopped with SIGTERM. Its
// per-record results are compared byte for byte with the command line's --format jsonl
// lines for the same records.
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "host/data_frame.hpp"
#include "host/value.hpp"
#include "tool_process.hpp"

namespace {

using namespace tool_process;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

const std::string kSource = LLM_METRICS_SOURCE_DIR;
const std::string kRag = kSource + "/examples/rag.csv";
const std::string kSummaries = kSource + "/examples/summaries.csv";
// A random-weight BERT NLI model of the engine's tests: a transformer backend, which
// prefetches, in milliseconds.
const std::string kTinyNli = std::string(LLM_METRICS_TEST_DATA_DIR) + "/transformer/bert-nli";

// A running server; killed if a test leaves it running.
class Server {
 public:
  explicit Server(const std::vector<std::string>& args) {
    pid_ = spawn_tool(std::vector<std::string>{"serve", "--port", "0"} + args, dir_);
    const auto deadline = steady_clock::now() + std::chrono::seconds(60);
    while (steady_clock::now() < deadline) {
      const std::string err = read_file(dir_ / "stderr");
      const size_t at = err.find("\"event\":\"listening\"");
      if (at != std::string::npos && port_ == 0) {
        const size_t p = err.find("\"port\":", at);
        port_ = std::stoi(err.substr(p + 7));
      }
      if (err.find("\"event\":\"ready\"") != std::string::npos) return;
      if (exited()) break;
      std::this_thread::sleep_for(milliseconds(20));
    }
    ADD_FAILURE() << "server not ready; stderr:\n" << read_file(dir_ / "stderr");
  }
  ~Server() {
    if (code_) return;
    ::kill(pid_, SIGKILL);
    wait_exit(pid_);
  }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  int port() const { return port_; }
  httplib::Client client() const {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(60, 0);
    c.set_connection_timeout(5, 0);
    c.set_tcp_nodelay(true);
    return c;
  }
  pid_t pid() const { return pid_; }
  std::string log() const { return read_file(dir_ / "stderr"); }
  const TempDir& dir() const { return dir_; }

  // SIGTERM, then the exit code (-1 when the process outlives `within`).
  int terminate(std::chrono::seconds within = std::chrono::seconds(30)) {
    ::kill(pid_, SIGTERM);
    const auto deadline = steady_clock::now() + within;
    while (steady_clock::now() < deadline) {
      if (exited()) return *code_;
      std::this_thread::sleep_for(milliseconds(10));
    }
    return -1;
  }

 private:
  bool exited() {
    if (code_) return true;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
    code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return true;
  }

  TempDir dir_;
  pid_t pid_ = -1;
  int port_ = 0;
  std::optional<int> code_;
};

// The command line's per-record results for `args`, one JSON text per line.
std::vector<std::string> cli_lines(const std::vector<std::string>& args) {
  TempDir dir;
  const Exit e = run_tool(args + std::vector<std::string>{"--format", "jsonl"}, dir);
  EXPECT_EQ(e.code, 0) << e.err;
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl = e.out.find('\n'); nl != std::string::npos; nl = e.out.find('\n', start)) {
    lines.push_back(e.out.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

// The records of examples/rag.csv as requests: contexts by column name, a blank cell null.
std::vector<host::Value> rag_records() {
  const host::DataFrame table = host::read_csv(kRag);
  std::vector<host::Value> out;
  for (size_t r = 0; r < table.num_rows(); ++r) {
    auto cell = [&](const char* c) {
      const host::Value& v = table.column(c)[r];
      return v.is_missing() ? host::Value() : v;
    };
    out.push_back(host::Value::map(
        {{"id", cell("id")},
         {"question", cell("question")},
         {"contexts", host::Value::map({{"retrieved", cell("retrieved")}, {"wiki", cell("wiki")}})},
         {"response", cell("response")}}));
  }
  return out;
}

const std::vector<std::string> kRagArgs{"faithfulness",      "--input",          kRag,
                                        "--context-column",  "retrieved",        "--context-column",
                                        "wiki",              "--question-column", "question"};

// The command line's line with "scorer" after the metric's keys, as the server answers.
std::string with_scorer(const std::string& line, const std::string& scorer) {
  return line.substr(0, line.size() - 1) + ",\"scorer\":" + scorer + "}";
}

std::string scorer_of(const std::string& body) { return host::Value::parse(body).at("scorer").dump(); }

TEST(Serve, RecordsAreTheCommandLinesByteForByte) {
  Server server({});
  httplib::Client c = server.client();
  const std::vector<host::Value> records = rag_records();
  for (const std::string mode : {"record", "row"}) {
    SCOPED_TRACE(mode);
    const std::vector<std::string> lines = cli_lines(kRagArgs + std::vector<std::string>{"--mode", mode});
    ASSERT_EQ(lines.size(), records.size());
    for (size_t r = 0; r < records.size(); ++r) {
      host::Value body = records[r].clone();
      body["mode"] = mode;
      const auto res = c.Post("/v1/faithfulness", body.dump(), "application/json");
      ASSERT_TRUE(res);
      ASSERT_EQ(res->status, 200) << res->body;
      EXPECT_EQ(res->body, with_scorer(lines[r], scorer_of(res->body)));
    }
    // The batch: the same records in one table, results in order.
    host::Value batch = host::Value::map({{"records", host::Value::list()}, {"mode", mode}});
    for (const host::Value& r : records) batch["records"].push_back(r);
    const auto res = c.Post("/v1/faithfulness/batch", batch.dump(), "application/json");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    std::string expected = "{\"results\":[";
    for (size_t r = 0; r < lines.size(); ++r) expected += (r ? "," : "") + lines[r];
    EXPECT_EQ(res->body, expected + "],\"scorer\":" + scorer_of(res->body) + "}");
  }
  // Without ids, records are numbered as the command line numbers the rows of a table
  // without an id column; contexts given as a list are named by their place.
  host::Value anonymous = records[1].clone();
  anonymous = host::Value::map({{"contexts", host::Value::list({records[1].at("contexts").at("retrieved")})},
                                {"response", records[1].at("response")}});
  const auto res = c.Post("/v1/faithfulness", anonymous.dump(), "application/json");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  const host::Value got = host::Value::parse(res->body);
  EXPECT_EQ(got.at("record_id").dump(), "\"1\"");
  EXPECT_EQ(got.at("faithfulness_attributions")[0].at("attributions")[0].at("feature_name").as_text(),
            "contexts[0]");
  EXPECT_EQ(got.at("scorer").at("name").as_text(), "builtin lexical alignment");  // the default
}

TEST(Serve, BlancIsTheCommandLines) {
  Server server({});
  httplib::Client c = server.client();
  const std::vector<std::string> lines = cli_lines(
      {"blanc", "--input", kSummaries, "--document-column", "document", "--summary-column", "summary"});
  const host::DataFrame table = host::read_csv(kSummaries);
  ASSERT_EQ(lines.size(), table.num_rows());
  for (size_t r = 0; r < table.num_rows(); ++r) {
    const host::Value body = host::Value::map({{"id", table.column("id")[r]},
                                               {"document", table.column("document")[r]},
                                               {"summary", table.column("summary")[r]}});
    const auto res = c.Post("/v1/blanc", body.dump(), "application/json");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    EXPECT_EQ(res->body, with_scorer(lines[r], scorer_of(res->body)));
  }
}

TEST(Serve, InformationEndpoints) {
  Server server({});
  httplib::Client c = server.client();
  auto health = c.Get("/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  EXPECT_EQ(health->body, R"({"status":"ok"})");

  auto models = c.Get("/v1/models");
  ASSERT_TRUE(models);
  ASSERT_EQ(models->status, 200);
  const host::Value m = host::Value::parse(models->body);
  EXPECT_EQ(m.at("faithfulness").at("nli_model").as_text(), "builtin");
  EXPECT_EQ(m.at("blanc").at("mlm").as_text(), "builtin");
  EXPECT_TRUE(m.at("faithfulness").at("scorer").contains("name"));

  auto openapi = c.Get("/openapi.json");
  ASSERT_TRUE(openapi);
  ASSERT_EQ(openapi->status, 200);
  const host::Value api = host::Value::parse(openapi->body);
  EXPECT_EQ(api.at("openapi").as_text().substr(0, 2), "3.");
  for (const char* path : {"/v1/faithfulness", "/v1/faithfulness/batch", "/v1/blanc", "/v1/models",
                           "/health", "/metrics", "/openapi.json"})
    EXPECT_TRUE(api.at("paths").contains(path)) << path;

  const host::Value record = rag_records()[0];
  ASSERT_EQ(c.Post("/v1/faithfulness", record.dump(), "application/json")->status, 200);
  ASSERT_EQ(c.Post("/v1/faithfulness", "{", "application/json")->status, 400);
  auto metrics = c.Get("/metrics");
  ASSERT_TRUE(metrics);
  ASSERT_EQ(metrics->status, 200);
  EXPECT_THAT(metrics->get_header_value("Content-Type"), testing::StartsWith("text/plain; version=0.0.4"));
  for (const char* line :
       {"llm_metrics_requests_total{endpoint=\"/v1/faithfulness\",status=\"200\"} 1\n",
        "llm_metrics_requests_total{endpoint=\"/v1/faithfulness\",status=\"400\"} 1\n",
        "llm_metrics_request_duration_seconds_count{endpoint=\"/v1/faithfulness\"} 2\n",
        "llm_metrics_request_duration_seconds_bucket{endpoint=\"/v1/faithfulness\",le=\"+Inf\"} 2\n",
        "llm_metrics_records_scored_total{metric=\"faithfulness\"} 1\n", "llm_metrics_queue_depth 0\n",
        "# TYPE llm_metrics_request_duration_seconds histogram\n"})
    EXPECT_THAT(metrics->body, testing::HasSubstr(line));
  // "Paris" against 1 piece of "retrieved" and 2 of "wiki".
  EXPECT_THAT(metrics->body, testing::HasSubstr("llm_metrics_pairs_scored_total 3\n"));
  // The access log names what was asked and answered, never the texts. (A line is written
  // once its answer is sent.)
  const std::string logged = "\"path\":\"/v1/faithfulness\",\"status\":200";
  for (int i = 0; i < 200 && server.log().find(logged) == std::string::npos; ++i)
    std::this_thread::sleep_for(milliseconds(10));
  EXPECT_THAT(server.log(), testing::HasSubstr(logged));
  EXPECT_THAT(server.log(), testing::Not(testing::HasSubstr("Paris")));
}

// What the server answers to `bytes` sent as they are on a connection of their own (up to 2 s
// of waiting for it).
std::string raw_exchange(int port, const std::string& bytes) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 &&
      ::send(fd, bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size())) {
    const auto deadline = steady_clock::now() + std::chrono::seconds(2);
    char buf[4096];
    // Until the whole JSON body is in (the answers here are small and end with "}").
    while (steady_clock::now() < deadline && (answer.empty() || answer.back() != '}')) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      answer.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return answer;
}

// Every refusal: its status and the words of its message that name the limit or field.
TEST(Serve, RefusalsNameWhatToFix) {
  Server server({"--max-contexts", "3", "--max-sentences", "4", "--max-body-bytes", "20000",
                 "--max-batch-records", "2", "--max-json-depth", "6"});
  httplib::Client c = server.client();
  const std::string ok_record = R"({"response":"Paris.","contexts":["Paris is in France."]})";
  struct Case {
    const char* path;
    std::string body;
    int status;
    std::string words;
  };
  const std::vector<Case> cases{
      {"/v1/faithfulness", "{\"response\":", 400, "malformed JSON"},
      {"/v1/faithfulness", "[1]", 400, "must be a JSON object"},
      {"/v1/faithfulness", R"({"contexts":["a"]})", 400, "'response' is required"},
      {"/v1/faithfulness", R"({"response":"a"})", 400, "'contexts' is required"},
      {"/v1/faithfulness", R"({"response":"a","contexts":"a"})", 400, "'contexts' must be a list"},
      {"/v1/faithfulness", R"({"response":"a","contexts":[1]})", 400, "context 'contexts[0]' must be a string"},
      {"/v1/faithfulness", R"({"response":"a","contexts":["a"],"colour":"red"})", 400, "unknown field 'colour'"},
      {"/v1/faithfulness", R"({"response":"a","contexts":["a"],"nli_model":"/etc"})", 400, "unknown field 'nli_model'"},
      {"/v1/faithfulness", R"({"response":"a","contexts":["a"],"mode":"fast"})", 400, "mode must be 'record' or 'row'"},
      {"/v1/faithfulness", R"({"response":"a","contexts":["a"],"ngrams":"two"})", 400, "'ngrams' must be an integer"},
      {"/v1/faithfulness", R"({"response":"a","contexts":["a"],"attributions_count":-1})", 400, "attributions_count"},
      {"/v1/faithfulness", R"({"response":"a","contexts":{"id":"a"}})", 400, "context name 'id' is reserved"},
      {"/v1/faithfulness", R"({"response":"a","contexts":["a","b","c","d"]})", 400, "4 contexts, more than --max-contexts=3"},
      {"/v1/faithfulness",
       R"({"response":"Bees fly. Cats purr. Dogs bark. Fish swim. Owls hoot. Cows moo.","contexts":["a"]})", 400,
       "response has 6 sentences, more than max_sentences=4 (--max-sentences)"},
      {"/v1/faithfulness", R"({"response":"a","contexts":[[[[[[["deep"]]]]]]]})", 400,
       "nested deeper than 6 levels at line 1, column 33 (--max-json-depth=6)"},
      {"/v1/faithfulness", "{\"response\":\"" + std::string(30000, 'a') + "\",\"contexts\":[\"a\"]}", 413,
       "larger than --max-body-bytes=20000"},
      {"/v1/faithfulness/batch", "{\"records\":[" + ok_record + "," + ok_record + "," + ok_record + "]}", 413,
       "3 records, more than --max-batch-records=2"},
      {"/v1/faithfulness/batch", R"({"records":[]})", 400, "'records' is empty"},
      {"/v1/faithfulness/batch",
       R"({"records":[{"id":"a","response":"x","contexts":["y"]},{"id":"a","response":"x","contexts":["y"]}]})",
       400, "is used again in records[1]"},
      {"/v1/faithfulness/batch",
       R"({"records":[{"id":"a","response":"x","contexts":["y"]},{"response":"x","contexts":["y"]}]})", 400,
       "either every record has an 'id' or none"},
      {"/v1/blanc", R"({"document":"a"})", 400, "'summary' is required"},
      {"/v1/blanc", R"({"document":"a","summary":"b","mlm":"x"})", 400, "unknown field 'mlm'"},
      // null is no id: refused as the description has it, not taken for a missing one.
      {"/v1/blanc", R"({"id":null,"document":"a","summary":"b"})", 400, "'id' must be a string or an integer, got null"},
      {"/v1/faithfulness", R"({"id":null,"response":"a","contexts":["a"]})", 400, "'id' must be a string or an integer, got null"},
      {"/v2/nothing", "{}", 404, "no endpoint /v2/nothing; endpoints: POST /v1/faithfulness"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.path + std::string(" ") + k.body.substr(0, 120));
    const auto res = c.Post(k.path, k.body, "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, k.status);
    EXPECT_THAT(res->body, testing::HasSubstr(k.words));
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
  }
  // curl -d sends a form content type, which cpp-httplib caps at 8192 bytes.
  const auto form = c.Post("/v1/faithfulness", std::string(9000, 'a'), "application/x-www-form-urlencoded");
  ASSERT_TRUE(form);
  EXPECT_EQ(form->status, 413);
  EXPECT_THAT(form->body, testing::HasSubstr("send it with Content-Type: application/json"));
  const auto get_on_post = c.Get("/v1/faithfulness/batch");
  ASSERT_TRUE(get_on_post);
  EXPECT_EQ(get_on_post->status, 405);
  EXPECT_EQ(get_on_post->get_header_value("Allow"), "POST");
  // Methods cpp-httplib reads but does not route (TRACE), and those it cannot read at all
  // (QUERY): 405, not a 400 "malformed request" or a 404. A body may be left unread, so the
  // client is told to close the connection (the body would be read as the next request).
  struct Method {
    const char* method;
    const char* path;
    const char* allow;
  };
  for (const Method& m : {Method{"TRACE", "/v1/faithfulness", "POST"}, Method{"TRACE", "/health", "GET"},
                          Method{"QUERY", "/metrics", "GET, POST"}, Method{"OPTIONS", "/v1/blanc", "POST"}}) {
    SCOPED_TRACE(std::string(m.method) + " " + m.path);
    httplib::Client keep = server.client();
    keep.set_keep_alive(true);
    httplib::Request req;
    req.method = m.method;
    req.path = m.path;
    const auto res = keep.send(req);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 405);
    EXPECT_EQ(res->get_header_value("Allow"), m.allow);
    EXPECT_EQ(res->get_header_value("Connection"), "close");
    EXPECT_THAT(res->body, testing::HasSubstr(std::string("\"error\":\"") + m.method + " is not"));
  }
  // A request line that starts with no method name (the rest of a body longer than its
  // Content-Length, say) is a malformed request, not an unknown method.
  for (const std::string line : {"{\"mode\": 1} /v1/faithfulness HTTP/1.1", "\"a\"]} HTTP/1.1"}) {
    SCOPED_TRACE(line);
    const std::string answer = raw_exchange(server.port(), line + "\r\nHost: x\r\n\r\n");
    EXPECT_THAT(answer, testing::StartsWith("HTTP/1.1 400 "));
    EXPECT_THAT(answer, testing::HasSubstr("{\"error\":\"malformed HTTP request\"}"));
  }
  // Refused requests leave it serving.
  const auto after = c.Post("/v1/faithfulness", ok_record, "application/json");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200);
}

// The description names what this server answers: a bearer key only when it asks for one
// (a schema-driven client would otherwise expect 401s that never come), and a 400 for every
// operation (a request whose headers do not parse can come to any of them).
TEST(Serve, OpenApiMatchesHowItWasStarted) {
  TempDir dir;
  write_file(dir / "key", "k\n");
  for (const bool keyed : {false, true}) {
    SCOPED_TRACE(keyed ? "with --api-key-file" : "without a key");
    Server server(keyed ? std::vector<std::string>{"--api-key-file", (dir / "key").string()}
                        : std::vector<std::string>{});
    httplib::Client c = server.client();
    const auto res = c.Get("/openapi.json", httplib::Headers{{"Authorization", "Bearer k"}});
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200);
    const host::Value api = host::Value::parse(res->body);
    EXPECT_EQ(api.contains("security"), keyed);
    EXPECT_EQ(api.at("components").contains("securitySchemes"), keyed);
    for (const auto& [path, item] : api.at("paths").as_map())
      for (const auto& [method, operation] : item.as_map()) {
        SCOPED_TRACE(method + " " + path);
        EXPECT_TRUE(operation.at("responses").contains("400"));
        EXPECT_EQ(operation.at("responses").contains("401"), keyed && path != "/health");
      }
  }
}

TEST(Serve, ApiKey) {
  TempDir dir;
  write_file(dir / "key", "s3cret-key\n");
  Server server({"--api-key-file", (dir / "key").string()});
  httplib::Client c = server.client();
  const std::string record = R"({"response":"Paris.","contexts":["Paris is in France."]})";
  EXPECT_EQ(c.Post("/v1/faithfulness", record, "application/json")->status, 401);
  EXPECT_EQ(c.Get("/metrics")->status, 401);
  EXPECT_EQ(c.Get("/health")->status, 200);  // probes carry no key
  httplib::Headers wrong{{"Authorization", "Bearer s3cret-kez"}};
  const auto refused = c.Post("/v1/faithfulness", wrong, record, "application/json");
  EXPECT_EQ(refused->status, 401);
  EXPECT_EQ(refused->get_header_value("WWW-Authenticate"), "Bearer");
  httplib::Headers right{{"Authorization", "Bearer s3cret-key"}};
  EXPECT_EQ(c.Post("/v1/faithfulness", right, record, "application/json")->status, 200);
  EXPECT_THAT(server.log(), testing::Not(testing::HasSubstr("s3cret")));
}

// A record that holds its job for a second or more with the builtin scorer: 500 response
// sentences, each against each of 500 context sentences (row mode).
std::string slow_record() {
  const char* words[] = {"alpha", "beta", "gamma", "delta", "epsilon", "zeta", "eta", "theta"};
  auto text = [&](int first) {
    std::string t;
    for (int i = first; i < first + 500; ++i)
      t += std::string(t.empty() ? "" : " ") + "The " + words[i % 8] + " river runs past " +
           words[(i * 7) % 8] + " hill number " + std::to_string(i) + ".";
    return t;
  };
  return host::Value::map({{"response", text(0)},
                           {"contexts", host::Value::list({host::Value(text(1000))})},
                           {"mode", "row"}})
      .dump();
}

// Whether the server's /metrics shows `line` within 10 s.
bool shows(const Server& server, const std::string& line) {
  const auto deadline = steady_clock::now() + std::chrono::seconds(10);
  while (steady_clock::now() < deadline) {
    const auto res = server.client().Get("/metrics");
    if (res && res->body.find(line) != std::string::npos) return true;
    std::this_thread::sleep_for(milliseconds(5));
  }
  return false;
}

TEST(Serve, FullQueueIs503AndDeadlineIs504) {
  Server server({"--jobs", "1", "--max-queue", "1", "--max-sentences", "1000", "--request-timeout", "0.4"});
  const std::string slow = slow_record();
  const std::string quick = R"({"response":"Paris.","contexts":["Paris is in France."]})";
  auto post = [&](const std::string& body) {
    httplib::Client c = server.client();
    const auto res = c.Post("/v1/faithfulness", body, "application/json");
    return res ? std::make_pair(res->status, res->get_header_value("Retry-After") + " " + res->body)
               : std::make_pair(-1, std::string());
  };
  // Each request is sent once the server shows the one before it scoring or waiting.
  auto first = std::async(std::launch::async, post, slow);
  ASSERT_TRUE(shows(server, "\nllm_metrics_requests_in_flight 1\n"));
  auto waiting = std::async(std::launch::async, post, quick);  // waits for the one job
  ASSERT_TRUE(shows(server, "\nllm_metrics_queue_depth 1\n"));
  const auto refused = post(quick);  // the queue of one is full
  EXPECT_EQ(refused.first, 503);
  EXPECT_THAT(refused.second, testing::StartsWith("1 "));
  EXPECT_THAT(refused.second, testing::HasSubstr("--max-queue=1"));
  const auto timed_out = waiting.get();
  EXPECT_EQ(timed_out.first, 504);
  EXPECT_THAT(timed_out.second, testing::HasSubstr("--request-timeout"));
  // The deadline holds while scoring too: the slow record is answered 504 at 0.4 s.
  const auto slow_answer = first.get();
  EXPECT_EQ(slow_answer.first, 504);
  EXPECT_THAT(slow_answer.second, testing::HasSubstr("passed while scoring"));
}

// The value of a counter or gauge in the server's /metrics text (-1 when absent).
double metric_value(const Server& server, const std::string& name) {
  const auto res = server.client().Get("/metrics");
  if (!res) return -1;
  const size_t at = res->body.find("\n" + name + " ");
  return at == std::string::npos ? -1 : std::stod(res->body.substr(at + name.size() + 2));
}

// A request no longer wanted stops costing the model: a client that gives up, and a deadline
// that passes, while a batch of many model pairs is being scored (in slices of
// --max-batch-pairs), leave the pairs not yet scored unscored.
TEST(Serve, AbandonedRequestsHaveTheirPairsDropped) {
  Server server({"--nli-model", kTinyNli, "--max-batch-pairs", "256", "--max-sentences", "1000",
                 "--request-timeout", "1.5"});
  const char* words[] = {"alpha", "beta", "gamma", "delta", "epsilon", "zeta", "eta", "theta"};
  auto text = [&](int first, int n) {
    std::string t;
    for (int i = first; i < first + n; ++i)
      t += std::string(t.empty() ? "" : " ") + "The " + words[i % 8] + " river runs past " + words[(i * 7) % 8] +
           " hill number " + std::to_string(i) + ".";
    return t;
  };
  // 4 records of 150 response sentences, each against 150 context sentences: seconds of
  // passes on all cores, even with this tiny model. Each use has texts of its own (a pair
  // once scored is known to the model).
  auto big_batch = [&](int use) {
    host::Value batch = host::Value::map({{"records", host::Value::list()}, {"mode", "row"}});
    for (int r = 0; r < 4; ++r) {
      const int at = (use * 4 + r) * 1000;
      batch["records"].push_back(host::Value::map(
          {{"response", text(at, 150)}, {"contexts", host::Value::list({host::Value(text(at + 500, 150))})}}));
    }
    return batch.dump();
  };
  const std::string handed = "llm_metrics_model_batch_pairs_total", dropped = "llm_metrics_model_pairs_dropped_total";

  // A client that stops waiting after 0.4 s (and closes its connection).
  {
    httplib::Client c = server.client();
    c.set_read_timeout(0, 400000);
    const auto res = c.Post("/v1/faithfulness/batch", big_batch(0), "application/json");
    EXPECT_FALSE(res);
  }
  ASSERT_TRUE(shows(server, "\nllm_metrics_requests_in_flight 0\n"));
  ASSERT_TRUE(shows(server, "llm_metrics_requests_total{endpoint=\"/v1/faithfulness/batch\",status=\"499\"} 1\n"));
  const double handed_gone = metric_value(server, handed), dropped_gone = metric_value(server, dropped);
  EXPECT_GT(dropped_gone, 0);
  EXPECT_LT(handed_gone, dropped_gone) << "most of the pairs should not have been scored";

  // A deadline that passes while scoring: 504 at once, the rest of its pairs dropped.
  {
    const auto t0 = steady_clock::now();
    const auto res = server.client().Post("/v1/faithfulness/batch", big_batch(1), "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 504);
    EXPECT_THAT(res->body, testing::HasSubstr("deadline of 1.5 s (--request-timeout) passed while scoring"));
    EXPECT_LT(steady_clock::now() - t0, std::chrono::milliseconds(2500));
  }
  ASSERT_TRUE(shows(server, "\nllm_metrics_requests_in_flight 0\n"));
  EXPECT_GT(metric_value(server, dropped), dropped_gone);
  EXPECT_LT(metric_value(server, handed) - handed_gone, metric_value(server, dropped) - dropped_gone)
      << "most of the pairs should not have been scored";

  // And it serves on, the scores of a record unchanged.
  const std::vector<std::string> lines = cli_lines(kRagArgs + std::vector<std::string>{"--nli-model", kTinyNli});
  const auto res = server.client().Post("/v1/faithfulness", rag_records()[0].dump(), "application/json");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  EXPECT_EQ(res->body, with_scorer(lines[0], scorer_of(res->body)));
}

TEST(Serve, ConcurrentRequestsShareBatchesAndKeepTheirScores) {
  constexpr int kClients = 8;
  Server server({"--nli-model", kTinyNli, "--jobs", std::to_string(kClients), "--max-batch-wait", "300"});
  const std::vector<host::Value> records = rag_records();
  const std::vector<std::string> lines =
      cli_lines(kRagArgs + std::vector<std::string>{"--nli-model", kTinyNli});
  std::vector<std::future<std::pair<int, std::string>>> answers;
  for (int k = 0; k < kClients; ++k)
    answers.push_back(std::async(std::launch::async, [&, k] {
      httplib::Client c = server.client();
      const auto res = c.Post("/v1/faithfulness", records[k % records.size()].dump(), "application/json");
      return res ? std::make_pair(res->status, res->body) : std::make_pair(-1, std::string());
    }));
  for (int k = 0; k < kClients; ++k) {
    const auto [status, body] = answers[k].get();
    ASSERT_EQ(status, 200) << body;
    EXPECT_EQ(body, with_scorer(lines[k % records.size()], scorer_of(body)));
  }
  // Eight requests, each asking in up to two rounds: far fewer prefetches than 16.
  const std::string metrics = server.client().Get("/metrics")->body;
  const size_t at = metrics.find("\nllm_metrics_model_batches_total ");
  ASSERT_NE(at, std::string::npos);
  const int batches = std::stoi(metrics.substr(at + 33));
  EXPECT_GE(batches, 1);
  EXPECT_LE(batches, 6) << metrics;
}

// A request scored alone does not wait --max-batch-wait for others that are not coming.
TEST(Serve, ALoneRequestDoesNotWaitForABatch) {
  Server server({"--nli-model", kTinyNli, "--max-batch-wait", "1000"});
  httplib::Client c = server.client();
  const auto t0 = steady_clock::now();
  const auto res = c.Post("/v1/faithfulness", rag_records()[3].dump(), "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_LT(steady_clock::now() - t0, milliseconds(900));
}

// A response sentence too long for the model's input is the request's to fix: a 400 naming the
// record (and its place in a batch) and the model's reason, as a run names it; the server goes
// on answering.
TEST(Serve, ARecordTheModelCannotTakeIsNamed) {
  Server server({"--nli-model", kTinyNli});
  httplib::Client c = server.client();
  std::string long_sentence = "The council";
  for (int i = 0; i < 12; ++i) long_sentence += " approved the new park near the river";
  long_sentence += ".";
  const host::Value ok = host::Value::map(
      {{"id", "a"}, {"response", "The council approved the park."}, {"contexts", host::Value::list({"The council met."})}});
  const host::Value too_long = host::Value::map(
      {{"id", "b"}, {"response", long_sentence}, {"contexts", host::Value::list({"The council met."})}});
  struct Case {
    std::string path, body, words;
  };
  const Case cases[] = {
      {"/v1/faithfulness", too_long.dump(), "record \"b\" cannot be scored: hypothesis of "},
      {"/v1/faithfulness/batch", host::Value::map({{"records", host::Value::list({ok, too_long})}}).dump(),
       "record \"b\" (records[1]) cannot be scored: hypothesis of "},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.path);
    const auto res = c.Post(k.path, k.body, "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400) << res->body;
    const std::string error = host::Value::parse(res->body).at("error").as_text();
    EXPECT_THAT(error, testing::StartsWith(k.words));
    EXPECT_THAT(error, testing::HasSubstr("is too long to score against a premise of"));
  }
  const auto fine = c.Post("/v1/faithfulness", ok.dump(), "application/json");
  ASSERT_TRUE(fine);
  EXPECT_EQ(fine->status, 200) << fine->body;
}

TEST(Serve, SigtermFinishesTheRequestsTakenThenExitsZero) {
  // Deadlines far beyond the slow record's seconds, also when the tests share the cores.
  Server server({"--max-sentences", "1000", "--request-timeout", "240", "--drain-seconds", "240"});
  const std::string slow = slow_record();
  auto in_flight = std::async(std::launch::async, [&] {
    httplib::Client c = server.client();
    const auto res = c.Post("/v1/faithfulness", slow, "application/json");
    return res ? res->status : -1;
  });
  ASSERT_TRUE(shows(server, "\nllm_metrics_requests_in_flight 1\n"));
  const auto signalled = steady_clock::now();
  EXPECT_EQ(server.terminate(std::chrono::seconds(240)), 0) << server.log();
  EXPECT_EQ(in_flight.get(), 200);
  EXPECT_LT(steady_clock::now() - signalled, std::chrono::seconds(240));
  EXPECT_THAT(server.log(), testing::HasSubstr("\"event\":\"draining\""));
  EXPECT_THAT(server.log(), testing::HasSubstr("\"event\":\"stopped\""));
  // Nothing listens any more.
  httplib::Client c = server.client();
  EXPECT_FALSE(c.Get("/health"));
}

TEST(Serve, RefusesBadOptionsBeforeListening) {
  TempDir dir;
  struct Case {
    std::vector<std::string> args;
    std::string words;
  };
  const std::vector<Case> cases{
      {{"serve", "--port", "0", "--nli-model", (dir / "no-such-model").string()}, "cannot load the models"},
      {{"serve", "--port", "0", "--language", "klingon"}, "klingon"},
      {{"serve", "--port", "0", "--host", "192.0.2.1"}, "cannot listen on 192.0.2.1:0"},
  };
  for (const Case& k : cases) {
    const Exit e = run_tool(k.args, dir);
    EXPECT_EQ(e.code, 2) << e.err;
    EXPECT_THAT(e.err, testing::HasSubstr(k.words));
  }
}

}  // namespace
