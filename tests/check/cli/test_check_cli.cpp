// quorvane-pilot-check run as a process, as a script or CI job runs it, against 127.0.0.1.

#include "check/cli/help.h"
#include "check/cli/options.h"
#include "check/judge/problems.h"
#include "check/report/exit_status.h"
#include "check/run/runner.h"
#include "check/sources/addresses.h"
#include "preview/image/image_format.h"
#include "preview/net/fetch_limits.h"
#include "preview/net/retry.h"
#include "quorvane_version.h"
#include "support/checker_process.h"
#include "support/local_server.h"
#include "support/test_support.h"

#include <QImage>
#include <QUrl>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

using test_support::LocalServer;
using test_support::RawServer;
using testing::HasSubstr;
using testing::Not;

namespace fs = std::filesystem;
using test_support::TempDir;

namespace {

using Outcome = test_support::CheckerRun;

// How the checker's standard streams are connected, and which checker runs.
struct Streams : test_support::CheckerStreams {
  std::string exe = QP_CHECK_EXE;
};

Outcome run_check(const std::vector<std::string>& args, const Streams& streams = {}) {
  return test_support::run_checker(streams.exe, args, streams);
}

const QColor SERVED(200, 30, 40);

// A server with a page that has no problem (/good), one that has some (/flawed) and an address
// that answers 404 (/gone).
struct Site {
  Site() {
    const std::string image = test_support::solid_image(1200, 630, SERVED);
    server.serve("/wide.png", image, "image/png");
    const std::string good =
        "<meta property=\"og:title\" content=\"Good page\">"
        "<meta property=\"og:type\" content=\"website\">"
        "<meta property=\"og:description\" content=\"About it\">"
        "<meta property=\"og:image:width\" content=\"1200\">"
        "<meta property=\"og:image:height\" content=\"630\">"
        "<meta property=\"og:image\" content=\"" +
        server.base_url() + "/wide.png\">";
    server.serve("/good", good);
    server.serve("/flawed", "<title>Only a title</title>");
  }
  std::string url(const std::string& path) const { return server.base_url() + path; }
  LocalServer server;
};

using test_support::json_lines;

bool near(QRgb pixel, QColor colour) {
  return std::abs(qRed(pixel) - colour.red()) <= 2 &&
         std::abs(qGreen(pixel) - colour.green()) <= 2 &&
         std::abs(qBlue(pixel) - colour.blue()) <= 2;
}

int count_in_row(const QImage& image, int y, QColor colour) {
  int n = 0;
  for (int x = 0; x < image.width(); ++x)
    n += near(image.pixel(x, y), colour) ? 1 : 0;
  return n;
}

int count_in_column(const QImage& image, int x, QColor colour) {
  int n = 0;
  for (int y = 0; y < image.height(); ++y)
    n += near(image.pixel(x, y), colour) ? 1 : 0;
  return n;
}

}  // namespace

TEST(CheckCli, UsageErrorsGive64AndPrintNothingOnStandardOutput) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"--json"},
      {"--bogus", "http://127.0.0.1/"},
      {"--card"},
      {"--card=", "http://127.0.0.1/"},
      {"--light", "http://127.0.0.1/"},
      {"  "},
      {"-j", "0", "http://127.0.0.1/"},
      {"-j0", "http://127.0.0.1/"},
      {"--jobs=many", "http://127.0.0.1/"},
      {"--jobs", "257", "http://127.0.0.1/"},
      {"-j"},
      {"--input"},
      {"--sitemap"},
      {"--sitemap=", "http://127.0.0.1/"},
      {"--host-interval", "-1", "http://127.0.0.1/"},
      {"--host-interval=1.5", "http://127.0.0.1/"},
      {"--host-interval", "3600001", "http://127.0.0.1/"},
      {"--host-interval"},
      {"--retries", "11", "http://127.0.0.1/"},
      {"--retries=", "http://127.0.0.1/"},
      {"--retries", "+1", "http://127.0.0.1/"},
      {"-H", "NoColon", "http://127.0.0.1/"},
      {"-H", "Bad(Name): v", "http://127.0.0.1/"},
      {"--header", "X: a\rb", "http://127.0.0.1/"},
      {"-H"},
      {"--user-agent", "", "http://127.0.0.1/"},
      {"--user-agent", "a\nb", "http://127.0.0.1/"},
  };
  for (const auto& args : cases) {
    const Outcome run = run_check(args);
    EXPECT_EQ(run.status, 64) << testing::PrintToString(args);
    EXPECT_EQ(run.out, "");
    EXPECT_THAT(run.err, HasSubstr("--help"));
  }
}

TEST(CheckCli, HelpAndVersion) {
  const Outcome version = run_check({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "quorvane-pilot-check " QP_VERSION "\n");

  const Outcome help = run_check({"--help", "http://127.0.0.1/never-fetched"});
  EXPECT_EQ(help.status, 0);
  for (const char* needle : {"--json",
                             "--card FILE",
                             "FILE-1.png",
                             "card-1.png",
                             "--light",
                             "--jobs N",
                             "--input FILE",
                             "--sitemap URL",
                             "image_status",
                             "error   page_unreachable",
                             "warning no_og_title",
                             "no_og_image",
                             "relative_og_image",
                             "image_unloadable",
                             "image_too_small",
                             "warning image_small_card",
                             "image_too_large",
                             "image_aspect_ratio",
                             "warning missing_image_dimensions",
                             "warning several_og_images",
                             "og_after_first_mb",
                             "og_url_mismatch",
                             "warning og_url_unreachable",
                             "warning image_format_unsupported",
                             "warning image_size_mismatch",
                             "notice  image_slow",
                             "notice  image_insecure",
                             "notice  no_og_url",
                             "notice  no_og_type",
                             "notice  no_og_description",
                             "\"severity\"",
                             "\"redirects\"",
                             "\"final_url\"",
                             "\"elapsed_ms\"",
                             "\"attempts\"",
                             "--host-interval MS",
                             "--retries N",
                             "(default 2; 0: never)",
                             "at most 60 s",
                             "after 1 s, doubled on each try (+/- 25% at random, at most 30 s)",
                             "--header 'NAME: VALUE'",
                             "--user-agent TEXT",
                             "crawler's own, which is\n                  Quorvane Browser/1.0 (",
                             "\"charset\"",
                             "\"format\"",
                             "64",
                             "66",
                             "74",
                             "130 interrupted (SIGINT",
                             "143 terminated (SIGTERM)",
                             "at most 1,000,000 different addresses",
                             "checked once"})
    EXPECT_THAT(help.out, HasSubstr(needle));
}

// The formats the JSON schema in the help names are the decoders' table, no more and no less.
TEST(CheckCli, HelpNamesExactlyTheDecodedFormats) {
  const Outcome help = run_check({"--help", "http://127.0.0.1/never-fetched"});
  const std::size_t line = help.out.find("\"format\": str | null");
  ASSERT_NE(line, std::string::npos);
  const std::size_t open = help.out.find('(', line);
  const std::size_t close = help.out.find(')', open);
  ASSERT_NE(close, std::string::npos);
  std::vector<std::string> listed;
  std::stringstream list(help.out.substr(open + 1, close - open - 1));
  for (std::string name; std::getline(list, name, ',');)
    listed.push_back(name.substr(name.find_first_not_of(' ')));
  std::vector<std::string> decoded;
  for (const preview::ImageFormat& format : preview::image_formats())
    decoded.emplace_back(format.name);
  std::sort(listed.begin(), listed.end());
  std::sort(decoded.begin(), decoded.end());
  EXPECT_EQ(listed, decoded);
}

TEST(CheckCli, ExitStatusSaysWhetherPagesAreFineFlawedOrUnreachable) {
  Site site;
  EXPECT_EQ(run_check({site.url("/good")}).status, 0);
  EXPECT_EQ(run_check({site.url("/good"), site.url("/flawed")}).status, 1);
  EXPECT_EQ(run_check({site.url("/flawed"), site.url("/gone"), site.url("/good")}).status, 2);
  EXPECT_EQ(run_check({"--", "no-scheme.example"}).status, 2);
}

TEST(CheckCli, JsonGivesOneParsableObjectPerAddressInOrder) {
  Site site;
  const Outcome run =
      run_check({"--json", site.url("/good"), site.url("/flawed"), site.url("/gone")});
  EXPECT_EQ(run.status, 2);
  EXPECT_THAT(run.err, testing::Not(HasSubstr("checking"))) << "no progress unless a terminal";
  const std::vector<nlohmann::json> lines = json_lines(run.out);
  ASSERT_EQ(lines.size(), 3u);

  EXPECT_EQ(lines[0]["title"], "Good page");
  EXPECT_EQ(lines[0]["description"], "About it");
  EXPECT_EQ(lines[0]["image"], site.url("/wide.png"));
  EXPECT_EQ(lines[0]["url"], site.url("/good"));
  EXPECT_EQ(lines[0]["requested_url"], site.url("/good"));
  EXPECT_EQ(lines[0]["image_status"]["state"], "loaded");
  EXPECT_EQ(lines[0]["image_status"]["width"], 1200);
  EXPECT_EQ(lines[0]["image_status"]["height"], 630);
  // The page is served at several addresses here, so it declares no og:url: a notice only.
  ASSERT_EQ(lines[0]["problems"].size(), 1u);
  EXPECT_EQ(lines[0]["problems"][0]["code"], "no_og_url");
  EXPECT_TRUE(lines[0]["error"].is_null());

  EXPECT_EQ(lines[1]["title"], "Only a title");
  std::vector<std::string> codes;
  for (const auto& problem : lines[1]["problems"])
    codes.push_back(problem["code"]);
  EXPECT_THAT(codes, testing::ElementsAre("no_og_title", "no_og_image", "no_og_url", "no_og_type",
                                          "no_og_description"));
  EXPECT_EQ(lines[1]["image_status"]["state"], "none");

  EXPECT_THAT(lines[2]["error"].get<std::string>(), HasSubstr("404"));
  EXPECT_EQ(lines[2]["problems"][0]["code"], "page_unreachable");
}

TEST(CheckCli, TextReportNamesTheRecordTheImageAndTheProblems) {
  Site site;
  const Outcome run = run_check({site.url("/good"), site.url("/flawed")});
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.out, HasSubstr("title:       Good page\n"));
  EXPECT_THAT(run.out, HasSubstr("loaded, 1200x630 pixels"));
  EXPECT_THAT(run.out, HasSubstr("    warning no_og_image: "));
  EXPECT_THAT(run.out, HasSubstr("    notice no_og_type: "));
  EXPECT_THAT(run.out, HasSubstr("  status:      200\n"));
  EXPECT_THAT(run.out, HasSubstr("  charset:     utf-8 (from header)\n"));
}

TEST(CheckCli, CardIsTheWindowsCardWithTheImageAt640InTheChosenTheme) {
  Site site;
  TempDir dir;
  const std::string dark = (dir.path() / "dark.png").string();
  const std::string light = (dir.path() / "light.png").string();
  const Outcome dark_run = run_check({"--json", "--card", dark, site.url("/good")});
  const Outcome light_run = run_check({"--light", "--card=" + light, site.url("/good")});
  ASSERT_EQ(dark_run.status, 0) << dark_run.err;
  ASSERT_EQ(light_run.status, 0) << light_run.err;
  EXPECT_EQ(json_lines(dark_run.out).at(0)["card"], dark);

  for (const auto& [file, background] :
       {std::pair{dark, QColor(0, 0, 0)}, std::pair{light, QColor(255, 255, 255)}}) {
    SCOPED_TRACE(file);
    const QImage card(QString::fromStdString(file));
    ASSERT_FALSE(card.isNull());
    ASSERT_GT(card.height(), 334 + 20);
    // The image area: 640 x 334 pixels of the served colour, centred in the card.
    EXPECT_EQ(count_in_row(card, 167, SERVED), 640);
    EXPECT_EQ(count_in_column(card, card.width() / 2, SERVED), 334);
    // The body below the image, inside the 1-pixel border, is the theme's background.
    EXPECT_TRUE(near(card.pixel(3, card.height() - 3), background));
    EXPECT_TRUE(near(card.pixel(card.width() - 4, 334 + 4), background));
  }
}

TEST(CheckCli, SeveralCardsAreNumberedByAddressAndFailuresAreReported) {
  Site site;
  TempDir dir;
  const fs::path file = dir.path() / "card.png";
  const Outcome run = run_check(
      {"--card", file.string(), site.url("/good"), site.url("/gone"), site.url("/flawed")});
  EXPECT_EQ(run.status, 2);
  EXPECT_TRUE(fs::exists(dir.path() / "card-1.png"));
  EXPECT_FALSE(fs::exists(dir.path() / "card-2.png")) << "an unreachable page has no card";
  EXPECT_TRUE(fs::exists(dir.path() / "card-3.png"));
  EXPECT_FALSE(fs::exists(file));

  // A missing folder is made; one that cannot be (a file is in the way) fails the card.
  test_support::write_file(dir.path() / "blocker", "");
  const Outcome unwritable =
      run_check({"--card", (dir.path() / "blocker" / "card.png").string(), site.url("/flawed")});
  EXPECT_EQ(unwritable.status, 73);
  EXPECT_THAT(unwritable.err, HasSubstr("cannot write the card"));
}

namespace {

// Answers /p/N with a page titled N; each request waits (bounded) until `target` requests are in
// flight at once, so that the most seen at once is exactly what the client allows.
class GateSite {
 public:
  explicit GateSite(int target)
      : target_(target), server_([this](RawServer::Connection& c) { answer(c); }) {}

  std::string url(const std::string& host, int n) const {
    return "http://" + host + ":" + std::to_string(server_.port()) + "/p/" + std::to_string(n);
  }
  int most_at_once() const {
    const std::lock_guard lock(mutex_);
    return most_;
  }
  int most_at_once(const std::string& host) const {
    const std::lock_guard lock(mutex_);
    return most_by_host_.count(host) ? most_by_host_.at(host) : 0;
  }

 private:
  void answer(RawServer::Connection& c) {
    const std::string head = c.request_head();
    const std::size_t host_at = head.find("Host: ");
    const std::string host = head.substr(host_at + 6, head.find(':', host_at + 6) - host_at - 6);
    const int n = std::stoi(c.target().substr(3));
    {
      std::unique_lock lock(mutex_);
      ++now_;
      ++now_by_host_[host];
      most_ = std::max(most_, now_);
      most_by_host_[host] = std::max(most_by_host_[host], now_by_host_[host]);
      changed_.notify_all();
      changed_.wait_for(lock, std::chrono::seconds(3), [&] { return now_ >= target_ || open_; });
      open_ = true;  // once released, later requests go straight through
    }
    // Later addresses answer first, so that written order cannot follow finishing order.
    c.pause(std::chrono::milliseconds(40 * (20 - n % 20)));
    const std::string body = "<meta property=\"og:title\" content=\"" + std::to_string(n) + "\">";
    {
      // Counted out before the answer leaves: the client may reuse its slot once it has it.
      const std::lock_guard lock(mutex_);
      --now_;
      --now_by_host_[host];
    }
    c.send("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body);
  }

  const int target_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  int now_ = 0, most_ = 0;
  bool open_ = false;
  std::map<std::string, int> now_by_host_, most_by_host_;
  RawServer server_;
};

std::vector<std::string> titles(const std::string& out) {
  std::vector<std::string> result;
  for (const nlohmann::json& line : json_lines(out))
    result.push_back(line["title"]);
  return result;
}

std::string urlset(const std::vector<std::string>& locations) {
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<urlset>";
  for (const std::string& location : locations)
    xml += "<url><loc>" + location + "</loc></url>";
  return xml + "</urlset>";
}

}  // namespace

TEST(CheckCli, PagesInFlightAreBoundedPerHostAndReportedInTheirOrder) {
  struct Case {
    std::vector<std::string> jobs;  // the option as given
    int at_once;                    // the most requests in flight together
  };
  const Case cases[] = {{{}, 8}, {{"-j", "3"}, 3}, {{"--jobs=1"}, 1}, {{"-j16"}, 8}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.jobs));
    GateSite site(c.at_once);
    std::vector<std::string> args = {"--json"};
    args.insert(args.end(), c.jobs.begin(), c.jobs.end());
    std::vector<std::string> expected;
    // Two host names for the one server, the first ten addresses on one: each host gets at
    // most 4 connections, and the other host's pages go ahead meanwhile.
    for (int n = 0; n < 20; ++n) {
      args.push_back(site.url(n < 10 ? "127.0.0.1" : "localhost", n));
      expected.push_back(std::to_string(n));
    }
    const Outcome run = run_check(args);
    EXPECT_EQ(titles(run.out), expected) << run.err;
    EXPECT_EQ(site.most_at_once(), c.at_once);
    EXPECT_EQ(site.most_at_once("127.0.0.1"), std::min(c.at_once, 4));
    EXPECT_LE(site.most_at_once("localhost"), 4);
  }
}

TEST(CheckCli, AHostsConnectionsAreReusedAndStayWithinItsLimit) {
  // 24 pages and their images on one host, 8 at once: 48 requests on the host's 4 connections,
  // each kept open for the next request rather than set up anew.
  Site site;
  std::vector<std::string> args = {"--json", "-j", "8"};
  for (int n = 0; n < 24; ++n)
    args.push_back(site.url("/good?n=" + std::to_string(n)));
  const Outcome run = run_check(args);
  ASSERT_EQ(json_lines(run.out).size(), 24u) << run.err;
  std::set<int> connections;
  const std::vector<test_support::ReceivedRequest> requests = site.server.requests();
  for (const test_support::ReceivedRequest& request : requests)
    connections.insert(request.remote_port);
  EXPECT_EQ(requests.size(), 48u);
  EXPECT_LE(connections.size(), 4u);
}

TEST(CheckCli, ASlowPageHoldsUpOnlyABoundedNumberOfFinishedReports) {
  // With -j 2 the workers run at most 32 addresses past the report being written: while the
  // first page hangs, pages 1 to 31 are checked and nothing after them, whatever the list's length.
  std::mutex mutex;
  std::condition_variable changed;
  int others = 0;
  int others_while_held = -1;
  RawServer server([&](RawServer::Connection& c) {
    const std::string target = c.target();
    {
      std::unique_lock lock(mutex);
      if (target == "/p/0") {
        changed.wait_for(lock, std::chrono::seconds(10), [&] { return others >= 31; });
        // Time for any page beyond the bound to arrive, which a correct checker never sends.
        changed.wait_for(lock, std::chrono::milliseconds(500), [&] { return others > 31; });
        others_while_held = others;
      } else {
        ++others;
        changed.notify_all();
      }
    }
    const std::string body = "<meta property=\"og:title\" content=\"" + target.substr(3) + "\">";
    c.send(
        "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\n"
        "Content-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body);
  });
  std::vector<std::string> args = {"--json", "-j", "2"};
  std::vector<std::string> expected;
  for (int n = 0; n < 100; ++n) {
    args.push_back(server.base_url() + "/p/" + std::to_string(n));
    expected.push_back(std::to_string(n));
  }
  const Outcome run = run_check(args);
  EXPECT_EQ(run.status, 1) << run.err;  // pages without an image: warnings only
  EXPECT_EQ(titles(run.out), expected);
  EXPECT_EQ(others_while_held, 31);
}

TEST(CheckCli, AddressesComeFromArgumentsFilesStandardInputAndSitemaps) {
  Site site;
  LocalServer& server = site.server;
  server.serve("/plain.xml", urlset({site.url("/flawed"), site.url("/good")}), "application/xml");
  server.serve("/packed.xml.gz", test_support::gzip(urlset({site.url("/good?from=gz")})),
               "application/gzip");
  server.serve("/index.xml",
               "<sitemapindex><sitemap><loc>" + site.url("/packed.xml.gz") +
                   "</loc></sitemap><sitemap><loc>" + site.url("/plain.xml") +
                   "</loc></sitemap></sitemapindex>",
               "text/xml");
  TempDir dir;
  const std::string list = (dir.path() / "list.txt").string();
  // Saved by an editor that writes a byte-order mark.
  test_support::write_file(list, "\xEF\xBB\xBF" + site.url("/good?from=file") + "  \n#" +
                                     site.url("/commented") + "\n\n" + site.url("/good?from=arg") +
                                     "\n");

  const Outcome run =
      run_check({"--json", site.url("/good?from=arg"), "--input", list, "--sitemap",
                 site.url("/index.xml"), "--input=-", "--sitemap=" + site.url("/plain.xml")},
                Streams{site.url("/good?from=stdin") + "\n", std::nullopt, -1});
  std::vector<std::string> requested;
  for (const nlohmann::json& line : json_lines(run.out))
    requested.push_back(line["requested_url"]);
  // Each address once, where it first appears: the second sitemap adds nothing new.
  EXPECT_EQ(requested,
            (std::vector<std::string>{site.url("/good?from=arg"), site.url("/good?from=file"),
                                      site.url("/good?from=gz"), site.url("/flawed"),
                                      site.url("/good"), site.url("/good?from=stdin")}))
      << run.err;
  EXPECT_EQ(run.status, 1);
}

// Through a robots.txt to an index whose listed sitemaps are a text file, one that answers 404, one
// that is no web address and an XML one, each served under a misleading name and type: the pages
// of the readable ones are all checked, and the run ends as for an unreachable page.
TEST(CheckCli, AListedSitemapThatCannotBeReadHidesNoOtherAndEndsTheRunWith2) {
  Site site;
  LocalServer& server = site.server;
  server.serve("/first.xml", site.url("/good?n=1") + "\r\n\r\n" + site.url("/good?n=2") + "\r\n",
               "application/xml");
  server.serve("/last.txt", urlset({site.url("/good?n=3")}), "text/plain");
  server.serve(
      "/index.html",
      "<sitemapindex><sitemap><loc>" + site.url("/first.xml") + "</loc></sitemap><sitemap><loc>" +
          site.url("/missing.xml") +
          "</loc></sitemap><sitemap><loc>javascript:alert(1)</loc></sitemap><sitemap><loc>" +
          site.url("/last.txt") + "</loc></sitemap></sitemapindex>",
      "text/html");
  server.serve("/robots.txt",
               "User-agent: *\nDisallow: /private\nSITEMAP : " + site.url("/index.html") +
                   "  # every page\n",
               "text/plain");

  const Outcome run = run_check({"--json", "--sitemap", site.url("/robots.txt")});
  std::vector<std::string> requested;
  for (const nlohmann::json& line : json_lines(run.out))
    requested.push_back(line["requested_url"]);
  EXPECT_EQ(requested, (std::vector<std::string>{site.url("/good?n=1"), site.url("/good?n=2"),
                                                 site.url("/good?n=3")}))
      << run.err;
  EXPECT_EQ(run.status, 2) << run.err;
  EXPECT_THAT(run.err, HasSubstr("cannot read the sitemap " + site.url("/missing.xml") +
                                 " (listed in " + site.url("/index.html") + "): HTTP 404"));
  EXPECT_THAT(run.err, HasSubstr("cannot read the sitemap javascript:alert(1) (listed in " +
                                 site.url("/index.html") + "): Unsupported scheme \"javascript\""));

  // The same pages with every sitemap read: nothing to report.
  server.serve("/missing.xml", site.url("/good?n=1") + "\n", "text/plain");
  server.serve("/index.html",
               "<sitemapindex><sitemap><loc>" + site.url("/first.xml") +
                   "</loc></sitemap><sitemap><loc>" + site.url("/missing.xml") +
                   "</loc></sitemap><sitemap><loc>" + site.url("/last.txt") +
                   "</loc></sitemap></sitemapindex>",
               "text/html");
  const Outcome whole = run_check({"--json", "--sitemap", site.url("/robots.txt")});
  EXPECT_EQ(json_lines(whole.out).size(), 3u);
  EXPECT_EQ(whole.status, 0) << whole.err;
  EXPECT_EQ(whole.err, "");
}

TEST(CheckCli, UnreadableAddressListsGive66) {
  Site site;
  LocalServer& server = site.server;
  std::string too_many = "<urlset>";
  for (int i = 0; i <= 50'000; ++i)
    // Addresses refused without a connection, so that checking those before the fault is quick.
    too_many += "<url><loc>ftp://listed.invalid/" + std::to_string(i) + "</loc></url>";
  // Compressed here: the test server would otherwise compress 3 MB of text itself, slowly.
  server.serve("/too-many.xml.gz", test_support::gzip(too_many + "</urlset>"), "application/gzip");
  server.serve("/bomb.xml.gz", test_support::gzip(std::string((50u << 20) + 1, ' ')),
               "application/gzip");
  server.serve(
      "/nested.xml",
      "<sitemapindex><sitemap><loc>" + site.url("/nested.xml") + "</loc></sitemap></sitemapindex>",
      "application/xml");
  server.serve("/empty.xml", "<urlset></urlset>", "application/xml");
  server.serve("/page.html", "<html><title>not a sitemap</title></html>", "text/html");

  // Addresses flow to the checks as they are read: the pages before the 50,001st are checked,
  // then the run ends as for any sitemap that cannot be read.
  const Outcome too_many_run = run_check({"--sitemap", site.url("/too-many.xml.gz")});
  EXPECT_EQ(too_many_run.status, 66);
  EXPECT_THAT(too_many_run.err, HasSubstr("50000"));

  const std::vector<std::pair<std::vector<std::string>, const char*>> cases = {
      {{"--sitemap", site.url("/bomb.xml.gz")}, "50 MiB"},
      {{"--sitemap", site.url("/nested.xml")}, "inside a sitemap index"},
      {{"--sitemap", site.url("/empty.xml")}, "empty"},
      {{"--sitemap", site.url("/page.html")}, "not a sitemap"},
      {{"--sitemap", site.url("/missing.xml")}, "404"},
      {{"--input", "/nonexistent/list.txt"}, "/nonexistent/list.txt"},
  };
  for (const auto& [args, message] : cases) {
    SCOPED_TRACE(testing::PrintToString(args));
    server.clear_requests();
    const Outcome run = run_check(args);
    EXPECT_EQ(run.status, 66);
    EXPECT_EQ(run.out, "");
    EXPECT_THAT(run.err, HasSubstr(message));
    for (const auto& request : server.requests())
      EXPECT_EQ(request.path.find("/listed/"), std::string::npos) << "no page is checked";
  }
}

TEST(CheckCli, AFailedWriteOfTheReportStopsTheRunWith74) {
  Site site;
  std::vector<std::string> args = {"-j", "1"};
  for (int i = 0; i < 6; ++i)
    args.push_back(site.url("/good?n=" + std::to_string(i)));

  const Outcome full = run_check(args, Streams{std::nullopt, "/dev/full", -1});
  EXPECT_EQ(full.status, 74);
  EXPECT_THAT(full.err, HasSubstr("cannot write the report"));

  // A reader that has gone away, with SIGPIPE ignored as many shells and CI runners do.
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  close(ends[0]);
  struct sigaction ignore {
  }, previous{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &previous);
  site.server.clear_requests();
  const Outcome closed = run_check(args, Streams{std::nullopt, std::nullopt, ends[1]});
  sigaction(SIGPIPE, &previous, nullptr);
  close(ends[1]);
  EXPECT_EQ(closed.status, 74);
  EXPECT_THAT(closed.err, HasSubstr("cannot write the report"));
  // The run stopped: not all six pages were fetched.
  std::size_t pages = 0;
  for (const auto& request : site.server.requests())
    pages += request.path == "/good" ? 1 : 0;
  EXPECT_LT(pages, 6u);
}

TEST(CheckCli, CardsGoIntoAFolderAndTheImageIsFetchedOnce) {
  Site site;
  TempDir dir;
  const std::string folder = dir.path().string() + "/";
  const Outcome run = run_check({"--card", folder, site.url("/good"), site.url("/flawed")});
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_TRUE(fs::exists(dir.path() / "card-1.png"));
  EXPECT_TRUE(fs::exists(dir.path() / "card-2.png"));
  EXPECT_FALSE(fs::exists(dir.path() / "-1"));

  site.server.clear_requests();
  const Outcome one = run_check({"--card", dir.path().string(), site.url("/good")});
  EXPECT_EQ(one.status, 0) << one.err;
  std::size_t image_requests = 0;
  for (const auto& request : site.server.requests())
    image_requests += request.path == "/wide.png" ? 1 : 0;
  EXPECT_EQ(image_requests, 1u);
}

TEST(CheckCli, ServerTextAndPasswordsNeverReachTheTerminalRaw) {
  RawServer server([](RawServer::Connection& c) {
    c.send(
        "HTTP/1.1 404 Not\x9b"
        "31mFound\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  });
  const std::string address =
      "http://reader:s3cret@127.0.0.1:" + std::to_string(server.port()) + "/x";
  const Outcome text = run_check({address});
  EXPECT_EQ(text.status, 2);
  EXPECT_THAT(text.out, HasSubstr("Not\\x9B31mFound"));
  EXPECT_EQ(text.out.find('\x9b'), std::string::npos);
  EXPECT_THAT(text.out, HasSubstr("reader:***@127.0.0.1"));
  EXPECT_EQ(text.out.find("s3cret"), std::string::npos);
  const Outcome json = run_check({"--json", address});
  EXPECT_EQ(json.out.find("s3cret"), std::string::npos);
  EXPECT_EQ(json_lines(json.out).at(0)["status"], 404);
}

TEST(CheckCli, PagesAreCheckedWithoutTheWidgetLibraryThatOnlyCardsLoad) {
  std::string dynamic_section;
  if (FILE* readelf = popen("readelf -d '" QP_CHECK_EXE "'", "r")) {
    char buffer[4096];
    for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, readelf)) > 0;)
      dynamic_section.append(buffer, n);
    pclose(readelf);
  }
  EXPECT_THAT(dynamic_section, HasSubstr("libQt6Gui.so"));
  EXPECT_THAT(dynamic_section, testing::Not(HasSubstr("libQt6Widgets")));

  // A checker with no card module beside it or in its install folder: pages are still checked,
  // and only a card is refused, as a failure of the checker.
  Site site;
  TempDir dir;
  const fs::path alone = dir.path() / "quorvane-pilot-check";
  fs::copy_file(QP_CHECK_EXE, alone);
  const Outcome plain =
      run_check({"--json", site.url("/good")}, Streams{{{}, {}, -1}, alone.string()});
  EXPECT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(json_lines(plain.out).at(0)["title"], "Good page");
  const fs::path card = dir.path() / "card.png";
  const Outcome refused = run_check({"--card", card.string(), site.url("/good")},
                                    Streams{{{}, {}, -1}, alone.string()});
  EXPECT_EQ(refused.status, 70);
  EXPECT_THAT(refused.err, HasSubstr("cannot load the card module"));
  EXPECT_TRUE(refused.out.empty());
  EXPECT_FALSE(fs::exists(card));
}

namespace {

// Serves /p/N with a page titled N and counts the requests it is answering at once. Each one waits
// until a fifth joins it (more than one host may get: it then counts 5), until every page has
// arrived, or, as a bound, a few seconds; so a client that keeps to 4 is seen at 4 and one that
// does not is seen above 4, whatever the timing.
class CountingHost {
 public:
  explicit CountingHost(int pages)
      : pages_(pages), server_([this](RawServer::Connection& c) { answer(c); }) {}

  int port() const { return server_.port(); }
  int most_at_once() const {
    const std::lock_guard lock(mutex_);
    return most_;
  }

 private:
  void answer(RawServer::Connection& c) {
    const std::string n = c.target().substr(3);
    {
      std::unique_lock lock(mutex_);
      ++now_;
      ++arrived_;
      most_ = std::max(most_, now_);
      changed_.notify_all();
      changed_.wait_for(lock, std::chrono::seconds(3),
                        [&] { return now_ > 4 || arrived_ == pages_; });
      --now_;  // counted out before the answer leaves: the client may reuse its slot then
    }
    const std::string body = "<meta property=\"og:title\" content=\"" + n + "\">";
    c.send("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body);
  }

  const int pages_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  int now_ = 0, most_ = 0, arrived_ = 0;
  RawServer server_;
};

// Answers every request with a redirect to `target`'s page of the same path.
std::unique_ptr<RawServer> redirecting_to(int target_port) {
  return std::make_unique<RawServer>([target_port](RawServer::Connection& c) {
    c.send("HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:" + std::to_string(target_port) +
           c.target() + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  });
}

// The checker started with standard output into a pipe, for tests that act while it runs.
// file_size_limit >= 0 bounds the files it may write (RLIMIT_FSIZE), with SIGXFSZ ignored so that
// a write past it fails instead of killing the process.
struct Started {
  pid_t pid = -1;
  int out = -1;  // read end of its standard output
};

Started start_check(const std::vector<std::string>& args, const std::string& err_path,
                    long file_size_limit = -1) {
  std::vector<std::string> all = {QP_CHECK_EXE};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : all)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0)
    return {};
  const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const pid_t pid = fork();
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    if (file_size_limit >= 0) {
      const rlimit limit{static_cast<rlim_t>(file_size_limit),
                         static_cast<rlim_t>(file_size_limit)};
      setrlimit(RLIMIT_FSIZE, &limit);
      signal(SIGXFSZ, SIG_IGN);
    }
    // The stopping signals as a terminal's session delivers them, even when this test runs
    // under nohup.
    for (const int stopping : {SIGHUP, SIGINT, SIGTERM})
      signal(stopping, SIG_DFL);
    dup2(pipe_fds[1], 1);
    dup2(err, 2);
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    execve(argv[0], argv.data(), environ);
    _exit(127);
  }
  close(pipe_fds[1]);
  close(err);
  return {pid, pipe_fds[0]};
}

// Reads from fd until a line break (true) or the end (false).
bool read_line(int fd, std::string& into) {
  char c = 0;
  while (read(fd, &c, 1) == 1) {
    into += c;
    if (c == '\n')
      return true;
  }
  return false;
}

std::string read_rest(int fd) {
  std::string rest;
  char buffer[4096];
  for (ssize_t got; (got = read(fd, buffer, sizeof buffer)) > 0;)
    rest.append(buffer, static_cast<std::size_t>(got));
  return rest;
}

int wait_for_exit(pid_t pid) {
  int wait_status = 0;
  waitpid(pid, &wait_status, 0);
  return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
}

std::vector<std::string> files_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A page whose record is made to break whatever shows it: markup that would run script, and
// characters of each report format's syntax.
const std::string HOSTILE_TITLE =
    "<img src=x onerror=\"document.body.setAttribute('data-ran','title')\">"
    "<script>document.body.setAttribute('data-ran','script')</script> ]]> | %0A ::x";

void serve_hostile(Site& site) {
  site.server.route("/hostile", [](const httplib::Request&, httplib::Response& res) {
    std::string escaped;
    for (const char c : HOSTILE_TITLE) {
      if (c == '<')
        escaped += "&lt;";
      else if (c == '>')
        escaped += "&gt;";
      else if (c == '"')
        escaped += "&quot;";
      else if (c == '&')
        escaped += "&amp;";
      else
        escaped += c;
    }
    res.set_content("<meta property=\"og:title\" content=\"" + escaped +
                        "\"><meta property=\"og:description\" content=\"d&#1;e\">",
                    "text/html; charset=utf-8");
  });
}

std::string command_output(const std::string& command, int& status) {
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[4096];
    for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;)
      out.append(buffer, n);
    status = pclose(pipe);
  }
  return out;
}

}  // namespace

TEST(CheckCli, OneHostGetsFourConnectionsHoweverItIsReached) {
  constexpr int PAGES = 8;
  struct Case {
    const char* name;
    std::vector<std::string> hosts;  // how each page's address names its host; empty: redirected
  };
  const Case cases[] = {
      {"redirected_from_eight_hosts", {}},
      {"spelled_eight_ways",
       {"127.0.0.1", "127.1", "2130706433", "0x7f.0.0.1", "0177.0.0.1", "127.0.1",
        "user@0X7F000001", "%31%32%37.0.0.1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CountingHost target(PAGES);
    std::vector<std::unique_ptr<RawServer>> redirectors;
    std::vector<std::string> args = {"--json", "-j", std::to_string(PAGES)};
    std::vector<std::string> expected;
    for (int n = 0; n < PAGES; ++n) {
      const std::string path = "/p/" + std::to_string(n);
      if (c.hosts.empty()) {
        // Each page on a host of its own (another port), all redirecting to the one target.
        redirectors.push_back(redirecting_to(target.port()));
        args.push_back(redirectors.back()->base_url() + path);
      } else {
        args.push_back("http://" + c.hosts[n] + ":" + std::to_string(target.port()) + path);
      }
      expected.push_back(std::to_string(n));
    }
    const Outcome run = run_check(args);
    EXPECT_EQ(run.status, 1) << run.err;  // pages without an image: warnings only
    EXPECT_EQ(titles(run.out), expected);
    EXPECT_EQ(target.most_at_once(), 4);
  }
}

TEST(CheckCli, AnInterruptedRunStopsAfterTheReportsWrittenAndLeavesNoPartialCard) {
  for (const auto& [signal_number, status] :
       {std::pair{SIGHUP, 129}, std::pair{SIGINT, 130}, std::pair{SIGTERM, 143}}) {
    SCOPED_TRACE(signal_number);
    Site site;
    // The second page never answers while the test runs; the third is quick, but comes after it.
    RawServer held([](RawServer::Connection& c) { c.pause(std::chrono::seconds(60)); });
    TempDir dir;
    const fs::path cards = dir.path() / "cards";
    fs::create_directory(cards);
    const Started run = start_check({"--json", "--card", cards.string(), site.url("/good"),
                                     held.base_url() + "/held", site.url("/flawed")},
                                    (dir.path() / "err").string());
    ASSERT_GT(run.pid, 0);
    std::string first;
    ASSERT_TRUE(read_line(run.out, first)) << test_support::read_file(dir.path() / "err");
    kill(run.pid, signal_number);
    const std::string rest = read_rest(run.out);
    close(run.out);
    EXPECT_EQ(wait_for_exit(run.pid), status) << test_support::read_file(dir.path() / "err");
    EXPECT_EQ(nlohmann::json::parse(first)["title"], "Good page");
    EXPECT_EQ(rest, "") << "nothing is written after the signal";
    EXPECT_EQ(files_in(cards), std::vector<std::string>{"card-1.png"});
    EXPECT_FALSE(QImage(QString::fromStdString((cards / "card-1.png").string())).isNull());
  }
}

TEST(CheckCli, ACardThatCannotBeWrittenWholeLeavesTheEarlierOne) {
  Site site;
  TempDir dir;
  const fs::path card = dir.path() / "card.png";
  ASSERT_EQ(run_check({"--card", card.string(), site.url("/good")}).status, 0);
  const std::string earlier = test_support::read_file(card);
  ASSERT_GT(earlier.size(), 1024u);

  // Files may grow to 1 KiB: enough for the error message, not for a card.
  const std::string err = (dir.path() / "err").string();
  const Started run = start_check({"--card", card.string(), site.url("/flawed")}, err, 1024);
  ASSERT_GT(run.pid, 0);
  const std::string out = read_rest(run.out);
  close(run.out);
  EXPECT_EQ(wait_for_exit(run.pid), 73) << test_support::read_file(err);
  EXPECT_THAT(test_support::read_file(err), HasSubstr("cannot write the card"));
  EXPECT_THAT(out, HasSubstr("Only a title"));
  EXPECT_EQ(test_support::read_file(card), earlier);
  EXPECT_EQ(files_in(dir.path()), (std::vector<std::string>{"card.png", "err"}));
}

TEST(CheckCli, CardsAreNumberedWheneverAListOrSitemapIsASource) {
  // Whether there are several cards is known before any address is read: one address from a
  // list still gets a numbered card, a single argument the name given.
  Site site;
  TempDir dir;
  const std::string list = (dir.path() / "list.txt").string();
  test_support::write_file(list, site.url("/good") + "\n");
  const fs::path card = dir.path() / "card.png";
  EXPECT_EQ(run_check({"--card", card.string(), "--input", list}).status, 0);
  EXPECT_TRUE(fs::exists(dir.path() / "card-1.png"));
  EXPECT_FALSE(fs::exists(card));
  EXPECT_EQ(run_check({"--card", card.string(), site.url("/good")}).status, 0);
  EXPECT_TRUE(fs::exists(card));
  EXPECT_FALSE(fs::exists(dir.path() / "card-2.png"));
}

TEST(CheckCli, BaselineLetsOnlyNewProblemsFailTheRun) {
  Site site;
  TempDir dir;
  const fs::path baseline = dir.path() / "baseline.jsonl";
  const Outcome first = run_check({"--json", site.url("/good"), site.url("/flawed")});
  ASSERT_EQ(first.status, 1);
  test_support::write_file(baseline, first.out);

  const Outcome same =
      run_check({"--baseline", baseline.string(), site.url("/good"), site.url("/flawed")});
  EXPECT_EQ(same.status, 0) << same.out << same.err;
  EXPECT_THAT(same.out, HasSubstr("2 pages: 0 new errors, 0 new warnings, 0 new notices; "));
  EXPECT_THAT(same.out, HasSubstr(" already in the baseline, 0 fixed since.\n"));

  // A baseline in which /good had a problem that is gone now, and without /flawed at all.
  std::vector<nlohmann::json> lines = json_lines(first.out);
  lines[0]["problems"].push_back({{"code", "no_og_title"}, {"severity", "warning"}});
  test_support::write_file(baseline, lines[0].dump() + "\n");
  const Outcome fixed = run_check(
      {"--json", "--baseline=" + baseline.string(), site.url("/good"), site.url("/flawed")});
  EXPECT_EQ(fixed.status, 1);
  const std::vector<nlohmann::json> marked = json_lines(fixed.out);
  ASSERT_EQ(marked.size(), 2u);
  for (const nlohmann::json& problem : marked[1]["problems"])
    EXPECT_EQ(problem["new"], true);
  const Outcome markdown = run_check({"--format", "markdown", "--baseline", baseline.string(),
                                      site.url("/good"), site.url("/flawed")});
  // /good's no_og_url notice is known; its no_og_title is gone.
  EXPECT_THAT(markdown.out, HasSubstr("1 already in the baseline, 1 fixed since"));

  // A baseline that cannot be read or is not a report is an input error.
  for (const std::string& content : {std::string(), std::string("not json\n")}) {
    const fs::path bad = dir.path() / (content.empty() ? "missing.jsonl" : "bad.jsonl");
    if (!content.empty())
      test_support::write_file(bad, content);
    const Outcome refused = run_check({"--baseline", bad.string(), site.url("/good")});
    EXPECT_EQ(refused.status, 66) << content;
    EXPECT_THAT(refused.err, HasSubstr("cannot read the baseline"));
    EXPECT_EQ(refused.out, "");
  }
}

TEST(CheckCli, OutputFileIsWrittenWholeOrTheOldOneStays) {
  Site site;
  TempDir dir;
  const fs::path file = dir.path() / "report.xml";
  const Outcome run = run_check({"--format=junit", "--output", file.string(), site.url("/good"),
                                 site.url("/flawed"), site.url("/gone")});
  EXPECT_EQ(run.status, 2) << run.err;
  EXPECT_EQ(run.out, "");
  const std::string xml = test_support::read_file(file);
  EXPECT_THAT(xml, HasSubstr("<testsuite name=\"quorvane-pilot-check\" tests=\"3\" failures=\"1\" "
                             "errors=\"1\" skipped=\"0\" time=\""));
  int status = -1;
  const std::string lint = command_output(
      "xmllint --noout --schema " QP_JUNIT_XSD " '" + file.string() + "' 2>&1", status);
  EXPECT_EQ(status, 0) << lint;

  // The HTML report cannot be begun (its folder is a file): nothing is written, the old report
  // stays, and no temporary file is left beside it.
  const Outcome failed = run_check({"--format", "junit", "--output", file.string(), "--report",
                                    (file / "x.html").string(), site.url("/flawed")});
  EXPECT_EQ(failed.status, 74);
  EXPECT_EQ(test_support::read_file(file), xml);
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir.path()))
    ++entries;
  EXPECT_EQ(entries, 1u);

  const Outcome nowhere =
      run_check({"--output", (dir.path() / "no" / "such.txt").string(), site.url("/good")});
  EXPECT_EQ(nowhere.status, 74);
}

TEST(CheckCli, GithubFormatAnnotatesEachProblemAndSummarisesTheStep) {
  Site site;
  TempDir dir;
  const fs::path summary = dir.path() / "summary.md";
  test_support::write_file(summary, "earlier step\n");
  setenv("GITHUB_STEP_SUMMARY", summary.c_str(), 1);
  const Outcome run = run_check({"--format", "github", site.url("/good"), site.url("/flawed")});
  unsetenv("GITHUB_STEP_SUMMARY");
  EXPECT_EQ(run.status, 1);
  const std::string host = site.url("").substr(std::string("http://").size());
  EXPECT_THAT(run.out,
              HasSubstr("::warning title=no_og_title at http%3A//" +
                        std::string(host).replace(host.find(':'), 1, "%3A") + "/flawed::"));
  EXPECT_THAT(run.out, HasSubstr("::notice title=no_og_type at "));
  const std::string step = test_support::read_file(summary);
  EXPECT_EQ(step.rfind("earlier step\n## Link previews\n", 0), 0u) << step;
  EXPECT_THAT(step, HasSubstr("| 2 | <" + site.url("/flawed") + "> |"));
  EXPECT_THAT(step, HasSubstr("2 pages: 0 errors, "));
}

TEST(CheckCli, HtmlReportShowsPageTextAsTextInARealBrowser) {
  Site site;
  serve_hostile(site);
  TempDir dir;
  // The report's folder and its card folder are made when missing.
  const fs::path report = dir.path() / "out" / "report.html";
  const Outcome run = run_check(
      {"--report", report.string(), site.url("/good"), site.url("/hostile"), site.url("/gone")});
  EXPECT_EQ(run.status, 2) << run.err;
  const fs::path written = report;
  ASSERT_TRUE(fs::exists(written)) << run.err;
  EXPECT_TRUE(fs::exists(dir.path() / "out" / "report.html-cards" / "card-1.png"));
  EXPECT_TRUE(fs::exists(dir.path() / "out" / "report.html-cards" / "card-2.png"));
  EXPECT_FALSE(fs::exists(dir.path() / "out" / "report.html-cards" / "card-3.png"));
  const std::string html = test_support::read_file(written);
  EXPECT_THAT(html, HasSubstr("src=\"report.html-cards/card-1.png\" loading=\"lazy\""));
  EXPECT_THAT(html, Not(HasSubstr("<script>document")));
  EXPECT_THAT(html, Not(HasSubstr("<img src=x")));

  const fs::path profile = dir.path() / "profile";
  const std::string chromium =
      "chromium --headless --no-sandbox --disable-gpu --disable-quic --no-first-run "
      "--disable-background-networking --disable-component-update --disable-sync "
      "--user-data-dir='" +
      profile.string() + "' ";
  int status = -1;
  const std::string dom =
      command_output(chromium + "--dump-dom 'file://" + written.string() + "' 2>/dev/null", status);
  ASSERT_EQ(status, 0);
  // The report's own script ran (it enables the search), and nothing from the page did.
  EXPECT_THAT(dom, HasSubstr("<input type=\"search\" id=\"search\" placeholder"));
  EXPECT_THAT(dom, HasSubstr("<body>\n<h1>"));
  EXPECT_THAT(dom, Not(HasSubstr("data-ran=")));
  EXPECT_THAT(dom, HasSubstr("&lt;img src=x onerror=\"document.body.setAttribute('data-ran',"
                             "'title')\"&gt;&lt;script&gt;"));
  EXPECT_THAT(dom, Not(HasSubstr("<img src=\"x\"")));
  for (const char* control :
       {"id=\"show-error\"", "id=\"show-warning\"", "id=\"show-notice\"", "id=\"show-fine\"",
        "class=\"page worst-error\"", "class=\"page worst-warning\""})
    EXPECT_THAT(dom, HasSubstr(control));

  const fs::path shot = dir.path() / "shot.png";
  command_output(chromium + "--window-size=1200,900 --screenshot='" + shot.string() + "' 'file://" +
                     written.string() + "' 2>/dev/null",
                 status);
  EXPECT_EQ(status, 0);
  const QImage image(QString::fromStdString(shot.string()));
  ASSERT_FALSE(image.isNull());
  EXPECT_EQ(image.size(), QSize(1200, 900));
  // The dark theme: the page's background is the card's black, and some text is drawn on it.
  EXPECT_GT(count_in_row(image, 2, QColor(0, 0, 0)), 1150);
  int lit = 0;
  for (int y = 0; y < 120; ++y)
    lit += image.width() - count_in_row(image, y, QColor(0, 0, 0));
  EXPECT_GT(lit, 500);
}

TEST(CheckCli, EachReportShowsItsOwnCardsWhateverItsNameInARealBrowser) {
  Site site;
  TempDir dir;
  // r.html and r.htm differ in their extension only: each keeps its own cards. r.htm's page has
  // no picture, so its card has none of the served colour, and r.html's card must still have it.
  const struct {
    std::string name;
    std::string page;
    bool picture;
  } cases[] = {
      {"r.html", "/good", true},
      {"r.htm", "/flawed", false},
      {"my report #1 100% why?.html", "/good", true},
      {"x:y&z.html", "/good", true},
  };
  for (const auto& c : cases) {
    const Outcome run = run_check({"--report", (dir.path() / c.name).string(), site.url(c.page)});
    EXPECT_LE(run.status, 1) << c.name << run.err;
  }
  const fs::path profile = dir.path() / "profile";
  const std::string chromium =
      "chromium --headless --no-sandbox --disable-gpu --disable-quic --no-first-run "
      "--disable-background-networking --disable-component-update --disable-sync "
      "--user-data-dir='" +
      profile.string() + "' --window-size=1200,900 ";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string url =
        QUrl::fromLocalFile(QString::fromStdString((dir.path() / c.name).string()))
            .toEncoded()
            .toStdString();
    const fs::path shot = dir.path() / "shot.png";
    fs::remove(shot);
    int status = -1;
    command_output(chromium + "--screenshot='" + shot.string() + "' '" + url + "' 2>/dev/null",
                   status);
    ASSERT_EQ(status, 0);
    const QImage image(QString::fromStdString(shot.string()));
    ASSERT_FALSE(image.isNull());
    int served = 0;
    for (int y = 0; y < image.height(); ++y)
      served += count_in_row(image, y, SERVED);
    // The card is shown 400 pixels wide: its picture covers far more than this.
    if (c.picture)
      EXPECT_GT(served, 20000);
    else
      EXPECT_EQ(served, 0);
  }
}

TEST(CheckCli, OutputKeepsTheModeOfTheOldReportAndNeverReplacesADevice) {
  Site site;
  TempDir dir;
  const fs::path file = dir.path() / "report.txt";
  test_support::write_file(file, "old");
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
  const Outcome run = run_check({"--output", file.string(), site.url("/good")});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(test_support::read_file(file), HasSubstr(site.url("/good")));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  if (::geteuid() != 0) {
    std::cout << "[  SKIPPED ] --output /dev/null: only root could replace the device\n";
    return;
  }
  struct stat before {};
  ASSERT_EQ(::stat("/dev/null", &before), 0);
  const Outcome nothing = run_check({"--output", "/dev/null", site.url("/good")});
  EXPECT_EQ(nothing.status, 0) << nothing.err;
  struct stat after {};
  ASSERT_EQ(::stat("/dev/null", &after), 0);
  EXPECT_TRUE(S_ISCHR(after.st_mode));
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_rdev, before.st_rdev);
  EXPECT_EQ(after.st_mode, before.st_mode);
}

TEST(CheckCli, CardFolderIsMadeWhenMissing) {
  Site site;
  TempDir dir;
  const std::string folder = (dir.path() / "new" / "cards").string() + "/";
  const Outcome run = run_check({"--card", folder, site.url("/good"), site.url("/flawed")});
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_TRUE(fs::exists(dir.path() / "new" / "cards" / "card-1.png"));
  EXPECT_TRUE(fs::exists(dir.path() / "new" / "cards" / "card-2.png"));
}

namespace {

// Everything in text that matches pattern's first group, once each, in order.
std::vector<std::string> all_matches(const std::string& text, const std::string& pattern) {
  std::vector<std::string> found;
  const std::regex re(pattern);
  for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator();
       ++it) {
    const std::string match = (*it)[1].str();
    if (std::find(found.begin(), found.end(), match) == found.end())
      found.push_back(match);
  }
  return found;
}

}  // namespace

TEST(CheckCli, HelpManualPageAndReadmeListTheSameOptionsCodesAndExitStatuses) {
  const std::string help = run_check({"--help"}).out;
  // The manual page's roff escapes hyphens; read it as text.
  std::string man = test_support::read_file(QP_CHECK_MAN);
  for (std::size_t at; (at = man.find("\\-")) != std::string::npos;)
    man.replace(at, 2, "-");
  const std::string readme_all = test_support::read_file(QP_README);
  const std::size_t start = readme_all.find("## Checking pages from a terminal or a CI job");
  ASSERT_NE(start, std::string::npos);
  const std::string readme = readme_all.substr(start, readme_all.find("\n## ", start + 1) - start);

  const std::vector<std::string> options = all_matches(help, R"((?:^|[\s(,])(--?[a-zA-Z][a-z-]*))");
  const std::vector<std::string> codes =
      all_matches(help, R"(\n  (?:error|warning|notice) +([a-z_]+))");
  const std::vector<std::string> statuses = all_matches(help, R"(\n  (\d+)  )");
  ASSERT_GE(options.size(), 16u) << help;
  ASSERT_EQ(codes.size(), 21u) << help;
  ASSERT_EQ(statuses.size(), 8u) << help;
  for (const std::string& option : options) {
    SCOPED_TRACE(option);
    EXPECT_THAT(man, HasSubstr(option));
    EXPECT_THAT(readme, HasSubstr("`" + option));
  }
  for (const std::string& code : codes) {
    SCOPED_TRACE(code);
    EXPECT_THAT(man, HasSubstr(code));
    EXPECT_THAT(readme, HasSubstr("`" + code + "`"));
  }
  for (const std::string& status : statuses) {
    SCOPED_TRACE(status);
    EXPECT_TRUE(std::regex_search(man, std::regex("\n" + status + "\n")));
    EXPECT_TRUE(std::regex_search(readme, std::regex("[ ,\n]" + status + " [a-z]")));
  }
  // Every option of the table, long and short, is in the README.
  for (const check::cli::OptionRow& opt : check::cli::option_table()) {
    if (opt.name.substr(0, 2) != "--" || opt.name == "--")
      continue;
    EXPECT_THAT(readme, HasSubstr("`" + std::string(opt.name))) << opt.name;
    if (opt.short_name != 0) {
      EXPECT_THAT(readme, HasSubstr("`-" + std::string(1, opt.short_name))) << opt.name;
    }
  }
  // Nothing in the manual page or the README that --help does not list.
  const std::vector<std::string> json_keys = {"requested_url", "image_status", "final_url",
                                              "elapsed_ms", "content_type"};
  for (const std::string& code : all_matches(readme, "`([a-z]+_[a-z_]+)`")) {
    if (std::find(json_keys.begin(), json_keys.end(), code) == json_keys.end()) {
      EXPECT_THAT(codes, testing::Contains(code));
    }
  }
}

namespace {

// A site whose pages, image and og:url are reached through redirects to addresses that carry a
// user name and password, and a page that ends unreachable after such a hop.
struct SecretHops {
  SecretHops() {
    const std::string secret = "http://user:s3cret@" + server.base_url().substr(7);
    const auto redirect = [this](const std::string& from, const std::string& to) {
      server.route(from, [to](const httplib::Request&, httplib::Response& res) {
        res.set_redirect(to, 302);
      });
    };
    redirect("/start", secret + "/next");
    redirect("/next", secret + "/page");
    redirect("/image", secret + "/wide.png");
    redirect("/declared", secret + "/page");
    redirect("/dead", secret + "/gone");
    const std::string image = test_support::solid_image(1200, 630, SERVED);
    server.route("/wide.png", [image](const httplib::Request&, httplib::Response& res) {
      res.set_content(image, "image/png");
    });
    const std::string page =
        "<meta property=\"og:title\" content=\"T\">"
        "<meta property=\"og:image\" content=\"" +
        server.base_url() +
        "/image\">"
        "<meta property=\"og:url\" content=\"" +
        server.base_url() + "/declared\">";
    server.route("/page", [page](const httplib::Request&, httplib::Response& res) {
      res.set_content(page, "text/html; charset=utf-8");
    });
    const std::string index =
        "<sitemapindex><sitemap><loc>" + secret + "/index.xml</loc></sitemap></sitemapindex>";
    server.route("/index.xml", [index](const httplib::Request&, httplib::Response& res) {
      res.set_content(index, "application/xml");
    });
    const std::string broken = "<urlset><url><loc>" + server.base_url() + "/start</loc></url><";
    server.route("/broken.xml", [broken](const httplib::Request&, httplib::Response& res) {
      res.set_content(broken, "application/xml");
    });
    this->secret = secret;
  }
  std::string url(const std::string& path) const { return server.base_url() + path; }
  LocalServer server;
  std::string secret;  // the server's address with a user name and password
};

}  // namespace

// Every output a run can write, for a page and an image found through password-carrying hops:
// the password is shown as *** wherever the address is.
TEST(CheckCli, PasswordsOfRedirectHopsAreMaskedInEveryOutput) {
  SecretHops site;
  TempDir dir;
  const fs::path summary = dir.path() / "summary.md";
  const fs::path html = dir.path() / "report.html";
  const std::vector<std::string> pages = {site.url("/start"), site.url("/dead")};
  const auto run = [&](std::vector<std::string> args) {
    args.insert(args.end(), pages.begin(), pages.end());
    return run_check(args);
  };

  setenv("GITHUB_STEP_SUMMARY", summary.c_str(), 1);
  const std::vector<std::pair<const char*, Outcome>> runs = {
      {"text", run({})},
      {"json", run({"--json"})},
      {"junit", run({"--format", "junit"})},
      {"github", run({"--format", "github"})},
      {"markdown", run({"--format", "markdown"})},
      {"html", run({"--report", html.string()})},
  };
  unsetenv("GITHUB_STEP_SUMMARY");
  for (const auto& [name, outcome] : runs) {
    SCOPED_TRACE(name);
    EXPECT_EQ(outcome.status, 2) << outcome.err;
    EXPECT_EQ(outcome.out.find("s3cret"), std::string::npos) << outcome.out;
    EXPECT_EQ(outcome.err.find("s3cret"), std::string::npos) << outcome.err;
  }
  const std::string step = test_support::read_file(summary);
  EXPECT_THAT(step, HasSubstr("Link previews"));
  EXPECT_EQ(step.find("s3cret"), std::string::npos) << step;
  const std::string page = test_support::read_file(html);
  EXPECT_THAT(page, HasSubstr("user:***@127.0.0.1"));
  EXPECT_EQ(page.find("s3cret"), std::string::npos) << page;

  // The hops were followed and shown, masked: the test is about addresses really in the output.
  const std::string& text = runs[0].second.out;
  EXPECT_THAT(text, HasSubstr("redirect:    302 http://user:***@127.0.0.1"));
  EXPECT_THAT(text, HasSubstr("final url:   http://user:***@127.0.0.1"));
  const std::vector<nlohmann::json> lines = json_lines(runs[1].second.out);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["redirects"].size(), 2u);
  EXPECT_THAT(lines[0]["image_status"]["url"].get<std::string>(), HasSubstr("user:***@"));
  EXPECT_THAT(lines[0].dump(), HasSubstr("og_url_unreachable"));
  EXPECT_THAT(lines[1]["final_url"].get<std::string>(), HasSubstr("user:***@"));

  // Sitemaps named on standard error: one that fails, one inside an index, one read up to a fault.
  const std::vector<std::pair<std::string, int>> sitemaps = {{site.secret + "/missing.xml", 66},
                                                             {site.url("/index.xml"), 66},
                                                             {site.secret + "/broken.xml", 1}};
  for (const auto& [sitemap, status] : sitemaps) {
    SCOPED_TRACE(sitemap);
    const Outcome outcome = run_check({"--sitemap", sitemap});
    EXPECT_EQ(outcome.status, status) << outcome.err;
    EXPECT_THAT(outcome.err, HasSubstr("sitemap http://user:***@127.0.0.1"));
    EXPECT_EQ(outcome.err.find("s3cret"), std::string::npos) << outcome.err;
    EXPECT_EQ(outcome.out.find("s3cret"), std::string::npos) << outcome.out;
  }
}

namespace {

// The reports of a JSON run as their index orders them, without the time each fetch took, and
// with each card's file name only (the runs write to different folders).
std::vector<nlohmann::json> comparable(const std::vector<nlohmann::json>& lines) {
  std::vector<nlohmann::json> out = lines;
  for (nlohmann::json& line : out) {
    line.erase("elapsed_ms");
    if (line["card"].is_string())
      line["card"] = fs::path(line["card"].get<std::string>()).filename().string();
  }
  std::stable_sort(out.begin(), out.end(), [](const nlohmann::json& a, const nlohmann::json& b) {
    return a["index"].get<std::size_t>() < b["index"].get<std::size_t>();
  });
  return out;
}

}  // namespace

// Three checkers that GNU parallel starts on one list, each with its part, together report every
// address once, as one run over the whole list does, numbered (cards too) by the whole list.
TEST(CheckCli, ShardsStartedByParallelTogetherMakeTheWholeRunsReport) {
  Site site;
  constexpr int PAGES = 40;
  for (int i = 0; i < PAGES; ++i) {
    std::string page = "<meta property=\"og:title\" content=\"Page " + std::to_string(i) + "\">";
    if (i % 3 != 0)
      page += "<meta property=\"og:image\" content=\"" + site.url("/wide.png") + "\">";
    if (i % 5 != 0)
      page += "<meta property=\"og:description\" content=\"Text " + std::to_string(i) + "\">";
    const int status = i % 7 == 0 ? 404 : 200;
    site.server.route("/p" + std::to_string(i),
                      [page, status](const httplib::Request&, httplib::Response& res) {
                        res.status = status;
                        res.set_content(page, "text/html; charset=utf-8");
                      });
  }
  TempDir dir;
  // Repeats are dropped before numbering; another spelling of a page is an address of its own.
  std::string list = "# pages\n";
  for (int i = 0; i < PAGES; ++i) {
    list += site.url("/p" + std::to_string((i * 17) % PAGES)) + "\n";
    if (i % 10 == 4)
      list += site.url("/p" + std::to_string((i * 17) % PAGES)) + "\n";
  }
  list += "HTTP://127.0.0.1:" + site.url("").substr(site.url("").rfind(':') + 1) + "/p1#top\n";
  const fs::path file = dir.path() / "urls.txt";
  test_support::write_file(file, list);
  const std::vector<std::string> common = {"--input", file.string(), "--format", "json",
                                           "--no-progress"};

  std::vector<std::string> whole_args = common;
  whole_args.insert(whole_args.end(), {"--card", (dir.path() / "whole/").string()});
  const Outcome whole = run_check(whole_args);
  EXPECT_EQ(whole.status, 2) << whole.err;
  const std::vector<nlohmann::json> expected = comparable(json_lines(whole.out));
  ASSERT_EQ(expected.size(), std::size_t{PAGES + 1});
  for (std::size_t i = 0; i < expected.size(); ++i)
    ASSERT_EQ(expected[i]["index"], i + 1);

  std::vector<std::string> parallel_args = {"--will-cite", "--tag", "-j", "3", QP_CHECK_EXE};
  parallel_args.insert(parallel_args.end(), common.begin(), common.end());
  parallel_args.insert(parallel_args.end(), {"--card", (dir.path() / "parts/").string(), "--shard",
                                             "{}/3", ":::", "1", "2", "3"});
  Streams streams;
  streams.exe = QP_PARALLEL;
  const Outcome parts = run_check(parallel_args, streams);
  // parallel's status counts the parts that failed: each has an unreachable page or none.
  EXPECT_LE(parts.status, 3) << parts.err;
  std::vector<nlohmann::json> lines;
  std::map<std::string, int> per_part;
  std::istringstream in(parts.out);
  for (std::string line; std::getline(in, line);) {
    const std::size_t tab = line.find('\t');
    ASSERT_NE(tab, std::string::npos) << line;
    ++per_part[line.substr(0, tab)];
    lines.push_back(nlohmann::json::parse(line.substr(tab + 1)));
  }
  EXPECT_EQ(comparable(lines), expected);
  EXPECT_EQ(per_part.size(), 3u) << parts.out;  // 41 addresses leave no part empty in practice
  EXPECT_EQ(files_in(dir.path() / "parts"), files_in(dir.path() / "whole"));
}

TEST(CheckCli, ShardThatIsNotKOfNIsAUsageError) {
  for (const char* value : {"0/3", "4/3", "1/0", "x/3", "3", ""}) {
    SCOPED_TRACE(value);
    const Outcome run = run_check({"--shard", value, "http://127.0.0.1:9/"});
    EXPECT_EQ(run.status, 64);
    EXPECT_THAT(run.err, HasSubstr("--shard needs K/N"));
    EXPECT_TRUE(run.out.empty());
  }
}

// One address and two parts: one part checks it, the other has nothing to do, which is no fault.
TEST(CheckCli, APartWithoutAddressesReportsNoneAndSucceeds) {
  Site site;
  std::vector<std::string> outs;
  for (const char* part : {"1/2", "2/2"}) {
    SCOPED_TRACE(part);
    const Outcome run = run_check({"--json", "--shard", part, site.url("/good")});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    outs.push_back(run.out);
  }
  ASSERT_NE(outs[0].empty(), outs[1].empty()) << outs[0] << outs[1];
  const std::vector<nlohmann::json> lines = json_lines(outs[0] + outs[1]);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["index"], 1);
  EXPECT_EQ(lines[0]["requested_url"], site.url("/good"));
}

namespace {

using SystemClock = std::chrono::system_clock;

// An HTTP date (IMF-fixdate) of t, to the second.
std::string http_date(SystemClock::time_point t) {
  const std::time_t seconds = SystemClock::to_time_t(t);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[64];
  std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
  return text;
}

// A page that fails its first `failures` tries in the way `fail` says, then answers; notes when
// each request arrived and, for each failure, the earliest moment the next try may arrive.
class FlakyPage {
 public:
  using Fail = std::function<SystemClock::time_point(RawServer::Connection&,
                                                     SystemClock::time_point arrived)>;
  FlakyPage(int failures, Fail fail)
      : failures_(failures),
        fail_(std::move(fail)),
        server_([this](RawServer::Connection& c) { answer(c); }) {}

  std::string url() const { return server_.base_url() + "/page"; }
  std::vector<SystemClock::time_point> arrivals() const {
    const std::lock_guard lock(mutex_);
    return arrivals_;
  }
  std::vector<SystemClock::time_point> not_before() const {
    const std::lock_guard lock(mutex_);
    return not_before_;
  }

 private:
  void answer(RawServer::Connection& c) {
    const SystemClock::time_point arrived = SystemClock::now();
    bool fails = false;
    {
      const std::lock_guard lock(mutex_);
      arrivals_.push_back(arrived);
      fails = static_cast<int>(arrivals_.size()) <= failures_;
    }
    if (fails) {
      const SystemClock::time_point next = fail_(c, arrived);
      const std::lock_guard lock(mutex_);
      not_before_.push_back(next);
      return;
    }
    const std::string body = "<meta property=\"og:title\" content=\"at last\">";
    c.send("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body);
  }

  const int failures_;
  const Fail fail_;
  mutable std::mutex mutex_;
  std::vector<SystemClock::time_point> arrivals_;
  std::vector<SystemClock::time_point> not_before_;
  RawServer server_;
};

// Answers with `status` and, unless empty, a Retry-After `after` says from the arrival.
FlakyPage::Fail answering(int status, std::function<std::string(SystemClock::time_point)> after,
                          std::chrono::milliseconds least_wait) {
  return [=](RawServer::Connection& c, SystemClock::time_point arrived) {
    const std::string retry_after = after ? after(arrived) : std::string();
    c.send("HTTP/1.1 " + std::to_string(status) + " Busy\r\nConnection: close\r\n" +
           (retry_after.empty() ? "" : "Retry-After: " + retry_after + "\r\n") +
           "Content-Length: 0\r\n\r\n");
    return arrived + least_wait;
  };
}

}  // namespace

TEST(CheckCli, BusyOrFailingPagesAreTriedAgainAfterRetryAfterOrABackOff) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  // The back-off's shortest first wait: the base less its jitter.
  const milliseconds least_backoff(750);
  struct Case {
    const char* name;
    int failures;
    FlakyPage::Fail fail;
    std::vector<std::string> args;
    int attempts;
  };
  const Case cases[] = {
      {"429 with seconds",
       1,
       answering(
           429, [](SystemClock::time_point) { return std::string("1"); }, seconds(1)),
       {},
       2},
      {"503 with an HTTP date",
       1,
       [&](RawServer::Connection& c, SystemClock::time_point arrived) {
         // Two whole seconds ahead, so that the date's second is not yet begun.
         const SystemClock::time_point when = std::chrono::ceil<seconds>(arrived) + seconds(2);
         c.send("HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nRetry-After: " +
                http_date(when) + "\r\nContent-Length: 0\r\n\r\n");
         return when;
       },
       {},
       2},
      {"503 without Retry-After", 1, answering(503, nullptr, least_backoff), {}, 2},
      {"reset connection",
       1,
       [&](RawServer::Connection& c, SystemClock::time_point arrived) {
         c.reset();
         return arrived + least_backoff;
       },
       {"--retries", "1"},
       2},
      {"tries run out",
       5,
       answering(
           429, [](SystemClock::time_point) { return std::string("0"); }, milliseconds(0)),
       {"--retries", "2"},
       3},
      {"retries off",
       5,
       answering(
           503, [](SystemClock::time_point) { return std::string("0"); }, milliseconds(0)),
       {"--retries=0"},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FlakyPage page(c.failures, c.fail);
    std::vector<std::string> args = {"--json"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back(page.url());
    const Outcome run = run_check(args);
    const bool answered = c.attempts > c.failures;
    EXPECT_EQ(run.status, answered ? 1 : 2) << run.err;
    const nlohmann::json report = json_lines(run.out).at(0);
    EXPECT_EQ(report["attempts"], c.attempts);
    EXPECT_EQ(report["title"], answered ? "at last" : "");
    if (!answered) {
      EXPECT_EQ(report["problems"][0]["code"], "page_unreachable");
    }
    const std::vector<SystemClock::time_point> arrivals = page.arrivals();
    const std::vector<SystemClock::time_point> not_before = page.not_before();
    ASSERT_EQ(arrivals.size(), static_cast<std::size_t>(c.attempts));
    for (std::size_t n = 1; n < arrivals.size(); ++n)
      EXPECT_GE(arrivals[n], not_before[n - 1]) << "try " << n + 1 << " came too early";
  }
}

TEST(CheckCli, RequestsToOneHostKeepTheInterval) {
  // Four pages, each with its image, and a redirect, all on one host, four workers: nine requests
  // whose starts the checker keeps 150 ms apart. The server sees each a moment after it starts,
  // a moment that may differ between requests; so the span from the first to the last arrival
  // is asserted with one interval to spare: at least 7 of the 8.
  constexpr int INTERVAL_MS = 150;
  Site site;
  std::mutex mutex;
  std::vector<std::chrono::steady_clock::time_point> arrivals;
  const std::string image = test_support::solid_image(300, 300, SERVED);
  site.server.route("/i.png", [&, image](const httplib::Request&, httplib::Response& res) {
    {
      const std::lock_guard lock(mutex);
      arrivals.push_back(std::chrono::steady_clock::now());
    }
    res.set_content(image, "image/png");
  });
  std::vector<std::string> args = {"--json", "-j", "4", "--host-interval",
                                   std::to_string(INTERVAL_MS)};
  for (int n = 0; n < 4; ++n) {
    const std::string path = "/p" + std::to_string(n);
    site.server.route(path, [&, n](const httplib::Request&, httplib::Response& res) {
      {
        const std::lock_guard lock(mutex);
        arrivals.push_back(std::chrono::steady_clock::now());
      }
      if (n == 3) {
        res.set_redirect("/p0", 302);
        return;
      }
      res.set_content("<meta property=\"og:image\" content=\"" + site.url("/i.png") + "\">",
                      "text/html; charset=utf-8");
    });
    args.push_back(site.url(path));
  }
  const Outcome run = run_check(args);
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_EQ(json_lines(run.out).size(), 4u);
  std::sort(arrivals.begin(), arrivals.end());
  ASSERT_EQ(arrivals.size(), 9u);
  EXPECT_GE(arrivals.back() - arrivals.front(), std::chrono::milliseconds(7 * INTERVAL_MS));
}

TEST(CheckCli, HeadersGoToThePagesHostOnlyAndTheirValuesAreNeverShown) {
  const std::string SECRET = "s3cr3t-T0KEN";
  LocalServer own;    // the pages' host
  LocalServer other;  // another host: a port of its own
  const std::string other_image = test_support::solid_image(300, 300, SERVED);
  other.route("/i.png", [other_image](const httplib::Request&, httplib::Response& res) {
    res.set_content(other_image, "image/png");
  });
  other.route("/page", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<meta property=\"og:title\" content=\"elsewhere\">", "text/html");
  });
  own.route("/i.png", [other_image](const httplib::Request&, httplib::Response& res) {
    res.set_content(other_image, "image/png");
  });
  // Its own image, og:url on the other host.
  own.route("/page", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content("<meta property=\"og:image\" content=\"" + own.base_url() +
                        "/i.png\"><meta property=\"og:url\" content=\"" + other.base_url() +
                        "/page\">",
                    "text/html");
  });
  own.route("/other-image", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content("<meta property=\"og:image\" content=\"" + other.base_url() + "/i.png\">",
                    "text/html");
  });
  own.route("/away", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(other.base_url() + "/page", 302);
  });
  own.route("/gone", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });

  TempDir dir;
  const std::vector<std::string> pages = {own.base_url() + "/page", own.base_url() + "/other-image",
                                          own.base_url() + "/away", own.base_url() + "/gone"};
  for (const char* format : {"text", "json", "junit", "github", "markdown"}) {
    SCOPED_TRACE(format);
    own.clear_requests();
    other.clear_requests();
    const fs::path report = dir.path() / "report.html";
    const fs::path summary = dir.path() / "summary.md";
    std::vector<std::string> args = {"--format",
                                     format,
                                     "--report",
                                     report.string(),
                                     "-H",
                                     "X-Site-Key: " + SECRET,
                                     "--header=Authorization: Bearer " + SECRET,
                                     "-HCookie: session=" + SECRET,
                                     "--user-agent",
                                     "PoliteTestBot/2.0"};
    args.insert(args.end(), pages.begin(), pages.end());
    setenv("GITHUB_STEP_SUMMARY", summary.c_str(), 1);
    const Outcome run = run_check(args);
    unsetenv("GITHUB_STEP_SUMMARY");
    EXPECT_EQ(run.status, 2) << run.err;
    for (const auto& [name, text] :
         {std::pair{"standard output", run.out}, std::pair{"standard error", run.err},
          std::pair{"--report", test_support::read_file(report)},
          std::pair{"step summary", fs::exists(summary) ? test_support::read_file(summary) : ""}}) {
      EXPECT_THAT(text, Not(HasSubstr(SECRET))) << name;
    }
    fs::remove(summary);

    std::vector<std::string> own_paths, other_paths;
    for (const test_support::ReceivedRequest& request : own.requests()) {
      own_paths.push_back(request.path);
      EXPECT_EQ(request.header("X-Site-Key"), SECRET) << request.path;
      EXPECT_EQ(request.header("Authorization"), "Bearer " + SECRET) << request.path;
      EXPECT_THAT(request.header("Cookie"), HasSubstr("session=" + SECRET)) << request.path;
      EXPECT_EQ(request.header("User-Agent"), "PoliteTestBot/2.0") << request.path;
    }
    for (const test_support::ReceivedRequest& request : other.requests()) {
      other_paths.push_back(request.path);
      EXPECT_EQ(request.header("X-Site-Key"), "") << request.path;
      EXPECT_EQ(request.header("Authorization"), "") << request.path;
      EXPECT_THAT(request.header("Cookie"), Not(HasSubstr(SECRET))) << request.path;
      EXPECT_EQ(request.header("User-Agent"), "PoliteTestBot/2.0") << request.path;
    }
    std::sort(own_paths.begin(), own_paths.end());
    std::sort(other_paths.begin(), other_paths.end());
    EXPECT_THAT(own_paths,
                testing::ElementsAre("/away", "/gone", "/i.png", "/other-image", "/page"));
    // The redirect's target, the og:url and the image on the other host all came without them.
    EXPECT_THAT(other_paths, testing::ElementsAre("/i.png", "/page", "/page"));
  }

  // A header refused on the command line is not repeated in the message either.
  for (const std::string& bad : {"X-Key: " + SECRET + "\r\nInjected: 1", "X-Key: " + SECRET + "\n",
                                 "X Key: " + SECRET, SECRET, ": " + SECRET}) {
    SCOPED_TRACE(testing::PrintToString(bad));
    const Outcome run = run_check({"-H", bad, own.base_url() + "/page"});
    EXPECT_EQ(run.status, 64);
    EXPECT_THAT(run.err, Not(HasSubstr(SECRET)));
    EXPECT_THAT(run.err, HasSubstr("--help"));
  }
}

TEST(CheckCli, AnInterruptDuringALongRetryAfterEndsTheRunAtOnce) {
  std::mutex mutex;
  std::condition_variable answered;
  int requests = 0;
  RawServer busy([&](RawServer::Connection& c) {
    c.send(
        "HTTP/1.1 429 Too Many Requests\r\nRetry-After: 60\r\nConnection: close\r\n"
        "Content-Length: 0\r\n\r\n");
    const std::lock_guard lock(mutex);
    ++requests;
    answered.notify_all();
  });
  TempDir dir;
  const Started run =
      start_check({"--json", busy.base_url() + "/page"}, (dir.path() / "err").string());
  ASSERT_GT(run.pid, 0);
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(answered.wait_for(lock, std::chrono::seconds(30), [&] { return requests > 0; }));
  }
  // Let the answer reach the checker, which then waits for the minute it asks.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto interrupted = std::chrono::steady_clock::now();
  kill(run.pid, SIGINT);
  const std::string out = read_rest(run.out);
  close(run.out);
  EXPECT_EQ(wait_for_exit(run.pid), 130) << test_support::read_file(dir.path() / "err");
  // Far less than the minute asked for, with seconds to spare for a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - interrupted, std::chrono::seconds(20));
  EXPECT_EQ(out, "");
  const std::lock_guard lock(mutex);
  EXPECT_EQ(requests, 1);
}
// Runs that fail in several ways at once end with the one status the precedence names.
TEST(CheckCli, ARunThatFailsInSeveralWaysEndsWithTheStatusThatWins) {
  Site site;
  TempDir dir;
  test_support::write_file(dir.path() / "blocker", "");
  const std::string card = (dir.path() / "blocker" / "card.png").string();
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::optional<std::string> out_path;
    int status;
    const char* said;  // on standard error
  };
  const std::vector<Case> cases = {
      {"unreachable page, unwritable card and warnings",
       {"--card", card, site.url("/flawed"), site.url("/gone")},
       std::nullopt,
       2,
       "cannot write the card"},
      {"unwritable card and warnings",
       {"--card", card, site.url("/flawed"), site.url("/good")},
       std::nullopt,
       73,
       "cannot write the card"},
      {"unreadable sitemap after an unreachable page and an unwritable card",
       {"--card", card, site.url("/gone"), site.url("/flawed"), "--sitemap",
        site.url("/missing.xml")},
       std::nullopt,
       66,
       "cannot read the sitemap"},
      {"unwritable report and an unreachable page",
       {site.url("/gone"), site.url("/flawed")},
       "/dev/full",
       74,
       "cannot write the report"},
      // The report is written only at the end; when that fails, the unreadable sitemap is not
      // what the run ends with.
      {"unreadable sitemap and an unwritable report",
       {"--format", "junit", site.url("/flawed"), "--sitemap", site.url("/missing.xml")},
       "/dev/full",
       74,
       "cannot write the report"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome run = run_check(c.args, Streams{std::nullopt, c.out_path, -1});
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_THAT(run.err, HasSubstr(c.said));
  }
}

namespace {

using check::cli::Kind;
using check::cli::OptionRow;
using check::cli::Section;

bool is_numeric(const OptionRow& opt) {
  return opt.kind == Kind::number || opt.kind == Kind::duration || opt.kind == Kind::part;
}

std::string days(std::uint64_t seconds) {
  return std::to_string(seconds / 86'400) + "d";
}

// How a usage error words a numeric option's range, written out here apart from the checker.
std::string range_said(const OptionRow& opt) {
  switch (opt.kind) {
    case Kind::duration:
      return "from " + std::to_string(opt.range.low) + "s to " + days(opt.range.high);
    case Kind::part:
      return std::to_string(opt.range.low) + " <= K <= N <= " + std::to_string(opt.range.high);
    default:
      return "from " + std::to_string(opt.range.low) + " to " + std::to_string(opt.range.high);
  }
}

// Values a person might type for a number that are none, and the first beyond each end.
std::vector<std::string> refused_values(const OptionRow& opt) {
  const std::vector<std::string> not_decimal = {"+4",
                                                " 4",
                                                "4 ",
                                                "-1",
                                                "0x10",
                                                "1e3",
                                                "4.0",
                                                "\xD9\xA4" /* Arabic-Indic four */,
                                                "99999999999999999999999" /* past 64 bits */,
                                                ""};
  std::vector<std::string> values;
  switch (opt.kind) {
    case Kind::number:
      values = not_decimal;
      values.push_back(std::to_string(opt.range.high + 1));
      if (opt.range.low > 0)
        values.push_back(std::to_string(opt.range.low - 1));
      break;
    case Kind::duration:
      for (const std::string& n : not_decimal)
        values.push_back(n + "s");
      for (const char* v : {"", "4", "s", "4w", "4 d", "4S"})
        values.emplace_back(v);
      values.push_back(std::to_string(opt.range.high / 86'400 + 1) + "d");
      values.push_back(std::to_string(opt.range.high + 1) + "s");
      break;
    case Kind::part:
      for (const std::string& n : not_decimal) {
        values.push_back(n + "/8");
        values.push_back("1/" + n);
      }
      for (const char* v : {"", "1", "0/1", "2/1", "1/0"})
        values.emplace_back(v);
      values.push_back("1/" + std::to_string(opt.range.high + 1));
      break;
    default:
      break;
  }
  return values;
}

}  // namespace

// Every number of the command line is decimal digits within its option's range, whichever way
// the option is written; anything else is a usage error that names the option and the range.
TEST(CheckCli, NumbersAreDecimalDigitsWithinTheirOptionsRange) {
  std::vector<std::string> numeric;
  for (const OptionRow& opt : check::cli::option_table()) {
    if (!is_numeric(opt))
      continue;
    numeric.emplace_back(opt.name);
    for (const std::string& value : refused_values(opt)) {
      std::vector<std::vector<std::string>> written = {{std::string(opt.name), value},
                                                       {std::string(opt.name) + "=" + value}};
      if (opt.short_name != 0)
        written.push_back({std::string("-") + opt.short_name + value});
      for (std::vector<std::string> args : written) {
        SCOPED_TRACE(testing::PrintToString(args));
        const std::string name = args.front()
                                     .substr(0, args.front().find('='))
                                     .substr(0, args.front()[1] == '-' ? std::string::npos : 2);
        args.push_back("http://127.0.0.1:9/never-fetched");
        const Outcome run = run_check(args);
        EXPECT_EQ(run.status, 64);
        EXPECT_EQ(run.out, "");
        EXPECT_THAT(run.err, HasSubstr(": " + name + " needs "));
        EXPECT_THAT(run.err, HasSubstr(range_said(opt)));
      }
    }
  }
  EXPECT_EQ(numeric, (std::vector<std::string>{"--jobs", "--max-cache-age", "--shard",
                                               "--host-interval", "--retries"}));
}

TEST(CheckCli, EveryNumericOptionTakesTheEndsOfItsRange) {
  Site site;
  TempDir dir;
  const std::string page = site.url("/flawed");  // one request, warnings only
  for (const OptionRow& opt : check::cli::option_table()) {
    if (!is_numeric(opt))
      continue;
    std::vector<std::pair<std::string, int>> values;  // and the status the run ends with
    switch (opt.kind) {
      case Kind::number:
        values = {{std::to_string(opt.range.low), 1},
                  {std::to_string(opt.range.high), 1},
                  {"00" + std::to_string(opt.range.high), 1}};
        break;
      case Kind::duration:
        values = {{"0s", 1}, {days(opt.range.high), 1}, {std::to_string(opt.range.high) + "s", 1}};
        break;
      case Kind::part: {
        const std::size_t n = opt.range.high;
        values = {
            {"1/1", 1},
            {std::to_string(n) + "/" + std::to_string(n), check::shard_of(page, n) == n ? 1 : 0}};
        break;
      }
      default:
        break;
    }
    for (const auto& [value, status] : values) {
      std::vector<std::string> args = {std::string(opt.name), value, "--json", page};
      if (opt.kind == Kind::duration)
        args.insert(args.end(), {"--cache", (dir.path() / "cache.sqlite").string()});
      SCOPED_TRACE(testing::PrintToString(args));
      const Outcome run = run_check(args);
      EXPECT_EQ(run.status, status) << run.err;
      EXPECT_EQ(run.err, "");
    }
  }
}

TEST(CheckCli, DashOIsTheShortFormOfOutput) {
  Site site;
  TempDir dir;
  const std::string file = (dir.path() / "report.json").string();
  for (const std::vector<std::string>& form : std::vector<std::vector<std::string>>{
           {"-o", file}, {"-o" + file}, {"-o=" + file}, {"--output", file}, {"--output=" + file}}) {
    SCOPED_TRACE(testing::PrintToString(form));
    fs::remove(file);
    std::vector<std::string> args = form;
    args.insert(args.end(), {"--json", site.url("/flawed")});
    const Outcome run = run_check(args);
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_EQ(run.out, "");
    const std::vector<nlohmann::json> lines = json_lines(test_support::read_file(file));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["title"], "Only a title");
  }
}

// Two outputs of one run written to one file would leave only one of them, or a mix: the run
// is refused before anything is fetched, however the two names reach the file.
TEST(CheckCli, AFileNamedForTwoOutputsIsAUsageErrorBeforeAnythingIsFetched) {
  Site site;
  TempDir dir;
  const fs::path d = dir.path();
  const std::string a = (d / "a.json").string();
  test_support::write_file(a, "earlier\n");
  fs::create_symlink("a.json", d / "link.json");
  fs::create_hard_link(a, d / "hard.json");
  fs::create_directory(d / "sub");
  fs::create_symlink("later.json", d / "dangling.json");
  const std::string page = site.url("/flawed");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool github_summary_in_a = false;
  };
  const std::vector<Case> cases = {
      {"one spelling", {"-o", a, "--report", a}},
      {"with ./", {"-o", (d / "." / "a.json").string(), "--report", a}},
      {"through a folder and back",
       {"--output=" + (d / "sub" / ".." / "a.json").string(), "--report", a}},
      {"doubled slashes", {"-o", d.string() + "//a.json", "--report", a}},
      {"a symbolic link", {"-o", (d / "link.json").string(), "--report", a}},
      {"a hard link", {"-o", (d / "hard.json").string(), "--report", a}},
      {"not made yet",
       {"-o", (d / "new.json").string(), "--report", (d / "sub" / ".." / "new.json").string()}},
      {"a dangling link and where it leads",
       {"-o", (d / "dangling.json").string(), "--report", (d / "later.json").string()}},
      {"the card and the report",
       {"--card", (d / "c.png").string(), "--report", (d / "c.png").string()}},
      {"a numbered card and the report",
       {"--card", (d / "c.png").string(), "--report", (d / "c-2.png").string(), site.url("/good")}},
      {"a card in a folder and the output",
       {"--card", (d / "sub").string(), "-o", (d / "sub" / "card-1.png").string()}},
      {"a card of the report and the output",
       {"--report", (d / "r.html").string(), "-o", (d / "r.html-cards" / "card-1.png").string()}},
      {"the cache and the output", {"--cache", a, "-o", (d / "link.json").string()}},
      {"the step summary and the output", {"--format", "github", "-o", a}, true},
      {"the step summary and the report",
       {"--format=github", "--report", (d / "hard.json").string()},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    site.server.clear_requests();
    std::vector<std::string> args = c.args;
    args.push_back(page);
    if (c.github_summary_in_a)
      setenv("GITHUB_STEP_SUMMARY", a.c_str(), 1);
    const Outcome run = run_check(args);
    unsetenv("GITHUB_STEP_SUMMARY");
    EXPECT_EQ(run.status, 64) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_THAT(run.err, HasSubstr("; each output needs a file of its own\nTry '"));
    EXPECT_TRUE(site.server.requests().empty());
    EXPECT_EQ(test_support::read_file(a), "earlier\n");
    EXPECT_FALSE(fs::exists(d / "later.json"));
    EXPECT_FALSE(fs::exists(d / "new.json"));
  }

  // The baseline is read whole before the new report is begun: it may be the report's file.
  ASSERT_EQ(run_check({"--json", "-o", a, page}).status, 1);
  site.server.clear_requests();
  const Outcome again = run_check({"--json", "--baseline", a, "-o", a, page});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_FALSE(site.server.requests().empty());
  const std::vector<nlohmann::json> lines = json_lines(test_support::read_file(a));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["problems"][0]["new"], false);
  // Only a github run writes the step summary: another format may write to its file.
  setenv("GITHUB_STEP_SUMMARY", a.c_str(), 1);
  const Outcome json = run_check({"--json", "-o", a, page});
  unsetenv("GITHUB_STEP_SUMMARY");
  EXPECT_EQ(json.status, 1) << json.err;
}

namespace {

// Runs the checker as a user whom file permissions bind: as nobody when the tests run as root
// (root writes into any folder, whatever its mode).
Outcome run_check_unprivileged(const std::vector<std::string>& args) {
  TempDir dir;
  const fs::path out = dir.path() / "out";
  const fs::path err = dir.path() / "err";
  const int out_fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int err_fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  std::vector<std::string> all = {QP_CHECK_EXE};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : all)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out_fd, 1);
    dup2(err_fd, 2);
    constexpr uid_t NOBODY = 65534;
    if (geteuid() == 0 &&
        (setgroups(0, nullptr) != 0 || setgid(NOBODY) != 0 || setuid(NOBODY) != 0))
      _exit(125);
    execve(argv[0], argv.data(), environ);
    _exit(127);
  }
  close(out_fd);
  close(err_fd);
  Outcome run;
  run.status = wait_for_exit(pid);
  run.out = test_support::read_file(out);
  run.err = test_support::read_file(err);
  return run;
}

}  // namespace

// What would only fail at the end of a run, or part-way, is told before the first request.
TEST(CheckCli, AReportNamingAFolderOrACacheThatCannotBeWrittenStopsTheRunBeforeAnyRequest) {
  Site site;
  TempDir dir;
  const fs::path d = dir.path();
  fs::create_directory(d / "folder");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string said;
  };
  const std::vector<Case> folders = {
      {"--output", {"-o", (d / "folder").string()}, 74, "cannot write the report to "},
      {"--report", {"--report", (d / "folder").string()}, 74, "cannot write the report to "},
  };
  for (const Case& c : folders) {
    SCOPED_TRACE(c.name);
    site.server.clear_requests();
    std::vector<std::string> args = c.args;
    args.push_back(site.url("/flawed"));
    const Outcome run = run_check(args);
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_THAT(run.err, HasSubstr(c.said + (d / "folder").string() + ": it is a folder"));
    EXPECT_TRUE(site.server.requests().empty());
    EXPECT_TRUE(fs::is_empty(d / "folder"));
  }

  // A read-only folder, a read-only cache file, and a writable cache file in a read-only folder
  // (its write-ahead log cannot be made beside it).
  fs::permissions(d, fs::perms(0755));
  fs::create_directory(d / "ro");
  fs::create_directory(d / "rw");
  ASSERT_EQ(run_check({"--cache", (d / "ro" / "made.sqlite").string(), site.url("/flawed")}).status,
            1);
  ASSERT_EQ(run_check({"--cache", (d / "rw" / "kept.sqlite").string(), site.url("/flawed")}).status,
            1);
  fs::permissions(d / "rw" / "kept.sqlite", fs::perms(0444));
  test_support::write_file(d / "rw" / "read-only.sqlite", "");
  fs::permissions(d / "rw" / "read-only.sqlite", fs::perms(0444));
  fs::permissions(d / "ro", fs::perms(0555));
  const std::vector<Case> caches = {
      {"a new cache in a read-only folder",
       {"--cache", (d / "ro" / "new.sqlite").string()},
       73,
       (d / "ro" / "new.sqlite").string()},
      {"a read-only cache file",
       {"--cache", (d / "rw" / "read-only.sqlite").string()},
       73,
       (d / "rw" / "read-only.sqlite").string()},
      {"a cache in a read-only folder",
       {"--cache", (d / "ro" / "made.sqlite").string()},
       73,
       (d / "ro" / "made.sqlite").string()},
      {"a read-only cache kept by an earlier run",
       {"--cache", (d / "rw" / "kept.sqlite").string()},
       73,
       (d / "rw" / "kept.sqlite").string()},
  };
  for (const Case& c : caches) {
    SCOPED_TRACE(c.name);
    site.server.clear_requests();
    std::vector<std::string> args = c.args;
    args.push_back(site.url("/flawed"));
    const Outcome run = run_check_unprivileged(args);
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_THAT(run.err, HasSubstr("cannot use the cache " + c.said));
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(site.server.requests().empty());
  }
  EXPECT_FALSE(fs::exists(d / "ro" / "new.sqlite"));
  fs::permissions(d / "ro", fs::perms(0755));
}

// A closed terminal or SSH session, Ctrl-C or a termination: the run ends with 128 + the signal
// and the report files it had begun are gone, their temporary files with them.
TEST(CheckCli, ASignalLeavesNoTemporaryFileBesideTheOutputs) {
  for (const auto& [signal_number, status] :
       {std::pair{SIGHUP, 129}, std::pair{SIGINT, 130}, std::pair{SIGTERM, 143}}) {
    SCOPED_TRACE(signal_number);
    Site site;
    std::mutex mutex;
    std::condition_variable asked;
    bool arrived = false;
    RawServer held([&](RawServer::Connection& c) {
      {
        const std::lock_guard lock(mutex);
        arrived = true;
      }
      asked.notify_all();
      c.pause(std::chrono::seconds(60));
    });
    TempDir dir;
    const fs::path out = dir.path() / "out";
    fs::create_directory(out);
    const Started run =
        start_check({"--format", "junit", "-o", (out / "report.xml").string(), "--report",
                     (out / "report.html").string(), site.url("/good"), held.base_url() + "/held"},
                    (dir.path() / "err").string());
    ASSERT_GT(run.pid, 0);
    {
      std::unique_lock lock(mutex);
      ASSERT_TRUE(asked.wait_for(lock, std::chrono::seconds(30), [&] { return arrived; }));
    }
    // Both reports are being written beside their files.
    std::size_t begun = 0;
    for (const std::string& name : files_in(out))
      begun += name.rfind(".report.xml.", 0) == 0 || name.rfind(".report.html.", 0) == 0 ? 1 : 0;
    EXPECT_EQ(begun, 2u) << testing::PrintToString(files_in(out));
    kill(run.pid, signal_number);
    read_rest(run.out);
    close(run.out);
    EXPECT_EQ(wait_for_exit(run.pid), status) << test_support::read_file(dir.path() / "err");
    // Left: at most the first page's finished card.
    std::vector<std::string> left;
    for (const auto& entry : fs::recursive_directory_iterator(out))
      left.push_back(fs::relative(entry.path(), out).string());
    for (const std::string& name : left)
      EXPECT_THAT(name, testing::AnyOf("report-cards", "report-cards/card-1.png"));
  }
}

// The toolkit's notes about its off-screen platform and a desktop session's runtime folder are
// none of the user's business; the checker's own messages still come.
TEST(CheckCli, StandardErrorCarriesOnlyTheCheckersOwnMessages) {
  Site site;
  TempDir dir;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  const std::optional<std::string> kept =
      runtime ? std::optional<std::string>(runtime) : std::nullopt;
  unsetenv("XDG_RUNTIME_DIR");
  const Outcome card = run_check({"--card", (dir.path() / "card.png").string(), site.url("/good")});
  const Outcome report = run_check({"--report", (dir.path() / "r.html").string(), "--light",
                                    site.url("/good"), site.url("/flawed")});
  test_support::write_file(dir.path() / "blocker", "");
  const Outcome failed =
      run_check({"--card", (dir.path() / "blocker" / "card.png").string(), site.url("/good")});
  if (kept)
    setenv("XDG_RUNTIME_DIR", kept->c_str(), 1);
  EXPECT_EQ(card.status, 0);
  EXPECT_EQ(card.err, "");
  EXPECT_TRUE(fs::exists(dir.path() / "card.png"));
  EXPECT_EQ(report.status, 1);
  EXPECT_EQ(report.err, "");
  EXPECT_EQ(failed.status, 73);
  EXPECT_THAT(failed.err, HasSubstr("quorvane-pilot-check: cannot write the card "));
}

TEST(CheckCli, TheCrawlerSendsExactlyItsUserAgentAndHelpNamesIt) {
  Site site;
  const Outcome run = run_check({site.url("/good")});
  EXPECT_EQ(run.status, 0) << run.err;
  const std::vector<test_support::ReceivedRequest> requests = site.server.requests();
  ASSERT_EQ(requests.size(), 2u);  // the page and its image
  for (const test_support::ReceivedRequest& request : requests)
    EXPECT_EQ(request.header("User-Agent"), preview::USER_AGENT) << request.path;
  EXPECT_THAT(
      preview::USER_AGENT,
      testing::MatchesRegex("Quorvane Browser/1\\.0 \\(Preview Engine; \\+https?://[^ {}]+\\)"));
  const std::string help = run_check({"--help"}).out;
  EXPECT_THAT(help,
              HasSubstr("the User-Agent to send instead of the crawler's own, which is\n" +
                        std::string(check::cli::OPTIONS_COLUMN, ' ') + preview::USER_AGENT + "\n"));
}

namespace {

std::string grouped_by_thousands(std::uint64_t n) {
  std::string digits = std::to_string(n);
  for (std::size_t at = digits.size(); at > 3; at -= 3)
    digits.insert(at - 3, ",");
  return digits;
}

// text with the values --help fills in, worked out here from the constants they stand for.
std::string expected_text(std::string text, const OptionRow* opt = nullptr) {
  std::string formats;
  for (const char* name : check::FORMAT_NAMES)
    formats += (formats.empty() ? "" : ", ") + std::string(name);
  std::string precedence;
  for (const check::ExitRule& rule : check::EXIT_RULES)
    precedence += (precedence.empty() ? "" : ", ") + std::to_string(rule.status);
  std::vector<std::pair<std::string, std::string>> values = {
      {"{MAX_ADDRESSES_PER_RUN}", grouped_by_thousands(check::MAX_ADDRESSES_PER_RUN)},
      {"{DEFAULT_JOBS}", std::to_string(check::cli::DEFAULT_JOBS)},
      {"{CONNECTIONS_PER_HOST}", std::to_string(check::CONNECTIONS_PER_HOST)},
      {"{DEFAULT_RETRIES}", std::to_string(preview::DEFAULT_RETRIES)},
      {"{MAX_RETRY_AFTER}", std::to_string(preview::MAX_RETRY_AFTER.count() / 1000)},
      {"{BACKOFF_BASE}", std::to_string(preview::BACKOFF_BASE.count() / 1000)},
      {"{BACKOFF_JITTER}", std::to_string(std::lround(preview::BACKOFF_JITTER * 100))},
      {"{BACKOFF_CAP}", std::to_string(preview::BACKOFF_CAP.count() / 1000)},
      {"{USER_AGENT}", preview::USER_AGENT},
      {"{FORMATS}", formats},
      {"{EXIT_PRECEDENCE}", precedence},
  };
  if (opt != nullptr) {
    const bool duration = opt->kind == Kind::duration;
    values.emplace_back("{LOW}", std::to_string(opt->range.low) + (duration ? "s" : ""));
    values.emplace_back("{HIGH}",
                        duration ? days(opt->range.high) : std::to_string(opt->range.high));
  }
  for (const auto& [key, value] : values)
    for (std::size_t at; (at = text.find(key)) != std::string::npos;)
      text.replace(at, key.size(), value);
  return text;
}

// label, then text's lines, each after `column` columns; on the next line when fewer than `gap`
// columns would be left between label and text.
std::string rows(std::string label, std::size_t column, const std::string& text,
                 std::size_t gap = 2) {
  std::string out;
  if (label.size() + gap > column) {
    out += label + "\n";
    label.clear();
  }
  label.resize(column, ' ');
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    out += label + line + "\n";
    label.assign(column, ' ');
  }
  return out;
}

// A section's options as --help must list them: every one of the table, in its order.
std::string expected_options(Section section, std::size_t column) {
  std::string out;
  for (const OptionRow& opt : check::cli::option_table()) {
    if (opt.section != section)
      continue;
    std::string synopsis(opt.name);
    if (opt.name.size() > 2 && opt.name.substr(0, 2) == "--") {
      const std::string argument = opt.argument.empty() ? "" : " " + std::string(opt.argument);
      synopsis = (opt.short_name ? std::string("-") + opt.short_name + argument + ", " : "") +
                 std::string(opt.name) + argument;
    }
    out += rows("  " + synopsis, column, expected_text(std::string(opt.help), &opt));
  }
  return out;
}

}  // namespace

// --help is the manual (the manual page is made from it): held word for word against the tables
// it is made from, and against the prose around them.
TEST(CheckCli, HelpIsTheTablesWordForWord) {
  const Outcome run = run_check({"--help"});
  ASSERT_EQ(run.status, 0);
  const std::string& help = run.out;
  EXPECT_EQ(help, check::cli::help_text());
  EXPECT_FALSE(std::regex_search(help, std::regex("\\{[A-Z_]+\\}"))) << "a value left unfilled";

  std::string exits;
  for (const check::cli::ExitStatusHelp& row : check::cli::exit_status_table())
    exits += rows("  " + std::to_string(row.status), 6, expected_text(std::string(row.text)), 1);
  std::string precedence;
  for (const check::ExitRule& rule : check::EXIT_RULES)
    precedence += (precedence.empty() ? "" : ", ") + std::to_string(rule.status);
  // The document, part by part: each must come whole and after the one before.
  const std::vector<std::string> parts = {
      "Usage: quorvane-pilot-check [OPTIONS] [URL...]\n\n"
      "Fetches each page as Quorvane Pilot does, reads its OpenGraph record, loads its og:image "
      "and\n"
      "reports what would degrade the page's link preview on the social network.\n\n"
      "Addresses (in the order given; at least one source). Each address is checked once, at its\n"
      "first place in any source (the same characters; arguments, lists and sitemaps alike), and a "
      "run\n"
      "checks at most 1,000,000 different addresses. Pages are checked while lists and\n"
      "sitemaps are still being read.\n",
      expected_options(Section::addresses, 21),
      "\nOptions:\n" + expected_options(Section::options, 18),
      "\nFormats (--format F):\n  text      for people, one block per address\n  json      ",
      "\n  junit     JUnit XML",
      "\n  github    GitHub workflow commands",
      "\n  markdown  a table of the addresses",
      "\n\nProblems (severity code: when). Errors and warnings make the exit status 1, notices do "
      "not:\n" +
          check::problems_help() + "\nJSON object (keys always present, in this order):\n",
      "\nExit status:\n" + exits + "  When several apply, the run ends with the first of " +
          precedence + "; a signal\n  outranks them all.",
      "\n\nProgress (checked/total, pages per second, time left, errors and warnings so far; the "
      "total\nwith + while addresses are still being read) goes to standard error when it is a "
      "terminal, a\nlist, a sitemap or several addresses are checked, the environment variable CI "
      "is not set and\n--no-progress is not given. It is cut to the terminal's width; with "
      "TERM=dumb it is redrawn\nwithout escape sequences.\n",
  };
  std::size_t at = 0;
  for (const std::string& part : parts) {
    const std::size_t found = help.find(part, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of place:\n"
                                        << part << "\nin:\n"
                                        << help;
    at = found + part.size();
  }
  EXPECT_EQ(at, help.size());
  EXPECT_EQ(help.find(parts.front()), 0u);
  // Every way the checker ends is explained, each once.
  std::vector<int> statuses;
  for (const check::cli::ExitStatusHelp& row : check::cli::exit_status_table())
    statuses.push_back(row.status);
  std::vector<int> ends = {check::EXIT_OK, check::EXIT_USAGE, 128 + SIGHUP};
  for (const check::ExitRule& rule : check::EXIT_RULES)
    ends.push_back(rule.status);
  std::sort(ends.begin(), ends.end());
  EXPECT_EQ(statuses, ends);
  EXPECT_THAT(exits, HasSubstr("  129 hung up (SIGHUP"));
  EXPECT_THAT(exits, HasSubstr(" 130 interrupted (SIGINT,"));
  EXPECT_THAT(exits, HasSubstr(" 143 terminated (SIGTERM)"));
}

// A sitemap chooses addresses, never who receives a token: -H goes to the hosts the user named.
TEST(CheckCli, HeadersNeverFollowASitemapToAnotherHost) {
  const std::string TOKEN = "Sitemap-T0ken-9";
  LocalServer a;  // the --sitemap address's host
  LocalServer b;  // a host only the sitemaps name
  const auto page = [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<meta property=\"og:title\" content=\"A page\">", "text/html");
  };
  const auto xml = [](std::string body) {
    return [body](const httplib::Request&, httplib::Response& res) {
      res.set_content(body, "application/xml");
    };
  };
  const auto urlset = [](const std::vector<std::string>& pages) {
    std::string body = "<urlset>";
    for (const std::string& p : pages)
      body += "<url><loc>" + p + "</loc></url>";
    return body + "</urlset>";
  };
  a.route("/index.xml", xml("<sitemapindex><sitemap><loc>" + a.base_url() +
                            "/pages.xml</loc></sitemap><sitemap><loc>" + b.base_url() +
                            "/child.xml</loc></sitemap></sitemapindex>"));
  a.route("/pages.xml", xml(urlset({a.base_url() + "/a1", b.base_url() + "/b1"})));
  b.route("/child.xml", xml(urlset({b.base_url() + "/b2", a.base_url() + "/a2"})));
  for (const char* path : {"/a1", "/a2"})
    a.route(path, page);
  for (const char* path : {"/b1", "/b2"})
    b.route(path, page);

  const Outcome run = run_check(
      {"--json", "-H", "Authorization: Bearer " + TOKEN, "--sitemap", a.base_url() + "/index.xml"});
  EXPECT_EQ(run.status, 1) << run.err;  // warnings only
  EXPECT_EQ(json_lines(run.out).size(), 4u);
  std::vector<std::string> a_paths, b_paths;
  for (const test_support::ReceivedRequest& request : a.requests()) {
    a_paths.push_back(request.path);
    EXPECT_EQ(request.header("Authorization"), "Bearer " + TOKEN) << request.path;
  }
  for (const test_support::ReceivedRequest& request : b.requests()) {
    b_paths.push_back(request.path);
    EXPECT_EQ(request.header("Authorization"), "") << request.path;
  }
  std::sort(a_paths.begin(), a_paths.end());
  std::sort(b_paths.begin(), b_paths.end());
  EXPECT_THAT(a_paths, testing::ElementsAre("/a1", "/a2", "/index.xml", "/pages.xml"));
  EXPECT_THAT(b_paths, testing::ElementsAre("/b1", "/b2", "/child.xml"));
}

namespace {

// s percent-encoded as a form or a query would carry it: every byte but the unreserved ones
// escaped, with upper- or lower-case hex digits, and a space as '+' when `plus`.
std::string escaped(std::string_view s, bool lower, bool plus) {
  const char* digits = lower ? "0123456789abcdef" : "0123456789ABCDEF";
  std::string out;
  for (const char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += c;
    } else if (c == ' ' && plus) {
      out += '+';
    } else {
      out += '%';
      out += digits[u >> 4];
      out += digits[u & 15];
    }
  }
  return out;
}

// The cache's file with its write-ahead log, if one is left.
std::string cache_bytes(const fs::path& file) {
  std::string bytes = test_support::read_file(file);
  if (fs::exists(file.string() + "-wal"))
    bytes += test_support::read_file(file.string() + "-wal");
  return bytes;
}

}  // namespace

TEST(CheckCli, SecretsAServerEchoesAreMaskedInEveryOutputAndTheCache) {
  // The token holds characters that escaping changes, so each written form differs.
  const std::string TOKEN = "Sx9+k/Q=zz";
  const std::string VALUE = "Bearer " + TOKEN;
  const std::string PASSWORD = "pa55/w@rd";
  const std::string SHORT = "ab12c";  // under the length that is masked
  struct Encoding {
    const char* name;
    std::string (*apply)(const std::string&);
  };
  const Encoding encodings[] = {
      {"raw", [](const std::string& s) { return s; }},
      {"escaped upper", [](const std::string& s) { return escaped(s, false, false); }},
      {"escaped lower", [](const std::string& s) { return escaped(s, true, false); }},
      {"form", [](const std::string& s) { return escaped(s, false, true); }},
  };
  struct Place {
    const char* name;
    const char* json_key;
  };
  const Place places[] = {{"title", "title"},
                          {"description", "description"},
                          {"og:url", "url"},
                          {"og:image", "image"},
                          {"redirect", "final_url"}};
  const std::vector<std::pair<const char*, std::string>> echoes = {
      {"whole value", VALUE}, {"token only", TOKEN}, {"password", PASSWORD}};

  LocalServer server;
  const std::string base = server.base_url();
  struct Row {
    std::string name;
    std::string json_key;
  };
  std::vector<Row> rows;
  std::vector<std::string> args = {"--json", "-H", "Authorization: " + VALUE, "-H",
                                   "X-Short: " + SHORT};
  server.route("/landing", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<meta property=\"og:title\" content=\"Landed\">", "text/html");
  });
  for (const Place& place : places)
    for (const auto& [echo_name, echo] : echoes)
      for (const Encoding& encoding : encodings) {
        const std::string shown = encoding.apply(echo);
        // A Location with a raw space is no address: the fetch refuses it before any echo.
        if (std::string(place.name) == "redirect" && shown.find(' ') != std::string::npos)
          continue;
        const std::string path = "/p" + std::to_string(rows.size());
        rows.push_back(
            {std::string(place.name) + ", " + echo_name + ", " + encoding.name, place.json_key});
        const std::string place_name = place.name;
        server.route(path, [place_name, shown, base](const httplib::Request&,
                                                     httplib::Response& res) {
          if (place_name == "redirect") {
            res.set_redirect(base + "/landing?auth=" + shown, 302);
            return;
          }
          const auto meta = [](const char* property, const std::string& content) {
            return "<meta property=\"" + std::string(property) + "\" content=\"" + content + "\">";
          };
          std::string body = meta("og:title", place_name == "title" ? "Debug " + shown : "Page");
          if (place_name == "description")
            body += meta("og:description", "You sent " + shown);
          if (place_name == "og:url")
            body += meta("og:url", base + "/shared?auth=" + shown);
          if (place_name == "og:image")
            body += meta("og:image", base + "/missing.png?auth=" + shown);
          res.set_content(body, "text/html");
        });
        // The password's page is reached with it, as the user wrote it in the address.
        args.push_back(std::string(echo_name) == std::string("password")
                           ? "http://user:" + escaped(PASSWORD, false, false) + "@" +
                                 base.substr(7) + path
                           : base + path);
      }
  server.route("/short", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content("<meta property=\"og:title\" content=\"Key " + SHORT + "\">", "text/html");
  });
  args.push_back(base + "/short");

  TempDir dir;
  const fs::path report = dir.path() / "report.html";
  const fs::path cache = dir.path() / "cache.sqlite";
  args.insert(args.begin(), {"--report", report.string(), "--cache", cache.string()});
  const Outcome run = run_check(args);
  ASSERT_TRUE(run.status == 1 || run.status == 2) << run.err;
  const std::vector<nlohmann::json> lines = json_lines(run.out);
  ASSERT_EQ(lines.size(), rows.size() + 1);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    const nlohmann::json& field = lines[i][rows[i].json_key];
    EXPECT_THAT(field.is_string() ? field.get<std::string>() : field.dump(), HasSubstr("***"))
        << lines[i].dump();
  }
  EXPECT_EQ(lines.back().value("title", ""), "Key " + SHORT) << "a short value is left alone";

  const std::string html = test_support::read_file(report);
  const std::string kept = cache_bytes(cache);
  EXPECT_THAT(html, HasSubstr("***"));
  for (const auto& [echo_name, echo] : echoes)
    for (const Encoding& encoding : encodings) {
      const std::string form = encoding.apply(echo);
      SCOPED_TRACE(std::string(echo_name) + ", " + encoding.name + ": " + form);
      EXPECT_THAT(run.out, Not(HasSubstr(form))) << "JSON";
      EXPECT_THAT(run.err, Not(HasSubstr(form))) << "standard error";
      EXPECT_THAT(html, Not(HasSubstr(form))) << "HTML report";
      EXPECT_THAT(kept, Not(HasSubstr(form))) << "cache";
    }
}
