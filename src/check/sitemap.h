#pragma once
// Page addresses from a site's sitemap (sitemaps.org protocol): a <urlset>, or a <sitemapindex>
// whose sitemaps are read one level deep; plain or gzip-compressed.

#include "preview/http_client.h"

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace check {

// The protocol's bounds for one sitemap file, which we also apply to the decompressed size.
inline constexpr std::size_t MAX_SITEMAP_ADDRESSES = 50'000;
inline constexpr std::size_t MAX_SITEMAP_BYTES = 50u << 20;

struct SitemapFile {
  bool is_index = false;               // <sitemapindex>: locations are sitemaps, not pages
  std::vector<std::string> locations;  // <loc> texts, entities resolved, trimmed, in order
};

// Reads one sitemap file's text. Throws std::runtime_error when it holds more than
// MAX_SITEMAP_ADDRESSES locations or is neither a urlset nor a sitemap index.
SitemapFile parse_sitemap(std::string_view xml);

// body as is, or gunzipped when it starts with the gzip signature. Throws std::runtime_error on
// a damaged stream or more than MAX_SITEMAP_BYTES of output.
std::string sitemap_text(std::string body);

// Every page address the sitemap at url lists, in order, following an index one level. Throws
// std::runtime_error naming the sitemap that could not be read.
std::vector<std::string> sitemap_addresses(
    const std::string& url, const FetchOptions& options,
    const std::function<HttpResponse(const std::string&, const FetchOptions&)>& fetch = http_get);

}  // namespace check
