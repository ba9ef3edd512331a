#include "check/check.h"

#include "preview/charset.h"
#include "preview/html_tokenizer.h"
#include "preview/http_client.h"
#include "preview/preview_image.h"
#include "preview/scrape.h"
#include "text/unicode_text.h"
#include "text/web_address.h"

#include <QString>
#include <QUrl>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <set>
#include <string>

namespace check {

namespace {

// What the meta elements of a page declare, matched as the extraction matches them (exact,
// case-sensitive "property" values).
struct OgScan {
  std::vector<std::string> names;  // og:* properties in order of first appearance
  bool declares_title = false;
  std::string title;  // content of the last og:title: that one wins, as in the extraction
};

class OgScanSink final : public html::TokenSink {
 public:
  void on_start_tag(const html::StartTag& tag) override {
    if (tag.name != "meta")
      return;
    const html::Attribute* property = tag.find("property");
    if (property == nullptr || property->value.substr(0, 3) != "og:")
      return;
    if (property->value == "og:title") {
      const html::Attribute* content = tag.find("content");
      scan.declares_title = true;
      scan.title.assign(content != nullptr ? content->value : std::string_view());
    }
    std::string name(property->value);
    if (seen_.insert(name).second)
      scan.names.push_back(std::move(name));
  }

  OgScan scan;

 private:
  std::set<std::string> seen_;
};

OgScan scan_og(std::string_view html) {
  OgScanSink sink;
  html::tokenize(html, sink);
  return std::move(sink.scan);
}

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& item : items)
    out += (out.empty() ? "" : ", ") + item;
  return out;
}

std::string ratio_text(double ratio) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.2f", ratio);
  return buffer;
}

void judge_image(const std::string& address, const FetchOptions& options, PageReport& report) {
  ImageStatus& image = report.image;
  if (!is_absolute_http_url(address)) {
    image.state = ImageStatus::State::failed;
    image.error = "Not fetched: the address is not an absolute http or https address.";
    report.problems.push_back(
        {RELATIVE_OG_IMAGE, "og:image \"" + address +
                                "\" is not an absolute http or https address, so the network "
                                "cannot fetch it."});
    return;
  }
  try {
    // The window's image path: the image body limit, then decoding by content.
    FetchOptions image_options = options;
    image_options.max_body_bytes = fetch_limits::MAX_IMAGE_BYTES;
    const HttpResponse response = http_get(address, image_options);
    const QImage decoded = decode_image(response.body);
    image.state = ImageStatus::State::loaded;
    image.width = decoded.width();
    image.height = decoded.height();
    image.bytes = response.body.size();
  } catch (const std::exception& e) {
    image.state = ImageStatus::State::failed;
    image.error = e.what();
    report.problems.push_back(
        {IMAGE_UNLOADABLE, "The og:image could not be loaded: " + image.error});
    return;
  }

  const std::string size =
      std::to_string(image.width) + "x" + std::to_string(image.height) + " pixels";
  if (image.width < MIN_IMAGE_SIDE || image.height < MIN_IMAGE_SIDE) {
    report.problems.push_back(
        {IMAGE_TOO_SMALL,
         "The image is " + size + ", smaller than the " + std::to_string(MIN_IMAGE_SIDE) + "x" +
             std::to_string(MIN_IMAGE_SIDE) + " that the network needs for a preview image."});
  }
  if (image.bytes > MAX_IMAGE_BYTES) {
    report.problems.push_back(
        {IMAGE_TOO_LARGE, "The image is " + std::to_string(image.bytes) +
                              " bytes, more than the network's limit of 8 MiB (" +
                              std::to_string(MAX_IMAGE_BYTES) + " bytes)."});
  }
  const double ratio = static_cast<double>(image.width) / image.height;
  if (ratio < MIN_ASPECT_RATIO || ratio > MAX_ASPECT_RATIO) {
    report.problems.push_back(
        {IMAGE_ASPECT_RATIO, "The image's aspect ratio is " + ratio_text(ratio) + ":1 (" + size +
                                 "), far from the card's 1.91:1 (accepted " +
                                 ratio_text(MIN_ASPECT_RATIO) + " to " +
                                 ratio_text(MAX_ASPECT_RATIO) + "), so the card distorts it."});
  }
}

const char* state_name(ImageStatus::State state) {
  switch (state) {
    case ImageStatus::State::loaded:
      return "loaded";
    case ImageStatus::State::failed:
      return "failed";
    case ImageStatus::State::none:
      break;
  }
  return "none";
}

// Page text for a terminal: control characters (C0, DEL, C1) are shown as escapes, so a page
// cannot move the cursor, retitle the terminal or hide lines.
std::string printable(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  char buffer[8];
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
    } else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
      std::snprintf(buffer, sizeof buffer, "\\u%04X", static_cast<unsigned char>(s[i + 1]));
      out += buffer;
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace

std::vector<std::string> og_properties(std::string_view html) {
  return scan_og(html).names;
}

std::vector<std::string> og_properties_beyond(std::string_view body, std::string_view content_type,
                                              const std::vector<std::string>& page_properties,
                                              std::size_t crawled) {
  if (body.size() <= crawled || page_properties.empty())
    return {};
  const std::string prefix_text = decode_body(body.substr(0, crawled), content_type);
  const std::vector<std::string> early = og_properties(prefix_text);
  const std::set<std::string> seen(early.begin(), early.end());
  std::vector<std::string> late;
  for (const std::string& name : page_properties) {
    if (seen.count(name) == 0)
      late.push_back(name);
  }
  return late;
}

bool is_absolute_http_url(std::string_view address) {
  return text::is_web_address(address);
}

bool same_page_address(std::string_view a, std::string_view b) {
  if (a == b)
    return true;
  const auto normal = [](std::string_view s) {
    QUrl url(QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())), QUrl::TolerantMode);
    if (!url.isValid() || url.scheme().isEmpty() || url.host().isEmpty())
      return QString();
    // QUrl already lower-cases the scheme and the host.
    if ((url.scheme() == QLatin1String("http") && url.port() == 80) ||
        (url.scheme() == QLatin1String("https") && url.port() == 443))
      url.setPort(-1);
    if (url.path().isEmpty())
      url.setPath(QStringLiteral("/"));
    return url.toString(QUrl::FullyEncoded);
  };
  const QString left = normal(a);
  return !left.isEmpty() && left == normal(b);
}

PageReport check_page(const std::string& url, const FetchOptions& options) {
  PageReport report;
  report.requested_url = url;
  ScrapedPage page;
  try {
    page = scrape_page(url, options);
  } catch (const std::exception& e) {
    report.fetch_error = e.what();
    report.problems.push_back(
        {PAGE_UNREACHABLE, "The page could not be fetched: " + std::string(e.what())});
    return report;
  }
  report.meta = std::move(page.meta);

  // The title the window shows may come from <title>; the network's own preview wants og:title.
  const OgScan scan = scan_og(page.text);
  if (!scan.declares_title || text::trim(scan.title).empty()) {
    report.problems.push_back(
        {NO_OG_TITLE, std::string(scan.declares_title ? "The page's og:title is empty"
                                                      : "The page declares no og:title") +
                          ", so the preview falls back to its <title> element, or shows none."});
  }

  const std::string image_address = text::trim(report.meta.image);
  if (image_address.empty()) {
    report.problems.push_back(
        {NO_OG_IMAGE,
         "The page declares no og:image (or an empty one), so the preview has no "
         "picture."});
  } else {
    judge_image(image_address, options, report);
  }

  const std::vector<std::string> late =
      og_properties_beyond(page.response.body, page.response.content_type, scan.names);
  if (!late.empty()) {
    report.problems.push_back(
        {OG_AFTER_CRAWLED_BYTES,
         "OpenGraph tags appear only after the first 1 MiB of the page, which the network's "
         "crawler does not read: " +
             joined(late) + "."});
  }

  const std::string page_address = text::trim(report.meta.url);
  if (!same_page_address(page_address, text::trim(url))) {
    report.problems.push_back(
        {OG_URL_MISMATCH,
         page_address.empty()
             ? std::string("The page's og:url is empty, so the network has no address to share.")
             : "og:url \"" + page_address +
                   "\" differs from the requested address, so the network shares and counts "
                   "that address instead."});
  }
  return report;
}

int exit_status(const std::vector<PageReport>& reports) {
  int status = 0;
  for (const PageReport& report : reports) {
    if (report.fetch_error)
      return 2;
    if (!report.problems.empty())
      status = 1;
  }
  return status;
}

std::string to_json_line(const PageReport& report, const std::optional<std::string>& card) {
  using nlohmann::ordered_json;
  ordered_json image;
  const bool loaded = report.image.state == ImageStatus::State::loaded;
  image["state"] = state_name(report.image.state);
  image["width"] = loaded ? ordered_json(report.image.width) : ordered_json(nullptr);
  image["height"] = loaded ? ordered_json(report.image.height) : ordered_json(nullptr);
  image["bytes"] = loaded ? ordered_json(report.image.bytes) : ordered_json(nullptr);
  image["error"] = report.image.state == ImageStatus::State::failed
                       ? ordered_json(report.image.error)
                       : ordered_json(nullptr);

  ordered_json problems = ordered_json::array();
  for (const Problem& problem : report.problems)
    problems.push_back({{"code", problem.code}, {"message", problem.message}});

  ordered_json out;
  out["title"] = report.meta.title;
  out["description"] = report.meta.description;
  out["image"] = report.meta.image;
  out["url"] = report.meta.url;
  out["requested_url"] = report.requested_url;
  out["image_status"] = std::move(image);
  out["problems"] = std::move(problems);
  out["error"] = report.fetch_error ? ordered_json(*report.fetch_error) : ordered_json(nullptr);
  out["card"] = card ? ordered_json(*card) : ordered_json(nullptr);
  // Addresses from the command line may hold any bytes: replace what is not UTF-8.
  return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string to_text(const PageReport& report, const std::optional<std::string>& card) {
  std::string out = printable(report.requested_url) + "\n";
  if (report.fetch_error) {
    out += "  error:       " + printable(*report.fetch_error) + "\n";
  } else {
    out += "  title:       " + printable(report.meta.title) + "\n";
    out += "  description: " + printable(report.meta.description) + "\n";
    out += "  image:       " + printable(report.meta.image) + "\n";
    out += "  url:         " + printable(report.meta.url) + "\n";
    const ImageStatus& image = report.image;
    out += "  image file:  ";
    switch (image.state) {
      case ImageStatus::State::none:
        out += "none\n";
        break;
      case ImageStatus::State::loaded:
        out += "loaded, " + std::to_string(image.width) + "x" + std::to_string(image.height) +
               " pixels, " + std::to_string(image.bytes) + " bytes\n";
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
      out += "    " + problem.code + ": " + printable(problem.message) + "\n";
  }
  return out;
}

}  // namespace check
