/*
 * Trims and lower-cases UTF-8 text through ICU. trim steps over code points from both ends and
 * copies what lies between; to_lower goes to UTF-16, maps there and comes back. ICU takes int32_t
 * lengths and offsets, so input has to stay below 2 GiB.
 */
#include "text/unicode_text.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <stdexcept>
#include <vector>

namespace text {

namespace {

// Decodes the code point that starts at i, or returns -1 when the bytes there are not valid UTF-8.
UChar32 next_code_point(std::string_view s, int32_t& i) {
  UChar32 c;
  U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), i, static_cast<int32_t>(s.size()), c);
  return c;
}

// Moves i back to the start of the code point that ends there; i must be above 0.
UChar32 previous_code_point(std::string_view s, int32_t& i) {
  UChar32 c;
  U8_PREV(reinterpret_cast<const uint8_t*>(s.data()), 0, i, c);
  return c;
}

}  // namespace

std::string trim(std::string_view s) {
  int32_t begin = 0;
  while (begin < static_cast<int32_t>(s.size())) {
    int32_t next = begin;
    const UChar32 c = next_code_point(s, next);
    // Malformed bytes give a negative c, which ends the loop before the property lookup.
    if (c < 0 || !u_hasBinaryProperty(c, UCHAR_WHITE_SPACE))
      break;
    begin = next;
  }
  int32_t end = static_cast<int32_t>(s.size());
  // For text that is all white space, begin already equals end, so this loop does not run and the
  // result is empty.
  while (end > begin) {
    int32_t prev = end;
    const UChar32 c = previous_code_point(s, prev);
    if (c < 0 || !u_hasBinaryProperty(c, UCHAR_WHITE_SPACE))
      break;
    end = prev;
  }
  return std::string(s.substr(begin, end - begin));
}

std::string to_lower(std::string_view s) {
  if (s.empty())
    return {};
  // UTF-8 -> UTF-16 (invalid bytes become U+FFFD), lower-case, then back.
  UErrorCode status = U_ZERO_ERROR;
  int32_t utf16_length = 0;
  u_strFromUTF8WithSub(nullptr, 0, &utf16_length, s.data(), static_cast<int32_t>(s.size()), 0xFFFD,
                       nullptr, &status);
  // Measuring without a buffer reports an overflow as its normal outcome, so only other failures
  // count.
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) {
    throw std::runtime_error("cannot convert text to UTF-16");
  }
  std::vector<UChar> utf16(static_cast<size_t>(utf16_length) + 1);
  // ICU functions return at once when status already holds a failure, so the overflow has to be
  // cleared first.
  status = U_ZERO_ERROR;
  u_strFromUTF8WithSub(utf16.data(), static_cast<int32_t>(utf16.size()), &utf16_length, s.data(),
                       static_cast<int32_t>(s.size()), 0xFFFD, nullptr, &status);

  // Lower-casing can lengthen the text (U+0130 gives two code units), so size it first.
  std::vector<UChar> lower(static_cast<size_t>(utf16_length) * 3 + 1);
  status = U_ZERO_ERROR;
  // An empty locale name means the root locale; a null one would take the process default.
  int32_t lower_length = u_strToLower(lower.data(), static_cast<int32_t>(lower.size()),
                                      utf16.data(), utf16_length, "", &status);
  if (U_FAILURE(status))
    throw std::runtime_error("cannot lower-case text");

  std::string out;
  int32_t utf8_length = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8(nullptr, 0, &utf8_length, lower.data(), lower_length, &status);
  out.resize(static_cast<size_t>(utf8_length));
  status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), utf8_length, nullptr, lower.data(), lower_length, &status);
  // The buffer has exactly utf8_length units and no room for a NUL, so that warning is expected.
  if (U_FAILURE(status) && status != U_STRING_NOT_TERMINATED_WARNING) {
    throw std::runtime_error("cannot convert text to UTF-8");
  }
  return out;
}

}  // namespace text
