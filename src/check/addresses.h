#pragma once
// Where a run's addresses come from: arguments, address lists and sitemaps, each address once.

#include "check/runner.h"
#include "preview/http_client.h"

#include <atomic>
#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string>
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

// The addresses of sources in order, each address (character for character) once, at its first
// occurrence in any source; address lists are opened at once (AddressError when one cannot be).
// The source throws AddressError when a list or sitemap cannot be read or the run would check
// more than MAX_ADDRESSES_PER_RUN addresses. warn receives notes on sitemaps read only in part.
AddressSource distinct_addresses(const std::vector<Source>& sources, HttpFetch fetch,
                                 std::function<void(const std::string&)> warn);

}  // namespace check
