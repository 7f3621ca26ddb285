// One HTTP request on libcurl, as the hub client needs it: headers in, headers and body out,
// a body streamed to a sink, timeouts that mean "no byte for N seconds".
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace models::hub::http {

struct Request {
  std::string url;
  bool head = false;
  std::vector<std::string> headers;   // "Name: value"
  double timeout = 10;                // connect, and the longest stretch without a byte
  bool follow_redirects = false;      // any host; credentials are never sent to another host
  std::int64_t resume_from = 0;       // Range: bytes=<n>-
  // The body, piece by piece; false aborts the transfer (Response::aborted).
  std::function<bool(const char*, std::size_t)> sink = {};
  // Bytes of the body received so far in this request.
  std::function<void(std::int64_t)> on_progress = {};
};

struct Response {
  long status = 0;
  std::map<std::string, std::string> headers;  // of the last response, names in lower case
  std::string body;                            // when the request had no sink
  bool aborted = false;                        // the sink said stop
  // Set when no complete response arrived: no connection, a timeout, a dropped connection.
  std::string transport_error;
  bool timed_out = false;
  bool retryable = false;  // a dropped connection or a timeout (worth another attempt)

  std::string header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    return it == headers.end() ? std::string() : it->second;
  }
};

Response perform(const Request& request);

// Percent-encoding of one path component or query value (RFC 3986 unreserved kept).
std::string escape(const std::string& text);

}  // namespace models::hub::http
