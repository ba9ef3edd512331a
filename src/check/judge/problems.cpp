/*
 * Turns PROBLEM_KINDS and the threshold constants beside it into the text people read. Lookups by
 * code walk that table, so an entry's severity is stated in one place. problems_help ties the rest
 * together: it names each entry's severity, has filled put the current limits into the explanation
 * through the number formatters, and wraps the result into columns. Nothing is kept between calls.
 */
#include "check/judge/problems.h"

#include "preview/image/image_format.h"

#include <cstdio>
#include <utility>

namespace check {

namespace {

// std::to_string would print six decimals; this gives 1.6 as "1.60".
std::string two_decimals(double value) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.2f", value);
  return buffer;
}

// The formats the window draws but the network does not show: "AVIF, BMP, TIFF".
std::string unshown_formats() {
  std::string out;
  for (const preview::ImageFormat& format : preview::image_formats())
    if (!format.shown_by_network)
      out += (out.empty() ? "" : ", ") + std::string(format.message_name);
  return out;
}

// A table entry's explanation with each {NAME} replaced by the limit's value as people read it.
std::string filled(std::string_view when) {
  // A new {NAME} in the table's explanations needs a row here too, or --help prints the
  // placeholder as it stands.
  const std::pair<std::string_view, std::string> limits[] = {
      {"{MIN_IMAGE_SIDE}", std::to_string(MIN_IMAGE_SIDE)},
      {"{LARGE_CARD_MIN_WIDTH}", std::to_string(LARGE_CARD_MIN_WIDTH)},
      {"{LARGE_CARD_MIN_HEIGHT}", std::to_string(LARGE_CARD_MIN_HEIGHT)},
      {"{NETWORK_MAX_IMAGE_BYTES}", byte_limit_text(NETWORK_MAX_IMAGE_BYTES)},
      {"{CRAWLED_BYTES}", byte_size_text(CRAWLED_BYTES)},
      {"{MIN_ASPECT_RATIO}", two_decimals(MIN_ASPECT_RATIO)},
      {"{MAX_ASPECT_RATIO}", two_decimals(MAX_ASPECT_RATIO)},
      {"{IMAGE_SLOW_MS}", seconds_text(IMAGE_SLOW_MS)},
      {"{UNSHOWN_FORMATS}", unshown_formats()},
  };
  std::string out(when);
  // Each key is sought again until none is left, as one explanation can hold it twice:
  // "{MIN_IMAGE_SIDE}x{MIN_IMAGE_SIDE}" becomes "200x200". A value must not contain its own key,
  // or the loop would not end.
  for (const auto& [key, value] : limits)
    for (std::size_t at; (at = out.find(key)) != std::string::npos;)
      out.replace(at, key.size(), value);
  return out;
}

}  // namespace

std::string seconds_text(long long ms) {
  char buffer[32];
  if (ms % 1000 == 0)
    std::snprintf(buffer, sizeof buffer, "%lld s", ms / 1000);
  else
    std::snprintf(buffer, sizeof buffer, "%.3f s", static_cast<double>(ms) / 1000.0);
  return buffer;
}

const ProblemKind* problem_kind(std::string_view code) {
  for (const ProblemKind& kind : PROBLEM_KINDS)
    if (code == kind.code)
      return &kind;
  return nullptr;
}

Severity severity_of(std::string_view code) {
  const ProblemKind* kind = problem_kind(code);
  return kind != nullptr ? kind->severity : Severity::warning;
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

std::string byte_size_text(std::size_t bytes) {
  constexpr std::size_t KIB = std::size_t{1} << 10;
  constexpr std::size_t MIB = std::size_t{1} << 20;
  // Zero divides evenly by both units, so it is kept out here to read "0 bytes". MiB goes first
  // because whole MiB are whole KiB too: 1048576 gives "1 MiB", 1572864 gives "1536 KiB".
  if (bytes != 0 && bytes % MIB == 0)
    return std::to_string(bytes / MIB) + " MiB";
  if (bytes != 0 && bytes % KIB == 0)
    return std::to_string(bytes / KIB) + " KiB";
  return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
}

std::string byte_limit_text(std::size_t bytes) {
  const std::string size = byte_size_text(bytes);
  const std::string exact = std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
  return size == exact ? size : size + " (" + exact + ")";
}

std::string problems_help(std::size_t width) {
  // "  warning " then the code padded to its column, then the explanation.
  constexpr std::size_t CODE_AT = 10;
  constexpr std::size_t WHEN_AT = 30;
  const std::string indent(WHEN_AT, ' ');
  std::string out;
  for (const ProblemKind& kind : PROBLEM_KINDS) {
    std::string line = "  " + std::string(severity_name(kind.severity));
    line.resize(CODE_AT, ' ');
    line += kind.code;
    // At least one space must follow the code. image_size_mismatch ends at column 29 and just
    // fits; image_format_unsupported ends at 34, so it gets a line of its own and the explanation
    // starts on the next.
    if (line.size() + 1 > WHEN_AT) {
      out += line + "\n";
      line = indent;
    } else {
      line.resize(WHEN_AT, ' ');
    }
    const std::string when = filled(kind.when);
    bool first_word = true;
    for (std::size_t at = 0; at < when.size();) {
      std::size_t end = when.find(' ', at);
      if (end == std::string::npos)
        end = when.size();
      const std::string_view word = std::string_view(when).substr(at, end - at);
      // The first word on a line skips this test, so a word too long for the width is written
      // whole instead of leaving a blank line before it.
      if (!first_word && line.size() + 1 + word.size() > width) {
        out += line + "\n";
        line = indent;
        first_word = true;
      }
      if (!first_word)
        line += ' ';
      line += word;
      first_word = false;
      // After the last word this is one past the size, which ends the loop.
      at = end + 1;
    }
    out += line + "\n";
  }
  return out;
}

}  // namespace check
