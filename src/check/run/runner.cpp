#include "check/run/runner.h"

#include "text/unicode_text.h"
#include "text/web_address.h"

#include <algorithm>
#include <cstdio>

namespace check {

std::unique_ptr<HostLimit::Slot> HostLimit::acquire(const std::string& host,
                                                    const std::atomic<bool>& stop) {
  std::unique_ptr<Slot> slot;
  {
    std::unique_lock lock(mutex_);
    freed_.wait(lock, [&] { return stop || busy(host) < CONNECTIONS_PER_HOST; });
    ++busy_[host];
    slot = take_slot(host);
  }
  start(host, stop);
  return slot;
}

std::unique_ptr<HostLimit::Slot> HostLimit::take_slot(const std::string& host) {
  // The most recently used connection to the host is the likeliest to be still open.
  for (auto idle = idle_.rbegin(); idle != idle_.rend(); ++idle) {
    if (idle->host == host) {
      auto slot = std::make_unique<Slot>(*this, host, std::move(idle->connection));
      idle_.erase(std::next(idle).base());
      return slot;
    }
  }
  // None kept: the host's connections, open or in use, are all counted busy, so a new one keeps
  // to the host's limit.
  return std::make_unique<Slot>(*this, host, std::make_unique<preview::KeptConnection>());
}

preview::RequestTurn HostLimit::turn(std::unique_ptr<Slot> slot) {
  preview::KeptConnection* connection = slot->connection();
  return {std::shared_ptr<Slot>(std::move(slot)), connection};
}

std::size_t HostLimit::idle_connections() const {
  const std::lock_guard lock(mutex_);
  return idle_.size();
}

void HostLimit::start(const std::string& host, const std::atomic<bool>& stop) {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (stop)
      return;
    const Clock::time_point now = Clock::now();
    const Clock::time_point next = next_start(host, now);
    if (next <= now) {
      if (interval_.count() > 0) {
        const Clock::time_point after = now + interval_;
        next_start_[host] = after;
        started_.emplace_back(after, host);
      }
      return;
    }
    freed_.wait_until(lock, next);
  }
}

void HostLimit::pause_host(const std::string& host, std::chrono::milliseconds delay) {
  const std::lock_guard lock(mutex_);
  const Clock::time_point now = Clock::now();
  // Pauses that passed go, so that the map holds only the hosts paused now.
  std::erase_if(paused_, [&](const auto& entry) { return entry.second <= now; });
  const Clock::time_point until = now + delay;
  Clock::time_point& paused = paused_.try_emplace(host, until).first->second;
  paused = std::max(paused, until);
}

bool HostLimit::pause(std::chrono::milliseconds delay, const std::atomic<bool>& stop) {
  std::unique_lock lock(mutex_);
  return !freed_.wait_for(lock, delay, [&] { return stop.load(); });
}

HostLimit::Clock::time_point HostLimit::next_start(const std::string& host, Clock::time_point now) {
  while (!started_.empty() && started_.front().first <= now) {
    const auto found = next_start_.find(started_.front().second);
    if (found != next_start_.end() && found->second <= now)
      next_start_.erase(found);
    started_.pop_front();
  }
  Clock::time_point next = now;
  if (const auto found = next_start_.find(host); found != next_start_.end())
    next = found->second;
  if (const auto found = paused_.find(host); found != paused_.end()) {
    if (found->second <= now)
      paused_.erase(found);
    else
      next = std::max(next, found->second);
  }
  return next;
}

void HostLimit::add(std::size_t index, std::string url) {
  {
    const std::lock_guard lock(mutex_);
    std::string host = text::host_key(url);
    waiting_.push_back({index, std::move(url), std::move(host)});
  }
  freed_.notify_all();
}

void HostLimit::close() {
  {
    const std::lock_guard lock(mutex_);
    closed_ = true;
  }
  freed_.notify_all();
}

std::optional<HostLimit::Claim> HostLimit::claim(const std::atomic<std::size_t>& before,
                                                 const std::atomic<bool>& stop) {
  constexpr std::size_t LOOK_AHEAD = 4096;
  std::unique_lock lock(mutex_);
  for (;;) {
    while (!waiting_.empty() && waiting_.front().taken)
      waiting_.pop_front();
    if (stop || (closed_ && waiting_.empty()))
      return std::nullopt;
    const std::size_t end = before.load();
    std::size_t looked = 0;
    const Clock::time_point now = Clock::now();
    // When a page held back by its host's interval or pause is free.
    std::optional<Clock::time_point> soonest;
    for (Waiting& page : waiting_) {
      if (page.index >= end || looked++ == LOOK_AHEAD)
        break;
      if (page.taken || busy(page.host) >= CONNECTIONS_PER_HOST)
        continue;
      if (const Clock::time_point next = next_start(page.host, now); next > now) {
        soonest = soonest ? std::min(*soonest, next) : next;
        continue;
      }
      page.taken = true;
      ++busy_[page.host];
      return Claim{page.index, page.url, take_slot(page.host)};
    }
    if (soonest)
      freed_.wait_until(lock, *soonest);
    else
      freed_.wait(lock);
  }
}

void HostLimit::wake() {
  { const std::lock_guard lock(mutex_); }
  freed_.notify_all();
}

void HostLimit::release(const std::string& host,
                        std::unique_ptr<preview::KeptConnection> connection) {
  std::unique_ptr<preview::KeptConnection> closed;  // closed once the lock is let go
  {
    const std::lock_guard lock(mutex_);
    if (--busy_[host] == 0)
      busy_.erase(host);
    if (connection) {
      idle_.push_back({host, std::move(connection)});
      if (idle_.size() > IDLE_CONNECTIONS) {
        closed = std::move(idle_.front().connection);
        idle_.pop_front();
      }
    }
  }
  freed_.notify_all();
}

int HostLimit::busy(const std::string& host) const {
  const auto found = busy_.find(host);
  return found == busy_.end() ? 0 : found->second;
}

Runner::Runner(AddressSource source, int jobs, bool keep_images, preview::HttpFetch fetch,
               preview::FetchOptions options, Politeness politeness)
    : source_(std::move(source)),
      jobs_(jobs),
      keep_images_(keep_images),
      fetch_(std::move(fetch)),
      ahead_(static_cast<std::size_t>(jobs) * AHEAD_PER_JOB),
      fetch_options_(std::move(options)),
      retry_(std::move(politeness.retry)),
      claimable_(ahead_),
      hosts_(politeness.host_interval) {
  fetch_options_.cancel = &stop_;
  retry_.pause = [this](std::chrono::milliseconds delay) { return hosts_.pause(delay, stop_); };
  // A server that asks for a pause gets it from every worker, not only from the page that asked.
  retry_.pause_host = [this](const std::string& address, std::chrono::milliseconds delay) {
    hosts_.pause_host(text::host_key(address), delay);
  };
}

Runner::~Runner() = default;

void Runner::run(const Progress& progress, const Write& write) {
  std::thread reader([this] { read(); });
  std::vector<std::thread> workers;
  for (int i = 0; i < jobs_; ++i)
    workers.emplace_back([this] { work(); });
  std::exception_ptr error;
  try {
    write_all(progress, write);
  } catch (...) {
    error = std::current_exception();
  }
  stop();
  for (std::thread& worker : workers)
    worker.join();
  reader.join();
  if (error)
    std::rethrow_exception(error);
}

void Runner::stop() {
  {
    const std::lock_guard lock(mutex_);
    stop_ = true;
  }
  ready_.notify_all();
  room_.notify_all();
  hosts_.wake();
}

std::size_t Runner::count() const {
  const std::lock_guard lock(mutex_);
  return read_count_;
}

void Runner::write_all(const Progress& progress, const Write& write) {
  for (std::size_t i = 0;; ++i) {
    std::unique_ptr<Finished> finished;
    {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [&] {
        if (progress)
          progress(finished_count_, read_count_, source_done_);
        return done_.count(i) != 0 || failure_ || stop_ || (source_done_ && i == read_count_);
      });
      if (failure_)
        std::rethrow_exception(failure_);
      if (stop_)
        return;
      const auto found = done_.find(i);
      if (found == done_.end()) {
        if (source_error_)
          std::rethrow_exception(source_error_);
        return;
      }
      finished = std::move(found->second);
      done_.erase(found);
    }
    if (!write(i, *finished))
      return;
    {
      const std::lock_guard lock(mutex_);
      claimable_ = i + 1 + ahead_;
    }
    room_.notify_all();
    hosts_.wake();
  }
}

void Runner::read() {
  // Sitemaps are fetched from their hosts on the same terms as pages.
  preview::FetchOptions options = fetch_options_;
  options.before_request = [this](const std::string& address) {
    return HostLimit::turn(hosts_.acquire(text::host_key(address), stop_));
  };
  try {
    source_(options, [this](std::string url) {
      std::size_t index = 0;
      {
        std::unique_lock lock(mutex_);
        room_.wait(lock, [&] { return stop_ || read_count_ < claimable_; });
        if (stop_)
          return false;
        index = read_count_++;
      }
      if (secrets_ != nullptr)
        secrets_->add_password_of(url);
      hosts_.add(index, std::move(url));
      return true;
    });
  } catch (const base::Cancelled&) {
  } catch (...) {
    const std::lock_guard lock(mutex_);
    source_error_ = std::current_exception();
  }
  {
    const std::lock_guard lock(mutex_);
    source_done_ = true;
  }
  ready_.notify_all();
  hosts_.close();
}

void Runner::work() {
  // The page's first request goes out on the connection taken with the page; every other one
  // (each redirect, each retry, the image, og:url) waits for a connection to its own host. A
  // hop's slot is given back before the next is taken, so no worker holds two and none can wait
  // on another. Every request keeps to its host's interval, started only once it goes out.
  std::unique_ptr<HostLimit::Slot> page_slot;
  const preview::HttpFetch fetch = [&](const std::string& url,
                                       const preview::FetchOptions& options) {
    preview::FetchOptions limited = options;
    limited.before_request = [&](const std::string& address) {
      const std::string host = text::host_key(address);
      if (page_slot) {
        hosts_.start(host, stop_);
        return HostLimit::turn(std::move(page_slot));
      }
      return HostLimit::turn(hosts_.acquire(host, stop_));
    };
    return fetch_(url, limited);
  };
  for (;;) {
    std::optional<HostLimit::Claim> claim = hosts_.claim(claimable_, stop_);
    if (!claim)
      return;
    page_slot = std::move(claim->slot);
    auto finished = std::make_unique<Finished>();
    try {
      // The card image comes back at the card's size, resampled on this worker: a report
      // waiting for earlier ones holds 640 x 334 pixels, not a full-size photo.
      finished->report =
          check_page(claim->url, fetch_options_, fetch,
                     keep_images_ ? &finished->card_image : nullptr, retry_, recall_);
      page_slot.reset();  // an address refused before any fetch never used it
      if (secrets_ != nullptr)
        secrets_->mask(finished->report);
    } catch (const base::Cancelled&) {
      return;
    } catch (...) {
      const std::lock_guard lock(mutex_);
      failure_ = std::current_exception();
      ready_.notify_all();
      return;
    }
    const std::lock_guard lock(mutex_);
    done_[claim->index] = std::move(finished);
    ++finished_count_;
    ready_.notify_all();
  }
}

}  // namespace check
