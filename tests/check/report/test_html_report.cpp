// The self-contained HTML report: its theme, the one script its policy allows, its own icon, and
// the cards it shows beside it, each report in a folder of its own, linked by addresses a browser
// reads back to the file.

#include "check/report/card_paths.h"
#include "check/report/html_report.h"
#include "check/report/report_writer.h"
#include "look/theme.h"
#include "report_fixtures.h"
#include "support/test_support.h"
#include "text/escape.h"

#include <QCryptographicHash>
#include <QXmlStreamReader>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

using report_fixtures::page;
using test_support::TempDir;
using testing::HasSubstr;

namespace fs = std::filesystem;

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
