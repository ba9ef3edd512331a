// Settings-file reader: any bytes either fail cleanly or give entries that the writer turns into
// pure ASCII text which reads back as the very same entries.
#include "links/link_store.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  std::vector<links::LinkEntry> links;
  try {
    links = links::parse_links(bytes);
  } catch (const std::runtime_error&) {
    return 0;
  }
  links::sort_links(links);
  const std::string written = links::format_links(links);
  for (const char c : written) {
    if (static_cast<unsigned char>(c) >= 0x80)
      std::abort();
  }
  const std::vector<links::LinkEntry> back = links::parse_links(written);
  if (back.size() != links.size())
    std::abort();
  for (std::size_t i = 0; i < links.size(); ++i) {
    if (back[i].json() != links[i].json())
      std::abort();
  }
  if (links::format_links(back) != written)
    std::abort();
  return 0;
}
