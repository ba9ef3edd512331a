#include "preview/scrape.h"

#include "preview/charset.h"
#include "preview/og_extract.h"

PageMeta scrape_og(const std::string& url) {
  return scrape_og(url, FetchOptions{});
}

PageMeta scrape_og(const std::string& url, const FetchOptions& options) {
  return scrape_page(url, options).meta;
}

ScrapedPage scrape_page(const std::string& url, const FetchOptions& options) {
  ScrapedPage page;
  page.response = http_get(url, options);
  page.text = decode_body(page.response.body, page.response.content_type);
  // The requested address, not the end of a redirect chain, is what the record names.
  page.meta = extract_og(page.text, url);
  return page;
}
