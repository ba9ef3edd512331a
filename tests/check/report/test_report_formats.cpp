// The report's shapes for CI systems and people, written from plain page reports: hostile page
// text stays inside each format's syntax, JUnit is valid and read as CI tools read it, and the
// summary counts what a run found.

#include "check/judge/check.h"
#include "check/report/exit_status.h"
#include "check/report/html_report.h"
#include "check/report/page_report_text.h"
#include "check/report/report_formats.h"
#include "report_fixtures.h"
#include "support/test_support.h"
#include "text/escape.h"
#include "text/utf8.h"

#include <QString>
#include <QXmlStreamReader>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

using testing::HasSubstr;
using testing::Not;

using test_support::TempDir;

namespace {

using check::PageReport;
using check::Problem;
using report_fixtures::page;
using report_fixtures::unreachable;

struct Hostile {
  const char* name;
  std::string text;
};

// Page text that breaks each format when passed through unescaped.
const std::vector<Hostile> HOSTILE = {
    {"controls", std::string("a\x01\x08\x1B[31mb\x7F") + "c\xC2\x85" + "d"},
    {"invalid_utf8", "caf\xE9 \xFF\xFE \xED\xA0\x80 \xEF\xBF\xBE end"},
    {"cdata_end", "x]]>y<![CDATA[z"},
    {"markup", "<script>alert(1)</script><img src=x onerror=alert(1)>"},
    {"quotes", "\"double\" 'single' &amp; &lt;"},
    {"pipes", "a | b || c"},
    {"percent", "100% %0A %25"},
    {"line_breaks", "one\r\ntwo\rthree\nfour"},
    {"workflow", "::error::injected\n::set-output name=x::y"},
    {"markdown",
     "[link](javascript:alert(1)) ![i](http://x/i.png) *b* _i_ `c` <http://a> "
     "https://auto.example www.example.com @someone #1 ~~s~~"},
};

class HostileText : public testing::TestWithParam<Hostile> {};

// A report in which the hostile text is the title, a problem's message and part of the address.
PageReport hostile_report(const std::string& text) {
  return page("https://example.com/p?q=" + text,
              {{check::NO_OG_IMAGE, "Image: " + text},
               {check::IMAGE_UNLOADABLE, "Failed: " + text},
               {check::NO_OG_TYPE, "Type: " + text}},
              text);
}

// Every character a parser reads from the JUnit text, or the parser's error.
struct ParsedJunit {
  std::string error;
  std::vector<std::string> attributes;  // name=value of every attribute, in order
  std::string text;                     // all character data
};

ParsedJunit parse_xml(const std::string& xml) {
  ParsedJunit parsed;
  QXmlStreamReader reader(QByteArray::fromStdString(xml));
  while (!reader.atEnd()) {
    reader.readNext();
    if (reader.isStartElement())
      for (const auto& attribute : reader.attributes())
        parsed.attributes.push_back(attribute.name().toString().toStdString() + "=" +
                                    attribute.value().toString().toStdString());
    if (reader.isCharacters())
      parsed.text += reader.text().toString().toStdString();
  }
  if (reader.hasError())
    parsed.error = reader.errorString().toStdString();
  return parsed;
}

TEST_P(HostileText, JunitStaysWellFormedAndKeepsTheTextReadable) {
  const PageReport report = hostile_report(GetParam().text);
  check::RunTotals totals;
  totals.add(report, {}, 0);
  const std::string xml = check::junit_head(totals, 1, 0) + check::junit_testcase(report) +
                          std::string(check::JUNIT_TAIL);
  const ParsedJunit parsed = parse_xml(xml);
  ASSERT_EQ(parsed.error, "") << xml;
  // What the parser reads back is the page's text made valid, not truncated or altered further
  // (but for XML's own reading of CR LF and CR as LF).
  std::string expected = text::xml_text(GetParam().text);
  for (std::size_t at; (at = expected.find("\r\n")) != std::string::npos;)
    expected.erase(at, 1);
  std::replace(expected.begin(), expected.end(), '\r', '\n');
  EXPECT_THAT(parsed.text, HasSubstr("Image: " + expected));
  EXPECT_THAT(parsed.text, HasSubstr("Failed: " + expected));
  EXPECT_THAT(parsed.text, HasSubstr("Type: " + expected));  // the notice, in system-out
  // Attributes keep line breaks as character references.
  EXPECT_THAT(parsed.attributes,
              testing::Contains("name=https://example.com/p?q=" + text::xml_text(GetParam().text)));
  EXPECT_THAT(parsed.attributes, testing::Contains("type=image_unloadable"));
}

// Undoes the workflow command escaping, as the runner does.
std::string github_unescape(std::string s) {
  for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
           {"%0D", "\r"}, {"%0A", "\n"}, {"%3A", ":"}, {"%2C", ","}, {"%25", "%"}}) {
    std::string out;
    for (std::size_t i = 0; i < s.size();) {
      if (s.compare(i, from.size(), from) == 0) {
        out += to;
        i += from.size();
      } else {
        out += s[i++];
      }
    }
    s = out;
  }
  return s;
}

TEST_P(HostileText, GithubGivesOneCommandLinePerProblem) {
  const PageReport report = hostile_report(GetParam().text);
  const std::string out = check::github_commands(report);
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  ASSERT_EQ(lines.size(), 3u) << out;
  const char* commands[] = {"::warning title=", "::error title=", "::notice title="};
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    EXPECT_EQ(lines[i].rfind(commands[i], 0), 0u);
    EXPECT_EQ(lines[i].find('\r'), std::string::npos);
    // The title ends at the first "::": no ':' or ',' of the page may appear raw in it.
    const std::size_t title_start = std::string(commands[i]).size();
    const std::size_t data_start = lines[i].find("::", title_start);
    ASSERT_NE(data_start, std::string::npos);
    const std::string title = lines[i].substr(title_start, data_start - title_start);
    EXPECT_EQ(title.find_first_of(":,"), std::string::npos);
    EXPECT_EQ(github_unescape(title),
              report.problems[i].code + " at " + text::xml_text(report.requested_url));
    EXPECT_EQ(github_unescape(lines[i].substr(data_start + 2)),
              text::xml_text(report.problems[i].message));
  }
}

// The cells of a table row: split at each '|' not escaped by a backslash.
std::vector<std::string> markdown_cells(const std::string& row) {
  std::vector<std::string> cells;
  std::string cell;
  for (std::size_t i = 0; i < row.size(); ++i) {
    if (row[i] == '\\' && i + 1 < row.size()) {
      cell += row.substr(i, 2);
      ++i;
    } else if (row[i] == '|') {
      cells.push_back(cell);
      cell.clear();
    } else {
      cell += row[i];
    }
  }
  cells.push_back(cell);
  return cells;
}

// Undoes percent-encoding.
std::string percent_decoded(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

TEST_P(HostileText, MarkdownRowKeepsItsColumnsAndMakesNoMarkup) {
  const PageReport report = hostile_report(GetParam().text);
  const std::string row = check::markdown_row(0, report);
  ASSERT_FALSE(row.empty());
  EXPECT_EQ(row.back(), '\n');
  EXPECT_EQ(row.find_first_of("\r\n"), row.size() - 1) << row;
  // | # | address | title | image | errors | warnings | notices | problems |
  std::vector<std::string> cells = markdown_cells(row.substr(0, row.size() - 1));
  ASSERT_EQ(cells.size(), 10u) << row;
  EXPECT_EQ(cells[5], " 1 ");
  EXPECT_EQ(cells[6], " 1 ");
  EXPECT_EQ(cells[7], " 1 ");
  // The address is an autolink that nothing inside ends early and that leads to the address,
  // or, when it is no web address, escaped text like the rest.
  const std::string address = cells[2];
  if (address.rfind(" <", 0) == 0) {
    ASSERT_EQ(address.substr(address.size() - 2), "> ") << address;
    const std::string inside = address.substr(2, address.size() - 4);
    EXPECT_EQ(inside.find_first_of("<> |\\"), std::string::npos) << inside;
    EXPECT_EQ(percent_decoded(inside), report.requested_url);
    cells[2].clear();
  }
  // Every punctuation character that Markdown could read as syntax comes escaped.
  for (const std::string& cell : cells) {
    for (std::size_t i = 0; i < cell.size(); ++i) {
      if (cell[i] == '\\') {
        ++i;
        continue;
      }
      if (std::string_view("[]()!<>`*_~#@:&").find(cell[i]) != std::string_view::npos)
        ADD_FAILURE() << "unescaped '" << cell[i] << "' at " << i << " in " << cell;
    }
  }
}

TEST_P(HostileText, HtmlShowsPageTextAsTextOnly) {
  const std::string html = check::html_section(0, hostile_report(GetParam().text), "c/card-1.png");
  const std::string escaped = text::html_text(GetParam().text);
  EXPECT_EQ(escaped.find_first_of("<>\"'"), std::string::npos);
  EXPECT_THAT(html, HasSubstr(escaped));
  EXPECT_THAT(html, Not(HasSubstr("<script")));
  EXPECT_THAT(html, Not(HasSubstr("<img src=x")));
  EXPECT_TRUE(text::is_valid_utf8(html));
}

INSTANTIATE_TEST_SUITE_P(Cases, HostileText, testing::ValuesIn(HOSTILE),
                         [](const auto& info) { return std::string(info.param.name); });

// The title as the JSON line writes it, between its quotes.
std::string json_title(std::string_view s) {
  PageReport report;
  report.meta.title = std::string(s);
  const std::string line = check::to_json_line(report);
  const std::string key = "\"title\":\"";
  const std::size_t start = line.find(key) + key.size();
  const std::size_t end = line.find("\",\"description\":");
  return line.substr(start, end - start);
}

const std::string FFFD = "\xEF\xBF\xBD";

// The JSON line: C0 as the serialiser's escapes, DEL, C1 and U+FFFE/U+FFFF as \u escapes (the
// shared rule's), and what is not UTF-8 replaced by the serialiser exactly as the shared rule
// replaces it for every other output.
TEST(JsonLine, EscapesControlsAndReplacesWhatIsNotUtf8AsTheOtherOutputs) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {std::string("\0", 1), "\\u0000"},
      {"\x1F", "\\u001f"},
      {" ", " "},
      {"~", "~"},
      {"\x7F", "\\u007f"},
      {"\xC2\x80", "\\u0080"},
      {"\xC2\x9F", "\\u009f"},
      {"\xC2\xA0", "\xC2\xA0"},
      {"\xEF\xBF\xBE", "\\ufffe"},
      {"\"\\", "\\\"\\\\"},
  };
  for (const auto& [in, out] : cases)
    EXPECT_EQ(json_title(in), out) << testing::PrintToString(in);
  for (const std::string invalid :
       {"\xFF", "a\xC3(b", "\xF0\x9F\x98",
        "\xE2\x82"
        "A",
        "\xED\xA0\x80", "\xC0\xAF", "\xF4\x90\x80\x80", "\xF5", "x\xE0\x80\x80y"})
    EXPECT_EQ(json_title(invalid), text::valid_text(invalid)) << testing::PrintToString(invalid);
}

TEST(Junit, CountsOutcomesAndTheMostSevereType) {
  const std::vector<PageReport> reports = {
      page("https://a.example/1", {}),
      page("https://a.example/2", {{check::NO_OG_TYPE, "No type."}}),
      page("https://B.example:8080/3",
           {{check::NO_OG_TITLE, "No title."}, {check::IMAGE_TOO_LARGE, "Too large."}}),
      unreachable("https://user:secret@c.example/4"),
  };
  struct Expected {
    check::CaseOutcome outcome;
    std::string element;
  };
  const std::vector<Expected> expected = {
      {check::CaseOutcome::passed, ""},
      {check::CaseOutcome::passed, ""},
      {check::CaseOutcome::failed,
       "<failure message=\"image_too_large: Too large. (and 1 more problem)\" "
       "type=\"image_too_large\">warning no_og_title: No title.\nerror image_too_large: Too "
       "large.\n</failure>"},
      {check::CaseOutcome::error,
       "<error message=\"page_unreachable: The page could not be fetched: refused.\" "
       "type=\"page_unreachable\">"},
  };
  for (std::size_t i = 0; i < reports.size(); ++i) {
    SCOPED_TRACE(reports[i].requested_url);
    EXPECT_EQ(check::junit_outcome(reports[i]), expected[i].outcome);
    const std::string testcase = check::junit_testcase(reports[i]);
    if (expected[i].element.empty()) {
      EXPECT_THAT(testcase, Not(HasSubstr("<failure")));
      EXPECT_THAT(testcase, Not(HasSubstr("<error")));
    } else {
      EXPECT_THAT(testcase, HasSubstr(expected[i].element));
    }
  }
  EXPECT_THAT(check::junit_testcase(reports[1]),
              HasSubstr("<system-out>notice no_og_type: No type.\n</system-out>"));
  EXPECT_THAT(check::junit_testcase(reports[2]),
              HasSubstr("name=\"https://B.example:8080/3\" classname=\"b.example:8080\" "
                        "time=\"1.250\""));
  EXPECT_THAT(check::junit_testcase(reports[3]),
              HasSubstr("name=\"https://user:***@c.example/4\" classname=\"c.example\""));
  EXPECT_THAT(check::junit_testcase(reports[3]), Not(HasSubstr("secret")));
}

// Runs a command and returns its standard output; the exit status through status.
std::string command_output(const std::string& command, int& status) {
  std::string out;
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr)
    return out;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
    out.append(buffer, n);
  status = ::pclose(pipe);
  return out;
}

TEST(Junit, WholeReportPassesTheSchemaAndReadsAsCiToolsReadIt) {
  std::vector<PageReport> reports = {
      page("https://a.example/fine", {}),
      page("https://a.example/flawed", {{check::NO_OG_TITLE, "No title."}}),
      unreachable("https://b.example/gone"),
  };
  for (const Hostile& hostile : HOSTILE)
    reports.push_back(hostile_report(hostile.text));
  check::RunTotals totals;
  std::size_t failures = 0;
  std::size_t errors = 0;
  std::string cases;
  for (const PageReport& report : reports) {
    totals.add(report, {}, 0);
    failures += check::junit_outcome(report) == check::CaseOutcome::failed ? 1 : 0;
    errors += check::junit_outcome(report) == check::CaseOutcome::error ? 1 : 0;
    cases += check::junit_testcase(report);
  }
  const TempDir dir;
  const std::string file = (dir.path() / "report.xml").string();
  test_support::write_file(
      file, check::junit_head(totals, failures, errors) + cases + std::string(check::JUNIT_TAIL));
  int status = -1;
  const std::string lint =
      command_output("xmllint --noout --schema " QP_JUNIT_XSD " " + file + " 2>&1", status);
  EXPECT_EQ(status, 0) << lint;

  const std::string read =
      command_output("/usr/bin/python3 " QP_JUNIT_READER " " + file + " 2>&1", status);
  ASSERT_EQ(status, 0) << read;
  const std::string suite = "suite " + std::to_string(reports.size()) + " " +
                            std::to_string(reports.size() - 2) + " 1 0\n";
  EXPECT_THAT(read, HasSubstr(suite));
  EXPECT_THAT(read, HasSubstr("counted " + std::to_string(reports.size()) + " " +
                              std::to_string(reports.size() - 2) + " 1\n"));
  EXPECT_THAT(read, HasSubstr("case a.example https://a.example/fine passed -\n"));
  EXPECT_THAT(read, HasSubstr("case a.example https://a.example/flawed failure no_og_title\n"));
  EXPECT_THAT(read, HasSubstr("case b.example https://b.example/gone error page_unreachable\n"));
}

TEST(Summary, CountsBySeverityAndBaseline) {
  check::RunTotals totals;
  totals.add(page("https://a/1", {{check::NO_OG_TITLE, "x"}, {check::NO_OG_TYPE, "y"}}), {}, 0);
  totals.add(unreachable("https://a/2"), {}, 0);
  EXPECT_EQ(check::summary_sentence(totals),
            "2 pages: 1 error, 1 warning, 1 notice (1 page unreachable)");
  check::RunTotals judged;
  judged.baseline = true;
  judged.add(page("https://a/1", {{check::NO_OG_TITLE, "x"}, {check::NO_OG_IMAGE, "y"}}),
             {false, true}, 2);
  EXPECT_EQ(check::summary_sentence(judged),
            "1 page: 0 new errors, 1 new warning, 0 new notices; 1 already in the baseline, 2 "
            "fixed since");
  EXPECT_THAT(check::markdown_tail(judged), HasSubstr("2 fixed since"));
  EXPECT_THAT(check::html_head(judged, false), HasSubstr("<b>2</b> fixed since the baseline"));
}

TEST(Formats, NamesAreTheOptionsValues) {
  EXPECT_EQ(check::format_named("junit"), check::Format::junit);
  EXPECT_EQ(check::format_named("markdown"), check::Format::markdown);
  EXPECT_EQ(check::format_named("text"), check::Format::text);
  EXPECT_EQ(check::format_named("JSON"), std::nullopt);
  EXPECT_EQ(check::format_named(""), std::nullopt);
}

}  // namespace
