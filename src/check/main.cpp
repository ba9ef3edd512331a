// quorvane-pilot-check: the link preview of pages, judged from a terminal or a CI job.
#include "check/card_module.h"
#include "check/check.h"
#include "check/progress.h"
#include "check/report_formats.h"
#include "check/report_writer.h"
#include "check/sitemap.h"
#include "text/unicode_text.h"

#include "quorvane_version.h"

#include <QCoreApplication>
#include <QImage>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <malloc.h>
#include <unistd.h>

namespace {

constexpr int EXIT_USAGE = 64;      // sysexits' EX_USAGE
constexpr int EXIT_NOINPUT = 66;    // sysexits' EX_NOINPUT: an address list could not be read
constexpr int EXIT_SOFTWARE = 70;   // sysexits' EX_SOFTWARE: the check itself broke down
constexpr int EXIT_CANTCREAT = 73;  // sysexits' EX_CANTCREAT: a card could not be written
constexpr int EXIT_IOERR = 74;      // sysexits' EX_IOERR: the report could not be written
constexpr const char* PROGRAM = "quorvane-pilot-check";

// Pages in flight unless -j says otherwise, and connections one host gets at most.
constexpr int DEFAULT_JOBS = 8;
constexpr int MAX_JOBS = 256;
constexpr int CONNECTIONS_PER_HOST = 4;
// How far past the report being written workers may run, per worker: a slow page early in a long
// list then holds up a bounded number of finished reports (each with its card image), not the
// rest of the list.
constexpr std::size_t AHEAD_PER_JOB = 16;

constexpr const char* HELP = R"(Usage: quorvane-pilot-check [OPTIONS] [URL...]

Fetches each page as Quorvane Pilot does, reads its OpenGraph record, loads its og:image and
reports what would degrade the page's link preview on the social network.

Addresses (in the order given; at least one source):
  URL...             addresses as arguments
  --input FILE       one address a line; blank lines and lines starting with # are skipped;
                     FILE - reads standard input
  --sitemap URL      every page of a sitemap or sitemap index (plain or gzip; an index is
                     followed one level; at most 50,000 addresses and 50 MiB per file)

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
  --card FILE     (or --card=FILE) also render the preview card as the window draws it to the PNG FILE; with
                  several addresses FILE-1.png, FILE-2.png, ... (numbered by the address's
                  position); when FILE is a folder (ends in / or exists) FOLDER/card-1.png, ...;
                  missing folders are created; a page that cannot be fetched gets no card
  --light         render the card and the report in the light theme (default: dark); needs
                  --card or --report
  --no-progress   never show the progress line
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
  error   page_unreachable    the page could not be fetched (network failure, time-out,
                              status 400-599)
  warning no_og_title         no og:title, or an empty one (the <title> fallback is not enough)
  warning no_og_image         no og:image, or an empty one
  error   relative_og_image   og:image is not an absolute http or https address
  error   image_unloadable    the og:image could not be fetched or decoded
  warning image_too_small     the image is narrower or lower than 200 pixels
  warning image_small_card    the image is at least 200x200 but under 600x315: the feed shows
                              it as a small square beside the text, not across the card
  error   image_too_large     the image body is larger than 8 MiB (8388608 bytes)
  warning image_aspect_ratio  width / height is outside 1.60 to 2.20 (the card is 1.91:1)
  warning missing_image_dimensions
                              og:image without og:image:width and og:image:height: the first
                              share may show no image, as the network fetches images later
  warning several_og_images   more than one og:image element (the card shows the last)
  warning og_after_first_mb   some og:* tags appear only after the first 1 MiB of body bytes
  warning og_url_mismatch     og:url differs from the requested address (scheme and host case,
                              a default port, an empty path, dot segments and a fragment are
                              not differences)
  warning og_url_unreachable  the declared og:url fails or redirects when fetched itself
  notice  no_og_type          no og:type (the network assumes "website")
  notice  no_og_description   no og:description, or an empty one

JSON object (keys always present, in this order):
  {"title": str, "description": str, "image": str, "url": str, "requested_url": str,
   "image_status": {"state": "loaded" | "failed" | "none",     (none: no og:image or no page)
                    "width": int | null, "height": int | null,  (the source image's pixels)
                    "bytes": int | null,                         (its body size)
                    "error": str | null,                         (why it failed)
                    "url": str | null,             (where the image was found, after redirects)
                    "format": str | null,          (png, jpeg, gif, webp, avif, bmp, tiff)
                    "content_type": str | null},   (its Content-Type header)
   "problems": [{"code": str, "severity": "error" | "warning" | "notice", "message": str,
                 "new": bool (only with --baseline)}, ...],
   "error": str | null,    (why the page could not be fetched)
   "card": str | null,     (the PNG written for this address)
   "status": int | null,   (the final HTTP status; null when no response came)
   "final_url": str | null,
   "redirects": [{"url": str, "status": int}, ...],  (each hop followed, in order)
   "elapsed_ms": int,      (the page fetch)
   "content_type": str | null,
   "charset": {"name": str, "source": "header" | "bom" | "meta" | "default"} | null}
  title, description, image and url are the record the window would show (untrimmed); url is
  the page's og:url or else the requested address; they are "" when the page was not fetched.
  A password in an address is shown as ***.

Exit status:
  0   every page is fine (notices allowed)
  1   errors or warnings were found
  2   a page could not be fetched (wins over 1)
  64  usage error
  66  an --input file, a sitemap or the --baseline file could not be read (or the baseline
      is not a JSON report)
  70  the checker itself failed (e.g. the card could not be made)
  73  a card could not be written (wins over 1, not over 2)
  74  the report could not be written (standard output, --output or --report failed); the
      run stops
  With --baseline, 1 and 2 come only from new problems.

Progress (checked/total, pages per second, time left, errors and warnings so far) goes to
standard error when it is a terminal, several addresses are checked, the environment variable
CI is not set and --no-progress is not given.
)";

// Where addresses come from, in the order given on the command line.
struct Source {
  enum class Kind { address, file, sitemap } kind;
  std::string value;
};

struct Options {
  check::Format format = check::Format::text;
  std::string output = "-";
  std::optional<std::string> report;
  std::optional<std::string> baseline;
  bool no_progress = false;
  bool light = false;
  int jobs = DEFAULT_JOBS;
  std::optional<std::string> card;
  std::vector<Source> sources;
};

int usage_error(const std::string& message) {
  std::cerr << PROGRAM << ": " << message << "\nTry '" << PROGRAM << " --help'.\n";
  return EXIT_USAGE;
}

// The value of an option given as "--name VALUE" or "--name=VALUE"; nullopt when arg is not it.
std::optional<std::string> option_value(std::string_view arg, std::string_view name, int argc,
                                        char** argv, int& i, bool& missing) {
  if (arg == name) {
    if (i + 1 >= argc) {
      missing = true;
      return std::string();
    }
    return std::string(argv[++i]);
  }
  if (arg.size() > name.size() && arg.substr(0, name.size()) == name && arg[name.size()] == '=')
    return std::string(arg.substr(name.size() + 1));
  return std::nullopt;
}

// The value of -jN, -j N, -j=N, --jobs N or --jobs=N; nullopt when arg is none of them.
std::optional<std::string> jobs_value(std::string_view arg, int argc, char** argv, int& i,
                                      bool& missing) {
  if (arg.size() > 2 && arg.substr(0, 2) == "-j" && arg[2] != '=')
    return std::string(arg.substr(2));
  if (auto value = option_value(arg, "-j", argc, argv, i, missing))
    return value;
  return option_value(arg, "--jobs", argc, argv, i, missing);
}

// Parses argv; returns an exit status when the program should end at once.
std::optional<int> parse(int argc, char** argv, Options& options) {
  bool only_urls = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    bool missing = false;
    if (only_urls || arg.empty() || arg[0] != '-' || arg == "-") {
      const std::string url = text::trim(arg);
      if (url.empty())
        return usage_error("an address is empty");
      options.sources.push_back({Source::Kind::address, url});
    } else if (arg == "--") {
      only_urls = true;
    } else if (arg == "--json") {
      options.format = check::Format::json;
    } else if (arg == "--no-progress") {
      options.no_progress = true;
    } else if (auto format = option_value(arg, "--format", argc, argv, i, missing)) {
      const std::optional<check::Format> named = check::format_named(*format);
      if (missing || !named) {
        std::string names;
        for (const char* name : check::FORMAT_NAMES)
          names += (names.empty() ? "" : ", ") + std::string(name);
        return usage_error("--format needs one of " + names);
      }
      options.format = *named;
    } else if (auto output = option_value(arg, "--output", argc, argv, i, missing)) {
      if (missing || output->empty())
        return usage_error("--output needs a file name");
      options.output = *output;
    } else if (auto report = option_value(arg, "--report", argc, argv, i, missing)) {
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
      options.sources.push_back({Source::Kind::file, *file});
    } else if (auto sitemap = option_value(arg, "--sitemap", argc, argv, i, missing)) {
      if (missing || text::trim(*sitemap).empty())
        return usage_error("--sitemap needs an address");
      options.sources.push_back({Source::Kind::sitemap, text::trim(*sitemap)});
    } else if (auto jobs = jobs_value(arg, argc, argv, i, missing)) {
      char* rest = nullptr;
      errno = 0;
      const long n = missing ? 0 : std::strtol(jobs->c_str(), &rest, 10);
      if (missing || jobs->empty() || *rest != '\0' || errno != 0 || n < 1 || n > MAX_JOBS)
        return usage_error("-j needs a number from 1 to " + std::to_string(MAX_JOBS));
      options.jobs = static_cast<int>(n);
    } else if (arg == "-h" || arg == "--help") {
      std::cout << HELP;
      return 0;
    } else if (arg == "-V" || arg == "--version") {
      std::cout << PROGRAM << ' ' << QP_VERSION << '\n';
      return 0;
    } else {
      return usage_error("unknown option '" + std::string(arg) + "'");
    }
  }
  if (options.sources.empty())
    return usage_error("no address given");
  if (options.light && !options.card && !options.report)
    return usage_error("--light needs --card or --report");
  return std::nullopt;
}

// One address a line; blank lines and # comments skipped. Throws when the file cannot be read.
std::vector<std::string> read_address_list(const std::string& file) {
  std::ifstream opened;
  std::istream* in = &std::cin;
  if (file != "-") {
    opened.open(file);
    if (!opened)
      throw std::runtime_error("cannot read " + file + ": " + std::strerror(errno));
    in = &opened;
  }
  std::vector<std::string> urls;
  for (std::string line; std::getline(*in, line);) {
    const std::string address = text::trim(line);
    if (!address.empty() && address[0] != '#')
      urls.push_back(address);
  }
  if (in->bad())
    throw std::runtime_error("cannot read " + (file == "-" ? std::string("standard input") : file));
  return urls;
}

// Keeps to CONNECTIONS_PER_HOST fetches at once for each host (and port), as a polite crawler
// does, and hands out pages so that workers go on with other hosts while one host is busy.
class HostLimit {
 public:
  class Slot {
   public:
    Slot(HostLimit& limit, std::string host) : limit_(limit), host_(std::move(host)) {}
    ~Slot() { limit_.release(host_); }
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;

   private:
    HostLimit& limit_;
    std::string host_;
  };

  // A connection to host, once one is free.
  std::unique_ptr<Slot> acquire(const std::string& host) {
    std::unique_lock lock(mutex_);
    freed_.wait(lock, [&] { return busy_[host] < CONNECTIONS_PER_HOST; });
    ++busy_[host];
    return std::make_unique<Slot>(*this, host);
  }

  // The first of `hosts` (skipping those already taken) whose host has a free connection,
  // taken together with its connection; nullopt once none is left. Looks a bounded way ahead,
  // so that a long list of one busy host costs little.
  struct Claim {
    std::size_t index;
    std::unique_ptr<Slot> slot;
  };
  // Pages from `before` on wait; call wake() when it grows.
  std::optional<Claim> claim(const std::vector<std::string>& hosts, std::vector<bool>& taken,
                             std::size_t& first_open, const std::atomic<std::size_t>& before,
                             const std::atomic<bool>& stop) {
    constexpr std::size_t LOOK_AHEAD = 4096;
    std::unique_lock lock(mutex_);
    for (;;) {
      while (first_open < hosts.size() && taken[first_open])
        ++first_open;
      if (first_open == hosts.size() || stop)
        return std::nullopt;
      const std::size_t end = std::min({hosts.size(), first_open + LOOK_AHEAD, before.load()});
      for (std::size_t i = first_open; i < end; ++i) {
        if (!taken[i] && busy_[hosts[i]] < CONNECTIONS_PER_HOST) {
          taken[i] = true;
          ++busy_[hosts[i]];
          return Claim{i, std::make_unique<Slot>(*this, hosts[i])};
        }
      }
      freed_.wait(lock);
    }
  }

  // Wakes workers waiting for a page or a connection, e.g. to see that the run stops.
  void wake() {
    { const std::lock_guard lock(mutex_); }
    freed_.notify_all();
  }

  // "host:port" of an address, lower-cased, without user information; the address itself when
  // it has no authority (http_get then refuses it without connecting).
  static std::string host_of(std::string_view url) {
    const std::size_t scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos)
      return std::string(url);
    std::string_view authority = url.substr(scheme_end + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos)
      authority.remove_prefix(at + 1);
    return text::to_lower(authority);
  }

 private:
  void release(const std::string& host) {
    {
      const std::lock_guard lock(mutex_);
      if (--busy_[host] == 0)
        busy_.erase(host);
    }
    freed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable freed_;
  std::map<std::string, int> busy_;
};

// FILE for one address, FILE-N.png (the extension kept when there is one) for several, and
// FOLDER/card-N.png when FILE names a folder.
std::string card_path(const std::string& file, std::size_t index, std::size_t count) {
  const std::string number = "-" + std::to_string(index + 1);
  std::error_code ignored;
  if (file.back() == '/' || std::filesystem::is_directory(file, ignored))
    return file + (file.back() == '/' ? "" : "/") + "card" + number + ".png";
  if (count == 1)
    return file;
  const std::size_t slash = file.find_last_of('/');
  const std::size_t dot = file.find_last_of('.');
  if (dot != std::string::npos && dot > 0 && (slash == std::string::npos || dot > slash + 1))
    return file.substr(0, dot) + number + file.substr(dot);
  return file + number;
}

using Progress = check::ProgressLine;

// What a worker hands to the writer for one address.
struct Finished {
  check::PageReport report;
  QImage card_image;  // the og:image at the card's size, kept only when cards are drawn
};

// Checks the addresses on `jobs` worker threads and hands each result to `write` on the calling
// thread, in the order of the addresses, as soon as it and all before it are done. Each result
// is dropped once written, and workers run at most jobs * AHEAD_PER_JOB addresses past the one
// being written, so memory holds a bounded number of reports whatever the length of the list.
// write returns false to stop the run; the transfers in flight are then abandoned.
class Runner {
 public:
  Runner(const std::vector<std::string>& urls, int jobs, bool keep_images)
      : urls_(urls),
        jobs_(jobs),
        keep_images_(keep_images),
        ahead_(static_cast<std::size_t>(jobs) * AHEAD_PER_JOB),
        claimable_(ahead_),
        taken_(urls.size(), false),
        done_(urls.size()) {
    fetch_options_.cancel = &stop_;
    hosts_of_.reserve(urls.size());
    for (const std::string& url : urls)
      hosts_of_.push_back(HostLimit::host_of(url));
  }

  template <class Write>
  void run(Progress& progress, Write&& write) {
    std::vector<std::thread> workers;
    const std::size_t count = std::min<std::size_t>(static_cast<std::size_t>(jobs_), urls_.size());
    for (std::size_t i = 0; i < count; ++i)
      workers.emplace_back([this] { work(); });
    try {
      for (std::size_t i = 0; i < urls_.size(); ++i) {
        std::unique_ptr<Finished> finished;
        {
          std::unique_lock lock(mutex_);
          ready_.wait(lock, [&] {
            progress.show(finished_count_);
            return done_[i] != nullptr || failure_ != nullptr;
          });
          if (failure_)
            std::rethrow_exception(failure_);
          finished = std::move(done_[i]);
        }
        progress.clear();
        if (!write(i, *finished))
          break;
        claimable_ = i + 1 + ahead_;
        hosts_.wake();
      }
    } catch (...) {
      stop(workers);
      throw;
    }
    stop(workers);
  }

 private:
  void stop(std::vector<std::thread>& workers) {
    stop_ = true;
    hosts_.wake();
    for (std::thread& worker : workers)
      worker.join();
  }

  void work() {
    // The page's own connection was taken with the page; the image and og:url wait for theirs.
    std::unique_ptr<HostLimit::Slot> page_slot;
    const check::Fetch fetch = [&](const std::string& url, const FetchOptions& options) {
      std::unique_ptr<HostLimit::Slot> slot =
          page_slot ? std::move(page_slot) : hosts_.acquire(HostLimit::host_of(url));
      return http_get(url, options);
    };
    for (;;) {
      std::optional<HostLimit::Claim> claim =
          hosts_.claim(hosts_of_, taken_, first_open_, claimable_, stop_);
      if (!claim)
        return;
      const std::size_t i = claim->index;
      page_slot = std::move(claim->slot);
      auto finished = std::make_unique<Finished>();
      try {
        // The card image comes back at the card's size, resampled on this worker: a report
        // waiting for earlier ones holds 640 x 334 pixels, not a full-size photo.
        finished->report = check::check_page(urls_[i], fetch_options_, fetch,
                                             keep_images_ ? &finished->card_image : nullptr);
        page_slot.reset();  // an address refused before any fetch never used it
      } catch (const FetchCancelled&) {
        return;
      } catch (...) {
        const std::lock_guard lock(mutex_);
        failure_ = std::current_exception();
        ready_.notify_all();
        return;
      }
      const std::lock_guard lock(mutex_);
      done_[i] = std::move(finished);
      ++finished_count_;
      ready_.notify_all();
    }
  }

  const std::vector<std::string>& urls_;
  const int jobs_;
  const bool keep_images_;
  const std::size_t ahead_;
  std::atomic<std::size_t> claimable_;  // pages from here on wait for earlier reports
  FetchOptions fetch_options_;
  HostLimit hosts_;
  std::vector<std::string> hosts_of_;
  std::vector<bool> taken_;     // guarded by the host limit's lock
  std::size_t first_open_ = 0;  // likewise
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::condition_variable ready_;
  std::vector<std::unique_ptr<Finished>> done_;
  std::size_t finished_count_ = 0;
  std::exception_ptr failure_;
};

int run(const Options& options, char** argv) {
  std::vector<std::string> urls;
  try {
    for (const Source& source : options.sources) {
      std::vector<std::string> more;
      switch (source.kind) {
        case Source::Kind::address:
          more = {source.value};
          break;
        case Source::Kind::file:
          more = read_address_list(source.value);
          break;
        case Source::Kind::sitemap:
          more = check::sitemap_addresses(source.value, FetchOptions{});
          break;
      }
      urls.insert(urls.end(), std::make_move_iterator(more.begin()),
                  std::make_move_iterator(more.end()));
    }
  } catch (const std::exception& e) {
    std::cerr << PROGRAM << ": " << e.what() << '\n';
    return EXIT_NOINPUT;
  }
  if (urls.empty()) {
    std::cerr << PROGRAM << ": the address list is empty\n";
    return EXIT_NOINPUT;
  }

  check::ReportSettings settings;
  settings.format = options.format;
  settings.output = options.output;
  settings.html = options.report;
  settings.light = options.light;
  if (const char* summary = std::getenv("GITHUB_STEP_SUMMARY"); summary && *summary)
    settings.step_summary = summary;
  if (options.baseline) {
    std::ifstream in(*options.baseline);
    try {
      if (!in)
        throw std::runtime_error(std::strerror(errno));
      settings.baseline = check::Baseline::read(in);
    } catch (const std::exception& e) {
      std::cerr << PROGRAM << ": cannot read the baseline " << *options.baseline << ": " << e.what()
                << '\n';
      return EXIT_NOINPUT;
    }
  }
  std::unique_ptr<check::ReportWriter> writer;
  try {
    writer = std::make_unique<check::ReportWriter>(std::move(settings));
  } catch (const std::exception& e) {
    std::cerr << PROGRAM << ": " << e.what() << '\n';
    return EXIT_IOERR;
  }

  // Qt reads none of our arguments: it gets the program name alone.
  int qt_argc = 1;
  char* qt_argv[] = {argv[0], nullptr};
  std::unique_ptr<QCoreApplication> application;
  std::unique_ptr<CardModule> renderer;
  if (options.card || options.report) {
    // Cards are drawn without a display unless the caller chose a platform.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    try {
      renderer = std::make_unique<CardModule>(&qt_argc, qt_argv, options.light);
    } catch (const std::exception& e) {
      std::cerr << PROGRAM << ": " << e.what() << '\n';
      return EXIT_SOFTWARE;
    }
  } else {
    // Image format plugins are found through the application object.
    application = std::make_unique<QCoreApplication>(qt_argc, qt_argv);
  }

  bool card_failed = false;
  bool output_failed = false;
  Progress progress(
      urls.size() > 1 &&
      check::progress_wanted(isatty(STDERR_FILENO) != 0, std::getenv("CI"), options.no_progress));
  progress.set_total(urls.size(), true);
  Runner runner(urls, options.jobs, renderer != nullptr);
  runner.run(progress, [&](std::size_t i, Finished& finished) {
    const check::PageReport& report = finished.report;
    std::optional<std::string> card;
    if (renderer && !report.fetch_error) {
      const std::string path = options.card
                                   ? card_path(*options.card, i, urls.size())
                                   : check::ReportWriter::report_card_path(*options.report, i);
      bool drawn = false;
      try {
        check::make_parent_folder(path);
        drawn = renderer->render_to_file(report.meta, finished.card_image, path);
      } catch (const std::exception& e) {
        std::cerr << PROGRAM << ": " << e.what() << '\n';
      }
      if (drawn) {
        card = path;
      } else {
        card_failed = true;
        std::cerr << PROGRAM << ": cannot write the card " << path << '\n';
      }
    }
    if (!writer->add(i, report, card)) {
      std::cerr << PROGRAM << ": " << writer->error() << '\n';
      output_failed = true;
      return false;
    }
    const check::RunTotals& totals = writer->totals();
    progress.found(totals.errors, totals.warnings);
    return true;
  });
  if (output_failed)
    return EXIT_IOERR;
  if (!writer->finish()) {
    std::cerr << PROGRAM << ": " << writer->error() << '\n';
    return EXIT_IOERR;
  }
  const int status = writer->status();
  return status != 2 && card_failed ? EXIT_CANTCREAT : status;
}

}  // namespace

int main(int argc, char** argv) {
  // Every page and image body is a few megabytes that are freed soon after. Served from the heap
  // (not mapped and unmapped each time) they are reused without faulting fresh pages in, which
  // was a quarter of the checker's time on image-heavy runs. Memory stays bounded by the pages
  // in flight.
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  Options options;
  if (const std::optional<int> status = parse(argc, argv, options))
    return *status;
  try {
    return run(options, argv);
  } catch (const std::exception& e) {
    std::cerr << PROGRAM << ": " << e.what() << '\n';
    return EXIT_SOFTWARE;
  }
}
