// Soak run: thousands of selections in a row through the real window's list box, against local
// servers that answer with a seeded mix of good pages, page failures, slow answers and bad
// images. Every selection's outcome is checked as a user would see it, and memory, file
// descriptors and threads must stay flat.
//
// Usage: soak_selections [SELECTIONS [SEED]]   (QT_QPA_PLATFORM=offscreen; default 2000, 1)
// Exit status: 0 when every outcome was right and nothing grew; 1 otherwise.

#include "app/app.h"
#include "app/dispatch.h"
#include "app/link_list_box.h"
#include "preview/preview_image.h"
#include "support/dialog_catcher.h"
#include "support/local_server.h"
#include "support/test_support.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QImage>
#include <QLabel>
#include <QMessageBox>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QWidget>

#include <dirent.h>
#include <malloc.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

using test_support::LocalServer;
using test_support::RawServer;

namespace {

// What a link's server does; each kind has one outcome the window must show.
enum class Kind {
  good_image,  // page with a PNG or JPEG of random size
  tiny_image,  // 1 x 1 image, enlarged
  redirected,  // a chain of redirects to a page with an image
  no_image,    // page without og:image
  slow_page,   // page answered after a short delay, within the wait limit
  page_404,
  page_500,
  page_timeout,   // server stays silent past the wait limit
  page_trickle,   // one byte at a time: the whole-fetch bound ends it
  redirect_loop,  // past the redirect cap
  page_reset,     // connection reset in the middle of the body
  page_garbage,   // not HTTP at all
  image_404,
  image_corrupt,    // PNG signature, then noise
  image_truncated,  // first half of a JPEG
  image_huge,       // a PNG header declaring 50,000 x 50,000
  image_timeout,
  image_reset,
};

// Kept in step with the enum by hand. Links are made and the final table is printed from this
// list, so a kind left out here is never exercised or reported.
constexpr std::array ALL_KINDS = {
    Kind::good_image,    Kind::tiny_image,    Kind::redirected,      Kind::no_image,
    Kind::slow_page,     Kind::page_404,      Kind::page_500,        Kind::page_timeout,
    Kind::page_trickle,  Kind::redirect_loop, Kind::page_reset,      Kind::page_garbage,
    Kind::image_404,     Kind::image_corrupt, Kind::image_truncated, Kind::image_huge,
    Kind::image_timeout, Kind::image_reset,
};

// These names are more than labels: they form the paths and map keys of the raw server, and
// raw_answer picks its behaviour by comparing prefixes with them. Renaming one means changing both
// places.
const char* kind_name(Kind k) {
  switch (k) {
    case Kind::good_image:
      return "good_image";
    case Kind::tiny_image:
      return "tiny_image";
    case Kind::redirected:
      return "redirected";
    case Kind::no_image:
      return "no_image";
    case Kind::slow_page:
      return "slow_page";
    case Kind::page_404:
      return "page_404";
    case Kind::page_500:
      return "page_500";
    case Kind::page_timeout:
      return "page_timeout";
    case Kind::page_trickle:
      return "page_trickle";
    case Kind::redirect_loop:
      return "redirect_loop";
    case Kind::page_reset:
      return "page_reset";
    case Kind::page_garbage:
      return "page_garbage";
    case Kind::image_404:
      return "image_404";
    case Kind::image_corrupt:
      return "image_corrupt";
    case Kind::image_truncated:
      return "image_truncated";
    case Kind::image_huge:
      return "image_huge";
    case Kind::image_timeout:
      return "image_timeout";
    case Kind::image_reset:
      return "image_reset";
  }
  return "?";
}

enum class Outcome { image_shown, image_empty, page_failed };

const char* outcome_name(Outcome o) {
  switch (o) {
    case Outcome::image_shown:
      return "\"Preview updated.\" with image";
    case Outcome::image_empty:
      return "\"Preview updated.\", empty image area";
    case Outcome::page_failed:
      return "\"Scrape failed.\" + Scrape Error dialog";
  }
  return "?";
}

// A broken image still counts as an updated preview, because the page itself was read. The default
// covers the seven page failures, so a new kind not listed above is expected to fail.
Outcome expected_outcome(Kind k) {
  switch (k) {
    case Kind::good_image:
    case Kind::tiny_image:
    case Kind::redirected:
    case Kind::slow_page:
      return Outcome::image_shown;
    case Kind::no_image:
    case Kind::image_404:
    case Kind::image_corrupt:
    case Kind::image_truncated:
    case Kind::image_huge:
    case Kind::image_timeout:
    case Kind::image_reset:
      return Outcome::image_empty;
    default:
      return Outcome::page_failed;
  }
}

// Limits short enough that the slow kinds fail within a second, long enough that a busy machine
// does not make a good answer late.
constexpr std::chrono::milliseconds CONNECT_TIMEOUT{2000};
// The slow page's 150 ms lies well inside this limit, while the 1500 ms of silence lies beyond
// both this one and the total of 1200 ms.
constexpr std::chrono::milliseconds WAIT_TIMEOUT{600};
constexpr std::chrono::milliseconds TOTAL_TIMEOUT{1200};
constexpr std::chrono::milliseconds SLOW_ANSWER{150};
constexpr std::chrono::milliseconds SILENCE{1500};
// Shorter than the wait limit, so bytes keep arriving in time. A body of over 2,000 bytes would
// need more than 200 seconds at this pace, so the total limit has to end the fetch.
constexpr std::chrono::milliseconds TRICKLE_STEP{100};
// Added to one link of each of the 18 kinds, which makes 22 links, five of them good images.
constexpr int EXTRA_GOOD_LINKS = 4;

// ---- bytes ----------------------------------------------------------------------------------

// A solid image with noise in its top tenth, so that bodies have realistic sizes while the
// middle keeps one colour to check.
QImage test_image(QSize size, QColor colour, std::mt19937& rng) {
  QImage image(size, QImage::Format_RGB888);
  image.fill(colour);
  std::uniform_int_distribution<int> byte(0, 255);
  // For a height of 315 this fills rows 0 to 30. The centre, where the colour is later checked,
  // stays untouched.
  for (int y = 0; y < size.height() / 10; ++y) {
    // The address is taken anew for each row because QImage pads rows to a multiple of four bytes,
    // so they need not follow each other directly.
    uchar* line = image.scanLine(y);
    for (int x = 0; x < size.width() * 3; ++x)
      line[x] = static_cast<uchar>(byte(rng));
  }
  return image;
}

// The CRC-32 that PNG chunks carry, computed bit by bit without a table. The start value and the
// final inversion are both part of the result a decoder compares.
std::uint32_t crc32(const unsigned char* data, std::size_t size) {
  std::uint32_t crc = 0xffffffffu;
  for (std::size_t i = 0; i < size; ++i) {
    crc ^= data[i];
    // When the low bit is set, 0 - 1 wraps to all ones and the polynomial is applied; when it is
    // clear, the mask is zero and only the shift remains.
    for (int bit = 0; bit < 8; ++bit)
      crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// A valid 1 x 1 PNG whose header is rewritten to declare width x height (CRC kept right).
std::string png_declaring(std::uint32_t width, std::uint32_t height) {
  std::string png = test_support::encode_image(QImage(1, 1, QImage::Format_RGB888), "PNG");
  // PNG stores numbers with the highest byte first: 50,000 is 0xC350 and is written as 00 00 C3
  // 50.
  auto put32 = [&png](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
      png[at + static_cast<std::size_t>(i)] = static_cast<char>((v >> (24 - 8 * i)) & 0xff);
  };
  // The signature takes 8 bytes, the chunk length 4 and the type "IHDR" 4, so width begins at 16
  // and height at 20. The CRC at 29 covers the type and 13 data bytes, 17 from offset 12, and must
  // be computed after both sizes are in place.
  put32(16, width);
  put32(20, height);
  put32(29, crc32(reinterpret_cast<const unsigned char*>(png.data()) + 12, 17));
  return png;
}

// The title element differs from og:title, so a card showing the expected title proves that the
// tag was read. An empty image address omits og:image altogether. Values go in unescaped, so they
// must hold no quotes or markup.
std::string html_page(const std::string& title, const std::string& image) {
  return "<!doctype html><html><head><meta charset=utf-8><title>ignored</title>"
         "<meta property=\"og:title\" content=\"" +
         title + "\"><meta property=\"og:description\" content=\"Soak page " + title + "\">" +
         (image.empty() ? "" : "<meta property=\"og:image\" content=\"" + image + "\">") +
         "</head><body><p>" + std::string(2000, 'x') + "</p></body></html>";
}

// ---- one link -------------------------------------------------------------------------------

struct Link {
  int id = 0;
  Kind kind = Kind::good_image;
  // The address the window is given; for a redirected link this is the first hop, not the page.
  std::string url;
  std::string title;
  QColor colour;  // the middle of the card image, when one shows
  bool jpeg = false;
};

// ---- process figures ------------------------------------------------------------------------

struct Figures {
  // The kernel's peak figure does not fall when memory is released, so it also shows a spike that
  // is over by the time of reading.
  long hwm_kb = 0;
  long rss_kb = 0;
  double heap_mib = 0;  // what the program holds from malloc, all arenas, mmapped blocks too
  int threads = 0;
  int fds = 0;
};

Figures read_figures() {
  Figures f;
  std::ifstream status("/proc/self/status");
  std::string key;
  // Each round reads the first word of a line and drops the rest, including the unit after a
  // number. A field that is not found leaves its figure at zero.
  while (status >> key) {
    if (key == "VmHWM:")
      status >> f.hwm_kb;
    else if (key == "VmRSS:")
      status >> f.rss_kb;
    else if (key == "Threads:")
      status >> f.threads;
    status.ignore(1 << 16, '\n');
  }
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (const dirent* entry = ::readdir(dir)) {
      // Leaves out the "." and ".." entries, which are not descriptors.
      if (entry->d_name[0] != '.')
        ++f.fds;
    }
    ::closedir(dir);
    --f.fds;  // the directory being read
  }
  const struct mallinfo2 heap = ::mallinfo2();
  f.heap_mib = static_cast<double>(heap.uordblks + heap.hblkhd) / (1 << 20);
  return f;
}

// Keeps the event loop running while time passes, so that posted work and deferred deletions can
// finish. The short sleep keeps the wait from using a whole core.
void pump(std::chrono::milliseconds duration) {
  const QDeadlineTimer deadline(duration);
  while (!deadline.hasExpired()) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QThread::msleep(5);
  }
}

// Lets server threads finish their connections, then reads the figures once descriptors and
// threads have stopped changing.
Figures settled_figures() {
  Figures last = read_figures();
  int unchanged = 0;
  // Three equal readings in a row are needed, so this takes at least about 0.3 s and at most about
  // 4 s. If the counts are still moving then, the latest reading is returned. Memory is not part
  // of the test, since it may drift for longer.
  for (int i = 0; i < 40 && unchanged < 3; ++i) {
    pump(std::chrono::milliseconds(100));
    const Figures now = read_figures();
    unchanged = now.fds == last.fds && now.threads == last.threads ? unchanged + 1 : 0;
    last = now;
  }
  return last;
}

void print_figures(const char* when, const Figures& f) {
  std::printf(
      "%-16s peak RSS %6.1f MiB  RSS %6.1f MiB  malloc in use %6.1f MiB  fds %3d  "
      "threads %3d\n",
      when, f.hwm_kb / 1024.0, f.rss_kb / 1024.0, f.heap_mib, f.fds, f.threads);
}

// ---- the servers ----------------------------------------------------------------------------

class SoakServers {
 public:
  explicit SoakServers(unsigned seed)
      : rng_(seed), raw_([this](RawServer::Connection& c) { raw_answer(c); }) {}

  // Kinds are shuffled before ids are given out, so the seed decides which id, title and colour a
  // kind gets. Every random choice here draws from one generator, and adding or moving a draw
  // changes what a given seed produces.
  std::vector<Link> make_links() {
    std::vector<Kind> kinds(ALL_KINDS.begin(), ALL_KINDS.end());
    for (int i = 0; i < EXTRA_GOOD_LINKS; ++i)
      kinds.push_back(Kind::good_image);
    std::shuffle(kinds.begin(), kinds.end(), rng_);
    std::vector<Link> links;
    for (Kind kind : kinds) {
      Link link;
      link.id = static_cast<int>(links.size());
      link.kind = kind;
      link.title = "Soak " + std::to_string(link.id) + " " + kind_name(kind);
      // Since 37 and 360 share no factor, no two of these links get the same hue. Link 10 gets hue
      // 370 % 360 = 10 and brightness 60 + 130 = 190.
      link.colour = QColor::fromHsv((link.id * 37) % 360, 200, 60 + (link.id * 13) % 160);
      // Needs the id, kind, title and colour already set, and fills in the address before the link
      // is stored.
      add_routes(link);
      links.push_back(std::move(link));
    }
    return links;
  }

  // The servers live in this process, so request records kept over thousands of selections would
  // look like memory growth in the window's code. The main loop calls this after each selection.
  void forget_requests() {
    local_.clear_requests();
    raw_.clear_request_heads();
  }

 private:
  std::string base(bool allow_https) {
    // HTTPS is picked about one time in three. When it is not allowed, the generator is not drawn
    // from.
    return allow_https && coin() ? local_.https_base_url() : local_.base_url();
  }
  bool coin() { return std::uniform_int_distribution<int>(0, 2)(rng_) == 0; }

  // Sizes run from 200 x 100 to 3000 x 2000, so the preview has to scale small and large pictures
  // alike. The noise rows keep the encoded bodies from shrinking to almost nothing.
  std::string good_image_bytes(Link& link) {
    static const QSize SIZES[] = {{200, 100}, {600, 315}, {1200, 630}, {1920, 1080}, {3000, 2000}};
    const QSize size = SIZES[std::uniform_int_distribution<int>(0, 4)(rng_)];
    link.jpeg = coin();
    const QImage image = test_image(size, link.colour, rng_);
    return link.jpeg ? test_support::encode_image(image, "JPEG", 90)
                     : test_support::encode_image(image, "PNG");
  }

  // Sets up the server side of one link. Cases that end in break share the page route after the
  // switch; those that return have already registered a page that fails.
  void add_routes(Link& link) {
    const std::string id = std::to_string(link.id);
    const std::string page = "/page/" + id;
    const std::string image = "/image/" + id;
    const std::string raw_page = raw_.base_url() + "/" + kind_name(link.kind) + "/" + id;
    // Page and image draw their scheme separately, so an HTTPS page may name an HTTP image and the
    // other way round.
    std::string image_url = base(true) + image;
    link.url = base(true) + page;
    switch (link.kind) {
      case Kind::good_image:
      case Kind::slow_page:
        local_.serve(image, good_image_bytes(link), link.jpeg ? "image/jpeg" : "image/png");
        break;
      case Kind::tiny_image: {
        QImage one(1, 1, QImage::Format_RGB888);
        // One pixel fills the whole card after enlarging, so the usual check of the middle colour
        // works here too.
        one.fill(link.colour);
        local_.serve(image, test_support::encode_image(one, "PNG"), "image/png");
        break;
      }
      case Kind::redirected: {
        // The content type does not say that this is an image, yet one is expected to show, so the
        // picture has to be recognised from its bytes.
        local_.serve(image, good_image_bytes(link), "application/octet-stream");
        // Three hops, crossing between the two schemes, then the page.
        const std::string hops[] = {base(true), local_.base_url(), local_.https_base_url()};
        // For id 7 the path is /hop/7/0, then /hop/7/1 on the same base, /hop/7/2 over HTTP, and
        // finally /page/7 over HTTPS. The handler holds its own copy of the target, because it
        // runs long after this loop has ended.
        for (int hop = 0; hop < 3; ++hop) {
          const std::string from = "/hop/" + id + "/" + std::to_string(hop);
          const std::string to = hop == 2 ? page : "/hop/" + id + "/" + std::to_string(hop + 1);
          const std::string target = hops[hop] + to;
          local_.route(from, [target](const httplib::Request&, httplib::Response& res) {
            res.set_redirect(target, 302);
          });
        }
        link.url = hops[0] + "/hop/" + id + "/0";
        break;
      }
      case Kind::no_image:
        // An empty address makes html_page leave the tag out.
        image_url.clear();
        break;
      case Kind::page_404:
      case Kind::page_500:
        // The body is a complete page with preview tags, so a fetch that ignored the status code
        // would show a card and be counted as wrong.
        local_.serve(page, html_page(link.title, image_url), "text/html; charset=utf-8",
                     link.kind == Kind::page_404 ? 404 : 500);
        return;
      case Kind::page_timeout:
        local_.serve(page, html_page(link.title, image_url), "text/html", 200, SILENCE);
        return;
      case Kind::redirect_loop:
        // The page redirects to itself by path alone, so scheme and host stay the same and only
        // the redirect cap can end the chain.
        local_.route(page, [page](const httplib::Request&, httplib::Response& res) {
          res.set_redirect(page, 302);
        });
        return;
      case Kind::page_trickle:
      case Kind::page_reset:
      case Kind::page_garbage: {
        link.url = raw_page;
        std::lock_guard lock(raw_mutex_);
        // The key is the request path without its leading slash, such as "page_reset/5", which is
        // how raw_answer looks it up. The lock is the one raw_answer takes when reading the map.
        raw_pages_[kind_name(link.kind) + ("/" + id)] = html_page(link.title, image_url);
        return;
      }
      case Kind::image_404:
        break;  // no route: the server answers 404
      case Kind::image_corrupt: {
        // The correct signature gets the data past a check of the first bytes, so it is the
        // decoder that must reject the 20,000 random bytes after it.
        std::string noise = "\x89PNG\r\n\x1a\n";
        std::uniform_int_distribution<int> byte(0, 255);
        for (int i = 0; i < 20000; ++i)
          noise += static_cast<char>(byte(rng_));
        local_.serve(image, noise, "image/png");
        break;
      }
      case Kind::image_truncated: {
        const std::string whole =
            test_support::encode_image(test_image({800, 420}, link.colour, rng_), "JPEG", 90);
        // The header with the size is intact and the pixel data stops midway. The expected outcome
        // is an empty area, so a partly decoded picture must not show.
        local_.serve(image, whole.substr(0, whole.size() / 2), "image/jpeg");
        break;
      }
      case Kind::image_huge:
        // The body is tiny, but 50,000 x 50,000 pixels at 3 bytes each would take 7.5 GB once
        // decoded. The size has to be refused from the header.
        local_.serve(image, png_declaring(50000, 50000), "image/png");
        break;
      case Kind::image_timeout:
        // The page answers at once and only the image stays silent, so the title must still appear
        // on the card.
        local_.serve(image, good_image_bytes(link), "image/png", 200, SILENCE);
        break;
      case Kind::image_reset:
        // The page stays on the ordinary server and only its image comes from the raw one. This
        // must happen before the page is built below, since the page carries this address.
        image_url = raw_.base_url() + "/image_reset/" + id;
        {
          std::lock_guard lock(raw_mutex_);
          raw_pages_["image_reset/" + id] = good_image_bytes(link);
        }
        break;
    }
    local_.serve(page, html_page(link.title, image_url), "text/html; charset=utf-8", 200,
                 link.kind == Kind::slow_page ? SLOW_ANSWER : std::chrono::milliseconds{});
  }

  void raw_answer(RawServer::Connection& c) {
    // Expects the target to begin with a slash; removing it gives the key used in the map.
    std::string target = c.target().substr(1);
    std::string body;
    {
      std::lock_guard lock(raw_mutex_);
      const auto it = raw_pages_.find(target);
      if (it == raw_pages_.end()) {
        c.send("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        return;
      }
      // Copied so that the lock is released before sending. A trickled answer would otherwise hold
      // up the other raw answers for as long as it lasts.
      body = it->second;
    }
    const std::string head =
        "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\n";
    if (target.starts_with("page_trickle/")) {
      if (!c.send(head + "Content-Type: text/html\r\n\r\n"))
        return;
      // Ends as soon as a send or a pause reports false. With 100 ms between bytes, roughly a
      // dozen reach the reader before the 1.2 s total limit.
      for (char ch : body) {
        if (!c.send(std::string_view(&ch, 1)) || !c.pause(TRICKLE_STEP))
          return;
      }
    } else if (target.starts_with("page_reset/") || target.starts_with("image_reset/")) {
      // The header announces the full length but only half the body follows, so the reader is
      // still waiting for data when the reset comes.
      c.send(head + "Content-Type: application/octet-stream\r\n\r\n" +
             body.substr(0, body.size() / 2));
      // Gives the first half time to arrive, because a reset can discard data still on its way and
      // the failure would then no longer fall in the middle of the body.
      c.pause(std::chrono::milliseconds(20));
      c.reset();
    } else {
      // Reached for page_garbage, as the other stored prefixes are handled above. The real page
      // follows the noise, so searching the bytes for tags without parsing HTTP would wrongly
      // succeed.
      c.send("\x01\x02 this is not HTTP \xff\xfe\r\n\r\n" + body);
    }
  }

  std::mt19937 rng_;
  LocalServer local_;
  std::mutex raw_mutex_;
  std::map<std::string, std::string> raw_pages_;
  // Declared after the mutex and the map its handler uses, so that both exist before it is built
  // and it is destroyed before them.
  RawServer raw_;
};

// The file name is relative, so the working directory must already be the temporary one. Titles
// and addresses are written without JSON escaping, which holds because they contain no quotes or
// backslashes.
void write_config(const std::vector<Link>& links) {
  std::string json = "{\"links\": [";
  for (std::size_t i = 0; i < links.size(); ++i) {
    json += (i ? ",\n" : "\n") + std::string("{\"name\": \"") + links[i].title + "\", \"url\": \"" +
            links[i].url + "\"}";
  }
  test_support::write_file("config.json", json + "]}\n");
}

// JPEG loss and scaling shift colours slightly, so each channel may differ by 12: 200 against 211
// passes, 200 against 213 does not. Alpha is not compared.
bool close_colour(QColor a, QColor b) {
  return std::abs(a.red() - b.red()) <= 12 && std::abs(a.green() - b.green()) <= 12 &&
         std::abs(a.blue() - b.blue()) <= 12;
}

// The offscreen platform warns each time a dialog opens; thousands of those hide the report.
void quiet_messages(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if (message.contains(QLatin1String("propagateSizeHints")))
    return;
  std::fprintf(stderr, "%s\n", qPrintable(qFormatLogMessage(type, context, message)));
}

}  // namespace

int main(int argc, char** argv) {
  const int selections = argc > 1 ? std::atoi(argv[1]) : 2000;
  const unsigned seed = argc > 2 ? static_cast<unsigned>(std::atoi(argv[2])) : 1u;
  // The growth checks compare against figures taken at selection 100, so a shorter run would have
  // no baseline. Text that is not a number becomes 0 and ends here too.
  if (selections < 100) {
    std::fprintf(stderr, "usage: soak_selections [SELECTIONS>=100 [SEED]]\n");
    return 2;
  }
  // Must be set before the application object is built, because Qt chooses its platform while
  // constructing it.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  qInstallMessageHandler(quiet_messages);
  // Qt gets a separate argument list, so the selection count and seed are not parsed as its
  // options. Both variables must live as long as the application.
  int qt_argc = 1;
  char* qt_argv[] = {argv[0], nullptr};
  app::PilotApplication application(qt_argc, qt_argv);
  QTemporaryDir work_dir;
  QDir::setCurrent(work_dir.path());

  // Built before the window and the app, so the servers are still there while those two are
  // destroyed.
  SoakServers servers(seed);
  const std::vector<Link> links = servers.make_links();
  write_config(links);

  QWidget root;
  app::App app(&root);
  // The local HTTPS server's certificate is checked against this file; the shortened limits below
  // apply to the pages and images of every selection.
  app.fetch_options.ca_file = LocalServer::ca_file();
  app.fetch_options.connect_timeout = CONNECT_TIMEOUT;
  app.fetch_options.wait_timeout = WAIT_TIMEOUT;
  app.fetch_options.total_timeout = TOTAL_TIMEOUT;
  root.show();
  if (!QTest::qWaitForWindowExposed(&root)) {
    std::fprintf(stderr, "the window was never exposed\n");
    return 1;
  }
  // The list is sorted by name: find each row's link by its address.
  std::vector<const Link*> row_link;
  for (const links::LinkEntry& entry : app.links) {
    // Each address contains the link's id, so it identifies one link. The stored pointers stay
    // valid because the vector of links is const and outlives them.
    const auto it = std::find_if(links.begin(), links.end(),
                                 [&](const Link& l) { return l.url == entry.url(); });
    if (it == links.end()) {
      std::fprintf(stderr, "row with an unknown address %s\n", entry.url().c_str());
      return 1;
    }
    row_link.push_back(&*it);
  }
  std::printf("soak: %zu links, %d selections, seed %u\n", links.size(), selections, seed);

  // The first pass presses every row once, so all kinds are warm before the 100 mark.
  std::mt19937 order_rng(seed * 7919u + 1u);
  std::vector<int> order(row_link.size());
  for (std::size_t i = 0; i < order.size(); ++i)
    order[i] = static_cast<int>(i);
  std::shuffle(order.begin(), order.end(), order_rng);
  std::uniform_int_distribution<int> any_row(0, static_cast<int>(row_link.size()) - 1);
  // Later rows are drawn with repetition, so the same link may be pressed twice in a row and the
  // run meets successes and failures in mixed order.
  while (static_cast<int>(order.size()) < selections)
    order.push_back(any_row(order_rng));

  test_support::DialogCatcher dialogs;
  QString status_behind_dialog;
  // Records the status while the dialog is still open, which is the only moment to see whether the
  // text had changed before the user was interrupted.
  dialogs.on_dialog = [&](QMessageBox*) { status_behind_dialog = app.status->text(); };

  // Taken with servers, window and list in place but before the first press, so start-up costs do
  // not count as growth.
  const Figures at_start = settled_figures();
  Figures at_100;
  std::map<Outcome, int> outcome_count;
  std::map<Kind, int> kind_count;
  std::map<Kind, double> kind_ms;
  int wrong = 0;
  const qreal ratio = root.devicePixelRatioF();
  // The pixmap is measured in device pixels, so the logical card size is multiplied by the
  // screen's ratio: at 2.0 both sides double.
  const QSize card_size(static_cast<int>(std::lround(preview::PREVIEW_WIDTH * ratio)),
                        static_cast<int>(std::lround(preview::PREVIEW_HEIGHT * ratio)));
  const auto started = std::chrono::steady_clock::now();

  for (int n = 0; n < selections; ++n) {
    const int row = order[static_cast<std::size_t>(n)];
    const Link& link = *row_link[static_cast<std::size_t>(row)];
    // A failed page must leave the previous card as it was, so its title is kept for comparison.
    const QString title_before = app.title_label->text();
    dialogs.seen.clear();
    status_behind_dialog.clear();

    // A press on the row, as a user makes it.
    QListWidgetItem* item = app.link_list->item(row);
    // A row outside the visible part has a rectangle outside the viewport, and a press at its
    // centre would miss it.
    app.link_list->scrollToItem(item);
    const QPoint at = app.link_list->visualItemRect(item).center();
    const auto pressed = std::chrono::steady_clock::now();
    // The outcome is read straight after the press and release with no further wait, so the run
    // relies on the whole selection being handled before these calls return.
    QTest::mousePress(app.link_list->viewport(), Qt::LeftButton, {}, at);
    QTest::mouseRelease(app.link_list->viewport(), Qt::LeftButton, {}, at);
    kind_ms[link.kind] +=
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - pressed)
            .count();

    const Outcome expected = expected_outcome(link.kind);
    const QString status = app.status->text();
    const QPixmap shown = app.image_label->pixmap();
    std::string problem;
    // The first mismatch wins, so one selection gives at most one problem. Checks that hold for
    // every kind come first, then those of the expected outcome.
    if (app.link_list->currentRow() != row)
      problem = "the pressed row is not the current one";
    else if (QGuiApplication::overrideCursor())
      problem = "the busy cursor stayed";
    else if (expected == Outcome::page_failed) {
      const QString prefix = QStringLiteral("Failed to scrape URL:\n\n") +
                             QString::fromStdString(link.url) + QStringLiteral("\n\n");
      // Exactly one dialog with this title is required, which also makes it certain that the later
      // first() calls have an entry. The text must be longer than the prefix, so a dialog that
      // gives no reason is counted as wrong.
      if (status != QStringLiteral("Scrape failed."))
        problem = "status \"" + status.toStdString() + "\"";
      else if (dialogs.titles() != QStringList{QStringLiteral("Scrape Error")})
        problem = "dialogs [" + dialogs.titles().join(QLatin1Char('|')).toStdString() + "]";
      else if (!dialogs.texts().first().startsWith(prefix) ||
               dialogs.texts().first().size() <= prefix.size())
        problem = "dialog text \"" + dialogs.texts().first().toStdString() + "\"";
      else if (status_behind_dialog != QStringLiteral("Scrape failed."))
        problem = "status behind the dialog \"" + status_behind_dialog.toStdString() + "\"";
      else if (app.title_label->text() != title_before)
        problem = "the card changed after a failure";
    } else {
      // A picture left over from an earlier selection is caught either way: an empty area needs a
      // null pixmap, and a shown one must have this link's colour in its middle as well as the
      // exact card size.
      if (status != QStringLiteral("Preview updated."))
        problem = "status \"" + status.toStdString() + "\"";
      else if (!dialogs.titles().isEmpty())
        problem = "unexpected dialog " + dialogs.titles().first().toStdString();
      else if (app.title_label->text() != QString::fromStdString(link.title))
        problem = "card title \"" + app.title_label->text().toStdString() + "\"";
      else if (expected == Outcome::image_empty && !shown.isNull())
        problem = "an image shows";
      else if (expected == Outcome::image_shown &&
               (shown.size() != card_size ||
                !close_colour(
                    shown.toImage().pixelColor(card_size.width() / 2, card_size.height() / 2),
                    link.colour)))
        problem = "the image is missing or not this page's";
    }
    ++kind_count[link.kind];
    if (problem.empty()) {
      // Counts only the right ones, so the three totals and the number of wrong selections add up
      // to the whole run. After 20 wrong ones the details are no longer printed, but counting goes
      // on.
      ++outcome_count[expected];
    } else if (++wrong <= 20) {
      std::printf("WRONG at selection %d, row %d (%s, %s): %s\n", n + 1, row, kind_name(link.kind),
                  link.url.c_str(), problem.c_str());
    }
    servers.forget_requests();
    if (n + 1 == 100)
      at_100 = settled_figures();
    // Progress figures are read at once, without waiting for connections to close, so descriptors
    // and threads may stand slightly higher here than in the settled readings.
    if ((n + 1) % 250 == 0) {
      char when[40];
      std::snprintf(when, sizeof when, "... %d", n + 1);
      print_figures(when, read_figures());
      std::fflush(stdout);
    }
  }
  // This span includes the settling pause at selection 100, while the mean per kind below covers
  // just the press and release.
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const Figures at_end = settled_figures();

  std::printf("\n%d selections in %.0f s (%.1f ms each on average)\n", selections, seconds,
              1000.0 * seconds / selections);
  std::printf("%-16s %8s %10s  expected outcome\n", "kind", "count", "mean ms");
  for (Kind k : ALL_KINDS) {
    // A missing kind is read as zero from the map, and the test in the next argument then avoids a
    // division by zero.
    std::printf("%-16s %8d %10.0f  %s\n", kind_name(k), kind_count[k],
                kind_count[k] ? kind_ms[k] / kind_count[k] : 0.0,
                outcome_name(expected_outcome(k)));
  }
  std::printf("\noutcomes shown correctly:\n");
  for (Outcome o : {Outcome::image_shown, Outcome::image_empty, Outcome::page_failed})
    std::printf("  %-42s %6d\n", outcome_name(o), outcome_count[o]);
  std::printf("  %-42s %6d\n\n", "wrong", wrong);
  print_figures("start", at_start);
  print_figures("after 100", at_100);
  char label[40];
  std::snprintf(label, sizeof label, "after %d", selections);
  print_figures(label, at_end);

  // Descriptors and threads: a few may appear on first use (the first dialog, TLS), never more.
  constexpr int FD_SLACK = 4;
  constexpr int THREAD_SLACK = 2;
  constexpr double RSS_GROWTH = 1.20;
  bool ok = wrong == 0;
  // The first test allows for things opened on first use, the second catches slow growth after
  // that. With 30 at the start, 31 at 100 and 33 at the end, the first passes (33 <= 34) and the
  // second fails (33 > 32).
  if (at_end.fds > at_start.fds + FD_SLACK || at_end.fds > at_100.fds + 1) {
    std::printf("FAIL: file descriptors grew (%d -> %d -> %d)\n", at_start.fds, at_100.fds,
                at_end.fds);
    ok = false;
  }
  // The same two tests with less room: 5, 5 and 7 threads pass the first (7 <= 7) and fail the
  // second (7 > 6).
  if (at_end.threads > at_start.threads + THREAD_SLACK || at_end.threads > at_100.threads + 1) {
    std::printf("FAIL: threads grew (%d -> %d -> %d)\n", at_start.threads, at_100.threads,
                at_end.threads);
    ok = false;
  }
  // Measured from the 100 mark, when each row has been pressed at least once. With 100 MiB there,
  // anything above 120 MiB fails, for the peak or the current figure. The malloc figure is printed
  // for reading and decides nothing.
  if (at_end.hwm_kb > at_100.hwm_kb * RSS_GROWTH || at_end.rss_kb > at_100.rss_kb * RSS_GROWTH) {
    std::printf("FAIL: memory grew more than 20%% between 100 and %d selections\n", selections);
    ok = false;
  }
  if (wrong > 0)
    std::printf("FAIL: %d selections showed the wrong outcome\n", wrong);
  std::printf("%s\n", ok ? "soak passed" : "soak FAILED");
  return ok ? 0 : 1;
}
