// Each output's escaping, one table per output. For each range an output escapes or replaces,
// the first and last code point of the range and the first one outside it, so that a range one
// too short or too long shows; and the one rule of what is not text (bytes that are not UTF-8,
// controls, U+FFFE and U+FFFF) met by every output.
#include "text/escape.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

const std::string FFFD = "\xEF\xBF\xBD";

struct Case {
  const char* name;
  std::string in;
  std::string out;
};

void expect_table(std::string (*escape)(std::string_view), const std::vector<Case>& cases) {
  for (const Case& c : cases)
    EXPECT_EQ(escape(c.in), c.out) << c.name;
}

// What is not text, as every output meets it: the output's form of each, in the order of
// NOT_TEXT below.
const std::vector<std::string> NOT_TEXT = {
    std::string("\0", 1),  // first C0
    "\x08",                // before tab
    "\x0B",                // between LF and CR
    "\x1F",                // last C0
    "\x7F",                // DEL
    "\xC2\x80",            // first C1
    "\xC2\x9F",            // last C1
    "\xEF\xBF\xBE",        // U+FFFE
    "\xEF\xBF\xBF",        // U+FFFF
    "\xFF",                // never UTF-8
    "\xE2\x82",            // a cut sequence: one U+FFFD
    "\xED\xA0\x80",        // a surrogate: three
};
// And what is text, kept by every output that does not escape its own syntax with it.
const std::vector<std::string> TEXT = {
    "a",
    "\xC2\xA0",          // after C1
    "\xED\x9F\xBF",      // before the surrogates
    "\xEE\x80\x80",      // after them
    "\xEF\xBF\xBD",      // U+FFFD itself
    "\xEF\xBF\xBC",      // U+FFFC
    "\xF0\x90\x80\x80",  // first supplementary
    "\xF4\x8F\xBF\xBF",  // last code point
};

struct Output {
  const char* name;
  std::string (*escape)(std::string_view);
  std::vector<std::string> not_text;  // the form of each of NOT_TEXT
};

std::string json(std::string_view s) {
  return text::json_line_text(std::string(s));
}

const std::string R = FFFD;
const std::vector<std::string> REPLACED = {R, R, R, R, R, R, R, R, R, R, R, R + R + R};

const Output OUTPUTS[] = {
    {"valid_text", text::valid_text, REPLACED},
    {"xml", text::xml_text, REPLACED},
    {"github_data", text::github_data, REPLACED},
    {"github_property", text::github_property, REPLACED},
    {"markdown", text::markdown_text, REPLACED},
    {"html", text::html_text, REPLACED},
    {"terminal",
     text::terminal_text,
     {"\\x00", "\\x08", "\\x0B", "\\x1F", "\\x7F", "\\u0080", "\\u009F", "\\uFFFE", "\\uFFFF",
      "\\xFF", "\\xE2\\x82", "\\xED\\xA0\\x80"}},
    // JSON: the serialiser escaped C0 and replaced what is not UTF-8 before; the rest as \u.
    {"json",
     json,
     {std::string("\0", 1), "\x08", "\x0B", "\x1F", "\\u007f", "\\u0080", "\\u009f", "\\ufffe",
      "\\uffff", "\xFF", "\xE2\x82", "\xED\xA0\x80"}},
};

TEST(Escape, EveryOutputMeetsWhatIsNotTextByTheOneRule) {
  ASSERT_EQ(REPLACED.size(), NOT_TEXT.size());
  for (const Output& output : OUTPUTS) {
    SCOPED_TRACE(output.name);
    ASSERT_EQ(output.not_text.size(), NOT_TEXT.size());
    for (std::size_t i = 0; i < NOT_TEXT.size(); ++i)
      EXPECT_EQ(output.escape("x" + NOT_TEXT[i] + "y"), "x" + output.not_text[i] + "y") << i;
    for (const std::string& kept : TEXT)
      EXPECT_EQ(output.escape(kept), kept) << kept;
  }
}

TEST(Escape, ValidTextKeepsTabAndLineBreaks) {
  expect_table(text::valid_text,
               {
                   {"tab_lf_cr", "\t\n\r", "\t\n\r"},
                   {"after_cr", "\x0E", FFFD},
                   {"space", " ", " "},
                   {"cut_sequences", "a\xC3(b\xF0\x9F\x98", "a" + FFFD + "(b" + FFFD},
                   {"markup_is_the_writers", "<a href='x'>&</a>", "<a href='x'>&</a>"},
               });
  expect_table(text::xml_text, {{"tab_lf_cr", "\t\n\r", "\t\n\r"}, {"form_feed", "\x0C", FFFD}});
}

TEST(Escape, TerminalShowsLineBreaksAndBytesAsEscapes) {
  expect_table(text::terminal_text,
               {
                   {"tab_lf_cr", "\t\n\r", "\\t\\n\\r"},
                   {"space", " ", " "},
                   {"tilde", "~", "~"},
                   {"escape_sequence", "a\x1B[31m", "a\\x1B[31m"},
                   {"raw_c1_byte",
                    "Not\x9B"
                    "31mFound",
                    "Not\\x9B31mFound"},
                   {"c1_sequence",
                    "\xC2\x9B"
                    "31m",
                    "\\u009B31m"},
                   {"lone_continuation", "\x80", "\\x80"},
                   {"cut_at_the_end", "a\xC3", "a\\xC3"},
                   {"overlong", "\xC0\xAF", "\\xC0\\xAF"},
                   {"beyond_unicode", "\xF4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"},
                   {"plain", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
                    "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
               });
}

TEST(Escape, JsonEscapesWhatTheSerialiserLeaves) {
  expect_table(json, {
                         {"before_del", "\x7E", "\x7E"},
                         {"lead_byte_then_del", "\x7E\xC2\x7F", "\x7E\xC2\\u007f"},
                         {"after_c1", "\xC2\xA0", "\xC2\xA0"},
                         {"lead_byte_at_the_end", "a\xC2", "a\xC2"},
                         {"in_a_line",
                          R"({"t":")"
                          "a\xC2\x9B"
                          R"(31m"})",
                          R"({"t":"a\u009b31m"})"},
                     });
}

TEST(Escape, GithubEscapesTheCommandSyntax) {
  expect_table(text::github_data, {
                                      {"before_percent", "$", "$"},
                                      {"percent", "%", "%25"},
                                      {"after_percent", "&", "&"},
                                      {"line_breaks", "\r\n", "%0D%0A"},
                                      {"around_breaks", "\t\x0B", "\t" + FFFD},
                                      {"keeps_colon_comma", "a:b,c", "a:b,c"},
                                  });
  expect_table(text::github_property, {
                                          {"percent", "%\r\n", "%25%0D%0A"},
                                          {"around_colon", "9:;", "9%3A;"},
                                          {"around_comma", "+,-", "+%2C-"},
                                      });
}

TEST(Escape, MarkdownEscapesEveryPunctuationCharacter) {
  expect_table(text::markdown_text,
               {
                   {"space", " ", " "},
                   {"first_punctuation", "!", "\\!"},
                   {"slash", "/", "\\/"},
                   {"digits", "09", "09"},
                   {"colon_to_at", ":@", "\\:\\@"},
                   {"letters", "AZaz", "AZaz"},
                   {"bracket_to_backtick", "[`", "\\[\\`"},
                   {"brace_to_tilde", "{~", "\\{\\~"},
                   {"pipe", "a|b", "a\\|b"},
                   {"line_breaks", "one\r\ntwo\nthree\rfour\tfive", "one two three four five"},
               });
}

TEST(Escape, MarkdownLinksAnAddressAsAnAutolinkItCannotLeave) {
  expect_table(
      text::markdown_link,
      {
          {"plain", "https://example.com/a?b=c#d", "<https://example.com/a?b=c#d>"},
          {"markdown_syntax_is_literal_inside", "http://h/*a*_[b](c)`d`",
           "<http://h/*a*_[b](c)`d`>"},
          {"angle_brackets", "http://h/<x>y", "<http://h/%3Cx%3Ey>"},
          {"autolink_end_then_markup", "http://h/><script>", "<http://h/%3E%3Cscript%3E>"},
          {"cell_syntax", "http://h/a|b\\c", "<http://h/a%7Cb%5Cc>"},
          {"not_text", "http://h/\xEF\xBF\xBE\xFF", "<http://h/%EF%BF%BE%FF>"},
                   {"control", "http://h/\xC2\x85", "http\\:\\/\\/h\\/" + FFFD},
          {"unicode", "https://h/caf\xC3\xA9", "<https://h/caf\xC3\xA9>"},
          {"password_mask", "http://me:***@h/", "<http://me:***@h/>"},
          // What is no web address never becomes a link.
          {"space", "http://h/a b", "http\\:\\/\\/h\\/a b"},
          {"no_scheme", "h/<x>", "h\\/\\<x\\>"},
          {"other_scheme", "javascript:alert(1)", "javascript\\:alert\\(1\\)"},
          {"line_break", "http://h/a\nb", "http\\:\\/\\/h\\/a b"},
      });
}

TEST(Escape, HtmlEscapesMarkupAndQuotes) {
  expect_table(text::html_text, {
                                    {"markup", "<a href='x'>&\"</a>",
                                     "&lt;a href=&#39;x&#39;&gt;&amp;&quot;&lt;/a&gt;"},
                                    {"around_quote", "!\"#", "!&quot;#"},
                                    {"around_ampersand_and_apostrophe", "%&'(", "%&amp;&#39;("},
                                    {"around_angles", ";<=>?", ";&lt;=&gt;?"},
                                    {"tab_lf_cr", "\t\n\r", "\t\n\r"},
                                });
}

TEST(Escape, UrlPathKeepsOnlyUnreservedCharactersAndSlashes) {
  expect_table(text::url_path,
               {
                   {"plain", "report.html-cards/card-1.png", "report.html-cards/card-1.png"},
                   {"unreserved", "AZaz09-._~", "AZaz09-._~"},
                   {"fragment", "a#b/c", "a%23b/c"},
                   {"query", "a?b", "a%3Fb"},
                   {"percent", "100%25", "100%2525"},
                   {"space", "my report", "my%20report"},
                   {"scheme_like", "x:y/z", "x%3Ay/z"},
                   {"backslash", "a\\b", "a%5Cb"},
                   {"parent", "../cards/c.png", "../cards/c.png"},
                   {"utf8_bytes", "caf\xC3\xA9", "caf%C3%A9"},
                   {"markup", "\"'<>&", "%22%27%3C%3E%26"},
               });
}

}  // namespace
