#include "check/cli/help.h"

#include "check/judge/report_fields.h"

#include "check/judge/problems.h"
#include "check/report/exit_status.h"
#include "check/report/report_formats.h"
#include "check/run/runner.h"
#include "preview/net/fetch_limits.h"
#include "preview/net/retry.h"

#include <chrono>
#include <cmath>
#include <csignal>
#include <string>
#include <utility>

namespace check::cli {

namespace {

constexpr std::string_view ABOUT = R"(Usage: quorvane-pilot-check [OPTIONS] [URL...]

Fetches each page as Quorvane Pilot does, reads its OpenGraph record, loads its og:image and
reports what would degrade the page's link preview on the social network.

Addresses (in the order given; at least one source). Each address is checked once, at its
first place in any source (the same characters; arguments, lists and sitemaps alike), and a run
checks at most {MAX_ADDRESSES_PER_RUN} different addresses. Pages are checked while lists and
sitemaps are still being read.
)";

constexpr std::string_view OPTIONS_HEAD = "\nOptions:\n";

constexpr std::string_view FORMATS_AND_PROBLEMS_HEAD = R"(
Formats (--format F):
  text      for people, one block per address
  json      one JSON object per address, one per line (schema below)
  junit     JUnit XML: one testsuite, one testcase per address; errors and warnings
            as its failure, an unreachable page as its error, notices in its output
  github    GitHub workflow commands, one annotation per problem; a Markdown summary
            is also appended to the file GITHUB_STEP_SUMMARY names
  markdown  a table of the addresses, titles, image sizes and problems, and a summary

Problems (severity code: when). Errors and warnings make the exit status 1, notices do not:
)";

// The JSON object's schema comes from the report's one field table.
std::string json_schema() {
  return "\nJSON object (keys always present, in this order):\n" + check::report_schema() +
         R"(  title, description, image and url are the record the window would show (untrimmed); url is
  the page's og:url or else the requested address; they are "" when the page was not fetched.
  A password in an address is shown as ***.

Exit status:
)";
}

constexpr std::string_view EXIT_TAIL =
    R"(  When several apply, the run ends with the first of {EXIT_PRECEDENCE}; a signal
  outranks them all. With --baseline, 1 and 2 come only from new problems (and from
  a sitemap that could not be read).

Progress (checked/total, pages per second, time left, errors and warnings so far; the total
with + while addresses are still being read) goes to standard error when it is a terminal, a
list, a sitemap or several addresses are checked, the environment variable CI is not set and
--no-progress is not given. It is cut to the terminal's width; with TERM=dumb it is redrawn
without escape sequences.
)";

constexpr ExitStatusHelp EXIT_STATUSES[] = {
    {EXIT_OK, "every page is fine (notices allowed)"},
    {EXIT_PROBLEMS, "errors or warnings were found"},
    {EXIT_UNREACHABLE,
     "a page, or a sitemap an index or robots.txt lists, could not be fetched or read\n"
     "(wins over 1)"},
    {EXIT_USAGE,
     "usage error, among them two outputs of the run (--output, --report, a card, the --cache\n"
     "file, the step summary) naming one file; told before anything is fetched"},
    {EXIT_NOINPUT,
     "an --input file, a sitemap or the --baseline file could not be read (or the baseline\n"
     "is not a JSON report), or the run would check more than {MAX_ADDRESSES_PER_RUN}\n"
     "addresses (after the reports of the addresses before the fault), or the --cache file\n"
     "is not a usable cache (before any check)"},
    {EXIT_SOFTWARE, "the checker itself failed (e.g. the card could not be made)"},
    {EXIT_CANTCREAT,
     "a card could not be written (wins over 1, not over 2), or the --cache file cannot\n"
     "be made or written where it is (before any check)"},
    {EXIT_IOERR,
     "the report could not be written (standard output, --output or --report failed); the\n"
     "run stops; an --output or --report that names a folder is told before any check"},
    {128 + SIGHUP,
     "hung up (SIGHUP: the terminal or SSH session was closed), 130 interrupted (SIGINT,\n"
     "Ctrl-C), 143 terminated (SIGTERM): transfers in flight are abandoned, the reports\n"
     "written before stay, nothing more is written, no partial card or report file and no\n"
     "temporary file is left"},
};

std::string grouped(std::uint64_t n) {
  std::string digits = std::to_string(n);
  for (std::size_t at = digits.size(); at > 3; at -= 3)
    digits.insert(at - 3, ",");
  return digits;
}

std::string seconds(std::chrono::milliseconds ms) {
  return std::to_string(ms.count() / 1000);
}

// A bound of an option's range as the option is written: plain digits, or a duration in its
// largest whole unit.
std::string bound_text(const OptionRow& opt, std::uint64_t value) {
  if (opt.kind != Kind::duration)
    return std::to_string(value);
  for (const auto& [unit, letter] :
       {std::pair{86'400ull, 'd'}, std::pair{3'600ull, 'h'}, std::pair{60ull, 'm'}}) {
    if (value != 0 && value % unit == 0)
      return std::to_string(value / unit) + letter;
  }
  return std::to_string(value) + "s";
}

void replace_all(std::string& text, std::string_view key, const std::string& value) {
  for (std::size_t at = 0; (at = text.find(key, at)) != std::string::npos; at += value.size())
    text.replace(at, key.size(), value);
}

// label, then text's lines from `column` on: the first on label's line when at least `gap`
// columns are left between them, else on a line of its own.
std::string labelled(std::string label, std::size_t column, std::size_t gap,
                     const std::string& text) {
  std::string out;
  if (label.size() + gap > column) {
    out += label + "\n";
    label.clear();
  }
  label.resize(column, ' ');
  for (std::size_t at = 0; at <= text.size();) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos)
      end = text.size();
    out += label + text.substr(at, end - at) + "\n";
    label.assign(column, ' ');
    at = end + 1;
  }
  return out;
}

}  // namespace

std::string filled(std::string_view text, const OptionRow* opt) {
  std::string out(text);
  if (out.find('{') == std::string::npos)
    return out;
  std::string formats;
  for (const char* name : check::FORMAT_NAMES)
    formats += (formats.empty() ? "" : ", ") + std::string(name);
  std::string precedence;
  for (const check::ExitRule& rule : check::EXIT_RULES)
    precedence += (precedence.empty() ? "" : ", ") + std::to_string(rule.status);
  const std::pair<std::string_view, std::string> values[] = {
      {"{MAX_ADDRESSES_PER_RUN}", grouped(check::MAX_ADDRESSES_PER_RUN)},
      {"{DEFAULT_JOBS}", std::to_string(DEFAULT_JOBS)},
      {"{CONNECTIONS_PER_HOST}", std::to_string(check::CONNECTIONS_PER_HOST)},
      {"{DEFAULT_RETRIES}", std::to_string(preview::DEFAULT_RETRIES)},
      {"{MAX_RETRY_AFTER}", seconds(preview::MAX_RETRY_AFTER)},
      {"{BACKOFF_BASE}", seconds(preview::BACKOFF_BASE)},
      {"{BACKOFF_JITTER}", std::to_string(std::lround(preview::BACKOFF_JITTER * 100))},
      {"{BACKOFF_CAP}", seconds(preview::BACKOFF_CAP)},
      {"{USER_AGENT}", preview::USER_AGENT},
      {"{FORMATS}", formats},
      {"{EXIT_PRECEDENCE}", precedence},
  };
  for (const auto& [key, value] : values)
    replace_all(out, key, value);
  if (opt != nullptr) {
    replace_all(out, "{LOW}", bound_text(*opt, opt->range.low));
    replace_all(out, "{HIGH}", bound_text(*opt, opt->range.high));
  }
  return out;
}

std::string options_help(Section section) {
  const std::size_t column = section == Section::addresses ? ADDRESSES_COLUMN : OPTIONS_COLUMN;
  std::string out;
  for (const OptionRow& opt : option_table()) {
    if (opt.section == section)
      out += labelled("  " + synopsis(opt), column, 2, filled(opt.help, &opt));
  }
  return out;
}

std::span<const ExitStatusHelp> exit_status_table() {
  return EXIT_STATUSES;
}

std::string exit_status_help() {
  std::string out;
  for (const ExitStatusHelp& row : EXIT_STATUSES)
    out += labelled("  " + std::to_string(row.status), 6, 1, filled(row.text));
  return out;
}

std::string help_text() {
  return filled(ABOUT) + options_help(Section::addresses) + std::string(OPTIONS_HEAD) +
         options_help(Section::options) + std::string(FORMATS_AND_PROBLEMS_HEAD) +
         check::problems_help() + json_schema() + exit_status_help() + filled(EXIT_TAIL);
}

}  // namespace check::cli
