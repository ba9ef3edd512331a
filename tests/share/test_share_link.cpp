/*
 * Pins the exact output of percent_encode and share_address, byte for byte. A table of chosen
 * strings and a sweep over the 256 byte values check the encoder by itself; the address tests then
 * check it inside the full URL, where both parameters pass through it.
 */
#include "share/share_link.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <string>
#include <utility>

namespace {

struct EncodeCase {
  std::string input;
  std::string encoded;
};

TEST(PercentEncode, KeepsOnlyUnreservedAndSlash) {
  const EncodeCase cases[] = {
      {"", ""},
      {"AZaz09-._~/", "AZaz09-._~/"},
      {" ", "%20"},
      {"\n", "%0A"},
      {"\t", "%09"},
      {"&", "%26"},
      {"=", "%3D"},
      {"?", "%3F"},
      {"#", "%23"},
      {"+", "%2B"},
      {":", "%3A"},
      {"%", "%25"},
      {"%41", "%2541"},  // an escape already present is encoded again
      {"!*'();@$,[]", "%21%2A%27%28%29%3B%40%24%2C%5B%5D"},
      {"\xC3\xA9", "%C3%A9"},                // é
      {"\xE2\x80\xA2", "%E2%80%A2"},         // bullet
      {"\xF0\x9F\x98\x80", "%F0%9F%98%80"},  // emoji
      {std::string("a\0b", 3), "a%00b"},
      {"\x7F\xFF", "%7F%FF"},  // not UTF-8: still one escape per byte, upper-case hex
      {"Hello world!\nSecond line", "Hello%20world%21%0ASecond%20line"},
      {"https://example.com/a?b=c&d=e", "https%3A//example.com/a%3Fb%3Dc%26d%3De"},
  };
  for (const EncodeCase& c : cases)
    EXPECT_EQ(share::percent_encode(c.input), c.encoded) << c.input;
}

TEST(PercentEncode, EveryByteHasOneSpelling) {
  for (int byte = 0; byte < 256; ++byte) {
    // Built with an explicit length, so byte 0 gives a one-character string and not an empty one.
    const std::string one(1, static_cast<char>(byte));
    const std::string encoded = share::percent_encode(one);
    // isalnum follows the C locale and may accept values above 127; the second test holds the rule
    // to ASCII.
    const bool kept = std::isalnum(byte) && byte < 128;
    if (kept || one == "-" || one == "." || one == "_" || one == "~" || one == "/") {
      EXPECT_EQ(encoded, one);
    } else {
      // Room for the percent sign, two hex digits and the terminating NUL: byte 10 gives %0A.
      char expected[4];
      std::snprintf(expected, sizeof expected, "%%%02X", byte);
      EXPECT_EQ(encoded, expected);
    }
  }
}

TEST(ShareAddress, BothParametersInOrder) {
  EXPECT_EQ(share::share_address("https://example.com/p?q=1", "Hello world!\nSecond line"),
            "https://www.facebook.com/sharer/sharer.php?u=https%3A//example.com/p%3Fq%3D1"
            "&quote=Hello%20world%21%0ASecond%20line");
  // Empty text still leaves the quote parameter in place, with nothing after its equals sign.
  EXPECT_EQ(share::share_address("http://x/", ""),
            "https://www.facebook.com/sharer/sharer.php?u=http%3A//x/&quote=");
  EXPECT_EQ(std::string(share::SHARE_HOST), "www.facebook.com");
}

// Each space grows to three characters, so 100000 of them must add exactly 300000 to the fixed
// part; any truncation would change the size.
TEST(ShareAddress, NoLengthLimit) {
  const std::string text(100000, ' ');
  const std::string address = share::share_address("http://x/", text);
  EXPECT_EQ(address.size(),
            std::string("https://www.facebook.com/sharer/sharer.php?u=http%3A//x/&quote=").size() +
                3 * text.size());
}

}  // namespace
