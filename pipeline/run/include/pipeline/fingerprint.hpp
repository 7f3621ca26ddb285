// The fingerprint of a run: what its per-record results depend on. A records file carries it
// on its first line and every part carries it, so that a resumed run or a merge takes only
// results of the same run:
//
//   input          SHA-256 of the input file's bytes (command line), or of the table's cells
//                  (Python, Dask: the caller's own token of the whole table)
//   configuration  the run's settings as the runner filled them in (models apart)
//   metric         the runner's name
//   model          models::model_identity of each model setting
//   version        the tool's version
//
//   pipeline::Fingerprint now = pipeline::run_fingerprint(runner, run, host::sha256_file(in));
//   if (auto why = pipeline::fingerprint_mismatch(written, now, "records file 'r.jsonl'", "this run"))
//     throw host::ValueError(*why);
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "host/data_frame.hpp"
#include "host/value.hpp"

namespace pipeline {

class MetricRunner;
struct MetricRun;

struct Fingerprint {
  std::string input;
  host::Value configuration = host::Value::map();
  std::string metric;
  host::Value model = host::Value::map();  // model setting name -> identity
  std::string version;

  bool operator==(const Fingerprint& other) const;
  host::Value to_value() const;
  // host::ValueError naming `origin` when `value` is not a fingerprint.
  static Fingerprint from_value(const host::Value& value, std::string_view origin);
};

// The fingerprint of `run` of `runner` over an input whose content hash is `input`.
Fingerprint run_fingerprint(const MetricRunner& runner, const MetricRun& run, std::string input);

// "sha256:<64 hex>" of a file's bytes (host::GeneralError when unreadable).
std::string file_input_hash(const std::string& path);
// "cells-sha256:<64 hex>" of a table's column names and cells (kinds and values), for tables
// that exist only in memory.
std::string table_input_hash(const host::DataFrame& table);

// Why two fingerprints differ, naming the first differing component and both values:
//   "records file 'r.jsonl' was written with configuration rag.faithfulness.ngrams=3; this run
//    has rag.faithfulness.ngrams=2"
// `written` and `current` name the two sides ("records file 'r.jsonl'", "this run"). None when
// they are equal.
std::optional<std::string> fingerprint_mismatch(const Fingerprint& written,
                                                const Fingerprint& current,
                                                std::string_view written_name,
                                                std::string_view current_name);

}  // namespace pipeline
