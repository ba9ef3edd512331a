#pragma once
// Page addresses from what a site publishes for crawlers: a sitemap of the sitemaps.org protocol
// (an XML <urlset>, a <sitemapindex> whose sitemaps are read one level deep, or a text file of
// one address a line), an RSS, RDF or Atom feed, or a robots.txt whose Sitemap: lines name the
// sitemaps; plain or gzip-compressed, read as the bytes inflate. The content tells which a file
// is, never its name or Content-Type.

#include "preview/net/http_client.h"

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace check {

// The protocol's bounds for one sitemap file, which we also apply to the decompressed size and to
// every other kind of file read here.
inline constexpr std::size_t MAX_SITEMAP_ADDRESSES = 50'000;
inline constexpr std::size_t MAX_SITEMAP_BYTES = 50u << 20;

// Sitemaps one --sitemap leads to at most. The set of those read (16 bytes each) then stays as
// small as a run's set of addresses, while a robots.txt may list 50,000 indexes of 50,000 each.
inline constexpr std::size_t MAX_SITEMAP_FILES = 1'000'000;

// What a file is, as its content tells: by the root element of XML, else by its first line that
// is neither blank nor a # comment (a robots.txt field such as User-agent: or Sitemap:, or else
// an address).
enum class SitemapKind {
  urlset,  // <urlset>: the <loc> of each <url> is a page
  index,   // <sitemapindex>: the <loc> of each <sitemap> is a sitemap
  text,    // one page address a line
  rss,     // <rss> (0.9x, 2.0): each <item>'s <link>, else its permalink <guid>
  rdf,     // <rdf:RDF> (RSS 0.90, 1.0): each <item>'s <link>, else its rdf:about
  atom,    // <feed> (Atom 1.0, 0.3): each <entry>'s first alternate <link>'s href
  robots,  // robots.txt: each Sitemap: line names a sitemap
};

// Whether the locations of a kind of file are sitemaps rather than pages.
constexpr bool lists_sitemaps(SitemapKind kind) {
  return kind == SitemapKind::index || kind == SitemapKind::robots;
}

// Receives each location of a file as it is read, with the file's kind.
using SitemapLocation = std::function<void(SitemapKind kind, std::string location)>;

struct SitemapRead {
  SitemapKind kind = SitemapKind::urlset;
  std::string fault;  // what ended the reading of XML early, "" when the file was read whole
};

// Reads one file's body (plain, or gzip), handing each location it lists to on_location, trimmed,
// in order; other elements and extensions (images, videos, alternate languages, enclosures) are
// skipped. A relative link of a feed is resolved against its xml:base and then address (the
// file's own, after redirects; when "", it stays as written); every other location is handed on
// as written, for the fetch to judge. Throws std::runtime_error when the file is empty or is XML
// of none of the kinds above, declares a document type, holds more than MAX_SITEMAP_ADDRESSES
// locations or inflates past MAX_SITEMAP_BYTES. XML that breaks off or is not well-formed after
// the root is read up to the fault: fault then describes it (line, column, reason).
SitemapRead read_sitemap(std::string_view body, const SitemapLocation& on_location,
                         const std::string& address = {});

// One file's locations at once, for callers that want them all.
struct SitemapFile {
  SitemapKind kind = SitemapKind::urlset;
  std::vector<std::string> locations;
  std::string fault;  // read_sitemap's description of a fault, "" when there was none
};
SitemapFile parse_sitemap(std::string_view body, const std::string& address = {});

// How much of a sitemap a note on it concerns.
enum class SitemapLoss {
  rest_of_file,  // XML read up to a fault: the addresses before it are read, the rest not
  whole_file,    // a sitemap an index or robots.txt lists could not be fetched or read at all
};
using SitemapWarn = std::function<void(SitemapLoss loss, const std::string& note)>;

// Hands every page address the file at url leads to to deliver, in order, as each file is read:
// the sitemaps of a robots.txt are read as if each were given, an index is followed one level,
// and a sitemap listed more than once is read once. A sitemap an index or robots.txt lists that
// cannot be fetched or read (or is an index inside an index, or a robots.txt) goes to warn, and
// the others are still read; so does a file read only up to a fault. deliver returns false to
// stop reading (then Cancelled is thrown); what it throws comes through unchanged. Throws
// std::runtime_error naming url when it cannot be read, or when it leads to more than
// MAX_SITEMAP_FILES sitemaps.
void sitemap_addresses(const std::string& url, const preview::FetchOptions& options, const preview::HttpFetch& fetch,
                       const std::function<bool(std::string)>& deliver, const SitemapWarn& warn);

}  // namespace check
