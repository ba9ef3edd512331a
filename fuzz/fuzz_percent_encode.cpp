// The share address for any bytes: only unreserved characters, "/" and upper-case escapes come
// out, decoding gives the input back, and the query always has u then quote.
#include "share/share_link.h"
#include "text/web_address.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  std::abort();  // lower-case or anything else is wrong
}

std::string decode(std::string_view encoded) {
  std::string out;
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    const char c = encoded[i];
    if (c != '%') {
      const bool kept = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                        (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~' ||
                        c == '/';
      if (!kept)
        std::abort();
      out.push_back(c);
      continue;
    }
    if (i + 2 >= encoded.size())
      std::abort();  // a cut-off escape
    const int byte = hex_value(encoded[i + 1]) * 16 + hex_value(encoded[i + 2]);
    const char decoded = static_cast<char>(byte);
    const bool should_have_been_kept =
        (decoded >= 'A' && decoded <= 'Z') || (decoded >= 'a' && decoded <= 'z') ||
        (decoded >= '0' && decoded <= '9') || decoded == '-' || decoded == '.' || decoded == '_' ||
        decoded == '~' || decoded == '/';
    if (should_have_been_kept)
      std::abort();
    out.push_back(decoded);
    i += 2;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string encoded = share::percent_encode(input);
  if (decode(encoded) != input)
    std::abort();

  // Split the input into a page and a text at its first NUL and check the whole address.
  const std::size_t split = input.find('\0');
  const std::string_view page = input.substr(0, split);
  const std::string_view text = split == std::string_view::npos ? "" : input.substr(split + 1);
  const std::string address = share::share_address(page, text);
  const std::string prefix = "https://www.facebook.com/sharer/sharer.php?u=";
  if (address.compare(0, prefix.size(), prefix) != 0)
    std::abort();
  const std::string query = address.substr(prefix.size());
  const std::size_t amp = query.find('&');
  if (amp == std::string::npos || query.find('&', amp + 1) != std::string::npos)
    std::abort();  // neither value may hold a raw '&'
  if (query.compare(amp, 7, "&quote=") != 0)
    std::abort();
  if (decode(query.substr(0, amp)) != page || decode(query.substr(amp + 7)) != text)
    std::abort();

  (void)text::is_web_address(input);
  const std::string bare = text::without_userinfo(input);
  if (bare.size() > input.size() ||
      (bare.find('@') != std::string::npos && input.find('@') == std::string::npos))
    std::abort();
  return 0;
}
