#pragma once
// The large article page the preview benchmarks serve: bytes (1 MiB unless said) of ordinary
// markup around the OpenGraph elements, its og:image pointing at image_url.

#include <cstddef>
#include <string>

inline std::string big_page(const std::string& image_url, std::size_t bytes = 1u << 20) {
  std::string html =
      "<!doctype html><html><head><title>Big page</title>"
      "<meta property=\"og:title\" content=\"A large article\">"
      "<meta property=\"og:description\" content=\"With a large body\">"
      "<meta property=\"og:image\" content=\"" +
      image_url + "\"></head><body>";
  int n = 0;
  while (html.size() < bytes) {
    html += "<div class=\"p\" id=\"p" + std::to_string(n++) +
            "\"><p>Lorem ipsum dolor sit amet, <a href=\"/x?a=1&amp;b=2\">consectetur</a> "
            "adipiscing elit &mdash; sed do eiusmod tempor.</p></div>\n";
  }
  return html + "</body></html>";
}
