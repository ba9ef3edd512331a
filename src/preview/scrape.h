#pragma once

#include "preview/html/charset.h"
#include "preview/html/page_meta.h"
#include "preview/net/fetch_limits.h"
#include "preview/net/http_client.h"

#include <cstddef>
#include <string>

namespace preview {

namespace html {
class TokenSink;
}

// Fetches the page at url (used as given) and reads its OpenGraph record. Throws
// std::runtime_error with a readable description on every failure; never a partial record.
PageMeta scrape_og(const std::string& url);
PageMeta scrape_og(const std::string& url, const FetchOptions& options);

// A fetched page together with what its record was read from, for tools that judge the page.
struct ScrapedPage {
  PageMeta meta;
  HttpResponse response;  // how the page answered; its body is taken over by text
  std::string text;       // the body (content codings undone) decoded to UTF-8: the record's source
  CharsetUsed charset;    // how the body was decoded
  // With scrape_page's body_mark: where in text the characters from that body byte on begin
  // (decode_body's mark).
  std::size_t text_mark = 0;
};

// The one fetch-and-extract path behind scrape_og; fails exactly as scrape_og does. When also is
// given it sees every token of the page in the same single pass that reads the record.
// fetch replaces http_get for tools that schedule their connections. body_mark is an offset into
// the body to find in the text (text_mark).
ScrapedPage scrape_page(const std::string& url, const FetchOptions& options,
                        html::TokenSink* also = nullptr, const HttpFetch& fetch = http_get,
                        std::size_t body_mark = 0);

}  // namespace preview
