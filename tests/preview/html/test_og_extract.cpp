// What extract_og reads from a page: the four OpenGraph keys and the two trimmed fallbacks.

#include "preview/html/og_extract.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The address given to extract_og in every table case, and so the expected url wherever the page
// has no og:url. CASES reads it while being initialised, and objects in one source file are
// initialised in order of definition, so it has to stay above the table.
const std::string REQUESTED = "https://example.test/start";

// One page and the whole record it should give. The type sits in an unnamed namespace, so it does
// not clash with the Case of another test file.
struct Case {
  const char* what;
  // Points into a string literal, raw where the markup has many quotes. Literals with byte escapes
  // such as \xE2 have to be ordinary ones, since a raw literal would keep the backslash as text.
  std::string_view html;
  // Filled in the order title, description, image, url. A field the page does not supply is
  // expected empty, except url, which is then REQUESTED; an og:url with empty content gives an
  // empty url instead.
  preview::PageMeta expected;
};

// Shows a failing case by its description, where GoogleTest would otherwise dump the bytes of the
// struct.
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.what;
}

class ExtractCase : public ::testing::TestWithParam<Case> {};

// Each case checks all four fields, including those the page says nothing about. A value that
// leaks into the wrong field, such as a description into the title, fails the case too.
TEST_P(ExtractCase, GivesTheExpectedRecord) {
  const preview::PageMeta got = preview::extract_og(GetParam().html, REQUESTED);
  const preview::PageMeta& want = GetParam().expected;
  // The fields are compared one at a time with EXPECT_EQ, which carries on after a failure. One
  // run thus names every field that differs and shows both values.
  EXPECT_EQ(got.title, want.title);
  EXPECT_EQ(got.description, want.description);
  EXPECT_EQ(got.image, want.image);
  // Separates a page without og:url, where the requested address comes back, from one whose og:url
  // is empty, where the result is empty as well.
  EXPECT_EQ(got.url, want.url);
}

// clang-format off
const Case CASES[] = {
    {"all four keys",
     R"(<meta property="og:title" content="T"><meta property="og:description" content="D">
        <meta property="og:image" content="http://i.test/a.png"><meta property="og:url" content="http://u.test/">)",
     {"T", "D", "http://i.test/a.png", "http://u.test/"}},
    {"the later of two og:title elements wins",
     R"(<meta property="og:title" content="first"><meta property="og:title" content="second">)",
     {"second", "", "", REQUESTED}},
    {"an empty og:title after a full one empties it, so the title element is used",
     R"(<title>Page</title><meta property="og:title" content="Full"><meta property="og:title" content="">)",
     {"Page", "", "", REQUESTED}},
    {"a missing content attribute empties the field too",
     R"(<meta property="og:image" content="a.png"><meta property="og:image">)",
     {"", "", "", REQUESTED}},
    {"OpenGraph values keep their spaces; the title fallback is trimmed",
     "<title>\n   Word \t\n</title><meta property=\"og:description\" content=\" spaced \">",
     {"Word", " spaced ", "", REQUESTED}},
    {"a title of white space alone leaves the title empty",
     "<title> \xE2\x80\x83\n</title>", {"", "", "", REQUESTED}},
    {"no meta and no title", "<html><body><p>Hello</p></body></html>", {"", "", "", REQUESTED}},
    {"an empty og:url empties the address", R"(<meta property="og:url" content="">)", {"", "", "", ""}},
    {"og:title in a name attribute is ignored", R"(<meta name="og:title" content="x">)", {"", "", "", REQUESTED}},
    {"a property written in capitals is ignored", R"(<meta property="OG:TITLE" content="x">)", {"", "", "", REQUESTED}},
    {"element and attribute names in capitals count", R"(<META PROPERTY="og:title" CONTENT="x">)", {"x", "", "", REQUESTED}},
    {"structured properties and padded keys are ignored",
     R"(<meta property="og:image:width" content="600"><meta property=" og:image" content="x">)",
     {"", "", "", REQUESTED}},
    {"only the first description meta counts, even without content",
     R"(<meta name="description"><meta name="description" content="second">)", {"", "", "", REQUESTED}},
    {"the description fallback is trimmed",
     R"(<meta name="description" content="  About us  ">)", {"", "About us", "", REQUESTED}},
    {"a description meta with another case of name is not the fallback",
     R"(<meta name="Description" content="no"><meta name="description" content="yes">)",
     {"", "yes", "", REQUESTED}},
    {"og:description wins over the fallback",
     R"(<meta name="description" content="fallback"><meta property="og:description" content="og">)",
     {"", "og", "", REQUESTED}},
    {"a relative image address is returned as written",
     R"(<meta property="og:image" content="/img/a.png?x=1&amp;y=2">)", {"", "", "/img/a.png?x=1&y=2", REQUESTED}},
    {"character references are resolved in content and title",
     R"(<title>Fish &amp; Chips</title><meta property="og:description" content="caf&eacute; &#x2014; &quot;q&quot;">)",
     {"Fish & Chips", "caf\xC3\xA9 \xE2\x80\x94 \"q\"", "", REQUESTED}},
    {"only the first title element counts, all of its text",
     "<title>A <b>bold</b> move</title><title>Second</title>", {"A <b>bold</b> move", "", "", REQUESTED}},
    {"meta elements in the body and nested elements count",
     R"(<body><div><section><meta property="og:title" content="deep"></section></div></body>)",
     {"deep", "", "", REQUESTED}},
    {"meta inside comments, scripts and styles yields nothing",
     R"(<!-- <meta property="og:title" content="c"> --><script>x='<meta property="og:title" content="s">'</script>
        <style><meta property="og:title" content="st"></style>)",
     {"", "", "", REQUESTED}},
    {"the later duplicate attribute is the one read",
     R"(<meta property="og:title" content="one" content="two">)", {"two", "", "", REQUESTED}},
    {"a title cut off by the end of the page keeps its text", "<title> Half", {"Half", "", "", REQUESTED}},
    {"a JSON document yields an empty record", R"({"title": "x", "og:title": "y"})", {"", "", "", REQUESTED}},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Page, ExtractCase, ::testing::ValuesIn(CASES));

// The address is handed back as it came, with its two leading spaces and one trailing space. The
// trimming applied to the title and description fallbacks does not reach it, and text that is no
// address is not rejected.
TEST(ExtractOg, KeepsTheRequestedAddressUnaltered) {
  const std::string requested = "  not even an address ";
  // The page has no og:url, so the url can come from the argument alone.
  EXPECT_EQ(preview::extract_og("<p>", requested).url, requested);
}

}  // namespace
