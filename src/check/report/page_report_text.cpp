#include "check/report/page_report_text.h"

#include "check/judge/report_fields.h"

#include "text/utf8.h"
#include "text/web_address.h"

#include <nlohmann/json.hpp>

#include <cstdio>

namespace check {

// JSON keeps DEL and C1 controls as they are; a terminal that is shown the line would obey them.
// Outside strings a JSON line holds only printable ASCII, so the bytes are replaced wherever
// they are.
std::string escape_c1(std::string json) {
  std::string out;
  out.reserve(json.size());
  char buffer[8];
  for (std::size_t i = 0; i < json.size(); ++i) {
    const auto next = i + 1 < json.size() ? static_cast<unsigned char>(json[i + 1]) : 0;
    if (static_cast<unsigned char>(json[i]) == 0xC2 && next >= 0x80 && next <= 0x9F) {
      std::snprintf(buffer, sizeof buffer, "\\u%04x", next);
      out += buffer;
      ++i;
    } else if (json[i] == '\x7F') {
      out += "\\u007f";
    } else {
      out += json[i];
    }
  }
  return out;
}

// Page text for a terminal: control characters (C0, DEL, C1) and bytes that are not UTF-8 are
// shown as escapes, so a page or a server cannot move the cursor, retitle the terminal or hide
// lines.
std::string printable(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  char buffer[8];
  std::size_t ignored = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20 || c == 0x7F) {
      std::snprintf(buffer, sizeof buffer, "\\x%02X", c);
      out += buffer;
    } else if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (const std::size_t length = text::utf8_sequence_length(s, i, &ignored); length == 0) {
      std::snprintf(buffer, sizeof buffer, "\\x%02X", c);
      out += buffer;
    } else if (c == 0xC2 && static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
      std::snprintf(buffer, sizeof buffer, "\\u%04X", static_cast<unsigned char>(s[i + 1]));
      out += buffer;
      ++i;
    } else {
      out.append(s.substr(i, length));
      i += length - 1;
    }
  }
  return out;
}

std::string to_json_line(const PageReport& report, const std::optional<std::string>& card,
                         const std::vector<bool>* fresh) {
  const nlohmann::ordered_json out =
      report_object(report, {.mask_passwords = true, .card = &card, .fresh = fresh});
  // Addresses from the command line may hold any bytes: replace what is not UTF-8.
  return escape_c1(out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

std::string to_text(const PageReport& report, const std::optional<std::string>& card) {
  const auto address = [](const std::string& a) { return printable(text::without_password(a)); };
  std::string out = address(report.requested_url) + "\n";
  const FetchFacts& page = report.page;
  if (page.status != 0) {
    out += "  status:      " + std::to_string(page.status) + "\n";
    for (const preview::RedirectHop& hop : page.redirects)
      out += "  redirect:    " + std::to_string(hop.status) + " " + address(hop.url) + "\n";
    out += "  final url:   " + address(page.final_url) + "\n";
  }
  if (report.fetch_error) {
    out += "  error:       " + printable(*report.fetch_error) + "\n";
  } else {
    out += "  elapsed:     " + std::to_string(page.elapsed_ms) + " ms\n";
    out += "  type:        " + printable(page.content_type) + "\n";
    out +=
        "  charset:     " + printable(report.charset) + " (from " + report.charset_source + ")\n";
    out += "  title:       " + printable(report.meta.title) + "\n";
    out += "  description: " + printable(report.meta.description) + "\n";
    out += "  image:       " + address(report.meta.image) + "\n";
    out += "  url:         " + address(report.meta.url) + "\n";
    const ImageStatus& image = report.image;
    out += "  image file:  ";
    switch (image.state) {
      case ImageStatus::State::none:
        out += "none\n";
        break;
      case ImageStatus::State::loaded:
        out += "loaded, " + std::to_string(image.width) + "x" + std::to_string(image.height) +
               " pixels, " + std::to_string(image.bytes) + " bytes, " +
               (image.format.empty() ? std::string("unknown format") : image.format) + " as " +
               printable(image.content_type) + " from " + address(image.final_url) + "\n";
        break;
      case ImageStatus::State::failed:
        out += "failed: " + printable(image.error) + "\n";
        break;
    }
  }
  if (card)
    out += "  card:        " + printable(*card) + "\n";
  if (report.problems.empty()) {
    out += "  problems:    none\n";
  } else {
    out += "  problems:\n";
    for (const Problem& problem : report.problems)
      out += std::string("    ") + severity_name(problem.severity()) + " " + problem.code + ": " +
             printable(problem.message) + "\n";
  }
  return out;
}

}  // namespace check
