#include "preview/html/charset.h"

#include "text/ascii.h"
#include "text/utf8.h"
#include "text/windows_1252.h"

#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <vector>

namespace preview {

namespace {

using text::append_utf8;
using text::REPLACEMENT_CHARACTER;
using text::ascii::is_space;
using text::ascii::to_lower;

struct EncodingLabel {
  std::string_view label;
  std::string_view name;
};

// The WHATWG encoding labels (lower case) and the encodings they name, sorted by label.
constexpr EncodingLabel ENCODING_LABELS[] = {
    {"866", "ibm866"},
    {"ansi_x3.4-1968", "windows-1252"},
    {"arabic", "iso-8859-6"},
    {"ascii", "windows-1252"},
    {"asmo-708", "iso-8859-6"},
    {"big5", "big5"},
    {"big5-hkscs", "big5"},
    {"chinese", "gbk"},
    {"cn-big5", "big5"},
    {"cp1250", "windows-1250"},
    {"cp1251", "windows-1251"},
    {"cp1252", "windows-1252"},
    {"cp1253", "windows-1253"},
    {"cp1254", "windows-1254"},
    {"cp1255", "windows-1255"},
    {"cp1256", "windows-1256"},
    {"cp1257", "windows-1257"},
    {"cp1258", "windows-1258"},
    {"cp819", "windows-1252"},
    {"cp866", "ibm866"},
    {"csbig5", "big5"},
    {"cseuckr", "euc-kr"},
    {"cseucpkdfmtjapanese", "euc-jp"},
    {"csgb2312", "gbk"},
    {"csibm866", "ibm866"},
    {"csiso2022jp", "iso-2022-jp"},
    {"csiso2022kr", "replacement"},
    {"csiso58gb231280", "gbk"},
    {"csiso88596e", "iso-8859-6"},
    {"csiso88596i", "iso-8859-6"},
    {"csiso88598e", "iso-8859-8"},
    {"csiso88598i", "iso-8859-8-i"},
    {"csisolatin1", "windows-1252"},
    {"csisolatin2", "iso-8859-2"},
    {"csisolatin3", "iso-8859-3"},
    {"csisolatin4", "iso-8859-4"},
    {"csisolatin5", "windows-1254"},
    {"csisolatin6", "iso-8859-10"},
    {"csisolatin9", "iso-8859-15"},
    {"csisolatinarabic", "iso-8859-6"},
    {"csisolatincyrillic", "iso-8859-5"},
    {"csisolatingreek", "iso-8859-7"},
    {"csisolatinhebrew", "iso-8859-8"},
    {"cskoi8r", "koi8-r"},
    {"csksc56011987", "euc-kr"},
    {"csmacintosh", "macintosh"},
    {"csshiftjis", "shift_jis"},
    {"csunicode", "utf-16le"},
    {"cyrillic", "iso-8859-5"},
    {"dos-874", "windows-874"},
    {"ecma-114", "iso-8859-6"},
    {"ecma-118", "iso-8859-7"},
    {"elot_928", "iso-8859-7"},
    {"euc-jp", "euc-jp"},
    {"euc-kr", "euc-kr"},
    {"gb18030", "gb18030"},
    {"gb2312", "gbk"},
    {"gb_2312", "gbk"},
    {"gb_2312-80", "gbk"},
    {"gbk", "gbk"},
    {"greek", "iso-8859-7"},
    {"greek8", "iso-8859-7"},
    {"hebrew", "iso-8859-8"},
    {"hz-gb-2312", "replacement"},
    {"ibm819", "windows-1252"},
    {"ibm866", "ibm866"},
    {"iso-10646-ucs-2", "utf-16le"},
    {"iso-2022-cn", "replacement"},
    {"iso-2022-cn-ext", "replacement"},
    {"iso-2022-jp", "iso-2022-jp"},
    {"iso-2022-kr", "replacement"},
    {"iso-8859-1", "windows-1252"},
    {"iso-8859-10", "iso-8859-10"},
    {"iso-8859-11", "windows-874"},
    {"iso-8859-13", "iso-8859-13"},
    {"iso-8859-14", "iso-8859-14"},
    {"iso-8859-15", "iso-8859-15"},
    {"iso-8859-16", "iso-8859-16"},
    {"iso-8859-2", "iso-8859-2"},
    {"iso-8859-3", "iso-8859-3"},
    {"iso-8859-4", "iso-8859-4"},
    {"iso-8859-5", "iso-8859-5"},
    {"iso-8859-6", "iso-8859-6"},
    {"iso-8859-6-e", "iso-8859-6"},
    {"iso-8859-6-i", "iso-8859-6"},
    {"iso-8859-7", "iso-8859-7"},
    {"iso-8859-8", "iso-8859-8"},
    {"iso-8859-8-e", "iso-8859-8"},
    {"iso-8859-8-i", "iso-8859-8-i"},
    {"iso-8859-9", "windows-1254"},
    {"iso-ir-100", "windows-1252"},
    {"iso-ir-101", "iso-8859-2"},
    {"iso-ir-109", "iso-8859-3"},
    {"iso-ir-110", "iso-8859-4"},
    {"iso-ir-126", "iso-8859-7"},
    {"iso-ir-127", "iso-8859-6"},
    {"iso-ir-138", "iso-8859-8"},
    {"iso-ir-144", "iso-8859-5"},
    {"iso-ir-148", "windows-1254"},
    {"iso-ir-149", "euc-kr"},
    {"iso-ir-157", "iso-8859-10"},
    {"iso-ir-58", "gbk"},
    {"iso8859-1", "windows-1252"},
    {"iso8859-10", "iso-8859-10"},
    {"iso8859-11", "windows-874"},
    {"iso8859-13", "iso-8859-13"},
    {"iso8859-14", "iso-8859-14"},
    {"iso8859-15", "iso-8859-15"},
    {"iso8859-2", "iso-8859-2"},
    {"iso8859-3", "iso-8859-3"},
    {"iso8859-4", "iso-8859-4"},
    {"iso8859-5", "iso-8859-5"},
    {"iso8859-6", "iso-8859-6"},
    {"iso8859-7", "iso-8859-7"},
    {"iso8859-8", "iso-8859-8"},
    {"iso8859-9", "windows-1254"},
    {"iso88591", "windows-1252"},
    {"iso885910", "iso-8859-10"},
    {"iso885911", "windows-874"},
    {"iso885913", "iso-8859-13"},
    {"iso885914", "iso-8859-14"},
    {"iso885915", "iso-8859-15"},
    {"iso88592", "iso-8859-2"},
    {"iso88593", "iso-8859-3"},
    {"iso88594", "iso-8859-4"},
    {"iso88595", "iso-8859-5"},
    {"iso88596", "iso-8859-6"},
    {"iso88597", "iso-8859-7"},
    {"iso88598", "iso-8859-8"},
    {"iso88599", "windows-1254"},
    {"iso_8859-1", "windows-1252"},
    {"iso_8859-15", "iso-8859-15"},
    {"iso_8859-1:1987", "windows-1252"},
    {"iso_8859-2", "iso-8859-2"},
    {"iso_8859-2:1987", "iso-8859-2"},
    {"iso_8859-3", "iso-8859-3"},
    {"iso_8859-3:1988", "iso-8859-3"},
    {"iso_8859-4", "iso-8859-4"},
    {"iso_8859-4:1988", "iso-8859-4"},
    {"iso_8859-5", "iso-8859-5"},
    {"iso_8859-5:1988", "iso-8859-5"},
    {"iso_8859-6", "iso-8859-6"},
    {"iso_8859-6:1987", "iso-8859-6"},
    {"iso_8859-7", "iso-8859-7"},
    {"iso_8859-7:1987", "iso-8859-7"},
    {"iso_8859-8", "iso-8859-8"},
    {"iso_8859-8:1988", "iso-8859-8"},
    {"iso_8859-9", "windows-1254"},
    {"iso_8859-9:1989", "windows-1254"},
    {"koi", "koi8-r"},
    {"koi8", "koi8-r"},
    {"koi8-r", "koi8-r"},
    {"koi8-ru", "koi8-u"},
    {"koi8-u", "koi8-u"},
    {"koi8_r", "koi8-r"},
    {"korean", "euc-kr"},
    {"ks_c_5601-1987", "euc-kr"},
    {"ks_c_5601-1989", "euc-kr"},
    {"ksc5601", "euc-kr"},
    {"ksc_5601", "euc-kr"},
    {"l1", "windows-1252"},
    {"l2", "iso-8859-2"},
    {"l3", "iso-8859-3"},
    {"l4", "iso-8859-4"},
    {"l5", "windows-1254"},
    {"l6", "iso-8859-10"},
    {"l9", "iso-8859-15"},
    {"latin1", "windows-1252"},
    {"latin2", "iso-8859-2"},
    {"latin3", "iso-8859-3"},
    {"latin4", "iso-8859-4"},
    {"latin5", "windows-1254"},
    {"latin6", "iso-8859-10"},
    {"logical", "iso-8859-8-i"},
    {"mac", "macintosh"},
    {"macintosh", "macintosh"},
    {"ms932", "shift_jis"},
    {"ms_kanji", "shift_jis"},
    {"replacement", "replacement"},
    {"shift-jis", "shift_jis"},
    {"shift_jis", "shift_jis"},
    {"sjis", "shift_jis"},
    {"sun_eu_greek", "iso-8859-7"},
    {"tis-620", "windows-874"},
    {"ucs-2", "utf-16le"},
    {"unicode", "utf-16le"},
    {"unicode-1-1-utf-8", "utf-8"},
    {"unicode11utf8", "utf-8"},
    {"unicode20utf8", "utf-8"},
    {"unicodefeff", "utf-16le"},
    {"unicodefffe", "utf-16be"},
    {"us-ascii", "windows-1252"},
    {"utf-16", "utf-16le"},
    {"utf-16be", "utf-16be"},
    {"utf-16le", "utf-16le"},
    {"utf-8", "utf-8"},
    {"utf8", "utf-8"},
    {"visual", "iso-8859-8"},
    {"windows-1250", "windows-1250"},
    {"windows-1251", "windows-1251"},
    {"windows-1252", "windows-1252"},
    {"windows-1253", "windows-1253"},
    {"windows-1254", "windows-1254"},
    {"windows-1255", "windows-1255"},
    {"windows-1256", "windows-1256"},
    {"windows-1257", "windows-1257"},
    {"windows-1258", "windows-1258"},
    {"windows-31j", "shift_jis"},
    {"windows-874", "windows-874"},
    {"windows-949", "euc-kr"},
    {"x-cp1250", "windows-1250"},
    {"x-cp1251", "windows-1251"},
    {"x-cp1252", "windows-1252"},
    {"x-cp1253", "windows-1253"},
    {"x-cp1254", "windows-1254"},
    {"x-cp1255", "windows-1255"},
    {"x-cp1256", "windows-1256"},
    {"x-cp1257", "windows-1257"},
    {"x-cp1258", "windows-1258"},
    {"x-euc-jp", "euc-jp"},
    {"x-gbk", "gbk"},
    {"x-mac-cyrillic", "x-mac-cyrillic"},
    {"x-mac-roman", "macintosh"},
    {"x-mac-ukrainian", "x-mac-cyrillic"},
    {"x-sjis", "shift_jis"},
    {"x-unicode20utf8", "utf-8"},
    {"x-user-defined", "x-user-defined"},
    {"x-x-big5", "big5"},
};

// WHATWG encodings whose ICU converter goes by another name (gbk and euc-kr decode as their
// supersets, as browsers do). The rest open under their own name; windows-1252, iso-8859-16,
// x-user-defined and replacement are decoded here.
struct IcuName {
  std::string_view whatwg;
  const char* icu;
};
constexpr IcuName ICU_NAMES[] = {
    {"big5", "Big5-HKSCS"},
    {"euc-kr", "windows-949"},
    {"gbk", "GB18030"},
    {"iso-8859-8-i", "ISO-8859-8"},
    {"x-mac-cyrillic", "x-mac-cyrillic"},
};

// iso-8859-16 bytes 0xA0-0xFF (ICU's data here has no converter for it); below is Latin-1.
constexpr char16_t ISO_8859_16_HIGH[96] = {
    0x00A0, 0x0104, 0x0105, 0x0141, 0x20AC, 0x201E, 0x0160, 0x00A7, 0x0161, 0x00A9, 0x0218, 0x00AB,
    0x0179, 0x00AD, 0x017A, 0x017B, 0x00B0, 0x00B1, 0x010C, 0x0142, 0x017D, 0x201D, 0x00B6, 0x00B7,
    0x017E, 0x010D, 0x0219, 0x00BB, 0x0152, 0x0153, 0x0178, 0x017C, 0x00C0, 0x00C1, 0x00C2, 0x0102,
    0x00C4, 0x0106, 0x00C6, 0x00C7, 0x00C8, 0x00C9, 0x00CA, 0x00CB, 0x00CC, 0x00CD, 0x00CE, 0x00CF,
    0x0110, 0x0143, 0x00D2, 0x00D3, 0x00D4, 0x0150, 0x00D6, 0x015A, 0x0170, 0x00D9, 0x00DA, 0x00DB,
    0x00DC, 0x0118, 0x021A, 0x00DF, 0x00E0, 0x00E1, 0x00E2, 0x0103, 0x00E4, 0x0107, 0x00E6, 0x00E7,
    0x00E8, 0x00E9, 0x00EA, 0x00EB, 0x00EC, 0x00ED, 0x00EE, 0x00EF, 0x0111, 0x0144, 0x00F2, 0x00F3,
    0x00F4, 0x0151, 0x00F6, 0x015B, 0x0171, 0x00F9, 0x00FA, 0x00FB, 0x00FC, 0x0119, 0x021B, 0x00FF};

// The WHATWG encoding a label names ("" when it names none).
std::string_view encoding_for_label(std::string_view label) {
  label = text::ascii::trim(label);
  if (label.empty() || label.size() > 32)
    return {};
  char lower[32];
  for (std::size_t i = 0; i < label.size(); ++i)
    lower[i] = to_lower(label[i]);
  const std::string_view key(lower, label.size());
  const auto* it =
      std::lower_bound(std::begin(ENCODING_LABELS), std::end(ENCODING_LABELS), key,
                       [](const EncodingLabel& e, std::string_view k) { return e.label < k; });
  return it != std::end(ENCODING_LABELS) && it->label == key ? it->name : std::string_view();
}

// UTF-8 with every ill-formed sequence (maximal subpart) replaced by U+FFFD.
std::string decode_utf8(std::string_view bytes) {
  std::size_t valid = text::first_invalid_utf8(bytes);
  if (valid == bytes.size())
    return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 16);
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    out.append(bytes.data() + i, valid - i);
    i = valid;
    if (i >= n)
      break;
    std::size_t prefix = 1;
    text::utf8_sequence_length(bytes, i, &prefix);
    out.append(REPLACEMENT_CHARACTER);
    i += prefix;
    valid = i + text::first_invalid_utf8(bytes.substr(i));
  }
  return out;
}

// The code points a single-byte encoding gives bytes 0x80 to 0xFF; bytes below are ASCII.
using HighHalf = std::array<char32_t, 128>;

template <typename CodePoint>
constexpr HighHalf high_half(CodePoint code_point) {
  HighHalf high{};
  for (unsigned b = 0x80; b < 0x100; ++b)
    high[b - 0x80] = code_point(b);
  return high;
}

constexpr HighHalf WINDOWS_1252_HIGH = high_half(
    [](unsigned b) -> char32_t { return b < 0xA0 ? text::WINDOWS_1252_C1[b - 0x80] : b; });
constexpr HighHalf ISO_8859_16_HIGH_HALF =
    high_half([](unsigned b) -> char32_t { return b < 0xA0 ? b : ISO_8859_16_HIGH[b - 0xA0]; });
// x-user-defined puts the high bytes in a private-use block so that scripts get them back.
constexpr HighHalf X_USER_DEFINED_HIGH =
    high_half([](unsigned b) -> char32_t { return 0xF780u + (b - 0x80u); });

std::string decode_single_byte(std::string_view bytes, const HighHalf& high) {
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 8);
  for (const char ch : bytes) {
    const auto b = static_cast<unsigned char>(ch);
    if (b < 0x80)
      out.push_back(ch);
    else
      append_utf8(out, high[b - 0x80]);
  }
  return out;
}

// Every byte sequence the converter cannot map becomes U+FFFD (ICU's own substitute can be
// U+001A for single-byte code pages).
void substitute_replacement_character(const void*, UConverterToUnicodeArgs* args, const char*,
                                      int32_t, UConverterCallbackReason reason, UErrorCode* error) {
  if (reason > UCNV_IRREGULAR)
    return;
  static const UChar replacement = 0xFFFD;
  *error = U_ZERO_ERROR;
  ucnv_cbToUWriteUChars(args, &replacement, 1, 0, error);
}

struct ConverterCloser {
  void operator()(UConverter* c) const { ucnv_close(c); }
};
using ConverterPtr = std::unique_ptr<UConverter, ConverterCloser>;

ConverterPtr open_converter(const char* name) {
  UErrorCode status = U_ZERO_ERROR;
  ConverterPtr converter(ucnv_open(name, &status));
  if (U_FAILURE(status))
    return nullptr;
  return converter;
}

// With whole false, bytes are the start of a longer text: a character they cut off at the end is
// left out rather than replaced.
std::string decode_with_icu(UConverter* converter, std::string_view bytes, bool whole = true) {
  UErrorCode status = U_ZERO_ERROR;
  ucnv_setToUCallBack(converter, substitute_replacement_character, nullptr, nullptr, nullptr,
                      &status);
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 2);
  std::vector<UChar> buffer(1 << 15);
  const char* source = bytes.data();
  const char* const source_end = source + bytes.size();
  UChar pending_high = 0;  // a high surrogate whose partner may come with the next chunk
  for (;;) {
    UChar* target = buffer.data();
    status = U_ZERO_ERROR;
    ucnv_toUnicode(converter, &target, buffer.data() + buffer.size(), &source, source_end, nullptr,
                   whole, &status);
    for (const UChar* u = buffer.data(); u < target; ++u) {
      const UChar c = *u;
      if (pending_high != 0) {
        if (c >= 0xDC00 && c <= 0xDFFF) {
          append_utf8(out, 0x10000u + ((pending_high - 0xD800u) << 10) + (c - 0xDC00u));
          pending_high = 0;
          continue;
        }
        out.append(REPLACEMENT_CHARACTER);
        pending_high = 0;
      }
      if (c >= 0xD800 && c <= 0xDBFF)
        pending_high = c;
      else if (c >= 0xDC00 && c <= 0xDFFF)
        out.append(REPLACEMENT_CHARACTER);
      else
        append_utf8(out, c);
    }
    if (status != U_BUFFER_OVERFLOW_ERROR)
      break;
  }
  if (pending_high != 0 && whole)
    out.append(REPLACEMENT_CHARACTER);
  return out;
}

// Decodes with a WHATWG encoding (its name as the label table gives it). With whole false, bytes
// are the start of a longer text: a character they cut off at the end is left out.
std::string decode_as(std::string_view name, std::string_view bytes, bool whole = true) {
  if (name == "utf-8") {
    if (bytes.substr(0, 3) == "\xEF\xBB\xBF")
      bytes.remove_prefix(3);
    if (!whole) {
      // A sequence that is well-formed as far as the bytes go, cut off by their end.
      std::size_t cut = bytes.size();
      while (cut > 0 && bytes.size() - cut < 3 &&
             (static_cast<unsigned char>(bytes[cut - 1]) & 0xC0) == 0x80)
        --cut;
      if (cut > 0 && static_cast<unsigned char>(bytes[cut - 1]) >= 0xC0) {
        std::size_t ignored = 0;
        if (text::utf8_sequence_length(bytes, cut - 1, &ignored) == 0 &&
            ignored == bytes.size() - (cut - 1))
          bytes = bytes.substr(0, cut - 1);
      }
    }
    return decode_utf8(bytes);
  }
  if (name == "windows-1252")
    return decode_single_byte(bytes, WINDOWS_1252_HIGH);
  if (name == "x-user-defined")
    return decode_single_byte(bytes, X_USER_DEFINED_HIGH);
  if (name == "iso-8859-16")
    return decode_single_byte(bytes, ISO_8859_16_HIGH_HALF);
  if (name == "replacement")
    return bytes.empty() ? std::string() : std::string(REPLACEMENT_CHARACTER);
  if ((name == "utf-16le" && bytes.substr(0, 2) == "\xFF\xFE") ||
      (name == "utf-16be" && bytes.substr(0, 2) == "\xFE\xFF"))
    bytes.remove_prefix(2);
  std::string icu_name(name);
  for (const IcuName& n : ICU_NAMES)
    if (n.whatwg == name)
      icu_name = n.icu;
  ConverterPtr converter = open_converter(icu_name.c_str());
  if (!converter)
    return decode_single_byte(bytes, WINDOWS_1252_HIGH);
  return decode_with_icu(converter.get(), bytes, whole);
}

// ---- the WHATWG prescan of a byte stream for a <meta> encoding declaration ----

struct MetaAttribute {
  std::string name;
  std::string value;
};

enum class AttributeResult { found, none, end_of_input };

AttributeResult get_attribute(std::string_view b, std::size_t& pos, MetaAttribute& attribute) {
  const std::size_t n = b.size();
  while (pos < n && (is_space(b[pos]) || b[pos] == '/'))
    ++pos;
  if (pos >= n)
    return AttributeResult::end_of_input;
  if (b[pos] == '>')
    return AttributeResult::none;
  attribute.name.clear();
  attribute.value.clear();
  for (;;) {
    if (pos >= n)
      return AttributeResult::end_of_input;
    const char c = b[pos];
    if (c == '=' && !attribute.name.empty()) {
      ++pos;
      break;
    }
    if (is_space(c)) {
      while (pos < n && is_space(b[pos]))
        ++pos;
      if (pos >= n)
        return AttributeResult::end_of_input;
      if (b[pos] != '=')
        return AttributeResult::found;
      ++pos;
      break;
    }
    if (c == '/' || c == '>')
      return AttributeResult::found;
    attribute.name.push_back(to_lower(c));
    ++pos;
  }
  while (pos < n && is_space(b[pos]))
    ++pos;
  if (pos >= n)
    return AttributeResult::end_of_input;
  const char first = b[pos];
  if (first == '"' || first == '\'') {
    for (;;) {
      ++pos;
      if (pos >= n)
        return AttributeResult::end_of_input;
      if (b[pos] == first) {
        ++pos;
        return AttributeResult::found;
      }
      attribute.value.push_back(to_lower(b[pos]));
    }
  }
  if (first == '>')
    return AttributeResult::found;
  for (;;) {
    if (pos >= n)
      return AttributeResult::end_of_input;
    const char c = b[pos];
    if (is_space(c) || c == '>')
      return AttributeResult::found;
    attribute.value.push_back(to_lower(c));
    ++pos;
  }
}

// The label inside a content="text/html; charset=..." value (already lower-cased), or nothing.
std::optional<std::string_view> charset_from_meta_content(std::string_view s) {
  std::size_t pos = 0;
  for (;;) {
    const std::size_t found = s.find("charset", pos);
    if (found == std::string_view::npos)
      return std::nullopt;
    pos = found + 7;
    while (pos < s.size() && is_space(s[pos]))
      ++pos;
    if (pos >= s.size() || s[pos] != '=')
      continue;
    ++pos;
    while (pos < s.size() && is_space(s[pos]))
      ++pos;
    if (pos >= s.size())
      return std::nullopt;
    const char first = s[pos];
    if (first == '"' || first == '\'') {
      const std::size_t close = s.find(first, pos + 1);
      if (close == std::string_view::npos)
        return std::nullopt;
      return s.substr(pos + 1, close - pos - 1);
    }
    std::size_t stop = pos;
    while (stop < s.size() && !is_space(s[stop]) && s[stop] != ';')
      ++stop;
    return s.substr(pos, stop - pos);
  }
}

// "<meta" followed by white space or "/" at pos.
bool is_meta_start(std::string_view b, std::size_t pos) {
  return b.size() - pos >= 6 && text::ascii::starts_with_ignoring_case(b.substr(pos), "<meta") &&
         (is_space(b[pos + 5]) || b[pos + 5] == '/');
}

// "<" and a letter, or "</" and a letter, at pos.
bool is_tag_start(std::string_view b, std::size_t pos) {
  const std::size_t left = b.size() - pos;
  return b[pos] == '<' && left >= 2 &&
         (text::ascii::is_alpha(b[pos + 1]) ||
          (b[pos + 1] == '/' && left >= 3 && text::ascii::is_alpha(b[pos + 2])));
}

// Steps over a start or end tag and its attributes; false when the input ends inside it.
bool skip_tag(std::string_view b, std::size_t& pos) {
  while (pos < b.size() && !is_space(b[pos]) && b[pos] != '>')
    ++pos;
  MetaAttribute attribute;
  for (;;) {
    const AttributeResult result = get_attribute(b, pos, attribute);
    if (result == AttributeResult::end_of_input)
      return false;
    if (result == AttributeResult::none)
      break;
  }
  ++pos;
  return true;
}

// What one <meta> element declares: the encoding its charset attribute names, or the one its
// content attribute names when an http-equiv="content-type" goes with it.
struct MetaDeclaration {
  bool end_of_input = false;  // the input ended inside the element
  std::string_view encoding;  // "" when the element declares none
};

// Reads the attributes of a <meta> element from pos (just past "<meta" and one more byte) to
// just past its ">"; the first of two attributes with one name counts.
MetaDeclaration read_meta_declaration(std::string_view b, std::size_t& pos) {
  MetaAttribute attribute;
  std::set<std::string> seen;
  bool got_pragma = false;
  int need_pragma = -1;  // -1: not yet known
  std::optional<std::string_view> charset;
  for (;;) {
    const AttributeResult result = get_attribute(b, pos, attribute);
    if (result == AttributeResult::end_of_input)
      return {true, {}};
    if (result == AttributeResult::none)
      break;
    if (!seen.insert(attribute.name).second)
      continue;
    if (attribute.name == "http-equiv") {
      if (attribute.value == "content-type")
        got_pragma = true;
    } else if (attribute.name == "content") {
      if (!charset) {
        const auto label = charset_from_meta_content(attribute.value);
        const std::string_view encoding = label ? encoding_for_label(*label) : std::string_view();
        if (!encoding.empty()) {
          charset = encoding;
          need_pragma = 1;
        }
      }
    } else if (attribute.name == "charset") {
      charset = encoding_for_label(attribute.value);
      need_pragma = 0;
    }
  }
  ++pos;
  if (need_pragma == -1 || (need_pragma == 1 && !got_pragma) || !charset || charset->empty())
    return {};
  // Bytes that were just read as ASCII cannot be UTF-16; x-user-defined is for scripts only.
  if (*charset == "utf-16le" || *charset == "utf-16be")
    return {false, "utf-8"};
  if (*charset == "x-user-defined")
    return {false, "windows-1252"};
  return {false, *charset};
}

// The bytes a prescan of a page reads: enough for every real <meta charset>, little enough to
// stay cheap.
constexpr std::size_t PRESCAN_BYTES = 1024;

}  // namespace

std::string charset_from_content_type(std::string_view content_type) {
  std::size_t pos = content_type.find(';');
  while (pos != std::string_view::npos) {
    std::string_view rest = content_type.substr(pos + 1);
    const std::size_t next = rest.find(';');
    std::string_view parameter = text::ascii::trim(rest.substr(0, next));
    pos = next == std::string_view::npos ? next : pos + 1 + next;
    const std::size_t equals = parameter.find('=');
    if (equals == std::string_view::npos)
      continue;
    const std::string_view name = text::ascii::trim(parameter.substr(0, equals));
    if (!text::ascii::equals_ignoring_case(name, "charset"))
      continue;
    std::string_view value = text::ascii::trim(parameter.substr(equals + 1));
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front())
      value = value.substr(1, value.size() - 2);
    return std::string(text::ascii::trim(value));
  }
  return {};
}

std::string bom_encoding(std::string_view bytes) {
  if (bytes.substr(0, 3) == "\xEF\xBB\xBF")
    return "utf-8";
  if (bytes.substr(0, 2) == "\xFF\xFE")
    return "utf-16le";
  if (bytes.substr(0, 2) == "\xFE\xFF")
    return "utf-16be";
  return {};
}

std::string prescan_meta_charset(std::string_view b) {
  const std::size_t n = b.size();
  std::size_t pos = 0;
  while (pos < n) {
    if (b.compare(pos, 4, "<!--") == 0) {
      const std::size_t close = b.find("-->", pos + 2);
      if (close == std::string_view::npos)
        return {};
      pos = close + 3;
    } else if (is_meta_start(b, pos)) {
      pos += 6;
      const MetaDeclaration meta = read_meta_declaration(b, pos);
      if (meta.end_of_input)
        return {};
      if (!meta.encoding.empty())
        return std::string(meta.encoding);
    } else if (is_tag_start(b, pos)) {
      if (!skip_tag(b, pos))
        return {};
    } else if (b[pos] == '<' && n - pos >= 2 &&
               (b[pos + 1] == '!' || b[pos + 1] == '/' || b[pos + 1] == '?')) {
      // Any other markup declaration, processing instruction or stray end: up to the next '>'.
      const std::size_t close = b.find('>', pos + 1);
      if (close == std::string_view::npos)
        return {};
      pos = close + 1;
    } else {
      ++pos;
    }
  }
  return {};
}

namespace {

// The encoding decode_body reads body in, as the browsers choose it: a byte-order mark outranks
// every declaration, and a label that is not a browser label (utf-7, cp850, ...) counts as no
// label at all, so no page decodes here into text a browser would never show.
CharsetUsed choose_encoding(std::string_view body, std::string_view content_type) {
  const std::string from_bom = bom_encoding(body);
  if (!from_bom.empty())
    return {from_bom, "bom"};
  const std::string_view declared = encoding_for_label(charset_from_content_type(content_type));
  if (!declared.empty())
    return {std::string(declared), "header"};
  const std::string from_markup = prescan_meta_charset(body.substr(0, PRESCAN_BYTES));
  if (!from_markup.empty())
    return {from_markup, "meta"};
  if (text::first_invalid_utf8(body) == body.size())
    return {"utf-8", "default"};
  return {"windows-1252", "default"};
}

}  // namespace

namespace {

// decode_body's work; owned, when given, is body's own string, which the text may take over.
std::string decode_owned(std::string_view body, std::string* owned, std::string_view content_type,
                         CharsetUsed* used, std::size_t* mark) {
  CharsetUsed choice = choose_encoding(body, content_type);
  // Valid UTF-8 with no byte-order mark to strip is its own text, whichever way it was chosen:
  // most pages declare UTF-8 and are, and are then taken over rather than copied.
  const bool as_is = choice.encoding == "utf-8" &&
                     (choice.source == "default" ||
                      (choice.source != "bom" && text::first_invalid_utf8(body) == body.size()));
  if (mark != nullptr && *mark != 0) {
    if (*mark >= body.size()) {
      *mark = std::string::npos;  // the end of the text, once it is made
    } else if (as_is) {
      // The same offset, moved back to the start of a character it cuts.
      while (*mark > 0 && (static_cast<unsigned char>(body[*mark]) & 0xC0) == 0x80)
        --*mark;
    } else {
      // The bytes before the mark decoded on their own: the characters they hold whole.
      *mark = decode_as(choice.encoding, body.substr(0, *mark), false).size();
    }
  }
  std::string text = !as_is             ? decode_as(choice.encoding, body)
                     : owned != nullptr ? std::move(*owned)
                                        : std::string(body);
  if (mark != nullptr && *mark == std::string::npos)
    *mark = text.size();
  if (used != nullptr)
    *used = std::move(choice);
  return text;
}

}  // namespace

std::string decode_body(std::string_view body, std::string_view content_type, CharsetUsed* used,
                        std::size_t* mark) {
  return decode_owned(body, nullptr, content_type, used, mark);
}

std::string decode_body(std::string&& body, std::string_view content_type, CharsetUsed* used,
                        std::size_t* mark) {
  return decode_owned(body, &body, content_type, used, mark);
}

}  // namespace preview
