#pragma once
// Page addresses from a site's sitemap (sitemaps.org protocol): a <urlset>, or a <sitemapindex>
// whose sitemaps are read one level deep; plain or gzip-compressed, read as the bytes inflate.

#include "preview/net/http_client.h"

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace check {

// The protocol's bounds for one sitemap file, which we also apply to the decompressed size.
inline constexpr std::size_t MAX_SITEMAP_ADDRESSES = 50'000;
inline constexpr std::size_t MAX_SITEMAP_BYTES = 50u << 20;

// Receives each location of a sitemap file as it is read; is_index says whether the file is a
// sitemap index (locations are sitemaps, not pages).
using SitemapLocation = std::function<void(bool is_index, std::string location)>;

// Reads one sitemap file's body (plain XML, or gzip), handing each location of a page (<loc>
// directly inside <url>) or of a sitemap (<loc> directly inside <sitemap>) to on_location, trimmed,
// in order; other elements and extensions (images, videos, alternate languages) are skipped.
// Throws std::runtime_error when the file is not a urlset or index, declares a document type,
// holds more than MAX_SITEMAP_ADDRESSES locations or inflates past MAX_SITEMAP_BYTES. XML that
// breaks off or is not well-formed after the root is read up to the fault: the return value then
// describes it (line, column, reason), and is empty otherwise.
std::string read_sitemap(std::string_view body, const SitemapLocation& on_location);

// One file's locations at once, for callers that want them all.
struct SitemapFile {
  bool is_index = false;
  std::vector<std::string> locations;
  std::string fault;  // read_sitemap's description of a fault, "" when there was none
};
SitemapFile parse_sitemap(std::string_view body);

// Hands every page address the sitemap at url lists to deliver, in order, as each file is read;
// an index is followed one level, a sitemap it lists twice read once. deliver returns false to
// stop reading (then Cancelled is thrown); what it throws comes through unchanged. warn
// receives the description of a file read only up to a fault. Throws std::runtime_error naming
// the sitemap that could not be read.
void sitemap_addresses(const std::string& url, const preview::FetchOptions& options,
                       const preview::HttpFetch& fetch,
                       const std::function<bool(std::string)>& deliver,
                       const std::function<void(const std::string&)>& warn);

}  // namespace check
