#pragma once
// HTTP/HTTPS GET over libcurl. One easy handle per call; nothing survives between calls.

#include "base/cancelled.h"
#include "preview/net/fetch_limits.h"

#include <chrono>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace preview {

// One redirect followed on the way to the final response.
struct RedirectHop {
  std::string url;  // the address that answered with the redirect
  long status = 0;  // 301, 302, 303, 307 or 308

  bool operator==(const RedirectHop&) const = default;
};

// One connection that outlives the fetch that made it, so that the next request to the same
// host goes out on it rather than on a new one (no new TCP or TLS handshake). It holds at most
// one connection, open or not; destroying it closes that connection. Only what the connection
// itself is carries over: cookies, headers and validators stay with their fetch. Use it from
// one thread at a time; it is for callers that count connections per host (a crawler), who give
// one back from before_request with the turn for that host.
class KeptConnection {
 public:
  KeptConnection();
  ~KeptConnection();
  KeptConnection(const KeptConnection&) = delete;
  KeptConnection& operator=(const KeptConnection&) = delete;

  // The network library's handle that keeps the connection (a CURLM*).
  void* handle() const { return handle_; }

 private:
  void* handle_;
};

struct HttpResponse {
  long status = 0;
  std::string content_type;  // the final response's Content-Type header value, as sent
  std::string body;          // content codings undone
  std::string effective_url;
  std::vector<RedirectHop> redirects;    // in the order followed; empty when none
  std::chrono::milliseconds elapsed{0};  // from the start of the fetch to the last body byte
  // The final response's ETag and Last-Modified as sent ("" when absent), validators for a later
  // conditional request. A 304 Not Modified answer to one is a response like any other, bodiless.
  std::string etag;
  std::string last_modified;
  // The final response's Vary header values, joined with ", " ("" when absent): the request
  // headers the answer depends on.
  std::string vary;
};

// Thrown for a final status 400-599; what() names code and reason. Carries the way there, for
// tools that report it.
class HttpStatusError : public std::runtime_error {
 public:
  HttpStatusError(const std::string& description, long status, std::string final_url,
                  std::vector<RedirectHop> redirects, std::string retry_after = {})
      : std::runtime_error(description),
        status(status),
        final_url(std::move(final_url)),
        redirects(std::move(redirects)),
        retry_after(std::move(retry_after)) {}
  long status;
  std::string final_url;
  std::vector<RedirectHop> redirects;
  std::string retry_after;  // the response's Retry-After header value as sent, "" when none
};

// Thrown when the connection was reset or the server did not answer in time: a failure that may
// pass when the request is made again later.
class TransientFetchError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The hosts that receive a fetch's own headers (FetchOptions::headers): those of the addresses the
// user gave, never one that a page or a sitemap names, so that whoever writes those cannot choose
// who receives a token. Hosts compare as text::host_key does, so every spelling of one is one.
// It grows while a run reads the user's addresses; thread-safe.
class HeaderHosts {
 public:
  // Trusts the host of address.
  void add(std::string_view address);
  // Whether the host of address is trusted.
  bool contains(std::string_view address) const;

 private:
  mutable std::mutex mutex_;
  std::unordered_set<std::string> keys_;
};

// GET url with the User-Agent header, and the caller's own headers (FetchOptions) on the hops to
// a host of options.header_hosts. Throws
// std::runtime_error with a readable description on an unusable address, network/TLS failure,
// time-out or reset connection (these two as TransientFetchError), too many redirects, a body
// over the limit, or (as HttpStatusError) a final status 400-599; Cancelled once options.cancel
// is raised.
HttpResponse http_get(const std::string& url, const FetchOptions& options);

// Something that fetches as http_get does; tools that schedule their connections pass their own.
using HttpFetch = std::function<HttpResponse(const std::string& url, const FetchOptions& options)>;

}  // namespace preview
