#pragma once
// Every problem the checker reports, in one table: its stable code (scripts match on it), its
// severity and the line --help gives it. Severities and the help's list are made from the table.

#include <cstddef>
#include <string>
#include <string_view>

namespace check {

// The thresholds of the rules, as the network applies them.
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
// An image that takes longer than this to arrive (milliseconds) may be given up on by the network.
inline constexpr long long IMAGE_SLOW_MS = 3000;

// Errors and warnings fail a run (exit 1); notices are advice only.
enum class Severity { error, warning, notice };

struct ProblemKind {
  const char* code;
  Severity severity;
  // When it is reported, as --help says it; {NAME} stands for the threshold NAME above.
  const char* when;
};

// In the order --help lists them (the order a page is judged in).
inline constexpr ProblemKind PROBLEM_KINDS[] = {
    {"page_unreachable", Severity::error,
     "the page could not be fetched (network failure, time-out, status 400-599)"},
    {"no_og_title", Severity::warning,
     "no og:title, or an empty one (the <title> fallback is not enough)"},
    {"no_og_image", Severity::warning, "no og:image, or an empty one"},
    {"relative_og_image", Severity::error, "og:image is not an absolute http or https address"},
    {"image_unloadable", Severity::error, "the og:image could not be fetched or decoded"},
    {"image_too_small", Severity::warning,
     "the image is narrower or lower than {MIN_IMAGE_SIDE} pixels"},
    {"image_small_card", Severity::warning,
     "the image is at least {MIN_IMAGE_SIDE}x{MIN_IMAGE_SIDE} but under "
     "{LARGE_CARD_MIN_WIDTH}x{LARGE_CARD_MIN_HEIGHT}: the feed shows it as a small square beside "
     "the text, not across the card"},
    {"image_too_large", Severity::error, "the image body is larger than {NETWORK_MAX_IMAGE_BYTES}"},
    {"image_aspect_ratio", Severity::warning,
     "width / height is outside {MIN_ASPECT_RATIO} to {MAX_ASPECT_RATIO} (the card is 1.91:1)"},
    {"image_format_unsupported", Severity::warning,
     "the image decodes, but in a format the network does not show in link previews "
     "({UNSHOWN_FORMATS}; "
     "the window still draws it)"},
    {"image_size_mismatch", Severity::warning,
     "og:image:width or og:image:height differs from the image's real size"},
    {"image_slow", Severity::notice, "the image took more than {IMAGE_SLOW_MS} to arrive"},
    {"missing_image_dimensions", Severity::warning,
     "og:image without og:image:width and og:image:height: the first share may show no image, "
     "as the network fetches images later"},
    {"image_insecure", Severity::notice,
     "an https page whose og:image is plain http, with no https og:image:secure_url"},
    {"several_og_images", Severity::warning,
     "more than one og:image element (the card shows the last)"},
    {"og_after_first_mb", Severity::warning,
     "some og:* tags appear only after the first {CRAWLED_BYTES} of body bytes"},
    {"no_og_url", Severity::notice, "no og:url: the network shares whichever address it was given"},
    {"og_url_mismatch", Severity::warning,
     "og:url differs from the requested address (scheme and host case, a default port, an empty "
     "path, dot segments and a fragment are not differences)"},
    {"og_url_unreachable", Severity::warning,
     "the declared og:url fails or redirects when fetched itself"},
    {"no_og_type", Severity::notice, "no og:type (the network assumes \"website\")"},
    {"no_og_description", Severity::notice, "no og:description, or an empty one"},
};

namespace detail {
// The table's own copy of code; a name that is not in the table does not compile.
consteval const char* problem_code(std::string_view code) {
  for (const ProblemKind& kind : PROBLEM_KINDS)
    if (std::string_view(kind.code) == code)
      return kind.code;
  throw "not a code of PROBLEM_KINDS";
}
}  // namespace detail

inline constexpr const char* PAGE_UNREACHABLE = detail::problem_code("page_unreachable");
inline constexpr const char* NO_OG_TITLE = detail::problem_code("no_og_title");
inline constexpr const char* NO_OG_IMAGE = detail::problem_code("no_og_image");
inline constexpr const char* RELATIVE_OG_IMAGE = detail::problem_code("relative_og_image");
inline constexpr const char* IMAGE_UNLOADABLE = detail::problem_code("image_unloadable");
inline constexpr const char* IMAGE_TOO_SMALL = detail::problem_code("image_too_small");
inline constexpr const char* IMAGE_SMALL_CARD = detail::problem_code("image_small_card");
inline constexpr const char* IMAGE_TOO_LARGE = detail::problem_code("image_too_large");
inline constexpr const char* IMAGE_ASPECT_RATIO = detail::problem_code("image_aspect_ratio");
inline constexpr const char* IMAGE_FORMAT_UNSUPPORTED =
    detail::problem_code("image_format_unsupported");
inline constexpr const char* IMAGE_SIZE_MISMATCH = detail::problem_code("image_size_mismatch");
inline constexpr const char* IMAGE_SLOW = detail::problem_code("image_slow");
inline constexpr const char* MISSING_IMAGE_DIMENSIONS =
    detail::problem_code("missing_image_dimensions");
inline constexpr const char* IMAGE_INSECURE = detail::problem_code("image_insecure");
inline constexpr const char* SEVERAL_OG_IMAGES = detail::problem_code("several_og_images");
inline constexpr const char* OG_AFTER_CRAWLED_BYTES = detail::problem_code("og_after_first_mb");
inline constexpr const char* NO_OG_URL = detail::problem_code("no_og_url");
inline constexpr const char* OG_URL_MISMATCH = detail::problem_code("og_url_mismatch");
inline constexpr const char* OG_URL_UNREACHABLE = detail::problem_code("og_url_unreachable");
inline constexpr const char* NO_OG_TYPE = detail::problem_code("no_og_type");
inline constexpr const char* NO_OG_DESCRIPTION = detail::problem_code("no_og_description");

// The table's entry for code; nullptr for a code that is not one.
const ProblemKind* problem_kind(std::string_view code);

// The severity each code always has (a warning for a code that is not in the table).
Severity severity_of(std::string_view code);
const char* severity_name(Severity severity);

// A byte count as people read a limit: "8 MiB", "512 KiB", or "1000 bytes" when it is not a
// whole number of either unit.
std::string byte_size_text(std::size_t bytes);
// The same with the exact count after a unit: "8 MiB (8388608 bytes)".
std::string byte_limit_text(std::size_t bytes);

// A duration as people read it: "3 s", or "3.250 s" when it is not whole seconds.
std::string seconds_text(long long ms);

// The "Problems" lines of --help, one entry a problem in table order: "  severity code  when",
// the explanation wrapped to lines of at most width characters under its own column, and the
// limits filled in.
std::string problems_help(std::size_t width = 98);

}  // namespace check
