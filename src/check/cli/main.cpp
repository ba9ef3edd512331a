// quorvane-pilot-check: the link preview of pages, judged from a terminal or a CI job.
#include "check/sources/addresses.h"
#include "check/run/cache.h"
#include "check/cli/card_module.h"
#include "check/judge/check.h"
#include "check/judge/report_fields.h"
#include "check/report/exit_status.h"
#include "check/report/progress.h"
#include "check/report/report_formats.h"
#include "check/report/report_writer.h"
#include "preview/net/retry.h"
#include "check/run/runner.h"
#include "check/sources/sitemap.h"
#include "text/ascii.h"
#include "text/unicode_text.h"

#include "quorvane_version.h"

#include <QCoreApplication>
#include <QImage>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

namespace {

using check::EXIT_USAGE;
using check::RunFault;

// Prefix of the messages on standard error and the name printed by --version.
constexpr const char* PROGRAM = "quorvane-pilot-check";

// Pages in flight unless -j says otherwise.
constexpr int DEFAULT_JOBS = 8;
// Upper bound of -j, checked in parse and quoted in its usage message.
constexpr int MAX_JOBS = 256;
// An hour between two requests is as slow as a run can sensibly be asked to go.
constexpr long MAX_INTERVAL_MS = 3'600'000;
// A long, as MAX_INTERVAL_MS is, because number_in takes its bounds as long; parse narrows the
// accepted value to int afterwards.
constexpr long MAX_RETRIES = 10;

// A template for help_text: the {KEY}s are replaced there, the rest is printed as it stands. The
// default of -j and the numbers under "Exit status" are written out here, so a change of
// DEFAULT_JOBS or of a status has to be made in this text too. The raw string ends at the first
// closing parenthesis followed by a double quote, so the text must not contain that pair.
constexpr const char* HELP = R"(Usage: quorvane-pilot-check [OPTIONS] [URL...]

Fetches each page as Quorvane Pilot does, reads its OpenGraph record, loads its og:image and
reports what would degrade the page's link preview on the social network.

Addresses (in the order given; at least one source). Each address is checked once, at its
first place in any source (the same characters; arguments, lists and sitemaps alike), and a run
checks at most {MAX_ADDRESSES_PER_RUN} different addresses. Pages are checked while lists and
sitemaps are still being read.
  URL...             addresses as arguments
  --input FILE       one address a line; blank lines and lines starting with # are skipped, as is
                     a UTF-8 byte-order mark; FILE - reads standard input
  --sitemap URL      every page of what a site lists for crawlers, told by the content, never
                     by the name or Content-Type: an XML sitemap or sitemap index, a text file
                     of one address a line, an RSS, RDF or Atom feed (each item's link; an
                     Atom entry's alternate one), or a robots.txt, whose Sitemap: lines are each
                     read as if given (plain or gzip; an index is followed one level, a sitemap
                     listed twice read once; at most 50,000 addresses and 50 MiB per file; only
                     the <loc> of each <url> is a page, not those of images, videos or
                     alternate languages; XML with a <!DOCTYPE> is refused; XML that is not
                     well-formed is read up to the fault, with a note on standard error; a
                     sitemap an index or robots.txt lists that cannot be read is named on
                     standard error, the others are still read, and the run ends with 2)

Options:
  -j N, --jobs N  check up to N pages (and their images) at once (default 8), with at most 4
                  connections to one host; reports still come in the order of the addresses
  --format F      the report's format: text (default), json, junit, github or markdown
                  (see Formats below)
  --json          the same as --format json
  --output FILE   write the report to FILE (whole or not at all: an old FILE stays when the
                  run fails) instead of standard output
  --report FILE   also write a self-contained HTML page with each address's card, facts and
                  problems, filters by severity and a search; cards go to FILE-cards/ beside it
                  (or to the --card place)
  --baseline FILE
                  an earlier --format json report: problems it already had (same address,
                  same code) are known; only new ones count for the exit status and the CI
                  formats, JSON marks each problem "new": true or false, and the summaries say
                  how many were fixed since
  --card FILE     (or --card=FILE) also render the preview card as the window draws it to the
                  PNG FILE when the only source is one URL argument; otherwise FILE-1.png,
                  FILE-2.png, ... (numbered by the address's position); when FILE is a folder
                  (ends in / or exists) FOLDER/card-1.png, ...; missing folders are created; a
                  page that cannot be fetched gets no card; a card is written whole or not at
                  all (an earlier file stays as it was)
  --cache FILE    keep what each page and image answered (its ETag and Last-Modified, the
                  record and facts read from it) in the SQLite file FILE, made when missing; a
                  later run asks the server whether each has changed and, when it answers 304
                  Not Modified, reports from the kept answer without downloading the body (an
                  image is fetched whole when a card needs its pixels); a file that is not such
                  a cache is refused (66) and left as it is; checkers sharing FILE wait for one
                  another's writes; a store that fails is reported and the run goes on
  --max-cache-age DURATION
                  with --cache: what was downloaded longer ago than DURATION (90s, 30m, 12h,
                  7d) is fetched whole again (default: no limit)
  --light         render the card and the report in the light theme (default: dark); needs
                  --card or --report
  --no-progress   never show the progress line
  --shard K/N     check only part K of N (1 <= K <= N) of the addresses: those whose 64-bit
                  FNV-1a hash of the address in its og:url comparison form, modulo N, is K - 1;
                  N runs with K = 1 to N check every address once, whatever the machine or the
                  list's order; "index" and card numbers stay places in the whole list; a part
                  that gets no address reports none and exits 0
  --host-interval MS
                  start two requests to one host at least MS milliseconds apart (default 0),
                  every request counted: redirects, retries, images, og:url and sitemaps
  --retries N     try a page, image or og:url again up to N times (default {DEFAULT_RETRIES}; 0: never)
                  when it answers 429 or 503, its connection is reset or it times out: after
                  the server's Retry-After (seconds or an HTTP date, at most {MAX_RETRY_AFTER} s), else
                  after {BACKOFF_BASE} s, doubled on each try (+/- {BACKOFF_JITTER}% at random, at most {BACKOFF_CAP} s);
                  each try keeps to the host's connections and interval
  -H 'NAME: VALUE', --header 'NAME: VALUE'
                  send this request header (repeatable) to the host of each page and sitemap,
                  and to a page's image and og:url only on that same host; never to another
                  host, on a redirect neither; NAME is a token, VALUE has no line break; values
                  are never printed
  --user-agent TEXT
                  the User-Agent to send instead of the crawler's own, which is
                  {USER_AGENT}
  -h, --help      show this text and exit
  -V, --version   show the version and exit
  --              every later argument is an address

Formats (--format F):
  text      for people, one block per address
  json      one JSON object per address, one per line (schema below)
  junit     JUnit XML: one testsuite, one testcase per address; errors and warnings
            as its failure, an unreachable page as its error, notices in its output
  github    GitHub workflow commands, one annotation per problem; a Markdown summary
            is also appended to the file GITHUB_STEP_SUMMARY names
  markdown  a table of the addresses, titles, image sizes and problems, and a summary

Problems (severity code: when). Errors and warnings make the exit status 1, notices do not:
{PROBLEMS}

JSON object (keys always present, in this order):
{JSON_SCHEMA}
  title, description, image and url are the record the window would show (untrimmed); url is
  the page's og:url or else the requested address; they are "" when the page was not fetched.
  A password in an address is shown as ***.

Exit status:
  0   every page is fine (notices allowed)
  1   errors or warnings were found
  2   a page, or a sitemap an index or robots.txt lists, could not be fetched or read
      (wins over 1)
  64  usage error
  66  an --input file, a sitemap or the --baseline file could not be read (or the baseline
      is not a JSON report), or the run would check more than {MAX_ADDRESSES_PER_RUN}
      addresses (after the reports of the addresses before the fault), or the --cache file
      is not a usable cache (before any check)
  70  the checker itself failed (e.g. the card could not be made)
  73  a card could not be written (wins over 1, not over 2)
  74  the report could not be written (standard output, --output or --report failed); the
      run stops
  130 interrupted (SIGINT, Ctrl-C), 143 terminated (SIGTERM): transfers in flight are
      abandoned, the reports written before stay, nothing more is written, no partial card
  When several apply, the run ends with the first of {EXIT_PRECEDENCE}; an interruption
  outranks them all. With --baseline, 1 and 2 come only from new problems (and from
  a sitemap that could not be read).

Progress (checked/total, pages per second, time left, errors and warnings so far; the total
with + while addresses are still being read) goes to standard error when it is a terminal, a
list, a sitemap or several addresses are checked, the environment variable CI is not set and
--no-progress is not given.
)";

// What parse gathers from the command line and run then reads without changing it. The initial
// values are the defaults of options that are not given; an optional without a value means that
// the option was absent, which the checks at the end of parse rely on.
struct Options {
  check::Format format = check::Format::text;
  // The default stands for standard output; --output replaces it and is never empty, since parse
  // refuses an empty name.
  std::string output = "-";
  std::optional<std::string> report;
  std::optional<std::string> baseline;
  bool no_progress = false;
  bool light = false;
  int jobs = DEFAULT_JOBS;
  std::chrono::milliseconds host_interval{0};
  int retries = preview::DEFAULT_RETRIES;
  std::vector<std::string> headers;  // "Name: value", checked
  std::string user_agent;            // empty: the program's own
  // May name a file or a folder; card_path decides which when a card is about to be written. Never
  // empty when set, which card_path needs for its look at the last character.
  std::optional<std::string> card;
  // In command-line order, arguments, lists and sitemaps mixed, because that order fixes the place
  // of an address and so its number. Holds at least one entry once parse has returned without a
  // status.
  std::vector<check::Source> sources;
  check::Shard shard;
  std::optional<std::string> cache;
  // Has no value when there is no limit; parse refuses it without --cache.
  std::optional<std::chrono::seconds> max_cache_age;
};

// HELP with the run's limit, the problem table and the exit statuses' order filled in from
// their one definition.
std::string help_text() {
  // Groups the digits in threes from the right. Going leftwards keeps the positions still to come
  // valid, as an insertion moves just what lies behind it. 1234567 has 7 digits: a comma goes in
  // at 4, then at 1, giving 1,234,567. With 100000 the loop ends at 3, so no comma lands in front.
  std::string digits = std::to_string(check::MAX_ADDRESSES_PER_RUN);
  for (std::size_t at = digits.size(); at > 3; at -= 3)
    digits.insert(at - 3, ",");
  // Whole seconds, the remainder cut off: 1500 ms would read as 1. The constants shown in the help
  // should therefore be multiples of 1000 ms.
  const auto seconds = [](std::chrono::milliseconds ms) {
    return std::to_string(ms.count() / 1000);
  };
  // Keys that may stand in several places of HELP. The jitter is a fraction shown as a percentage;
  // lround keeps a product such as 0.29 * 100, which lies just below 29 in binary, from being cut
  // to 28.
  const std::pair<std::string, std::string> values[] = {
      {"{MAX_ADDRESSES_PER_RUN}", digits},
      {"{DEFAULT_RETRIES}", std::to_string(preview::DEFAULT_RETRIES)},
      {"{MAX_RETRY_AFTER}", seconds(preview::MAX_RETRY_AFTER)},
      {"{BACKOFF_BASE}", seconds(preview::BACKOFF_BASE)},
      {"{BACKOFF_JITTER}", std::to_string(std::lround(preview::BACKOFF_JITTER * 100))},
      {"{BACKOFF_CAP}", seconds(preview::BACKOFF_CAP)},
      {"{USER_AGENT}", preview::USER_AGENT},
  };
  std::string text = HELP;
  // Searches from the start again after each replacement until the key is gone, so a value must
  // not contain its own key or the loop would not end.
  for (const auto& [key, value] : values)
    for (std::size_t at; (at = text.find(key)) != std::string::npos;)
      text.replace(at, key.size(), value);
  // The statuses are joined in the order of EXIT_RULES, so the help follows a reordering of that
  // table without an edit here.
  std::string precedence;
  for (const check::ExitRule& rule : check::EXIT_RULES)
    precedence += (precedence.empty() ? "" : ", ") + std::to_string(rule.status);
  const std::string order_key = "{EXIT_PRECEDENCE}";
  // Replaces one occurrence. The key has to be present in HELP: find would otherwise give npos,
  // and replace throws std::out_of_range for such a position.
  text.replace(text.find(order_key), order_key.size(), precedence);
  // The line break belongs to the key, so it disappears with it and the inserted table has to
  // bring its own last one. The same holds for the schema below.
  const std::string problems = "{PROBLEMS}\n";
  text.replace(text.find(problems), problems.size(), check::problems_help());
  const std::string schema = "{JSON_SCHEMA}\n";
  text.replace(text.find(schema), schema.size(), check::report_schema());
  return text;
}

// Returns the status instead of exiting, so that parse can report and leave in one return
// statement; the int becomes the value of its optional result.
int usage_error(const std::string& message) {
  std::cerr << PROGRAM << ": " << message << "\nTry '" << PROGRAM << " --help'.\n";
  return EXIT_USAGE;
}

// The value of an option given as "--name VALUE" or "--name=VALUE"; nullopt when arg is not it.
std::optional<std::string> option_value(std::string_view arg, std::string_view name, int argc,
                                        char** argv, int& i, bool& missing) {
  // The two-argument form. Reading the value moves i onto it, so that the loop in parse doesn't
  // take it for an argument of its own. When the name doesn't match, i and missing stay untouched,
  // which lets parse try one option after another.
  if (arg == name) {
    if (i + 1 >= argc) {
      // An empty string and not nullopt: the option was recognised, so the caller's branch must be
      // entered to print its own message. With nullopt the argument would end up as an unknown
      // option.
      missing = true;
      return std::string();
    }
    // The next argument is taken whatever it looks like, a leading dash included; --input -
    // depends on this.
    return std::string(argv[++i]);
  }
  // The character after the name must be =, so a longer option that merely starts with the same
  // letters doesn't match. What follows the first = is kept whole: --output=a=b gives a=b, and
  // --output= gives an empty string, which the caller has to judge.
  if (arg.size() > name.size() && arg.substr(0, name.size()) == name && arg[name.size()] == '=')
    return std::string(arg.substr(name.size() + 1));
  return std::nullopt;
}

// The number in text when it is all decimal digits and within [low, high].
std::optional<long> number_in(const std::string& text, long low, long high) {
  char* rest = nullptr;
  // strtol reports overflow through errno but never resets it, so a value left by an earlier call
  // would look like a failure here.
  errno = 0;
  const long n = std::strtol(text.c_str(), &rest, 10);
  // strtol by itself would skip leading blanks and accept a sign; asking for a digit first refuses
  // " 5", "+5" and "-5". The test of rest refuses trailing text, as in 10x. Leading zeros pass:
  // 007 is 7. Both bounds are allowed values.
  if (text.empty() || text[0] < '0' || text[0] > '9' || *rest != '\0' || errno != 0 || n < low ||
      n > high)
    return std::nullopt;
  return n;
}

// Whether line is "Name: value" with a token for a name (RFC 9110) and no line break or NUL in
// the value.
bool is_header_line(std::string_view line) {
  const std::size_t colon = line.find(':');
  // Refuses a line without a colon and one with an empty name, such as ": x".
  if (colon == 0 || colon == std::string_view::npos)
    return false;
  // A blank is no token character, so a space between the name and the colon is refused as well.
  // Only the first colon separates; later ones belong to the value.
  for (const char c : line.substr(0, colon)) {
    const bool token = text::ascii::is_alpha(c) || (c >= '0' && c <= '9') ||
                       std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    if (!token)
      return false;
  }
  // The length 3 is given because the set contains a NUL, at which a plain literal would end. A
  // line break in the value would let it start a further header line in the request. An empty
  // value passes.
  return line.substr(colon + 1).find_first_of(std::string_view("\r\n\0", 3)) ==
         std::string_view::npos;
}

// The value of -HVALUE, -H VALUE, --header VALUE or --header=VALUE; nullopt when arg is none.
std::optional<std::string> header_value(std::string_view arg, int argc, char** argv, int& i,
                                        bool& missing) {
  // Everything behind -H belongs to the value, an = too, unlike in jobs_value. Arguments starting
  // with -- don't match, as their second character is a dash. A bare -H has size 2 and goes on to
  // option_value for the next argument.
  if (arg.size() > 2 && arg.substr(0, 2) == "-H")
    return std::string(arg.substr(2));
  if (auto value = option_value(arg, "-H", argc, argv, i, missing))
    return value;
  return option_value(arg, "--header", argc, argv, i, missing);
}

// The value of -jN, -j N, -j=N, --jobs N or --jobs=N; nullopt when arg is none of them.
std::optional<std::string> jobs_value(std::string_view arg, int argc, char** argv, int& i,
                                      bool& missing) {
  // -j8 gives 8 here. -j=8 is left to option_value, which drops the =; taken here, the value would
  // be "=8" and fail as a number.
  if (arg.size() > 2 && arg.substr(0, 2) == "-j" && arg[2] != '=')
    return std::string(arg.substr(2));
  if (auto value = option_value(arg, "-j", argc, argv, i, missing))
    return value;
  return option_value(arg, "--jobs", argc, argv, i, missing);
}

// Parses argv; returns an exit status when the program should end at once.
std::optional<int> parse(int argc, char** argv, Options& options) {
  // Set by -- and never cleared, so that an address starting with a dash can be given after it.
  bool only_urls = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // Fresh for each argument. The chain below enters the first branch that matches, and a branch
    // whose option lacks its value is entered too, with missing set, so each one tests missing
    // before it uses the value.
    bool missing = false;
    // An empty argument comes here to be refused as an empty address and because arg[0] must not
    // be read from it. A lone - counts as an address; standard input is read with --input -.
    if (only_urls || arg.empty() || arg[0] != '-' || arg == "-") {
      const std::string url = text::trim(arg);
      if (url.empty())
        return usage_error("an address is empty");
      options.sources.push_back({check::Source::Kind::address, url});
    } else if (arg == "--") {
      only_urls = true;
    } else if (arg == "--json") {
      options.format = check::Format::json;
    } else if (arg == "--no-progress") {
      options.no_progress = true;
    } else if (auto format = option_value(arg, "--format", argc, argv, i, missing)) {
      // When the value is missing this looks up an empty name, but missing is tested as well, so
      // the outcome is the usage error either way.
      const std::optional<check::Format> named = check::format_named(*format);
      if (missing || !named) {
        // Built from FORMAT_NAMES, so a format added there shows up in the message.
        std::string names;
        for (const char* name : check::FORMAT_NAMES)
          names += (names.empty() ? "" : ", ") + std::string(name);
        return usage_error("--format needs one of " + names);
      }
      // Shares its field with --json: whichever comes last on the command line wins.
      options.format = *named;
    } else if (auto output = option_value(arg, "--output", argc, argv, i, missing)) {
      if (missing || output->empty())
        return usage_error("--output needs a file name");
      options.output = *output;
    } else if (auto report = option_value(arg, "--report", argc, argv, i, missing)) {
      // A trailing slash would name a folder, but the report is one file, and the cards' folder is
      // derived from its name.
      if (missing || report->empty() || report->back() == '/')
        return usage_error("--report needs a file name");
      options.report = *report;
    } else if (auto baseline = option_value(arg, "--baseline", argc, argv, i, missing)) {
      if (missing || baseline->empty())
        return usage_error("--baseline needs a file name");
      options.baseline = *baseline;
    } else if (arg == "--light") {
      options.light = true;
    } else if (auto card = option_value(arg, "--card", argc, argv, i, missing)) {
      if (missing || card->empty())
        return usage_error("--card needs a file name");
      options.card = *card;
    } else if (auto file = option_value(arg, "--input", argc, argv, i, missing)) {
      if (missing || file->empty())
        return usage_error("--input needs a file name (- for standard input)");
      options.sources.push_back({check::Source::Kind::file, *file});
    } else if (auto sitemap = option_value(arg, "--sitemap", argc, argv, i, missing)) {
      // Trimmed for the test and again for the stored address, so a value of blanks alone is
      // refused like a missing one.
      if (missing || text::trim(*sitemap).empty())
        return usage_error("--sitemap needs an address");
      options.sources.push_back({check::Source::Kind::sitemap, text::trim(*sitemap)});
    } else if (auto jobs = jobs_value(arg, argc, argv, i, missing)) {
      char* rest = nullptr;
      errno = 0;
      const long n = missing ? 0 : std::strtol(jobs->c_str(), &rest, 10);
      // The order matters: with a missing value strtol is not called and rest is still null, so
      // missing has to be tested before rest is read. errno catches numbers too large for a long.
      if (missing || jobs->empty() || *rest != '\0' || errno != 0 || n < 1 || n > MAX_JOBS)
        return usage_error("-j needs a number from 1 to " + std::to_string(MAX_JOBS));
      options.jobs = static_cast<int>(n);
    } else if (auto shard = option_value(arg, "--shard", argc, argv, i, missing)) {
      // A missing value and one that shard_named refuses both end as nullopt and share one
      // message.
      const std::optional<check::Shard> named = missing ? std::nullopt : check::shard_named(*shard);
      if (!named)
        return usage_error("--shard needs K/N, two whole numbers with 1 <= K <= N (e.g. 2/3)");
      options.shard = *named;
    } else if (auto interval = option_value(arg, "--host-interval", argc, argv, i, missing)) {
      const std::optional<long> ms =
          missing ? std::nullopt : number_in(*interval, 0, MAX_INTERVAL_MS);
      if (!ms)
        return usage_error("--host-interval needs milliseconds from 0 to " +
                           std::to_string(MAX_INTERVAL_MS));
      options.host_interval = std::chrono::milliseconds(*ms);
    } else if (auto retries = option_value(arg, "--retries", argc, argv, i, missing)) {
      const std::optional<long> n = missing ? std::nullopt : number_in(*retries, 0, MAX_RETRIES);
      if (!n)
        return usage_error("--retries needs a number from 0 to " + std::to_string(MAX_RETRIES));
      // The range check above keeps the number at 10 or below, so the cast loses nothing.
      options.retries = static_cast<int>(*n);
    } else if (auto header = header_value(arg, argc, argv, i, missing)) {
      // The value may be a secret: it is never repeated in a message.
      if (missing || !is_header_line(*header))
        return usage_error(
            "-H needs 'Name: value', a name of letters, digits and !#$%&'*+-.^_`|~ and a value "
            "without a line break");
      // Repeated -H options add up, whereas a repeated option with a single field, such as
      // --output, replaces the earlier value.
      options.headers.push_back(*header);
    } else if (auto agent = option_value(arg, "--user-agent", argc, argv, i, missing)) {
      // The text is put behind a header name to reuse the line-break and NUL check of
      // is_header_line. An empty text is refused because an empty user_agent means the program's
      // own.
      if (missing || agent->empty() || !is_header_line("User-Agent: " + *agent))
        return usage_error("--user-agent needs a text without a line break");
      options.user_agent = *agent;
    } else if (auto cache = option_value(arg, "--cache", argc, argv, i, missing)) {
      if (missing || cache->empty())
        return usage_error("--cache needs a file name");
      options.cache = *cache;
    } else if (auto age = option_value(arg, "--max-cache-age", argc, argv, i, missing)) {
      options.max_cache_age = missing ? std::nullopt : check::parse_age(*age);
      if (!options.max_cache_age)
        return usage_error("--max-cache-age needs a duration such as 90s, 30m, 12h or 7d");
    } else if (arg == "-h" || arg == "--help") {
      // Acts as soon as it is reached: a faulty argument before it is reported instead, and the
      // arguments after it are not looked at. No source is needed, as the check for one comes
      // after the loop.
      std::cout << help_text();
      return 0;
    } else if (arg == "-V" || arg == "--version") {
      std::cout << PROGRAM << ' ' << QP_VERSION << '\n';
      return 0;
    } else {
      return usage_error("unknown option '" + std::string(arg) + "'");
    }
  }
  // These checks compare options with one another, so they wait until the loop has seen the whole
  // command line; the order of the options then doesn't matter.
  if (options.sources.empty())
    return usage_error("no address given");
  if (options.light && !options.card && !options.report)
    return usage_error("--light needs --card or --report");
  if (options.max_cache_age && !options.cache)
    return usage_error("--max-cache-age needs --cache");
  // No status: main goes on to run.
  return std::nullopt;
}

// FILE when the command line names a single address and nothing else, FILE-N.png (the extension
// kept when there is one) otherwise, and FOLDER/card-N.png when FILE names a folder. Whether
// there are several is decided from the sources, before any is read: a list or a sitemap gives
// numbered cards even when it holds one address, so names never change with the list's length.
std::string card_path(const std::string& file, std::size_t index, bool several) {
  // The index counts from 0, the names from 1: index 0 gives -1.
  const std::string number = "-" + std::to_string(index + 1);
  std::error_code ignored;
  // The overload with an error_code makes a missing path count as no folder instead of throwing.
  // With an existing folder out, both out and out/ give out/card-1.png for index 0; the slash is
  // added just when it isn't there.
  if (file.back() == '/' || std::filesystem::is_directory(file, ignored))
    return file + (file.back() == '/' ? "" : "/") + "card" + number + ".png";
  if (!several)
    return file;
  // The last dot starts an extension only when it lies in the file name and isn't its first
  // character. With index 2, cards/a.png becomes cards/a-3.png, while a.b/card becomes a.b/card-3
  // and dir/.png becomes dir/.png-3.
  const std::size_t slash = file.find_last_of('/');
  const std::size_t dot = file.find_last_of('.');
  if (dot != std::string::npos && dot > 0 && (slash == std::string::npos || dot > slash + 1))
    return file.substr(0, dot) + number + file.substr(dot);
  return file + number;
}

// SIGINT and SIGTERM stop the run from a thread that waits for them (sigwait): no work is done
// inside a signal handler. The run then writes nothing more and ends with 128 + the signal.
std::atomic<int> received_signal{0};
// Held while stop() is called and while running is changed, so the signal thread can't reach a
// Runner that run is about to destroy.
std::mutex runner_mutex;
// Points to a local object of run, without owning it; null before the runner exists and after
// forget_runner.
check::Runner* running = nullptr;  // guarded by runner_mutex

// Blocks both signals and starts the thread that waits for them. Call it before anything that may
// start a thread: one started earlier would not have the signals blocked, and a signal delivered
// there would end the process by its default action.
void stop_on_signals() {
  sigset_t stopping;
  sigemptyset(&stopping);
  sigaddset(&stopping, SIGINT);
  sigaddset(&stopping, SIGTERM);
  // Blocked here, before any other thread starts, so that every thread inherits the mask and
  // only the waiting thread takes the signals.
  pthread_sigmask(SIG_BLOCK, &stopping, nullptr);
  // Detached, as it waits for as long as the process lives. The signal set is captured by value
  // because the local one is gone once this function returns.
  std::thread([stopping] {
    for (;;) {
      int signal = 0;
      if (sigwait(&stopping, &signal) != 0)
        continue;
      // The exchange succeeds only while the value is still 0, so the first signal decides the
      // exit status: SIGINT followed by SIGTERM ends with 130.
      int none = 0;
      received_signal.compare_exchange_strong(none, signal);
      // The signal is stored before the lock is taken, and run looks at it after setting running
      // under the same lock. Whichever comes first, one of the two sides calls stop().
      const std::lock_guard lock(runner_mutex);
      if (running)
        running->stop();
    }
  }).detach();
}

// Has to be called on each way out of runner.run, before the runner is destroyed. It waits for a
// stop() that is in progress.
void forget_runner() {
  const std::lock_guard lock(runner_mutex);
  running = nullptr;
}

// Prepares everything that can fail early (addresses, baseline, cache, report, renderer), each
// failure ending with its own status before a page is checked. Then the runner hands finished
// pages to a callback that draws the card, writes the report and stores the answer, and the faults
// gathered on the way become the exit status.
int run(const Options& options, char** argv) {
  stop_on_signals();
  check::AddressSource addresses;
  // Shared between the shard filter and the report callback below: the address source is moved
  // into the runner, while this function still needs the places and their total.
  const auto positions = std::make_shared<check::Positions>();
  // A sitemap an index or robots.txt lists that could not be read hides its pages as an
  // unreachable page hides its record: the run ends as for one.
  std::atomic<bool> sitemap_skipped{false};
  try {
    addresses =
        check::only_shard(check::distinct_addresses(
                              options.sources, preview::http_get,
                              [&sitemap_skipped](check::SitemapLoss loss, const std::string& note) {
                                // A lesser loss gets the note on standard error and leaves the
                                // exit status alone.
                                if (loss == check::SitemapLoss::whole_file)
                                  sitemap_skipped = true;
                                std::cerr << PROGRAM << ": " << note << '\n';
                              }),
                          options.shard, positions);
  } catch (const check::AddressError& e) {
    std::cerr << PROGRAM << ": " << e.what() << '\n';
    return check::exit_status({RunFault::input_unreadable});
  }
  // front() relies on parse having refused an empty list of sources. One list or sitemap counts as
  // several, however many addresses it holds.
  const bool several =
      options.sources.size() > 1 || options.sources.front().kind != check::Source::Kind::address;

  check::ReportSettings settings;
  settings.format = options.format;
  settings.output = options.output;
  settings.html = options.report;
  settings.light = options.light;
  // An empty variable counts as unset.
  if (const char* summary = std::getenv("GITHUB_STEP_SUMMARY"); summary && *summary)
    settings.step_summary = summary;
  if (options.baseline) {
    std::ifstream in(*options.baseline);
    // The failed open is thrown inside the try so that it shares the message and the exit status
    // of a file that can't be parsed as a baseline.
    try {
      if (!in)
        throw std::runtime_error(std::strerror(errno));
      settings.baseline = check::Baseline::read(in);
    } catch (const std::exception& e) {
      std::cerr << PROGRAM << ": cannot read the baseline " << *options.baseline << ": " << e.what()
                << '\n';
      return check::exit_status({RunFault::input_unreadable});
    }
  }
  // Opened before the first check, so that a file that is no cache stops the run at once.
  std::unique_ptr<check::Cache> cache;
  if (options.cache) {
    try {
      cache = std::make_unique<check::Cache>(*options.cache, options.max_cache_age);
    } catch (const check::CacheError& e) {
      std::cerr << PROGRAM << ": " << e.what() << '\n';
      return check::exit_status({RunFault::input_unreadable});
    }
  }
  std::unique_ptr<check::ReportWriter> writer;
  try {
    // settings is moved from here and must not be read below.
    writer = std::make_unique<check::ReportWriter>(std::move(settings));
  } catch (const std::exception& e) {
    std::cerr << PROGRAM << ": " << e.what() << '\n';
    return check::exit_status({RunFault::report_unwritten});
  }

  // Qt reads none of our arguments: it gets the program name alone.
  int qt_argc = 1;
  // Qt keeps referring to argc and argv for as long as the application object lives, so both are
  // declared before the objects that receive them and are destroyed after them.
  char* qt_argv[] = {argv[0], nullptr};
  std::unique_ptr<QCoreApplication> application;
  std::unique_ptr<CardModule> renderer;
  // --report draws cards too, even without --card. From here on a non-null renderer is the sign
  // that cards are wanted.
  if (options.card || options.report) {
    // Cards are drawn without a display unless the caller chose a platform.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    try {
      renderer = std::make_unique<CardModule>(&qt_argc, qt_argv, options.light);
    } catch (const std::exception& e) {
      std::cerr << PROGRAM << ": " << e.what() << '\n';
      return check::exit_status({RunFault::checker_failed});
    }
  } else {
    // Image format plugins are found through the application object.
    application = std::make_unique<QCoreApplication>(qt_argc, qt_argv);
  }

  // Set by the callback during the run and turned into faults or decisions once the run is over.
  bool card_failed = false;
  bool output_failed = false;
  bool cache_failed = false;
  // several comes first: a single address given as an argument shows no progress line, even on a
  // terminal.
  check::ProgressLine progress(
      several &&
      check::progress_wanted(isatty(STDERR_FILENO) != 0, std::getenv("CI"), options.no_progress));
  preview::FetchOptions fetch_options;
  fetch_options.headers = options.headers;
  fetch_options.user_agent = options.user_agent;
  check::Politeness politeness;
  politeness.host_interval = options.host_interval;
  politeness.retry.retries = options.retries;
  check::Runner runner(std::move(addresses), options.jobs, renderer != nullptr, preview::http_get,
                       std::move(fetch_options), std::move(politeness));
  // A null pointer when --cache was not given. The cache stays owned here and is declared before
  // the runner, so it outlives it.
  runner.recall_from(cache.get());
  {
    // A signal that came while running was still null has been recorded but has stopped nothing;
    // the check makes up for that.
    const std::lock_guard lock(runner_mutex);
    running = &runner;
    if (received_signal != 0)
      runner.stop();
  }
  try {
    // The total is passed along on each call because it still grows while lists and sitemaps are
    // being read; read_all tells when it is final.
    const auto show_progress = [&](std::size_t written, std::size_t read, bool read_all) {
      progress.set_total(read, read_all);
      progress.show(written);
    };
    // Called for a finished page; the result says whether the run goes on, and false, returned
    // after a failed report write, ends it. The first argument is ignored because the number comes
    // from positions instead.
    runner.run(show_progress, [&](std::size_t, check::Finished& finished) {
      // Takes the progress line off the terminal before a report or message is printed over it.
      progress.clear();
      // Numbered by the place in the whole list, so that shards never share a number.
      const std::size_t i = positions->take();
      // Set before the report is drawn, written or stored. i counts from 0, the index people see
      // from 1.
      finished.report.index = i + 1;
      const check::PageReport& report = finished.report;
      std::optional<std::string> card;
      // A page that could not be fetched gets no card, and that doesn't count as a card failure.
      if (renderer && !report.fetch_error) {
        // The place given with --card wins over the report's own folder. Without --card the
        // renderer exists because of --report, so options.report has a value here.
        const std::string path = options.card
                                     ? card_path(*options.card, i, several)
                                     : check::ReportWriter::report_card_path(*options.report, i);
        // Stays false both when the renderer returns false and when something throws, so the two
        // failures meet in the one test below; an exception prints its own text first.
        bool drawn = false;
        try {
          check::make_parent_folder(path);
          drawn = renderer->render_to_file(report.meta, finished.card_image, path);
        } catch (const std::exception& e) {
          std::cerr << PROGRAM << ": " << e.what() << '\n';
        }
        if (drawn) {
          // The path is handed to the report just for a card that was drawn; after a failure the
          // page is still reported, without one.
          card = path;
        } else {
          card_failed = true;
          std::cerr << PROGRAM << ": cannot write the card " << path << '\n';
        }
      }
      if (!writer->add(i, report, card)) {
        std::cerr << PROGRAM << ": " << writer->error() << '\n';
        // Remembered so that the writer is not asked to finish the report later on.
        output_failed = true;
        return false;
      }
      // Comes after the report is written, so a failing store can't cost the page its report.
      // After the first failure no more stores are tried and the message appears once.
      if (cache && !cache_failed) {
        // The cache only saves time: a run whose store fails still reports every page.
        try {
          cache->store(report);
        } catch (const check::CacheError& e) {
          progress.clear();
          std::cerr << PROGRAM << ": " << e.what() << "; the run goes on without storing\n";
          cache_failed = true;
        }
      }
      const check::RunTotals& totals = writer->totals();
      progress.found(totals.errors, totals.warnings);
      return true;
    });
  } catch (const check::AddressError& e) {
    // The addresses are read while pages are checked, so a source can fail in the middle of the
    // run. The runner is still alive here, and the signal thread has to let go of it before this
    // function returns.
    forget_runner();
    progress.clear();
    std::cerr << PROGRAM << ": " << e.what() << '\n';
    // The interruption outranks the fault, and the report is left unfinished.
    if (received_signal != 0)
      return check::exit_status({}, received_signal);
    // What was read before the fault is reported whole, then the run fails as unreadable.
    check::RunFaults faults = {RunFault::input_unreadable};
    if (sitemap_skipped)
      faults.add(RunFault::page_unreachable);
    if (card_failed)
      faults.add(RunFault::card_unwritten);
    // After a failed write there is nothing to finish. A failure of finish itself is printed here
    // and reaches the status through the writer's faults, which is why these are read afterwards.
    if (!output_failed && !writer->finish())
      std::cerr << PROGRAM << ": " << writer->error() << '\n';
    faults |= writer->faults();
    return check::exit_status(faults);
  } catch (...) {
    // Without this the signal thread would keep a pointer to a runner that is destroyed when the
    // exception leaves this function.
    forget_runner();
    throw;
  }
  forget_runner();
  // Tested before finish, so an interrupted run writes nothing more and ends with 128 plus the
  // signal: 130 for SIGINT, which is 2.
  if (received_signal != 0)
    return check::exit_status({}, received_signal);
  check::RunFaults faults;
  if (sitemap_skipped)
    faults.add(RunFault::page_unreachable);
  if (card_failed)
    faults.add(RunFault::card_unwritten);
  if (output_failed) {
    // The run stopped at the failed write: nothing more is written.
  } else if (positions->total() == 0) {
    // The total is that of the positions, not the number of pages reported, since a shard that
    // gets no address out of a filled list is no error.
    std::cerr << PROGRAM << ": the address list is empty\n";
    faults.add(RunFault::input_unreadable);
  } else if (!writer->finish()) {
    std::cerr << PROGRAM << ": " << writer->error() << '\n';
  }
  // Read after finish, so that a failure to complete the report counts as well.
  faults |= writer->faults();
  return check::exit_status(faults);
}

}  // namespace

int main(int argc, char** argv) {
  // Every page and image body is a few megabytes that are freed soon after. Served from the heap
  // (not mapped and unmapped each time) they are reused without faulting fresh pages in, which
  // was a quarter of the checker's time on image-heavy runs. Memory stays bounded by the pages
  // in flight.
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  // 256 << 20 is 256 MiB: free gives memory at the top of the heap back to the system only when
  // more than this lies unused there, so the space of one body is kept for the next.
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  Options options;
  // The test asks whether there is a status, not whether it is nonzero: --help and --version
  // return 0 and must end the program too.
  if (const std::optional<int> status = parse(argc, argv, options))
    return *status;
  try {
    // Catches what run doesn't turn into a status itself, including what it rethrows from the
    // runner, so that a failure ends with a message and the checker's own status.
    return run(options, argv);
  } catch (const std::exception& e) {
    std::cerr << PROGRAM << ": " << e.what() << '\n';
    return check::exit_status({RunFault::checker_failed});
  }
}
