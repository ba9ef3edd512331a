#pragma once
// The checker's command line. One table names every option: its short form, its argument, its
// lines in --help, how its value is read and what values it allows. The parser and the options
// part of --help (and so the manual page, made from --help) are both made from it, so that what
// is accepted and what is explained cannot drift apart.

#include "check/report/card_paths.h"
#include "check/report/report_formats.h"
#include "check/sources/addresses.h"
#include "preview/net/retry.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace check::cli {

inline constexpr const char* PROGRAM = "quorvane-pilot-check";

// Pages in flight unless -j says otherwise, and the most it may say.
inline constexpr int DEFAULT_JOBS = 8;
inline constexpr int MAX_JOBS = 256;
// An hour between two requests is as slow as a run can sensibly be asked to go.
inline constexpr std::uint64_t MAX_INTERVAL_MS = 3'600'000;
inline constexpr std::uint64_t MAX_RETRIES = 10;
// More parts than a run may check addresses leaves all but a few of them empty.
inline constexpr std::uint64_t MAX_SHARDS = check::MAX_ADDRESSES_PER_RUN;
// A century: beyond it a limit means no limit, and the seconds stay far from any overflow.
inline constexpr std::uint64_t MAX_CACHE_AGE_SECONDS = 36'500ull * 86'400;

struct Options {
  check::Format format = check::Format::text;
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
  std::optional<std::string> card;
  std::vector<check::Source> sources;
  check::Shard shard;
  std::optional<std::string> cache;
  std::optional<std::chrono::seconds> max_cache_age;
  bool help = false;
  bool version = false;
};

// Where an option is explained in --help.
enum class Section { addresses, options };

// How an option's value is read and checked. Every number goes through text::ascii::decimal
// (digits only, no sign, no space, no overflow) and then the option's range.
enum class Kind {
  flag,      // takes no value
  text,      // any text the option's setter accepts
  number,    // a whole number within range
  duration,  // a whole number and s, m, h or d (check::parse_age), within range in seconds
  part,      // K/N (check::shard_named), N within range
};

struct Range {
  std::uint64_t low = 0;
  std::uint64_t high = 0;
};

// A value read and checked as its option's kind says.
struct Value {
  std::string_view text;
  std::uint64_t number = 0;  // number: the number; duration: the seconds
  check::Shard part;
};

struct OptionRow {
  Section section;
  // "--jobs"; "URL..." for the addresses given as arguments and "--" are shown, not looked up.
  std::string_view name;
  char short_name;            // 'j', or 0 for none
  std::string_view argument;  // "N", "FILE"; "" when the option takes no value
  // Its explanation, one line of --help per '\n', with {KEY}s filled in (help.h: filled).
  std::string_view help;
  Kind kind;
  Range range;
  // What the usage error says it needs ("--jobs needs " + this), {KEY}s filled in as in help.
  std::string_view needs;
  // Stores the value; false when the value is refused (the message then says `needs`).
  bool (*set)(Options&, const Value&);
};

// Every option, in the order --help explains them.
std::span<const OptionRow> option_table();

// The number in text (decimal digits only) when it lies within range.
std::optional<std::uint64_t> number_in(std::string_view text, Range range);

// How --help names an option: "-j N, --jobs N", "--format F", "-h, --help", "URL...".
std::string synopsis(const OptionRow& opt);

// Reads argv into options. Returns an exit status when the program should end at once: 0 after
// --help or --version (printed), 64 after a usage error (told on standard error).
std::optional<int> parse(int argc, char** argv, Options& options);

// Prints a usage error and gives its exit status.
int usage_error(const std::string& message);

// Whether the addresses come from more than one argument: then cards are numbered. It is told
// from the sources before any is read, so names never change with a list's length.
bool several_addresses(const Options& options);

// Where the run's cards go (--card, or beside an HTML --report).
check::CardPlace card_place(const Options& options);

// Whether two names are of one file: the same device and inode when both exist, else the same
// absolute path once symbolic links are followed and ".", ".." and repeated slashes are resolved.
bool same_file(const std::string& a, const std::string& b);

// A fault in where the run would write, found before anything is fetched.
struct OutputFault {
  int status;  // 64: two outputs name one file; 74: a report names a folder; 73: --cache
               // cannot be written where it is
  std::string message;
};

// Checks every file the run would write: the report (--output), the HTML report, the cards, the
// step summary (step_summary: where a github-format run appends it, if anywhere) and the cache.
// Reading --baseline and writing the new report to that same file is allowed: the baseline is
// read whole first.
std::optional<OutputFault> output_fault(const Options& options,
                                        const std::optional<std::string>& step_summary);

}  // namespace check::cli
