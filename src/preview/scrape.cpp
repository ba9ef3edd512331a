#include "preview/scrape.h"

#include "preview/charset.h"
#include "preview/http_client.h"
#include "preview/og_extract.h"

PageMeta scrape_og(const std::string& url) {
  return scrape_og(url, FetchOptions{});
}

PageMeta scrape_og(const std::string& url, const FetchOptions& options) {
  // The requested address, not the end of a redirect chain, is what the record names.
  const HttpResponse response = http_get(url, options);
  return extract_og(decode_body(response.body, response.content_type), url);
}
