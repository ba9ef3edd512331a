/*
 * Supplies a run's addresses one at a time from single addresses, line-based lists and sitemaps,
 * and can narrow them to one shard. Files are opened when the source is built, but nothing is read
 * until it is called; it then walks its inputs in order and delivers each different address once.
 * The shard filter wraps such a source and records, for the addresses it lets through, their
 * position in the unfiltered sequence. Backpressure and stopping both come through deliver, which
 * may block and whose false ends the reading of a list by an exception.
 */
#include "check/sources/addresses.h"

#include "check/sources/address_set.h"
#include "check/sources/sitemap.h"
#include "text/ascii.h"
#include "text/unicode_text.h"
#include "text/web_address.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace check {

AddressList::AddressList(const std::string& file) : name_(file) {
  if (file == "-") {
    fd_ = STDIN_FILENO;
    name_ = "standard input";
    return;
  }
  fd_ = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0)
    throw AddressError("cannot read " + file + ": " + std::strerror(errno));
  // Set just for a descriptor opened here, so the destructor leaves standard input open.
  owned_ = true;
}

AddressList::~AddressList() {
  if (owned_)
    ::close(fd_);
}

void AddressList::read(const std::atomic<bool>* cancel, const Deliver& deliver) {
  bool first = true;
  const auto line = [&](std::string_view text) {
    // A UTF-8 byte order mark at the start of the input would otherwise become part of the first
    // address.
    if (first && text.substr(0, 3) == "\xEF\xBB\xBF")
      text.remove_prefix(3);
    first = false;
    const std::string address = address_in_line(text);
    // The exception leaves both loops of read() at once when the receiver wants no more.
    if (!address.empty() && !deliver(address))
      throw base::Cancelled{};
  };
  std::string pending;
  std::size_t scanned = 0;  // pending holds no line break before this
  char buffer[64 * 1024];
  for (;;) {
    if (cancel && *cancel)
      throw base::Cancelled{};
    // A pipe or terminal may stay silent: look at the cancel flag now and then meanwhile.
    pollfd ready{fd_, POLLIN, 0};
    const int polled = ::poll(&ready, 1, 100);
    if (polled == 0 || (polled < 0 && errno == EINTR))
      continue;
    // A failed poll is treated as a failed read, with its errno still in place for the test and
    // the message below.
    const ssize_t got = polled < 0 ? -1 : ::read(fd_, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN)
        continue;
      throw AddressError("cannot read " + name_ + ": " + std::strerror(errno));
    }
    if (got == 0)
      break;
    pending.append(buffer, static_cast<std::size_t>(got));
    std::size_t start = 0;
    // With "ab\ncd" pending, the line "ab" is handed on and "cd" stays, with scanned at 2. The
    // next block is searched from there, so a long line arriving in pieces is not searched again
    // from its start.
    for (std::size_t end; (end = pending.find('\n', scanned)) != std::string::npos;) {
      line(std::string_view(pending).substr(start, end - start));
      start = scanned = end + 1;
    }
    pending.erase(0, start);
    scanned = pending.size();
  }
  // A last line without a line break counts as well.
  if (!pending.empty())
    line(pending);
}

std::string address_in_line(std::string_view line) {
  std::string address = text::trim(line);
  // Tested after trimming, so an indented # starts a comment too. An empty result means the line
  // holds no address.
  if (!address.empty() && address[0] == '#')
    address.clear();
  return address;
}

AddressSource distinct_addresses(const std::vector<Source>& sources, preview::HttpFetch fetch,
                                 SitemapWarn warn,
                                 std::shared_ptr<preview::HeaderHosts> given_hosts) {
  // Runs parallel to sources, with null where the source is not a file. Opening the files here
  // reports an unreadable one before the run starts. The pointers are shared because a
  // std::function must be copyable.
  std::vector<std::shared_ptr<AddressList>> lists;
  for (const Source& source : sources)
    lists.push_back(source.kind == Source::Kind::file ? std::make_shared<AddressList>(source.value)
                                                      : nullptr);
  return [sources, lists, fetch = std::move(fetch), warn = std::move(warn),
          given_hosts = std::move(given_hosts)](const preview::FetchOptions& options,
                                                const Deliver& deliver) {
    // Called before repeats are dropped, for listed addresses and for a sitemap's own address, but
    // not for the pages a sitemap lists.
    const auto given = [&](const std::string& address) {
      if (given_hosts)
        given_hosts->add(address);
    };
    AddressSet seen;
    const Deliver once = [&](std::string address) {
      // A repeat answers true, so the source goes on. The set spans all sources of the run.
      if (!seen.insert(address))
        return true;
      // The size already includes this address, so exactly MAX_ADDRESSES_PER_RUN are accepted and
      // the next different one throws.
      if (seen.size() > MAX_ADDRESSES_PER_RUN)
        throw AddressError("more than " + std::to_string(MAX_ADDRESSES_PER_RUN) +
                           " different addresses in one run, the checker's limit");
      return deliver(std::move(address));
    };
    for (std::size_t i = 0; i < sources.size(); ++i) {
      switch (sources[i].kind) {
        case Source::Kind::address:
          given(sources[i].value);
          if (!once(sources[i].value))
            return;
          break;
        case Source::Kind::file:
          lists[i]->read(options.cancel, [&](std::string address) {
            given(address);
            return once(std::move(address));
          });
          break;
        case Source::Kind::sitemap:
          given(sources[i].value);
          try {
            sitemap_addresses(sources[i].value, options, fetch, once, warn);
          } catch (const AddressError&) {
            // The limit error thrown by once is already of the right type; other standard
            // exceptions are turned into it with their text kept.
            throw;
          } catch (const std::exception& e) {
            throw AddressError(e.what());
          }
          break;
      }
    }
  };
}

std::optional<Shard> shard_named(std::string_view text) {
  const std::size_t slash = text.find('/');
  if (slash == std::string_view::npos)
    return std::nullopt;
  const std::optional<std::uint64_t> k = text::ascii::decimal(text.substr(0, slash));
  const std::optional<std::uint64_t> n = text::ascii::decimal(text.substr(slash + 1));
  // "2/5" is accepted, "0/5" and "6/5" are not. Since k is at least 1 and at most n, n cannot be
  // 0, which shard_of needs for its division.
  if (!k || !n || *k < 1 || *k > *n || *n > std::numeric_limits<std::size_t>::max())
    return std::nullopt;
  return Shard{static_cast<std::size_t>(*k), static_cast<std::size_t>(*n)};
}

std::size_t shard_of(std::string_view address, std::size_t count) {
  // Spellings with the same form land in the same shard; an address without one is hashed as it
  // stands.
  const std::optional<std::string> form = text::same_page_form(address);
  const std::string_view key = form ? std::string_view(*form) : address;
  // Spelled out rather than left to std::hash, whose values may differ between libraries: separate
  // runs must agree on who checks a page.
  std::uint64_t hash = 0xcbf29ce484222325;  // FNV-1a, 64 bits
  for (const char c : key) {
    // Without the cast, bytes above 0x7F would be sign-extended where char is signed and give
    // another hash there.
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3;
  }
  // Shards count from 1: with 5 shards, a remainder of 0 means shard 1 and 4 means shard 5.
  return static_cast<std::size_t>(hash % count) + 1;
}

std::size_t Positions::count_one() {
  const std::lock_guard lock(mutex_);
  // Returns the count before this address, so positions start at 0.
  return total_++;
}

void Positions::push(std::size_t position) {
  const std::lock_guard lock(mutex_);
  waiting_.push_back(position);
}

std::size_t Positions::take() {
  const std::lock_guard lock(mutex_);
  // Needs a position that was pushed and not yet taken, as front() on an empty queue is undefined.
  // Positions come out in the order they went in.
  const std::size_t position = waiting_.front();
  waiting_.pop_front();
  return position;
}

std::size_t Positions::total() const {
  const std::lock_guard lock(mutex_);
  return total_;
}

AddressSource only_shard(AddressSource source, Shard shard, std::shared_ptr<Positions> positions) {
  return [source = std::move(source), shard, positions = std::move(positions)](
             const preview::FetchOptions& options, const Deliver& deliver) {
    source(options, [&](std::string address) {
      // Counted before the filter: if only the third of three addresses belongs to this shard,
      // position 2 is pushed and the total is 3.
      const std::size_t position = positions->count_one();
      if (shard.count > 1 && shard_of(address, shard.count) != shard.number)
        return true;
      // Pushed before the delivery, so that whoever receives the address, perhaps on another
      // thread, finds its position waiting.
      positions->push(position);
      return deliver(std::move(address));
    });
  };
}

}  // namespace check
