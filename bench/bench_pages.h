#pragma once
// The large article page the preview benchmarks serve: 1 MiB of ordinary markup around the
// OpenGraph elements, its og:image pointing at image_url.

#include <string>

inline std::string big_page(const std::string& image_url) {
  std::string html =
      "<!doctype html><html><head><title>Big page</title>"
      "<meta property=\"og:title\" content=\"A large article\">"
      "<meta property=\"og:description\" content=\"With a large body\">"
      "<meta property=\"og:image\" content=\"" +
      image_url + "\"></head><body>";
  int n = 0;
  while (html.size() < (1u << 20)) {
    html += "<div class=\"p\" id=\"p" + std::to_string(n++) +
            "\"><p>Lorem ipsum dolor sit amet, <a href=\"/x?a=1&amp;b=2\">consectetur</a> "
            "adipiscing elit &mdash; sed do eiusmod tempor.</p></div>\n";
  }
  return html + "</body></html>";
}
