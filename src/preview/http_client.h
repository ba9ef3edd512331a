#pragma once
// HTTP/HTTPS GET over libcurl. One easy handle per call; nothing survives between calls.

#include "preview/fetch_limits.h"

#include <stdexcept>
#include <string>

struct HttpResponse {
  long status = 0;
  std::string content_type;  // the final response's Content-Type header value, as sent
  std::string body;          // content codings undone
  std::string effective_url;
};

// Thrown when the transfer was abandoned because FetchOptions::cancel became true.
class FetchCancelled : public std::runtime_error {
 public:
  FetchCancelled() : std::runtime_error("The transfer was cancelled.") {}
};

// GET url with the User-Agent header only. Throws std::runtime_error with a readable description
// on an unusable address, network/TLS failure, time-out, too many redirects, a body over the
// limit, or a final status 400-599 (the description names code and reason).
HttpResponse http_get(const std::string& url, const FetchOptions& options);
