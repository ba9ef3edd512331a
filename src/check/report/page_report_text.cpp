#include "check/report/page_report_text.h"

#include "text/escape.h"
#include "text/web_address.h"

#include <nlohmann/json.hpp>

namespace check {

std::string to_json_line(const PageReport& report, const std::optional<std::string>& card,
                         const std::vector<bool>* fresh) {
  using nlohmann::ordered_json;
  const auto address = [](const std::string& a) { return text::without_password(a); };
  const auto text_or_null = [](const std::string& s) {
    return s.empty() ? ordered_json(nullptr) : ordered_json(s);
  };
  ordered_json image;
  const bool loaded = report.image.state == ImageStatus::State::loaded;
  image["state"] = state_name(report.image.state);
  image["width"] = loaded ? ordered_json(report.image.width) : ordered_json(nullptr);
  image["height"] = loaded ? ordered_json(report.image.height) : ordered_json(nullptr);
  image["bytes"] = loaded ? ordered_json(report.image.bytes) : ordered_json(nullptr);
  image["error"] = report.image.state == ImageStatus::State::failed
                       ? ordered_json(report.image.error)
                       : ordered_json(nullptr);
  image["url"] = text_or_null(address(report.image.final_url));
  image["format"] = text_or_null(report.image.format);
  image["content_type"] = text_or_null(report.image.content_type);

  ordered_json problems = ordered_json::array();
  for (std::size_t i = 0; i < report.problems.size(); ++i) {
    const Problem& problem = report.problems[i];
    problems.push_back({{"code", problem.code},
                        {"severity", severity_name(problem.severity())},
                        {"message", problem.message}});
    if (fresh)
      problems.back()["new"] = i >= fresh->size() || (*fresh)[i];
  }

  ordered_json redirects = ordered_json::array();
  for (const preview::RedirectHop& hop : report.page.redirects)
    redirects.push_back({{"url", address(hop.url)}, {"status", hop.status}});

  ordered_json out;
  out["index"] = report.index;
  out["title"] = report.meta.title;
  out["description"] = report.meta.description;
  out["image"] = address(report.meta.image);
  out["url"] = address(report.meta.url);
  out["requested_url"] = address(report.requested_url);
  out["image_status"] = std::move(image);
  out["problems"] = std::move(problems);
  out["error"] = report.fetch_error ? ordered_json(*report.fetch_error) : ordered_json(nullptr);
  out["card"] = card ? ordered_json(*card) : ordered_json(nullptr);
  out["status"] =
      report.page.status != 0 ? ordered_json(report.page.status) : ordered_json(nullptr);
  out["final_url"] = text_or_null(address(report.page.final_url));
  out["redirects"] = std::move(redirects);
  out["elapsed_ms"] = report.page.elapsed_ms;
  out["attempts"] = report.attempts;
  out["content_type"] = text_or_null(report.page.content_type);
  out["charset"] = report.charset.empty()
                       ? ordered_json(nullptr)
                       : ordered_json{{"name", report.charset}, {"source", report.charset_source}};
  // Addresses from the command line may hold any bytes: replace what is not UTF-8.
  return text::json_line_text(
      out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

std::string to_text(const PageReport& report, const std::optional<std::string>& card) {
  const auto address = [](const std::string& a) {
    return text::terminal_text(text::without_password(a));
  };
  std::string out = address(report.requested_url) + "\n";
  const FetchFacts& page = report.page;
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
