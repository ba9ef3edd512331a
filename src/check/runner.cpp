/*
 * Checks pages on several threads and hands the reports to one writer in the order of the
 * addresses. A reader thread numbers the addresses and queues them in HostLimit; workers claim a
 * page whose host has a free connection, check it and store the report under its number, for which
 * the calling thread waits. Each written report moves claimable_ on, which lets the reader and the
 * workers go further and so bounds what is held. HostLimit and Runner each have a mutex of their
 * own, so a change that concerns both has to wake both.
 */
#include "check/runner.h"

#include "text/unicode_text.h"
#include "text/web_address.h"

#include <algorithm>
#include <cstdio>

namespace check {

std::unique_ptr<HostLimit::Slot> HostLimit::acquire(const std::string& host) {
  std::unique_lock lock(mutex_);
  freed_.wait(lock, [&] { return busy(host) < CONNECTIONS_PER_HOST; });
  ++busy_[host];
  return std::make_unique<Slot>(*this, host);
}

void HostLimit::add(std::size_t index, std::string url) {
  {
    const std::lock_guard lock(mutex_);
    std::string host = host_of(url);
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
    // Pages are taken out of order while a host is busy. One taken in the middle stays in the
    // queue, flagged, until it reaches the front, so the queue stays sorted by index.
    while (!waiting_.empty() && waiting_.front().taken)
      waiting_.pop_front();
    if (stop || (closed_ && waiting_.empty()))
      return std::nullopt;
    const std::size_t end = before.load();
    std::size_t looked = 0;
    for (Waiting& page : waiting_) {
      // Indexes rise along the queue, so the first page at or past the bound ends the search.
      // Pages already taken count as looked at too.
      if (page.index >= end || looked++ == LOOK_AHEAD)
        break;
      if (!page.taken && busy(page.host) < CONNECTIONS_PER_HOST) {
        page.taken = true;
        // Counted under the same lock as the test above, so two workers cannot both take a host's
        // last free connection.
        ++busy_[page.host];
        return Claim{page.index, page.url, std::make_unique<Slot>(*this, page.host)};
      }
    }
    freed_.wait(lock);
  }
}

// Nothing changes under the mutex, yet taking it matters: a worker in claim() that has read the
// old bound or stop flag holds it until it waits, so the notification cannot fall in between and
// be lost.
void HostLimit::wake() {
  { const std::lock_guard lock(mutex_); }
  freed_.notify_all();
}

std::string HostLimit::host_of(std::string_view url) {
  return text::host_key(url);
}

void HostLimit::release(const std::string& host) {
  {
    const std::lock_guard lock(mutex_);
    // Dropping a host at zero keeps the map to hosts in use; busy() reads a missing host as 0.
    if (--busy_[host] == 0)
      busy_.erase(host);
  }
  freed_.notify_all();
}

int HostLimit::busy(const std::string& host) const {
  const auto found = busy_.find(host);
  return found == busy_.end() ? 0 : found->second;
}

// With 8 jobs and AHEAD_PER_JOB at 16, addresses 0 to 127 may be read and claimed before the first
// report is written.
Runner::Runner(AddressSource source, int jobs, bool keep_images, Fetch fetch, FetchOptions options)
    : source_(std::move(source)),
      jobs_(jobs),
      keep_images_(keep_images),
      fetch_(std::move(fetch)),
      ahead_(static_cast<std::size_t>(jobs) * AHEAD_PER_JOB),
      fetch_options_(std::move(options)),
      claimable_(ahead_) {
  fetch_options_.cancel = &stop_;
}

Runner::~Runner() = default;

void Runner::run(ProgressLine& progress, const Write& write) {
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
  // Needed after a normal end as well as after an error: it ends the waits of the reader and the
  // workers, so that the joins below return. The error is kept until then, because destroying a
  // thread not yet joined terminates the program.
  stop();
  for (std::thread& worker : workers)
    worker.join();
  reader.join();
  if (error)
    std::rethrow_exception(error);
}

void Runner::stop() {
  {
    // Set under the mutex so that a thread which has just tested its wait condition cannot miss
    // the change.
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

void Runner::write_all(ProgressLine& progress, const Write& write) {
  for (std::size_t i = 0;; ++i) {
    std::unique_ptr<Finished> finished;
    {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [&] {
        progress.set_total(read_count_, source_done_);
        progress.show(finished_count_);
        return done_.count(i) != 0 || failure_ || stop_ || (source_done_ && i == read_count_);
      });
      // Tested before the report is looked up, so a failed check ends the run even when report i
      // is ready.
      if (failure_)
        std::rethrow_exception(failure_);
      if (stop_)
        return;
      const auto found = done_.find(i);
      // No report at this point means the source has ended and each address it gave is written, so
      // its error surfaces only after those reports.
      if (found == done_.end()) {
        if (source_error_)
          std::rethrow_exception(source_error_);
        return;
      }
      finished = std::move(found->second);
      done_.erase(found);
    }
    progress.clear();
    if (!write(i, *finished))
      return;
    {
      const std::lock_guard lock(mutex_);
      // With 2 jobs the bound starts at 32, and writing report 0 moves it to 33. The reader waits
      // for it on room_, the workers inside HostLimit, hence the two wake-ups below.
      claimable_ = i + 1 + ahead_;
    }
    room_.notify_all();
    hosts_.wake();
  }
}

void Runner::read() {
  try {
    source_(fetch_options_, [this](std::string url) {
      std::size_t index = 0;
      {
        std::unique_lock lock(mutex_);
        room_.wait(lock, [&] { return stop_ || read_count_ < claimable_; });
        if (stop_)
          return false;
        index = read_count_++;
      }
      hosts_.add(index, std::move(url));
      return true;
    });
  } catch (const Cancelled&) {
  } catch (...) {
    const std::lock_guard lock(mutex_);
    source_error_ = std::current_exception();
  }
  {
    const std::lock_guard lock(mutex_);
    // Set after source_error_, so a writer that sees the end of the source sees its error too.
    source_done_ = true;
  }
  ready_.notify_all();
  hosts_.close();
}

void Runner::work() {
  // The page's first request goes out on the connection taken with the page; every other one
  // (each redirect, the image, og:url) waits for a connection to its own host. A hop's slot is
  // given back before the next is taken, so no worker holds two and none can wait on another.
  std::unique_ptr<HostLimit::Slot> page_slot;
  const Fetch fetch = [&](const std::string& url, const FetchOptions& options) {
    FetchOptions limited = options;
    limited.before_request = [&](const std::string& address) -> std::shared_ptr<void> {
      if (page_slot)
        return std::shared_ptr<HostLimit::Slot>(std::move(page_slot));
      return std::shared_ptr<HostLimit::Slot>(hosts_.acquire(HostLimit::host_of(address)));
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
      finished->report = check_page(claim->url, fetch_options_, fetch,
                                    keep_images_ ? &finished->card_image : nullptr);
      page_slot.reset();  // an address refused before any fetch never used it
    } catch (const Cancelled&) {
      return;
    } catch (...) {
      const std::lock_guard lock(mutex_);
      // This worker ends here; write_all rethrows the exception, and run() then stops the others.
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
