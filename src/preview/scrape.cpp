#include "preview/scrape.h"

#include "preview/html/charset.h"
#include "preview/html/og_extract.h"

namespace preview {

PageMeta scrape_og(const std::string& url) {
  return scrape_og(url, FetchOptions{});
}

PageMeta scrape_og(const std::string& url, const FetchOptions& options) {
  return scrape_page(url, options).meta;
}

ScrapedPage scrape_page(const std::string& url, const FetchOptions& options, html::TokenSink* also,
                        const HttpFetch& fetch, std::size_t body_mark) {
  ScrapedPage page;
  page.response = fetch(url, options);
  page.text_mark = body_mark;
  page.text = decode_body(std::move(page.response.body), page.response.content_type, &page.charset,
                          &page.text_mark);
  // The requested address, not the end of a redirect chain, is what the record names.
  page.meta = also != nullptr ? extract_og(page.text, url, *also) : extract_og(page.text, url);
  return page;
}

}  // namespace preview
