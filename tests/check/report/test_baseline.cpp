// The baseline: its reader keeps only each report's address and problem codes, one line at a
// time (whatever else a line holds, however large, is passed over, and a line that is not a
// report is refused with its number), and a new run's problems are judged new or known by it.

#include "check/report/baseline.h"
#include "check/report/exit_status.h"
#include "check/report/page_report_text.h"
#include "report_fixtures.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sstream>
#include <string>

using report_fixtures::page;
using report_fixtures::unreachable;
using testing::HasSubstr;

namespace {

check::PageReport with_codes(const std::string& url, const std::vector<std::string>& codes) {
  check::PageReport report;
  report.requested_url = url;
  for (const std::string& code : codes)
    report.problems.push_back({code, "m"});
  return report;
}

}  // namespace

TEST(BaselineReading, AHugeLineIsReadForItsAddressAndCodesOnly) {
  check::PageReport big =
      with_codes("https://a.example/big", {check::NO_OG_TYPE, check::NO_OG_URL});
  big.meta.description = std::string(24u << 20, 'd');  // 24 MiB of text nobody needs
  for (int i = 0; i < 20000; ++i)
    big.page.redirects.push_back({"https://a.example/hop/" + std::to_string(i), 301});
  // Names the reader looks for, nested where they do not count.
  big.meta.title = "\"requested_url\": \"https://a.example/decoy\", \"code\": \"no_og_title\"";
  std::istringstream in(
      check::to_json_line(big) + "\n" +
      check::to_json_line(with_codes("https://a.example/small", {check::NO_OG_IMAGE})) + "\n");
  const check::Baseline baseline = check::Baseline::read(in);
  EXPECT_EQ(baseline.size(), 2u);
  EXPECT_EQ(baseline.fresh(with_codes("https://a.example/big",
                                      {check::NO_OG_TYPE, check::NO_OG_TITLE, check::NO_OG_URL})),
            (check::Fresh{false, true, false}));
  EXPECT_EQ(baseline.fixed(with_codes("https://a.example/big", {})), 2u);
  EXPECT_EQ(baseline.fresh(with_codes("https://a.example/small", {check::NO_OG_IMAGE})),
            check::Fresh{false});
  EXPECT_EQ(baseline.fresh(with_codes("https://a.example/decoy", {check::NO_OG_TITLE})),
            check::Fresh{true});
}

TEST(BaselineReading, OnlyTheReportsOwnFieldsCount) {
  // Keys of the same names inside other objects are not the report's.
  std::istringstream in(
      R"({"image_status": {"requested_url": "https://x/"}, "requested_url": "https://a/",)"
      R"( "redirects": [{"code": "no_og_url"}], "problems": [{"code": "no_og_type",)"
      R"( "extra": {"code": 5}}], "card": null})"
      "\n");
  const check::Baseline baseline = check::Baseline::read(in);
  EXPECT_EQ(baseline.size(), 1u);
  EXPECT_EQ(baseline.fresh(with_codes("https://a/", {check::NO_OG_TYPE, check::NO_OG_URL})),
            (check::Fresh{false, true}));
  EXPECT_EQ(baseline.fresh(with_codes("https://x/", {check::NO_OG_TYPE})), check::Fresh{true});
}

TEST(BaselineReading, WhatIsNotAReportIsRefusedWithItsLine) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"not json", "line 1"},
      {"[]", "line 1"},
      {"\"text\"", "line 1"},
      {"{\"problems\": []}", "line 1"},
      {"{\"requested_url\": \"x\"}", "line 1"},
      {"{\"requested_url\": 3, \"problems\": []}", "line 1"},
      {"{\"requested_url\": {}, \"problems\": []}", "line 1"},
      {"{\"requested_url\": \"x\", \"problems\": {}}", "line 1"},
      {"{\"requested_url\": \"x\", \"problems\": \"none\"}", "line 1"},
      {"{\"requested_url\": \"x\", \"problems\": [3]}", "line 1"},
      {"{\"requested_url\": \"x\", \"problems\": [[]]}", "line 1"},
      {"{\"requested_url\": \"x\", \"problems\": [{\"code\": 3}]}", "line 1"},
      {"{\"requested_url\": \"x\", \"problems\": [{\"code\": [\"a\"]}]}", "line 1"},
      {"{\"requested_url\": \"x\", \"problems\": [{\"severity\": \"error\"}]}", "line 1"},
      {"{\"requested_url\": \"x\", \"problems\": []} {}", "line 1"},
      {"{\"requested_url\": \"x\", \"problems\": []", "line 1"},
      {"{\"requested_url\": \"x\", \"problems\": []}\n\n[1]", "line 3"},
  };
  for (const auto& [text, line] : cases) {
    SCOPED_TRACE(text);
    std::istringstream in(text);
    EXPECT_THAT([&in] { check::Baseline::read(in); },
                testing::ThrowsMessage<std::runtime_error>(HasSubstr(line)));
  }
  std::istringstream fine("\n  \n{\"requested_url\": \"x\", \"problems\": []}\r\n");
  EXPECT_EQ(check::Baseline::read(fine).size(), 1u);
}

namespace {

std::string json_lines(const std::vector<check::PageReport>& reports) {
  std::string out;
  for (const check::PageReport& report : reports)
    out += check::to_json_line(report) + "\n";
  return out;
}

TEST(Baseline, KnownProblemsAreNotNewAndGoneOnesAreFixed) {
  const std::vector<check::PageReport> before = {
      page("https://user:pw@a.example/1",
           {{check::NO_OG_TITLE, "No title."}, {check::NO_OG_IMAGE, "No image."}}),
      unreachable("https://a.example/2"),
      page("https://a.example/3", {{check::NO_OG_TYPE, "No type."}}),
  };
  std::istringstream in(json_lines(before) + "\n");
  const check::Baseline baseline = check::Baseline::read(in);

  struct Case {
    check::PageReport now;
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

}  // namespace
