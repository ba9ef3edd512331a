// The tokenizer's own rules beyond the conformance suite: the content states a tree builder would
// choose, the later duplicate attribute, newline handling and truncated input.

#include "preview/html/html_tokenizer.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Writes tokens compactly: <name a="v"/>, </name>, «text» (one run however it arrives),
// {comment}, [doctype]. Text is marked so that markup read as text and the same markup read as
// tags give different transcripts.
class Transcript final : public preview::html::TokenSink {
 public:
  // The string a test compares. Each handler appends to it in the order tokens arrive, so the
  // order of tokens is checked along with their content.
  std::string out;
  // Counted apart from the transcript, so a test can check the number of elements without parsing
  // the string.
  int start_tags = 0;

  // Writes the opening mark only for the first piece of a run and leaves the closing mark to
  // end_text(). Pieces "a" and "b" delivered separately give «ab», the same as one piece "ab", so
  // the tests do not depend on how the tokenizer splits text.
  void on_text(std::string_view text) override {
    if (!in_text_)
      out += "\u00AB";
    in_text_ = true;
    out.append(text);
  }
  void on_start_tag(const preview::html::StartTag& tag) override {
    // The run has to be closed before the tag is written, otherwise its closing mark would land
    // after the tag. The handlers for end tags, comments and doctypes keep the same order.
    end_text();
    ++start_tags;
    out += "<" + std::string(tag.name);
    // Attributes appear in the order the tag yields them, and values are quoted without escaping.
    // A bare attribute therefore shows as hidden="".
    for (const preview::html::Attribute& a : tag)
      out += " " + std::string(a.name) + "=\"" + std::string(a.value) + "\"";
    out += tag.self_closing ? "/>" : ">";
  }
  void on_end_tag(std::string_view name) override {
    end_text();
    out += "</" + std::string(name) + ">";
  }
  void on_comment(std::string_view data) override {
    end_text();
    out += "{" + std::string(data) + "}";
  }
  void on_doctype(const preview::html::Doctype& d) override {
    end_text();
    out += "[" + std::string(d.name) + "]";
  }
  // Does nothing when no run is open, so it can be called before every token and again at the end.
  // It is public because text that ends the input has no later token to close it; the test then
  // has to call it after tokenize().
  void end_text() {
    if (in_text_)
      out += "\u00BB";
    in_text_ = false;
  }

 private:
  // True from the first piece of a run until the next token or the final end_text().
  bool in_text_ = false;
};

// Runs the tokenizer with default options and closes a trailing run, so "x" gives «x» and not «x.
std::string transcript(std::string_view input) {
  Transcript t;
  preview::html::tokenize(input, t);
  t.end_text();
  return t.out;
}

// The views point into string literals, which live for the whole program, so a copied case stays
// valid.
struct Case {
  const char* what;
  std::string_view input;
  std::string_view expected;
};

// GoogleTest finds this by argument-dependent lookup and prints the description as the parameter's
// value.
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.what;
}

class TokenizerCase : public ::testing::TestWithParam<Case> {};

TEST_P(TokenizerCase, GivesTheExpectedTokens) {
  EXPECT_EQ(transcript(GetParam().input), GetParam().expected) << GetParam().what;
}

// clang-format off
const Case CASES[] = {
    {"names are lower-cased, a bare attribute is empty",
     "<META Property=og:title CONTENT='x' Hidden>", "<meta property=\"og:title\" content=\"x\" hidden=\"\">"},
    {"the later of two duplicate attributes wins",
     "<meta content=a property=og:title CONTENT=b>", "<meta content=\"b\" property=\"og:title\">"},
    {"script content yields no elements",
     "<script>if (a<b) document.write('<meta property=x>')</script><p>",
     "<script>«if (a<b) document.write('<meta property=x>')»</script><p>"},
    {"escaped script text keeps </script> inside <!-- <script> -->",
     "<script><!--<script></script><meta></script>x", "<script>«<!--<script></script><meta>»</script>«x»"},
    {"style is raw text, references stay", "<style>a{}<meta>&amp;</STYLE>b", "<style>«a{}<meta>&amp;»</style>«b»"},
    {"title is RCDATA: markup is text, references resolve",
     "<title>A &amp; <b>B</b></title>", "<title>«A & <b>B</b>»</title>"},
    {"only the matching end tag closes RCDATA", "<textarea></title></textareax></textarea>",
     "<textarea>«</title></textareax>»</textarea>"},
    {"noscript, iframe, xmp, noembed and noframes are raw text",
     "<noscript><meta></noscript><iframe><meta></iframe><xmp><i></xmp>",
     "<noscript>«<meta>»</noscript><iframe>«<meta>»</iframe><xmp>«<i>»</xmp>"},
    {"plaintext never ends", "<plaintext></plaintext><meta>", "<plaintext>«</plaintext><meta>»"},
    {"a self-closing title is still RCDATA", "<title/>a<meta></title>", "<title/>«a<meta>»</title>"},
    {"comments yield no elements; CDATA is a bogus comment up to the first >", "<!-- <meta> --><![CDATA[<meta>]]>",
     "{ <meta> }{[CDATA[<meta}«]]>»"},
    {"CR LF and lone CR read as LF, also in attributes", "a\r\nb\rc<p t=\"x\r\ny\">",
     "«a\nb\nc»<p t=\"x\ny\">"},
    {"legacy reference followed by = or alnum stays as written in an attribute",
     "<a href=\"?a=1&amp=2&copy=3&notit;&ampx\">&copy=&notit;",
     "<a href=\"?a=1&amp=2&copy=3&notit;&ampx\">«\xC2\xA9=\xC2\xACit;»"},
    {"numeric references: C1 replacement, NUL and out of range to U+FFFD",
     "&#x80;&#0;&#x110000;&#xD800;&#65", "«\xE2\x82\xAC\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD" "A»"},
    {"a tag cut off by the end of input is dropped", "x<meta content=\"abc", "«x»"},
    {"a lone < and </> are text or nothing", "a < b </> c <", "«a < b  c <»"},
    {"doctype is reported, not text", "<!doctype HTML><p>", "[html]<p>"},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Rules, TokenizerCase, ::testing::ValuesIn(CASES));

// Writes 120 attributes, the names a0 to a39 three times over with the values 0, 1 and 2. The
// expected tag holds 40 attributes, each in the place of its first appearance with the value of
// the last round: a7=0, a7=1, a7=2 becomes a7="2".
TEST(Tokenizer, ManyDuplicateAttributesKeepEachNameOnceWithTheLaterValue) {
  std::string input = "<meta";
  for (int round = 0; round < 3; ++round)
    for (int i = 0; i < 40; ++i)
      input += " a" + std::to_string(i) + "=" + std::to_string(round);
  input += ">";
  // The input is a single tag without text, so no end_text() is needed before the comparison.
  Transcript t;
  preview::html::tokenize(input, t);
  std::string expected = "<meta";
  for (int i = 0; i < 40; ++i)
    expected += " a" + std::to_string(i) + "=\"2\"";
  EXPECT_EQ(t.out, expected + ">");
}

TEST(Tokenizer, FindReturnsTheAttributeByLowerCaseName) {
  // Overrides the start tag handler alone; the other tokens go to the handlers inherited from
  // TokenSink.
  struct Sink final : preview::html::TokenSink {
    std::string content;
    bool missing_is_null = false;
    void on_start_tag(const preview::html::StartTag& tag) override {
      // The input has this attribute, so the result is dereferenced directly. The value is copied
      // into a string that can be read after tokenize() returns.
      content = std::string(tag.find("content")->value);
      missing_is_null = tag.find("name") == nullptr;
    }
  } sink;
  preview::html::tokenize("<meta CONTENT=\"a&lt;b\">", sink);
  EXPECT_EQ(sink.content, "a<b");
  EXPECT_TRUE(sink.missing_is_null);
}

// In raw text, <b> is text, and so is </x> because it does not match the given last start tag.
// </style> matches and ends the run, after which markup is read as tags again.
TEST(Tokenizer, StartsInTheGivenStateWithTheGivenLastStartTag) {
  Transcript t;
  preview::html::TokenizerOptions options;
  options.initial_state = preview::html::ContentState::rawtext;
  options.last_start_tag = "style";
  // With this left on, <title> would switch to RCDATA and <i> would arrive as text.
  options.follow_content_model = false;
  preview::html::tokenize("<b></x></style><title><i>", t, options);
  t.end_text();
  EXPECT_EQ(t.out, "«<b></x>»</style><title><i>");
  EXPECT_EQ(t.start_tags, 2);  // <title> and <i>: without the content model both are tags
}

// FF and FE occur nowhere in UTF-8, 80 is a continuation byte without a lead, and C3 is a lead
// byte cut off by the end of input. They are placed in text and in an attribute value, so both
// paths are checked for replacement or loss.
TEST(Tokenizer, BytesThatAreNotUtf8PassThroughUnchanged) {
  EXPECT_EQ(transcript("\xFF\xFE<p a=\"\x80\">\xC3"), "«\xFF\xFE»<p a=\"\x80\">«\xC3»");
}

}  // namespace
