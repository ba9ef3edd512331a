#pragma once

#include "preview/html/page_meta.h"

#include <string>
#include <string_view>

namespace preview {

// Reads the OpenGraph record from a page's text: og:title/description/image/url from meta
// "property" (exact match, last one wins), with the first <title> and the first
// <meta name="description"> as trimmed fallbacks. url starts as requested_url.
PageMeta extract_og(std::string_view html, const std::string& requested_url);

namespace html {
class TokenSink;
}
// As above, also handing every token to `also`, so that a tool reading more than the record
// still tokenizes the page once.
PageMeta extract_og(std::string_view html, const std::string& requested_url, html::TokenSink& also);

}  // namespace preview
