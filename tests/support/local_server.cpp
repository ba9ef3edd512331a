/*
 * Runs loopback HTTP and HTTPS servers for tests, along with the throwaway certificates the HTTPS
 * side needs. The first use of the certificates creates a CA and two host certificates in a
 * temporary folder, which the process then shares until it exits. LocalServer sends the GET
 * requests of both its ports through one dispatch step, which records the request and then looks
 * up its route. RawServer works one level lower: it reads a request head from a plain socket and
 * lets a test-supplied behaviour write, wait or break the connection. In both servers a mutex
 * guards what the server threads share with the test, and the destructors join those threads
 * before the shared members go away.
 */
#include "support/local_server.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace test_support {

namespace {

// ---- certificates -------------------------------------------------------------------------

struct KeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertDeleter {
  void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using Cert = std::unique_ptr<X509, CertDeleter>;

// Turns the null or false results of the C calls below into an exception, so that a broken setup
// stops at the step that failed.
void require(bool ok, const char* what) {
  if (!ok)
    throw std::runtime_error(std::string("test certificates: ") + what + " failed");
}

Key make_key() {
  // P-256 keys are generated in microseconds, unlike RSA.
  Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  require(key != nullptr, "key generation");
  return key;
}

// OpenSSL parses value in its configuration syntax, where a leading "critical," sets the critical
// flag. X509_add_ext stores a copy, so ext is still ours to free; the position -1 appends it.
void add_extension(X509* cert, X509V3_CTX& ctx, int nid, const std::string& value) {
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  require(ext != nullptr, "certificate extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for `key` named `common_name`, signed by issuer (self-signed when null).
Cert make_cert(EVP_PKEY* key, const std::string& common_name, long serial, X509* issuer,
               EVP_PKEY* issuer_key, const std::string& subject_alt_names) {
  Cert cert(X509_new());
  require(cert != nullptr, "X509_new");
  X509* x = cert.get();
  // The field counts from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
  // Starting an hour in the past tolerates small clock differences. The end, seven days ahead,
  // also limits how long one process can go on using its certificates.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 7L * 24 * 3600);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("Quorvane Pilot tests"), -1, -1,
                             0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                             0);
  // The issuer name is copied, so a self-signed certificate must have its subject entries complete
  // by now. A client finds the CA by matching this name with the CA's subject.
  X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : name);

  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context supplies the keys behind the symbolic values below: "hash" is computed from the
  // subject's public key, so that must already be set, and "keyid" is read from the issuer's own
  // subject key identifier.
  X509V3_set_ctx(&ctx, issuer ? issuer : x, x, nullptr, nullptr, 0);
  // A null issuer makes the certificate a CA that may sign others; with an issuer it becomes a
  // server certificate limited to subject_alt_names.
  const bool authority = issuer == nullptr;
  add_extension(x, ctx, NID_basic_constraints,
                authority ? "critical,CA:TRUE" : "critical,CA:FALSE");
  add_extension(x, ctx, NID_key_usage,
                authority ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature");
  add_extension(x, ctx, NID_subject_key_identifier, "hash");
  if (!authority) {
    add_extension(x, ctx, NID_authority_key_identifier, "keyid:always");
    add_extension(x, ctx, NID_ext_key_usage, "serverAuth");
    add_extension(x, ctx, NID_subject_alt_name, subject_alt_names);
  }
  // Signing comes last because the signature covers every field and extension; a later change
  // would invalidate it. X509_sign returns the signature's size, or 0 on failure.
  require(X509_sign(x, issuer_key ? issuer_key : key, EVP_sha256()) > 0, "signing");
  return cert;
}

// Writes cert when it is given and otherwise key, which is stored unencrypted because no cipher is
// passed.
void write_pem(const std::filesystem::path& path, X509* cert, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  require(f != nullptr, "writing a PEM file");
  const bool ok = cert ? PEM_write_X509(f, cert) == 1
                       : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  // Closed before the result is checked, so a failed write does not leak the handle when require
  // throws.
  std::fclose(f);
  require(ok, "PEM output");
}

// Owns the temporary folder and the paths in it. The CA's private key exists only while the
// constructor runs and is not written out, so no further certificate can be signed by this CA
// later.
struct CertificateFolder {
  std::filesystem::path dir;
  TestCertificates files;

  CertificateFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qp-certs-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so pattern holds the real folder name only after this
    // call.
    require(::mkdtemp(pattern.data()) != nullptr, "mkdtemp");
    dir = pattern;

    const Key ca_key = make_key();
    const Cert ca = make_cert(ca_key.get(), "Quorvane Pilot Test CA", 1, nullptr, nullptr, "");
    const Key local_key = make_key();
    const Cert local = make_cert(local_key.get(), "localhost", 2, ca.get(), ca_key.get(),
                                 "DNS:localhost,IP:127.0.0.1,IP:::1");
    const Key other_key = make_key();
    const Cert other =
        make_cert(other_key.get(), TestCertificates::OTHER_HOST_NAME, 3, ca.get(), ca_key.get(),
                  std::string("DNS:") + TestCertificates::OTHER_HOST_NAME);

    files.ca_file = (dir / "ca.pem").string();
    files.local_cert = (dir / "local.pem").string();
    files.local_key = (dir / "local.key").string();
    files.other_cert = (dir / "other.pem").string();
    files.other_key = (dir / "other.key").string();
    write_pem(files.ca_file, ca.get(), nullptr);
    write_pem(files.local_cert, local.get(), nullptr);
    write_pem(files.local_key, nullptr, local_key.get());
    write_pem(files.other_cert, other.get(), nullptr);
    write_pem(files.other_key, nullptr, other_key.get());
  }

  ~CertificateFolder() {
    // The error_code overload reports a failed removal without throwing, which a destructor must
    // not do.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

// Request headers that cpp-httplib invents for the handler; no client sent them.
bool is_pseudo_header(const std::string& name) {
  return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
         name == "LOCAL_PORT";
}

// The longest a RawServer thread waits in poll() before it looks at stopping_ again, and so
// roughly the delay each such wait adds to shutdown.
constexpr std::chrono::milliseconds RAW_POLL{50};

// A proxy set in the environment (curl honours http_proxy) must not stand between the tests and
// their loopback servers.
void bypass_proxies_for_loopback() {
  ::setenv("no_proxy", "127.0.0.1,localhost", 1);
  ::setenv("NO_PROXY", "127.0.0.1,localhost", 1);
}

}  // namespace

const TestCertificates& test_certificates() {
  // Built by the first caller, with other threads waiting for it, and removed at process exit.
  // Servers and fetch options therefore share one CA.
  static const CertificateFolder folder;
  return folder.files;
}

// ---- LocalServer ----------------------------------------------------------------------------

std::string ReceivedRequest::header(const std::string& name) const {
  // A missing header and one sent with an empty value both give an empty string.
  const auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

LocalServer::LocalServer(Certificate https_certificate) {
  bypass_proxies_for_loopback();
  const TestCertificates& certs = test_certificates();
  const bool local = https_certificate == Certificate::local;
  http_ = std::make_unique<httplib::Server>();
  https_ =
      std::make_unique<httplib::SSLServer>((local ? certs.local_cert : certs.other_cert).c_str(),
                                           (local ? certs.local_key : certs.other_key).c_str());
  if (!https_->is_valid())
    throw std::runtime_error("LocalServer: the HTTPS server rejected its certificate");
  // The catch-all pattern leaves path matching to dispatch, so routes can be added or replaced
  // while the server runs. Both handlers must be attached before start, which begins serving at
  // once.
  http_->Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
    dispatch(false, req, res);
  });
  https_->Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
    dispatch(true, req, res);
  });
  start(*http_, http_port_, http_thread_);
  start(*https_, https_port_, https_thread_);
}

void LocalServer::start(httplib::Server& server, int& port, std::thread& thread) {
  // A connection kept alive holds its worker until it closes: enough workers for a client that
  // keeps 4 connections to each of two host names, with some to spare, and still few on a shared
  // machine.
  server.new_task_queue = [] { return new httplib::ThreadPool(12); };
  server.set_keep_alive_max_count(100);
  // Binding here, before the thread exists, makes the port known to the caller as soon as start
  // returns.
  port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0)
    throw std::runtime_error("LocalServer: cannot bind a port on 127.0.0.1");
  thread = std::thread([&server] { server.listen_after_bind(); });
  // stop() is ignored until the accept loop runs, so wait for it before anyone can stop us.
  while (!server.is_running())
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

LocalServer::~LocalServer() {
  // Both servers are told to stop before either is joined. The joins must finish before the
  // members are destroyed, since running handlers still use the mutex, the routes and the request
  // list.
  http_->stop();
  https_->stop();
  http_thread_.join();
  https_thread_.join();
}

void LocalServer::dispatch(bool https, const httplib::Request& req, httplib::Response& res) {
  // The handler is copied under the lock but runs after its release, so a slow one does not hold
  // up other requests and one that calls route() or requests() does not block on the mutex.
  Handler handler;
  {
    std::lock_guard lock(mutex_);
    ReceivedRequest record{https, req.method, req.path, {}, req.remote_port};
    for (const auto& [name, value] : req.headers)
      if (!is_pseudo_header(name))
        record.headers.emplace(name, value);
    // Recorded before the handler runs, so requests that end in 404 or are still being delayed are
    // already visible to the test.
    requests_.push_back(std::move(record));
    for (const auto& [path, h] : routes_)
      if (path == req.path)
        handler = h;
  }
  if (handler) {
    handler(req, res);
  } else {
    res.status = 404;
  }
}

void LocalServer::serve(const std::string& path, std::string body, std::string content_type,
                        int status, std::chrono::milliseconds delay) {
  route(path, [body = std::move(body), content_type = std::move(content_type), status, delay](
                  const httplib::Request&, httplib::Response& res) {
    // The sleep occupies a pool worker, and stopping the server does not cut it short: the
    // destructor waits for it to end.
    if (delay.count() > 0)
      std::this_thread::sleep_for(delay);
    res.status = status;
    res.set_content(body, content_type);
  });
}

void LocalServer::route(const std::string& path, Handler handler) {
  std::lock_guard lock(mutex_);
  // Replacing an existing entry keeps paths unique, so dispatch finds at most one match. A request
  // already dispatched finishes with its copy of the old handler.
  for (auto& entry : routes_) {
    if (entry.first == path) {
      entry.second = std::move(handler);
      return;
    }
  }
  routes_.emplace_back(path, std::move(handler));
}

std::string LocalServer::base_url() const {
  return "http://127.0.0.1:" + std::to_string(http_port_);
}

std::string LocalServer::https_base_url() const {
  // The address is listed in the local certificate but not in the other one, so a client that
  // checks names rejects a server started with the latter.
  return "https://127.0.0.1:" + std::to_string(https_port_);
}

std::string LocalServer::ca_file() {
  return test_certificates().ca_file;
}

std::vector<ReceivedRequest> LocalServer::requests() const {
  // Returns a copy, because workers may append while the caller reads.
  std::lock_guard lock(mutex_);
  return requests_;
}

void LocalServer::clear_requests() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}

// ---- RawServer ------------------------------------------------------------------------------

RawServer::RawServer(Behaviour behaviour) : behaviour_(std::move(behaviour)) {
  bypass_proxies_for_loopback();
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0)
    throw std::runtime_error("RawServer: socket() failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port; getsockname reads the choice back into addr.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 16) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error("RawServer: cannot listen on 127.0.0.1");
  }
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

RawServer::~RawServer() {
  {
    // The flag is set under the mutex so that a pause() between its check and its wait cannot miss
    // the notification. The lock must be gone before the join, as the acceptor takes it too.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  stop_signal_.notify_all();
  acceptor_.join();
  // No new connection threads can appear once the acceptor has ended.
  for (Worker& w : connections_)
    w.thread.join();
  ::close(listen_fd_);
}

std::string RawServer::base_url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

std::vector<std::string> RawServer::request_heads() const {
  std::lock_guard lock(mutex_);
  return heads_;
}

void RawServer::clear_request_heads() {
  std::lock_guard lock(mutex_);
  heads_.clear();
}

void RawServer::accept_loop() {
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(RAW_POLL.count())) <= 0)
      continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0)
      continue;
    std::lock_guard lock(mutex_);
    // Long runs (soak tests) open thousands of connections: do not keep their threads around.
    std::erase_if(connections_, [](Worker& w) {
      // Only finished workers are joined here. Joining a running one with the mutex held could
      // deadlock, since serve() needs that mutex to record its head.
      if (!w.finished->load())
        return false;
      w.thread.join();
      return true;
    });
    // Shared between the thread and its Worker entry, because entries move when the vector grows
    // or is pruned and a pointer into one would dangle.
    auto finished = std::make_shared<std::atomic<bool>>(false);
    connections_.push_back({std::thread([this, fd, finished] {
                              serve(fd);
                              *finished = true;
                            }),
                            finished});
  }
}

void RawServer::serve(int fd) {
  Connection connection(*this, fd);
  // Read the request head; give up on a client that never finishes it.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  char buffer[4096];
  while (!stopping_ && connection.head_.find("\r\n\r\n") == std::string::npos &&
         std::chrono::steady_clock::now() < give_up) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(RAW_POLL.count())) <= 0)
      continue;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0)
      break;
    connection.head_.append(buffer, static_cast<std::size_t>(n));
  }
  // A client that sent nothing is neither recorded nor answered, while an incomplete head is
  // treated like a full one. The head may also hold bytes that followed the blank line in the same
  // read.
  if (!connection.head_.empty()) {
    {
      std::lock_guard lock(mutex_);
      heads_.push_back(connection.head_);
    }
    // Called without the lock, since pause() takes it. Connections run in parallel, so the
    // behaviour must cope with simultaneous calls.
    behaviour_(connection);
  }
  // After reset() the descriptor is -1; closing the old number again could hit one that another
  // thread has just opened.
  if (connection.fd_ >= 0)
    ::close(connection.fd_);
}

std::string RawServer::Connection::target() const {
  // For "GET /a.png HTTP/1.1" the spaces are at 3 and 10, so the result is the 6 characters from
  // position 4, "/a.png".
  const std::size_t first = head_.find(' ');
  if (first == std::string::npos)
    return "";
  const std::size_t second = head_.find(' ', first + 1);
  return head_.substr(first + 1,
                      second == std::string::npos ? std::string::npos : second - first - 1);
}

// Returns true once the kernel has accepted all the bytes, which does not mean that the client has
// read them. Shutdown, an earlier reset() or a socket error ends it with false, possibly after
// part was sent.
bool RawServer::Connection::send(std::string_view bytes) {
  while (!bytes.empty()) {
    if (fd_ < 0 || server_.stopping_)
      return false;
    pollfd p{fd_, POLLOUT, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(RAW_POLL.count()));
    if (ready < 0)
      return false;
    if (ready == 0)
      continue;
    // MSG_DONTWAIT keeps a full socket buffer from blocking past shutdown, and MSG_NOSIGNAL turns
    // a closed peer into an error instead of a SIGPIPE that would end the test process.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN)
        continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool RawServer::Connection::pause(std::chrono::milliseconds duration) {
  std::unique_lock lock(server_.mutex_);
  // True means the full duration passed, false that the server is stopping. The wait releases the
  // mutex, so other connections carry on meanwhile.
  return !server_.stop_signal_.wait_for(lock, duration,
                                        [this] { return server_.stopping_.load(); });
}

void RawServer::Connection::reset() {
  if (fd_ < 0)
    return;
  // Lingering with a zero timeout makes close() discard unsent data and send a TCP reset instead
  // of an orderly end.
  const linger abortive{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
  ::close(fd_);
  fd_ = -1;
}

preview::FetchOptions local_fetch_options() {
  preview::FetchOptions options;
  options.connect_timeout = std::chrono::seconds(5);
  options.wait_timeout = std::chrono::seconds(5);
  options.total_timeout = std::chrono::seconds(20);
  // Makes the fetcher accept the test CA; asking for the path also creates the certificates if
  // nothing has yet.
  options.ca_file = LocalServer::ca_file();
  return options;
}

}  // namespace test_support
