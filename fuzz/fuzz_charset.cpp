// decode_body on any bytes and any Content-Type: the result is always valid UTF-8, and the
// prescan names either nothing or an encoding in lower case.
#include "preview/html/charset.h"
#include "text/utf8.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // The first line is the Content-Type, the rest the body.
  const std::size_t newline = input.find('\n');
  const std::string_view content_type =
      newline == std::string_view::npos ? std::string_view() : input.substr(0, newline);
  const std::string_view body =
      newline == std::string_view::npos ? input : input.substr(newline + 1);

  const std::string decoded = preview::decode_body(body, content_type);
  if (!text::is_valid_utf8(decoded))
    std::abort();

  const std::string sniffed = preview::prescan_meta_charset(body);
  for (const char c : sniffed)
    if (c >= 'A' && c <= 'Z')
      std::abort();
  return 0;
}
