// The baseline reader keeps only each report's address and problem codes, one line at a time:
// whatever else a line holds, however large, is passed over, and a line that is not a report is
// refused with its number.

#include "check/report/baseline.h"
#include "check/report/page_report_text.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>

using testing::HasSubstr;

namespace {

check::PageReport page(const std::string& url, const std::vector<std::string>& codes) {
  check::PageReport report;
  report.requested_url = url;
  for (const std::string& code : codes)
    report.problems.push_back({code, "m"});
  return report;
}

}  // namespace

TEST(BaselineReading, AHugeLineIsReadForItsAddressAndCodesOnly) {
  check::PageReport big = page("https://a.example/big", {check::NO_OG_TYPE, check::NO_OG_URL});
  big.meta.description = std::string(24u << 20, 'd');  // 24 MiB of text nobody needs
  for (int i = 0; i < 20000; ++i)
    big.page.redirects.push_back({"https://a.example/hop/" + std::to_string(i), 301});
  // Names the reader looks for, nested where they do not count.
  big.meta.title = "\"requested_url\": \"https://a.example/decoy\", \"code\": \"no_og_title\"";
  std::istringstream in(check::to_json_line(big) + "\n" +
                        check::to_json_line(page("https://a.example/small", {check::NO_OG_IMAGE})) +
                        "\n");
  const check::Baseline baseline = check::Baseline::read(in);
  EXPECT_EQ(baseline.size(), 2u);
  EXPECT_EQ(baseline.fresh(page("https://a.example/big",
                                {check::NO_OG_TYPE, check::NO_OG_TITLE, check::NO_OG_URL})),
            (check::Fresh{false, true, false}));
  EXPECT_EQ(baseline.fixed(page("https://a.example/big", {})), 2u);
  EXPECT_EQ(baseline.fresh(page("https://a.example/small", {check::NO_OG_IMAGE})),
            check::Fresh{false});
  EXPECT_EQ(baseline.fresh(page("https://a.example/decoy", {check::NO_OG_TITLE})),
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
  EXPECT_EQ(baseline.fresh(page("https://a/", {check::NO_OG_TYPE, check::NO_OG_URL})),
            (check::Fresh{false, true}));
  EXPECT_EQ(baseline.fresh(page("https://x/", {check::NO_OG_TYPE})), check::Fresh{true});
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
