/*
 * Holds the guide as one string and decides how each of its lines is to look. A document is first
 * cut into lines by help_lines; help_pieces_for_line then sorts each line by its own text alone,
 * so no state passes from one line to the next. Headings are recognised by their capitals and
 * recased by title_case, so the guide's capitals act as its markup. Characters are read as UTF-8
 * code points through ICU's macros, which lets the bullet count as one character.
 */
#include "look/help_text.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "quorvane_version.h"
#include "text/unicode_text.h"

namespace look {

// Every line ends with a line break; the first line is empty. The only non-ASCII character is the
// bullet U+2022.
const std::string HELP_TEXT = R"help(
Quorvane Pilot )help" QP_VERSION R"help(
Facebook Preview Generation Utility

------------------------------------------------------------
INTRODUCTION
------------------------------------------------------------

Quorvane Pilot helps you preview how a website link will appear
when shared on Facebook.

Facebook reads OpenGraph metadata from webpages to generate
the title, description, and preview image shown in posts.

Quorvane Pilot lets you verify that information before posting
links publicly.


------------------------------------------------------------
BASIC WORKFLOW
------------------------------------------------------------

1) Add URLs you want to promote
2) Select a URL from the list
3) Review the preview
4) Write your Facebook post text
5) Launch the Facebook share window


------------------------------------------------------------
ADDING URLS
------------------------------------------------------------

Click "Add URL"

Enter:
• Name
• Full URL (including http:// or https://)

Links are automatically sorted alphabetically.


------------------------------------------------------------
REMOVING URLS
------------------------------------------------------------

Select a link and click:

Remove Selected


------------------------------------------------------------
CHECKING PREVIEW RESULTS
------------------------------------------------------------

Verify the following:

• Title is correct
• Description reads well
• Preview image loads
• URL is correct


------------------------------------------------------------
WHEN TO REFRESH
------------------------------------------------------------

Use Refresh Metadata when:

• You edited a webpage
• You updated preview images
• You updated page titles
• You cleared caching
• You saved new changes in your editor


------------------------------------------------------------
FACEBOOK CACHING NOTE
------------------------------------------------------------

Facebook sometimes caches preview data.

If a preview looks wrong, Facebook may still be
using an older cached version of the page.


------------------------------------------------------------
POSTING
------------------------------------------------------------

Write your message in the text box.

Click:

Share to Facebook

This opens the official Facebook share dialog.


------------------------------------------------------------
END
------------------------------------------------------------
)help";

namespace {

// Calls fn(code_point) for each code point of s; an invalid byte arrives as a negative value.
template <class Fn>
void for_each_code_point(std::string_view s, Fn fn) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(s.data());
  const auto length = static_cast<int32_t>(s.size());
  int32_t i = 0;
  while (i < length) {
    UChar32 c;
    // Moves i past the whole sequence it reads, valid or not, so the loop advances on each pass
    // and ends at length.
    U8_NEXT(bytes, i, length, c);
    fn(c);
  }
}

bool is_letter(UChar32 c) {
  // The sign test comes first because a negative c marks ill-formed input and is no code point to
  // look up.
  return c >= 0 && u_isalpha(c);
}

// White space at the end goes, white space at the start stays.
std::string_view strip_end(std::string_view line) {
  // Serves only to find where the text ends; the result is cut from line itself, as a view into
  // this local string would dangle.
  const std::string trimmed = text::trim(line);
  if (trimmed.empty())
    return {};
  // The trimmed text starts with a non-space character, so its first occurrence in the line is
  // right after the leading white space.
  return line.substr(0, line.find(trimmed) + trimmed.size());
}

bool is_heading(std::string_view line) {
  bool has_letter = false;
  bool has_lower = false;
  int characters = 0;
  for_each_code_point(line, [&](UChar32 c) {
    ++characters;
    has_letter = has_letter || is_letter(c);
    has_lower = has_lower || (c >= 0 && u_islower(c));
  });
  // Length is counted in code points, not bytes. "FACEBOOK CACHING NOTE" has letters, no lower
  // case and 21 characters, so it is a heading; at 40 characters it would not be. Letters without
  // case count as not lower, and a line of dashes fails for want of a letter.
  return has_letter && !has_lower && characters < 40;
}

}  // namespace

std::string title_case(std::string_view line) {
  std::string out;
  // An estimate only: a letter's other case can take a different number of UTF-8 bytes, and out
  // then grows as needed.
  out.reserve(line.size());
  bool after_letter = false;
  const auto* bytes = reinterpret_cast<const uint8_t*>(line.data());
  const auto length = static_cast<int32_t>(line.size());
  int32_t i = 0;
  while (i < length) {
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    if (!is_letter(c)) {
      out.append(line.substr(start, i - start));  // invalid bytes pass through untouched
      // Any non-letter starts a new word, so "ADDING URLS" becomes "Adding Urls" and "DON'T" would
      // become "Don'T".
      after_letter = false;
      continue;
    }
    // These ICU calls map one code point to exactly one, so a leading "ß" stays as it is rather
    // than turning into "SS".
    const UChar32 mapped = after_letter ? u_tolower(c) : u_toupper(c);
    char buffer[U8_MAX_LENGTH];
    int32_t n = 0;
    U8_APPEND_UNSAFE(reinterpret_cast<uint8_t*>(buffer), n, mapped);  // a valid code point
    out.append(buffer, n);
    after_letter = true;
  }
  return out;
}

std::vector<HelpPiece> help_pieces_for_line(std::string_view raw_line) {
  const std::string_view line = strip_end(raw_line);
  const std::string text(line);
  // Must stay ahead of the tests below, since line[0] needs at least one character.
  if (line.empty())
    return {{"\n", HelpStyle::none}};
  if (line.starts_with("---"))
    return {};
  if (line.starts_with("Quorvane Pilot"))
    return {{text + "\n", HelpStyle::title}};
  // The leading break puts an empty line in the section style above the heading: "POSTING" gives
  // "\nPosting\n". This test precedes the bullet and digit tests, so an item written wholly in
  // capitals, such as "2) FAQ", would become a heading.
  if (is_heading(line))
    return {{"\n" + title_case(line) + "\n", HelpStyle::section}};
  if (line.starts_with("\u2022"))
    return {{text + "\n", HelpStyle::bullet}};
  // Numbered steps such as "1) Add URLs you want to promote" share the bullet style; only the
  // first byte is looked at.
  if (line[0] >= '0' && line[0] <= '9')
    return {{text + "\n", HelpStyle::bullet}};
  return {{text + "\n", HelpStyle::body}};
}

// The views point into document, whose characters must outlive them. "a\n\nb" gives "a", "" and
// "b"; an empty document gives no lines.
std::vector<std::string_view> help_lines(std::string_view document) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < document.size()) {
    const std::size_t end = document.find('\n', start);
    if (end == std::string_view::npos) {
      lines.push_back(document.substr(start));
      break;
    }
    lines.push_back(document.substr(start, end - start));
    // Steps over the break itself; when it was the last byte, start equals the size and the loop
    // ends without adding an empty line.
    start = end + 1;
  }
  return lines;
}

}  // namespace look
