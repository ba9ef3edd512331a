/*
 * Turns the command line into an Options value and checks, before the run goes on, the places it
 * would write to. Both rest on one static table whose rows pair an option's help lines with the
 * kind, range and setter that read it. parse looks an argument up there, read_value checks its
 * text by kind and range, and the row's setter stores the value or refuses it; the first refusal
 * ends parsing with a usage error. output_fault then compares the output files by device and
 * inode, or by resolved path, and tests them against the card names. It has to come after parse,
 * since the card naming reads the first source and parse is what makes sure there is one.
 */
#include "check/cli/options.h"

#include "check/cli/help.h"
#include "check/report/exit_status.h"
#include "check/report/report_writer.h"
#include "check/run/cache.h"
#include "text/ascii.h"
#include "text/unicode_text.h"

#include "quorvane_version.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace check::cli {

namespace {

namespace fs = std::filesystem;

// Whether line is "Name: value" with a token for a name (RFC 9110) and no line break or NUL in
// the value.
bool is_header_line(std::string_view line) {
  const std::size_t colon = line.find(':');
  // The first colon ends the name, so a value may hold more of them ("X-A: b:c" has the value "
  // b:c"). A colon at 0 would leave the name empty, which a token cannot be.
  if (colon == 0 || colon == std::string_view::npos)
    return false;
  // A blank is not a token character, so "Name : value" is refused here.
  for (const char c : line.substr(0, colon)) {
    const bool token = text::ascii::is_alpha(c) || (c >= '0' && c <= '9') ||
                       std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    if (!token)
      return false;
  }
  // The explicit length 3 keeps the NUL in the set; built from the bare literal, the view would
  // end before it. A line that ends at its colon passes, with an empty value.
  return line.substr(colon + 1).find_first_of(std::string_view("\r\n\0", 3)) ==
         std::string_view::npos;
}

// Shared by setters that fill an optional file field: they store the result and return
// has_value(), so an empty name becomes a refusal.
std::optional<std::string> file_name(std::string_view value) {
  if (value.empty())
    return std::nullopt;
  return std::string(value);
}

// Rows whose setter is null are for --help alone and look_up passes over them. The setters capture
// nothing, which lets them be plain function pointers. When an option is repeated, most setters
// overwrite and the last one wins, while --input, --sitemap and --header append.
const OptionRow OPTIONS[] = {
    {Section::addresses, "URL...", 0, "", "addresses as arguments", Kind::text, {}, "", nullptr},
    {Section::addresses,
     "--input",
     0,
     "FILE",
     "one address a line; blank lines and lines starting with # are skipped, as is\n"
     "a UTF-8 byte-order mark; FILE - reads standard input",
     Kind::text,
     {},
     "a file name (- for standard input)",
     [](Options& o, const Value& v) {
       // This also catches an option given as the last argument with no value, since parse hands
       // that on as empty text.
       if (v.text.empty())
         return false;
       // Files, sitemaps and plain addresses share this one list, in command-line order. Nothing
       // is opened here, and "-" is stored like any other name.
       o.sources.push_back({check::Source::Kind::file, std::string(v.text)});
       return true;
     }},
    {Section::addresses,
     "--sitemap",
     0,
     "URL",
     "every page of what a site lists for crawlers, told by the content, never\n"
     "by the name or Content-Type: an XML sitemap or sitemap index, a text file\n"
     "of one address a line, an RSS, RDF or Atom feed (each item's link; an\n"
     "Atom entry's alternate one), or a robots.txt, whose Sitemap: lines are each\n"
     "read as if given (plain or gzip; an index is followed one level, a sitemap\n"
     "listed twice read once; at most 50,000 addresses and 50 MiB per file; only\n"
     "the <loc> of each <url> is a page, not those of images, videos or\n"
     "alternate languages; XML with a <!DOCTYPE> is refused; XML that is not\n"
     "well-formed is read up to the fault, with a note on standard error; a\n"
     "sitemap an index or robots.txt lists that cannot be read is named on\n"
     "standard error, the others are still read, and the run ends with 2)",
     Kind::text,
     {},
     "an address",
     [](Options& o, const Value& v) {
       // Trimmed before the test, so that a value of blanks alone counts as empty.
       const std::string url = text::trim(v.text);
       if (url.empty())
         return false;
       o.sources.push_back({check::Source::Kind::sitemap, url});
       return true;
     }},
    {Section::options,
     "--jobs",
     'j',
     "N",
     "check up to N pages (and their images) at once (default {DEFAULT_JOBS}, {LOW} to {HIGH}),\n"
     "with at most {CONNECTIONS_PER_HOST} connections to one host, kept open for its next\n"
     "requests; reports still come in the order of the addresses",
     Kind::number,
     {1, MAX_JOBS},
     "a whole number from {LOW} to {HIGH}",
     [](Options& o, const Value& v) {
       // The row's range, 1 to 256, has been applied by read_value, so the narrowing to int loses
       // nothing.
       o.jobs = static_cast<int>(v.number);
       return true;
     }},
    {Section::options,
     "--format",
     0,
     "F",
     "the report's format: text (default), json, junit, github or markdown\n"
     "(see Formats below)",
     Kind::text,
     {},
     "one of {FORMATS}",
     [](Options& o, const Value& v) {
       // The accepted names are those format_named knows; an unknown one leaves the format as it
       // was.
       const std::optional<check::Format> named = check::format_named(v.text);
       if (!named)
         return false;
       o.format = *named;
       return true;
     }},
    {Section::options,
     "--json",
     0,
     "",
     "the same as --format json",
     Kind::flag,
     {},
     "",
     [](Options& o, const Value&) {
       // Writes the same field as --format, so the later of the two wins: "--json --format text"
       // reports as text.
       o.format = check::Format::json;
       return true;
     }},
    {Section::options,
     "--output",
     'o',
     "FILE",
     "write the report to FILE (whole or not at all: an old FILE stays when the\n"
     "run fails) instead of standard output; FILE may be the --baseline file, but\n"
     "neither a folder nor a file another output of the run names",
     Kind::text,
     {},
     "a file name",
     [](Options& o, const Value& v) {
       if (v.text.empty())
         return false;
       o.output = std::string(v.text);
       return true;
     }},
    {Section::options,
     "--report",
     0,
     "FILE",
     "also write a self-contained HTML page with each address's card, facts and\n"
     "problems, filters by severity and a search; cards go to FILE-cards/ beside it\n"
     "(or to the --card place)",
     Kind::text,
     {},
     "a file name",
     [](Options& o, const Value& v) {
       // A trailing slash can only name a folder, and the page has to be a file. An existing
       // folder given without the slash is found later, by output_fault.
       if (v.text.empty() || v.text.back() == '/')
         return false;
       o.report = std::string(v.text);
       return true;
     }},
    {Section::options,
     "--baseline",
     0,
     "FILE",
     "an earlier --format json report: problems it already had (same address,\n"
     "same code) are known; only new ones count for the exit status and the CI\n"
     "formats, JSON marks each problem \"new\": true or false, and the summaries say\n"
     "how many were fixed since",
     Kind::text,
     {},
     "a file name",
     [](Options& o, const Value& v) {
       o.baseline = file_name(v.text);
       return o.baseline.has_value();
     }},
    {Section::options,
     "--card",
     0,
     "FILE",
     "(or --card=FILE) also render the preview card as the window draws it to the\n"
     "PNG FILE when the only source is one URL argument; otherwise FILE-1.png,\n"
     "FILE-2.png, ... (numbered by the address's position); when FILE is a folder\n"
     "(ends in / or exists) FOLDER/card-1.png, ...; missing folders are created; a\n"
     "page that cannot be fetched gets no card; a card is written whole or not at\n"
     "all (an earlier file stays as it was)",
     Kind::text,
     {},
     "a file name",
     [](Options& o, const Value& v) {
       // Unlike --report, a trailing slash is accepted: a folder is a valid place for cards.
       o.card = file_name(v.text);
       return o.card.has_value();
     }},
    {Section::options,
     "--cache",
     0,
     "FILE",
     "keep what each page and image answered (its ETag and Last-Modified, the\n"
     "record and facts read from it) in the SQLite file FILE, made when missing; a\n"
     "later run asks the server whether each has changed and, when it answers 304\n"
     "Not Modified, reports from the kept answer without downloading the body (an\n"
     "image is fetched whole when a card needs its pixels); a file that is not such\n"
     "a cache is refused (66) and left as it is, a FILE that cannot be made or\n"
     "written where it is (a read-only folder or file) is refused (73), both before\n"
     "any check; checkers sharing FILE wait for one another's writes; a store that\n"
     "fails is reported and the run goes on",
     Kind::text,
     {},
     "a file name",
     [](Options& o, const Value& v) {
       o.cache = file_name(v.text);
       return o.cache.has_value();
     }},
    {Section::options,
     "--max-cache-age",
     0,
     "DURATION",
     "with --cache: what was downloaded longer ago than DURATION (90s, 30m, 12h,\n"
     "7d; at most {HIGH}) is fetched whole again (default: no limit)",
     Kind::duration,
     {0, MAX_CACHE_AGE_SECONDS},
     "a duration from {LOW} to {HIGH}, a whole number and s, m, h or d (e.g. 90s, 30m, 12h, 7d)",
     [](Options& o, const Value& v) {
       // The number is in seconds by now: "12h" arrives as 43200. Zero is a limit too, and differs
       // from the unset optional, which means no limit.
       o.max_cache_age = std::chrono::seconds(static_cast<std::int64_t>(v.number));
       return true;
     }},
    {Section::options,
     "--light",
     0,
     "",
     "render the card and the report in the light theme (default: dark); needs\n"
     "--card or --report",
     Kind::flag,
     {},
     "",
     [](Options& o, const Value&) {
       // That --card or --report is there as well is tested at the end of parse, so the options
       // may come in any order.
       o.light = true;
       return true;
     }},
    {Section::options,
     "--no-progress",
     0,
     "",
     "never show the progress line",
     Kind::flag,
     {},
     "",
     [](Options& o, const Value&) {
       o.no_progress = true;
       return true;
     }},
    {Section::options,
     "--shard",
     0,
     "K/N",
     "check only part K of N ({LOW} <= K <= N <= {HIGH}) of the addresses: those whose\n"
     "64-bit FNV-1a hash of the address in its og:url comparison form, modulo N, is\n"
     "K - 1; N runs with K = 1 to N check every address once, whatever the machine\n"
     "or the list's order; \"index\" and card numbers stay places in the whole list;\n"
     "a part that gets no address reports none and exits 0",
     Kind::part,
     {1, MAX_SHARDS},
     "K/N, two whole numbers with {LOW} <= K <= N <= {HIGH} (e.g. 2/3)",
     [](Options& o, const Value& v) {
       o.shard = v.part;
       return true;
     }},
    {Section::options,
     "--host-interval",
     0,
     "MS",
     "start two requests to one host at least MS milliseconds apart (default 0,\n"
     "at most {HIGH}), every request counted: redirects, retries, images, og:url\n"
     "and sitemaps",
     Kind::number,
     {0, MAX_INTERVAL_MS},
     "a whole number of milliseconds from {LOW} to {HIGH}",
     [](Options& o, const Value& v) {
       // At most 3,600,000 after the range check, so the change to a signed type cannot overflow.
       o.host_interval = std::chrono::milliseconds(static_cast<std::int64_t>(v.number));
       return true;
     }},
    {Section::options,
     "--retries",
     0,
     "N",
     "try a page, image or og:url again up to N times (default {DEFAULT_RETRIES}; 0: never), N at\n"
     "most {HIGH}, when it answers 429 or 503, its connection is reset or it times\n"
     "out: after the server's Retry-After (seconds or an HTTP date, at most {MAX_RETRY_AFTER} s),\n"
     "else after {BACKOFF_BASE} s, doubled on each try (+/- {BACKOFF_JITTER}% at random, at most "
     "{BACKOFF_CAP} s); each\n"
     "try keeps to the host's connections and interval",
     Kind::number,
     {0, MAX_RETRIES},
     "a whole number from {LOW} to {HIGH}",
     [](Options& o, const Value& v) {
       o.retries = static_cast<int>(v.number);
       return true;
     }},
    // The value may be a secret: what is refused is never repeated in a message.
    {Section::options,
     "--header",
     'H',
     "'NAME: VALUE'",
     "send this request header (repeatable) to the host of each page and sitemap,\n"
     "and to a page's image and og:url only on that same host; never to another\n"
     "host, on a redirect neither; NAME is a token, VALUE has no line break; values\n"
     "are never printed",
     Kind::text,
     {},
     "'Name: value', a name of letters, digits and !#$%&'*+-.^_`|~ and a value without a "
     "line break",
     [](Options& o, const Value& v) {
       if (!is_header_line(v.text))
         return false;
       // Kept whole as "Name: value" and appended, so a name given twice is stored twice.
       o.headers.emplace_back(v.text);
       return true;
     }},
    {Section::options,
     "--user-agent",
     0,
     "TEXT",
     "the User-Agent to send instead of the crawler's own, which is\n"
     "{USER_AGENT}",
     Kind::text,
     {},
     "a text without a line break",
     [](Options& o, const Value& v) {
       // The fixed name passes the token test, so what can fail in the joined line is a line break
       // or NUL in the value. Empty text is refused separately, because an empty user_agent stands
       // for the program's own.
       if (v.text.empty() || !is_header_line("User-Agent: " + std::string(v.text)))
         return false;
       o.user_agent = std::string(v.text);
       return true;
     }},
    {Section::options,
     "--help",
     'h',
     "",
     "show this text and exit",
     Kind::flag,
     {},
     "",
     [](Options& o, const Value&) {
       o.help = true;
       return true;
     }},
    {Section::options,
     "--version",
     'V',
     "",
     "show the version and exit",
     Kind::flag,
     {},
     "",
     [](Options& o, const Value&) {
       o.version = true;
       return true;
     }},
    {Section::options,
     "--",
     0,
     "",
     "every later argument is an address",
     Kind::flag,
     {},
     "",
     nullptr},
};

// The value of arg read as opt's kind; nullopt when it is not one or lies outside the range.
std::optional<Value> read_value(const OptionRow& opt, std::string_view text) {
  Value value;
  // A view into argv, not a copy: a setter that keeps the text has to make a string of it.
  value.text = text;
  switch (opt.kind) {
    // No text is refused at this point; for a text option the setter decides.
    case Kind::flag:
    case Kind::text:
      return value;
    case Kind::number: {
      const std::optional<std::uint64_t> n = number_in(text, opt.range);
      if (!n)
        return std::nullopt;
      value.number = *n;
      return value;
    }
    case Kind::duration: {
      // The count is cast to unsigned for the comparison, so a negative one would become huge and
      // fail the upper bound. "7d" is 604,800 seconds, well below the limit of 3,153,600,000.
      const std::optional<std::chrono::seconds> age = check::parse_age(text);
      if (!age || static_cast<std::uint64_t>(age->count()) < opt.range.low ||
          static_cast<std::uint64_t>(age->count()) > opt.range.high)
        return std::nullopt;
      value.number = static_cast<std::uint64_t>(age->count());
      return value;
    }
    case Kind::part: {
      // The low end of the range bounds K and the high end bounds N. Their order is not compared
      // here, so K <= N rests on shard_named.
      const std::optional<check::Shard> part = check::shard_named(text);
      if (!part || part->number < opt.range.low || part->count > opt.range.high)
        return std::nullopt;
      value.part = *part;
      return value;
    }
  }
  // Reached only if kind holds a value outside the enumeration, since every case above returns.
  return std::nullopt;
}

// The option arg names, and the value written into it ("--jobs=4", "-j4"), if any.
struct Named {
  // Points into the static table, so it stays valid; null means that no option has the name.
  const OptionRow* opt = nullptr;
  std::string_view name;  // as given: "--jobs", "-j"
  // Present but empty differs from absent: "--jobs=" has an empty value and is refused, while
  // "--jobs" takes the next argument.
  std::optional<std::string_view> attached;
};

// Needs an argument that starts with '-' and has at least two characters, because the short form
// reads arg[1]. parse sees to that by treating "" and "-" as addresses. The views in the result
// point into arg.
Named look_up(std::string_view arg) {
  Named named;
  if (arg.substr(0, 2) == "--") {
    // Split at the first '=', so the value may hold others: "--input=a=b" names the file "a=b".
    const std::size_t equals = arg.find('=');
    named.name = arg.substr(0, equals);
    if (equals != std::string_view::npos)
      named.attached = arg.substr(equals + 1);
    for (const OptionRow& opt : OPTIONS) {
      // The null test keeps the rows that are only shown from matching: "--=x" gives the name "--"
      // and ends as an unknown option instead of a call through a null setter.
      if (opt.set != nullptr && opt.name == named.name)
        named.opt = &opt;
    }
    return named;
  }
  // A short form: "-j N", "-jN" or "-j=N".
  named.name = arg.substr(0, 2);
  // Whatever follows the letter is its value, so short flags cannot be joined: "-hV" is -h with
  // the value "V", which parse refuses because a flag takes none.
  if (arg.size() > 2)
    named.attached = arg[2] == '=' ? arg.substr(3) : arg.substr(2);
  for (const OptionRow& opt : OPTIONS) {
    // Rows without a short form hold 0 here and are passed over.
    if (opt.set != nullptr && opt.short_name != 0 && arg[1] == opt.short_name)
      named.opt = &opt;
  }
  return named;
}

// The file and inode a name leads to, or the absolute, normalised path it would be made at.
struct FileKey {
  // Either device and inode are filled in, or path is, and the rest keep their defaults. Comparing
  // all the fields therefore never matches an existing file with one still to be made.
  bool exists = false;
  dev_t device = 0;
  ino_t inode = 0;
  std::string path;
  bool operator==(const FileKey&) const = default;
};

FileKey key_of(const std::string& name) {
  FileKey key;
  struct stat status {};
  // stat follows symbolic links, so a link and its target get the same key, as do two hard links
  // to one file.
  if (::stat(name.c_str(), &status) == 0) {
    key.exists = true;
    key.device = status.st_dev;
    key.inode = status.st_ino;
    // path stays empty on purpose: with it filled in, two names of one file would compare as
    // different.
    return key;
  }
  // Not there (yet): follow the links the name passes through, a dangling one at its end too,
  // as creating the file would.
  std::error_code error;
  fs::path path = fs::absolute(name, error);
  // The bound ends the walk through a very long chain of links; the path reached by then is used.
  for (int hops = 0; !error && hops < 40; ++hops) {
    // Resolves the part of the path that exists and keeps the rest, so a dangling link at the end
    // is still there for the next test to see.
    const fs::path resolved = fs::weakly_canonical(path, error);
    if (error)
      break;
    path = resolved;
    if (!fs::is_symlink(fs::symlink_status(path, error)))
      break;
    const fs::path target = fs::read_symlink(path, error);
    if (error)
      break;
    // A relative target counts from the folder of the link: /w/out leading to new/r.json becomes
    // /w/new/r.json, and the next round resolves that.
    path = target.is_absolute() ? target : path.parent_path() / target;
  }
  // An error in the loop leaves the last path reached. If even the absolute path could not be had,
  // the name itself is used, so there is still something to compare.
  key.path = (path.empty() ? fs::path(name) : path).lexically_normal().string();
  return key;
}

// Whether card naming (card_path, or the HTML report's card folder) gives `name` for some
// address: the number in its file name is the only one it could be.
bool names_a_card(const Options& options, const std::string& name) {
  // Without either option there is no card place to compare with.
  if (!options.card && !options.report)
    return false;
  const bool several = several_addresses(options);
  const check::CardPlace place = card_place(options);
  const auto card_for = [&](std::size_t index) { return check::card_path(place, index); };
  // A single address with --card has one card, at index 0, whose file name need not hold a number,
  // so the search below could miss it.
  if (options.card && !several && same_file(card_for(0), name))
    return true;
  // Digits in folder names are left out; the card's number is in the file name.
  const std::string file = fs::path(name).filename().string();
  // Tries each run of digits, as the name may hold several: "a2b-3.png" is compared with the card
  // at index 1, then with the one at index 2. This avoids building the card name of every possible
  // address.
  for (std::size_t at = 0; at < file.size();) {
    const std::size_t start = file.find_first_of("0123456789", at);
    if (start == std::string::npos)
      break;
    std::size_t end = file.find_first_not_of("0123456789", start);
    if (end == std::string::npos)
      end = file.size();
    // The lower bound of 1 refuses "0", so the subtraction below cannot wrap around.
    const std::optional<std::uint64_t> number =
        number_in(std::string_view(file).substr(start, end - start), {1, MAX_ADDRESSES_PER_RUN});
    if (number && same_file(card_for(static_cast<std::size_t>(*number - 1)), name))
      return true;
    // Going on after the whole run guarantees progress and keeps "12" from being tried again as
    // "2".
    at = end;
  }
  return false;
}

// what, and why the last system call failed.
std::string failed(const std::string& what) {
  // Reads errno, so it must be called straight after the system call that failed, before another
  // can change it.
  return what + ": " + std::strerror(errno);
}

}  // namespace

std::span<const OptionRow> option_table() {
  return OPTIONS;
}

std::optional<std::uint64_t> number_in(std::string_view text, Range range) {
  // Both ends of the range are allowed: with 1 to 256, "256" passes and "257" does not.
  // names_a_card uses this as well as the options.
  const std::optional<std::uint64_t> n = text::ascii::decimal(text);
  if (!n || *n < range.low || *n > range.high)
    return std::nullopt;
  return n;
}

std::string synopsis(const OptionRow& opt) {
  // The second test is needed because "--" passes the first one, yet has no argument or short form
  // to show.
  if (opt.name.substr(0, 2) != "--" || opt.name == "--")
    return std::string(opt.name);
  // The blank belongs to the argument, so a flag gets no stray space: "-h, --help".
  const std::string argument = opt.argument.empty() ? "" : " " + std::string(opt.argument);
  std::string out;
  if (opt.short_name != 0)
    out = std::string("-") + opt.short_name + argument + ", ";
  return out + std::string(opt.name) + argument;
}

int usage_error(const std::string& message) {
  // Goes to standard error, so it cannot mix with a report on standard output. The status is
  // returned so that parse can end with this call.
  std::cerr << PROGRAM << ": " << message << "\nTry '" << PROGRAM << " --help'.\n";
  return check::EXIT_USAGE;
}

// options is filled in as the arguments are read, so after a usage error it holds whatever came
// before the fault. An empty result means that the run may go on.
std::optional<int> parse(int argc, char** argv, Options& options) {
  bool only_addresses = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // A lone "-" and an empty argument come this way too; the empty one is then refused. After
    // "--", even "-j" is an address.
    if (only_addresses || arg.empty() || arg[0] != '-' || arg == "-") {
      const std::string url = text::trim(arg);
      if (url.empty())
        return usage_error("an address is empty");
      options.sources.push_back({check::Source::Kind::address, url});
      continue;
    }
    // Handled before the lookup, which would not find it: its row has no setter.
    if (arg == "--") {
      only_addresses = true;
      continue;
    }
    const Named named = look_up(arg);
    if (named.opt == nullptr)
      return usage_error("unknown option '" + std::string(arg) + "'");
    const OptionRow& opt = *named.opt;
    std::string_view text;
    if (opt.kind == Kind::flag) {
      // Even an empty value is refused, as in "--json=".
      if (named.attached)
        return usage_error(std::string(named.name) + " takes no value");
    } else if (named.attached) {
      text = *named.attached;
    } else if (i + 1 < argc) {
      // The next argument is taken whatever it looks like: "--output --json" writes to a file
      // named "--json". This is also how "--input -" gets its value.
      text = argv[++i];
    }  // else missing: refused as an empty value is
    const std::optional<Value> value = read_value(opt, text);
    // The setter runs only once the value has been read, and it cannot be null, since look_up
    // returns no such row.
    if (!value || !opt.set(options, *value))
      return usage_error(std::string(named.name) + " needs " + filled(opt.needs, &opt));
    // Tested after each option rather than at the end, so --help needs no address and later
    // arguments are not looked at: "--help --bogus" prints the help, while "--bogus --help" is a
    // usage error.
    if (options.help) {
      std::cout << help_text();
      return 0;
    }
    if (options.version) {
      std::cout << PROGRAM << ' ' << QP_VERSION << '\n';
      return 0;
    }
  }
  // Checks on combinations wait until all arguments are read. From here on there is at least one
  // source, which several_addresses relies on.
  if (options.sources.empty())
    return usage_error("no address given");
  if (options.light && !options.card && !options.report)
    return usage_error("--light needs --card or --report");
  if (options.max_cache_age && !options.cache)
    return usage_error("--max-cache-age needs --cache");
  return std::nullopt;
}

bool several_addresses(const Options& options) {
  // sources must not be empty, as front() is read without a test. A single --input or --sitemap
  // counts as several, even if it turns out to give one address.
  return options.sources.size() > 1 || options.sources.front().kind != check::Source::Kind::address;
}

check::CardPlace card_place(const Options& options) {
  // --card wins when both are given.
  return options.card ? check::CardPlace::card_option(*options.card, several_addresses(options))
                      : check::CardPlace::beside_report(options.report.value_or(""));
}

bool same_file(const std::string& a, const std::string& b) {
  // Looks at the file system on each call, so the answer holds for that moment and can change once
  // a file is made.
  return key_of(a) == key_of(b);
}

// Returns the first fault found: shared names first, then reports that name a folder, then access
// to the cache. Calls several_addresses by way of the card names, so the sources must be filled
// in.
std::optional<OutputFault> output_fault(const Options& options,
                                        const std::optional<std::string>& step_summary) {
  // Every file the run writes but the cards, which are named by number.
  std::vector<std::pair<std::string, std::string>> outputs;  // what, file
  // "-" is standard output, which is not a file and cannot clash with one.
  if (options.output != "-")
    outputs.emplace_back("--output", options.output);
  if (options.report)
    outputs.emplace_back("--report", *options.report);
  if (options.format == check::Format::github && step_summary)
    outputs.emplace_back("the step summary (GITHUB_STEP_SUMMARY)", *step_summary);
  if (options.cache)
    outputs.emplace_back("--cache", *options.cache);
  // Starting j after i compares each pair once and no file with itself.
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    for (std::size_t j = i + 1; j < outputs.size(); ++j) {
      if (same_file(outputs[i].second, outputs[j].second))
        return OutputFault{check::EXIT_USAGE,
                           outputs[i].first + " (" + outputs[i].second + ") and " +
                               outputs[j].first + " (" + outputs[j].second +
                               ") name the same file; each output needs a file of its own"};
    }
    // Cards are tested apart from the list, since how many there will be is not known before the
    // sources are read.
    if (names_a_card(options, outputs[i].second))
      return OutputFault{check::EXIT_USAGE,
                         outputs[i].first + " (" + outputs[i].second +
                             ") names a file a card is written to; each output needs a file of "
                             "its own"};
  }
  // With an error code is_directory answers false instead of throwing, so a path that cannot be
  // looked up is no fault at this step.
  std::error_code ignored;
  for (const auto& [what, file] : outputs) {
    if ((what == "--output" || what == "--report") && fs::is_directory(file, ignored))
      return OutputFault{check::EXIT_IOERR,
                         "cannot write the report to " + file + ": it is a folder"};
  }
  if (options.cache && !fs::is_directory(*options.cache, ignored)) {
    // The cache keeps a journal beside its file: the folder must take new files too.
    const fs::path file = *options.cache;
    // A bare "cache.db" has no parent path, and an empty one cannot be tested, so the current
    // folder is named outright.
    const fs::path folder = file.has_parent_path() ? file.parent_path() : fs::path(".");
    const std::string name = "cannot use the cache " + file.string();
    // Making a file in a folder takes both write and search permission. AT_EACCESS asks for the
    // effective user and group, the ones that count when a file is opened.
    if (::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
      return OutputFault{check::EXIT_CANTCREAT, failed(name + ": its folder")};
    // A cache file that does not exist yet is fine, as the folder will take it; one that exists
    // must be both readable and writable. The second call is the last to run, so errno tells why
    // it failed.
    if (::faccessat(AT_FDCWD, file.c_str(), F_OK, AT_EACCESS) == 0 &&
        ::faccessat(AT_FDCWD, file.c_str(), R_OK | W_OK, AT_EACCESS) != 0)
      return OutputFault{check::EXIT_CANTCREAT, failed(name)};
  }
  return std::nullopt;
}

}  // namespace check::cli
