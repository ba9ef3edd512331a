#include "preview/net/http_client.h"

#include "text/ascii.h"
#include "text/web_address.h"

#include <curl/curl.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

namespace preview {

// How the transfer is driven: one easy handle inside a multi handle of its own, polled every
// POLL_INTERVAL. The multi loop (rather than curl_easy_perform) lets us notice a cancel request
// and a stalled server within a tenth of a second, where curl's progress callback may only run
// once a second while nothing arrives. A fresh multi handle per call also means a fresh connection
// cache and DNS cache, so nothing is shared between fetches; only a caller that hands a hop a
// KeptConnection (a multi handle of its own, holding one connection) lets that hop reuse it.
//
// Redirects are followed here rather than by curl (CURLOPT_FOLLOWLOCATION): a caller's
// before_request must see every hop before its connection is made, and curl offers only
// per-connection hooks (CURLOPT_OPENSOCKETFUNCTION knows an IP address, not the host asked for;
// CURLOPT_PREREQFUNCTION runs once the connection is already up), with connections to earlier
// hops still open in the cache. The same easy handle serves every hop, so its cookie engine
// carries cookies from one hop to the next exactly as curl's own following would; curl still
// resolves each Location (CURLINFO_REDIRECT_URL) and refuses any scheme but http and https.
//
// The wait for data is measured exactly, as "time since the last sign of life": curl's low-speed
// limit averages the speed over a window, so a server sending a byte every few seconds would be
// cut off although no single wait exceeded the limit. The clock runs from the moment a request
// is ready to go out on a connection (CURLOPT_PREREQFUNCTION) and is reset by every header line,
// every received body byte (raw, before decoding) and every decoded chunk. While a connection is
// being set up (name resolution, TCP, TLS) the connect time-out applies instead.

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds POLL_INTERVAL{100};

void ensure_curl_initialised() {
  // curl_global_init is not safe to race with itself or with handles being created; fetches run
  // on worker threads, so the first one initialises under call_once and we never clean up.
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
      throw std::runtime_error("The network library could not be initialised.");
  });
}

std::string_view trim_ows(std::string_view s) {
  const auto is_ows = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && is_ows(s.front()))
    s.remove_prefix(1);
  while (!s.empty() && is_ows(s.back()))
    s.remove_suffix(1);
  return s;
}

// Refuses what curl's parser cannot read (a bad host name or port). CURLU without
// CURLU_GUESS_SCHEME does not guess, so a scheme-less address cannot slip through it either.
void parse_with_curl(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), curl_url_cleanup);
  if (!parsed)
    throw std::bad_alloc();
  if (const CURLUcode rc = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0);
      rc != CURLUE_OK)
    throw std::runtime_error(std::string("Malformed address: ") + curl_url_strerror(rc));
}

// Whether an address may be fetched is text::is_web_address, the rule for every address taken
// from a page; what curl then refuses on top is malformed. The rest only says why an address is
// refused: without a scheme (curl would guess http:// for a bare host), another scheme, or an
// http(s) address curl or the rule cannot accept.
void check_address(const std::string& url) {
  if (text::is_web_address(url)) {
    parse_with_curl(url);
    return;
  }
  const std::optional<std::string_view> scheme = text::scheme_of(url);
  if (!scheme)
    throw std::runtime_error(
        "No scheme in the address: only http:// and https:// addresses can be fetched");
  if (!text::is_web_scheme(*scheme))
    throw std::runtime_error("Unsupported scheme \"" + std::string(*scheme) +
                             "\": only http:// and https:// addresses can be fetched");
  parse_with_curl(url);
  throw std::runtime_error(
      "Malformed address: no host, or white space or a control character inside");
}

std::string describe_size(std::size_t bytes) {
  if (bytes >= (1u << 20) && bytes % (1u << 20) == 0)
    return std::to_string(bytes >> 20) + " MiB";
  if (bytes >= (1u << 10) && bytes % (1u << 10) == 0)
    return std::to_string(bytes >> 10) + " KiB";
  return std::to_string(bytes) + " B";
}

std::string describe_duration(std::chrono::milliseconds d) {
  const long long ms = d.count();
  if (ms % 1000 == 0)
    return std::to_string(ms / 1000) + (ms == 1000 ? " second" : " seconds");
  char text[32];
  std::snprintf(text, sizeof text, "%.1f seconds", static_cast<double>(ms) / 1000.0);
  return text;
}

// Used when the final response carries no reason phrase of its own (HTTP/2 has none).
std::string_view standard_reason(long status) {
  switch (status) {
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Content Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Content";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 511:
      return "Network Authentication Required";
    default:
      return "";
  }
}

bool is_failure_status(long status) {
  return status >= 400 && status <= 599;
}

// State of one fetch, shared with curl's callbacks (all run on the fetching thread).
struct Transfer {
  explicit Transfer(const FetchOptions& o) : options(o) {}

  const FetchOptions& options;
  CURL* handle = nullptr;  // for the address of the response being received
  std::string body;
  std::vector<RedirectHop> redirects;

  // The response being received: reset by every status line, so after a redirect chain these
  // describe the last response only.
  long status = 0;
  std::string reason;
  std::string content_type;
  std::string content_encoding;
  std::string retry_after;
  std::string etag;
  std::string last_modified;
  std::string vary;
  std::optional<unsigned long long> content_length;
  bool chunked = false;  // a Transfer-Encoding overrides any Content-Length
  bool has_location = false;
  bool in_body = false;      // past the blank line; header lines now are trailers
  bool redirecting = false;  // the response is a redirect: its body is dropped unread

  bool awaiting_server = false;  // a request is out on a connection: the per-wait clock runs
  Clock::time_point last_sign_of_life = Clock::now();
  curl_off_t last_dlnow = -1;

  std::string abort_reason;  // why one of our callbacks stopped the transfer

  void sign_of_life() { last_sign_of_life = Clock::now(); }

  bool cancel_requested() const { return base::cancel_requested(options.cancel); }

  bool wait_expired() const {
    return awaiting_server && options.wait_timeout.count() > 0 &&
           Clock::now() - last_sign_of_life > options.wait_timeout;
  }

  std::string wait_expired_description() const {
    return "Operation timed out: the server sent nothing for " +
           describe_duration(options.wait_timeout);
  }

  std::string too_large_description() const {
    return "Response larger than the " + describe_size(options.max_body_bytes) + " limit";
  }

  std::string status_description() const {
    std::string text = "HTTP " + std::to_string(status);
    const std::string_view phrase = reason.empty() ? standard_reason(status) : reason;
    if (!phrase.empty())
      text.append(" ").append(phrase);
    return text;
  }

  void start_response(std::string_view status_line) {
    status = 0;
    reason.clear();
    content_type.clear();
    content_encoding.clear();
    retry_after.clear();
    etag.clear();
    last_modified.clear();
    vary.clear();
    content_length.reset();
    chunked = false;
    has_location = false;
    in_body = false;
    redirecting = false;
    body.clear();
    // "HTTP/1.1 404 Not Found" or "HTTP/2 404"
    const std::size_t sp = status_line.find(' ');
    if (sp == std::string_view::npos)
      return;
    std::string_view rest = status_line.substr(sp + 1);
    const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), status);
    if (ec != std::errc())
      status = 0;
    rest.remove_prefix(static_cast<std::size_t>(end - rest.data()));
    reason = std::string(trim_ows(rest));
  }

  void header_field(std::string_view line) {
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos)
      return;
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = trim_ows(line.substr(colon + 1));
    if (text::ascii::equals_ignoring_case(name, "Content-Type")) {
      content_type = std::string(value);
    } else if (text::ascii::equals_ignoring_case(name, "Content-Encoding")) {
      content_encoding = std::string(value);
    } else if (text::ascii::equals_ignoring_case(name, "ETag")) {
      etag = std::string(value);
    } else if (text::ascii::equals_ignoring_case(name, "Last-Modified")) {
      last_modified = std::string(value);
    } else if (text::ascii::equals_ignoring_case(name, "Vary")) {
      vary.append(vary.empty() ? "" : ", ").append(value);
    } else if (text::ascii::equals_ignoring_case(name, "Transfer-Encoding")) {
      chunked = true;
    } else if (text::ascii::equals_ignoring_case(name, "Retry-After")) {
      retry_after = std::string(value);
    } else if (text::ascii::equals_ignoring_case(name, "Location")) {
      has_location = !value.empty();
    } else if (text::ascii::equals_ignoring_case(name, "Content-Length")) {
      unsigned long long n = 0;
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      if (ec == std::errc() && end == value.data() + value.size())
        content_length = n;
    }
  }

  void note_redirect();

  // At the blank line ending a response head. Returns false to stop the transfer: a failure
  // status needs no body, and a declared body that cannot fit needs not be received.
  bool end_of_head() {
    in_body = true;
    if (is_failure_status(status)) {
      abort_reason = status_description();
      return false;
    }
    const bool redirect = status >= 300 && status <= 399 && has_location;
    const bool final_response = status >= 200 && !redirect;
    if (redirect) {
      redirecting = true;
      note_redirect();
    }
    // A declared length says how much comes over the wire, which is the decoded size only
    // when no content coding is applied.
    const bool identity =
        content_encoding.empty() || text::ascii::equals_ignoring_case(content_encoding, "identity");
    if (final_response && identity && !chunked && content_length) {
      if (*content_length > options.max_body_bytes) {
        abort_reason = too_large_description();
        return false;
      }
      // Room for the whole body at once, rather than growing (and copying) it as it arrives.
      body.reserve(static_cast<std::size_t>(*content_length));
    }
    return true;
  }
};

// Called at the end of a redirect's head; the effective address is still the redirecting one.
void Transfer::note_redirect() {
  char* address = nullptr;
  if (handle != nullptr &&
      curl_easy_getinfo(handle, CURLINFO_EFFECTIVE_URL, &address) == CURLE_OK && address != nullptr)
    redirects.push_back({address, status});
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  t.sign_of_life();
  std::string_view line(data, length);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
    line.remove_suffix(1);
  if (line.substr(0, 5) == "HTTP/") {
    t.start_response(line);
  } else if (!t.in_body) {
    if (line.empty()) {
      if (!t.end_of_head())
        return 0;
    } else {
      t.header_field(line);
    }
  }
  return length;
}

// Receives the body with content codings already undone, so the size limit holds against
// compression bombs.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  t.sign_of_life();
  if (t.redirecting)
    return length;
  if (length > t.options.max_body_bytes - t.body.size()) {
    t.abort_reason = t.too_large_description();
    return 0;
  }
  t.body.append(data, length);
  return length;
}

// Raw bytes arriving count as life even when the decoder has not produced output yet.
int on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t) {
  auto& t = *static_cast<Transfer*>(user);
  if (dlnow != t.last_dlnow) {
    t.last_dlnow = dlnow;
    t.sign_of_life();
  }
  return 0;
}

int on_request_ready(void* user, char*, char*, int, int) {
  auto& t = *static_cast<Transfer*>(user);
  t.awaiting_server = true;
  t.sign_of_life();
  return CURL_PREREQFUNC_OK;
}

// A new connection is being set up (first request or a redirect to another host): the connect
// time-out governs until the request is ready.
int on_resolve_start(void*, void*, void* user) {
  static_cast<Transfer*>(user)->awaiting_server = false;
  return 0;
}

int on_socket(void* user, curl_socket_t, curlsocktype) {
  static_cast<Transfer*>(user)->awaiting_server = false;
  return CURL_SOCKOPT_OK;
}

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;

// The conditional request's headers, for the hop to the address they belong to.
std::vector<std::string> validator_lines(const FetchOptions& options) {
  std::vector<std::string> lines;
  // A value with a line break would smuggle a header of its own: such a validator is not sent.
  const auto sendable = [](const std::string& v) {
    return !v.empty() && v.find_first_of("\r\n") == std::string::npos;
  };
  if (sendable(options.if_none_match))
    lines.push_back("If-None-Match: " + options.if_none_match);
  if (sendable(options.if_modified_since))
    lines.push_back("If-Modified-Since: " + options.if_modified_since);
  return lines;
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter {
  void operator()(CURLM* h) const { curl_multi_cleanup(h); }
};
using Multi = std::unique_ptr<CURLM, MultiDeleter>;

[[noreturn]] void throw_cannot_start() {
  throw std::runtime_error("The network library could not start the transfer.");
}

// A multi handle of our own, with its own connection and DNS caches.
Multi new_multi() {
  Multi multi(curl_multi_init());
  if (!multi)
    throw_cannot_start();
  return multi;
}

// Keeps the easy handle attached to the multi handle and detaches it before either goes away.
class Attachment {
 public:
  Attachment(CURLM* multi, CURL* easy) : multi_(multi), easy_(easy) {
    if (curl_multi_add_handle(multi_, easy_) != CURLM_OK)
      throw_cannot_start();
  }
  ~Attachment() { curl_multi_remove_handle(multi_, easy_); }
  Attachment(const Attachment&) = delete;
  Attachment& operator=(const Attachment&) = delete;

 private:
  CURLM* multi_;
  CURL* easy_;
};

template <typename T>
void set(CURL* h, CURLoption option, T value) {
  if (const CURLcode rc = curl_easy_setopt(h, option, value); rc != CURLE_OK)
    throw std::runtime_error(std::string("Cannot configure the transfer: ") +
                             curl_easy_strerror(rc));
}

// Every option of one GET but the address and the time left: the protocols and limits, and our
// callbacks on t.
void configure(CURL* h, Transfer& t, char* error_text) {
  const FetchOptions& options = t.options;
  set(h, CURLOPT_ERRORBUFFER, error_text);
  set(h, CURLOPT_PROTOCOLS_STR, "http,https");
  set(h, CURLOPT_USERAGENT,
      options.user_agent.empty() ? USER_AGENT.c_str() : options.user_agent.c_str());
  // Our headers go to the server only, never to a proxy on the way.
  set(h, CURLOPT_HEADEROPT, CURLHEADER_SEPARATE);
  // Every hop is a GET, so the method rules of 301, 302 and 303 change nothing.
  set(h, CURLOPT_HTTPGET, 1L);
  set(h, CURLOPT_FOLLOWLOCATION, 0L);
  // An empty name turns the cookie engine on in memory only: cookies set by one hop reach the
  // later hops of this fetch and die with the handle.
  set(h, CURLOPT_COOKIEFILE, "");
  // Empty: offer and undo every coding this libcurl supports (gzip, deflate, br, zstd).
  set(h, CURLOPT_ACCEPT_ENCODING, "");
  set(h, CURLOPT_HTTP09_ALLOWED, 0L);
  set(h, CURLOPT_SSL_VERIFYPEER, 1L);
  set(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options.ca_file.empty()) {
    set(h, CURLOPT_CAINFO, options.ca_file.c_str());
    set(h, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  }
  set(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
  set(h, CURLOPT_NOSIGNAL, 1L);
  set(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);

  t.handle = h;
  set(h, CURLOPT_HEADERFUNCTION, on_header);
  set(h, CURLOPT_HEADERDATA, &t);
  set(h, CURLOPT_WRITEFUNCTION, on_body);
  set(h, CURLOPT_WRITEDATA, &t);
  set(h, CURLOPT_NOPROGRESS, 0L);
  set(h, CURLOPT_XFERINFOFUNCTION, on_progress);
  set(h, CURLOPT_XFERINFODATA, &t);
  set(h, CURLOPT_PREREQFUNCTION, on_request_ready);
  set(h, CURLOPT_PREREQDATA, &t);
  set(h, CURLOPT_RESOLVER_START_FUNCTION, on_resolve_start);
  set(h, CURLOPT_RESOLVER_START_DATA, &t);
  set(h, CURLOPT_SOCKOPTFUNCTION, on_socket);
  set(h, CURLOPT_SOCKOPTDATA, &t);
}

// Runs the transfer to its end, checking for a cancel request and a stalled server between
// polls. Returns curl's verdict; throws when we abandon the transfer ourselves.
CURLcode drive(CURLM* multi, CURL* h, const Transfer& t) {
  CURLcode result = CURLE_OK;
  Attachment attached(multi, h);
  for (;;) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi, &running);
    if (mc != CURLM_OK)
      throw std::runtime_error(std::string("Transfer failed: ") + curl_multi_strerror(mc));
    if (running == 0)
      break;
    if (t.cancel_requested())
      throw base::Cancelled{};
    if (t.wait_expired())
      throw TransientFetchError(t.wait_expired_description());
    mc = curl_multi_poll(multi, nullptr, 0, static_cast<int>(POLL_INTERVAL.count()), nullptr);
    if (mc != CURLM_OK)
      throw std::runtime_error(std::string("Transfer failed: ") + curl_multi_strerror(mc));
  }
  int queued = 0;
  while (CURLMsg* message = curl_multi_info_read(multi, &queued))
    if (message->msg == CURLMSG_DONE && message->easy_handle == h)
      result = message->data.result;
  return result;
}

// The readable reason of a failed transfer: ours when a callback stopped it, else curl's.
[[noreturn]] void throw_status(const Transfer& t) {
  char* address = nullptr;
  if (curl_easy_getinfo(t.handle, CURLINFO_EFFECTIVE_URL, &address) != CURLE_OK ||
      address == nullptr)
    address = const_cast<char*>("");
  throw HttpStatusError(t.status_description(), t.status, address, t.redirects, t.retry_after);
}

[[noreturn]] void throw_failure(CURLcode result, const Transfer& t, const char* error_text) {
  if (is_failure_status(t.status) && t.in_body)
    throw_status(t);
  if (!t.abort_reason.empty())
    throw std::runtime_error(t.abort_reason);
  // libcurl refuses a header line over 100 KB as "Out of memory", which would mislead.
  if (result == CURLE_OUT_OF_MEMORY && !t.in_body)
    throw std::runtime_error("Response headers too large");
  const std::string description = error_text[0] != '\0' ? error_text : curl_easy_strerror(result);
  switch (result) {
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_GOT_NOTHING:   // the connection closed before any answer
    case CURLE_SEND_ERROR:    // reset while the request went out
    case CURLE_RECV_ERROR:    // reset while the answer came in
    case CURLE_PARTIAL_FILE:  // closed before the declared body was whole
      throw TransientFetchError(description);
    default:
      throw std::runtime_error(description);
  }
}

// The caller's header lines in curl's form. curl takes "Name:" as "drop the header", and sends
// an empty one when written "Name;".
HeaderList header_list(const std::vector<std::string>& headers) {
  HeaderList list;
  for (const std::string& header : headers) {
    std::string line = header;
    const std::size_t colon = line.find(':');
    if (colon != std::string::npos && trim_ows(std::string_view(line).substr(colon + 1)).empty())
      line = line.substr(0, colon) + ";";
    curl_slist* longer = curl_slist_append(list.get(), line.c_str());
    if (longer == nullptr)
      throw std::bad_alloc();
    (void)list.release();
    list.reset(longer);
  }
  return list;
}

}  // namespace

KeptConnection::KeptConnection() {
  ensure_curl_initialised();
  Multi multi = new_multi();
  // One connection at most: a newer one closes the older at once.
  curl_multi_setopt(multi.get(), CURLMOPT_MAXCONNECTS, 1L);
  handle_ = multi.release();
}

KeptConnection::~KeptConnection() {
  curl_multi_cleanup(static_cast<CURLM*>(handle_));
}

void HeaderHosts::add(std::string_view address) {
  std::string key = text::host_key(address);
  const std::lock_guard lock(mutex_);
  keys_.insert(std::move(key));
}

bool HeaderHosts::contains(std::string_view address) const {
  const std::string key = text::host_key(address);
  const std::lock_guard lock(mutex_);
  return keys_.count(key) != 0;
}

HttpResponse http_get(const std::string& url, const FetchOptions& options) {
  ensure_curl_initialised();
  check_address(url);
  base::throw_if_cancelled(options.cancel);
  const Clock::time_point started = Clock::now();
  Clock::duration queued{0};  // spent in before_request, waiting for the caller's turn

  // Declared before the handles: curl may still call back or report while they are cleaned up,
  // and a hop's turn outlives its connection.
  RequestTurn turn;
  Transfer t(options);
  char error_text[CURL_ERROR_SIZE] = {};
  // The caller's own headers go only to the hops of a trusted host; validators only to their
  // address.
  const std::vector<std::string> validators = validator_lines(options);
  const std::string& validated = options.validators_for.empty() ? url : options.validators_for;
  std::vector<std::string> own_validated = options.headers;
  own_validated.insert(own_validated.end(), validators.begin(), validators.end());
  const HeaderList own_host_headers = header_list(options.headers);
  const HeaderList own_host_validated = header_list(own_validated);
  const HeaderList other_host_validated = header_list(validators);

  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy)
    throw_cannot_start();
  Multi multi = new_multi();
  CURL* h = easy.get();
  configure(h, t, error_text);

  std::string address = url;
  for (long followed = 0;; ++followed) {
    CURLM* hop_multi = multi.get();
    if (options.before_request) {
      // The last hop's connections close (or stay in its turn's kept connection) before its
      // turn goes, so that a caller counting turns per host counts every open connection. A
      // scheme curl refuses gets no request.
      if (followed > 0) {
        multi = new_multi();
        hop_multi = multi.get();
      }
      turn = {};
      if (text::is_web_address(address)) {
        const Clock::time_point asked = Clock::now();
        turn = options.before_request(address);
        queued += Clock::now() - asked;
        if (turn.connection != nullptr)
          hop_multi = static_cast<CURLM*>(turn.connection->handle());
      }
      if (t.cancel_requested())
        throw base::Cancelled{};
    }
    if (options.total_timeout.count() > 0) {
      const auto used =
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started - queued);
      const auto left = options.total_timeout - used;
      if (left.count() <= 0)
        throw TransientFetchError("Operation timed out after " + std::to_string(used.count()) +
                                  " milliseconds");
      set(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    }
    set(h, CURLOPT_URL, address.c_str());
    // Decided on each hop by its own host, so a redirect elsewhere goes without them.
    const bool trusted = options.header_hosts && options.header_hosts->contains(address);
    if (address == validated)
      set(h, CURLOPT_HTTPHEADER, trusted ? own_host_validated.get() : other_host_validated.get());
    else
      set(h, CURLOPT_HTTPHEADER, trusted ? own_host_headers.get() : nullptr);
    t.awaiting_server = false;
    const CURLcode result = drive(hop_multi, h, t);
    if (result != CURLE_OK)
      throw_failure(result, t, error_text);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    char* next = nullptr;
    if (status < 300 || status > 399 ||
        curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &next) != CURLE_OK || next == nullptr)
      break;
    if (options.max_redirects >= 0 && followed >= options.max_redirects)
      throw std::runtime_error("Maximum (" + std::to_string(options.max_redirects) +
                               ") redirects followed");
    address = next;
  }

  HttpResponse response;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
  t.status = response.status;
  if (is_failure_status(response.status))
    throw_status(t);
  char* effective = nullptr;
  if (curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective)
    response.effective_url = effective;
  response.content_type = std::move(t.content_type);
  response.etag = std::move(t.etag);
  response.last_modified = std::move(t.last_modified);
  response.vary = std::move(t.vary);
  response.body = std::move(t.body);
  response.redirects = std::move(t.redirects);
  response.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
  return response;
}

}  // namespace preview
