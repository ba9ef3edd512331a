/*
 * Checks the way from the guide's raw text to styled pieces: help_lines cuts the text into lines,
 * help_pieces_for_line turns a line into a list of pieces that may be empty, and title_case gives
 * the letter case in which headings come out. The first test pins the shape of the whole text by
 * counts, so an edit to the guide may have to change those numbers too. Tables of single lines
 * then pin the rules and their order, and the last test runs the real guide through both steps and
 * compares the headings.
 */
#include "look/help_text.h"
#include "quorvane_version.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>

// Readable failures: {"text", style number}.
void PrintTo(const look::HelpPiece& p, std::ostream* os) {
  *os << "{\"" << p.text << "\", " << static_cast<int>(p.style) << "}";
}

namespace {

TEST(HelpText, HasTheShapeOfTheGuide) {
  const std::vector<std::string_view> lines = look::help_lines(look::HELP_TEXT);
  // An ASSERT, because lines[1] and lines[101] are read below and a shorter vector would be
  // indexed past its end.
  ASSERT_EQ(lines.size(), 102u);
  EXPECT_EQ(look::HELP_TEXT.front(), '\n');  // the first line is empty
  EXPECT_EQ(look::HELP_TEXT.back(), '\n');   // and every line is ended
  EXPECT_EQ(std::count(look::HELP_TEXT.begin(), look::HELP_TEXT.end(), '\n'), 102);
  EXPECT_EQ(lines[1], "Quorvane Pilot " QP_VERSION);
  EXPECT_EQ(lines[101], std::string(60, '-'));

  int rules = 0;
  int bullets = 0;
  for (const std::string_view line : lines) {
    // One leading dash is enough to demand a full rule here, so a guide line such as "- item"
    // would fail.
    if (line.starts_with("-")) {
      EXPECT_EQ(line, std::string(60, '-'));
      ++rules;
    }
    if (line.starts_with("\u2022 "))
      ++bullets;
    // The last character that is not white space must sit at the last index. A line of blanks
    // alone gives npos and fails, while an empty line passes by the first half.
    EXPECT_TRUE(line.empty() || line.find_last_not_of(" \t\r") == line.size() - 1)
        << line;  // no trailing white space
  }
  EXPECT_EQ(rules, 18);
  EXPECT_EQ(bullets, 11);

  // The only bytes outside ASCII are the bullets' (E2 80 A2).
  std::string rest = look::HELP_TEXT;
  // The assignment inside the condition ends the loop once no bullet is left.
  for (std::size_t at; (at = rest.find("\u2022")) != std::string::npos;)
    rest.erase(at, 3);
  // Plain char may be signed; without the cast, bytes from 0x80 up would be negative and pass.
  for (const char c : rest)
    EXPECT_LT(static_cast<unsigned char>(c), 0x80);
  // 33 bytes gone means 11 bullets in the text. As 11 lines start with one, none stands inside a
  // line.
  EXPECT_EQ(look::HELP_TEXT.size() - rest.size(), 3u * 11);
}

// A line break ends a line and does not open another, so "a\nb\n" and "a\nb" both give two lines.
TEST(HelpText, SplitsAtLineBreaks) {
  EXPECT_EQ(look::help_lines("a\nb\n"), (std::vector<std::string_view>{"a", "b"}));
  EXPECT_EQ(look::help_lines("\n\n"), (std::vector<std::string_view>{"", ""}));
  EXPECT_EQ(look::help_lines("a\nb"), (std::vector<std::string_view>{"a", "b"}));
  EXPECT_TRUE(look::help_lines("").empty());
}

struct RuleCase {
  std::string line;
  std::vector<look::HelpPiece> pieces;
};

// The cases that fit two rules fix the order: "1) STEP ONE" starts with a digit but comes out as a
// section. Sections also gain a line break in front, which the other styles do not.
TEST(HelpLineRules, FirstRuleThatHoldsDecides) {
  using S = look::HelpStyle;
  const std::string bullet = "\u2022";
  const RuleCase cases[] = {
      {"", {{"\n", S::none}}},
      {"   \t ", {{"\n", S::none}}},  // white space only counts as empty
      {"---", {}},
      {std::string(60, '-'), {}},
      {"--- NOT A HEADING", {}},  // the rule test comes before the heading test
      {"--", {{"--\n", S::body}}},
      {"Quorvane Pilot 1.0", {{"Quorvane Pilot 1.0\n", S::title}}},
      {"Quorvane Pilot helps you", {{"Quorvane Pilot helps you\n", S::title}}},
      {"QUORVANE PILOT", {{"\nQuorvane Pilot\n", S::section}}},
      {"quorvane pilot", {{"quorvane pilot\n", S::body}}},
      {" Quorvane Pilot", {{" Quorvane Pilot\n", S::body}}},  // leading space stays
      {"INTRODUCTION", {{"\nIntroduction\n", S::section}}},
      {"ADDING URLS", {{"\nAdding Urls\n", S::section}}},
      {"END   ", {{"\nEnd\n", S::section}}},  // trailing white space is dropped
      {"WHEN TO REFRESH", {{"\nWhen To Refresh\n", S::section}}},
      {std::string(39, 'A'), {{"\nA" + std::string(38, 'a') + "\n", S::section}}},
      {std::string(40, 'A'), {{std::string(40, 'A') + "\n", S::body}}},
      {"1) STEP ONE", {{"\n1) Step One\n", S::section}}},             // heading before digit
      {bullet + " NAME", {{"\n" + bullet + " Name\n", S::section}}},  // heading before bullet
      {"123", {{"123\n", S::bullet}}},                                // no letter: no heading
      {"1) Add URLs you want to promote", {{"1) Add URLs you want to promote\n", S::bullet}}},
      {"0 items", {{"0 items\n", S::bullet}}},
      {bullet + " Name", {{bullet + " Name\n", S::bullet}}},
      {" " + bullet + " Name", {{" " + bullet + " Name\n", S::body}}},
      {"Facebook Preview Generation Utility", {{"Facebook Preview Generation Utility\n", S::body}}},
      {"Remove Selected", {{"Remove Selected\n", S::body}}},
      {"Click \"Add URL\"", {{"Click \"Add URL\"\n", S::body}}},
      {"ÉTÉ", {{"\nÉté\n", S::section}}},
      {"été", {{"été\n", S::body}}},
  };
  for (const RuleCase& c : cases)
    EXPECT_EQ(look::help_pieces_for_line(c.line), c.pieces) << c.line;
}

// A limit counted in bytes would turn 20 two-byte capitals (40 bytes) into body text; here 39
// four-byte capitals, 156 bytes, must still make a heading.
TEST(HelpLineRules, HeadingLengthCountsCharactersNotBytes) {
  // Capitals of each UTF-8 width: É, fullwidth Ａ, mathematical bold 𝐀.
  const std::pair<const char*, std::string> capitals[] = {{"1-byte", "X"},
                                                          {"2-byte", "\xC3\x89"},
                                                          {"3-byte", "\xEF\xBC\xA1"},
                                                          {"4-byte", "\xF0\x9D\x90\x80"}};
  for (const auto& [width, capital] : capitals) {
    SCOPED_TRACE(width);
    std::string longest_heading;
    for (int i = 0; i < 39; ++i)
      longest_heading += capital;
    const std::vector<look::HelpPiece> heading = look::help_pieces_for_line(longest_heading);
    ASSERT_EQ(heading.size(), 1u);
    EXPECT_EQ(heading[0].style, look::HelpStyle::section);
    // The fortieth character tips the same line over into body text.
    const std::vector<look::HelpPiece> too_long =
        look::help_pieces_for_line(longest_heading + capital);
    ASSERT_EQ(too_long.size(), 1u);
    EXPECT_EQ(too_long[0].style, look::HelpStyle::body);
  }
}

// Apostrophes and digits count as non-letters, hence "Don'T" and "2Nd".
TEST(TitleCase, UpperAfterNonLettersLowerElsewhere) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"INTRODUCTION", "Introduction"},
      {"BASIC WORKFLOW", "Basic Workflow"},
      {"ADDING URLS", "Adding Urls"},
      {"CHECKING PREVIEW RESULTS", "Checking Preview Results"},
      {"FACEBOOK CACHING NOTE", "Facebook Caching Note"},
      {"hello wORLD", "Hello World"},
      {"DON'T STOP", "Don'T Stop"},
      {"X1Y 2ND", "X1Y 2Nd"},
      {"ÉCOLE-ÉTÉ", "École-Été"},
      {"  lead", "  Lead"},
  };
  for (const auto& [in, out] : cases)
    EXPECT_EQ(look::title_case(in), out) << in;
}

TEST(HelpLineRules, TheGuideHasNineHeadings) {
  std::vector<std::string> headings;
  for (const std::string_view line : look::help_lines(look::HELP_TEXT)) {
    // Rules yield no pieces, so this loop passes over them.
    for (const look::HelpPiece& piece : look::help_pieces_for_line(line)) {
      if (piece.style == look::HelpStyle::section)
        headings.push_back(piece.text);
    }
  }
  EXPECT_EQ(headings,
            (std::vector<std::string>{"\nIntroduction\n", "\nBasic Workflow\n", "\nAdding Urls\n",
                                      "\nRemoving Urls\n", "\nChecking Preview Results\n",
                                      "\nWhen To Refresh\n", "\nFacebook Caching Note\n",
                                      "\nPosting\n", "\nEnd\n"}));
}

}  // namespace
