#include "text/web_address.h"

#include "text/ascii.h"

#include <unicode/uchar.h>
#include <unicode/uidna.h>
#include <unicode/utf8.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace text {

namespace {

// A browser or launcher would drop, split on or re-read these: a CR LF can smuggle a second
// address or an option past the one argument the launcher gets.
bool has_space_or_control(std::string_view s) {
  int32_t i = 0;
  const auto n = static_cast<int32_t>(s.size());
  while (i < n) {
    UChar32 c;
    U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), i, n, c);
    if (c < 0)
      continue;  // a stray byte is neither; the browser percent-encodes it
    if (u_charType(c) == U_CONTROL_CHAR || u_hasBinaryProperty(c, UCHAR_WHITE_SPACE))
      return true;
  }
  return false;
}

// The part after "scheme://", or npos when address is not http or https.
std::size_t after_web_scheme(std::string_view address) {
  const std::optional<std::string_view> scheme = scheme_of(address);
  if (!scheme || !is_web_scheme(*scheme) || address.substr(scheme->size(), 3) != "://")
    return std::string_view::npos;
  return scheme->size() + 3;
}

// ---- the host as curl and browsers connect to it ---------------------------------------------

// One part of a numeric IPv4 host: decimal, octal after a leading 0, hex after 0x ("0x" alone is
// 0). nullopt when it is not a number; values past 32 bits stop growing at 2^32 + 1, enough to be
// refused.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  if (part.empty())
    return std::nullopt;
  unsigned radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    part.remove_prefix(2);
    radix = 16;
  } else if (part.size() >= 2 && part[0] == '0') {
    part.remove_prefix(1);
    radix = 8;
  }
  constexpr std::uint64_t TOO_LARGE = (std::uint64_t{1} << 32) + 1;
  std::uint64_t value = 0;
  for (const char c : part) {
    const int digit = ascii::hex_value(c);
    if (digit < 0 || static_cast<unsigned>(digit) >= radix)
      return std::nullopt;
    value = std::min(value * radix + static_cast<unsigned>(digit), TOO_LARGE);
  }
  return value;
}

std::vector<std::string_view> dot_parts(std::string_view host) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const std::size_t dot = host.find('.', start);
    parts.push_back(host.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos)
      return parts;
    start = dot + 1;
  }
}

// A host whose last label (before one trailing dot) is a number is an IPv4 address or nothing:
// "1.2.3.4.5" and "foo.1" are refused, not looked up.
bool ends_in_a_number(std::string_view host) {
  std::vector<std::string_view> parts = dot_parts(host);
  if (parts.back().empty()) {
    if (parts.size() == 1)
      return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos)
    return true;
  return ipv4_number(last).has_value();
}

// 1 to 4 numbers, the last filling the bytes the others leave: "127.1" is 127.0.0.1 and
// "2130706433" too. nullopt when a number is out of range or not a number.
std::optional<std::string> ipv4_dotted(std::string_view host) {
  std::vector<std::string_view> parts = dot_parts(host);
  if (parts.back().empty() && parts.size() > 1)
    parts.pop_back();
  if (parts.size() > 4)
    return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (const std::string_view part : parts) {
    const std::optional<std::uint64_t> n = ipv4_number(part);
    if (!n)
      return std::nullopt;
    numbers.push_back(*n);
  }
  const std::uint64_t last = numbers.back();
  numbers.pop_back();
  for (const std::uint64_t n : numbers)
    if (n > 255)
      return std::nullopt;
  if (last >= std::uint64_t{1} << (8 * (4 - numbers.size())))
    return std::nullopt;
  std::uint64_t address = last;
  for (std::size_t i = 0; i < numbers.size(); ++i)
    address += numbers[i] << (8 * (3 - i));
  return std::to_string(address >> 24) + '.' + std::to_string((address >> 16) & 255) + '.' +
         std::to_string((address >> 8) & 255) + '.' + std::to_string(address & 255);
}

// UTS 46 as browsers apply it: non-transitional (ß and ς stay), hyphen and DNS length rules off.
std::optional<std::string> idna_to_ascii(const std::string& name) {
  static const UIDNA* const idna = [] {
    UErrorCode error = U_ZERO_ERROR;
    UIDNA* made = uidna_openUTS46(
        UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ, &error);
    return U_SUCCESS(error) ? made : nullptr;
  }();
  if (idna == nullptr || name.size() > 0x7fffffff / 4)
    return std::nullopt;
  constexpr std::uint32_t IGNORED = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                    UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                    UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  std::string out(name.size() * 4 + 64, '\0');
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  UErrorCode error = U_ZERO_ERROR;
  const int32_t length =
      uidna_nameToASCII_UTF8(idna, name.data(), static_cast<int32_t>(name.size()), out.data(),
                             static_cast<int32_t>(out.size()), &info, &error);
  if (U_FAILURE(error) || (info.errors & ~IGNORED) != 0)
    return std::nullopt;
  out.resize(static_cast<std::size_t>(length));
  return out;
}

// The host as it is connected to; nullopt when browsers refuse it (curl refuses it too, or looks
// up a name that cannot exist).
std::optional<std::string> normal_host(std::string_view host) {
  if (!host.empty() && host.front() == '[') {
    if (host.back() != ']')
      return std::nullopt;
    const std::string literal(host.substr(1, host.size() - 2));
    in6_addr address{};
    char text[INET6_ADDRSTRLEN] = {};
    if (inet_pton(AF_INET6, literal.c_str(), &address) != 1 ||
        inet_ntop(AF_INET6, &address, text, sizeof text) == nullptr)
      return std::nullopt;
    return "[" + std::string(text) + "]";
  }
  std::string name = percent_decoded(host);
  const bool ascii_only = std::all_of(name.begin(), name.end(),
                                      [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii_only) {
    name = ascii::lower(name);
  } else {
    std::optional<std::string> mapped = idna_to_ascii(name);
    if (!mapped)
      return std::nullopt;
    name = std::move(*mapped);
  }
  const auto forbidden = [](char c) {
    return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f ||
           std::string_view(" #/:<>?@[\\]^|%").find(c) != std::string_view::npos;
  };
  if (name.empty() || std::any_of(name.begin(), name.end(), forbidden))
    return std::nullopt;
  if (ends_in_a_number(name))
    return ipv4_dotted(name);
  // A name with one trailing dot is the same fully qualified name to the resolver, and curl
  // connects to the name without the dot (it keeps it out of TLS and cookies too).
  if (name.size() > 1 && name.back() == '.')
    name.pop_back();
  return name;
}

// Leading zeros do not make another port; what is no number stays as written.
std::string normal_port(std::string_view port) {
  if (port.find_first_not_of("0123456789") != std::string_view::npos)
    return ascii::lower(port);
  const std::size_t first = std::min(port.find_first_not_of('0'), port.size() - 1);
  return std::string(port.substr(first));
}

std::string default_port(std::string_view scheme) {
  if (scheme == "http")
    return "80";
  if (scheme == "https")
    return "443";
  return "";
}

// The host and the port of an authority (userinfo already cut off): the port follows the last ':'
// outside an IPv6 literal's brackets.
std::pair<std::string_view, std::optional<std::string_view>> host_and_port(
    std::string_view authority) {
  const std::size_t bracket = authority.rfind(']');
  const std::size_t colon = authority.rfind(':');
  if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket))
    return {authority.substr(0, colon), authority.substr(colon + 1)};
  return {authority, std::nullopt};
}

bool is_scheme(std::string_view scheme) {
  if (scheme.empty() || !ascii::is_alpha(scheme[0]))
    return false;
  return std::all_of(scheme.begin(), scheme.end(), [](char c) {
    return ascii::is_alpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
  });
}

bool is_unreserved(unsigned char c) {
  return ascii::is_alpha(static_cast<char>(c)) || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// One spelling of each character of a path or query (RFC 3986 6.2.2.1-2): escapes of unreserved
// characters decoded, other escapes with upper-case digits, and what may not stand in an address
// as it is (spaces, controls, bytes past ASCII, a '%' that starts no escape) escaped, as a
// browser sends it.
std::string normal_escapes(std::string_view part) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(part.size());
  const auto escape = [&](unsigned char c) {
    out += '%';
    out += HEX[c >> 4];
    out += HEX[c & 15];
  };
  for (std::size_t i = 0; i < part.size(); ++i) {
    const auto c = static_cast<unsigned char>(part[i]);
    if (c == '%' && i + 2 < part.size() && ascii::hex_value(part[i + 1]) >= 0 &&
        ascii::hex_value(part[i + 2]) >= 0) {
      const auto value = static_cast<unsigned char>(ascii::hex_value(part[i + 1]) * 16 +
                                                    ascii::hex_value(part[i + 2]));
      if (is_unreserved(value))
        out += static_cast<char>(value);
      else
        escape(value);
      i += 2;
    } else if (c <= 0x20 || c >= 0x7F || c == '%' ||
               std::string_view("\"<>\\^`{|}").find(static_cast<char>(c)) !=
                   std::string_view::npos) {
      escape(c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// RFC 3986 5.2.4: "." and ".." segments resolved, as the server sees the path.
std::string without_dot_segments(std::string_view in) {
  std::string out;
  const auto drop_last_segment = [&] {
    const std::size_t slash = out.rfind('/');
    out.erase(slash == std::string::npos ? 0 : slash);
  };
  while (!in.empty()) {
    if (in.substr(0, 3) == "../") {
      in.remove_prefix(3);
    } else if (in.substr(0, 2) == "./") {
      in.remove_prefix(2);
    } else if (in.substr(0, 3) == "/./") {
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.substr(0, 4) == "/../") {
      in.remove_prefix(3);
      drop_last_segment();
    } else if (in == "/..") {
      in = "/";
      drop_last_segment();
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      const std::size_t end = std::min(in.find('/', 1), in.size());
      out.append(in.substr(0, end));
      in.remove_prefix(end);
    }
  }
  return out;
}

}  // namespace

AuthoritySpan authority_span(std::string_view address) {
  AuthoritySpan span;
  const std::size_t scheme_end = address.find("://");
  if (scheme_end == std::string_view::npos)
    return span;
  span.begin = scheme_end + 3;
  span.end = std::min(address.find_first_of("/?#", span.begin), address.size());
  const std::size_t at = address.substr(span.begin, span.end - span.begin).rfind('@');
  span.host = at == std::string_view::npos ? span.begin : span.begin + at + 1;
  return span;
}

bool is_web_scheme(std::string_view scheme) {
  return ascii::equals_ignoring_case(scheme, "http") ||
         ascii::equals_ignoring_case(scheme, "https");
}

bool is_web_address(std::string_view address) {
  if (after_web_scheme(address) == std::string_view::npos || has_space_or_control(address))
    return false;
  // "http:///path" or "https://?x" name no host: a browser would guess one, so refuse it.
  const AuthoritySpan span = authority_span(address);
  const std::string_view host = address.substr(span.host, span.end - span.host);
  return !host.empty() && host[0] != ':';
}

std::optional<std::string_view> scheme_of(std::string_view address) {
  const std::size_t colon = address.find(':');
  if (colon == std::string_view::npos || !is_scheme(address.substr(0, colon)))
    return std::nullopt;
  const std::string_view rest = address.substr(colon + 1);
  const std::size_t digits = std::min(rest.find_first_not_of("0123456789"), rest.size());
  if (digits >= 1 && digits <= 5 &&
      (digits == rest.size() ||
       std::string_view("/?#").find(rest[digits]) != std::string_view::npos))
    return std::nullopt;
  return address.substr(0, colon);
}

std::string percent_decoded(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && ascii::hex_value(s[i + 1]) >= 0 &&
        ascii::hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(ascii::hex_value(s[i + 1]) * 16 + ascii::hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string_view password_of(std::string_view address) {
  const AuthoritySpan span = authority_span(address);
  if (!span.has_userinfo())
    return {};
  const std::size_t colon = address.find(':', span.begin);
  if (colon >= span.host)
    return {};
  return address.substr(colon + 1, span.host - 1 - (colon + 1));
}

std::string without_userinfo(std::string_view address) {
  const AuthoritySpan span = authority_span(address);
  if (!span.has_userinfo())
    return std::string(address);
  std::string out(address.substr(0, span.begin));
  out.append(address.substr(span.host));
  return out;
}

std::string without_password(std::string_view address) {
  const AuthoritySpan span = authority_span(address);
  if (!span.has_userinfo())
    return std::string(address);
  const std::size_t colon = address.find(':', span.begin);
  if (colon >= span.host)
    return std::string(address);
  std::string out(address.substr(0, colon + 1));
  out += "***";
  out += address.substr(span.host - 1);
  return out;
}

std::optional<std::string> same_page_form(std::string_view address) {
  const AuthoritySpan span = authority_span(address);
  if (span.begin == std::string_view::npos)
    return std::nullopt;
  const std::string_view scheme_text = address.substr(0, span.begin - 3);
  if (!is_scheme(scheme_text))
    return std::nullopt;
  const std::string scheme = ascii::lower(scheme_text);
  const auto [host_text, port_text] =
      host_and_port(address.substr(span.host, span.end - span.host));
  if (host_text.empty())
    return std::nullopt;
  const std::optional<std::string> host = normal_host(host_text);
  if (!host)
    return std::nullopt;
  std::string port;
  if (port_text && !port_text->empty()) {
    if (port_text->find_first_not_of("0123456789") != std::string_view::npos)
      return std::nullopt;
    port = normal_port(*port_text);
    if (port.size() > 5 || std::stoul(port) > 65535)
      return std::nullopt;
    if (port == default_port(scheme))
      port.clear();
  }
  const std::string_view rest = address.substr(span.end);
  const std::size_t fragment = std::min(rest.find('#'), rest.size());
  const std::size_t query = std::min(rest.find('?'), fragment);
  std::string path = without_dot_segments(normal_escapes(rest.substr(0, query)));

  std::string form = scheme + "://";
  form.append(address.substr(span.begin, span.host - span.begin));  // userinfo and its '@'
  form += *host;
  if (!port.empty())
    form += ':' + port;
  form += path.empty() ? "/" : path;
  if (query < fragment) {
    form += '?';
    form += normal_escapes(rest.substr(query + 1, fragment - query - 1));
  }
  return form;
}

bool same_page_address(std::string_view a, std::string_view b) {
  if (a == b)
    return true;
  const std::optional<std::string> left = same_page_form(a);
  return left && left == same_page_form(b);
}

std::string host_as_written(std::string_view address) {
  const AuthoritySpan span = authority_span(address);
  if (span.begin == std::string_view::npos)
    return std::string(address);
  return ascii::lower(address.substr(span.host, span.end - span.host));
}

std::string host_key(std::string_view address) {
  const AuthoritySpan span = authority_span(address);
  if (span.begin == std::string_view::npos)
    return std::string(address);
  const std::string scheme = ascii::lower(address.substr(0, span.begin - 3));
  const auto [host, port] = host_and_port(address.substr(span.host, span.end - span.host));
  std::string key = normal_host(host).value_or(ascii::lower(host));
  key += ':';
  key += port && !port->empty() ? normal_port(*port) : default_port(scheme);
  return key;
}

}  // namespace text
