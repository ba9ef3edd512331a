// quorvane-pilot-check: the link preview of pages, judged from a terminal or a CI job.
#include "app/app.h"
#include "app/dispatch.h"
#include "check/card.h"
#include "check/check.h"
#include "text/unicode_text.h"

#include <QCoreApplication>
#include <QImage>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

namespace {

constexpr int EXIT_USAGE = 64;      // sysexits' EX_USAGE
constexpr int EXIT_SOFTWARE = 70;   // sysexits' EX_SOFTWARE: the check itself broke down
constexpr int EXIT_CANTCREAT = 73;  // sysexits' EX_CANTCREAT: a card could not be written
constexpr const char* PROGRAM = "quorvane-pilot-check";

constexpr const char* HELP = R"(Usage: quorvane-pilot-check [OPTIONS] URL...

Fetches each page as Quorvane Pilot does, reads its OpenGraph record, loads its og:image and
reports what would degrade the page's link preview on the social network.

Options:
  --json          one JSON object per address, one per line (schema below)
  --card FILE     (or --card=FILE) also render the preview card as the window draws it to the PNG FILE; with
                  several addresses FILE-1.png, FILE-2.png, ... (numbered by the address's
                  position; a page that cannot be fetched gets no card)
  --light         render the card in the light theme (default: dark); needs --card
  -h, --help      show this text and exit
  -V, --version   show the version and exit
  --              every later argument is an address

Problems (code: when):
  page_unreachable    the page could not be fetched (network failure, time-out, status 400-599)
  no_og_title         no og:title, or an empty one (the <title> fallback is not enough)
  no_og_image         no og:image, or an empty one
  relative_og_image   og:image is not an absolute http or https address
  image_unloadable    the og:image could not be fetched or decoded
  image_too_small     the image is narrower or lower than 200 pixels
  image_too_large     the image body is larger than 8 MiB (8388608 bytes)
  image_aspect_ratio  width / height is outside 1.60 to 2.20 (the card is 1.91:1)
  og_after_first_mb   some og:* tags appear only after the first 1 MiB of body bytes
  og_url_mismatch     og:url differs from the requested address (scheme and host case, a
                      default port and an empty path are not differences)

JSON object (keys always present, in this order):
  {"title": str, "description": str, "image": str, "url": str, "requested_url": str,
   "image_status": {"state": "loaded" | "failed" | "none",     (none: no og:image or no page)
                    "width": int | null, "height": int | null,  (the source image's pixels)
                    "bytes": int | null,                         (its body size)
                    "error": str | null},                        (why it failed)
   "problems": [{"code": str, "message": str}, ...],
   "error": str | null,    (why the page could not be fetched)
   "card": str | null}     (the PNG written for this address)
  title, description, image and url are the record the window would show (untrimmed); url is
  the page's og:url or else the requested address; they are "" when the page was not fetched.

Exit status:
  0   every page is fine
  1   problems were found
  2   a page could not be fetched (wins over 1)
  64  usage error
  70  the checker itself failed (e.g. the card window could not be made)
  73  a card could not be written (wins over 1, not over 2)

Progress goes to standard error when several addresses are checked and it is a terminal.
)";

struct Options {
  bool json = false;
  bool light = false;
  std::optional<std::string> card;
  std::vector<std::string> urls;
};

int usage_error(const std::string& message) {
  std::cerr << PROGRAM << ": " << message << "\nTry '" << PROGRAM << " --help'.\n";
  return EXIT_USAGE;
}

// Parses argv; returns an exit status when the program should end at once.
std::optional<int> parse(int argc, char** argv, Options& options) {
  bool only_urls = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (only_urls || arg.empty() || arg[0] != '-' || arg == "-") {
      const std::string url = text::trim(arg);
      if (url.empty())
        return usage_error("an address is empty");
      options.urls.push_back(url);
    } else if (arg == "--") {
      only_urls = true;
    } else if (arg == "--json") {
      options.json = true;
    } else if (arg == "--light") {
      options.light = true;
    } else if (arg == "--card" || arg.substr(0, 7) == "--card=") {
      std::string file;
      if (arg == "--card") {
        if (i + 1 >= argc)
          return usage_error("--card needs a file name");
        file = argv[++i];
      } else {
        file = std::string(arg.substr(7));
      }
      if (file.empty())
        return usage_error("--card needs a file name");
      options.card = file;
    } else if (arg == "-h" || arg == "--help") {
      std::cout << HELP;
      return 0;
    } else if (arg == "-V" || arg == "--version") {
      std::cout << PROGRAM << ' ' << APP_VERSION << '\n';
      return 0;
    } else {
      return usage_error("unknown option '" + std::string(arg) + "'");
    }
  }
  if (options.urls.empty())
    return usage_error("no address given");
  if (options.light && !options.card)
    return usage_error("--light needs --card");
  return std::nullopt;
}

// FILE for one address, FILE-N.png (the extension kept when there is one) for several.
std::string card_path(const std::string& file, std::size_t index, std::size_t count) {
  if (count == 1)
    return file;
  const std::string number = "-" + std::to_string(index + 1);
  const std::size_t slash = file.find_last_of('/');
  const std::size_t dot = file.find_last_of('.');
  if (dot != std::string::npos && dot > 0 && (slash == std::string::npos || dot > slash + 1))
    return file.substr(0, dot) + number + file.substr(dot);
  return file + number;
}

class Progress {
 public:
  Progress(std::size_t total) : total_(total), shown_(total > 1 && isatty(STDERR_FILENO) != 0) {}
  ~Progress() { clear(); }
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  void step(std::size_t index, const std::string& url) {
    if (!shown_)
      return;
    // One line, rewritten in place; the address is cut so that it never wraps.
    std::string shown = url.substr(0, 60);
    for (char& c : shown) {
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
        c = '?';
    }
    std::fprintf(stderr, "\r\033[Kchecking %zu/%zu: %s", index + 1, total_, shown.c_str());
    std::fflush(stderr);
  }

  // Wipes the line before a report is written, which may go to the same terminal.
  void clear() {
    if (!shown_)
      return;
    std::fputs("\r\033[K", stderr);
    std::fflush(stderr);
  }

 private:
  std::size_t total_;
  bool shown_;
};

int run(const Options& options, int argc, char** argv) {
  std::unique_ptr<QCoreApplication> application;
  std::unique_ptr<CardRenderer> renderer;
  // Qt reads none of our arguments: it gets the program name alone.
  int qt_argc = 1;
  char* qt_argv[] = {argv[0], nullptr};
  (void)argc;
  if (options.card) {
    // Cards are drawn without a display unless the caller chose a platform.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    application = std::make_unique<PilotApplication>(qt_argc, qt_argv);
    renderer = std::make_unique<CardRenderer>(options.light);
  } else {
    // Image format plugins are found through the application object.
    application = std::make_unique<QCoreApplication>(qt_argc, qt_argv);
  }

  const FetchOptions fetch;
  std::vector<check::PageReport> reports;
  bool card_failed = false;
  Progress progress(options.urls.size());
  for (std::size_t i = 0; i < options.urls.size(); ++i) {
    progress.step(i, options.urls[i]);
    check::PageReport report = check::check_page(options.urls[i], fetch);
    std::optional<std::string> card;
    if (renderer && !report.fetch_error) {
      const std::string path = card_path(*options.card, i, options.urls.size());
      if (renderer->render(report.meta).save(QString::fromStdString(path), "PNG")) {
        card = path;
      } else {
        card_failed = true;
        std::cerr << PROGRAM << ": cannot write the card " << path << '\n';
      }
    }
    progress.clear();
    const std::string out =
        options.json ? check::to_json_line(report, card) + "\n" : check::to_text(report, card);
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
    reports.push_back(std::move(report));
  }
  const int status = check::exit_status(reports);
  return status != 2 && card_failed ? EXIT_CANTCREAT : status;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (const std::optional<int> status = parse(argc, argv, options))
    return *status;
  try {
    return run(options, argc, argv);
  } catch (const std::exception& e) {
    std::cerr << PROGRAM << ": " << e.what() << '\n';
    return EXIT_SOFTWARE;
  }
}
