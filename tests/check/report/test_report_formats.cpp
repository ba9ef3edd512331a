// The report's shapes for CI systems and people, written from plain page reports: hostile page
// text stays inside each format's syntax, JUnit is valid and read as CI tools read it, a baseline
// separates known problems from new ones, and the progress line says where a run is.

#include "check/judge/check.h"
#include "check/report/baseline.h"
#include "check/report/card_paths.h"
#include "check/report/exit_status.h"
#include "check/report/html_report.h"
#include "check/report/page_report_text.h"
#include "check/report/report_formats.h"
#include "check/report/report_writer.h"
#include "look/theme.h"
#include "support/test_support.h"
#include "text/escape.h"
#include "text/utf8.h"

#include <QCryptographicHash>
#include <QString>
#include <QXmlStreamReader>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

using testing::HasSubstr;
using testing::Not;

namespace fs = std::filesystem;
using test_support::TempDir;

namespace {

using check::PageReport;

using check::Problem;

PageReport page(const std::string& url, std::vector<Problem> problems,
                const std::string& title = "A title") {
  PageReport report;
  report.requested_url = url;
  report.meta.title = title;
  report.meta.url = url;
  report.page.status = 200;
  report.page.final_url = url;
  report.page.elapsed_ms = 1250;
  report.page.content_type = "text/html";
  report.charset = "utf-8";
  report.charset_source = "header";
  report.problems = std::move(problems);
  return report;
}

PageReport unreachable(const std::string& url) {
  PageReport report;
  report.requested_url = url;
  report.fetch_error = "connection refused";
  report.page.elapsed_ms = 3;
  report.problems = {{check::PAGE_UNREACHABLE, "The page could not be fetched: refused."}};
  return report;
}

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

std::string json_lines(const std::vector<PageReport>& reports) {
  std::string out;
  for (const PageReport& report : reports)
    out += check::to_json_line(report) + "\n";
  return out;
}

TEST(Baseline, KnownProblemsAreNotNewAndGoneOnesAreFixed) {
  const std::vector<PageReport> before = {
      page("https://user:pw@a.example/1",
           {{check::NO_OG_TITLE, "No title."}, {check::NO_OG_IMAGE, "No image."}}),
      unreachable("https://a.example/2"),
      page("https://a.example/3", {{check::NO_OG_TYPE, "No type."}}),
  };
  std::istringstream in(json_lines(before) + "\n");
  const check::Baseline baseline = check::Baseline::read(in);

  struct Case {
    PageReport now;
    check::Fresh fresh;
    std::size_t fixed;
    int status;
  };
  const std::vector<Case> cases = {
      // The same flaws again (a password differs: the masked address is the same) pass.
      {page("https://user:other@a.example/1",
            {{check::NO_OG_TITLE, "Still no title."}, {check::NO_OG_IMAGE, "No image."}}),
       {false, false},
       0,
       0},
      // One fixed, one new.
      {page("https://user:pw@a.example/1",
            {{check::NO_OG_TITLE, "x"}, {check::IMAGE_ASPECT_RATIO, "y"}}),
       {false, true},
       1,
       1},
      // Still unreachable: known, so no exit 2.
      {unreachable("https://a.example/2"), {false}, 0, 0},
      // Reachable now and flawed: the unreachable problem is fixed, the new one counts.
      {page("https://a.example/2", {{check::NO_OG_TITLE, "x"}}), {true}, 1, 1},
      // An address the baseline never saw: everything is new.
      {unreachable("https://a.example/new"), {true}, 0, 2},
      {page("https://a.example/3", {}), {}, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.now.requested_url + " " + std::to_string(c.now.problems.size()));
    EXPECT_EQ(baseline.fresh(c.now), c.fresh);
    EXPECT_EQ(baseline.fixed(c.now), c.fixed);
    EXPECT_EQ(check::exit_status(c.now, baseline.fresh(c.now)), c.status);
  }

  // JSON marks each problem, only when a baseline judged them.
  const check::Fresh fresh = baseline.fresh(cases[1].now);
  const nlohmann::json marked =
      nlohmann::json::parse(check::to_json_line(cases[1].now, {}, &fresh));
  EXPECT_EQ(marked["problems"][0]["new"], false);
  EXPECT_EQ(marked["problems"][1]["new"], true);
  const nlohmann::json plain = nlohmann::json::parse(check::to_json_line(cases[1].now));
  EXPECT_FALSE(plain["problems"][0].contains("new"));
}

TEST(Baseline, WhatIsNotAJsonReportIsRefusedWithItsLine) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"not json", "line 1"},
      {"{\"requested_url\": \"x\"}", "line 1"},
      {"{\"requested_url\": 3, \"problems\": []}", "line 1"},
      {"{\"requested_url\": \"x\", \"problems\": []}\n\n[1]", "line 3"},
      {"{\"requested_url\": \"x\", \"problems\": [{\"severity\": \"error\"}]}", "line 1"},
  };
  for (const auto& [text, line] : cases) {
    SCOPED_TRACE(text);
    std::istringstream in(text);
    EXPECT_THAT([&in] { check::Baseline::read(in); },
                testing::ThrowsMessage<std::runtime_error>(HasSubstr(line)));
  }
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

namespace {

TEST(HtmlReport, TakesTheCardsThemeAndAllowsOnlyItsOwnScript) {
  const check::RunTotals totals;
  for (const bool light : {false, true}) {
    SCOPED_TRACE(light ? "light" : "dark");
    const look::ThemeColours colours = look::theme_colours(!light);
    const std::string head = check::html_head(totals, light);
    EXPECT_THAT(head, HasSubstr("--bg:" + colours.bg + ";--fg:" + colours.fg +
                                ";--link:" + colours.link_color));
    EXPECT_THAT(head, HasSubstr("--border:" + look::theme_extras(!light).card_border));
  }
  // The policy names the one inline script by its hash: no other script, no event handler and
  // nothing from the network may run or load.
  const std::string head = check::html_head(totals, false);
  const std::string tail = check::html_tail();
  const std::size_t open = tail.find("<script>") + 8;
  const std::string script = tail.substr(open, tail.find("</script>") - open);
  const QByteArray digest =
      QCryptographicHash::hash(QByteArray::fromStdString(script), QCryptographicHash::Sha256);
  EXPECT_THAT(head, HasSubstr("script-src 'sha256-" + digest.toBase64().toStdString() + "';"));
  EXPECT_THAT(head, HasSubstr("content=\"default-src 'none'; img-src 'self' file: data:;"));
  EXPECT_EQ(head.find("unsafe-inline"), std::string::npos);
  // Severity filters hide pages without script.
  EXPECT_THAT(head, HasSubstr("#show-error:not(:checked)~main .worst-error"));
  EXPECT_THAT(head,
              HasSubstr("<input type=\"checkbox\" class=\"toggle\" id=\"show-error\" checked>"));
}

TEST(HtmlReport, SummaryCountsAgreeWithTheirNouns) {
  check::RunTotals totals;
  totals.pages = 1;
  totals.errors = 1;
  totals.warnings = 2;
  const std::string head = check::html_head(totals, false);
  EXPECT_THAT(head, HasSubstr("<b>1</b> page</span>"));
  EXPECT_THAT(head, HasSubstr("<b>1</b> error</span>"));
  EXPECT_THAT(head, HasSubstr("<b>2</b> warnings</span>"));
  EXPECT_THAT(head, HasSubstr("<b>0</b> notices</span>"));
}

}  // namespace

namespace {

TEST(CardPaths, EachReportKeepsItsOwnCardsAndCardFilesAreNumbered) {
  TempDir dir;
  const std::string folder = (dir.path() / "cards").string();
  fs::create_directory(folder);
  const struct {
    check::CardPlace place;
    std::size_t index;
    std::string path;
  } cases[] = {
      {check::CardPlace::beside_report("out/report.html"), 0, "out/report.html-cards/card-1.png"},
      {check::CardPlace::beside_report("out/report.htm"), 1, "out/report.htm-cards/card-2.png"},
      {check::CardPlace::beside_report("r.xhtml"), 0, "r.xhtml-cards/card-1.png"},
      {check::CardPlace::beside_report("report"), 0, "report-cards/card-1.png"},
      {check::CardPlace::beside_report("a.b/report #1?.html"), 2,
       "a.b/report #1?.html-cards/card-3.png"},
      {check::CardPlace::card_option("card.png", false), 4, "card.png"},
      {check::CardPlace::card_option("card.png", true), 4, "card-5.png"},
      {check::CardPlace::card_option("a.b/card", true), 0, "a.b/card-1"},
      {check::CardPlace::card_option("a/.card", true), 0, "a/.card-1"},
      {check::CardPlace::card_option("new/", false), 0, "new/card-1.png"},
      {check::CardPlace::card_option(folder, false), 1, folder + "/card-2.png"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(check::card_path(c.place, c.index), c.path) << c.place.file;
  // Reports whose names differ in their extension only, or not at all but for one, never share.
  std::vector<std::string> folders;
  for (const char* name : {"r.html", "r.htm", "r.xhtml", "r", "r.html.html"})
    folders.push_back(
        fs::path(check::card_path(check::CardPlace::beside_report(name), 0)).parent_path());
  std::sort(folders.begin(), folders.end());
  EXPECT_EQ(std::unique(folders.begin(), folders.end()), folders.end());
}

TEST(HtmlReport, LinksItsCardsByPercentEncodedRelativeAddresses) {
  const struct {
    std::string card;
    std::string url;
  } cases[] = {
      {"report.html-cards/card-1.png", "report.html-cards/card-1.png"},
      {"my report.html-cards/card-1.png", "my%20report.html-cards/card-1.png"},
      {"r#1.html-cards/card-1.png", "r%231.html-cards/card-1.png"},
      {"100%.html-cards/card-1.png", "100%25.html-cards/card-1.png"},
      {"why?.html-cards/card-1.png", "why%3F.html-cards/card-1.png"},
      {"x:y.html-cards/card-1.png", "x%3Ay.html-cards/card-1.png"},
      {"q\"'<&>.html-cards/card-1.png", "q%22%27%3C%26%3E.html-cards/card-1.png"},
      {"../cards/card-1.png", "../cards/card-1.png"},
  };
  for (const auto& c : cases) {
    const std::string html = check::html_section(0, page("https://h/", {}), c.card);
    EXPECT_THAT(html, HasSubstr("<a href=\"" + c.url + "\"><img src=\"" + c.url + "\" ")) << c.card;
  }
}

TEST(HtmlReport, NamesItsOwnIconInsideThePage) {
  const std::string head = check::html_head(check::RunTotals{}, false);
  const std::string start = "<link rel=\"icon\" href=\"data:image/svg+xml,";
  const std::size_t at = head.find(start);
  ASSERT_NE(at, std::string::npos) << head;
  const std::size_t end = head.find('"', at + start.size());
  const std::string data = head.substr(at + start.size(), end - at - start.size());
  // A well-formed SVG document, written only with what a URL holds unescaped.
  EXPECT_EQ(data.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                   "0123456789-._~/%"),
            std::string::npos);
  std::string svg;
  for (std::size_t i = 0; i < data.size(); ++i) {
    if (data[i] == '%') {
      svg += static_cast<char>(std::stoi(data.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      svg += data[i];
    }
  }
  QXmlStreamReader reader(QByteArray::fromStdString(svg));
  ASSERT_TRUE(reader.readNextStartElement());
  EXPECT_EQ(reader.name().toString(), "svg");
  EXPECT_EQ(reader.namespaceUri().toString(), "http://www.w3.org/2000/svg");
  while (!reader.atEnd())
    reader.readNext();
  EXPECT_FALSE(reader.hasError()) << reader.errorString().toStdString() << svg;
  // In the head, where a browser looks before it would ask for /favicon.ico.
  EXPECT_LT(at, head.find("</head>"));
}

TEST(ReportWriter, TheHtmlReportLinksACardBesideItWhateverItsName) {
  TempDir dir;
  for (const std::string name : {"plain.html", "a b#1?%.html"}) {
    SCOPED_TRACE(name);
    const std::string report = (dir.path() / "out" / name).string();
    check::ReportSettings settings;
    settings.output = (dir.path() / "out.txt").string();
    settings.html = report;
    const std::string card = check::card_path(check::CardPlace::beside_report(report), 0);
    check::make_parent_folder(card);
    test_support::write_file(card, "not read");
    {
      check::ReportWriter writer(settings);
      ASSERT_TRUE(writer.add(0, page("https://h/", {}), card)) << writer.error();
      ASSERT_TRUE(writer.finish()) << writer.error();
    }
    const std::string url = text::url_path(name + "-cards/card-1.png");
    EXPECT_THAT(test_support::read_file(report), HasSubstr("<img src=\"" + url + "\""));
  }
}

}  // namespace
