// The shared text rules: Unicode trimming and lower-casing, UTF-8 checks, the ASCII rules of
// protocols and markup, and what counts as a web address.
#include "text/ascii.h"
#include "text/unicode_text.h"
#include "text/utf8.h"
#include "text/web_address.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace {

struct TextCase {
  std::string input;
  std::string expected;
};

TEST(Trim, RemovesUnicodeWhiteSpaceAtTheEndsOnly) {
  const TextCase cases[] = {
      {"", ""},
      {" \t\n\r\f\v", ""},
      {"  a b  ", "a b"},
      {"\xC2\xA0x\xE3\x80\x80", "x"},      // no-break space, ideographic space
      {"\xE2\x80\xA8x\xC2\x85", "x"},      // line separator, NEL
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},  // zero-width space is not white space
      {"\xEF\xBB\xBFx", "\xEF\xBB\xBFx"},  // nor is a byte-order mark
      {"\xFF x \xFF", "\xFF x \xFF"},      // invalid bytes at the ends stay
      {"a\n\nb", "a\n\nb"},
  };
  for (const TextCase& c : cases)
    EXPECT_EQ(text::trim(c.input), c.expected) << c.input;
}

TEST(ToLower, FullUnicodeMappingWithoutFolding) {
  const TextCase cases[] = {
      {"", ""},
      {"ABC xyz 09", "abc xyz 09"},
      {"\xC3\x89T\xC3\x89", "\xC3\xA9t\xC3\xA9"},  // ÉTÉ
      {"\xC4\xB0", "i\xCC\x87"},                   // İ becomes two code points
      {"\xC3\x9F", "\xC3\x9F"},                    // ß stays: no case folding
      {"\xCE\xA3\xCE\x91", "\xCF\x83\xCE\xB1"},    // ΣΑ, root locale: no final sigma rule
      {"A\xFF"
       "B",
       "a\xEF\xBF\xBD"
       "b"},  // an invalid byte becomes U+FFFD
  };
  for (const TextCase& c : cases)
    EXPECT_EQ(text::to_lower(c.input), c.expected) << c.input;
}

TEST(Utf8, ValidityAndEncoding) {
  const std::pair<std::string, bool> validity[] = {
      {"", true},
      {"plain", true},
      {"\xF0\x9F\x98\x80", true},
      {"\xC0\xAF", false},          // overlong
      {"\xED\xA0\x80", false},      // surrogate
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xE2\x82", false},          // cut short
      {"\x80", false},
  };
  for (const auto& [bytes, valid] : validity)
    EXPECT_EQ(text::is_valid_utf8(bytes), valid) << bytes;

  const std::pair<char32_t, std::string> encodings[] = {
      {U'A', "A"},
      {0x7F, "\x7F"},
      {0x80, "\xC2\x80"},
      {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},
      {0xFFFD, "\xEF\xBF\xBD"},
      {0x10000, "\xF0\x90\x80\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
  };
  for (const auto& [cp, bytes] : encodings) {
    std::string out = "x";
    text::append_utf8(out, cp);
    EXPECT_EQ(out, "x" + bytes) << std::hex << static_cast<unsigned>(cp);
  }
}

TEST(Ascii, ProtocolRulesLeaveNonAsciiAlone) {
  EXPECT_EQ(text::ascii::lower("Content-TYPE \xC3\x89"), "content-type \xC3\x89");
  EXPECT_TRUE(text::ascii::equals_ignoring_case("CHARSET", "charset"));
  EXPECT_FALSE(text::ascii::equals_ignoring_case("charset", "charse"));
  EXPECT_FALSE(text::ascii::equals_ignoring_case("\xC3\x89", "\xC3\xA9"));  // É is not é here
  EXPECT_TRUE(text::ascii::starts_with_ignoring_case("HTTPS://x", "https://"));
  EXPECT_FALSE(text::ascii::starts_with_ignoring_case("http", "https"));
  EXPECT_TRUE(text::ascii::starts_with_ignoring_case("x", ""));
  EXPECT_EQ(text::ascii::trim(" \t\n\f\ra b\r\n"), "a b");
  EXPECT_EQ(text::ascii::trim("\v a \v"), "\v a \v");  // not HTML white space
  EXPECT_EQ(text::ascii::trim("\xC2\xA0"
                              "a"),
            "\xC2\xA0"
            "a");  // nor is a no-break space
  EXPECT_TRUE(text::ascii::is_alpha('z'));
  EXPECT_FALSE(text::ascii::is_alpha('@'));
  EXPECT_FALSE(text::ascii::is_alpha('['));
}

TEST(WebAddress, OnlyAbsoluteHttpAndHttpsWithoutSpaceOrControls) {
  const std::pair<const char*, bool> cases[] = {
      {"http://example.com", true},
      {"https://example.com/a?b#c", true},
      {"HTTPS://EXAMPLE.COM/", true},
      {"http://user:pw@example.com:8080/", true},
      {"http://[::1]:8080/", true},
      {"https://example.com/caf\xC3\xA9", true},
      {"", false},
      {"/relative/path", false},
      {"example.com", false},
      {"//example.com/", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"data:text/html,hi", false},
      {"ftp://example.com/", false},
      {"myapp://open", false},
      {"http:example.com", false},
      {"http:/example.com", false},
      {"http://", false},
      {"http:///etc/passwd", false},
      {"https://?q", false},
      {"http://user@/x", false},
      {"http://:80/", false},
      {" http://example.com", false},  // callers trim first
      {"http://host/x\n--foo \r\nfile:///etc/passwd", false},
      {"http://host/a b", false},
      {"http://host/a\tb", false},
      {"http://host/\x7F", false},
      {"http://host/\xC2\x85", false},      // NEL, a C1 control
      {"http://host/\xC2\xA0", false},      // no-break space
      {"http://host/\xE2\x80\xA8", false},  // line separator
  };
  for (const auto& [address, openable] : cases)
    EXPECT_EQ(text::is_web_address(address), openable) << address;
  EXPECT_FALSE(text::is_web_address(std::string_view("http://host/\0x", 14)));  // a NUL
}

TEST(WebAddress, WithoutUserinfoKeepsTheRestByteForByte) {
  const TextCase cases[] = {
      {"http://user:secret@host/page", "http://host/page"},
      {"https://u@host:8443/p?q=a@b#f@g", "https://host:8443/p?q=a@b#f@g"},
      {"http://a@b@host/", "http://host/"},    // the last @ ends the userinfo
      {"http://host/p@q", "http://host/p@q"},  // an @ in the path is not userinfo
      {"http://host?x=u@v", "http://host?x=u@v"},
      {"HTTP://User:Pw@Host/%41", "HTTP://Host/%41"},
      {"http://host/page", "http://host/page"},
      {"mailto:me@host", "mailto:me@host"},  // no authority, nothing to strip
      {"", ""},
  };
  for (const TextCase& c : cases)
    EXPECT_EQ(text::without_userinfo(c.input), c.expected) << c.input;
}

// One server, one key: every spelling that reaches the same host and port gives the same key.
struct HostKeyCase {
  const char* name;
  const char* address;
  const char* key;
};

class HostKey : public testing::TestWithParam<HostKeyCase> {};

TEST_P(HostKey, OneKeyForEverySpellingOfTheSameServer) {
  EXPECT_EQ(text::host_key(GetParam().address), GetParam().key) << GetParam().address;
}

const HostKeyCase HOST_KEY_CASES[] = {
    // names and ports
    {"plain_http", "http://example.com/page", "example.com:80"},
    {"plain_https", "https://example.com", "example.com:443"},
    {"scheme_case_picks_default_port", "HTTPS://example.com/", "example.com:443"},
    {"host_lower_cased", "http://ExAmple.COM/", "example.com:80"},
    {"explicit_default_port", "http://example.com:80/", "example.com:80"},
    {"other_port", "http://example.com:8080/x", "example.com:8080"},
    {"port_leading_zeros", "http://example.com:0080/", "example.com:80"},
    {"empty_port_is_default", "https://example.com:/", "example.com:443"},
    {"userinfo_dropped", "http://user:pw@Example.com:81/", "example.com:81"},
    {"last_at_ends_userinfo", "http://a@b@example.com/", "example.com:80"},
    {"query_ends_authority", "http://example.com?q=a@b", "example.com:80"},
    {"fragment_ends_authority", "http://example.com#x:1", "example.com:80"},
    {"trailing_dot_dropped", "http://example.com./", "example.com:80"},
    {"percent_decoded", "http://ex%41mple.com/", "example.com:80"},
    {"idna_to_ascii",
     "http://B\xC3\xBC"
     "cher.example/",
     "xn--bcher-kva.example:80"},
    {"idna_percent_encoded", "http://b%C3%BCcher.example/", "xn--bcher-kva.example:80"},
    {"idna_nontransitional", "http://fa\xC3\x9F.de/", "xn--fa-hia.de:80"},
    {"idna_ideographic_dot",
     "http://b\xC3\xBC"
     "cher\xE3\x80\x82"
     "example/",
     "xn--bcher-kva.example:80"},
    // IPv4 in every form a browser reads as one
    {"ipv4_dotted", "http://127.0.0.1:8080/", "127.0.0.1:8080"},
    {"ipv4_two_parts", "http://127.1:8080/", "127.0.0.1:8080"},
    {"ipv4_three_parts", "http://127.0.1/", "127.0.0.1:80"},
    {"ipv4_one_number", "http://2130706433/", "127.0.0.1:80"},
    {"ipv4_hex", "http://0x7f.0.0.1/", "127.0.0.1:80"},
    {"ipv4_hex_upper", "http://0X7F.0.0.1/", "127.0.0.1:80"},
    {"ipv4_octal", "http://0177.0.0.1/", "127.0.0.1:80"},
    {"ipv4_bare_0x_is_zero", "http://127.0.0.0x/", "127.0.0.0:80"},
    {"ipv4_trailing_dot", "http://127.0.0.1./", "127.0.0.1:80"},
    {"ipv4_percent_encoded", "http://%31%32%37.0.0.1/", "127.0.0.1:80"},
    {"ipv4_fullwidth_digits", "http://\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x97.0.0.1/", "127.0.0.1:80"},
    {"ipv4_part_255", "http://255.255.255.255/", "255.255.255.255:80"},
    {"ipv4_one_number_max", "http://4294967295/", "255.255.255.255:80"},
    {"ipv4_hex_max", "http://0xffffffff/", "255.255.255.255:80"},
    {"ipv4_two_parts_max", "http://1.16777215/", "1.255.255.255:80"},
    {"ipv4_three_parts_max", "http://1.2.65535/", "1.2.255.255:80"},
    // refused by browsers: kept lower-cased as written
    {"ipv4_part_256", "http://256.0.0.1/", "256.0.0.1:80"},
    {"ipv4_last_part_256", "http://1.2.3.256/", "1.2.3.256:80"},
    {"ipv4_one_number_past_max", "http://4294967296/", "4294967296:80"},
    {"ipv4_hex_past_max", "http://0x100000000/", "0x100000000:80"},
    {"ipv4_two_parts_past_max", "http://1.16777216/", "1.16777216:80"},
    {"ipv4_huge_number", "http://99999999999999999999999/", "99999999999999999999999:80"},
    {"five_parts", "http://1.2.3.4.5/", "1.2.3.4.5:80"},
    {"bad_octal_digit", "http://09.1.1.1/", "09.1.1.1:80"},
    {"empty_part", "http://1..2.3/", "1..2.3:80"},
    {"name_ending_in_number", "http://Foo.1/", "foo.1:80"},
    {"name_ending_in_hex", "http://foo.0X1/", "foo.0x1:80"},
    {"forbidden_code_point", "http://a%3Cb.example/", "a%3cb.example:80"},
    // names that look numeric but are not
    {"hex_digits_without_0x", "http://ff.ff/", "ff.ff:80"},
    {"bad_hex_is_a_name", "http://a.0x1g/", "a.0x1g:80"},
    // IPv6
    {"ipv6_loopback", "http://[::1]:8080/", "[::1]:8080"},
    {"ipv6_compressed", "http://[0:0:0:0:0:0:0:1]/", "[::1]:80"},
    {"ipv6_case_and_zeros", "https://[2001:DB8:0:0:1:0:0:1]/", "[2001:db8::1:0:0:1]:443"},
    {"ipv6_leading_zeros", "http://[2001:0db8::0001]/", "[2001:db8::1]:80"},
    {"ipv6_invalid_kept", "http://[::G]/", "[::g]:80"},
    // no authority
    {"no_scheme_separator", "mailto:me@Example.com", "mailto:me@Example.com"},
};

INSTANTIATE_TEST_SUITE_P(Table, HostKey, testing::ValuesIn(HOST_KEY_CASES),
                         [](const testing::TestParamInfo<HostKeyCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
