#pragma once
// The checker's exit status: every way a run can fail, and which one the status names when
// several happen. One table decides the order; the pages, the writer and main only add faults.

#include "check/judge/check.h"
#include "check/report/report_formats.h"

#include <bitset>
#include <cstddef>
#include <vector>

namespace check {

inline constexpr int EXIT_OK = 0;
inline constexpr int EXIT_PROBLEMS = 1;     // errors or warnings were found
inline constexpr int EXIT_UNREACHABLE = 2;  // a page could not be fetched
inline constexpr int EXIT_USAGE = 64;       // sysexits' EX_USAGE
inline constexpr int EXIT_NOINPUT = 66;   // sysexits' EX_NOINPUT: an address list could not be read
inline constexpr int EXIT_SOFTWARE = 70;  // sysexits' EX_SOFTWARE: the check itself broke down
inline constexpr int EXIT_CANTCREAT = 73;  // sysexits' EX_CANTCREAT: a card could not be written
inline constexpr int EXIT_IOERR = 74;      // sysexits' EX_IOERR: the report could not be written

enum class RunFault {
  report_unwritten,  // standard output, --output or --report failed; the run stopped
  checker_failed,    // the check itself broke down
  input_unreadable,  // a list, a sitemap or the baseline could not be read, or too many addresses
  page_unreachable,  // a page that counts could not be fetched
  card_unwritten,    // a card could not be written
  problems_found,    // an error or a warning that counts
};

struct ExitRule {
  RunFault fault;
  int status;
};

// The first rule whose fault happened gives the status: a report that could not be written
// outranks everything, an unreachable page outranks a card that could not be written, which
// outranks problems.
inline constexpr ExitRule EXIT_RULES[] = {
    {RunFault::report_unwritten, EXIT_IOERR},   {RunFault::checker_failed, EXIT_SOFTWARE},
    {RunFault::input_unreadable, EXIT_NOINPUT}, {RunFault::page_unreachable, EXIT_UNREACHABLE},
    {RunFault::card_unwritten, EXIT_CANTCREAT}, {RunFault::problems_found, EXIT_PROBLEMS},
};

// The faults of a run so far.
class RunFaults {
 public:
  RunFaults() = default;
  RunFaults(std::initializer_list<RunFault> faults) {
    for (const RunFault fault : faults)
      add(fault);
  }
  void add(RunFault fault) { set_.set(static_cast<std::size_t>(fault)); }
  bool has(RunFault fault) const { return set_.test(static_cast<std::size_t>(fault)); }
  RunFaults& operator|=(const RunFaults& other) {
    set_ |= other.set_;
    return *this;
  }
  bool operator==(const RunFaults&) const = default;

 private:
  std::bitset<6> set_;
};

// The status for faults by EXIT_RULES (0 for none); 128 + signal when a signal ended the run,
// whatever else happened.
int exit_status(const RunFaults& faults, int signal = 0);

// The faults one report adds with only the problems that count (fresh: one flag per problem,
// true when new; empty means all count).
RunFaults page_faults(const PageReport& report, const Fresh& fresh = {});

// exit_status of the faults of one report, and of reports together.
int exit_status(const PageReport& report, const Fresh& fresh);
int exit_status(const std::vector<PageReport>& reports);

}  // namespace check
