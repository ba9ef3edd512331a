/*
 * Encodes code points as UTF-8 and checks bytes for well-formedness. utf8_sequence_length holds
 * the rules for one sequence, and first_invalid_utf8 asks it about each non-ASCII byte it reaches,
 * then advances by the length returned.
 */
#include "text/utf8.h"

#include <cstdint>
#include <cstring>

namespace text {

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    // U+20AC, for example, splits into 0x2, 0x02 and 0x2C and becomes E2 82 AC.
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::size_t utf8_sequence_length(std::string_view bytes, std::size_t i,
                                 std::size_t* maximal_prefix) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  // i must be below bytes.size(), as this read is not checked.
  const unsigned char b = s[i];
  if (b < 0x80)
    return 1;
  std::size_t need;
  // Only the first continuation byte can have a narrower range: it rules out overlong forms after
  // E0 and F0, surrogates after ED and values above U+10FFFF after F4.
  unsigned char lower = 0x80, upper = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    need = 1;
  } else if (b >= 0xE0 && b <= 0xEF) {
    need = 2;
    if (b == 0xE0)
      lower = 0xA0;
    else if (b == 0xED)
      upper = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    need = 3;
    if (b == 0xF0)
      lower = 0x90;
    else if (b == 0xF4)
      upper = 0x8F;
  } else {
    *maximal_prefix = 1;
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    // k equals the bytes accepted so far: E2 82 41 fails at k = 2, so E2 82 is one unit and 41 is
    // read afresh.
    if (i + k >= n || s[i + k] < lower || s[i + k] > upper) {
      *maximal_prefix = k;
      return 0;
    }
    lower = 0x80;
    upper = 0xBF;
  }
  return need + 1;
}

std::size_t first_invalid_utf8(std::string_view bytes) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    // Pages are mostly ASCII: step over it eight bytes at a time.
    while (i + 8 <= n) {
      uint64_t chunk;
      // memcpy because s + i need not be aligned for a uint64_t; the mask tests all eight top
      // bits, whatever the byte order.
      std::memcpy(&chunk, s + i, 8);
      if ((chunk & 0x8080808080808080ULL) != 0)
        break;
      i += 8;
    }
    if (i >= n)
      break;
    if (s[i] < 0x80) {
      ++i;
      continue;
    }
    std::size_t prefix = 0;
    const std::size_t length = utf8_sequence_length(bytes, i, &prefix);
    if (length == 0)
      return i;
    i += length;
  }
  return n;
}

}  // namespace text
