// llm-metrics serve: faithfulness and BLANC over HTTP on 127.0.0.1 (serve/server.hpp).
//
//   llm-metrics serve [--host 127.0.0.1] [--port 8080] [--nli-model builtin|DIR|ID]
//       [--mlm builtin|DIR|ID] [--threads N] [--jobs N] [--language CODE]
//       [--max-queue N] [--max-connections N] [--max-batch-wait MS] [--max-batch-pairs N]
//       [--request-timeout S] [--drain-seconds S]
//       [--max-body-bytes N] [--max-batch-records N] [--max-contexts N] [--max-sentences N]
//       [--max-json-depth N] [--api-key-file FILE] [--log-texts]
#include <memory>

#include "commands.hpp"
#include "serve/server.hpp"

namespace app {

// Binds each flag straight to a field of serve::Options, so the defaults live in that type and not
// here. Range and membership checks run while CLI11 parses, before the server starts. The limits
// are only stored here; serve::run receives them all together.
Runner add_serve_command(CLI::App& app) {
  // Held by a shared pointer because the bound fields are written after this function returns and
  // read when the runner is called.
  auto options = std::make_shared<serve::Options>();
  CLI::App* cmd = app.add_subcommand(
      "serve",
      "Serve faithfulness and BLANC over HTTP (POST /v1/faithfulness, /v1/faithfulness/batch, "
      "/v1/blanc; GET /v1/models, /health, /metrics, /openapi.json), each model loaded once");
  serve::Options& o = *options;
  // capture_default_str records the value the field has at this moment for the help text, so a
  // default has to be in place before the option is registered.
  cmd->add_option("--host", o.host,
                  "Address to listen on; anything but a loopback address lets other machines in "
                  "(give --api-key-file then)")
      ->capture_default_str();
  // The range is inclusive and covers the 16-bit port numbers, with 0 let through on purpose as
  // the request for a free port.
  cmd->add_option("--port", o.port, "Port to listen on (0: a free one, logged when listening)")
      ->capture_default_str()
      ->check(CLI::Range(0, 65535));
  // No validator is attached, since the value may be a keyword, a table, a directory or a model
  // id; a file check would refuse the valid keywords and ids.
  cmd->add_option("--nli-model", o.nli_model,
                  "Entailment scorer of faithfulness: builtin (= builtin-v1), builtin-v2 (English "
                  "only), table:FILE, an NLI model directory or a model id of the local Hugging "
                  "Face cache")
      ->capture_default_str();
  cmd->add_option("--nli-precision", o.nli_precision, "fp32, or int8 for a transformer NLI model")
      ->capture_default_str()
      ->check(CLI::IsMember({"fp32", "int8"}));
  cmd->add_option("--mlm", o.mlm, "Masked language model of BLANC: builtin, a BERT-style model directory or id")
      ->capture_default_str();
  // Its default is written in the help string by hand, so the text has to be changed along with
  // the default.
  cmd->add_option("--language", o.language, "Language of the texts (ISO 639-1 code or English name; default en)");
  cmd->add_option("--threads", o.threads, "Threads of a transformer model (0: all cores)")
      ->capture_default_str()
      ->check(CLI::Range(0, 4096));
  cmd->add_option("--jobs", o.jobs,
                  "Requests scored at once (0: the machine's cores); the pairs of those scored at "
                  "once with a transformer model share its batched passes")
      ->capture_default_str()
      ->check(CLI::Range(0, 4096));
  // Zero is allowed here, unlike for the connections below, where the lower bound of 1 keeps the
  // server able to serve someone. The bounds are spelled size_t so that the check works in a
  // size_t too, as Range takes its type from its arguments.
  cmd->add_option("--max-queue", o.max_queue,
                  "Requests that may wait for a job; beyond them a request gets 503 with Retry-After")
      ->capture_default_str()
      ->check(CLI::Range(size_t{0}, size_t{100000}));
  cmd->add_option("--max-connections", o.max_connections,
                  "Connections served at once (each on a thread of its own while open); more wait "
                  "for one")
      ->capture_default_str()
      ->check(CLI::Range(size_t{1}, size_t{65536}));
  // The bounds are floating-point, so fractions of a millisecond are accepted, and a wait cannot
  // exceed one second.
  cmd->add_option("--max-batch-wait", o.max_batch_wait_ms,
                  "Milliseconds a request's model pairs wait for those of concurrent requests, to "
                  "be scored in the same batches (a transformer model; 0: no wait)")
      ->capture_default_str()
      ->check(CLI::Range(0.0, 1000.0));
  // The upper bound, 1 shifted left by 24, is 16,777,216 pairs. At least one pair is required, as
  // a batch of none would make no progress.
  cmd->add_option("--max-batch-pairs", o.max_batch_pairs,
                  "Most model pairs gathered into one batch, and handed to the model at a time: a "
                  "request answered 504 or left by its client has its pairs not yet handed dropped")
      ->capture_default_str()
      ->check(CLI::Range(size_t{1}, size_t{1} << 24));
  // The smallest value is a millisecond, so 0 cannot be used to mean no limit; the largest, 86,400
  // seconds, is one day.
  cmd->add_option("--request-timeout", o.request_timeout_s,
                  "Seconds from a request's arrival to its answer, waiting for a job and scoring; "
                  "beyond them it gets 504")
      ->capture_default_str()
      ->check(CLI::Range(0.001, 86400.0));
  cmd->add_option("--drain-seconds", o.drain_s,
                  "On SIGTERM or SIGINT: seconds to finish the requests taken before exiting")
      ->capture_default_str()
      ->check(CLI::Range(0.0, 86400.0));
  // The upper bound is 17,179,869,184 bytes, or 16 GiB. The shift is done in size_t because 1
  // shifted by 34 does not fit in a 32-bit int.
  cmd->add_option("--max-body-bytes", o.max_body_bytes, "Largest request body (413 beyond)")
      ->capture_default_str()
      ->check(CLI::Range(size_t{1}, size_t{1} << 34));
  cmd->add_option("--max-batch-records", o.max_batch_records, "Most records of a batch request (413 beyond)")
      ->capture_default_str()
      ->check(CLI::Range(size_t{1}, size_t{1} << 20));
  cmd->add_option("--max-contexts", o.max_contexts, "Most contexts of a record (400 beyond)")
      ->capture_default_str()
      ->check(CLI::Range(size_t{1}, size_t{1} << 20));
  // Uses int64_t bounds where its neighbours use size_t; the limit is 1,073,741,824 sentences.
  cmd->add_option("--max-sentences", o.max_sentences,
                  "Most sentences of a record's response or contexts (400 beyond)")
      ->capture_default_str()
      ->check(CLI::Range(int64_t{1}, int64_t{1} << 30));
  cmd->add_option("--max-json-depth", o.max_json_depth, "Deepest nesting of a request body (400 beyond)")
      ->capture_default_str()
      ->check(CLI::Range(size_t{4}, size_t{256}));
  // Only the path is taken on the command line, which keeps the key out of process listings and
  // shell history. The check proves that the file exists, not that its contents are usable.
  cmd->add_option("--api-key-file", o.api_key_file,
                  "A file holding the key every request but /health must send as "
                  "Authorization: Bearer <key>")
      ->check(CLI::ExistingFile);
  cmd->add_flag("--log-texts", o.log_texts,
                "Put request and response bodies in the access log lines (standard error)");
  // What serve::run returns becomes the exit code of the command.
  return [options] { return serve::run(*options); };
}

}  // namespace app
