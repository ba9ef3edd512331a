#pragma once
// Checks a stream of addresses on worker threads, a bounded way ahead of the reports, which are
// handed back in the order of the addresses; each host gets a bounded number of connections.

#include "check/judge/check.h"
#include "check/judge/secrets.h"
#include "check/sources/address_source.h"
#include "preview/net/http_client.h"
#include "preview/net/retry.h"

#include <QImage>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace check {

// Connections one host gets at most, open ones kept for the next request included.
inline constexpr int CONNECTIONS_PER_HOST = 4;
// Connections kept open while no request uses them, over all hosts: a run over many hosts keeps
// those it used last and closes the others.
inline constexpr std::size_t IDLE_CONNECTIONS = 32;
// How far past the report being written workers (and the reading of the addresses) may run, per
// worker: a slow page early in a long list then holds up a bounded number of finished reports
// (each with its card image) and of addresses, not the rest of the list.
inline constexpr std::size_t AHEAD_PER_JOB = 16;

// Keeps to CONNECTIONS_PER_HOST connections for each host (and port), to a least interval between
// the starts of two requests to one host, and to the pause a host asked for (Retry-After), as a
// polite crawler does; hands out waiting pages so that workers go on with other hosts while one is
// busy or paused. A slot's connection stays open for the host's next request (as a browser keeps
// it alive), and counts against the host's connections while it does; at most IDLE_CONNECTIONS
// of them wait, the least recently used closed first. Hosts are text::host_key's.
class HostLimit {
 public:
  explicit HostLimit(std::chrono::milliseconds interval = {}) : interval_(interval) {}

  class Slot {
   public:
    Slot(HostLimit& limit, std::string host, std::unique_ptr<preview::KeptConnection> connection)
        : limit_(limit), host_(std::move(host)), connection_(std::move(connection)) {}
    ~Slot() { limit_.release(host_, std::move(connection_)); }
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;

    // Where the slot's request goes out, and its connection stays afterwards.
    preview::KeptConnection* connection() const { return connection_.get(); }

   private:
    HostLimit& limit_;
    std::string host_;
    std::unique_ptr<preview::KeptConnection> connection_;
  };

  // A turn for a request that holds `slot` (see preview::FetchOptions::before_request).
  static preview::RequestTurn turn(std::unique_ptr<Slot> slot);

  // Connections kept open and not in use now, over all hosts.
  std::size_t idle_connections() const;

  // A connection to host, once one is free, with its request started (see start()). Once stop
  // is true it comes at once; the caller then makes no request.
  std::unique_ptr<Slot> acquire(const std::string& host, const std::atomic<bool>& stop);

  // Marks the start of a request to host on a connection already held, once the interval since
  // the last start there and any pause of the host have passed (or stop is true).
  void start(const std::string& host, const std::atomic<bool>& stop);

  // Starts no request to host (and claims no page of it) before `delay` from now has passed: the
  // host asked for a pause. A shorter pause asked later does not shorten an earlier one.
  void pause_host(const std::string& host, std::chrono::milliseconds delay);

  // Waits `delay`, or less when stop becomes true (wake()); false then.
  bool pause(std::chrono::milliseconds delay, const std::atomic<bool>& stop);

  // A page that waits for a worker; indexes come in increasing order.
  void add(std::size_t index, std::string url);
  // No page will be added any more.
  void close();

  // The first waiting page below index `before` whose host has a free connection and whose
  // interval and pause have passed, taken together with its connection (the request is started
  // later, with start()); waits for one, and gives nullopt once stop is true or the pages are
  // closed and all taken. Looks a bounded way ahead, so that a long run of one busy host costs
  // little. Call wake() when `before` grows.
  struct Claim {
    std::size_t index;
    std::string url;
    std::unique_ptr<Slot> slot;
  };
  std::optional<Claim> claim(const std::atomic<std::size_t>& before, const std::atomic<bool>& stop);

  // Wakes workers waiting for a page or a connection, e.g. to see that the run stops.
  void wake();

 private:
  using Clock = std::chrono::steady_clock;

  void release(const std::string& host, std::unique_ptr<preview::KeptConnection> connection);
  int busy(const std::string& host) const;
  // A new slot for host, counted busy by the caller: with the connection the host used last, when
  // one is kept open. Called with mutex_ held.
  std::unique_ptr<Slot> take_slot(const std::string& host);
  // When the next request to host may start, by its interval and its pause; now when it may
  // start now.
  Clock::time_point next_start(const std::string& host, Clock::time_point now);

  struct Waiting {
    std::size_t index;
    std::string url;
    std::string host;
    bool taken = false;
  };

  const std::chrono::milliseconds interval_;
  mutable std::mutex mutex_;
  std::condition_variable freed_;    // also woken to see a stop
  std::map<std::string, int> busy_;  // hosts with connections in use only
  // Connections open and waiting for their host's next request, the least recently used first.
  struct Idle {
    std::string host;
    std::unique_ptr<preview::KeptConnection> connection;
  };
  std::list<Idle> idle_;
  // Hosts whose interval has not passed, and the same in order of time (all intervals are equal,
  // so that is the order they were started in): the ones that passed are dropped from the front,
  // and a run over many hosts keeps only those of the last interval.
  std::map<std::string, Clock::time_point> next_start_;
  std::deque<std::pair<Clock::time_point, std::string>> started_;
  // Hosts that asked for a pause, until when; those past are dropped as they are met.
  std::map<std::string, Clock::time_point> paused_;
  std::deque<Waiting> waiting_;  // from the first page not yet taken on
  bool closed_ = false;
};

// What a worker hands to the writer for one address.
struct Finished {
  PageReport report;
  QImage card_image;  // the og:image at the card's size, kept only when cards are drawn
};

// How gently a run treats each host, beyond CONNECTIONS_PER_HOST.
struct Politeness {
  std::chrono::milliseconds host_interval{0};  // between the starts of two requests to one host
  // Tries again after 429, 503, a reset or a time-out; the runner supplies the pause, which the
  // run's stop cuts short.
  preview::RetryPolicy retry;
};

// Reads addresses from source on a thread of its own, checks them on `jobs` worker threads and
// hands each result to `write` on the calling thread, in the order of the addresses, as soon as
// it and all before it are done. Each result is dropped once written, and reading and workers run
// at most jobs * AHEAD_PER_JOB addresses past the one being written, so memory holds a bounded
// number of addresses and reports whatever the length of the list.
class Runner {
 public:
  // write returns false to stop the run; the transfers in flight are then abandoned.
  using Write = std::function<bool(std::size_t index, Finished& finished)>;

  Runner(AddressSource source, int jobs, bool keep_images,
         preview::HttpFetch fetch = preview::http_get, preview::FetchOptions options = {},
         Politeness politeness = {});
  ~Runner();
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // Returns once every address read is written, write returned false or stop() was called.
  // Rethrows what broke a check at once, and the source's exception after the reports before it.
  // progress is told, before each wait for a report, how many are written and how many
  // addresses were read, and whether the reading is over.
  using Progress = std::function<void(std::size_t written, std::size_t read, bool read_all)>;
  void run(const Progress& progress, const Write& write);

  // From any thread: nothing more is written, transfers in flight are abandoned.
  void stop();
  bool stopped() const { return stop_; }

  // Addresses read so far.
  std::size_t count() const;

  // Checks revalidate what recall keeps (check_page); call before run. recall must outlive it.
  void recall_from(const Recall* recall) { recall_ = recall; }

  // Every report is masked with secrets as soon as it is finished, before anything writes, draws
  // or keeps it, and the password of every address read is added to them; call before run.
  // secrets must outlive it.
  void mask_with(Secrets* secrets) { secrets_ = secrets; }

 private:
  void read();
  void work();
  void write_all(const Progress& progress, const Write& write);

  AddressSource source_;
  const int jobs_;
  const bool keep_images_;
  const preview::HttpFetch fetch_;
  const std::size_t ahead_;
  preview::FetchOptions fetch_options_;
  preview::RetryPolicy retry_;
  const Recall* recall_ = nullptr;
  Secrets* secrets_ = nullptr;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> claimable_;  // pages from here on wait for earlier reports
  HostLimit hosts_;

  mutable std::mutex mutex_;
  std::condition_variable ready_;  // a report is done, the source ended, or the run stops
  std::condition_variable room_;   // the writer moved on, or the run stops
  std::map<std::size_t, std::unique_ptr<Finished>> done_;
  std::size_t finished_count_ = 0;
  std::size_t read_count_ = 0;
  bool source_done_ = false;
  std::exception_ptr source_error_;
  std::exception_ptr failure_;
};

}  // namespace check
