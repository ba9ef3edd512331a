/*
 * Turns one page report into text in two shapes: a single line of JSON, and an indented block for
 * a reader at a terminal. Neither keeps state between calls. The JSON path hands the report to
 * report_object and serialises the result; the text path appends to one string, from the requested
 * address through the fetch, the page's record and its image to the problems.
 */
#include "check/report/page_report_text.h"

#include "check/judge/report_fields.h"

#include "text/escape.h"
#include "text/utf8.h"
#include "text/web_address.h"

#include <nlohmann/json.hpp>

namespace check {

// The indent of -1 keeps the dump on one line. The replace handler matters because the library's
// default one throws on bytes that are not UTF-8, which would lose the whole report.
std::string to_json_line(const PageReport& report, const std::optional<std::string>& card,
                         const std::vector<bool>* fresh) {
  const nlohmann::ordered_json out =
      report_object(report, {.mask_passwords = true, .card = &card, .fresh = fresh});
  // Addresses from the command line may hold any bytes: replace what is not UTF-8.
  return text::json_line_text(
      out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

std::string to_text(const PageReport& report, const std::optional<std::string>& card) {
  // The password is taken out before escaping, so that the address is parsed as given and not with
  // escapes in it.
  const auto address = [](const std::string& a) {
    return text::terminal_text(text::without_password(a));
  };
  std::string out = address(report.requested_url) + "\n";
  const FetchFacts& page = report.page;
  // Tested apart from fetch_error: a fetch that has both a status and an error shows both, and one
  // with status 0 shows the error without these lines.
  if (page.status != 0) {
    out += "  status:      " + std::to_string(page.status) + "\n";
    for (const preview::RedirectHop& hop : page.redirects)
      out += "  redirect:    " + std::to_string(hop.status) + " " + address(hop.url) + "\n";
    out += "  final url:   " + address(page.final_url) + "\n";
  }
  if (report.fetch_error) {
    out += "  error:       " + text::terminal_text(*report.fetch_error) + "\n";
  } else {
    out += "  elapsed:     " + std::to_string(page.elapsed_ms) + " ms\n";
    out += "  type:        " + text::terminal_text(page.content_type) + "\n";
    out += "  charset:     " + text::terminal_text(report.charset) + " (from " +
           report.charset_source + ")\n";
    out += "  title:       " + text::terminal_text(report.meta.title) + "\n";
    out += "  description: " + text::terminal_text(report.meta.description) + "\n";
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
               text::terminal_text(image.content_type) + " from " + address(image.final_url) + "\n";
        break;
      case ImageStatus::State::failed:
        out += "failed: " + text::terminal_text(image.error) + "\n";
        break;
    }
  }
  if (card)
    out += "  card:        " + text::terminal_text(*card) + "\n";
  // Card and problems stand outside the branches above, so a page that failed to load still lists
  // its problems.
  if (report.problems.empty()) {
    out += "  problems:    none\n";
  } else {
    out += "  problems:\n";
    for (const Problem& problem : report.problems)
      out += std::string("    ") + severity_name(problem.severity()) + " " + problem.code + ": " +
             text::terminal_text(problem.message) + "\n";
  }
  return out;
}

}  // namespace check
