// The cache in-process: what it keeps comes back whole, and it answers only for what it stored:
// the address, the request's shape, its Vary, its age. With check_page against 127.0.0.1, the
// validators go only where they belong and a 304 nobody asked for is no page.

#include "check/judge/check.h"
#include "check/report/exit_status.h"
#include "check/run/cache.h"
#include "support/local_server.h"
#include "support/test_support.h"
#include "text/web_address.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

using test_support::LocalServer;
using test_support::TempDir;
using testing::HasSubstr;

namespace {

std::vector<std::string> codes(const check::PageReport& report) {
  std::vector<std::string> out;
  for (const check::Problem& problem : report.problems)
    out.push_back(problem.code);
  return out;
}

// A report in which every field the cache keeps has a value of its own.
check::PageReport every_field_set() {
  check::PageReport report;
  report.requested_url = "https://example.org/post";
  report.meta = {"The title", "The description", " https://cdn.example.org/card.png ",
                 "https://example.org/canonical"};
  report.page.status = 203;
  report.page.final_url = "https://user:pw@example.org/final";
  report.page.redirects = {{"https://example.org/post", 301}, {"https://example.org/a", 308}};
  report.page.content_type = "text/html; charset=shift_jis";
  report.page.etag = "W/\"page-7\"";
  report.page.last_modified = "Tue, 01 Dec 2026 10:00:00 GMT";
  report.page.vary = "Accept-Encoding, User-Agent";
  report.page.request = {"Agent/1", {"X-Token: abc"}};
  report.charset = "shift_jis";
  report.charset_source = "meta";
  report.body.og_names = {"og:title", "og:image", "og:image:width"};
  report.body.declares_title = true;
  report.body.og_title = "OG title";
  report.body.image_count = 3;
  report.body.declares_url = true;
  report.body.has_description = true;
  report.body.late = {"og:image:width"};
  report.body.declared_width = "1201";
  report.body.declared_height = "631";
  report.body.secure_url = "https://cdn.example.org/secure.png";
  check::ImageStatus& image = report.image;
  image.state = check::ImageStatus::State::loaded;
  image.width = 1203;
  image.height = 633;
  image.bytes = 98765;
  image.final_url = "https://cdn.example.org/moved.png";
  image.content_type = "image/avif";
  image.format = "avif";
  image.etag = "\"img-3\"";
  image.last_modified = "Wed, 02 Dec 2026 11:00:00 GMT";
  image.elapsed_ms = 4321;
  image.vary = "Accept";
  image.request = {"Agent/1", {}};
  return report;
}

// A clock the test moves by hand.
struct HandClock {
  std::int64_t now = 1'000'000;
  check::Cache::Clock clock() {
    return [this] { return now; };
  }
};

}  // namespace

TEST(CacheStore, EveryFieldKeptComesBackAsItWasStored) {
  TempDir dir;
  check::Cache cache((dir.path() / "c.sqlite").string(), std::nullopt);
  const check::PageReport stored = every_field_set();
  cache.store(stored);

  const std::optional<check::PageReport> page =
      cache.page(stored.requested_url, stored.page.request);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->meta, stored.meta);
  EXPECT_EQ(page->page.status, stored.page.status);
  EXPECT_EQ(page->page.final_url, stored.page.final_url);
  EXPECT_EQ(page->page.redirects, stored.page.redirects);
  EXPECT_EQ(page->page.content_type, stored.page.content_type);
  EXPECT_EQ(page->page.etag, stored.page.etag);
  EXPECT_EQ(page->page.last_modified, stored.page.last_modified);
  EXPECT_EQ(page->page.vary, stored.page.vary);
  EXPECT_EQ(page->page.request, stored.page.request);
  EXPECT_FALSE(page->page.revalidated);
  EXPECT_EQ(page->charset, stored.charset);
  EXPECT_EQ(page->charset_source, stored.charset_source);
  EXPECT_EQ(page->body, stored.body);

  // The image is kept under the address the page names (trimmed), not where it was found.
  const std::optional<check::ImageStatus> image =
      cache.image("https://cdn.example.org/card.png", stored.image.request);
  ASSERT_TRUE(image);
  EXPECT_EQ(*image, stored.image);
  EXPECT_FALSE(cache.image(stored.image.final_url, stored.image.request));

  // An image that would not decode keeps why.
  check::PageReport failed = every_field_set();
  failed.requested_url = "https://example.org/other";
  failed.meta.image = "https://cdn.example.org/broken.png";
  failed.image = {};
  failed.image.state = check::ImageStatus::State::failed;
  failed.image.error = "Not a PNG after all.";
  failed.image.final_url = "https://cdn.example.org/broken.png";
  failed.image.etag = "\"b\"";
  failed.image.request = {"Agent/1", {}};
  cache.store(failed);
  const std::optional<check::ImageStatus> broken =
      cache.image(failed.meta.image, failed.image.request);
  ASSERT_TRUE(broken);
  EXPECT_EQ(*broken, failed.image);
}

// An answer exactly as old as --max-cache-age is still fresh; a second older is not. A 304 does
// not make an answer younger: the age counts from the body's download.
TEST(CacheStore, AnAnswerExactlyAsOldAsTheLimitIsStillUsedAndA304DoesNotRenewIt) {
  TempDir dir;
  HandClock time;
  const std::string file = (dir.path() / "c.sqlite").string();
  check::Cache cache(file, std::chrono::seconds(60), time.clock());
  check::PageReport report = every_field_set();
  cache.store(report);
  const check::RequestShape& shape = report.page.request;
  time.now += 60;
  EXPECT_TRUE(cache.page(report.requested_url, shape));
  EXPECT_TRUE(cache.image("https://cdn.example.org/card.png", report.image.request));
  time.now += 1;
  EXPECT_FALSE(cache.page(report.requested_url, shape));
  EXPECT_FALSE(cache.image("https://cdn.example.org/card.png", report.image.request));

  // Revalidated at 30 s: still dated from the download.
  time.now -= 31;
  report.page.revalidated = true;
  report.image.revalidated = true;
  cache.store(report);
  time.now += 31;
  EXPECT_FALSE(cache.page(report.requested_url, shape));
  EXPECT_FALSE(cache.image("https://cdn.example.org/card.png", report.image.request));
  // Without a limit it is kept however old.
  check::Cache unlimited(file, std::nullopt, time.clock());
  EXPECT_TRUE(unlimited.page(report.requested_url, shape));
}

// The User-Agent and headers that shaped an answer key it; a Vary'd header sent otherwise, or
// "Vary: *", keeps it from being reused.
TEST(CacheStore, AnAnswerIsReusedOnlyForARequestOfTheSameShape) {
  TempDir dir;
  check::Cache cache((dir.path() / "c.sqlite").string(), std::nullopt);
  const check::RequestShape asked = {"Agent/1", {"X-Token: abc", "Cookie: a=1"}};
  struct Case {
    const char* name;
    std::string vary;
    check::RequestShape now;
    bool reused;
  };
  const std::vector<Case> cases = {
      {"same shape", "", asked, true},
      {"same shape, Vary on what it sent", "User-Agent, x-token", asked, true},
      {"another User-Agent", "", {"Agent/2", asked.headers}, false},
      {"another token", "", {"Agent/1", {"X-Token: abd", "Cookie: a=1"}}, false},
      {"a header fewer", "", {"Agent/1", {"X-Token: abc"}}, false},
      {"no headers", "", {"Agent/1", {}}, false},
      {"Vary: *", "*", asked, false},
      {"Vary: * among names", "Accept, *", asked, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    check::PageReport report = every_field_set();
    report.requested_url = "https://example.org/" + std::to_string(n++);
    report.page.vary = c.vary;
    report.page.request = asked;
    cache.store(report);
    EXPECT_EQ(cache.page(report.requested_url, c.now).has_value(), c.reused);
  }
}

// What a request's shape is: the crawler's own User-Agent unless replaced, and the caller's
// headers only for their own host.
TEST(CacheStore, ARequestsShapeHoldsTheHeadersOfItsHostOnly) {
  preview::FetchOptions options;
  options.headers = {"X-Token: abc"};
  auto trusted = std::make_shared<preview::HeaderHosts>();
  trusted->add("https://example.org/");
  options.header_hosts = trusted;
  EXPECT_EQ(check::request_shape("https://example.org/p", options),
            (check::RequestShape{preview::USER_AGENT, {"X-Token: abc"}}));
  EXPECT_EQ(check::request_shape("https://cdn.example.org/i.png", options),
            (check::RequestShape{preview::USER_AGENT, {}}));
  options.user_agent = "Mine/2";
  EXPECT_EQ(check::request_shape("https://EXAMPLE.org:443/p", options),
            (check::RequestShape{"Mine/2", {"X-Token: abc"}}));
  EXPECT_EQ(check::header_value({"UA", {"X-Token: abc", "x-token:  def "}}, "X-TOKEN"), "abc, def");
  EXPECT_EQ(check::header_value({"UA", {}}, "user-agent"), "UA");
  EXPECT_EQ(check::header_value({"UA", {}}, "Accept-Language"), "");
}

namespace {

// Paths answering with an ETag, conditional requests answered 304 when the tag matches.
class TaggedSite {
 public:
  void put(const std::string& path, std::string body, std::string type, std::string etag) {
    {
      const std::lock_guard lock(mutex_);
      items_[path] = {std::move(body), std::move(type), std::move(etag)};
    }
    server.route(path, [this, path](const httplib::Request& req, httplib::Response& res) {
      const std::lock_guard lock(mutex_);
      const Item& item = items_[path];
      res.set_header("ETag", item.etag);
      if (req.get_header_value("If-None-Match") == item.etag) {
        res.status = 304;
        return;
      }
      res.set_content(item.body, item.type);
    });
  }
  std::string url(const std::string& path) const { return server.base_url() + path; }
  // The paths that were asked for with If-None-Match, in order.
  std::vector<std::string> conditional() const {
    std::vector<std::string> out;
    for (const auto& request : server.requests())
      if (!request.header("If-None-Match").empty())
        out.push_back(request.path);
    return out;
  }

  LocalServer server;

 private:
  struct Item {
    std::string body, type, etag;
  };
  std::mutex mutex_;
  std::map<std::string, Item> items_;
};

std::string page_of(const std::string& title, const std::string& image) {
  return "<meta property=\"og:title\" content=\"" + title +
         "\"><meta property=\"og:image\" content=\"" + image + "\">";
}

}  // namespace

// An image reached by a redirect is kept under the address the page names; the next run sends
// its validators only on the hop to where it was found.
TEST(CacheWithChecks, ARedirectedImageIsKeptUnderItsNamedAddressAndRevalidatedWhereItWasFound) {
  TaggedSite site;
  site.put("/wide.png", test_support::solid_image(1200, 630, Qt::blue), "image/png", "\"w1\"");
  site.server.route("/img", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("/wide.png", 302);
  });
  site.put("/page", page_of("T", site.url("/img")), "text/html", "\"p1\"");
  TempDir dir;
  check::Cache cache((dir.path() / "c.sqlite").string(), std::nullopt);
  const preview::FetchOptions options = test_support::local_fetch_options();

  const check::PageReport first =
      check::check_page(site.url("/page"), options, preview::http_get, nullptr, {}, &cache);
  ASSERT_FALSE(first.fetch_error);
  cache.store(first);
  const check::RequestShape shape = check::request_shape(site.url("/img"), options);
  const std::optional<check::ImageStatus> kept = cache.image(site.url("/img"), shape);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->final_url, site.url("/wide.png"));
  EXPECT_FALSE(cache.image(site.url("/wide.png"), shape));

  site.server.clear_requests();
  const check::PageReport second =
      check::check_page(site.url("/page"), options, preview::http_get, nullptr, {}, &cache);
  EXPECT_TRUE(second.page.revalidated);
  EXPECT_TRUE(second.image.revalidated);
  EXPECT_EQ(second.image.width, 1200);
  EXPECT_EQ(site.conditional(), (std::vector<std::string>{"/page", "/wide.png"}));
  EXPECT_EQ(codes(second), codes(first));
}

// After a deploy that moved a page, its old address redirects to another resource whose version
// happens to have the same name: the validators stay on the old address's hop, so the new page
// is read whole and reported, not the old one's record under its address.
TEST(CacheWithChecks, ValidatorsAreNotSentOnARedirectHop) {
  TaggedSite site;
  site.put("/post", page_of("Old post", ""), "text/html", "\"v1\"");
  TempDir dir;
  check::Cache cache((dir.path() / "c.sqlite").string(), std::nullopt);
  const preview::FetchOptions options = test_support::local_fetch_options();
  const check::PageReport before =
      check::check_page(site.url("/post"), options, preview::http_get, nullptr, {}, &cache);
  ASSERT_EQ(before.meta.title, "Old post");
  cache.store(before);

  site.server.route("/post", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("/new-home", 301);
  });
  site.put("/new-home", page_of("New home", ""), "text/html", "\"v1\"");
  site.server.clear_requests();
  const check::PageReport after =
      check::check_page(site.url("/post"), options, preview::http_get, nullptr, {}, &cache);
  ASSERT_FALSE(after.fetch_error) << *after.fetch_error;
  EXPECT_FALSE(after.page.revalidated);
  EXPECT_EQ(after.meta.title, "New home");
  EXPECT_EQ(site.conditional(), std::vector<std::string>{"/post"});

  // At the client: validators go with the hop to their address only, whichever hop that is.
  preview::FetchOptions conditional = options;
  conditional.if_none_match = "\"v1\"";
  conditional.validators_for = site.url("/new-home");
  site.server.clear_requests();
  EXPECT_EQ(preview::http_get(site.url("/post"), conditional).status, 304);
  EXPECT_EQ(site.conditional(), std::vector<std::string>{"/new-home"});
}

// A 304 answers a conditional request only. To one that carried no validator it is a failure:
// of the page (unreachable, exit 2), of the image (unloadable), of the og:url.
TEST(CacheWithChecks, A304ToARequestWithoutValidatorIsAFailure) {
  LocalServer server;
  server.serve("/stale", "", "text/html", 304);
  server.serve("/page",
               page_of("T", server.base_url() + "/stale") + "<meta property=\"og:url\" content=\"" +
                   server.base_url() + "/stale\">",
               "text/html");
  const preview::FetchOptions options = test_support::local_fetch_options();

  const check::PageReport page = check::check_page(server.base_url() + "/stale", options);
  ASSERT_TRUE(page.fetch_error);
  EXPECT_THAT(*page.fetch_error, HasSubstr("304"));
  EXPECT_THAT(*page.fetch_error, HasSubstr("no validator"));
  EXPECT_EQ(codes(page), std::vector<std::string>{check::PAGE_UNREACHABLE});
  EXPECT_EQ(check::exit_status({page}), 2);

  const check::PageReport parts = check::check_page(server.base_url() + "/page", options);
  ASSERT_FALSE(parts.fetch_error);
  EXPECT_EQ(parts.image.state, check::ImageStatus::State::failed);
  EXPECT_THAT(parts.image.error, HasSubstr("304"));
  EXPECT_THAT(codes(parts),
              testing::IsSupersetOf({check::IMAGE_UNLOADABLE, check::OG_URL_UNREACHABLE}));
}
