#pragma once
// Real servers on 127.0.0.1 for tests that fetch over the network, each on a port chosen by the
// operating system, and the certificates they present.
//
//   test_support::LocalServer server;                       // HTTP and HTTPS, started at once
//   server.serve("/page", "<title>Hi</title>");              // HTML, 200
//   server.serve("/gone", "", "text/plain", 404);
//   server.route("/moved", [](const httplib::Request&, httplib::Response& res) {
//     res.set_redirect("/page", 301);                       // any other reply
//   });
//   http_get(server.base_url() + "/page", test_support::local_fetch_options());
//   http_get(server.https_base_url() + "/page", test_support::local_fetch_options());
//   server.requests();                                      // what arrived, with headers
//
//   test_support::RawServer raw([](test_support::RawServer::Connection& c) {
//     c.send("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\npartial");
//     c.reset();                                            // peer sees a connection reset
//   });
//
// Note: cpp-httplib compresses text bodies (gzip or br) when the client offers them; serve bodies
// that must arrive byte for byte, or that carry their own Content-Encoding, from a RawServer.

#include "preview/net/fetch_limits.h"

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace test_support {

// One request as the server received it (header names compare case-insensitively).
struct ReceivedRequest {
  bool https = false;
  std::string method;
  std::string path;  // without the query
  httplib::Headers headers;
  int remote_port = 0;  // the client's end of the connection: one for each connection

  // The value of header `name`, "" when absent.
  std::string header(const std::string& name) const;
};

// Certificates made once per test process in a temporary folder (removed at exit): a private
// certificate authority and two leaves it signed, one for 127.0.0.1/localhost and one for
// OTHER_HOST_NAME only.
struct TestCertificates {
  static constexpr const char* OTHER_HOST_NAME = "other-host.quorvane.test";
  std::string ca_file;  // PEM of the authority: trust it with FetchOptions::ca_file
  std::string local_cert, local_key;
  std::string other_cert, other_key;
};
const TestCertificates& test_certificates();

// cpp-httplib serving the same GET routes over HTTP and HTTPS on two ports of 127.0.0.1.
// Routes may be added at any time, also while requests are served; a path without a route gets
// 404. Every request is recorded.
class LocalServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;
  // Which leaf the HTTPS side presents: ours for 127.0.0.1, or one for another host name.
  enum class Certificate { local, other_host };

  explicit LocalServer(Certificate https_certificate = Certificate::local);
  ~LocalServer();
  LocalServer(const LocalServer&) = delete;
  LocalServer& operator=(const LocalServer&) = delete;

  // Serves GET `path` (exact match, query ignored) on both schemes; replaces an earlier route.
  void route(const std::string& path, Handler handler);
  // Serves GET `path` with one fixed reply: status, body and Content-Type, after `delay` when one
  // is given (a slow server). Replaces an earlier route.
  static constexpr const char* HTML = "text/html; charset=utf-8";
  void serve(const std::string& path, std::string body, std::string content_type = HTML,
             int status = 200, std::chrono::milliseconds delay = {});

  std::string base_url() const;        // "http://127.0.0.1:PORT", no trailing slash
  std::string https_base_url() const;  // "https://127.0.0.1:PORT"
  static std::string ca_file();        // the authority that signed the HTTPS certificate

  std::vector<ReceivedRequest> requests() const;  // in arrival order
  void clear_requests();

 private:
  void dispatch(bool https, const httplib::Request& req, httplib::Response& res);
  void start(httplib::Server& server, int& port, std::thread& thread);

  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, Handler>> routes_;
  std::vector<ReceivedRequest> requests_;
  std::unique_ptr<httplib::Server> http_;
  std::unique_ptr<httplib::SSLServer> https_;
  int http_port_ = -1;
  int https_port_ = -1;
  std::thread http_thread_;
  std::thread https_thread_;
};

// A bare TCP listener on 127.0.0.1 for peers that break HTTP. Each accepted connection gets its
// own thread: the request head is read (up to the blank line), then `behaviour` runs with the
// connection, which is closed when it returns. One request per connection, so replies that a
// client might keep alive should say "Connection: close".
class RawServer {
 public:
  class Connection {
   public:
    const std::string& request_head() const { return head_; }
    // The request target of the first line ("/path?query").
    std::string target() const;
    // Writes all of `bytes`; false once the peer has gone or the server is stopping.
    bool send(std::string_view bytes);
    // Sleeps; false (early) when the server is stopping.
    bool pause(std::chrono::milliseconds duration);
    // Closes abortively: the peer sees a connection reset.
    void reset();

   private:
    friend class RawServer;
    Connection(RawServer& server, int fd) : server_(server), fd_(fd) {}
    RawServer& server_;
    int fd_;
    std::string head_;
  };
  using Behaviour = std::function<void(Connection&)>;

  explicit RawServer(Behaviour behaviour);
  ~RawServer();
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  std::string base_url() const;  // "http://127.0.0.1:PORT"
  int port() const { return port_; }
  std::vector<std::string> request_heads() const;  // in arrival order
  void clear_request_heads();

 private:
  void accept_loop();
  void serve(int fd);

  Behaviour behaviour_;
  int listen_fd_ = -1;
  int port_ = -1;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::condition_variable stop_signal_;
  std::vector<std::string> heads_;
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  std::vector<Worker> connections_;  // finished ones are joined as new ones arrive
  std::thread acceptor_;
};

// Fetch limits for tests: time-outs of a few seconds instead of the program's, and trust in the
// test certificate authority (instead of the system's roots).
preview::FetchOptions local_fetch_options();

}  // namespace test_support
