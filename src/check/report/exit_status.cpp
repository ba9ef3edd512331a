/*
 * Folds reports into a set of faults and ranks that set by one table; the overloads for reports
 * all go through page_faults.
 */
#include "check/report/exit_status.h"

namespace check {

int exit_status(const RunFaults& faults, int signal) {
  // Signal 2 gives 130, the number shells use for it.
  if (signal != 0)
    return 128 + signal;
  for (const ExitRule& rule : EXIT_RULES)
    if (faults.has(rule.fault))
      return rule.status;
  return EXIT_OK;
}

RunFaults page_faults(const PageReport& report, const Fresh& fresh) {
  RunFaults faults;
  for (std::size_t i = 0; i < report.problems.size(); ++i) {
    if (!is_fresh(fresh, i))
      continue;
    if (report.problems[i].code == PAGE_UNREACHABLE)
      faults.add(RunFault::page_unreachable);
    // An unreachable page above notice adds both faults; the table ranks page_unreachable first,
    // so the status is 2.
    if (report.problems[i].severity() != Severity::notice)
      faults.add(RunFault::problems_found);
  }
  return faults;
}

int exit_status(const PageReport& report, const Fresh& fresh) {
  return exit_status(page_faults(report, fresh));
}

int exit_status(const std::vector<PageReport>& reports) {
  RunFaults faults;
  for (const PageReport& report : reports)
    faults |= page_faults(report);
  return exit_status(faults);
}

}  // namespace check
