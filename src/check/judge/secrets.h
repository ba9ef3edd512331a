#pragma once
// What the user trusts the checker with (the values of -H headers, the passwords of addresses)
// kept out of everything it writes, also when a server echoes it back: a debug page that prints
// the request, a redirect to "?auth=TOKEN", an og:url that repeats the query.

#include "check/judge/check.h"

#include <cstddef>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace check {

// A secret shorter than this is not masked: it would hide ordinary words of the pages, and so
// short a value protects little anyway.
inline constexpr std::size_t MIN_SECRET_LENGTH = 6;

// The text put where a secret stood.
inline constexpr std::string_view MASK = "***";

// The secrets of one run. Filled before the run and while its addresses are read, read by every
// worker at once: thread-safe.
class Secrets {
 public:
  // A request header line, "Name: value": its value, and for a value of the form "scheme
  // credentials" (Authorization: Bearer TOKEN) the credentials alone; for Basic also what they
  // decode to ("user:password") and its two parts; for Cookie the value of each cookie.
  void add_header(std::string_view line);
  // The password of address's userinfo, as written and percent-decoded; nothing when it has none.
  void add_password_of(std::string_view address);

  // text with every secret replaced by MASK, wherever it stands as written, percent-encoded (hex
  // digits of either case, also only in part) or with '+' for a space. Time grows with the length
  // of text times the number of secrets, never with a product of lengths.
  std::string masked(std::string_view text) const;

  // Every text of report masked: the one point a report passes before anything shows or keeps it.
  void mask(PageReport& report) const;

 private:
  void add(std::string value);
  std::string masked_locked(std::string_view text) const;

  mutable std::shared_mutex mutex_;
  std::vector<std::string> values_;  // longest first, so that a whole value goes before its parts
};

}  // namespace check
