#pragma once
// The report in the shapes CI systems read: JUnit XML, GitHub workflow commands, a Markdown table,
// besides the checker's own text and JSON lines. Each writer turns one page report into text;
// nothing here touches a file, so every shape is tested from plain reports.

#include "check/judge/check.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace check {

enum class Format { text, json, junit, github, markdown };

// The names --format accepts, in the order help lists them.
inline constexpr const char* FORMAT_NAMES[] = {"text", "json", "junit", "github", "markdown"};

std::optional<Format> format_named(std::string_view name);

// Which of a report's problems count: one flag per problem, true when it is new (not in the
// baseline). Empty means every problem counts.
using Fresh = std::vector<bool>;

bool is_fresh(const Fresh& fresh, std::size_t problem);

// Totals of a run, for the summary lines. Counts are of problems that count (new ones when a
// baseline is given); known counts those the baseline already had.
struct RunTotals {
  std::size_t pages = 0;
  std::size_t unreachable = 0;
  std::size_t errors = 0;
  std::size_t warnings = 0;
  std::size_t notices = 0;
  std::size_t known = 0;  // problems already in the baseline
  std::size_t fixed = 0;  // problems in the baseline that are gone now, for pages of this run
  bool baseline = false;  // known and fixed mean something
  double seconds = 0;     // the run's wall time

  void add(const PageReport& report, const Fresh& fresh, std::size_t fixed_now);
};

// One sentence: "3 pages: 1 error, 2 warnings, 0 notices" and, with a baseline, the known and
// fixed counts.
std::string summary_sentence(const RunTotals& totals);

// One <testcase> element (and its line break) for a page: name the address without password,
// classname its host, time its fetch in seconds; a <failure> with every error and warning that
// counts, an <error> when the page could not be fetched, notices and known problems in
// <system-out>.
std::string junit_testcase(const PageReport& report, const Fresh& fresh = {});

// The document around the test cases: an XML declaration, one <testsuite> with the counts and
// the time of totals, the test cases as given, and the end tag.
std::string junit_head(const RunTotals& totals, std::size_t failures, std::size_t errors);
inline constexpr std::string_view JUNIT_TAIL = "</testsuite>\n";

// Whether a page's test case holds a <failure> or an <error> (what the suite's counts add up).
enum class CaseOutcome { passed, failed, error };
CaseOutcome junit_outcome(const PageReport& report, const Fresh& fresh = {});

// GitHub workflow commands: one ::error, ::warning or ::notice line per problem that counts,
// titled with the code and the address, so that each shows as an annotation of the run.
std::string github_commands(const PageReport& report, const Fresh& fresh = {});
// The Markdown report: a heading and the table's head, one row per page, and the summary under it.
std::string markdown_head();
std::string markdown_row(std::size_t index, const PageReport& report, const Fresh& fresh = {});
std::string markdown_tail(const RunTotals& totals);

}  // namespace check
