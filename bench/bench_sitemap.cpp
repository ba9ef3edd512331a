// The sitemap reader (QXmlStreamReader fed in chunks) beside the hand-written reader it replaced,
// kept here only to be measured: a site's large sitemap, many short addresses, and the file of
// bare ampersands whose time grew with the square of its length in the hand-written one.
#include "check/sources/sitemap.h"
#include "text/unicode_text.h"
#include "text/utf8.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace {

// The XML predefined entities and numeric references; anything else stays as written.
std::string resolve_entities(std::string_view s) {
  // Text is copied byte by byte, and the index jumps only when a reference has been decoded, so
  // "a&amp;b" gives "a&b" and "&foo;" comes out unchanged.
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '&') {
      out += s[i];
      continue;
    }
    // The search runs to the end of the content before the distance is tested. With n ampersands
    // and no semicolon it visits about n*n/2 bytes: 50,000 of them cost about 1.25 billion.
    const std::size_t end = s.find(';', i);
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
      // The whole digit string must have been consumed, and zero, surrogates and values above the
      // Unicode range are left as written. "&#x41;" gives digits "41", code 65 and the letter A.
      if (!digits.empty() && *rest == '\0' && code > 0 && code <= 0x10FFFF &&
          (code < 0xD800 || code > 0xDFFF))
        text::append_utf8(replacement, static_cast<char32_t>(code));
    }
    if (replacement.empty()) {
      out += s[i];
      continue;
    }
    out += replacement;
    // The loop's own increment then steps past the semicolon. Decoded text is not scanned again,
    // so "&amp;lt;" becomes "&lt;" and not "<".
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
  // "sm:urlset" becomes "urlset"; a name without a colon is returned whole. The result is a view
  // into the caller's text and is valid only as long as that text.
  if (const std::size_t colon = name.find(':'); colon != std::string_view::npos)
    name.remove_prefix(colon + 1);
  return name;
}

// Walks from one '<' to the next without building a tree. It throws when the first element is not
// a sitemap root, when there is no element, or when there are too many addresses.
std::vector<std::string> hand_written(std::string_view xml) {
  std::vector<std::string> locations;
  bool is_index = false;
  bool root_seen = false;
  std::size_t at = 0;
  while ((at = xml.find('<', at)) != std::string_view::npos) {
    // Stepping over the '<' puts the index on the first character of the name and keeps the next
    // search from finding the same bracket again.
    ++at;
    if (at >= xml.size())
      break;
    const char first = xml[at];
    if (first == '?' || first == '!' || first == '/') {
      // Declarations, comments and end tags carry no location.
      if (xml.substr(at, 3) == "!--") {
        // The whole comment is skipped so that tags inside it are not read as elements. An
        // unclosed comment moves the index to the end, which ends the loop.
        const std::size_t end = xml.find("-->", at);
        at = end == std::string_view::npos ? xml.size() : end + 3;
      }
      continue;
    }
    const std::string_view name = local_name(xml, at);
    if (!root_seen) {
      root_seen = true;
      if (name == "sitemapindex")
        is_index = true;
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
      // The end marker is searched in the full document because the content was cut at the first
      // "</", which may lie inside the CDATA section. The 9 added below is the length of
      // "<![CDATA[".
      const std::size_t end = xml.find("]]>", open_end + 1 + cdata);
      if (end == std::string_view::npos)
        break;
      location =
          std::string(xml.substr(open_end + 1 + cdata + 9, end - (open_end + 1 + cdata + 9)));
      at = end + 3;
    } else {
      location = resolve_entities(content);
      at = close;
    }
    location = text::trim(location);
    if (location.empty())
      continue;
    // Tested before the address is added, so a file with exactly the limit passes and the next
    // non-empty address throws.
    if (locations.size() == check::MAX_SITEMAP_ADDRESSES)
      throw std::runtime_error("more than " + std::to_string(check::MAX_SITEMAP_ADDRESSES) +
                               " addresses in one sitemap file, the protocol's limit");
    locations.push_back(std::move(location));
  }
  if (!root_seen)
    throw std::runtime_error("not a sitemap: no XML element found");
  (void)is_index;
  return locations;
}

std::string urlset(std::size_t count, std::size_t length) {
  std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<urlset xmlns=\"http://www.sitemaps.org/schemas/sitemap/0.9\">\n";
  for (std::size_t i = 0; i < count; ++i) {
    std::string address = "https://example.org/" + std::to_string(i) + "/";
    // Brings each address to exactly the given length. Address 0 starts as 22 characters, so a
    // length of 60 adds 38 times 'x'; a length shorter than the start would cut off the number.
    address.resize(length, 'x');
    xml += "<url><loc>" + address + "</loc><lastmod>2024-05-01</lastmod></url>\n";
  }
  return xml + "</urlset>\n";
}

// There is no semicolon anywhere in this text, so each ampersand makes the hand-written reader
// search to the end of the content.
std::string ampersands(std::size_t count) {
  return "<urlset><url><loc>" + std::string(count, '&') + "</loc></url></urlset>";
}

template <class Read>
double seconds(Read&& read) {
  const auto start = std::chrono::steady_clock::now();
  read();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void compare(const char* name, const std::string& xml, bool run_old = true) {
  // The lambdas store the address counts here, and both are printed beside the times so that a
  // difference between the readers shows.
  std::size_t ours = 0, theirs = 0;
  const double new_time = seconds([&] { ours = check::parse_sitemap(xml).locations.size(); });
  double old_time = -1;
  if (run_old)
    old_time = seconds([&] { theirs = hand_written(xml).size(); });
  std::printf("%-44s %8.1f MB  QXmlStreamReader %8.3f s (%zu)", name, xml.size() / 1e6, new_time,
              ours);
  if (run_old)
    std::printf("  hand-written %8.3f s (%zu)", old_time, theirs);
  std::printf("\n");
}

}  // namespace

int main() {
  compare("25,000 addresses of 2,000 characters", urlset(25'000, 2'000));
  compare("50,000 addresses of 60 characters", urlset(50'000, 60));
  // Each count doubles the one before, so linear work doubles the time and quadratic work makes it
  // about four times as long.
  for (const std::size_t count : {50'000u, 100'000u, 200'000u})
    compare(("<loc> of " + std::to_string(count) + " bare &").c_str(), ampersands(count));
  // Ten times the largest count above would mean about a hundred times the work for the
  // hand-written reader, so only the new one runs.
  compare("<loc> of 2,000,000 bare &", ampersands(2'000'000), false);
}
