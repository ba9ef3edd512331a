#pragma once
// --help, the checker's whole manual (the manual page is made from it by help2man): prose around
// three tables, each with one home: the options (options.h), the problems (check/judge/problems.h)
// and the exit statuses (here).

#include "check/cli/options.h"

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace check::cli {

// text with each {KEY} replaced by its value: {MAX_ADDRESSES_PER_RUN}, {DEFAULT_JOBS},
// {DEFAULT_RETRIES}, {MAX_RETRY_AFTER}, {BACKOFF_BASE}, {BACKOFF_JITTER}, {BACKOFF_CAP},
// {USER_AGENT}, {FORMATS}, {EXIT_PRECEDENCE}, and with an option, {LOW} and {HIGH} of its range.
std::string filled(std::string_view text, const OptionRow* opt = nullptr);

// Where the explanations of a section's options begin.
inline constexpr std::size_t ADDRESSES_COLUMN = 21;
inline constexpr std::size_t OPTIONS_COLUMN = 18;

// A section's options in table order: the synopsis two columns in, the explanation from the
// section's column on, on the synopsis's line when two spaces are left between them, else on the
// next.
std::string options_help(Section section);

struct ExitStatusHelp {
  int status;
  std::string_view text;  // one line per '\n', {KEY}s filled in
};

// Every status the checker ends with, in the order --help lists them.
std::span<const ExitStatusHelp> exit_status_table();

// The rows of exit_status_table: the status two columns in, its explanation from column 6.
std::string exit_status_help();

// The whole of --help.
std::string help_text();

}  // namespace check::cli
