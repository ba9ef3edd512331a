// Sitemap reader: any bytes (plain or gzip) either fail cleanly or give locations that are
// trimmed, non-empty and within the protocol's count, all of the kind the file is read as, and
// the same whether read through the streaming call or all at once.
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
  std::vector<check::SitemapKind> kinds;
  bool kinds_agree = true;
  check::SitemapRead read;
  try {
    read = check::read_sitemap(
        bytes,
        [&](check::SitemapKind kind, std::string location) {
          kinds.push_back(kind);
          streamed.push_back(std::move(location));
        },
        "http://h/feed");
  } catch (const std::runtime_error&) {
    return 0;
  }
  for (const check::SitemapKind kind : kinds)
    kinds_agree = kinds_agree && kind == read.kind;
  if (!kinds_agree || streamed.size() > check::MAX_SITEMAP_ADDRESSES)
    std::abort();
  for (const std::string& location : streamed) {
    if (location.empty() || text::trim(location) != location)
      std::abort();
  }
  const check::SitemapFile whole = check::parse_sitemap(bytes, "http://h/feed");
  if (whole.locations != streamed || whole.kind != read.kind || whole.fault != read.fault)
    std::abort();
  return 0;
}
