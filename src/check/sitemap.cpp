/*
 * Turns the address of a sitemap into a list of page addresses. The fetched body is decompressed
 * if it starts as gzip, then scanned for loc elements in one forward pass, without building a
 * tree. When the top file is an index, its children go through the same steps one after another
 * and their pages are joined in order. Problems travel as exceptions, to which the reading step
 * adds the address of the sitemap concerned.
 */
#include "check/sitemap.h"

#include "text/unicode_text.h"
#include "text/utf8.h"

#include <zlib.h>

#include <cstdint>
#include <stdexcept>

namespace check {

namespace {

// The XML predefined entities and numeric references; anything else stays as written.
std::string resolve_entities(std::string_view s) {
  std::string out;
  // A replacement is shorter than its reference, so this capacity is enough.
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '&') {
      out += s[i];
      continue;
    }
    const std::size_t end = s.find(';', i);
    // An ampersand with no semicolon close behind is plain text, as in a?b=1&c=2. Just the
    // ampersand is copied, and the scan goes on after it.
    if (end == std::string_view::npos || end - i > 12) {
      out += s[i];
      continue;
    }
    const std::string_view name = s.substr(i + 1, end - i - 1);
    std::string replacement;
    if (name == "amp") {
      replacement = "&";
    } else if (name == "lt") {
      replacement = "<";
    } else if (name == "gt") {
      replacement = ">";
    } else if (name == "quot") {
      replacement = "\"";
    } else if (name == "apos") {
      replacement = "'";
    } else if (name.size() > 1 && name[0] == '#') {
      const bool hex = name[1] == 'x' || name[1] == 'X';
      const std::string digits(name.substr(hex ? 2 : 1));
      char* rest = nullptr;
      const unsigned long code = std::strtoul(digits.c_str(), &rest, hex ? 16 : 10);
      // The digits must run to the end of the string, so &#38x; stays as written, while &#x26; is
      // read in base 16 as 38 and gives an ampersand. Zero, surrogates and values past the Unicode
      // range are refused.
      if (!digits.empty() && *rest == '\0' && code > 0 && code <= 0x10FFFF &&
          (code < 0xD800 || code > 0xDFFF))
        text::append_utf8(replacement, static_cast<char32_t>(code));
    }
    if (replacement.empty()) {
      out += s[i];
      continue;
    }
    out += replacement;
    // Leaves i on the semicolon, which the loop then steps over. The replacement is not scanned
    // again, so &amp;lt; becomes &lt; and not a bare <.
    i = end;
  }
  return out;
}

// The element name at s[at] (just after '<'), without a namespace prefix.
std::string_view local_name(std::string_view s, std::size_t at) {
  std::size_t end = at;
  while (end < s.size() && s[end] != '>' && s[end] != '/' && s[end] != ' ' && s[end] != '\t' &&
         s[end] != '\r' && s[end] != '\n')
    ++end;
  std::string_view name = s.substr(at, end - at);
  // A prefixed sm:urlset is thus recognised as urlset.
  if (const std::size_t colon = name.find(':'); colon != std::string_view::npos)
    name.remove_prefix(colon + 1);
  return name;
}

}  // namespace

SitemapFile parse_sitemap(std::string_view xml) {
  SitemapFile file;
  bool root_seen = false;
  std::size_t at = 0;
  while ((at = xml.find('<', at)) != std::string_view::npos) {
    // Moves past the bracket before anything else, so each continue below resumes further on and
    // the loop ends.
    ++at;
    if (at >= xml.size())
      break;
    const char first = xml[at];
    if (first == '?' || first == '!' || first == '/') {
      // Declarations, comments and end tags carry no location.
      if (xml.substr(at, 3) == "!--") {
        // A comment is skipped whole, since it may contain tags, such as a loc that was commented
        // out. One that is never closed ends the scan.
        const std::size_t end = xml.find("-->", at);
        at = end == std::string_view::npos ? xml.size() : end + 3;
      }
      continue;
    }
    const std::string_view name = local_name(xml, at);
    // The first start tag decides what kind of file this is; later elements matter only if they
    // are loc.
    if (!root_seen) {
      root_seen = true;
      if (name == "sitemapindex")
        file.is_index = true;
      else if (name != "urlset")
        throw std::runtime_error(
            "not a sitemap: the document is neither a <urlset> nor a "
            "<sitemapindex>");
      continue;
    }
    if (name != "loc")
      continue;
    const std::size_t open_end = xml.find('>', at);
    if (open_end == std::string_view::npos)
      break;
    const std::size_t close = xml.find("</", open_end);
    if (close == std::string_view::npos)
      break;
    std::string_view content = xml.substr(open_end + 1, close - open_end - 1);
    std::string location;
    if (const std::size_t cdata = content.find("<![CDATA["); cdata != std::string_view::npos) {
      // The end is searched in xml and not in content, because CDATA text may itself contain </,
      // which would have cut content short. The text is taken literally, without resolving
      // entities; the 9 below is the length of the opening marker.
      const std::size_t end = xml.find("]]>", open_end + 1 + cdata);
      if (end == std::string_view::npos)
        break;
      location =
          std::string(xml.substr(open_end + 1 + cdata + 9, end - (open_end + 1 + cdata + 9)));
      at = end + 3;
    } else {
      location = resolve_entities(content);
      // The search resumes at the end tag, which the branch for / then passes over.
      at = close;
    }
    location = text::trim(location);
    if (location.empty())
      continue;
    // Tested before adding: exactly MAX_SITEMAP_ADDRESSES locations are accepted, and the next
    // non-empty one throws.
    if (file.locations.size() == MAX_SITEMAP_ADDRESSES)
      throw std::runtime_error("more than " + std::to_string(MAX_SITEMAP_ADDRESSES) +
                               " addresses in one sitemap file, the protocol's limit");
    file.locations.push_back(std::move(location));
  }
  if (!root_seen)
    throw std::runtime_error("not a sitemap: no XML element found");
  return file;
}

std::string sitemap_text(std::string body) {
  if (body.size() < 2 || static_cast<unsigned char>(body[0]) != 0x1F ||
      static_cast<unsigned char>(body[1]) != 0x8B)
    return body;
  // Zeroed fields make zlib use its default allocator.
  z_stream stream{};
  // 16 + MAX_WBITS: a gzip wrapper, as the sitemap protocol's .xml.gz files have.
  if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK)
    throw std::runtime_error("cannot start decompressing the sitemap");
  std::string out;
  // The stream reads straight from body, which must stay unchanged until the loop is over.
  stream.next_in = reinterpret_cast<Bytef*>(body.data());
  stream.avail_in = static_cast<uInt>(body.size());
  char buffer[64 * 1024];
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    stream.next_out = reinterpret_cast<Bytef*>(buffer);
    stream.avail_out = sizeof buffer;
    rc = inflate(&stream, Z_NO_FLUSH);
    // The stream's memory is not freed by unwinding, so each throw in this loop calls inflateEnd
    // first.
    if (rc != Z_OK && rc != Z_STREAM_END) {
      inflateEnd(&stream);
      throw std::runtime_error("the gzip-compressed sitemap is damaged");
    }
    const std::size_t produced = sizeof buffer - stream.avail_out;
    // The limit on the fetch covers the compressed bytes alone, and a small file can expand
    // enormously. Testing before the append keeps out within the bound.
    if (out.size() + produced > MAX_SITEMAP_BYTES) {
      inflateEnd(&stream);
      throw std::runtime_error(
          "the sitemap is larger than 50 MiB uncompressed, the protocol's "
          "limit");
    }
    out.append(buffer, produced);
    if (rc == Z_OK && stream.avail_in == 0 && produced == 0) {
      inflateEnd(&stream);
      throw std::runtime_error("the gzip-compressed sitemap is cut short");
    }
  }
  inflateEnd(&stream);
  return out;
}

std::vector<std::string> sitemap_addresses(
    const std::string& url, const FetchOptions& options,
    const std::function<HttpResponse(const std::string&, const FetchOptions&)>& fetch) {
  FetchOptions sitemap_options = options;
  sitemap_options.max_body_bytes = MAX_SITEMAP_BYTES;
  const auto read = [&](const std::string& address) {
    try {
      // A cancelled fetch keeps its type, so that callers can tell it from a sitemap that cannot
      // be read; other errors get the address added.
      return parse_sitemap(sitemap_text(fetch(address, sitemap_options).body));
    } catch (const FetchCancelled&) {
      throw;
    } catch (const std::exception& e) {
      throw std::runtime_error("cannot read the sitemap " + address + ": " + e.what());
    }
  };
  SitemapFile top = read(url);
  // The move is written out because a member of a local variable would otherwise be copied on
  // return.
  if (!top.is_index)
    return std::move(top.locations);
  std::vector<std::string> pages;
  // The first child that fails ends the whole call, and pages gathered before it are not returned.
  // The limit on addresses applies to each file, not to this total, and repeats are kept.
  for (const std::string& child : top.locations) {
    SitemapFile file = read(child);
    // One level only: an index inside an index is not followed, as the protocol allows none.
    if (file.is_index)
      throw std::runtime_error("cannot read the sitemap " + child +
                               ": a sitemap index inside a sitemap index is not followed");
    for (std::string& page : file.locations)
      pages.push_back(std::move(page));
  }
  return pages;
}

}  // namespace check
