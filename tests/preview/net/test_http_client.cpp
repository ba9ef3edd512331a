// The HTTP client against real servers on 127.0.0.1: well-behaved ones (cpp-httplib, HTTP and
// HTTPS) and raw sockets that break the protocol on purpose.

#include "preview/net/http_client.h"
#include "support/local_server.h"
#include "support/test_support.h"
#include "text/web_address.h"

#include <brotli/encode.h>
#include <curl/curl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <mutex>
#include <set>
#include <sstream>

using test_support::LocalServer;
using test_support::RawServer;
using testing::AllOf;
using testing::HasSubstr;
using testing::StrEq;
using testing::ThrowsMessage;

namespace {

// The description http_get fails with ("" when it succeeds).
std::string failure_of(const std::string& url, const preview::FetchOptions& options) {
  // The response is thrown away, so a test learns just whether the fetch failed and with which
  // text. The call must be qualified with test_support:: because an unqualified failure_of in here
  // would find this function instead of the helper that takes a callable.
  return test_support::failure_of([&] { preview::http_get(url, options); });
}

// The call that fetches url, for expectations on what it throws.
auto fetching(const std::string& url, const preview::FetchOptions& options) {
  // ThrowsMessage needs something it can call, not the result of a call. url and options are
  // captured by copy because the lambda outlives this function and its callers often pass
  // temporaries, such as server.base_url() + "/go".
  return [url, options] { preview::http_get(url, options); };
}

// A complete HTTP/1.1 reply that closes its connection.
std::string reply(std::string_view status_line, std::string_view headers, std::string_view body) {
  // The caller passes the status line without its line end, but each header with one.
  // reply("HTTP/1.1 200 OK", "", "ok") gives the status line, "Content-Length: 2", "Connection:
  // close", an empty line and then "ok".
  std::string text(status_line);
  text += "\r\n";
  text += headers;
  // The length is that of the bytes as sent, so a compressed body is declared with its compressed
  // size. The doubled line end closes the head; a header appended after this point would be read
  // as body.
  text += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  text += body;
  return text;
}

std::string chunk(std::string_view data) {
  std::ostringstream out;
  // The size goes out in hexadecimal, as chunked coding demands: 600 bytes are announced as "258",
  // 16384 as "4000". Empty data would produce "0" and a blank line, which is the end marker of the
  // whole body, so callers append that marker themselves.
  out << std::hex << data.size() << "\r\n" << data << "\r\n";
  return out.str();
}

// windowBits 31: gzip wrapper, 15: zlib wrapper (what HTTP calls "deflate").
std::string zlib_compress(std::string_view data, int window_bits) {
  // Zeroing the struct leaves the allocator fields null, which makes zlib use its default
  // allocator.
  z_stream z{};
  if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, window_bits, 9, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2");
  // deflateBound needs the initialised stream, since the bound depends on its settings. A buffer
  // of that size lets a single deflate call with Z_FINISH take all the input and finish.
  std::string out(deflateBound(&z, static_cast<uLong>(data.size())), '\0');
  // next_in may be declared as a pointer to non-const data, hence the const_cast; deflate does not
  // write to its input.
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  // total_out belongs to the stream, so it is read before deflateEnd. The return code is looked at
  // after deflateEnd, so the stream's memory is released on the throwing path as well.
  out.resize(z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END)
    throw std::runtime_error("deflate");
  return out;
}

std::string brotli_compress(std::string_view data) {
  std::string out(BrotliEncoderMaxCompressedSize(data.size()), '\0');
  // size is both input and output: it goes in as the buffer's capacity and comes back as the
  // number of bytes written, which the resize below cuts the string down to.
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT,
                             data.size(), reinterpret_cast<const uint8_t*>(data.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data())))
    throw std::runtime_error("BrotliEncoderCompress");
  out.resize(size);
  return out;
}

bool curl_has_brotli() {
  // Asks the libcurl that is loaded at run time, not the headers compiled against. The tests use
  // the answer to decide whether "br" must be offered and whether a brotli body can be decoded.
  return (curl_version_info(CURLVERSION_NOW)->features & CURL_VERSION_BROTLI) != 0;
}

const char* const PAGE = "<html><head><title>Local page</title></head><body>Hello</body></html>";

// Has the signature of a route handler, so it can be registered directly. It ignores the request,
// which is why other handlers may call it with an empty httplib::Request.
void serve_page(const httplib::Request&, httplib::Response& res) {
  res.set_content(PAGE, "text/html; charset=utf-8");
}

}  // namespace

// ---- what we send --------------------------------------------------------------------------

TEST(HttpRequest, SendsOurUserAgentAndNoOtherHeaderOfOurs) {
  // A raw server is used because this test examines the request head as text, line by line,
  // including its line ends.
  RawServer server([](RawServer::Connection& c) { c.send(reply("HTTP/1.1 200 OK", "", "ok")); });
  preview::http_get(server.base_url() + "/page?q=1", test_support::local_fetch_options());

  // This has to be an ASSERT: front() on an empty vector is undefined, so the test must stop here
  // if no request arrived.
  ASSERT_EQ(server.request_heads().size(), 1u);
  std::istringstream head(server.request_heads().front());
  std::string line;
  // getline cuts at the line feed and leaves the carriage return on the string. That is why the
  // expected request line ends in "\r" and why the loop below recognises the blank line after the
  // headers as "\r".
  std::getline(head, line);
  EXPECT_EQ(line, "GET /page?q=1 HTTP/1.1\r");
  // Host, Accept and Accept-Encoding are curl's own; User-Agent is the only one we add.
  const std::set<std::string> allowed{"host", "user-agent", "accept", "accept-encoding"};
  std::string user_agent, accept_encoding;
  while (std::getline(head, line) && line != "\r") {
    const std::string name = line.substr(0, line.find(':'));
    std::string lower = name;
    for (char& ch : lower)
      ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_TRUE(allowed.count(lower)) << "unexpected request header: " << line;
    const std::string value = line.substr(name.size() + 2, line.size() - name.size() - 3);
    if (lower == "user-agent")
      user_agent = value;
    if (lower == "accept-encoding")
      accept_encoding = value;
  }
  EXPECT_EQ(user_agent, preview::USER_AGENT);
  EXPECT_THAT(accept_encoding, HasSubstr("gzip"));
  EXPECT_THAT(accept_encoding, HasSubstr("deflate"));
  // A libcurl without brotli cannot offer it, so "br" is demanded just where the library reports
  // support.
  if (curl_has_brotli()) {
    EXPECT_THAT(accept_encoding, HasSubstr("br"));
  }
}

// ---- redirects and cookies -----------------------------------------------------------------

TEST(HttpRedirect, UserAgentOnEveryHopCookieWithinOneFetchOnly) {
  LocalServer server;
  const std::string https = server.https_base_url();
  // The three routes cross from HTTP to HTTPS and back. Cookies are tied to the host and not to
  // the port, and these carry Path=/ and no Secure attribute, so both are due on the plain HTTP
  // hop to /final.
  server.route("/start", [&](const httplib::Request&, httplib::Response& res) {
    res.set_header("Set-Cookie", "hop=one; Path=/");
    res.set_redirect(https + "/middle", 302);
  });
  server.route("/middle", [&](const httplib::Request&, httplib::Response& res) {
    res.set_header("Set-Cookie", "second=two; Path=/");
    res.set_redirect(server.base_url() + "/final", 301);
  });
  server.route("/final", serve_page);

  const preview::HttpResponse response =
      preview::http_get(server.base_url() + "/start", test_support::local_fetch_options());
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, PAGE);
  EXPECT_EQ(response.content_type, "text/html; charset=utf-8");
  EXPECT_EQ(response.effective_url, server.base_url() + "/final");

  const auto hops = server.requests();
  // Guards the indexing below: a fetch that stopped early would leave fewer than three entries.
  ASSERT_EQ(hops.size(), 3u);
  EXPECT_EQ(hops[0].path, "/start");
  EXPECT_EQ(hops[1].path, "/middle");
  EXPECT_TRUE(hops[1].https);
  EXPECT_EQ(hops[2].path, "/final");
  for (const auto& hop : hops)
    EXPECT_EQ(hop.header("User-Agent"), preview::USER_AGENT) << hop.path;
  EXPECT_EQ(hops[0].header("Cookie"), "");
  EXPECT_EQ(hops[1].header("Cookie"), "hop=one");
  // The two cookies are looked for separately because their order within the Cookie header is not
  // part of what is tested.
  EXPECT_THAT(hops[2].header("Cookie"), HasSubstr("hop=one"));
  EXPECT_THAT(hops[2].header("Cookie"), HasSubstr("second=two"));

  // A new fetch starts without the cookies of the last one.
  server.clear_requests();
  preview::http_get(server.base_url() + "/final", test_support::local_fetch_options());
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_FALSE(server.requests()[0].headers.count("Cookie"));
}

TEST(HttpRedirect, ChainsUpToTheCapAndNoFurther) {
  LocalServer server;
  // /chain/N answers with a redirect to /chain/N-1; /chain/0 is the page.
  for (int n = 0; n <= 6; ++n) {
    // The handler captures n by copy because it runs long after the loop has moved on. The
    // redirect gives just a path, so these hops also cover the resolving of relative locations.
    server.route("/chain/" + std::to_string(n),
                 [n](const httplib::Request&, httplib::Response& res) {
                   if (n == 0)
                     serve_page({}, res);
                   else
                     res.set_redirect("/chain/" + std::to_string(n - 1), 302);
                 });
  }
  server.route("/loop", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("/loop", 302);
  });

  struct Case {
    // cap counts redirects followed, not requests made. /chain/3 with a cap of 3 passes after four
    // requests, /chain/4 with the same cap fails, and a cap of 0 still fetches a page that does
    // not redirect.
    std::string path;
    long cap;
    std::string failure;
  };
  const Case cases[] = {
      {"/chain/0", 0, ""},
      {"/chain/3", 3, ""},
      {"/chain/4", 3, "Maximum (3) redirects followed"},
      {"/chain/1", 0, "Maximum (0) redirects followed"},
      {"/loop", 5, "Maximum (5) redirects followed"},
  };
  for (const Case& c : cases) {
    preview::FetchOptions options = test_support::local_fetch_options();
    options.max_redirects = c.cap;
    // Compares the complete text, so an empty expectation means success and the number in the
    // message has to be the cap that was set.
    EXPECT_EQ(failure_of(server.base_url() + c.path, options), c.failure) << c.path;
  }
}

TEST(HttpRedirect, RefusesEverySchemeButHttpAndHttps) {
  LocalServer server;
  // Stands behind the ftp, gopher and dict targets and would greet a client that came. The check
  // at the end wants no request head recorded here, so the scheme has to be refused before a
  // request goes out.
  RawServer other([](RawServer::Connection& c) { c.send("220 hello\r\n"); });
  const std::string port = std::to_string(other.port());
  const std::string targets[] = {"file:///etc/passwd", "ftp://127.0.0.1:" + port + "/",
                                 "gopher://127.0.0.1:" + port + "/", "dict://127.0.0.1:" + port};
  for (const std::string& target : targets) {
    server.route("/go", [target](const httplib::Request&, httplib::Response& res) {
      res.set_redirect(target, 302);
    });
    const std::string scheme = target.substr(0, target.find(':'));
    SCOPED_TRACE(target);
    EXPECT_THAT(fetching(server.base_url() + "/go", test_support::local_fetch_options()),
                ThrowsMessage<std::runtime_error>(HasSubstr("\"" + scheme + "\" not supported")));
  }
  EXPECT_TRUE(other.request_heads().empty());
}

TEST(HttpRedirect, ARedirectsBodyIsDroppedNotCountedAgainstThePage) {
  const std::string page = "<title>after the redirect</title>";
  RawServer server([&](RawServer::Connection& c) {
    if (c.target() == "/go")
      c.send(reply("HTTP/1.1 302 Found", "Location: /page\r\n", std::string(4096, 'r')));
    else
      c.send(reply("HTTP/1.1 200 OK", "Content-Type: text/html\r\n", page));
  });
  preview::FetchOptions options = test_support::local_fetch_options();
  // The limit lies between the two bodies: the redirect's 4096 bytes would break it, the page's 33
  // bytes fit. The fetch succeeds just if the first body is not counted.
  options.max_body_bytes = 1024;
  const preview::HttpResponse response = preview::http_get(server.base_url() + "/go", options);
  EXPECT_EQ(response.body, page);
  ASSERT_EQ(response.redirects.size(), 1u);
  // An entry holds the address that answered with the redirect and its status, not the address it
  // pointed to. The final page adds no entry, hence a single one for two requests.
  EXPECT_EQ(response.redirects[0], (preview::RedirectHop{server.base_url() + "/go", 302}));
}

TEST(HttpRedirect, EveryRequestIsAnnouncedAndItsTokenHeldUntilItsResponseIsRead) {
  LocalServer server;
  RawServer other([](RawServer::Connection& c) { c.send("220 hello\r\n"); });
  std::mutex mutex;
  std::vector<std::string> events;  // "ask", "serve" and "release", with the request's path
  // Handlers run on the server's threads while before_request and the token's deleter are called
  // from the fetch, so the list they share is written under the mutex.
  const auto note = [&](const std::string& event) {
    const std::lock_guard lock(mutex);
    events.push_back(event);
  };
  const std::string ftp = "ftp://127.0.0.1:" + std::to_string(other.port()) + "/";
  server.route("/a", [&](const httplib::Request&, httplib::Response& res) {
    // Noted before the response is filled in, so a "release" that follows it in the list cannot
    // have come before the request reached the server.
    note("serve /a");
    res.set_redirect("/b", 302);
  });
  server.route("/b", [&](const httplib::Request&, httplib::Response& res) {
    note("serve /b");
    res.set_redirect(server.https_base_url() + "/c", 301);
  });
  server.route("/c", [&](const httplib::Request& req, httplib::Response& res) {
    note("serve /c");
    serve_page(req, res);
  });
  server.route("/to-ftp", [&](const httplib::Request&, httplib::Response& res) {
    note("serve /to-ftp");
    res.set_redirect(ftp, 302);
  });

  preview::FetchOptions options = test_support::local_fetch_options();
  std::vector<std::string> asked;
  options.before_request = [&](const std::string& url) {
    asked.push_back(url);
    const std::string path = url.substr(url.rfind('/'));
    note("ask " + path);
    // A shared_ptr runs its deleter even when it holds a null pointer, so this token owns nothing
    // and merely records when its last copy goes. path is captured by copy because it is a local
    // of the callback, which has returned by then.
    return preview::RequestTurn{
        std::shared_ptr<void>(nullptr, [&note, path](void*) { note("release " + path); })};
  };

  struct Case {
    std::string path;
    long cap;
    std::vector<std::string> asked;  // the addresses before_request is called with
    // The order is the point of the test: each "release" stands before the next "ask", so a
    // request's token is given up before the following hop is announced.
    std::vector<std::string> events;
    std::string failure;
  };
  const std::string http = server.base_url();
  const std::string https = server.https_base_url();
  const Case cases[] = {
      {"/a",
       2,
       {http + "/a", http + "/b", https + "/c"},
       {"ask /a", "serve /a", "release /a", "ask /b", "serve /b", "release /b", "ask /c",
        "serve /c", "release /c"},
       ""},
      // No request goes beyond the cap, nor to a scheme that is refused.
      {"/a",
       1,
       {http + "/a", http + "/b"},
       {"ask /a", "serve /a", "release /a", "ask /b", "serve /b", "release /b"},
       "Maximum (1) redirects followed"},
      {"/to-ftp",
       2,
       {http + "/to-ftp"},
       {"ask /to-ftp", "serve /to-ftp", "release /to-ftp"},
       "\"ftp\" not supported"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " at most " + std::to_string(c.cap));
    // Both lists and options are shared by all the cases, so they are reset before each fetch.
    asked.clear();
    events.clear();
    options.max_redirects = c.cap;
    const std::string failure = failure_of(http + c.path, options);
    // Success needs a comparison of its own: HasSubstr("") matches any text, so an empty
    // expectation would let every failure through.
    if (c.failure.empty())
      EXPECT_EQ(failure, "");
    else
      EXPECT_THAT(failure, HasSubstr(c.failure));
    EXPECT_EQ(asked, c.asked);
    EXPECT_EQ(events, c.events);
  }
  EXPECT_TRUE(other.request_heads().empty());
}

TEST(HttpConnection, AKeptConnectionCarriesTheNextFetchAndNothingElse) {
  LocalServer server;
  server.route("/cookie", [&](const httplib::Request&, httplib::Response& res) {
    res.set_header("Set-Cookie", "visit=1; Path=/");
    serve_page(httplib::Request{}, res);
  });
  server.route("/page", serve_page);
  server.route("/elsewhere", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(server.https_base_url() + "/page", 302);
  });
  // Declared before the options whose callback hands out its address, so it is still alive
  // whenever a fetch uses it.
  preview::KeptConnection kept;
  preview::FetchOptions keeping = test_support::local_fetch_options();
  keeping.before_request = [&](const std::string& url) {
    // Only the plain HTTP side has a kept connection: the HTTPS hop gets one of its own.
    return preview::RequestTurn{nullptr, url.rfind(server.base_url(), 0) == 0 ? &kept : nullptr};
  };
  preview::FetchOptions closing = test_support::local_fetch_options();
  closing.before_request = [](const std::string&) { return preview::RequestTurn{}; };

  // remote_port is the client's end of the connection. Requests that arrive from the same port
  // came over one connection, which is how the checks below tell a reused connection from a new
  // one.
  const auto ports = [&] {
    std::vector<int> result;
    for (const test_support::ReceivedRequest& request : server.requests())
      result.push_back(request.remote_port);
    return result;
  };
  for (const char* path : {"/cookie", "/page", "/page"})
    preview::http_get(server.base_url() + path, keeping);
  const std::vector<int> kept_ports = ports();
  ASSERT_EQ(kept_ports.size(), 3u);
  EXPECT_EQ(kept_ports[1], kept_ports[0]);
  EXPECT_EQ(kept_ports[2], kept_ports[0]);
  // The connection is kept, not the fetch: the cookie of the first stays with it.
  EXPECT_EQ(server.requests()[1].header("Cookie"), "");

  // A hop elsewhere goes on its own connection; the kept one is still there afterwards.
  server.clear_requests();
  preview::http_get(server.base_url() + "/elsewhere", keeping);
  preview::http_get(server.base_url() + "/page", keeping);
  // Three requests are expected from two fetches: /elsewhere, its HTTPS redirect target and /page.
  // The first and the last must show the old port, so the hop between them neither used nor closed
  // the kept connection.
  const std::vector<int> after = ports();
  ASSERT_EQ(after.size(), 3u);
  EXPECT_TRUE(server.requests()[1].https);
  EXPECT_EQ(after[0], kept_ports[0]);
  EXPECT_EQ(after[2], kept_ports[0]);

  // Without one, every fetch opens and closes its own.
  server.clear_requests();
  for (int i = 0; i < 3; ++i)
    preview::http_get(server.base_url() + "/page", closing);
  const std::vector<int> own = ports();
  ASSERT_EQ(own.size(), 3u);
  // A set drops duplicates, so a size of 3 means three different ports. The count below then makes
  // sure that none of them is the kept connection's.
  EXPECT_EQ(std::set<int>(own.begin(), own.end()).size(), 3u);
  EXPECT_EQ(std::count(own.begin(), own.end(), kept_ports[0]), 0);
}

// ---- status ----------------------------------------------------------------------------------

TEST(HttpStatus, FailsFrom400To599NamingCodeAndReason) {
  struct Case {
    std::string status_line;
    // Compared with the complete message. The cases sit on both sides of the boundaries: 399
    // passes, 400 and 599 fail. A phrase sent by the server is repeated as it stands, and
    // "HTTP/1.1 410" without one gets the standard "Gone".
    std::string failure;  // "" for success
  };
  const Case cases[] = {
      {"HTTP/1.1 200 OK", ""},
      {"HTTP/1.1 204 No Content", ""},
      {"HTTP/1.1 302 Found", ""},  // no Location: nothing to follow, accepted as it is
      {"HTTP/1.1 399 Unusual", ""},
      {"HTTP/1.1 400 Bad Request", "HTTP 400 Bad Request"},
      {"HTTP/1.1 404 Not Found", "HTTP 404 Not Found"},
      {"HTTP/1.1 404 Page Went Fishing", "HTTP 404 Page Went Fishing"},
      {"HTTP/1.1 410", "HTTP 410 Gone"},  // no reason phrase of its own
      {"HTTP/1.1 503 Service Unavailable", "HTTP 503 Service Unavailable"},
      {"HTTP/1.1 599 Whatever Else", "HTTP 599 Whatever Else"},
  };
  for (const Case& c : cases) {
    // A 204 response must not carry a body, so it is given an empty one. The spaces around the
    // number keep the search to the status code itself.
    const std::string body = c.status_line.find(" 204 ") != std::string::npos ? "" : "body";
    // The handler refers to c and body by reference. Both are declared before the server, so they
    // outlast it, and each case gets a server of its own.
    RawServer server(
        [&](RawServer::Connection& conn) { conn.send(reply(c.status_line, "", body)); });
    EXPECT_EQ(failure_of(server.base_url() + "/", test_support::local_fetch_options()), c.failure)
        << c.status_line;
  }
}

TEST(HttpStatus, ReasonAndContentTypeComeFromTheFinalResponse) {
  // The three responses differ in what a stale value would show: the first declares koi8-r, the
  // second no content type at all, the third ISO-8859-1. Any other path gets a 404, which would
  // make the fetch throw.
  RawServer server([](RawServer::Connection& c) {
    if (c.target() == "/first")
      c.send(reply("HTTP/1.1 301 Moved Permanently",
                   "Location: /second\r\nContent-Type: text/plain; charset=koi8-r\r\n", "moved"));
    else if (c.target() == "/second")
      c.send(reply("HTTP/1.1 302 Found", "Location: /third\r\n", ""));
    else if (c.target() == "/third")
      c.send(reply("HTTP/1.1 200 Fine", "Content-Type: text/html; charset=ISO-8859-1\r\n", "x"));
    else
      c.send(reply("HTTP/1.1 404", "Content-Type: text/html\r\n", "<title>gone</title>"));
  });
  const preview::HttpResponse ok =
      preview::http_get(server.base_url() + "/first", test_support::local_fetch_options());
  EXPECT_EQ(ok.content_type, "text/html; charset=ISO-8859-1");
  EXPECT_EQ(ok.body, "x");

  // A redirect to a missing page: the reason must not be the redirect's.
  RawServer to_missing([](RawServer::Connection& c) {
    // The 301 has a reason phrase and the 404 has none. Were the phrase carried over from the
    // earlier hop, the message would read "HTTP 404 Moved Permanently" in place of the standard
    // "Not Found".
    if (c.target() == "/a")
      c.send(reply("HTTP/1.1 301 Moved Permanently", "Location: /b\r\n", ""));
    else
      c.send(reply("HTTP/1.1 404", "", "<title>gone</title>"));
  });
  EXPECT_THAT(fetching(to_missing.base_url() + "/a", test_support::local_fetch_options()),
              ThrowsMessage<preview::HttpStatusError>(StrEq("HTTP 404 Not Found")));
}

TEST(HttpStatus, FailureStatusDoesNotWaitForItsBody) {
  // The body is declared but never sent: reading it would end in a time-out instead.
  RawServer server([](RawServer::Connection& c) {
    // Just the 7 bytes of "partial" arrive out of 5000 declared, and the pause then holds the
    // connection open, so the client sees neither the rest nor an end.
    c.send("HTTP/1.1 500 Internal Server Error\r\nContent-Length: 5000\r\n\r\npartial");
    c.pause(std::chrono::seconds(30));
  });
  preview::FetchOptions options = test_support::local_fetch_options();
  options.wait_timeout = std::chrono::seconds(1);
  EXPECT_THAT(fetching(server.base_url() + "/", options),
              ThrowsMessage<preview::HttpStatusError>(StrEq("HTTP 500 Internal Server Error")));
}

// ---- content codings and size limits --------------------------------------------------------

TEST(HttpBody, UndoesContentCodings) {
  std::string page;
  for (int i = 0; i < 200; ++i)
    page += "<p>paragraph " + std::to_string(i) + " of a compressible page</p>\n";
  struct Case {
    std::string coding;
    std::string encoded;
  };
  // Each coding must give back the same page. "identity" means the body is sent as it is, so it
  // checks that a declared coding with nothing to undo is accepted too.
  std::vector<Case> cases = {
      {"gzip", zlib_compress(page, 31)}, {"deflate", zlib_compress(page, 15)}, {"identity", page}};
  if (curl_has_brotli())
    cases.push_back({"br", brotli_compress(page)});
  for (const Case& c : cases) {
    RawServer server([&](RawServer::Connection& conn) {
      conn.send(reply("HTTP/1.1 200 OK", "Content-Encoding: " + c.coding + "\r\n", c.encoded));
    });
    EXPECT_EQ(preview::http_get(server.base_url() + "/", test_support::local_fetch_options()).body,
              page)
        << c.coding;
  }
  // Comes last so that the other codings have been checked by then; a failure among them is still
  // reported as a failure. The skip makes it visible that brotli was not covered.
  if (!curl_has_brotli())
    GTEST_SKIP() << "this libcurl was built without brotli";
}

TEST(HttpBody, SizeLimitHoldsForTheDecodedBody) {
  preview::FetchOptions options = test_support::local_fetch_options();
  // 64 << 10 is 65536 bytes. A body of exactly that size must pass and one of 65537 must fail, so
  // the limit itself is still allowed.
  options.max_body_bytes = 64u << 10;
  const std::string exact(options.max_body_bytes, 'a');
  const std::string over(options.max_body_bytes + 1, 'a');
  const std::string bomb = zlib_compress(std::string(10u << 20, '\0'), 31);  // 10 MiB of zeros
  // Makes sure the compressed body is under the limit on its own. The "gzip bomb" case can then
  // fail only because of the decoded size, not because of its declared length.
  ASSERT_LT(bomb.size(), options.max_body_bytes);

  struct Case {
    std::string name;
    std::string response;
    bool fits;
  };
  // The chunked case at the limit splits its body into 600 and 64936 bytes, which add up to 65536,
  // so the count has to run across chunks. Chunked responses declare no total, so there the limit
  // has to be applied while data comes in.
  const Case cases[] = {
      {"declared length at the limit", reply("HTTP/1.1 200 OK", "", exact), true},
      {"declared length over the limit", reply("HTTP/1.1 200 OK", "", over), false},
      {"chunked at the limit",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk(exact.substr(0, 600)) +
           chunk(exact.substr(600)) + "0\r\n\r\n",
       true},
      {"chunked over the limit",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk(over) + "0\r\n\r\n", false},
      {"gzip bomb", reply("HTTP/1.1 200 OK", "Content-Encoding: gzip\r\n", bomb), false},
  };
  for (const Case& c : cases) {
    RawServer server([&](RawServer::Connection& conn) { conn.send(c.response); });
    EXPECT_EQ(failure_of(server.base_url() + "/", options),
              c.fits ? "" : "Response larger than the 64 KiB limit")
        << c.name;
  }
}

TEST(HttpBody, DefaultLimitIsTheTenMebibytePageLimit) {
  // One byte more than 10 MiB: 10485760 + 1.
  const std::string big((10u << 20) + 1, 'x');
  RawServer server([&](RawServer::Connection& c) { c.send(reply("HTTP/1.1 200 OK", "", big)); });
  // Built directly and not through local_fetch_options(), so that the limit under test is the
  // default of FetchOptions and not a value set for tests.
  preview::FetchOptions options;  // the program's own limits
  EXPECT_THAT(fetching(server.base_url() + "/", options),
              ThrowsMessage<std::runtime_error>(StrEq("Response larger than the 10 MiB limit")));
}

// ---- certificates ----------------------------------------------------------------------------

TEST(HttpTls, VerifiesChainAndHostName) {
  LocalServer good;
  good.route("/", serve_page);
  EXPECT_EQ(
      preview::http_get(good.https_base_url() + "/", test_support::local_fetch_options()).body,
      PAGE);

  // Our private authority is not among the system's roots.
  preview::FetchOptions system_roots = test_support::local_fetch_options();
  // With no file named, the system's roots are what is left to check against. The same server was
  // accepted just above, so the failure comes from the missing authority alone.
  system_roots.ca_file.clear();
  EXPECT_THAT(fetching(good.https_base_url() + "/", system_roots),
              ThrowsMessage<std::runtime_error>(HasSubstr("SSL certificate problem")));

  // A valid certificate, but for another host name.
  LocalServer other(LocalServer::Certificate::other_host);
  other.route("/", serve_page);
  EXPECT_THAT(
      fetching(other.https_base_url() + "/", test_support::local_fetch_options()),
      ThrowsMessage<std::runtime_error>(AllOf(HasSubstr("127.0.0.1"), HasSubstr("subject name"))));
  // The certificate is checked during the handshake, before any HTTP request goes out. So the
  // wrong host sees no request, and the first server still counts just the one from the successful
  // fetch.
  EXPECT_TRUE(other.requests().empty());
  EXPECT_EQ(good.requests().size(), 1u);
}

// ---- unusable addresses ----------------------------------------------------------------------

TEST(HttpAddress, RefusesWhatItCannotUse) {
  LocalServer server;
  server.route("/page", serve_page);
  const std::string host_port = server.base_url().substr(std::string("http://").size());
  struct Case {
    std::string url;
    std::string failure;
  };
  // Two inputs look alike but differ: "localhost:port/page" counts as having no scheme,
  // "mailto:..." as having an unsupported one. The no-break space (C2 A0) and the next-line
  // character (C2 85) are written in UTF-8. Their literals are split before "b" because b is a
  // hexadecimal digit and would otherwise be taken into the escape.
  const Case cases[] = {
      {"", "No scheme"},
      {"example.com", "No scheme"},
      // Would be fetched if a scheme were guessed: the server is up.
      {host_port + "/page", "No scheme"},
      {"localhost:" + host_port.substr(host_port.find(':') + 1) + "/page", "No scheme"},
      {" " + server.base_url() + "/page", "No scheme"},
      {"ftp://" + host_port + "/", "Unsupported scheme \"ftp\""},
      {"file:///etc/passwd", "Unsupported scheme \"file\""},
      {"gopher://" + host_port + "/", "Unsupported scheme \"gopher\""},
      // A scheme without "//" is still a scheme.
      {"javascript:alert(1)", "Unsupported scheme \"javascript\""},
      {"mailto:someone@example.org", "Unsupported scheme \"mailto\""},
      {"example.org/x", "No scheme"},
      {"http://exa mple.com/", "Malformed address: Bad hostname"},
      {"http://[::1/", "Malformed address"},
      {"http://", "Malformed address: No host part in the URL"},
      {"http://127.0.0.1:99999/", "Malformed address"},
      {server.base_url() + "/page ", "Malformed address"},
      {server.base_url() + "/a\tb", "Malformed address"},
      // Addresses curl's parser would take, refused by the one rule for page addresses.
      {server.base_url() + "/a\xC2\xA0"
                           "b",
       "Malformed address: no host, or white space"},
      {server.base_url() + "/a\xC2\x85"
                           "b",
       "Malformed address: no host, or white space"},
  };
  for (const Case& c : cases)
    EXPECT_THAT(fetching(c.url, test_support::local_fetch_options()),
                ThrowsMessage<std::runtime_error>(HasSubstr(c.failure)))
        << '"' << c.url << '"';
  // The server is running and knows /page, so an empty list shows that the addresses were refused
  // before any request was made.
  EXPECT_TRUE(server.requests().empty());
  // The scheme is matched without regard to case, as in any address.
  EXPECT_EQ(failure_of("HTTP://" + host_port + "/page", test_support::local_fetch_options()), "");
}

TEST(HttpAddress, RefusedConnectionFails) {
  int port = 0;
  {
    // Lives just long enough to be given a free port. Once the block ends the server is gone, so a
    // connection to that port is refused at once instead of timing out.
    RawServer closed([](RawServer::Connection&) {});
    port = closed.port();
  }
  EXPECT_THAT(fetching("http://127.0.0.1:" + std::to_string(port) + "/",
                       test_support::local_fetch_options()),
              ThrowsMessage<std::runtime_error>(HasSubstr("Failed to connect")));
}

// ---- connecting ------------------------------------------------------------------------------

namespace {

// A listener whose accept queue is full and never drained: the kernel drops further connection
// attempts, so connecting to it hangs as it does to an unreachable host.
class FullBacklog {
 public:
  FullBacklog() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    // sin_port stays 0 from the initialisation, which lets the kernel pick a free port.
    // getsockname then writes the chosen one back into addr, where both port_ and the connections
    // below take it from.
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 0) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      throw std::runtime_error("FullBacklog: cannot listen");
    port_ = ntohs(addr.sin_port);
    // Three attempts are more than a backlog of 0 holds. The sockets are non-blocking, so connect
    // returns at once even when the queue is already full, and its result is not needed: an
    // attempt may complete or stay pending.
    for (int i = 0; i < 3; ++i) {
      const int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      ::connect(filler, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      // Kept open until the destructor, since closing them early would end the connections that
      // fill the queue.
      fillers_.push_back(filler);
    }
  }
  ~FullBacklog() {
    for (int fd : fillers_)
      ::close(fd);
    ::close(listener_);
  }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int listener_ = -1;
  int port_ = 0;
  std::vector<int> fillers_;
};

}  // namespace

TEST(HttpConnect, ConnectTimeOutCoversTcpAndTlsSetUp) {
  // The expected texts tell the limits apart: the wait limit reports that "the server sent
  // nothing", as the tests of silent servers show, while these two failures name a connection
  // time-out.
  preview::FetchOptions options = test_support::local_fetch_options();
  options.connect_timeout = std::chrono::seconds(1);
  // Shorter than the connect time-out: it must not apply before a request is out.
  options.wait_timeout = std::chrono::milliseconds(300);

  FullBacklog unreachable;
  EXPECT_THAT(fetching(unreachable.base_url() + "/", options),
              ThrowsMessage<std::runtime_error>(HasSubstr("Timeout was reached")));

  // TCP connects, but the TLS handshake is never answered.
  RawServer silent([](RawServer::Connection& c) { c.pause(std::chrono::seconds(30)); });
  // An https address on a server that does not speak TLS: the TCP connection succeeds, then the
  // client waits for a handshake reply. It must end after the connect time-out of 1 second, well
  // before the 30 seconds of silence.
  const std::string https_url = "https://127.0.0.1:" + std::to_string(silent.port()) + "/";
  EXPECT_THAT(fetching(https_url, options),
              ThrowsMessage<std::runtime_error>(StrEq("SSL connection timeout")));
}

// ---- hostile servers -------------------------------------------------------------------------

TEST(HttpHostile, EveryMisbehaviourEndsInAReadableFailure) {
  struct Case {
    std::string name;
    RawServer::Behaviour behaviour;
    std::string failure;
  };
  // Has no blank line at the end, so the head is still open. Each case either adds headers and
  // closes it, or leaves it open on purpose.
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n";
  const Case cases[] = {
      {"HTTP/0.9 answer",
       [](RawServer::Connection& c) { c.send("<html><title>old</title></html>"); },
       "Received HTTP/0.9 when not allowed"},
      {"garbage answer",
       [](RawServer::Connection& c) {
         // The text contains a zero byte after its first three bytes, so a plain C string would
         // end there. The string_view is given the array's size minus 1, which leaves out just the
         // terminator.
         static constexpr char garbage[] = "\x16\x03\x01\x00\xff garbage\r\n\r\n";
         c.send(std::string_view(garbage, sizeof garbage - 1));
       },
       "Received HTTP/0.9 when not allowed"},
      {"header flood",
       [&](RawServer::Connection& c) {
         if (!c.send(head))
           return;
         const std::string line = "X-Flood: " + std::string(1000, 'f') + "\r\n";
         // send gives false once it can no longer deliver, so the loop runs until the client gives
         // up and closes. Without a limit on the client's side it would go on until the
         // whole-fetch time-out.
         while (c.send(line)) {
         }
       },
       "Too large response headers"},
      {"one endless header line",
       [&](RawServer::Connection& c) {
         if (!c.send(head + "X-Long: "))
           return;
         // The line gets no line end, so a limit that counted finished header lines would not stop
         // it.
         const std::string part(4096, 'l');
         while (c.send(part)) {
         }
       },
       "Response headers too large"},
      {"huge Content-Length, no body",
       [&](RawServer::Connection& c) {
         // No body byte follows, so waiting for one would end in the 1 second time-out. The size
         // message shows that the declared length is enough for refusal.
         c.send(head + "Content-Length: 99999999999999\r\n\r\n");
         c.pause(std::chrono::seconds(30));
       },
       "Response larger than the 10 MiB limit"},
      {"connection closed mid-body",
       [&](RawServer::Connection& c) {
         // 1000 bytes are declared and 100 sent before the behaviour returns and the connection
         // closes, which gives the 900 in the expected text.
         c.send(head + "Content-Length: 1000\r\n\r\n" + std::string(100, 'x'));
       },
       "transfer closed with 900 bytes remaining to read"},
      {"connection reset mid-body",
       [&](RawServer::Connection& c) {
         c.send(head + "Content-Length: 1000\r\n\r\n" + std::string(100, 'x'));
         // Gives the client time to read the head and the first 100 bytes, so that the reset falls
         // in the middle of the body.
         c.pause(std::chrono::milliseconds(200));
         c.reset();
       },
       "Connection reset by peer"},
      {"never-ending body",
       [&](RawServer::Connection& c) {
         if (!c.send(head + "Transfer-Encoding: chunked\r\n\r\n"))
           return;
         // Made once and sent repeatedly. 640 chunks of 16384 bytes are exactly 10 MiB, so the
         // next one goes past the limit, and no length was declared that could have been refused
         // earlier.
         const std::string data = chunk(std::string(16384, 'n'));
         while (c.send(data)) {
         }
       },
       "Response larger than the 10 MiB limit"},
      {"silent after accepting",
       [](RawServer::Connection& c) { c.pause(std::chrono::seconds(30)); },
       "Operation timed out: the server sent nothing for 1 second"},
      {"silent after the head",
       [&](RawServer::Connection& c) {
         c.send(head + "Content-Length: 1000\r\n\r\nsome");
         c.pause(std::chrono::seconds(30));
       },
       "Operation timed out: the server sent nothing for 1 second"},
      {"one byte every 0.4 s",  // never a long wait, so only the whole-fetch bound stops it
       [&](RawServer::Connection& c) {
         if (!c.send(head + "Content-Length: 1000\r\n\r\n"))
           return;
         // In the 2.5 seconds of the whole fetch about six of the 1000 declared bytes arrive. Each
         // gap of 0.4 seconds is under the 1 second wait limit, which therefore does not fire.
         while (c.pause(std::chrono::milliseconds(400)) && c.send("x")) {
         }
       },
       "Operation timed out after"},
  };
  preview::FetchOptions options = test_support::local_fetch_options();
  options.wait_timeout = std::chrono::seconds(1);
  // Longer than the wait limit, so a silent server is reported by the wait limit after 1 second,
  // and longer than several of the 0.4 second gaps, so the slow sender is reported by this one.
  options.total_timeout = std::chrono::milliseconds(2500);
  for (const Case& c : cases) {
    RawServer server(c.behaviour);
    SCOPED_TRACE(c.name);
    EXPECT_THAT(fetching(server.base_url() + "/", options),
                ThrowsMessage<std::runtime_error>(HasSubstr(c.failure)));
  }
}

// ---- cancelling ------------------------------------------------------------------------------

TEST(HttpCancel, FlagAbortsTheFetch) {
  RawServer server([](RawServer::Connection& c) {
    c.send("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nstart");
    c.pause(std::chrono::seconds(60));
  });
  preview::FetchOptions options = test_support::local_fetch_options();
  // Far beyond the test's patience: only the flag can end this fetch with Cancelled.
  options.wait_timeout = std::chrono::seconds(60);
  options.total_timeout = std::chrono::seconds(60);
  // Starts raised, so the first fetch must notice it before sending anything. options holds just
  // the address of the flag, and the test changes it later while a fetch is running.
  std::atomic<bool> cancel{true};
  options.cancel = &cancel;
  EXPECT_THROW(preview::http_get(server.base_url() + "/", options), base::Cancelled);
  EXPECT_TRUE(server.request_heads().empty());  // nothing was sent

  cancel = false;
  // Runs on a thread of its own because http_get blocks, while this thread has to raise the flag
  // in the middle of the transfer.
  auto fetch =
      std::async(std::launch::async, [&] { preview::http_get(server.base_url() + "/", options); });
  // The first fetch left the list empty, so a head in it belongs to the second one. Waiting for it
  // makes sure the flag is raised after the request went out, not before the start as in the first
  // half.
  while (server.request_heads().empty())
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  cancel = true;
  // get() rethrows here what http_get threw on the other thread.
  EXPECT_THROW(fetch.get(), base::Cancelled);
}

// Which failures the runner may try again, and which headers go on which hop.
namespace {

using test_support::RawServer;

// What http_get threw for url: "transient", "status" or "other", with the status error's
// Retry-After.
std::string failure_kind(const std::string& url, std::string* retry_after = nullptr) {
  // The more specific types are caught ahead of std::exception, which would otherwise take them
  // too. The wait limit of 1 second keeps the case of the silent server short. "none" comes back
  // when nothing was thrown.
  preview::FetchOptions options = test_support::local_fetch_options();
  options.wait_timeout = std::chrono::seconds(1);
  try {
    preview::http_get(url, options);
  } catch (const preview::TransientFetchError&) {
    return "transient";
  } catch (const preview::HttpStatusError& e) {
    // Written for a status error alone; in the other cases the caller's string stays as it was,
    // which the test below uses to expect "" there.
    if (retry_after != nullptr)
      *retry_after = e.retry_after;
    return "status";
  } catch (const std::exception&) {
    return "other";
  }
  return "none";
}

}  // namespace

TEST(HttpFailures, ResetsAndTimeOutsAreToldFromOtherFailures) {
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n";
  struct Case {
    const char* name;
    RawServer::Behaviour behaviour;
    const char* kind;
  };
  // A connection that broke or went silent counts as transient, whether or not part of the answer
  // had arrived. An answer that came but cannot be used is "status" or "other".
  const Case cases[] = {
      {"reset before any answer", [](RawServer::Connection& c) { c.reset(); }, "transient"},
      {"closed before any answer", [](RawServer::Connection&) {}, "transient"},
      {"reset mid-body",
       [&](RawServer::Connection& c) {
         c.send(head + "Content-Length: 1000\r\n\r\n" + std::string(100, 'x'));
         c.pause(std::chrono::milliseconds(200));
         c.reset();
       },
       "transient"},
      {"closed mid-body",
       [&](RawServer::Connection& c) {
         c.send(head + "Content-Length: 1000\r\n\r\n" + std::string(100, 'x'));
       },
       "transient"},
      {"silent", [](RawServer::Connection& c) { c.pause(std::chrono::seconds(30)); }, "transient"},
      {"429",
       [](RawServer::Connection& c) {
         c.send("HTTP/1.1 429 Too Many Requests\r\nRetry-After: 120\r\nContent-Length: 0\r\n\r\n");
       },
       "status"},
      {"HTTP/0.9", [](RawServer::Connection& c) { c.send("<html></html>"); }, "other"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server(c.behaviour);
    std::string retry_after;
    EXPECT_EQ(failure_kind(server.base_url() + "/", &retry_after), c.kind);
    // kind is a C string, so it is turned into a std::string to compare the text and not the
    // pointers. Retry-After is handed on as the text that was sent, not as a number.
    EXPECT_EQ(retry_after, std::string(c.kind) == "status" ? "120" : "");
  }
  // A refused connection: nothing listens on a port just freed.
  std::string closed_port;
  {
    RawServer gone([](RawServer::Connection&) {});
    closed_port = gone.base_url();
  }
  // A refused connection is kept apart from the broken ones above: it must not be reported as
  // transient.
  EXPECT_EQ(failure_kind(closed_port + "/"), "other");
}

TEST(HttpHeaders, GoOnTheHopsOfTrustedHostsOnly) {
  RawServer elsewhere([](RawServer::Connection& c) {
    c.send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
  });
  RawServer own([&](RawServer::Connection& c) {
    // Sends /away on to the other server, so one fetch touches both hosts and the headers have to
    // be decided hop by hop.
    if (c.target() == "/away")
      c.send("HTTP/1.1 302 Found\r\nLocation: " + elsewhere.base_url() +
             "/there\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    else
      c.send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
  });
  preview::FetchOptions options = test_support::local_fetch_options();
  // libcurl reads a header line with nothing after its colon as an order to leave that header out.
  // The check for "X-Empty:" below therefore requires http_get to get the empty header sent all
  // the same.
  options.headers = {"X-Key: v1", "X-Empty:"};
  options.user_agent = "Tester/3";
  // The address added next differs from base_url() in the case of its scheme, a user name, a path
  // and the short form 127.1 for 127.0.0.1. The headers are still expected, so the comparison
  // cannot be one of plain text.
  const auto trusted = std::make_shared<preview::HeaderHosts>();
  // Another spelling of the same host and port is the same host.
  trusted->add("HTTP://user@127.1:" + std::to_string(own.port()) + "/elsewhere");
  options.header_hosts = trusted;
  preview::http_get(own.base_url() + "/page", options);
  preview::http_get(own.base_url() + "/away", options);
  // Meant for another host: the address asked for does not get them.
  const auto other = std::make_shared<preview::HeaderHosts>();
  // The list now names just the other server, while the request goes to this one, so a non-empty
  // list alone must not release the headers.
  other->add(elsewhere.base_url());
  options.header_hosts = other;
  preview::http_get(own.base_url() + "/page", options);
  // None trusted: none get them.
  options.header_hosts = nullptr;
  preview::http_get(elsewhere.base_url() + "/page", options);

  const std::vector<std::string> heads = own.request_heads();
  // This server is asked three times: /page and /away while it is listed, then /page while just
  // the other one is. The first two heads must carry the headers and the third must not.
  ASSERT_EQ(heads.size(), 3u);
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(heads[i]);
    EXPECT_THAT(heads[i], testing::HasSubstr("\r\nX-Key: v1\r\n"));
    EXPECT_THAT(heads[i], testing::HasSubstr("\r\nX-Empty:"));
    EXPECT_THAT(heads[i], testing::HasSubstr("\r\nUser-Agent: Tester/3\r\n"));
  }
  EXPECT_THAT(heads[2], testing::Not(testing::HasSubstr("X-Key")));
  // One request came through the redirect to /there and one directly to /page with no list set.
  // Neither may show the key.
  ASSERT_EQ(elsewhere.request_heads().size(), 2u);
  for (const std::string& head : elsewhere.request_heads()) {
    EXPECT_THAT(head, testing::Not(testing::HasSubstr("X-Key")));
    // The user agent is not bound to the list of hosts: it is expected here too, where the other
    // headers are withheld.
    EXPECT_THAT(head, testing::HasSubstr("\r\nUser-Agent: Tester/3\r\n"));
  }
}
