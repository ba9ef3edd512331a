// Sitemap reader: any bytes (plain or gzip) either fail cleanly or give locations that are
// trimmed, non-empty and within the protocol's count, all of one kind, and the same whether read
// through the streaming call or all at once.
#include "check/sources/sitemap.h"
#include "text/unicode_text.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> streamed;
  bool first_kind = false;
  bool kinds_agree = true;
  try {
    (void)check::read_sitemap(bytes, [&](bool is_index, std::string location) {
      if (streamed.empty())
        first_kind = is_index;
      else if (is_index != first_kind)
        kinds_agree = false;
      streamed.push_back(std::move(location));
    });
  } catch (const std::runtime_error&) {
    return 0;
  }
  if (!kinds_agree || streamed.size() > check::MAX_SITEMAP_ADDRESSES)
    std::abort();
  for (const std::string& location : streamed) {
    if (location.empty() || text::trim(location) != location)
      std::abort();
  }
  const check::SitemapFile whole = check::parse_sitemap(bytes);
  if (whole.locations != streamed || (!streamed.empty() && whole.is_index != first_kind))
    std::abort();
  return 0;
}
