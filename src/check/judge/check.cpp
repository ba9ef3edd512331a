#include "check/judge/check.h"

#include "preview/html/charset.h"
#include "preview/html/html_tokenizer.h"
#include "preview/net/http_client.h"
#include "preview/preview_image.h"
#include "preview/scrape.h"
#include "text/unicode_text.h"
#include "text/web_address.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <set>
#include <string>
#include <vector>

namespace check {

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

namespace {

bool declares(const BodyFacts& facts, std::string_view name) {
  return std::find(facts.og_names.begin(), facts.og_names.end(), name) != facts.og_names.end();
}

// What the meta elements of a page declare, matched as the extraction matches them (exact,
// case-sensitive "property" values).
class OgScanSink final : public preview::html::TokenSink {
 public:
  void on_start_tag(const preview::html::StartTag& tag) override {
    if (tag.name != "meta")
      return;
    const preview::html::Attribute* property = tag.find("property");
    if (property == nullptr || property->value.substr(0, 3) != "og:")
      return;
    const preview::html::Attribute* content = tag.find("content");
    const std::string_view value = content != nullptr ? content->value : std::string_view();
    if (property->value == "og:title") {
      scan.declares_title = true;
      scan.og_title.assign(value);
    } else if (property->value == "og:image") {
      ++scan.image_count;
    } else if (property->value == "og:url") {
      scan.declares_url = true;
    } else if (property->value == "og:description") {
      scan.has_description = !text::trim(value).empty();
    }
    std::string name(property->value);
    if (seen_.insert(name).second)
      scan.og_names.push_back(std::move(name));
  }

  BodyFacts scan;

 private:
  std::set<std::string> seen_;
};

BodyFacts scan_og(std::string_view html) {
  OgScanSink sink;
  preview::html::tokenize(html, sink);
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

// Decodes for the facts only: every row lands in the same buffer and is forgotten.
class RowsLookedAt final : public preview::RgbRowSink {
 public:
  void start(int width, int height) override {
    size_ = {width, height};
    row_.resize(std::size_t{3} * static_cast<std::size_t>(width));
  }
  std::uint8_t* next_row() override { return row_.data(); }
  void row_done() override {}
  void take_whole(QImage) override {}
  QSize size() const { return size_; }

 private:
  QSize size_;
  std::vector<std::uint8_t> row_;
};

void judge_image(const std::string& address, const preview::FetchOptions& options,
                 const preview::HttpFetch& fetch, PageReport& report, QImage* card_image,
                 const Recall* recall) {
  ImageStatus& image = report.image;
  if (!text::is_web_address(address)) {
    image.state = ImageStatus::State::failed;
    image.error = "Not fetched: the address is not an absolute http or https address.";
    report.problems.push_back(
        {RELATIVE_OG_IMAGE, "og:image \"" + text::without_password(address) +
                                "\" is not an absolute http or https address, so the network "
                                "cannot fetch it."});
    return;
  }
  // The card needs the pixels, which are not kept: then the image comes whole.
  std::optional<ImageStatus> stored;
  if (recall != nullptr && card_image == nullptr)
    stored = recall->image(address);
  try {
    // The window's image path: the image body limit, then decoding by content. The one fetch
    // gives both the facts and, when asked for, the card's pixels.
    preview::FetchOptions image_options = options;
    image_options.if_none_match = stored ? stored->etag : std::string();
    image_options.if_modified_since = stored ? stored->last_modified : std::string();
    preview::HttpResponse response = preview::fetch_image(address, image_options, fetch);
    if (stored && response.status == 304) {
      image = std::move(*stored);
      image.revalidated = true;
    } else {
      image.final_url = response.effective_url;
      image.content_type = response.content_type;
      image.etag = response.etag;
      image.last_modified = response.last_modified;
      image.bytes = response.body.size();
      image.format = preview::image_format_name(response.body);
      // Rows are resampled as they are decoded, or only looked at: the full-size picture is
      // never held, which with many pages in flight would be many large photos at once. The
      // runner's workers already fill the cores, so the filter stays on this thread.
      QSize size;
      if (card_image != nullptr) {
        *card_image = preview::decode_resampled(response.body, preview::PREVIEW_WIDTH,
                                                preview::PREVIEW_HEIGHT,
                                                {.cancel = options.cancel, .threads = 1}, &size);
      } else {
        RowsLookedAt rows;
        preview::decode_image_rows(response.body, rows, {.cancel = options.cancel});
        size = rows.size();
      }
      response.body = std::string();
      image.state = ImageStatus::State::loaded;
      image.width = size.width();
      image.height = size.height();
    }
  } catch (const std::exception& e) {
    image.state = ImageStatus::State::failed;
    image.error = e.what();
  }
  // A body that would not decode is kept as such: the same bytes fail the same way.
  if (image.state == ImageStatus::State::failed) {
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
  } else if (image.width < LARGE_CARD_MIN_WIDTH || image.height < LARGE_CARD_MIN_HEIGHT) {
    report.problems.push_back(
        {IMAGE_SMALL_CARD, "The image is " + size + ", under " +
                               std::to_string(LARGE_CARD_MIN_WIDTH) + "x" +
                               std::to_string(LARGE_CARD_MIN_HEIGHT) +
                               ", so the feed shows it as a small square beside the text, not "
                               "across the card."});
  }
  if (image.bytes > NETWORK_MAX_IMAGE_BYTES) {
    report.problems.push_back({IMAGE_TOO_LARGE, "The image is " + std::to_string(image.bytes) +
                                                    " bytes, more than the network's limit of " +
                                                    byte_limit_text(NETWORK_MAX_IMAGE_BYTES) +
                                                    "."});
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

// The declared og:url must itself answer without a redirect: the network fetches it to count
// and show the share. Skipped when the page fetch already proved it.
// Only redirects and failures matter there, so a kept answer for that address makes the request
// conditional: a 304 proves it as well as a body would.
void judge_declared_address(const std::string& declared, const std::string& requested,
                            const preview::FetchOptions& options, const preview::HttpFetch& fetch,
                            PageReport& report, const Recall* recall) {
  if (!text::is_web_address(declared))
    return;
  if (report.page.redirects.empty() && text::same_page_address(declared, requested))
    return;
  std::string outcome;
  try {
    preview::FetchOptions declared_options = options;
    if (recall != nullptr) {
      if (const std::optional<PageReport> kept = recall->page(declared)) {
        declared_options.if_none_match = kept->page.etag;
        declared_options.if_modified_since = kept->page.last_modified;
      }
    }
    const preview::HttpResponse response = fetch(declared, declared_options);
    if (response.redirects.empty())
      return;
    outcome = "redirects (HTTP " + std::to_string(response.redirects.front().status) + ") to \"" +
              text::without_password(response.effective_url) + "\"";
  } catch (const std::exception& e) {
    outcome = std::string("fails: ") + e.what();
  }
  report.problems.push_back({OG_URL_UNREACHABLE, "og:url \"" + text::without_password(declared) +
                                                     "\" " + outcome +
                                                     ", so the network cannot read the page "
                                                     "it names."});
}

}  // namespace

std::vector<std::string> og_properties(std::string_view html) {
  return scan_og(html).og_names;
}

std::vector<std::string> og_properties_beyond(std::string_view body, std::string_view content_type,
                                              const std::vector<std::string>& page_properties,
                                              std::size_t crawled) {
  if (body.size() <= crawled || page_properties.empty())
    return {};
  const std::string prefix_text = preview::decode_body(body.substr(0, crawled), content_type);
  const std::vector<std::string> early = og_properties(prefix_text);
  const std::set<std::string> seen(early.begin(), early.end());
  std::vector<std::string> late;
  for (const std::string& name : page_properties) {
    if (seen.count(name) == 0)
      late.push_back(name);
  }
  return late;
}

namespace {

// The rules, from what the page's fetch and body gave (report.meta, report.page, report.body):
// the same for a page read now and for one whose kept answer the server confirmed.
void judge_page(const std::string& url, const preview::FetchOptions& options,
                const preview::HttpFetch& fetch, PageReport& report, QImage* card_image,
                const Recall* recall) {
  const BodyFacts& scan = report.body;
  // The title the window shows may come from <title>; the network's own preview wants og:title.
  if (!scan.declares_title || text::trim(scan.og_title).empty()) {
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
    judge_image(image_address, options, fetch, report, card_image, recall);
    if (!declares(scan, "og:image:width") || !declares(scan, "og:image:height")) {
      report.problems.push_back(
          {MISSING_IMAGE_DIMENSIONS,
           "The page declares no og:image:width and og:image:height, so the first share may "
           "show no image: the network fetches images only after it."});
    }
  }
  if (scan.image_count > 1) {
    report.problems.push_back(
        {SEVERAL_OG_IMAGES, "The page declares " + std::to_string(scan.image_count) +
                                " og:image elements; the card shows the last one, \"" +
                                text::without_password(image_address) + "\"."});
  }

  if (!scan.late.empty()) {
    report.problems.push_back(
        {OG_AFTER_CRAWLED_BYTES,
         "OpenGraph tags appear only after the first " + byte_size_text(CRAWLED_BYTES) +
             " of the page, which the network's crawler does not read: " + joined(scan.late) +
             "."});
  }

  const std::string page_address = text::trim(report.meta.url);
  if (!text::same_page_address(page_address, text::trim(url))) {
    report.problems.push_back(
        {OG_URL_MISMATCH,
         page_address.empty()
             ? std::string("The page's og:url is empty, so the network has no address to share.")
             : "og:url \"" + text::without_password(page_address) +
                   "\" differs from the requested address, so the network shares and counts "
                   "that address instead."});
  }
  if (scan.declares_url)
    judge_declared_address(page_address, text::trim(url), options, fetch, report, recall);
  if (!declares(scan, "og:type")) {
    report.problems.push_back(
        {NO_OG_TYPE, "The page declares no og:type; the network takes it as \"website\"."});
  }
  if (!scan.has_description) {
    report.problems.push_back(
        {NO_OG_DESCRIPTION,
         "The page declares no og:description (or an empty one); the network may pick text "
         "from the page instead."});
  }
}

}  // namespace

PageReport check_page(const std::string& url, const preview::FetchOptions& given,
                      const preview::HttpFetch& given_fetch, QImage* card_image,
                      const preview::RetryPolicy& retry, const Recall* recall) {
  PageReport report;
  report.requested_url = url;
  preview::FetchOptions options = given;
  const preview::HttpFetch fetch = [&](const std::string& address, const preview::FetchOptions& o) {
    return preview::fetch_with_retries(given_fetch, address, o, retry);
  };
  const preview::HttpFetch page_fetch = [&](const std::string& address,
                                            const preview::FetchOptions& o) {
    return preview::fetch_with_retries(given_fetch, address, o, retry, &report.attempts);
  };
  if (card_image != nullptr)
    *card_image = QImage();
  std::optional<PageReport> kept = recall != nullptr ? recall->page(url) : std::nullopt;
  OgScanSink scan_sink;
  preview::ScrapedPage page;
  const auto started = std::chrono::steady_clock::now();
  try {
    preview::FetchOptions page_options = options;
    if (kept) {
      page_options.if_none_match = kept->page.etag;
      page_options.if_modified_since = kept->page.last_modified;
    }
    preview::HttpResponse response = page_fetch(url, page_options);
    if (kept && response.status == 304) {
      // Unchanged since the kept answer: its record and body facts stand; how it was reached
      // and how long that took are today's.
      const int attempts = report.attempts;
      report = std::move(*kept);
      report.attempts = attempts;
      report.requested_url = url;
      report.page.final_url = response.effective_url;
      report.page.redirects = std::move(response.redirects);
      report.page.elapsed_ms = static_cast<long long>(response.elapsed.count());
      report.page.revalidated = true;
      report.image = ImageStatus();
      report.problems.clear();
      judge_page(url, options, fetch, report, card_image, recall);
      return report;
    }
    page = preview::scrape_page(url, options, &scan_sink,
                                [&response](const std::string&, const preview::FetchOptions&) {
                                  return std::move(response);
                                });
  } catch (const std::exception& e) {
    if (const auto* status = dynamic_cast<const preview::HttpStatusError*>(&e)) {
      report.page.status = status->status;
      report.page.final_url = status->final_url;
      report.page.redirects = status->redirects;
    }
    report.page.elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now() - started)
                                 .count();
    report.fetch_error = e.what();
    report.problems.push_back(
        {PAGE_UNREACHABLE, "The page could not be fetched: " + std::string(e.what())});
    return report;
  }
  report.meta = std::move(page.meta);
  report.page = {page.response.status,       page.response.effective_url,
                 page.response.redirects,    static_cast<long long>(page.response.elapsed.count()),
                 page.response.content_type, page.response.etag,
                 page.response.last_modified};
  report.charset = page.charset.encoding;
  report.charset_source = page.charset.source;
  report.body = std::move(scan_sink.scan);
  report.body.late =
      og_properties_beyond(page.response.body, page.response.content_type, report.body.og_names);
  // Nothing of the page is needed any more; with many pages in flight that matters.
  page = preview::ScrapedPage();
  judge_page(url, options, fetch, report, card_image, recall);
  return report;
}

}  // namespace check
