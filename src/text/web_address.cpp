#include "text/web_address.h"

#include "text/ascii.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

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
  if (ascii::starts_with_ignoring_case(address, "http://"))
    return 7;
  if (ascii::starts_with_ignoring_case(address, "https://"))
    return 8;
  return std::string_view::npos;
}

}  // namespace

bool is_web_address(std::string_view address) {
  const std::size_t start = after_web_scheme(address);
  if (start == std::string_view::npos || has_space_or_control(address))
    return false;
  const std::string_view rest = address.substr(start);
  // "http:///path" or "https://?x" name no host: a browser would guess one, so refuse it.
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  const std::size_t at = authority.rfind('@');
  const std::string_view host = at == std::string_view::npos ? authority : authority.substr(at + 1);
  return !host.empty() && host[0] != ':';
}

std::string without_userinfo(std::string_view address) {
  const std::size_t scheme_end = address.find("://");
  if (scheme_end == std::string_view::npos)
    return std::string(address);
  const std::size_t start = scheme_end + 3;
  const std::size_t end = address.find_first_of("/?#", start);
  const std::string_view authority =
      address.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
  const std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos)
    return std::string(address);
  std::string out(address.substr(0, start));
  out.append(address.substr(start + at + 1));
  return out;
}

}  // namespace text
