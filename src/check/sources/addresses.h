#pragma once
// Where a run's addresses come from: arguments, address lists and sitemaps, each address once.

#include "check/sources/address_source.h"
#include "check/sources/sitemap.h"
#include "preview/net/http_client.h"

#include <atomic>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace check {

// Distinct addresses one run checks at most. The set of addresses already met (16 bytes each,
// in a table at most half full) then stays under 48 MiB while it grows, whatever sitemap
// indexes list: 50,000 sitemaps of 50,000 addresses each would otherwise be 2.5 billion.
inline constexpr std::size_t MAX_ADDRESSES_PER_RUN = 1'000'000;

// Why the addresses of a run could not all be read.
class AddressError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Source {
  enum class Kind { address, file, sitemap } kind;
  std::string value;
};

// An address list, opened at once; "-" is standard input.
class AddressList {
 public:
  // Throws AddressError when the file cannot be opened.
  explicit AddressList(const std::string& file);
  ~AddressList();
  AddressList(const AddressList&) = delete;
  AddressList& operator=(const AddressList&) = delete;

  // Hands each address (one a line, trimmed; blank lines and lines starting with # skipped; a
  // UTF-8 byte-order mark before the first line skipped) to deliver, as the lines arrive. Throws
  // Cancelled when deliver returns false or cancel becomes true, AddressError when the file
  // cannot be read.
  void read(const std::atomic<bool>* cancel, const Deliver& deliver);

 private:
  std::string name_;
  int fd_ = -1;
  bool owned_ = false;
};

// The address a line of an address list or a text sitemap holds: the line trimmed, "" when it is
// blank or a comment (starts with #).
std::string address_in_line(std::string_view line);

// The addresses of sources in order, each address (character for character) once, at its first
// occurrence in any source; address lists are opened at once (AddressError when one cannot be).
// The source throws AddressError when a list or sitemap cannot be read or the run would check
// more than MAX_ADDRESSES_PER_RUN addresses. warn receives notes on sitemaps read only in part
// or, when an index or robots.txt lists them, not at all. given_hosts, when set, learns the host
// of each address the user gave (an argument, a line of a list, a sitemap's own address) before
// it is delivered or fetched, never of one a sitemap lists.
AddressSource distinct_addresses(const std::vector<Source>& sources, preview::HttpFetch fetch,
                                 SitemapWarn warn,
                                 std::shared_ptr<preview::HeaderHosts> given_hosts = nullptr);

// One of `count` parts of a run's addresses (--shard K/N), so that several checkers share one list.
struct Shard {
  std::size_t number = 1;  // K, from 1 to count
  std::size_t count = 1;   // N
};

// "K/N": two decimal numbers with 1 <= K <= N; nullopt for anything else.
std::optional<Shard> shard_named(std::string_view text);

// The shard, from 1 to count, that address belongs to: the 64-bit FNV-1a hash of its
// text::same_page_form (of the address as written when it has none), modulo count, plus 1. It
// depends on nothing but the address, so every machine and run agrees, whatever the list's order.
std::size_t shard_of(std::string_view address, std::size_t count);

// The places in the whole list (from 0) of the addresses a source delivers, in the order
// delivered, taken back one by one by whoever writes their reports in that order. Thread-safe.
class Positions {
 public:
  // Counts one more address of the whole list; returns its place.
  std::size_t count_one();
  void push(std::size_t position);
  // The oldest place not taken yet; only called for an address that was delivered.
  std::size_t take();
  // Addresses in the whole list read so far, in any shard.
  std::size_t total() const;

 private:
  mutable std::mutex mutex_;
  std::deque<std::size_t> waiting_;
  std::size_t total_ = 0;
};

// source with only the addresses of shard, each one's place in the whole list pushed to
// positions just before it is delivered.
AddressSource only_shard(AddressSource source, Shard shard, std::shared_ptr<Positions> positions);

}  // namespace check
