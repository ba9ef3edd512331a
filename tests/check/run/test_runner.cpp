// The runner in-process: addresses flow from their sources to the reports, each once, in order.

#include "check/run/runner.h"
#include "check/sources/addresses.h"
#include "support/test_support.h"
#include "text/web_address.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::HasSubstr;

namespace fs = std::filesystem;
using test_support::TempDir;

namespace {

// Serves sitemaps from a table and pages titled by their address, counting every request; a
// hook may hold a request until the test lets it go.
class FakeWeb {
 public:
  std::map<std::string, std::string> sitemaps;
  std::function<void(const std::string& url)> before_answer;

  preview::HttpFetch fetch() {
    return [this](const std::string& url, const preview::FetchOptions& options) {
      // As http_get does: the request goes out once the caller's hook lets it.
      const preview::RequestTurn hold =
          options.before_request ? options.before_request(url) : preview::RequestTurn{};
      {
        const std::lock_guard lock(mutex_);
        ++requests_[url];
      }
      if (before_answer)
        before_answer(url);
      preview::HttpResponse response;
      response.status = 200;
      response.effective_url = url;
      if (const auto found = sitemaps.find(url); found != sitemaps.end()) {
        response.content_type = "application/xml";
        response.body = found->second;
      } else {
        response.content_type = "text/html; charset=utf-8";
        response.body = "<meta property=\"og:title\" content=\"" + url + "\">";
      }
      return response;
    };
  }
  int requests(const std::string& url) const {
    const std::lock_guard lock(mutex_);
    return requests_.count(url) ? requests_.at(url) : 0;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, int> requests_;
};

std::string index_of(const std::vector<std::string>& children) {
  std::string xml = "<sitemapindex>";
  for (const std::string& child : children)
    xml += "<sitemap><loc>" + child + "</loc></sitemap>";
  return xml + "</sitemapindex>";
}

std::string urls(const std::vector<std::string>& pages) {
  std::string xml = "<urlset>";
  for (const std::string& page : pages)
    xml += "<url><loc>" + page + "</loc></url>";
  return xml + "</urlset>";
}

// The requested address of each report, with the index it was written under checked.
std::vector<std::string> run_all(check::Runner& runner) {
  std::vector<std::string> written;
  runner.run({}, [&](std::size_t index, check::Finished& finished) {
    EXPECT_EQ(index, written.size());
    written.push_back(finished.report.requested_url);
    return true;
  });
  return written;
}

void ignore(check::SitemapLoss, const std::string&) {}

}  // namespace

TEST(Runner, PagesAreCheckedWhileTheSitemapIsStillRead) {
  // The second sitemap of the index is held until the first page's report has been written:
  // a runner that read every address before checking any would never get there.
  FakeWeb web;
  web.sitemaps = {{"http://s/index.xml", index_of({"http://s/1.xml", "http://s/2.xml"})},
                  {"http://s/1.xml", urls({"http://h/a"})},
                  {"http://s/2.xml", urls({"http://h/b"})}};
  std::mutex mutex;
  std::condition_variable changed;
  bool first_written = false;
  bool released_by_report = false;
  web.before_answer = [&](const std::string& url) {
    if (url != "http://s/2.xml")
      return;
    std::unique_lock lock(mutex);
    // Bounded only so that a broken runner fails instead of hanging the suite.
    changed.wait_for(lock, std::chrono::seconds(20), [&] { return first_written; });
    released_by_report = first_written;
  };
  check::Runner runner(
      check::distinct_addresses({{check::Source::Kind::sitemap, "http://s/index.xml"}}, web.fetch(),
                                ignore),
      2, false, web.fetch());
  std::vector<std::string> written;
  runner.run({}, [&](std::size_t, check::Finished& finished) {
    written.push_back(finished.report.requested_url);
    const std::lock_guard lock(mutex);
    first_written = true;
    changed.notify_all();
    return true;
  });
  EXPECT_TRUE(released_by_report);
  EXPECT_THAT(written, ElementsAre("http://h/a", "http://h/b"));
}

TEST(Runner, EachAddressIsCheckedOnceAtItsFirstPlaceInAnySource) {
  FakeWeb web;
  web.sitemaps = {
      {"http://s/index.xml", index_of({"http://s/1.xml", "http://s/2.xml", "http://s/1.xml"})},
      {"http://s/1.xml", urls({"http://h/c", "http://h/d", "http://h/a"})},
      {"http://s/2.xml", urls({"http://h/e", "http://h/d"})}};
  TempDir dir;
  const std::string list = dir.file("list.txt", "http://h/b\nhttp://h/c\nhttp://h/b\n");
  check::Runner runner(
      check::distinct_addresses({{check::Source::Kind::address, "http://h/a"},
                                 {check::Source::Kind::address, "http://h/b"},
                                 {check::Source::Kind::address, "http://h/a"},
                                 {check::Source::Kind::file, list},
                                 {check::Source::Kind::sitemap, "http://s/index.xml"},
                                 {check::Source::Kind::sitemap, "http://s/2.xml"}},
                                web.fetch(), ignore),
      3, false, web.fetch());
  EXPECT_THAT(run_all(runner),
              ElementsAre("http://h/a", "http://h/b", "http://h/c", "http://h/d", "http://h/e"));
  for (const char* page : {"http://h/a", "http://h/b", "http://h/c", "http://h/d", "http://h/e"})
    EXPECT_EQ(web.requests(page), 1) << page;
  EXPECT_EQ(web.requests("http://s/1.xml"), 1) << "a sitemap an index lists twice is read once";
  EXPECT_EQ(runner.count(), 5u);
}

TEST(Runner, ManyAddressesKeepTheirOrder) {
  FakeWeb web;
  std::vector<std::string> pages;
  for (int i = 0; i < 500; ++i)
    pages.push_back("http://h" + std::to_string(i % 7) + "/" + std::to_string(i));
  check::Runner runner(
      [&](const preview::FetchOptions&, const check::Deliver& deliver) {
        for (const std::string& page : pages)
          if (!deliver(page))
            return;
      },
      4, false, web.fetch());
  EXPECT_THAT(run_all(runner), ElementsAreArray(pages));
}

TEST(Runner, AddressesAreReadABoundedWayAheadOfTheReports) {
  // With -j 2, an address is taken from its source only while it is fewer than 32 past the
  // report being written; the first page is held until the source has had the chance to run
  // that far, and every address is checked against the reports written when it was taken.
  FakeWeb web;
  constexpr std::size_t AHEAD = 2 * check::AHEAD_PER_JOB;
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t delivered = 0;
  std::size_t written = 0;
  std::vector<std::string> too_far;
  web.before_answer = [&](const std::string& url) {
    if (url != "http://h/0")
      return;
    std::unique_lock lock(mutex);
    changed.wait_for(lock, std::chrono::seconds(20), [&] { return delivered >= AHEAD; });
  };
  check::Runner runner(
      [&](const preview::FetchOptions&, const check::Deliver& deliver) {
        for (std::size_t n = 0; n < 200; ++n) {
          if (!deliver("http://h/" + std::to_string(n)))
            return;
          const std::lock_guard lock(mutex);
          ++delivered;
          if (n >= written + AHEAD)
            too_far.push_back(std::to_string(n) + " taken with " + std::to_string(written) +
                              " written");
          changed.notify_all();
        }
      },
      2, false, web.fetch());
  runner.run({}, [&](std::size_t, check::Finished&) {
    const std::lock_guard lock(mutex);
    ++written;
    return true;
  });
  EXPECT_EQ(written, 200u);
  EXPECT_THAT(too_far, testing::IsEmpty());
}

TEST(Runner, ASourceFailureComesAfterTheReportsOfItsEarlierAddresses) {
  FakeWeb web;
  check::Runner runner(
      [](const preview::FetchOptions&, const check::Deliver& deliver) {
        deliver("http://h/a");
        deliver("http://h/b");
        throw check::AddressError("the list broke off");
      },
      2, false, web.fetch());
  std::vector<std::string> written;
  try {
    runner.run({}, [&](std::size_t, check::Finished& finished) {
      written.push_back(finished.report.requested_url);
      return true;
    });
    ADD_FAILURE() << "the source's failure was lost";
  } catch (const check::AddressError& e) {
    EXPECT_STREQ(e.what(), "the list broke off");
  }
  EXPECT_THAT(written, ElementsAre("http://h/a", "http://h/b"));
}

TEST(Runner, NothingIsWrittenAfterAStop) {
  FakeWeb web;
  bool source_ended = false;
  check::Runner runner(
      [&](const preview::FetchOptions& options, const check::Deliver& deliver) {
        for (int i = 0;; ++i)
          if (!deliver("http://h/" + std::to_string(i))) {
            source_ended = options.cancel && *options.cancel;
            return;
          }
      },
      2, false, web.fetch());
  std::vector<std::size_t> written;
  runner.run({}, [&](std::size_t index, check::Finished&) {
    written.push_back(index);
    if (index == 1)
      runner.stop();
    return true;
  });
  EXPECT_THAT(written, ElementsAre(0u, 1u));
  EXPECT_TRUE(source_ended) << "an endless source is told to stop";
}

namespace {

// A web of pages on a few hosts, each page with an image on its own host; notes when each request
// asked for its turn and when it got it. Pages named in `busy` answer 503 to their first try.
class TimedWeb {
 public:
  using Clock = std::chrono::steady_clock;
  struct Request {
    std::string url;
    Clock::time_point asked;
    Clock::time_point granted;
  };
  std::set<std::string> busy;
  std::string retry_after = "0";
  std::function<void(const std::string& url)> on_request;

  preview::HttpFetch fetch() {
    return [this](const std::string& url, const preview::FetchOptions& options) {
      const Clock::time_point asked = Clock::now();
      const preview::RequestTurn hold =
          options.before_request ? options.before_request(url) : preview::RequestTurn{};
      const Clock::time_point granted = Clock::now();
      int tries = 0;
      {
        const std::lock_guard lock(mutex_);
        requests_.push_back({url, asked, granted});
        tries = ++tries_[url];
      }
      if (on_request)
        on_request(url);
      if (busy.count(url) && tries == 1)
        throw preview::HttpStatusError("HTTP 503 Service Unavailable", 503, url, {}, retry_after);
      preview::HttpResponse response;
      response.status = 200;
      response.effective_url = url;
      if (url.size() > 4 && url.substr(url.size() - 4) == ".png") {
        response.content_type = "image/png";
        response.body = image_;
      } else {
        response.content_type = "text/html; charset=utf-8";
        response.body = "<meta property=\"og:image\" content=\"" + url.substr(0, url.find('/', 7)) +
                        "/i.png\">";
      }
      return response;
    };
  }
  std::vector<Request> requests() const {
    const std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  const std::string image_ = test_support::solid_image(4, 4, Qt::red);
  mutable std::mutex mutex_;
  std::vector<Request> requests_;
  std::map<std::string, int> tries_;
};

check::AddressSource addresses(std::vector<std::string> list) {
  return [list](const preview::FetchOptions&, const check::Deliver& deliver) {
    for (const std::string& address : list)
      if (!deliver(address))
        return;
  };
}

}  // namespace

TEST(HostLimit, AHostsConnectionsStayOpenWithinItsLimitAndTheIdleOnesAreBounded) {
  check::HostLimit limit;
  const std::atomic<bool> stop{false};
  // A host's connections come back for its next requests, the one used last first; while they
  // are all in use, no fifth is made.
  std::vector<std::unique_ptr<check::HostLimit::Slot>> held;
  std::set<preview::KeptConnection*> made;
  for (int i = 0; i < check::CONNECTIONS_PER_HOST; ++i) {
    held.push_back(limit.acquire("a:80", stop));
    made.insert(held.back()->connection());
  }
  EXPECT_EQ(made.size(), std::size_t(check::CONNECTIONS_PER_HOST));
  preview::KeptConnection* const last = held.back()->connection();
  held.clear();
  EXPECT_EQ(limit.idle_connections(), std::size_t(check::CONNECTIONS_PER_HOST));
  auto again = limit.acquire("a:80", stop);
  EXPECT_EQ(again->connection(), last);
  again.reset();
  for (int round = 0; round < 3; ++round)
    for (int i = 0; i < check::CONNECTIONS_PER_HOST; ++i)
      held.push_back(limit.acquire("a:80", stop)), held.pop_back();
  EXPECT_EQ(limit.idle_connections(), std::size_t(check::CONNECTIONS_PER_HOST));
  // Another host's connection is its own.
  auto other = limit.acquire("b:80", stop);
  EXPECT_EQ(made.count(other->connection()), 0u);
  other.reset();
  // Over many hosts, only the ones used last stay open; the oldest (a's) close first.
  for (std::size_t host = 0; host < 2 * check::IDLE_CONNECTIONS; ++host)
    limit.acquire("h" + std::to_string(host) + ":80", stop).reset();
  EXPECT_EQ(limit.idle_connections(), check::IDLE_CONNECTIONS);
  EXPECT_EQ(made.count(limit.acquire("a:80", stop)->connection()), 0u);
}

TEST(Runner, RequestsToOneHostStartAnIntervalApartOnEveryWorker) {
  // Four workers, pages on two hosts, images and a retry among the requests. Request a asked
  // for its turn before it started and b got its turn after it started, so for every two
  // requests to one host, whichever started first, one of the two differences spans the
  // interval between their starts.
  constexpr std::chrono::milliseconds INTERVAL(60);
  TimedWeb web;
  web.busy = {"http://a/busy"};
  check::Politeness politeness;
  politeness.host_interval = INTERVAL;
  politeness.retry.retries = 1;
  const std::vector<std::string> pages = {"http://a/1", "http://b/1", "http://a/busy", "http://b/2",
                                          "http://a/2"};
  check::Runner runner(addresses(pages), 4, false, web.fetch(), {}, politeness);
  std::vector<int> attempts;
  runner.run({}, [&](std::size_t, check::Finished& finished) {
    attempts.push_back(finished.report.attempts);
    EXPECT_EQ(finished.report.image.state, check::ImageStatus::State::loaded);
    return true;
  });
  EXPECT_THAT(attempts, ElementsAre(1, 1, 2, 1, 1));
  const std::vector<TimedWeb::Request> requests = web.requests();
  ASSERT_EQ(requests.size(), 11u);  // 5 pages, 5 images, 1 retry
  for (std::size_t i = 0; i < requests.size(); ++i)
    for (std::size_t j = i + 1; j < requests.size(); ++j) {
      const TimedWeb::Request& a = requests[i];
      const TimedWeb::Request& b = requests[j];
      if (text::host_key(a.url) != text::host_key(b.url))
        continue;
      SCOPED_TRACE(a.url + " and " + b.url);
      EXPECT_GE(std::max(b.granted - a.asked, a.granted - b.asked), INTERVAL);
    }
}

TEST(Runner, ARetryAfterPausesTheWholeHostWhileOthersGoOn) {
  // Two workers. a/busy answers 503 with Retry-After: 1; the other worker goes on with b's
  // pages, then reaches a/2, which must wait for the pause like a/busy's own retry, while b/3
  // goes ahead of it. b/1 is held until a/busy has answered, so that a/2 is reached only after.
  TimedWeb web;
  web.busy = {"http://a/busy"};
  web.retry_after = "1";
  std::mutex mutex;
  std::condition_variable answered;
  bool busy_answered = false;
  std::optional<TimedWeb::Clock::time_point> paused_at;
  web.on_request = [&](const std::string& url) {
    std::unique_lock lock(mutex);
    if (url == "http://a/busy" && !busy_answered) {
      busy_answered = true;
      paused_at = TimedWeb::Clock::now();
      answered.notify_all();
    } else if (url == "http://b/1") {
      answered.wait(lock, [&] { return busy_answered; });
    }
  };
  check::Politeness politeness;
  politeness.retry.retries = 1;
  const std::vector<std::string> pages = {"http://a/busy", "http://b/1", "http://b/2", "http://a/2",
                                          "http://b/3"};
  check::Runner runner(addresses(pages), 2, false, web.fetch(), {}, politeness);
  EXPECT_THAT(run_all(runner), ElementsAreArray(pages));
  const std::vector<TimedWeb::Request> requests = web.requests();
  ASSERT_TRUE(paused_at);
  const auto pause_ends = *paused_at + std::chrono::seconds(1);
  std::optional<TimedWeb::Clock::time_point> first_a_after, last_b;
  for (const TimedWeb::Request& request : requests) {
    SCOPED_TRACE(request.url);
    const bool on_a = text::host_key(request.url) == text::host_key("http://a/");
    if (on_a && request.granted > *paused_at) {
      // Every request to a after the 503, a/2 and the images too, waits for the pause.
      EXPECT_GE(request.granted, pause_ends);
      first_a_after = first_a_after ? std::min(*first_a_after, request.granted) : request.granted;
    }
    if (!on_a)
      last_b = last_b ? std::max(*last_b, request.granted) : request.granted;
  }
  ASSERT_TRUE(first_a_after && last_b);
  // b went on meanwhile: all its pages were asked before any request to a after the pause.
  EXPECT_LT(*last_b, *first_a_after);
  const auto position = [&](const std::string& url) {
    return std::find_if(requests.begin(), requests.end(),
                        [&](const TimedWeb::Request& r) { return r.url == url; }) -
           requests.begin();
  };
  EXPECT_LT(position("http://b/3"), position("http://a/2"));
}

TEST(Runner, AStopEndsAWaitForRetryAfterAtOnce) {
  // The page asks for a minute's pause; the run is stopped once the first try was answered.
  // A wait that did not see the stop would try again once the minute is over.
  TimedWeb web;
  web.busy = {"http://a/1"};
  web.retry_after = "60";
  check::Politeness politeness;
  politeness.retry.retries = 2;
  check::Runner runner(addresses({"http://a/1"}), 1, false, web.fetch(), {}, politeness);
  std::thread stopper;
  web.on_request = [&](const std::string&) { stopper = std::thread([&] { runner.stop(); }); };
  std::size_t written = 0;
  runner.run({}, [&](std::size_t, check::Finished&) {
    ++written;
    return true;
  });
  stopper.join();
  EXPECT_EQ(written, 0u);
  EXPECT_EQ(web.requests().size(), 1u);
}
