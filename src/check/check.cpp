/*
 * Fetches a page, judges the link preview it would give, and turns the findings into an exit
 * status, a JSON line or terminal text. check_page drives the work: it scrapes the page once while
 * a token sink records the og:* elements, then tests title, image, address, type and description,
 * appending to the report's problems in that fixed order. The image and the declared address may
 * each cost a further request, made through the same fetch function and options. The finished
 * report is only read by exit_status, to_json_line and to_text. Passwords in addresses are masked
 * and control characters escaped on the way out.
 */
#include "check/check.h"

#include "preview/charset.h"
#include "preview/html_tokenizer.h"
#include "preview/http_client.h"
#include "preview/preview_image.h"
#include "preview/scrape.h"
#include "text/unicode_text.h"
#include "text/utf8.h"
#include "text/web_address.h"

#include <QString>
#include <QUrl>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <set>
#include <string>
#include <vector>

namespace check {

namespace {

// What the meta elements of a page declare, matched as the extraction matches them (exact,
// case-sensitive "property" values).
struct OgScan {
  // Each name is held once however often the page repeats it; the sink's seen_ set does the
  // filtering, and this vector keeps the order that the set would lose.
  std::vector<std::string> names;  // og:* properties in order of first appearance
  bool declares_title = false;
  std::string title;    // content of the last og:title: that one wins, as in the extraction
  int image_count = 0;  // og:image elements
  bool declares_url = false;
  bool has_description = false;  // a non-blank og:description

  bool declares(std::string_view name) const {
    return std::find(names.begin(), names.end(), name) != names.end();
  }
};

class OgScanSink final : public html::TokenSink {
 public:
  void on_start_tag(const html::StartTag& tag) override {
    if (tag.name != "meta")
      return;
    const html::Attribute* property = tag.find("property");
    // A property value shorter than three characters simply fails this comparison, so no separate
    // length test is needed.
    if (property == nullptr || property->value.substr(0, 3) != "og:")
      return;
    const html::Attribute* content = tag.find("content");
    // A missing content attribute counts as an empty value. An og:title without content therefore
    // still sets declares_title and clears the title of an earlier one, which check_page then
    // reports as empty rather than undeclared.
    const std::string_view value = content != nullptr ? content->value : std::string_view();
    if (property->value == "og:title") {
      scan.declares_title = true;
      scan.title.assign(value);
    } else if (property->value == "og:image") {
      ++scan.image_count;
    } else if (property->value == "og:url") {
      scan.declares_url = true;
    } else if (property->value == "og:description") {
      // Assigned, not or-ed: the last og:description decides. A filled one followed by a blank one
      // leaves this false.
      scan.has_description = !text::trim(value).empty();
    }
    std::string name(property->value);
    // insert gets a copy, so name is still intact for the move into names, and that move happens
    // only at the first appearance.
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
  // A member of a local object is not moved implicitly on return; without std::move the whole
  // scan, names included, would be copied.
  return std::move(sink.scan);
}

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& item : items)
    out += (out.empty() ? "" : ", ") + item;
  return out;
}

// The text is rounded to two decimals while judge_image compares the unrounded ratio, so a ratio
// just past a limit can print the same as the limit itself. For example, 1200x630 is 1.9047... and
// prints as 1.90.
std::string ratio_text(double ratio) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.2f", ratio);
  return buffer;
}

// Decodes for the facts only: every row lands in the same buffer and is forgotten.
class RowsLookedAt final : public RgbRowSink {
 public:
  void start(int width, int height) override {
    size_ = {width, height};
    // Three bytes a pixel for one row only. The product is computed in std::size_t, so a very wide
    // image cannot overflow int.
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

// Fills report.image and appends what is wrong with the picture. Every failure path sets the
// failed state, adds one problem and returns, so the size, weight and shape tests further down run
// only on an image that was decoded. A null card_image means that only the facts are wanted.
void judge_image(const std::string& address, const FetchOptions& options, const Fetch& fetch,
                 PageReport& report, QImage* card_image) {
  ImageStatus& image = report.image;
  // Tested before any request is made: a relative address such as /logo.png is reported as
  // RELATIVE_OG_IMAGE and not also as IMAGE_UNLOADABLE.
  if (!is_absolute_http_url(address)) {
    image.state = ImageStatus::State::failed;
    image.error = "Not fetched: the address is not an absolute http or https address.";
    report.problems.push_back(
        {RELATIVE_OG_IMAGE, "og:image \"" + without_password(address) +
                                "\" is not an absolute http or https address, so the network "
                                "cannot fetch it."});
    return;
  }
  try {
    // The window's image path: the image body limit, then decoding by content. The one fetch
    // gives both the facts and, when asked for, the card's pixels.
    HttpResponse response = fetch_image(address, options, fetch);
    // These facts are stored before decoding starts. When the body arrives but cannot be decoded,
    // the report still tells where it came from, its type and its detected format, which
    // to_json_line prints even for a failed image.
    image.final_url = response.effective_url;
    image.content_type = response.content_type;
    image.bytes = response.body.size();
    image.format = image_format_name(response.body);
    // Rows are resampled as they are decoded, or only looked at: the full-size picture is
    // never held, which with many pages in flight would be many large photos at once. The
    // runner's workers already fill the cores, so the filter stays on this thread.
    QSize size;
    // Both branches must leave the picture's original dimensions in size: the resampling decoder
    // reports them through its last argument, the other branch reads them from the sink. The
    // limits below are about the original picture, not the resampled one.
    if (card_image != nullptr) {
      *card_image = decode_resampled(response.body, PREVIEW_WIDTH, PREVIEW_HEIGHT,
                                     {.cancel = options.cancel, .threads = 1}, &size);
    } else {
      RowsLookedAt rows;
      decode_image_rows(response.body, rows, {.cancel = options.cancel});
      size = rows.size();
    }
    // Releases the image bytes as soon as decoding is done; their count and format were taken
    // above, and nothing later reads the body.
    response.body = std::string();
    image.state = ImageStatus::State::loaded;
    image.width = size.width();
    image.height = size.height();
  } catch (const std::exception& e) {
    image.state = ImageStatus::State::failed;
    image.error = e.what();
    report.problems.push_back(
        {IMAGE_UNLOADABLE, "The og:image could not be loaded: " + image.error});
    return;
  }

  const std::string size =
      std::to_string(image.width) + "x" + std::to_string(image.height) + " pixels";
  // The two size problems exclude each other: an image below the minimum side gets only
  // IMAGE_TOO_SMALL. Falling short on either side is enough in both tests. The byte count and the
  // aspect ratio are judged separately, so one image can collect several problems.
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
    report.problems.push_back(
        {IMAGE_TOO_LARGE, "The image is " + std::to_string(image.bytes) +
                              " bytes, more than the network's limit of 8 MiB (" +
                              std::to_string(NETWORK_MAX_IMAGE_BYTES) + " bytes)."});
  }
  // The cast comes before the division; dividing the two ints would cut 1200x630 down to 1 instead
  // of 1.90.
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
void judge_declared_address(const std::string& declared, const std::string& requested,
                            const FetchOptions& options, const Fetch& fetch, PageReport& report) {
  // An empty or relative og:url ends here without a request; check_page has by then compared it
  // with the requested address and reported the difference.
  if (!is_absolute_http_url(declared))
    return;
  // Both conditions are needed. If the page fetch was redirected, an og:url equal to the requested
  // address would redirect as well, so it is fetched again and reported.
  if (report.page.redirects.empty() && same_page_address(declared, requested))
    return;
  // Holds the middle of the message, starting with a verb, so that it reads on from the quoted
  // address: og:url "..." redirects (HTTP 301) to "...", or og:url "..." fails: and the reason.
  std::string outcome;
  try {
    const HttpResponse response = fetch(declared, options);
    if (response.redirects.empty())
      return;
    // The status is that of the first hop, the answer og:url itself gave, while the address shown
    // is where the whole chain ended.
    outcome = "redirects (HTTP " + std::to_string(response.redirects.front().status) + ") to \"" +
              without_password(response.effective_url) + "\"";
  } catch (const std::exception& e) {
    outcome = std::string("fails: ") + e.what();
  }
  report.problems.push_back({OG_URL_UNREACHABLE, "og:url \"" + without_password(declared) + "\" " +
                                                     outcome +
                                                     ", so the network cannot read the page "
                                                     "it names."});
}

// The switch has no default, so a compiler can warn when a new state is not handled; the return
// after it covers none.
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

// JSON keeps C1 controls as they are; a terminal would obey them. Outside strings a JSON line
// holds only ASCII, so the bytes are replaced wherever they are.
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
    } else {
      out += json[i];
    }
  }
  return out;
}

}  // namespace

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
      // A backslash is ordinary ASCII here and is copied as it is, so the result is for reading
      // and cannot be turned back into the original bytes without doubt.
      out += static_cast<char>(c);
    } else if (const std::size_t length = text::utf8_sequence_length(s, i, &ignored); length == 0) {
      // Only this one byte is escaped and the loop goes on with the next, so valid text after a
      // broken sequence is still shown normally.
      std::snprintf(buffer, sizeof buffer, "\\x%02X", c);
      out += buffer;
    } else if (c == 0xC2 && static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
      std::snprintf(buffer, sizeof buffer, "\\u%04X", static_cast<unsigned char>(s[i + 1]));
      out += buffer;
      ++i;
    } else {
      out.append(s.substr(i, length));
      // One less than the length, because the loop's own ++i takes the last step.
      i += length - 1;
    }
  }
  return out;
}

// Codes are compared by content, and one found in neither list is a warning. A new problem code
// therefore makes exit_status return at least 1 unless it is added to the notices here.
Severity severity_of(std::string_view code) {
  static constexpr const char* notices[] = {NO_OG_TYPE, NO_OG_DESCRIPTION};
  static constexpr const char* errors[] = {PAGE_UNREACHABLE, RELATIVE_OG_IMAGE, IMAGE_UNLOADABLE,
                                           IMAGE_TOO_LARGE};
  for (const char* notice : notices)
    if (code == notice)
      return Severity::notice;
  for (const char* error : errors)
    if (code == error)
      return Severity::error;
  return Severity::warning;
}

const char* severity_name(Severity severity) {
  switch (severity) {
    case Severity::error:
      return "error";
    case Severity::notice:
      return "notice";
    case Severity::warning:
      break;
  }
  return "warning";
}

std::string without_password(std::string_view address) {
  const text::AuthoritySpan span = text::authority_span(address);
  if (!span.has_userinfo())
    return std::string(address);
  // The first colon after the start of the authority separates user and password, so a password
  // that itself contains colons is hidden whole. If that colon lies at or past the host, or there
  // is none (npos), only a user name is present and the address stays unchanged.
  const std::size_t colon = address.find(':', span.begin);
  if (colon >= span.host)
    return std::string(address);
  std::string out(address.substr(0, colon + 1));
  out += "***";
  out += address.substr(span.host - 1);
  return out;
}

std::vector<std::string> og_properties(std::string_view html) {
  return scan_og(html).names;
}

// Names the properties that the whole page declares but its first crawled bytes do not. One that
// appears on both sides of the limit is not listed, and the order of page_properties is kept.
std::vector<std::string> og_properties_beyond(std::string_view body, std::string_view content_type,
                                              const std::vector<std::string>& page_properties,
                                              std::size_t crawled) {
  // A body within the limit, or a page without properties, has nothing late; returning here saves
  // a second decoding and tokenizing.
  if (body.size() <= crawled || page_properties.empty())
    return {};
  // The limit counts bytes as they were received, so the body is cut first and decoded afterwards;
  // the decoded text can have another length.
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
  // Identical strings are equal even when they are no valid URLs, two empty ones included; the
  // normal forms below could not show that.
  if (a == b)
    return true;
  const auto normal = [](std::string_view s) {
    QUrl url(QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())), QUrl::TolerantMode);
    // A null string marks an address that cannot be normalised. The final isEmpty test keeps two
    // such addresses from comparing equal.
    if (!url.isValid() || url.scheme().isEmpty() || url.host().isEmpty())
      return QString();
    // QUrl already lower-cases the scheme and the host. A fragment never reaches the server.
    url = url.adjusted(QUrl::RemoveFragment | QUrl::NormalizePathSegments);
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

// Never leaves a partly judged page behind a failed fetch: the report then holds PAGE_UNREACHABLE
// as its only problem. card_image, when given, is reset first, so it stays null unless the image
// is decoded.
PageReport check_page(const std::string& url, const FetchOptions& options, const Fetch& fetch,
                      QImage* card_image) {
  PageReport report;
  report.requested_url = url;
  if (card_image != nullptr)
    *card_image = QImage();
  OgScanSink scan_sink;
  ScrapedPage page;
  const auto started = std::chrono::steady_clock::now();
  try {
    // The sink listens while the page is scraped, so the facts about its og:* elements come
    // without a second request.
    page = scrape_page(url, options, &scan_sink, fetch);
  } catch (const std::exception& e) {
    // Only an HttpStatusError carries an answer from the server. After other failures the status
    // stays 0, which to_json_line writes as null and to_text takes as a sign to leave out the
    // status, redirect and final url lines.
    if (const auto* status = dynamic_cast<const HttpStatusError*>(&e)) {
      report.page.status = status->status;
      report.page.final_url = status->final_url;
      report.page.redirects = status->redirects;
    }
    // Measured here because a failed fetch returns no response to take the time from; a successful
    // one uses the response's own elapsed time. The steady clock is unaffected by changes to the
    // system time.
    report.page.elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now() - started)
                                 .count();
    report.fetch_error = e.what();
    report.problems.push_back(
        {PAGE_UNREACHABLE, "The page could not be fetched: " + std::string(e.what())});
    return report;
  }
  report.meta = std::move(page.meta);
  // Filled by position, so the order of these values must match the order of the fields in
  // FetchFacts.
  report.page = {page.response.status, page.response.effective_url, page.response.redirects,
                 static_cast<long long>(page.response.elapsed.count()), page.response.content_type};
  report.charset = page.charset.encoding;
  report.charset_source = page.charset.source;
  const OgScan& scan = scan_sink.scan;

  // The title the window shows may come from <title>; the network's own preview wants og:title.
  if (!scan.declares_title || text::trim(scan.title).empty()) {
    report.problems.push_back(
        {NO_OG_TITLE, std::string(scan.declares_title ? "The page's og:title is empty"
                                                      : "The page declares no og:title") +
                          ", so the preview falls back to its <title> element, or shows none."});
  }

  // Trimmed once, so that an image address of blanks counts as none, and the fetch and the
  // messages use the same text.
  const std::string image_address = text::trim(report.meta.image);
  if (image_address.empty()) {
    report.problems.push_back(
        {NO_OG_IMAGE,
         "The page declares no og:image (or an empty one), so the preview has no "
         "picture."});
  } else {
    judge_image(image_address, options, fetch, report, card_image);
    // Asked only when there is an image address, but also when that image failed to load. Either
    // dimension missing is enough.
    if (!scan.declares("og:image:width") || !scan.declares("og:image:height")) {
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
                                without_password(image_address) + "\"."});
  }

  // Must run before page is cleared below, since it reads the raw body again.
  const std::vector<std::string> late =
      og_properties_beyond(page.response.body, page.response.content_type, scan.names);
  if (!late.empty()) {
    report.problems.push_back(
        {OG_AFTER_CRAWLED_BYTES,
         "OpenGraph tags appear only after the first 1 MiB of the page, which the network's "
         "crawler does not read: " +
             joined(late) + "."});
  }
  // Nothing of the page is needed any more; with many pages in flight that matters.
  page = ScrapedPage();

  // report.meta was moved out of page earlier, so it is still valid after page has been cleared.
  const std::string page_address = text::trim(report.meta.url);
  if (!same_page_address(page_address, text::trim(url))) {
    report.problems.push_back(
        {OG_URL_MISMATCH,
         page_address.empty()
             ? std::string("The page's og:url is empty, so the network has no address to share.")
             : "og:url \"" + without_password(page_address) +
                   "\" differs from the requested address, so the network shares and counts "
                   "that address instead."});
  }
  if (scan.declares_url)
    judge_declared_address(page_address, text::trim(url), options, fetch, report);
  if (!scan.declares("og:type")) {
    report.problems.push_back(
        {NO_OG_TYPE, "The page declares no og:type; the network takes it as \"website\"."});
  }
  if (!scan.has_description) {
    report.problems.push_back(
        {NO_OG_DESCRIPTION,
         "The page declares no og:description (or an empty one); the network may pick text "
         "from the page instead."});
  }
  return report;
}

// The worst page decides: any failed fetch gives 2 at once, otherwise any problem above a notice
// gives 1, otherwise 0. Reports with only notices, then a warning, then a failed fetch go 0, 1 and
// return 2. An empty list gives 0.
int exit_status(const std::vector<PageReport>& reports) {
  int status = 0;
  for (const PageReport& report : reports) {
    if (report.fetch_error)
      return 2;
    for (const Problem& problem : report.problems)
      if (problem.severity() != Severity::notice)
        status = 1;
  }
  return status;
}

// ordered_json keeps keys in the order they are inserted, so the order of the assignments is the
// order in the output. fresh runs parallel to report.problems; when it is null, the problems get
// no "new" key.
std::string to_json_line(const PageReport& report, const std::optional<std::string>& card,
                         const std::vector<bool>* fresh) {
  using nlohmann::ordered_json;
  const auto address = [](const std::string& a) { return without_password(a); };
  // Unknown text is written as null rather than as an empty string; the title and description are
  // written directly and can be empty strings.
  const auto text_or_null = [](const std::string& s) {
    return s.empty() ? ordered_json(nullptr) : ordered_json(s);
  };
  ordered_json image;
  const bool loaded = report.image.state == ImageStatus::State::loaded;
  image["state"] = state_name(report.image.state);
  // Dimensions and byte count are numbers only for a loaded image. This tells an unknown value
  // from a real one, as the fields may be partly filled when decoding failed.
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
    // A problem without a flag counts as new: with three problems and flags {false, true} the
    // results are false, true, true.
    if (fresh)
      problems.back()["new"] = i >= fresh->size() || (*fresh)[i];
  }

  ordered_json redirects = ordered_json::array();
  for (const RedirectHop& hop : report.page.redirects)
    redirects.push_back({{"url", address(hop.url)}, {"status", hop.status}});

  ordered_json out;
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
  out["content_type"] = text_or_null(report.page.content_type);
  out["charset"] = report.charset.empty()
                       ? ordered_json(nullptr)
                       : ordered_json{{"name", report.charset}, {"source", report.charset_source}};
  // Addresses from the command line may hold any bytes: replace what is not UTF-8.
  return escape_c1(out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

std::string to_text(const PageReport& report, const std::optional<std::string>& card) {
  // The password is masked while the address is still raw, and only then are its control
  // characters escaped, so the search for the authority sees the address as it was given.
  const auto address = [](const std::string& a) { return printable(without_password(a)); };
  std::string out = address(report.requested_url) + "\n";
  const FetchFacts& page = report.page;
  // The status block and the error below are independent: an HTTP error answer shows both, a
  // failed connection only the error. The card and problem lines follow in either case.
  if (page.status != 0) {
    out += "  status:      " + std::to_string(page.status) + "\n";
    for (const RedirectHop& hop : page.redirects)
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
