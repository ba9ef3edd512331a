#pragma once
// Judging a page's link preview the way the social network will see it: the same fetch and
// extraction as the window, the same image path, and rules for what degrades the preview.

#include "preview/fetch_limits.h"
#include "preview/http_client.h"
#include "preview/page_meta.h"

#include <QImage>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace check {

// Preview images smaller than this on either side are not shown large, if at all.
inline constexpr int MIN_IMAGE_SIDE = 200;
// Below this on either side (and not too small) the feed shows the image as a small square
// beside the text instead of across the card.
inline constexpr int LARGE_CARD_MIN_WIDTH = 600;
inline constexpr int LARGE_CARD_MIN_HEIGHT = 315;
// The network refuses preview images above this many bytes (8 MiB); our own fetch allows more
// (fetch_limits::MAX_IMAGE_BYTES) so that the excess can be reported.
inline constexpr std::size_t NETWORK_MAX_IMAGE_BYTES = 8u << 20;
// The card is 1.91:1; width / height outside this range is visibly distorted in the card.
inline constexpr double MIN_ASPECT_RATIO = 1.6;
inline constexpr double MAX_ASPECT_RATIO = 2.2;
// The network's crawler reads only this much of a page (1 MiB of body bytes).
inline constexpr std::size_t CRAWLED_BYTES = 1u << 20;

// Stable problem codes; scripts match on these.
inline constexpr const char* NO_OG_TITLE = "no_og_title";
inline constexpr const char* NO_OG_IMAGE = "no_og_image";
inline constexpr const char* RELATIVE_OG_IMAGE = "relative_og_image";
inline constexpr const char* IMAGE_UNLOADABLE = "image_unloadable";
inline constexpr const char* IMAGE_TOO_SMALL = "image_too_small";
inline constexpr const char* IMAGE_TOO_LARGE = "image_too_large";
inline constexpr const char* IMAGE_ASPECT_RATIO = "image_aspect_ratio";
inline constexpr const char* OG_AFTER_CRAWLED_BYTES = "og_after_first_mb";
inline constexpr const char* OG_URL_MISMATCH = "og_url_mismatch";
inline constexpr const char* PAGE_UNREACHABLE = "page_unreachable";
inline constexpr const char* IMAGE_SMALL_CARD = "image_small_card";
inline constexpr const char* MISSING_IMAGE_DIMENSIONS = "missing_image_dimensions";
inline constexpr const char* SEVERAL_OG_IMAGES = "several_og_images";
inline constexpr const char* NO_OG_TYPE = "no_og_type";
inline constexpr const char* NO_OG_DESCRIPTION = "no_og_description";
inline constexpr const char* OG_URL_UNREACHABLE = "og_url_unreachable";

// Errors and warnings fail a run (exit 1); notices are advice only.
enum class Severity { error, warning, notice };

// The severity each code always has.
Severity severity_of(std::string_view code);
const char* severity_name(Severity severity);

struct Problem {
  std::string code;
  std::string message;  // one sentence for people

  Severity severity() const { return severity_of(code); }
  bool operator==(const Problem&) const = default;
};

// How an HTTP response was reached: what a site owner checks first.
struct FetchFacts {
  long status = 0;  // final HTTP status; 0 when no response came
  std::string final_url;
  std::vector<RedirectHop> redirects;
  long long elapsed_ms = 0;
  std::string content_type;
};

// What became of the page's og:image.
struct ImageStatus {
  enum class State {
    none,    // no og:image, or the page itself failed
    loaded,  // fetched and decoded as the window does
    failed,  // not fetched (not absolute) or the fetch or decode failed
  };
  State state = State::none;
  int width = 0;  // of the source image, when loaded
  int height = 0;
  std::size_t bytes = 0;  // body bytes as received (content codings undone), when loaded
  std::string error;      // why it failed, when failed
  std::string final_url;  // where the image was found, once fetched
  std::string content_type;
  std::string format;  // "png", "jpeg", ... recognised from the bytes, when loaded
};

struct PageReport {
  std::string requested_url;
  std::optional<std::string> fetch_error;  // set when the page could not be fetched
  PageMeta meta;                           // empty fields when the fetch failed
  FetchFacts page;                         // status and final_url also when the status failed
  std::string charset;                     // the encoding the page was read in
  std::string charset_source;              // "header", "bom", "meta" or "default"
  ImageStatus image;
  std::vector<Problem> problems;  // in a fixed order: page, title, image, tags, address
};

// How a page, its image and its og:url are fetched; http_get by default. The checker's runner
// passes one that keeps to a number of connections per host.
using Fetch = HttpFetch;

// Fetches and judges one page; never throws for network or content failures (they are
// reported in the result), only Cancelled once options.cancel is raised. options bound the page fetch; the image gets the image body limit.
// When card_image is given, it receives the og:image from the same one fetch, resampled to the
// card's PREVIEW_WIDTH x PREVIEW_HEIGHT (Format_RGB888), or a null image.
PageReport check_page(const std::string& url, const FetchOptions& options,
                      const Fetch& fetch = http_get, QImage* card_image = nullptr);

// The address with any password replaced: "http://user:***@host/". Unchanged without one.
std::string without_password(std::string_view address);

// The og:* property names that meta elements of html declare, in order of first appearance.
std::vector<std::string> og_properties(std::string_view html);

// Those of page_properties (the og:* names of the whole page) that the crawler, which reads only
// the first `crawled` bytes of body, does not see at all. Empty when the body fits.
std::vector<std::string> og_properties_beyond(std::string_view body, std::string_view content_type,
                                              const std::vector<std::string>& page_properties,
                                              std::size_t crawled = CRAWLED_BYTES);

// True for an absolute http or https address with a host (what the network can fetch). The
// checker's one test of an address before fetching it.
bool is_absolute_http_url(std::string_view address);

// True when two page addresses name the same page: scheme and host compared without case, a
// default port and an empty path ("/") made explicit, dot segments resolved and fragments
// ignored; everything else compared exactly.
bool same_page_address(std::string_view a, std::string_view b);

// 0 when every page is fine (notices allowed), 1 when some page has an error or a warning, 2
// when some page could not be fetched (this wins over 1).
int exit_status(const std::vector<PageReport>& reports);

// One line of JSON (no line break) for the report; card is the PNG written for it, if any. With
// fresh (one flag per problem, from a baseline), each problem also gets "new": true or false.
std::string to_json_line(const PageReport& report, const std::optional<std::string>& card = {},
                         const std::vector<bool>* fresh = nullptr);

// The report for people: the address, the record, the image outcome and the problems, one per
// line. Control characters from the page are shown escaped, never sent to the terminal.
std::string to_text(const PageReport& report, const std::optional<std::string>& card = {});

// Text for a terminal: C0, DEL and C1 controls and bytes that are not UTF-8 shown as escapes.
std::string printable(std::string_view s);

}  // namespace check
