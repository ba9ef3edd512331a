#pragma once
// Every limit on what we fetch from the network, in one place.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace preview {

class HeaderHosts;
class KeptConnection;  // http_client.h

// What before_request gives for one request: `hold` is kept until the request's answer is read;
// when `connection` is set the request goes out on it (reusing what it holds when it can) and
// the connection stays there afterwards, else the request's connection is closed at its end.
struct RequestTurn {
  std::shared_ptr<void> hold;
  KeptConnection* connection = nullptr;
};

// Identity of our crawler, sent as the User-Agent of page and image requests.
extern const std::string USER_AGENT;

namespace fetch_limits {

// Establishing one connection; a dead host must not freeze a preview for minutes.
inline constexpr std::chrono::seconds CONNECT_TIMEOUT{12};
// One wait for data: a server that sends nothing for this long has stalled.
inline constexpr std::chrono::seconds WAIT_TIMEOUT{12};
// The whole fetch, redirects included: stops a server that trickles bytes forever.
inline constexpr std::chrono::seconds TOTAL_TIMEOUT{60};
// Redirect hops; real sites need a handful, loops would otherwise never end.
inline constexpr long MAX_REDIRECTS = 20;
// Decoded page body; real pages are far smaller, and the whole body is held in memory.
inline constexpr std::size_t MAX_PAGE_BYTES = 10u << 20;
// Decoded image body.
inline constexpr std::size_t MAX_IMAGE_BYTES = 20u << 20;
}  // namespace fetch_limits

// How one fetch is bounded. The defaults are the limits above; tests shorten the time-outs and
// may trust a private certificate authority.
struct FetchOptions {
  std::chrono::milliseconds connect_timeout = fetch_limits::CONNECT_TIMEOUT;
  std::chrono::milliseconds wait_timeout = fetch_limits::WAIT_TIMEOUT;
  std::chrono::milliseconds total_timeout = fetch_limits::TOTAL_TIMEOUT;
  long max_redirects = fetch_limits::MAX_REDIRECTS;
  std::size_t max_body_bytes = fetch_limits::MAX_PAGE_BYTES;
  // When set, replaces the system's trusted roots (a PEM bundle).
  std::string ca_file;
  // When it becomes true the transfer is abandoned as soon as possible (window closed).
  const std::atomic<bool>* cancel = nullptr;
  // When set, called before each request of a fetch (the first and each redirect followed) with
  // its address; the turn it returns is held until that request's response has been read and
  // its connection closed or handed back to the turn's KeptConnection, and is released before
  // the next request's call. Tools that limit their connections per host wait for a free one
  // here. Time spent in it does not count against total_timeout.
  std::function<RequestTurn(const std::string& url)> before_request;
  // Sent as the User-Agent of every request; empty: USER_AGENT.
  std::string user_agent;
  // Further request headers ("Name: value"), sent only on the hops whose host is one of
  // header_hosts (none when it is unset): credentials for the user's own sites never follow a
  // redirect, an image, a link or a sitemap's entry to another.
  std::vector<std::string> headers;
  std::shared_ptr<const HeaderHosts> header_hosts;
  // Validators of an earlier answer, sent as If-None-Match and If-Modified-Since when not empty:
  // a server that still has that version answers 304 Not Modified without a body.
  std::string if_none_match;
  std::string if_modified_since;
  // The address the validators belong to: they go only on a hop to it, since another resource
  // reached by a redirect may have a version of the same name. Empty: the address fetched.
  std::string validators_for;
};

}  // namespace preview
