// quorvane-pilot-check --cache run as a process against 127.0.0.1: later runs ask whether pages and
// images changed, reuse the kept answers on 304, and never harm a file that is not their cache.

#include "preview/net/http_client.h"
#include "support/checker_process.h"
#include "support/local_server.h"
#include "support/test_support.h"

#include <QImage>
#include <QString>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

using test_support::LocalServer;
using testing::HasSubstr;

namespace fs = std::filesystem;
using test_support::TempDir;

namespace {

using Outcome = test_support::CheckerRun;

// The checker started with its output streams in files of folder; wait() collects them.
class Started : public test_support::StartedChecker {
 public:
  Started(const std::vector<std::string>& args, const fs::path& folder, const std::string& name)
      : StartedChecker(QP_CHECK_EXE, with_no_progress(args), folder, name) {}

 private:
  static std::vector<std::string> with_no_progress(std::vector<std::string> args) {
    args.insert(args.begin(), "--no-progress");
    return args;
  }
};

Outcome run_check(const std::vector<std::string>& args) {
  TempDir dir;
  return Started(args, dir.path(), "run").wait();
}

// The reports of a --json run with what differs from run to run (the fetch's duration) removed.
std::vector<nlohmann::json> reports(const std::string& out) {
  std::vector<nlohmann::json> lines = test_support::json_lines(out);
  for (nlohmann::json& report : lines)
    report.erase("elapsed_ms");
  return lines;
}

// What the site serves at a path, with the validators it sends for that version.
struct Resource {
  Resource() = default;
  Resource(std::string body, std::string type, std::string etag = "", std::string modified = "")
      : body(std::move(body)),
        type(std::move(type)),
        etag(std::move(etag)),
        last_modified(std::move(modified)) {}

  std::string body;
  std::string type;
  std::string etag;           // "" sends none
  std::string last_modified;  // "" sends none
};

// A site that answers conditional requests as HTTP asks: If-None-Match first (the tag matches),
// else If-Modified-Since (the date is the one last sent), each matching one giving 304 without a
// body. Counts the bodies it sends.
class Site {
 public:
  void put(const std::string& path, Resource resource) {
    {
      const std::lock_guard lock(mutex_);
      resources_[path] = std::move(resource);
    }
    server.route(path, [this, path](const httplib::Request& req, httplib::Response& res) {
      serve(path, req, res);
    });
  }
  std::string url(const std::string& path) const { return server.base_url() + path; }

  // Answers to path wait until release() (for a run stopped in the middle).
  void hold(const std::string& path) {
    const std::lock_guard lock(mutex_);
    held_ = path;
  }
  void release() {
    {
      const std::lock_guard lock(mutex_);
      held_.clear();
    }
    released_.notify_all();
  }

  int bodies() const {
    const std::lock_guard lock(mutex_);
    int total = 0;
    for (const auto& [path, count] : bodies_)
      total += count;
    return total;
  }
  int bodies(const std::string& path) const {
    const std::lock_guard lock(mutex_);
    const auto found = bodies_.find(path);
    return found == bodies_.end() ? 0 : found->second;
  }
  int not_modified() const {
    const std::lock_guard lock(mutex_);
    return not_modified_;
  }

  LocalServer server;

 private:
  void serve(const std::string& path, const httplib::Request& req, httplib::Response& res) {
    std::unique_lock lock(mutex_);
    released_.wait_for(lock, std::chrono::seconds(20), [&] { return held_ != path; });
    const Resource& r = resources_[path];
    bool unchanged = false;
    if (req.has_header("If-None-Match"))
      unchanged = !r.etag.empty() && req.get_header_value("If-None-Match") == r.etag;
    else if (req.has_header("If-Modified-Since"))
      unchanged =
          !r.last_modified.empty() && req.get_header_value("If-Modified-Since") == r.last_modified;
    if (!r.etag.empty())
      res.set_header("ETag", r.etag);
    if (!r.last_modified.empty())
      res.set_header("Last-Modified", r.last_modified);
    if (unchanged) {
      res.status = 304;
      ++not_modified_;
      return;
    }
    ++bodies_[path];
    res.set_content(r.body, r.type);
  }

  mutable std::mutex mutex_;
  std::condition_variable released_;
  std::map<std::string, Resource> resources_;
  std::map<std::string, int> bodies_;
  int not_modified_ = 0;
  std::string held_;
};

std::string page_html(const std::string& title, const std::string& image, const std::string& url,
                      bool description = true) {
  return "<!doctype html><html><head><meta charset=utf-8><title>" + title +
         "</title><meta property=og:title content=\"" + title +
         "\"><meta property=og:type content=article><meta property=og:image content=\"" + image +
         "\"><meta property=og:image:width content=1200><meta property=og:image:height "
         "content=630><meta property=og:url content=\"" +
         url + "\">" +
         (description ? "<meta property=og:description content=\"About " + title + "\">" : "") +
         "</head><body>" + std::string(20000, 'x') + "</body></html>";
}

// Two pages: /a with a card-sized image and its own address as og:url; /b with a small image,
// no description, and /a as its og:url (so /a is also fetched as b's declared address).
void serve_two_pages(Site& site, bool etags, bool dates) {
  const auto validators = [&](Resource r, const std::string& version) {
    if (etags)
      r.etag = "\"" + version + "\"";
    if (dates)
      r.last_modified = "Tue, 01 Dec 2026 10:00:0" + std::to_string(version.size() % 10) + " GMT";
    return r;
  };
  site.put("/a", validators({page_html("Page A", site.url("/a.png"), site.url("/a")),
                             "text/html; charset=utf-8"},
                            "a1"));
  site.put("/b", validators({page_html("Page B", site.url("/b.png"), site.url("/a"), false),
                             "text/html; charset=utf-8"},
                            "b1"));
  site.put("/a.png",
           validators({test_support::solid_image(1200, 630, Qt::blue), "image/png"}, "a.png1"));
  site.put("/b.png",
           validators({test_support::solid_image(300, 300, Qt::red), "image/png"}, "b.png1"));
}

std::vector<std::string> conditional_paths(const LocalServer& server, const char* header) {
  std::vector<std::string> paths;
  for (const auto& request : server.requests())
    if (!request.header(header).empty())
      paths.push_back(request.path);
  std::sort(paths.begin(), paths.end());
  return paths;
}

// Runs SQL on the file with SQLite itself, as another program would.
void run_sql(const fs::path& file, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  char* message = nullptr;
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message);
  const std::string text = message ? message : "";
  sqlite3_free(message);
  sqlite3_close(db);
  ASSERT_EQ(rc, SQLITE_OK) << text;
}

std::string integrity(const fs::path& file) {
  sqlite3* db = nullptr;
  std::string result = "cannot open";
  // Read-write: a file left by a killed writer is recovered from its log first.
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW)
      result = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  return result;
}

// The client's part: validators go out as headers (never one that would end the header line and
// smuggle another), come back from the response, and a 304 is an answer, not a failure.
TEST(ConditionalRequest, ValidatorsGoOutAndComeBackAnd304IsAnAnswer) {
  Site site;
  site.put("/p", {"<title>p</title>", "text/html", "\"v1\"", "Tue, 01 Dec 2026 10:00:00 GMT"});
  preview::FetchOptions options = test_support::local_fetch_options();
  const preview::HttpResponse whole = preview::http_get(site.url("/p"), options);
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.etag, "\"v1\"");
  EXPECT_EQ(whole.last_modified, "Tue, 01 Dec 2026 10:00:00 GMT");

  options.if_none_match = whole.etag;
  const preview::HttpResponse same = preview::http_get(site.url("/p"), options);
  EXPECT_EQ(same.status, 304);
  EXPECT_EQ(same.body, "");
  EXPECT_EQ(same.etag, "\"v1\"");

  options.if_none_match = "\"v1\"\r\nX-Smuggled: 1";
  options.if_modified_since = "yesterday\nX-Smuggled: 2";
  site.server.clear_requests();
  EXPECT_EQ(preview::http_get(site.url("/p"), options).status, 200);
  const auto requests = site.server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("If-None-Match"), "");
  EXPECT_EQ(requests[0].header("If-Modified-Since"), "");
  EXPECT_EQ(requests[0].header("X-Smuggled"), "");
}

struct ValidatorCase {
  const char* name;
  bool etags;
  bool dates;
};

class CheckCache : public testing::TestWithParam<ValidatorCase> {};

TEST_P(CheckCache, SecondRunAsksWhetherAnythingChangedAndReportsTheSameWithoutBodies) {
  Site site;
  serve_two_pages(site, GetParam().etags, GetParam().dates);
  TempDir dir;
  const std::string cache = (dir.path() / "answers.sqlite").string();
  const std::vector<std::string> args = {"--json", "--cache", cache, site.url("/a"),
                                         site.url("/b")};

  const Outcome first = run_check(args);
  ASSERT_EQ(first.status, 1) << first.err;
  EXPECT_EQ(first.err, "");
  // Two pages, two images, and /a again as b's og:url: whole, or already revalidated when a's
  // answer was stored before b's og:url was fetched.
  EXPECT_EQ(site.bodies() + site.not_modified(), 5);
  for (const char* path : {"/a", "/a.png", "/b", "/b.png"})
    EXPECT_GE(site.bodies(path), 1) << path;
  const std::vector<nlohmann::json> before = reports(first.out);
  ASSERT_EQ(before.size(), 2u);
  EXPECT_EQ(before[0]["image_status"]["width"], 1200);
  EXPECT_EQ(before[1]["image_status"]["width"], 300);

  site.server.clear_requests();
  const int bodies = site.bodies();
  const int not_modified = site.not_modified();
  const Outcome second = run_check(args);
  EXPECT_EQ(second.status, first.status) << second.err;
  EXPECT_EQ(second.err, "");
  EXPECT_EQ(site.bodies(), bodies) << "a body was downloaded again";
  EXPECT_EQ(site.not_modified() - not_modified, 5);
  const std::vector<std::string> every = {"/a", "/a", "/a.png", "/b", "/b.png"};
  if (GetParam().etags) {
    EXPECT_EQ(conditional_paths(site.server, "If-None-Match"), every);
  } else {
    EXPECT_EQ(conditional_paths(site.server, "If-Modified-Since"), every);
  }
  EXPECT_EQ(reports(second.out), before);
}

INSTANTIATE_TEST_SUITE_P(Validators, CheckCache,
                         testing::Values(ValidatorCase{"etag", true, false},
                                         ValidatorCase{"last_modified", false, true},
                                         ValidatorCase{"both", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CheckCacheRuns, AnswersWithoutValidatorsAreFetchedWholeEveryTime) {
  Site site;
  serve_two_pages(site, false, false);
  TempDir dir;
  const std::vector<std::string> args = {"--json", "--cache", (dir.path() / "c.sqlite").string(),
                                         site.url("/a")};
  const Outcome first = run_check(args);
  const Outcome second = run_check(args);
  EXPECT_EQ(reports(second.out), reports(first.out));
  EXPECT_EQ(site.bodies(), 4);
  EXPECT_EQ(site.not_modified(), 0);
}

TEST(CheckCacheRuns, AChangedPageOrImageIsReadAgainAndKeptInItsNewVersion) {
  Site site;
  serve_two_pages(site, true, false);
  TempDir dir;
  const std::vector<std::string> args = {"--json", "--cache", (dir.path() / "c.sqlite").string(),
                                         site.url("/a"), site.url("/b")};
  ASSERT_EQ(run_check(args).status, 1);

  site.put("/a", {page_html("Page A, revised", site.url("/a.png"), site.url("/a")),
                  "text/html; charset=utf-8", "\"a2\""});
  site.put("/b.png", {test_support::solid_image(640, 400, Qt::red), "image/png", "\"b.png2\""});
  const int bodies_before = site.bodies();
  const Outcome changed = run_check(args);
  const std::vector<nlohmann::json> now = reports(changed.out);
  ASSERT_EQ(now.size(), 2u) << changed.err;
  EXPECT_EQ(now[0]["title"], "Page A, revised");
  EXPECT_EQ(now[1]["title"], "Page B");
  EXPECT_EQ(now[1]["image_status"]["width"], 640);
  EXPECT_EQ(now[1]["image_status"]["height"], 400);
  // The new page (and, as b's og:url, once more unless its new answer was kept by then) and
  // the new image; /b and /a.png answered 304.
  EXPECT_GE(site.bodies() - bodies_before, 2);
  EXPECT_LE(site.bodies() - bodies_before, 3);
  EXPECT_EQ(site.bodies("/b"), 1);
  EXPECT_EQ(site.bodies("/a.png"), 1);
  EXPECT_EQ(site.bodies("/b.png"), 2);

  const int bodies_after = site.bodies();
  const Outcome again = run_check(args);
  EXPECT_EQ(reports(again.out), now);
  EXPECT_EQ(site.bodies(), bodies_after);
}

TEST(CheckCacheRuns, AnswersOlderThanTheMaximumAgeAreFetchedWhole) {
  Site site;
  serve_two_pages(site, true, true);
  TempDir dir;
  const fs::path cache = dir.path() / "c.sqlite";
  const auto args = [&](const std::string& age) {
    return std::vector<std::string>{"--json",          "--cache", cache.string(),
                                    "--max-cache-age", age,       site.url("/a")};
  };
  const Outcome first = run_check(args("7d"));
  ASSERT_EQ(first.status, 0) << first.err;
  ASSERT_EQ(site.bodies(), 2);
  const std::string two_hours_ago =
      "UPDATE pages SET stored_at = stored_at - 7200; UPDATE images SET stored_at = stored_at - "
      "7200";

  struct Case {
    std::string age;
    int bodies;  // downloaded by the run
  };
  // Ages well away from the two hours, so that the seconds a run takes do not matter.
  for (const Case& c : {Case{"3h", 0}, Case{"7300s", 0}, Case{"90m", 2}, Case{"1d", 0},
                        Case{"1h", 2}, Case{"7000s", 2}, Case{"121m", 0}}) {
    SCOPED_TRACE(c.age);
    run_sql(cache, two_hours_ago);
    // A whole download dates the answer anew; start each case from the same age.
    const int before = site.bodies();
    const Outcome run = run_check(args(c.age));
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(site.bodies() - before, c.bodies);
    EXPECT_EQ(reports(run.out), reports(first.out));
    run_sql(cache,
            "UPDATE pages SET stored_at = strftime('%s','now'); "
            "UPDATE images SET stored_at = strftime('%s','now')");
  }
}

TEST(CheckCacheRuns, BadDurationsAreUsageErrors) {
  for (const char* age : {"", "5", "5x", "-1h", "+1h", "h", "1.5h", " 1h", "1h ", "1H",
                          "99999999999999999999d", "9223372036854775807s"}) {
    SCOPED_TRACE(age);
    const Outcome run = run_check(
        {"--cache", "/nonexistent/c.sqlite", "--max-cache-age", age, "http://127.0.0.1:1/"});
    EXPECT_EQ(run.status, 64);
    EXPECT_THAT(run.err, HasSubstr("--max-cache-age"));
    EXPECT_EQ(run.out, "");
  }
  const Outcome alone = run_check({"--max-cache-age", "1h", "http://127.0.0.1:1/"});
  EXPECT_EQ(alone.status, 64);
  EXPECT_THAT(alone.err, HasSubstr("--max-cache-age needs --cache"));
  EXPECT_EQ(run_check({"--cache"}).status, 64);
}

// A cache made by a real run, closed, then damaged in the middle of its tables.
std::string damaged_cache(Site& site, const fs::path& folder) {
  const fs::path file = folder / "made.sqlite";
  std::vector<std::string> args = {"--json", "--cache", file.string()};
  for (int i = 0; i < 40; ++i) {
    const std::string path = "/p" + std::to_string(i);
    site.put(path, {page_html("Page " + std::to_string(i), site.url("/a.png"), site.url(path)),
                    "text/html; charset=utf-8", "\"" + path + "\""});
    args.push_back(site.url(path));
  }
  run_check(args);
  std::string bytes = test_support::read_file(file);
  for (std::size_t at = 4096; at + 512 < bytes.size(); at += 4096)
    bytes.replace(at, 64, std::string(64, '\xA5'));  // each page's header and first cells
  return bytes;
}

TEST(CheckCacheRuns, AFileThatIsNotOurCacheIsRefusedAndLeftAsItIs) {
  Site site;
  serve_two_pages(site, true, false);
  TempDir dir;

  struct Case {
    const char* name;
    std::string bytes;  // the file's content, or
    std::string sql;    // made by SQLite with these statements
    const char* says;
  };
  std::vector<Case> cases = {
      {"text", "https://example.org/\nnot a database\n", "", "not a database"},
      {"sqlite header, then garbage", std::string("SQLite format 3\0", 16) + std::string(5000, 'z'),
       "", "cannot use the cache"},
      {"another program's database", "", "CREATE TABLE notes(text); INSERT INTO notes VALUES('x')",
       "of something else"},
      {"another program's id", "", "PRAGMA application_id = 7; CREATE TABLE pages(url)",
       "of something else"},
      {"a later format", "",
       "PRAGMA application_id = 1364214600; PRAGMA user_version = 99; CREATE TABLE pages(url)",
       "another format"},
      {"damaged", damaged_cache(site, dir.path()), "", "damaged"},
  };
  site.server.clear_requests();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir.path() / (std::string(c.name) + ".db");
    if (c.sql.empty())
      test_support::write_file(file, c.bytes);
    else
      run_sql(file, c.sql);
    const std::string original = test_support::read_file(file);
    const Outcome run = run_check({"--json", "--cache", file.string(), site.url("/a")});
    EXPECT_EQ(run.status, 66);
    EXPECT_THAT(run.err, HasSubstr(file.string()));
    EXPECT_THAT(run.err, HasSubstr(c.says));
    EXPECT_THAT(run.err, HasSubstr("left as it is"));
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(test_support::read_file(file) == original) << "the file was changed";
    EXPECT_FALSE(fs::exists(file.string() + "-wal"));
  }
  EXPECT_TRUE(site.server.requests().empty()) << "a page was checked";

  const Outcome folder = run_check({"--cache", dir.path().string(), site.url("/a")});
  EXPECT_EQ(folder.status, 66);
  EXPECT_THAT(folder.err, HasSubstr("is a folder"));
}

// A cache an older checker made holds answers in a shape this one does not read: it is started
// anew, never misread, and serves the next run as usual.
TEST(CheckCacheRuns, AnOlderCheckersCacheIsStartedAnew) {
  Site site;
  serve_two_pages(site, true, false);
  TempDir dir;
  const fs::path file = dir.path() / "old.sqlite";
  run_sql(file,
          "PRAGMA application_id = 1364214600; PRAGMA user_version = 1;"
          "CREATE TABLE pages (url TEXT PRIMARY KEY, etag TEXT NOT NULL, last_modified TEXT NOT "
          "NULL, stored_at INTEGER NOT NULL, report TEXT NOT NULL) WITHOUT ROWID;"
          "CREATE TABLE images (url TEXT PRIMARY KEY, etag TEXT NOT NULL, last_modified TEXT NOT "
          "NULL, stored_at INTEGER NOT NULL, facts TEXT NOT NULL) WITHOUT ROWID;"
          "INSERT INTO pages VALUES ('" +
              site.url("/a") + "', '\"a1\"', '', strftime('%s','now'), '{\"title\": \"Stale\"}')");
  const std::vector<std::string> args = {"--json", "--cache", file.string(), site.url("/a")};
  const Outcome first = run_check(args);
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.err, "");
  ASSERT_EQ(reports(first.out).size(), 1u);
  EXPECT_EQ(reports(first.out)[0]["title"], "Page A");
  EXPECT_EQ(site.bodies("/a"), 1);
  EXPECT_EQ(site.not_modified(), 0);

  const Outcome second = run_check(args);
  EXPECT_EQ(reports(second.out), reports(first.out));
  EXPECT_EQ(site.bodies(), 2) << "the new cache did not keep the answers";
}

TEST(CheckCacheRuns, TwoCheckersOnOneFileBothFinishAndLeaveItWhole) {
  Site site;
  std::vector<std::string> urls;
  for (int i = 0; i < 24; ++i) {
    const std::string path = "/p" + std::to_string(i);
    site.put(path, {page_html("Page " + std::to_string(i), site.url("/i" + std::to_string(i % 6)),
                              site.url(path)),
                    "text/html; charset=utf-8", "\"" + path + "\""});
    urls.push_back(site.url(path));
  }
  for (int i = 0; i < 6; ++i)
    site.put("/i" + std::to_string(i),
             {test_support::solid_image(1200, 630, QColor(0, 100 + 20 * i, 0)), "image/png", "",
              "Mon, 0" + std::to_string(i) +
                  " Nov 2026 "
                  "08:00:00 GMT"});
  TempDir dir;
  const fs::path cache = dir.path() / "shared.sqlite";
  std::vector<std::string> args = {"--json", "-j", "2", "--cache", cache.string()};
  args.insert(args.end(), urls.begin(), urls.end());

  // Both make the new file and store into it at the same time.
  Started one(args, dir.path(), "one");
  Started two(args, dir.path(), "two");
  const Outcome first = one.wait();
  const Outcome second = two.wait();
  ASSERT_EQ(first.status, 0) << first.err;
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(first.err, "");
  EXPECT_EQ(second.err, "");
  EXPECT_EQ(reports(second.out), reports(first.out));
  EXPECT_EQ(integrity(cache), "ok");

  const int bodies = site.bodies();
  const Outcome third = run_check(args);
  EXPECT_EQ(reports(third.out), reports(first.out));
  EXPECT_EQ(site.bodies(), bodies) << "the shared file lost answers";
}

// Stopped by Ctrl-C, the run stores every page it reported; killed, every page before the last it
// reported (that one's store may not have begun). Either way the file stays whole.
TEST(CheckCacheRuns, AStoppedOrKilledRunLeavesAUsableCacheWithTheAnswersItReported) {
  struct Case {
    const char* name;
    int signal;
    int status;                     // -1: killed by the signal
    std::vector<const char*> kept;  // pages surely stored
  };
  for (const Case& c : {Case{"interrupted", SIGINT, 130, {"/p0", "/p1", "/p2"}},
                        Case{"killed", SIGKILL, -1, {"/p0", "/p1"}}}) {
    SCOPED_TRACE(c.name);
    Site site;
    TempDir dir;
    const fs::path cache = dir.path() / "c.sqlite";
    std::vector<std::string> args = {"--json", "-j", "1", "--cache", cache.string()};
    for (int i = 0; i < 6; ++i) {
      const std::string path = "/p" + std::to_string(i);
      site.put(path, {page_html("Page " + std::to_string(i), site.url("/a.png"), site.url(path)),
                      "text/html; charset=utf-8", "\"" + path + "\""});
      args.push_back(site.url(path));
    }
    site.put("/a.png", {test_support::solid_image(1200, 630, Qt::blue), "image/png", "\"png\""});
    site.hold("/p3");
    Started run(args, dir.path(), "run");
    // The reports of p0 to p2 are written once p3's request is waiting.
    const auto lines = [&run] {
      const std::string out = run.out_so_far();
      return std::count(out.begin(), out.end(), '\n');
    };
    for (int tries = 0; tries < 2000 && lines() < 3; ++tries)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(lines(), 3);
    kill(run.pid(), c.signal);
    const Outcome stopped = run.wait();
    site.release();
    EXPECT_EQ(stopped.status, c.status);
    EXPECT_EQ(integrity(cache), "ok");

    // The first run may have fetched the image twice: p1's before p0's answers were stored.
    const int image_bodies = site.bodies("/a.png");
    const Outcome next = run_check(args);
    EXPECT_EQ(next.status, 0) << next.err;
    EXPECT_EQ(reports(next.out).size(), 6u);
    // What was stored came from the cache; p4 and p5 were never fetched before (p3's held answer
    // may still have been sent after the first run ended).
    for (const char* kept : c.kept)
      EXPECT_EQ(site.bodies(kept), 1) << kept;
    EXPECT_EQ(site.bodies("/a.png"), image_bodies);
    for (const char* fetched : {"/p4", "/p5"})
      EXPECT_EQ(site.bodies(fetched), 1) << fetched;
  }
}

TEST(CheckCacheRuns, ACardStillGetsItsImageWholeWhileThePageIsRevalidated) {
  Site site;
  serve_two_pages(site, true, false);
  TempDir dir;
  const std::string card = (dir.path() / "card.png").string();
  const std::vector<std::string> args = {"--json", "--cache", (dir.path() / "c.sqlite").string(),
                                         "--card", card,      site.url("/a")};
  ASSERT_EQ(run_check(args).status, 0);
  fs::remove(card);
  site.server.clear_requests();
  const Outcome second = run_check(args);
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(site.bodies("/a"), 1);
  EXPECT_EQ(site.bodies("/a.png"), 2);
  EXPECT_EQ(conditional_paths(site.server, "If-None-Match"), std::vector<std::string>{"/a"});
  const QImage drawn(QString::fromStdString(card));
  ASSERT_FALSE(drawn.isNull());
  // Most of the card's 640 x 334 image area shows the served blue: the pixels were fetched.
  int blue = 0;
  for (int y = 0; y < drawn.height(); ++y)
    for (int x = 0; x < drawn.width(); ++x)
      blue += qBlue(drawn.pixel(x, y)) > 200 && qRed(drawn.pixel(x, y)) < 40 ? 1 : 0;
  EXPECT_GT(blue, 640 * 334 / 2);
}

}  // namespace
