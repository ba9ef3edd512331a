#pragma once
// What counts as a web address when an address comes from a page or a server.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace text {

// Where the authority of "scheme://authority/..." lies in an address, as offsets into it: the
// authority runs from begin to the first '/', '?' or '#' after it (or the end), and its host part
// starts past the last '@' in it. begin is npos when the address has no "://".
struct AuthoritySpan {
  std::size_t begin = std::string_view::npos;
  std::size_t host = std::string_view::npos;
  std::size_t end = std::string_view::npos;

  bool has_userinfo() const { return begin != std::string_view::npos && host != begin; }
};
AuthoritySpan authority_span(std::string_view address);

// True for an absolute http:// or https:// address (scheme in any case) with a non-empty host,
// holding no white space and no control character anywhere: the only kind of address taken from a
// page that may be handed to the browser or reported as the page's own. Callers trim first.
// The "Add URL" prompt deliberately keeps its own, stricter rule (a lower-case prefix only).
bool is_web_address(std::string_view address);

// True for the schemes of the web, "http" and "https" in any case: the one rule for which
// addresses may be fetched, shown as a page's own or handed to the browser.
bool is_web_scheme(std::string_view scheme);

// The scheme address is written with, as it stands ("javascript" for "javascript:alert(1)");
// nullopt when it has none. A name and a port ("localhost:8080/x") is a host without a scheme,
// as people write it, not the scheme "localhost": the colon is followed by 1 to 5 digits and then
// the path, query, fragment or the end.
std::optional<std::string_view> scheme_of(std::string_view address);

// s with every "%XX" escape (either case of hex digits) replaced by the byte it stands for;
// anything else, a '%' that starts no escape too, stays as it is.
std::string percent_decoded(std::string_view s);

// The password of address's userinfo as written ("p%40ss" in "http://u:p%40ss@host/"); "" when
// it has none.
std::string_view password_of(std::string_view address);

// address without the "user:password@" part of its authority; everything else stays byte for
// byte. An address with no "://" or no userinfo comes back unchanged.
std::string without_userinfo(std::string_view address);

// The address with the password of its userinfo replaced by "***" ("http://user:***@host/"), for
// showing it; unchanged when it has no password.
std::string without_password(std::string_view address);

// The form in which two addresses of the same page are equal: scheme lower-cased, the host as
// host_key spells it (lower-cased, IDNA, numeric IPv4 dotted, IPv6 canonical, one trailing dot
// dropped), a default port dropped, an empty path written "/", percent-escapes of unreserved
// characters decoded and others (and bytes that need one) written with upper-case digits, dot
// segments resolved, the fragment dropped; userinfo and query kept. nullopt when the address has
// no "scheme://", an empty scheme or host, or a port that is not a number up to 65535.
std::optional<std::string> same_page_form(std::string_view address);

// True when a and b are byte for byte equal or have the same same_page_form.
bool same_page_address(std::string_view a, std::string_view b);

// The host of an address as it is written there, lower-cased, with ":port" when one is written
// and without userinfo: for grouping addresses by site in what people read. Spellings of one
// server stay apart ("127.1" is not "127.0.0.1"); per-host rules use host_key. An address without
// "://" comes back as it is.
std::string host_as_written(std::string_view address);

// "host:port" of the server an address is fetched from, equal for every spelling that reaches the
// same server: userinfo dropped, the host percent-decoded, mapped to ASCII (IDNA) and lower-cased,
// an IPv4 address in any of its numeric forms written dotted-decimal, an IPv6 address in brackets
// in its canonical form, one trailing dot dropped, the port explicit (80 for http, 443 for https).
// A host no browser would accept as written is kept lower-cased as it stands. An address without
// "://" comes back as it is.
std::string host_key(std::string_view address);

}  // namespace text
