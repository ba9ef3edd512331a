#pragma once
// Judging a page's link preview the way the social network will see it: the same fetch and
// extraction as the window, the same image path, and rules for what degrades the preview.

#include "check/problems.h"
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
// reported in the result). options bound the page fetch; the image gets the image body limit.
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

}  // namespace check
