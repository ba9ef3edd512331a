// Turning response bodies into UTF-8: which charset is chosen, and how bad bytes come out.

#include "preview/html/charset.h"
#include "text/utf8.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace {

// The views own nothing, so what they point at must outlive the tests: string literals or the
// constants below. Bodies with NUL bytes are given with an explicit length, since a view made from
// a bare literal would stop at the first NUL.
struct DecodeCase {
  const char* what;
  std::string_view content_type;
  std::string_view body;
  std::string_view expected;
};

// Makes a failure show the description instead of the raw bytes. GoogleTest finds it by
// argument-dependent lookup, so it has to stay in the namespace of DecodeCase.
void PrintTo(const DecodeCase& c, std::ostream* os) {
  *os << c.what;
}

class DecodeBody : public ::testing::TestWithParam<DecodeCase> {};

// The cases fix the order of precedence: a byte-order mark, then a known charset in the header,
// then the markup, then UTF-8 if the bytes are valid, and at last windows-1252. Bad bytes become
// U+FFFD by sequence: the cut-off E2 82 gives one, but ED A0 80 gives three, because A0 may not
// follow ED.
TEST_P(DecodeBody, GivesTheExpectedText) {
  // Mind the order: decode_body takes the body first, while a case lists the content type first.
  EXPECT_EQ(preview::decode_body(GetParam().body, GetParam().content_type), GetParam().expected);
}

// Longer than the 1024 bytes searched for a declaration. These strings must be defined before
// CASES, which takes views of them while it is initialized; objects in one source file are
// initialized from top to bottom.
const std::string PADDING(1100, ' ');
// The byte A1 shows which charset was used: iso-8859-2 would give C4 84, windows-1252 gives C2 A1.
const std::string LATE_META = PADDING + "<meta charset=iso-8859-2>\xA1";
const std::string LATE_META_AS_WINDOWS_1252 = PADDING + "<meta charset=iso-8859-2>\xC2\xA1";

// clang-format off
const DecodeCase CASES[] = {
    {"the header wins over the markup", "text/html; charset=windows-1252",
     "<meta charset=\"utf-8\">caf\xC3\xA9", "<meta charset=\"utf-8\">caf\xC3\x83\xC2\xA9"},
    {"iso-8859-1 is read as windows-1252, as browsers do", "text/html; charset=ISO-8859-1",
     "\x80\x93", "\xE2\x82\xAC\xE2\x80\x9C"},
    {"us-ascii is windows-1252 too", "text/html;charset=us-ascii", "\x93q\x94", "\xE2\x80\x9Cq\xE2\x80\x9D"},
    {"bytes windows-1252 leaves unassigned are C1 controls", "text/html; charset=cp1252", "\x81", "\xC2\x81"},
    {"a quoted charset", "text/html; charset=\"ISO-8859-2\"", "\xA1", "\xC4\x84"},
    {"shift_jis through ICU", "text/html; charset=Shift_JIS", "\x93\xFA\x96\x7B", "\xE6\x97\xA5\xE6\x9C\xAC"},
    {"euc-kr through ICU", "text/html; charset=euc-kr", "\xC7\xD1", "\xED\x95\x9C"},
    {"iso-8859-16, which ICU lacks here", "text/html; charset=ISO-8859-16", "\xA4\xAA\x80",
     "\xE2\x82\xAC\xC8\x98\xC2\x80"},
    {"a label only ICU knows counts as no label", "text/plain; charset=cp850", "\x82",
     "\xE2\x80\x9A"},
    {"utf-7 is no browser label: its escapes stay text", "text/html; charset=utf-7",
     "+ADw-script+AD4-", "+ADw-script+AD4-"},
    {"utf-7 falls through to the markup's charset", "text/html; charset=UTF-7",
     "<meta charset=koi8-r>\xC1", "<meta charset=koi8-r>\xD0\xB0"},
    {"utf-7 falls through to UTF-8 when valid", "text/html; charset=utf-7", "\xC3\xA9",
     "\xC3\xA9"},
    {"a UTF-8 byte-order mark wins over a Latin-1 header", "text/html; charset=iso-8859-1",
     "\xEF\xBB\xBF" "Caf\xC3\xA9 \xE2\x82\xAC", "Caf\xC3\xA9 \xE2\x82\xAC"},
    {"a UTF-16LE byte-order mark wins over a UTF-8 header", "text/html; charset=utf-8",
     std::string_view("\xFF\xFEh\0i\0", 6), "hi"},
    {"a UTF-16BE byte-order mark wins over the markup", "",
     std::string_view("\xFE\xFF\0<\0p\0>", 8), "<p>"},
    {"a UTF-8 byte-order mark wins over the markup", "",
     "\xEF\xBB\xBF<meta charset=iso-8859-2>\xC4\x84", "<meta charset=iso-8859-2>\xC4\x84"},
    {"invalid UTF-8 under a UTF-8 header becomes U+FFFD", "text/html; charset=utf-8",
     "a\xFF" "b\xE2\x82", "a\xEF\xBF\xBD" "b\xEF\xBF\xBD"},
    {"a surrogate encoded in UTF-8 is three bad bytes", "text/html; charset=utf-8",
     "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"a UTF-8 byte-order mark under a UTF-8 header is dropped", "text/html; charset=utf-8",
     "\xEF\xBB\xBFok", "ok"},
    {"UTF-16 with an unpaired surrogate and an odd byte", "text/html; charset=utf-16le",
     std::string_view("h\0\x00\xD8i\0!", 7), "h\xEF\xBF\xBDi\xEF\xBF\xBD"},
    {"x-user-defined maps high bytes to the private use area", "text/html; charset=x-user-defined",
     "a\x80", "a\xEF\x9E\x80"},
    {"a label for the replacement encoding gives one U+FFFD", "text/html; charset=iso-2022-kr",
     "anything", "\xEF\xBF\xBD"},
    {"an unknown charset falls back to the byte-order mark", "text/html; charset=bogus",
     "\xEF\xBB\xBF\xC3\xA9", "\xC3\xA9"},
    {"UTF-16LE by its byte-order mark", "text/html", std::string_view("\xFF\xFEh\0i\0", 6), "hi"},
    {"UTF-16BE by its byte-order mark", "", std::string_view("\xFE\xFF\0h\0i", 6), "hi"},
    {"without a header the markup's charset counts", "text/html",
     "<meta charset=\"iso-8859-2\">\xA1", "<meta charset=\"iso-8859-2\">\xC4\x84"},
    {"http-equiv content counts too", "",
     "<meta http-equiv=Content-Type content=\"text/html; charset=windows-1251\">\xC0",
     "<meta http-equiv=Content-Type content=\"text/html; charset=windows-1251\">\xD0\x90"},
    {"markup claiming UTF-16 means UTF-8", "", "<meta charset=utf-16>\xC3\xA9", "<meta charset=utf-16>\xC3\xA9"},
    {"a declaration after the first 1024 bytes is not read", "", LATE_META,
     LATE_META_AS_WINDOWS_1252},
    {"valid UTF-8 without any declaration stays UTF-8", "", "caf\xC3\xA9 \xF0\x9F\x98\x80",
     "caf\xC3\xA9 \xF0\x9F\x98\x80"},
    {"invalid UTF-8 without any declaration is windows-1252", "", "caf\xE9", "caf\xC3\xA9"},
    {"an empty body", "text/html; charset=shift_jis", "", ""},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Charsets, DecodeBody, ::testing::ValuesIn(CASES));

// The label comes back as written, neither lower-cased nor mapped to another name: "UTF-8" keeps
// its capitals and "latin1" stays "latin1". Quotes and surrounding spaces are dropped.
TEST(CharsetFromContentType, ReadsTheParameter) {
  EXPECT_EQ(preview::charset_from_content_type("text/html; charset=UTF-8"), "UTF-8");
  EXPECT_EQ(preview::charset_from_content_type("text/html;charset=\"utf-8\""), "utf-8");
  EXPECT_EQ(preview::charset_from_content_type("text/html; q=1; Charset = latin1 "), "latin1");
  // No parameter, a parameter without a value and an empty header all give the empty string, so a
  // caller cannot tell them apart.
  EXPECT_EQ(preview::charset_from_content_type("text/html"), "");
  EXPECT_EQ(preview::charset_from_content_type("text/html; charset"), "");
  EXPECT_EQ(preview::charset_from_content_type(""), "");
}

// Unlike the header function, this one returns the encoding's own name in lower case, so "Latin2"
// becomes "iso-8859-2".
TEST(PrescanMetaCharset, FindsOnlyRealDeclarations) {
  EXPECT_EQ(preview::prescan_meta_charset("<META CHARSET=Latin2>"), "iso-8859-2");
  EXPECT_EQ(preview::prescan_meta_charset("<!-- <meta charset=koi8-r> --><p>"), "");
  EXPECT_EQ(preview::prescan_meta_charset("<meta content=\"text/html; charset=koi8-r\">"),
            "");  // no pragma
  // The same label in a header is honoured, as the table above shows; in markup it is replaced.
  EXPECT_EQ(preview::prescan_meta_charset("<meta charset=x-user-defined>"), "windows-1252");
  // An unknown label does not end the search, and the next <meta> is still tried.
  EXPECT_EQ(preview::prescan_meta_charset("<meta charset=nonsense><meta charset=gbk>"), "gbk");
  // A tag inside a quoted attribute value is text, so the scan has to step over whole attributes
  // to reach the big5 declaration.
  EXPECT_EQ(preview::prescan_meta_charset("<p title='<meta charset=koi8-r>'><meta charset=big5>"),
            "big5");
}

// Whatever the bytes and whatever the charset, the result is well-formed UTF-8.
TEST(DecodeBody, AlwaysGivesValidUtf8) {
  // The list mixes single-byte, multi-byte, stateful and UTF-16 encodings with an empty label and
  // with utf-32 and scsu, which are no browser labels.
  const char* const charsets[] = {
      "",     "utf-8",  "windows-1252", "shift_jis", "euc-jp", "iso-2022-jp",    "gb18030",
      "big5", "euc-kr", "utf-16le",     "utf-16be",  "koi8-r", "x-user-defined", "utf-32",
      "scsu"};
  // The fixed seed makes a failure repeatable. One generator serves the whole test, so a charset
  // added in the middle changes the bodies of those after it.
  std::mt19937 random(12345);
  // Drawn as int, since the standard does not allow character types for this distribution.
  std::uniform_int_distribution<int> byte(0, 255);
  for (const char* charset : charsets) {
    for (int round = 0; round < 50; ++round) {
      // Lengths run from 1 to 344 bytes and alternate between odd and even, so UTF-16 input also
      // ends in half a unit.
      std::string body(static_cast<std::size_t>(round * 7 + 1), '\0');
      for (char& c : body)
        c = static_cast<char>(byte(random));
      const std::string decoded =
          preview::decode_body(body, std::string("text/html; charset=") + charset);
      // Stops at the first bad result; charset and round together identify the body.
      ASSERT_TRUE(text::is_valid_utf8(decoded)) << charset << " round " << round;
    }
  }
}

}  // namespace
