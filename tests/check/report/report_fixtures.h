#pragma once
// Page reports as the writers receive them, for the report tests: a page that was read, with its
// problems, and one that could not be fetched.

#include "check/judge/check.h"

#include <string>
#include <utility>
#include <vector>

namespace report_fixtures {

inline check::PageReport page(const std::string& url, std::vector<check::Problem> problems,
                              const std::string& title = "A title") {
  check::PageReport report;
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

inline check::PageReport unreachable(const std::string& url) {
  check::PageReport report;
  report.requested_url = url;
  report.fetch_error = "connection refused";
  report.page.elapsed_ms = 3;
  report.problems = {{check::PAGE_UNREACHABLE, "The page could not be fetched: refused."}};
  return report;
}

}  // namespace report_fixtures
