#pragma once
// UTF-8 by hand: the byte rules every decoder and check of this program shares.

#include <cstddef>
#include <string>
#include <string_view>

namespace text {

// U+FFFD, what any byte sequence that cannot be read becomes.
inline constexpr std::string_view REPLACEMENT_CHARACTER = "\xEF\xBF\xBD";

// Appends the UTF-8 form of code point cp (a surrogate is written as its 3-byte form, so callers
// that must produce valid text replace surrogates first).
void append_utf8(std::string& out, char32_t cp);

// Length of the well-formed UTF-8 sequence that starts at bytes[i] (1 to 4), or 0 when the bytes
// there are not one; then *maximal_prefix receives how many bytes one U+FFFD replaces (the
// Unicode "maximal subpart" rule that browsers follow).
std::size_t utf8_sequence_length(std::string_view bytes, std::size_t i,
                                 std::size_t* maximal_prefix);

// Offset of the first byte that does not start a well-formed UTF-8 sequence (bytes.size() when
// there is none).
std::size_t first_invalid_utf8(std::string_view bytes);

// True when s is well-formed UTF-8 (no overlongs, surrogates or code points above U+10FFFF).
inline bool is_valid_utf8(std::string_view s) {
  return first_invalid_utf8(s) == s.size();
}

}  // namespace text
