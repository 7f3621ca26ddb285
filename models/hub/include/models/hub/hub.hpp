// Hugging Face Hub models by id: the local hub cache, shared with Python's huggingface_hub in
// both directions, and a client that fills it.
//
//   auto settings = models::hub::Settings::from_environment();
//   std::string dir = models::hub::snapshot_dir("cross-encoder/nli-deberta-v3-base", settings);
//   // dir: <cache>/models--cross-encoder--nli-deberta-v3-base/snapshots/<commit>
//
// The cache is laid out as huggingface_hub lays it out: models--<org>--<name>/blobs/<etag>
// holds each file once, snapshots/<commit>/<file> is a relative symbolic link into blobs/,
// refs/<branch or tag> names a commit; files in flight are blobs/<etag>.incomplete, and a
// lock per blob (<cache>/.locks/models--<org>--<name>/<etag>.lock, flock(2)) keeps two
// processes from writing one file. Only the files the engine reads are fetched (config.json,
// safetensors weights, tokenizer files); nothing fetched is ever executed.
//
// A model already in the cache is used without any network call; an absent one is fetched
// once (resumed with a Range request after an interruption, checked against the hub's
// SHA-256 or git blob hash before it is renamed into place, retried with back-off on 5xx and
// dropped connections). $HF_HUB_OFFLINE never touches the network.
//
// Errors: host::ValueError for an id, revision or model the hub does not have or will not
// give (unknown, private, gated, bad token, pickle-only weights, a cache entry that points
// outside the model's folder); host::GeneralError for a network, disk or checksum failure.
// Every message names the model and says what to do.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace models::hub {

// What huggingface_hub reads from the environment, with its defaults.
struct Settings {
  std::string endpoint;          // $HF_ENDPOINT, else https://huggingface.co (no trailing '/')
  std::string cache_dir;         // $HF_HUB_CACHE, else $HF_HOME/hub, else $XDG_CACHE_HOME/huggingface/hub,
                                 // else ~/.cache/huggingface/hub
  std::string token;             // $HF_TOKEN, else the token file; never logged
  std::string token_source;      // "$HF_TOKEN" or the token file's path, for messages; "" without a token
  bool offline = false;          // $HF_HUB_OFFLINE is 1, ON, YES or TRUE (any case)
  double download_timeout = 10;  // $HF_HUB_DOWNLOAD_TIMEOUT: seconds without a byte while downloading
  double etag_timeout = 10;      // $HF_HUB_ETAG_TIMEOUT: seconds for a metadata request

  // The token file is $HF_TOKEN_PATH, else $HF_HOME/token (HF_HOME: $XDG_CACHE_HOME/huggingface,
  // else ~/.cache/huggingface). host::ValueError for a timeout that is not a positive number.
  static Settings from_environment();
};

// Settings::from_environment().cache_dir without reading the rest (which may be refused).
std::string default_cache_dir();

// A model id as users write it: "org/name" or "name", optionally "@<branch, tag or commit>".
struct ModelRef {
  std::string id;        // "org/name"
  std::string revision;  // "main" unless given
};

// host::ValueError naming the text for anything huggingface_hub would not accept as a repository
// id (characters outside [A-Za-z0-9._-], "--" or "..", more than one '/', over 96 characters) or
// as a revision ("..", an empty path component, a leading '/').
ModelRef parse_model_ref(std::string_view text);

// Whether the text has the shape of a model id (and so is worth looking up): no path separator
// at either end, at most one '/', no '.' or '..' as a component. A directory is checked first
// by the callers.
bool looks_like_model_id(std::string_view text);

// The cache folder of one model: <cache>/models--<org>--<name>.
std::string repo_folder(const std::string& cache_dir, const std::string& id);

enum class Progress { kAuto, kAlways, kNever };
// The progress line of downloads on standard error (bytes, rate, time left) for fetches whose
// options do not say; kAuto (the starting value) shows it on a terminal only.
void set_default_progress(Progress progress);

struct FetchOptions {
  // Replaces the revision of the id; "" keeps it ("main" when the id names none).
  std::string revision = {};
  // std::nullopt: set_default_progress()'s value.
  std::optional<Progress> progress = std::nullopt;
  // Attempts of one request, and the first wait between them (doubled after each failure, at
  // most 8 s; a server's Retry-After is honoured up to 30 s).
  int max_attempts = 5;
  double retry_delay = 0.5;
  // Fetch the missing files even when the cached snapshot looks complete (the files present
  // are kept: a snapshot's files never change).
  bool refresh = false;
};

struct Snapshot {
  std::string dir;                  // <cache>/models--<org>--<name>/snapshots/<commit>
  std::string commit;               // 40 hexadecimal digits
  std::vector<std::string> fetched = {};  // the files downloaded by this call (empty when cached)
  std::int64_t fetched_bytes = 0;
};

// The cached snapshot of a model when it holds the files the engine needs (config.json,
// safetensors weights with every shard, a tokenizer file); std::nullopt otherwise. Never
// touches the network. host::ValueError for a ref that does not hold a commit hash, or a
// snapshot or file that leads out of the model's cache folder, naming the file.
std::optional<std::string> cached_snapshot(const ModelRef& ref, const Settings& settings);

// The snapshot of a model, fetched into the cache when it is not there (or options.refresh).
Snapshot fetch(const ModelRef& ref, const Settings& settings, const FetchOptions& options = {});

// The model directory of a model id: the cached snapshot, else fetched (unless offline).
// Uses Settings::from_environment().
std::string snapshot_dir(const std::string& id_with_revision, const FetchOptions& options = {});

// What one cached model's folder holds, for listings.
struct CachedRevision {
  std::string commit;
  std::vector<std::string> refs;  // branches and tags naming it ("main")
  std::string dir;
  std::int64_t bytes = 0;         // the sizes of its files (blobs shared with other commits counted here too)
};
struct CachedModel {
  std::string id;
  std::string folder;
  std::int64_t blob_bytes = 0;    // the model's folder on disk (each blob once)
  std::vector<CachedRevision> revisions;  // newest refs first, then by commit
};
std::vector<CachedModel> list_cache(const std::string& cache_dir);

}  // namespace models::hub
