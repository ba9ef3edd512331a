// The checker's rules against pages and images served on 127.0.0.1, and its two output forms.

#include "check/judge/check.h"
#include "check/report/exit_status.h"
#include "check/report/page_report_text.h"
#include "preview/preview_image.h"
#include "support/image_writers.h"
#include "support/local_server.h"
#include "support/test_support.h"

#include <QImage>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <iterator>
#include <set>
#include <string>
#include <vector>

using test_support::LocalServer;
using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::HasSubstr;
using testing::IsEmpty;

namespace {

std::string encoded_image(int width, int height, const char* format, QColor colour = Qt::red) {
  return test_support::solid_image(width, height, colour, format);
}

// Both values go into the markup unescaped, so they must hold no double quote.
std::string meta(const std::string& property, const std::string& content) {
  return "<meta property=\"" + property + "\" content=\"" + content + "\">";
}

// Keeps the report's order and any repeated code. The tests compare these lists element by
// element, so the order in which the rules add their problems is part of what they check.
std::vector<std::string> codes(const check::PageReport& report) {
  std::vector<std::string> out;
  for (const check::Problem& problem : report.problems)
    out.push_back(problem.code);
  return out;
}

// 1,100,000 bytes against the 1,048,576 of a MiB, so whatever follows it in a page starts beyond
// the first MiB, however short the markup before it.
const std::string FILLER(1'100'000, 'x');  // beyond the first MiB of the page

// One page and the problems it must give. The expected codes stand in the order of the report, and
// an empty list means that the page has no problem at all, not even a notice.
struct PageCase {
  const char* name;
  std::string head;  // markup of the page's head, see with_base
  std::vector<std::string> expected;
  // Prefixes og:type, og:description and the image's declared size, so that a case shows only
  // the problems it is about.
  bool complete = true;
};

// This comes before the case's own markup, and of two equal properties the later one counts. A
// case can therefore override og:url by naming it again, but a case about a property that is
// absent has to leave this prefix out. The image's declared size is not in here: it comes with
// image_of.
const std::string COMPLETE =
    "<meta property=\"og:type\" content=\"website\">"
    "<meta property=\"og:description\" content=\"D\">"
    "<meta property=\"og:url\" content=\"{base}/page\">";

// og:image with the size it declares.
std::string image_of(const std::string& address, int width, int height) {
  // The declared size is free to differ from the real one, which is how the case with 628 against
  // a real height of 630 gets its mismatch.
  return meta("og:image", address) + meta("og:image:width", std::to_string(width)) +
         meta("og:image:height", std::to_string(height));
}

// "{base}" stands for the server's address, "{CAPS}" for the same with the scheme in capitals.
std::string with_base(std::string s, const std::string& base) {
  // Replaces the first four letters, so the address must begin with http. For an https address
  // only these four are raised and the s stays small.
  const std::string caps = "HTTP" + base.substr(4);
  for (const auto& [key, value] : {std::pair{"{base}", base}, std::pair{"{CAPS}", caps}}) {
    const std::string k = key;
    // The search goes on behind the inserted value, so inserted text is not scanned again and the
    // loop ends whatever the value holds.
    for (std::size_t at = s.find(k); at != std::string::npos; at = s.find(k, at + value.size()))
      s.replace(at, k.size(), value);
  }
  return s;
}

}  // namespace

// One server holds every image; each case is a page, judged end to end.
TEST(CheckPage, EachProblemAppearsExactlyWhenItsConditionHolds) {
  LocalServer server;
  // 1200 by 630 is a ratio of 1.90, within the accepted 1.60 to 2.20, and large enough for the
  // large card. Cases about anything but the image use this one, so that it adds no problem of its
  // own.
  server.serve("/wide.png", encoded_image(1200, 630, "PNG"), "image/png");
  // 199 is one pixel under the least side, and 199 / 400 is about 0.50, so this image breaks the
  // ratio rule as well.
  server.serve("/narrow.png", encoded_image(199, 400, "PNG"), "image/png");
  // The height alone is one pixel short here: 400 / 199 is 2.01, which is within the ratio limits.
  server.serve("/low.png", encoded_image(400, 199, "PNG"), "image/png");
  // 382 / 200 is 1.91 with the height exactly at the least side, so the image is not too small,
  // yet it stays under the size of the large card.
  server.serve("/least.png", encoded_image(382, 200, "PNG"), "image/png");
  server.serve("/square.png", encoded_image(600, 600, "PNG"), "image/png");
  // 1000 / 625 is exactly 1.60 and 1100 / 500 exactly 2.20. Both limits belong to the accepted
  // range, while 1102 / 500, or 2.204, is already outside it.
  server.serve("/ratio-low-edge.png", encoded_image(1000, 625, "PNG"), "image/png");
  server.serve("/ratio-high-edge.png", encoded_image(1100, 500, "PNG"), "image/png");
  server.serve("/ratio-over.png", encoded_image(1102, 500, "PNG"), "image/png");
  // Uncompressed, 1.91:1 and just over 8 MiB: the size alone is the problem.
  server.serve("/heavy.bmp", encoded_image(2400, 1256, "BMP"), "image/bmp");
  // Used twice: as an image that cannot be loaded, and after the table as a page that cannot be
  // reached.
  server.serve("/missing.png", "gone", "text/plain", 404);
  // 600 by 315 is the smallest large card. The two images after it lack one pixel in width and one
  // in height, so each of the two limits is tested by itself.
  server.serve("/card-edge.png", encoded_image(600, 315, "PNG"), "image/png");
  server.serve("/card-narrow.png", encoded_image(599, 315, "PNG"), "image/png");
  server.serve("/card-low.png", encoded_image(600, 314, "PNG"), "image/png");
  server.serve("/least-square.png", encoded_image(200, 200, "PNG"), "image/png");
  // A redirect to the page under test. An og:url that names it differs from the page's address and
  // also answers with a redirect, which makes two separate problems.
  server.route("/moved", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("/page", 301);
  });
  // The server calls this a PNG but the body is SVG text. The declared type does not help: the
  // content has to decode as a raster image.
  server.serve("/not-an-image.png", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>", "image/png");

  server.serve("/photo.tiff", encoded_image(1200, 630, "TIFF"), "image/tiff");
  server.serve("/photo.webp", encoded_image(1200, 630, "WEBP"), "image/webp");
  server.serve("/photo.jpg", encoded_image(1200, 630, "JPEG"), "image/jpeg");
  // Qt reads GIF but does not write it, so the bytes come from a writer of the tests' own. The one
  // frame covers the whole image with 1200 * 630 = 756,000 pixels, each holding colour index 1.
  server.serve(
      "/photo.gif",
      image_writers::make_gif(1200, 630, {{0, 0, 255}, {255, 0, 0}}, 0,
                              {{0, 0, 1200, 630, std::vector<std::uint8_t>(1200 * 630, 1)}}),
      "image/gif");

  const std::string title = meta("og:title", "T");
  const std::string image = image_of("{base}/wide.png", 1200, 630);
  const std::string dims = meta("og:image:width", "1200") + meta("og:image:height", "630");
  // Takes the place of COMPLETE in the cases that declare no full image size. Those cases switch
  // the prefix off, and without these three tags they would report the missing ones too.
  const std::string filled =
      meta("og:type", "article") + meta("og:description", "D") + meta("og:url", "{base}/page");
  // Some rows show which of several tags counts. With two og:image elements the first image is
  // square and would break the ratio rule, but only the count is reported, because the later one
  // is judged. A missing og:url is a notice of its own, while an empty one is a mismatch. A
  // scheme-relative or ftp image is treated like a relative one. A declared height of 630px is no
  // number and raises neither a mismatch nor a missing size.
  const std::vector<PageCase> cases = {
      {"all good", title + image, {}},
      {"og:url equal to the request", title + image + meta("og:url", "{base}/page"), {}},
      {"og:url differing only in the scheme's case",
       title + image + meta("og:url", "{CAPS}/page"),
       {}},
      {"only a <title>", "<title>Plain</title>" + image, {check::NO_OG_TITLE}},
      {"empty og:title", meta("og:title", " ") + image, {check::NO_OG_TITLE}},
      {"later empty og:title wins", title + meta("og:title", "") + image, {check::NO_OG_TITLE}},
      {"og:title in capitals is not og:title", meta("OG:TITLE", "T") + image, {check::NO_OG_TITLE}},
      {"no og:image", title, {check::NO_OG_IMAGE}},
      {"blank og:image", title + meta("og:image", "  "), {check::NO_OG_IMAGE}},
      {"root-relative og:image",
       title + image_of("/wide.png", 1200, 630),
       {check::RELATIVE_OG_IMAGE}},
      {"scheme-relative og:image",
       title + image_of("//127.0.0.1/wide.png", 1200, 630),
       {check::RELATIVE_OG_IMAGE}},
      {"og:image in another scheme",
       title + image_of("ftp://127.0.0.1/wide.png", 1200, 630),
       {check::RELATIVE_OG_IMAGE}},
      {"image answered 404",
       title + image_of("{base}/missing.png", 1200, 630),
       {check::IMAGE_UNLOADABLE}},
      {"image that is no raster image",
       title + image_of("{base}/not-an-image.png", 1200, 630),
       {check::IMAGE_UNLOADABLE}},
      {"199 wide",
       title + image_of("{base}/narrow.png", 199, 400),
       {check::IMAGE_TOO_SMALL, check::IMAGE_ASPECT_RATIO}},
      {"199 high at 2.01:1",
       title + image_of("{base}/low.png", 400, 199),
       {check::IMAGE_TOO_SMALL}},
      {"200 high at 1.91:1",
       title + image_of("{base}/least.png", 382, 200),
       {check::IMAGE_SMALL_CARD}},
      {"600x315: the large card", title + image_of("{base}/card-edge.png", 600, 315), {}},
      {"599x315", title + image_of("{base}/card-narrow.png", 599, 315), {check::IMAGE_SMALL_CARD}},
      {"600x314", title + image_of("{base}/card-low.png", 600, 314), {check::IMAGE_SMALL_CARD}},
      {"200x200",
       title + image_of("{base}/least-square.png", 200, 200),
       {check::IMAGE_SMALL_CARD, check::IMAGE_ASPECT_RATIO}},
      {"no declared image size",
       title + meta("og:image", "{base}/wide.png") + filled,
       {check::MISSING_IMAGE_DIMENSIONS},
       false},
      {"only the declared width",
       title + meta("og:image", "{base}/wide.png") + meta("og:image:width", "1200") + filled,
       {check::MISSING_IMAGE_DIMENSIONS},
       false},
      {"two og:image elements",
       title + meta("og:image", "{base}/square.png") + image,
       {check::SEVERAL_OG_IMAGES}},
      {"no og:type",
       title + image + meta("og:description", "D") + meta("og:url", "{base}/page"),
       {check::NO_OG_TYPE},
       false},
      {"blank og:description",
       title + image + meta("og:type", "article") + meta("og:description", " ") +
           meta("og:url", "{base}/page"),
       {check::NO_OG_DESCRIPTION},
       false},
      {"no og:url",
       title + image + meta("og:type", "article") + meta("og:description", "D"),
       {check::NO_OG_URL},
       false},
      {"og:url with a fragment", title + image + meta("og:url", "{base}/page#top"), {}},
      {"og:url with a dot segment", title + image + meta("og:url", "{base}/./page"), {}},
      {"og:url that redirects to the page",
       title + image + meta("og:url", "{base}/moved"),
       {check::OG_URL_MISMATCH, check::OG_URL_UNREACHABLE}},
      {"square", title + image_of("{base}/square.png", 600, 600), {check::IMAGE_ASPECT_RATIO}},
      {"ratio 1.6", title + image_of("{base}/ratio-low-edge.png", 1000, 625), {}},
      {"ratio 2.2", title + image_of("{base}/ratio-high-edge.png", 1100, 500), {}},
      {"ratio 2.204",
       title + image_of("{base}/ratio-over.png", 1102, 500),
       {check::IMAGE_ASPECT_RATIO}},
      {"image over 8 MiB, in a format the network does not show",
       title + image_of("{base}/heavy.bmp", 2400, 1256),
       {check::IMAGE_TOO_LARGE, check::IMAGE_FORMAT_UNSUPPORTED}},
      {"TIFF", title + image_of("{base}/photo.tiff", 1200, 630), {check::IMAGE_FORMAT_UNSUPPORTED}},
      {"WebP", title + image_of("{base}/photo.webp", 1200, 630), {}},
      {"JPEG", title + image_of("{base}/photo.jpg", 1200, 630), {}},
      {"GIF", title + image_of("{base}/photo.gif", 1200, 630), {}},
      {"declared size differs",
       title + image_of("{base}/wide.png", 1200, 628),
       {check::IMAGE_SIZE_MISMATCH}},
      {"declared size that is no number",
       title + image_of("{base}/wide.png", 1200, 630) + meta("og:image:height", "630px"),
       {}},
      {"og:image only after the first MiB",
       title + "<!--" + FILLER + "-->" + image,
       {check::OG_AFTER_CRAWLED_BYTES}},
      {"every tag before the first MiB ends",
       title + image + "<!--" + FILLER + "-->" + meta("og:image", "{base}/wide.png"),
       {check::SEVERAL_OG_IMAGES}},
      {"og:url naming a page that is not there",
       title + image + meta("og:url", "{base}/elsewhere"),
       {check::OG_URL_MISMATCH, check::OG_URL_UNREACHABLE}},
      {"empty og:url", title + image + meta("og:url", ""), {check::OG_URL_MISMATCH}},
      {"everything wrong at once",
       "<title>x</title>" + meta("og:image", "x.png") + meta("og:url", "{base}/moved"),
       {check::NO_OG_TITLE, check::RELATIVE_OG_IMAGE, check::MISSING_IMAGE_DIMENSIONS,
        check::OG_URL_MISMATCH, check::OG_URL_UNREACHABLE, check::NO_OG_TYPE,
        check::NO_OG_DESCRIPTION},
       false},
  };

  // Gathers the codes seen in all parts of this test, for the comparison with the table of problem
  // kinds at its end. A part that does not add its codes here would make the table's entry look
  // unused.
  std::set<std::string> emitted;
  for (const PageCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case is served under the same path and replaces the page before it. The path has to
    // stay /page, since COMPLETE, the og:url rows and the /moved redirect all name it.
    server.serve("/page",
                 "<html><head>" +
                     with_base((c.complete ? COMPLETE : "") + c.head, server.base_url()) +
                     "</head></html>",
                 "text/html; charset=utf-8");
    const check::PageReport report =
        check::check_page(server.base_url() + "/page", test_support::local_fetch_options());
    // A page that failed to load would not be judged by the rules, so this tells a broken setup
    // from a rule that did not fire.
    EXPECT_FALSE(report.fetch_error);
    // Compares order as well as content: a rule that moves within the judging changes the result
    // here even when the same problems are found.
    EXPECT_THAT(codes(report), ElementsAreArray(c.expected));
    for (const check::Problem& problem : report.problems) {
      EXPECT_FALSE(problem.message.empty());
      emitted.insert(problem.code);
      // The limits in a message are the ones the rules apply.
      if (problem.code == check::IMAGE_TOO_LARGE) {
        // The expected text is built from the constant, so changing the limit needs no edit here,
        // while a number written by hand into the message would fail.
        EXPECT_THAT(
            problem.message,
            HasSubstr("limit of " + check::byte_limit_text(check::NETWORK_MAX_IMAGE_BYTES)));
      }
      if (problem.code == check::OG_AFTER_CRAWLED_BYTES) {
        EXPECT_THAT(problem.message,
                    HasSubstr("after the first " + check::byte_size_text(check::CRAWLED_BYTES)));
      }
    }
  }
  // The pages above all load, so none of them can give the code for an unreachable page. This 404
  // supplies it for the comparison with the table.
  const check::PageReport gone =
      check::check_page(server.base_url() + "/missing.png", test_support::local_fetch_options());
  for (const check::Problem& problem : gone.problems)
    emitted.insert(problem.code);

  // An https page with its image on plain http: the image's own address is insecure unless an
  // https secure_url stands beside it.
  struct SecureCase {
    // One https page with an http image; only the extra markup differs between the cases.
    const char* name;
    std::string extra;
    std::vector<std::string> expected;
  };
  // The same server also answers over https, so page and image can differ in scheme without a
  // second server.
  const std::string https = server.https_base_url();
  for (const SecureCase& c :
       {SecureCase{"no secure_url", "", {check::IMAGE_INSECURE}},
        SecureCase{"https secure_url", meta("og:image:secure_url", https + "/wide.png"), {}},
        SecureCase{"secure_url on http",
                   meta("og:image:secure_url", server.base_url() + "/wide.png"),
                   {check::IMAGE_INSECURE}}}) {
    SCOPED_TRACE(c.name);
    // COMPLETE is filled with the https address, so og:url equals the page and no mismatch appears
    // next to the problem looked for. The image's address is built from the http one on purpose.
    server.serve("/page",
                 "<html><head>" + with_base(COMPLETE, https) + meta("og:title", "T") +
                     image_of(server.base_url() + "/wide.png", 1200, 630) + c.extra +
                     "</head></html>",
                 "text/html; charset=utf-8");
    const check::PageReport secure =
        check::check_page(https + "/page", test_support::local_fetch_options());
    // A secure_url has to be https to count: one that is itself on http leaves the notice in
    // place.
    EXPECT_THAT(codes(secure), ElementsAreArray(c.expected));
    for (const check::Problem& problem : secure.problems)
      emitted.insert(problem.code);
  }
  // The same page on plain http has nothing to mix.
  server.serve("/page",
               "<html><head>" +
                   with_base(COMPLETE + meta("og:title", "T") + image, server.base_url()) +
                   "</head></html>",
               "text/html; charset=utf-8");
  EXPECT_THAT(
      codes(check::check_page(server.base_url() + "/page", test_support::local_fetch_options())),
      IsEmpty());

  // The image's time is the fetch's own: a fetch that says it took longer than the limit makes
  // the image slow, whatever the clock did meanwhile.
  const preview::HttpFetch slow = [](const std::string& url, const preview::FetchOptions& o) {
    // The real fetch still runs, so status, body and type are genuine; only the reported time is
    // replaced, and only for the image. No test has to wait, and a slow machine cannot change the
    // outcome.
    preview::HttpResponse response = preview::http_get(url, o);
    if (url.find("/wide.png") != std::string::npos)
      response.elapsed = std::chrono::milliseconds(check::IMAGE_SLOW_MS + 1);
    return response;
  };
  // Judges the page served just above, which had no problem with the plain fetch. Whatever is
  // found now comes from the changed time.
  const check::PageReport late =
      check::check_page(server.base_url() + "/page", test_support::local_fetch_options(), slow);
  // One millisecond over the limit is already slow, and the time in the report is the one the
  // fetch stated, not one measured around the call.
  EXPECT_EQ(late.image.elapsed_ms, check::IMAGE_SLOW_MS + 1);
  EXPECT_THAT(codes(late), ElementsAre(check::IMAGE_SLOW));
  for (const check::Problem& problem : late.problems)
    emitted.insert(problem.code);

  // Every code the rules emit is one of the table's, and every entry of the table is emitted by
  // some case: a rule with a code of its own, or an entry no rule uses, shows here.
  for (const std::string& code : emitted)
    EXPECT_NE(check::problem_kind(code), nullptr) << code << " is not in PROBLEM_KINDS";
  // A set holds each code once at most, so a count of 1 means that some part of the test produced
  // it. A new kind in the table therefore needs a case in this test.
  for (const check::ProblemKind& kind : check::PROBLEM_KINDS)
    EXPECT_EQ(emitted.count(kind.code), 1u) << "no case produces " << kind.code;
}

// The network fetches the declared og:url itself. When the requested address answered without a
// redirect and og:url names the same page, that fetch already happened; after a redirect it did
// not, even for og:url equal to the requested address.
TEST(CheckPage, DeclaredAddressIsFetchedAgainUnlessThePageFetchProvedIt) {
  // /start and /hop both lead to /final but with different status codes, so the message can be
  // checked for the status of the redirect that was actually met.
  LocalServer server;
  server.route("/start", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("/final", 301);
  });
  server.route("/hop", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("/final", 302);
  });
  // /gone and /other stand for a declared address that fails and one that answers. Both differ
  // from the page's address, so only the failing one adds the second problem.
  server.serve("/gone", "gone", "text/plain", 404);
  server.serve("/other", "<title>other</title>", "text/html");

  // One request and the og:url that its page declares. The list of expected codes leaves out what
  // is not about addresses, and an empty says asks nothing of the message.
  struct Case {
    const char* name;
    const char* request;  // path asked for
    const char* og_url;   // "{base}" stands for the server's address
    bool fetched_again;
    std::vector<std::string> expected;  // address problems only
    const char* says = "";              // in og_url_unreachable's message
  };
  // Mismatch and unreachable are independent. After a redirect, og:url equal to the requested
  // address is no mismatch, yet fetching it meets the 301 again and so it is unreachable. The
  // final address is the reverse: it answers, but differs from the address asked for. The spelling
  // with capitals, a dot segment and a fragment is equal once normalised, so it costs no second
  // fetch.
  const Case cases[] = {
      {"redirected, og:url the final address",
       "/start",
       "{base}/final",
       true,
       {check::OG_URL_MISMATCH}},
      {"redirected, og:url the requested address",
       "/start",
       "{base}/start",
       true,
       {check::OG_URL_UNREACHABLE},
       "redirects (HTTP 301) to \"{base}/final\""},
      {"redirected, og:url that fails",
       "/start",
       "{base}/gone",
       true,
       {check::OG_URL_MISMATCH, check::OG_URL_UNREACHABLE},
       "fails: "},
      {"redirected, og:url that redirects too",
       "/start",
       "{base}/hop",
       true,
       {check::OG_URL_MISMATCH, check::OG_URL_UNREACHABLE},
       "redirects (HTTP 302)"},
      {"not redirected, og:url the requested address", "/final", "{base}/final", false, {}},
      {"not redirected, og:url another spelling of it",
       "/final",
       "{CAPS}:{port}/./final#top",
       false,
       {}},
      {"not redirected, og:url elsewhere that answers",
       "/final",
       "{base}/other",
       true,
       {check::OG_URL_MISMATCH}},
      {"not redirected, og:url elsewhere that fails",
       "/final",
       "{base}/gone",
       true,
       {check::OG_URL_MISMATCH, check::OG_URL_UNREACHABLE},
       "fails: "},
  };
  const std::string base = server.base_url();
  // Takes what follows the last colon, so the base address must end with its port and have no
  // slash behind it.
  const std::string port = base.substr(base.rfind(':') + 1);
  // Used for the declared address and for the expected message alike, so that both carry the port
  // the server got for this run.
  const auto filled = [&](std::string s) {
    // 13 is the length of the marker being replaced and 6 that of the one below. Each search
    // starts again from the front, which ends because the inserted text contains neither marker.
    for (std::size_t at; (at = s.find("{CAPS}:{port}")) != std::string::npos;)
      s.replace(at, 13, "HTTP://127.0.0.1:" + port);
    for (std::size_t at; (at = s.find("{base}")) != std::string::npos;)
      s.replace(at, 6, base);
    return s;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string declared = filled(c.og_url);
    // The page is written anew for every case, with the declared address behind the og:url from
    // COMPLETE, so that the later one is used.
    server.serve("/final",
                 "<html><head>" + with_base(COMPLETE, base) + meta("og:title", "T") +
                     meta("og:url", declared) + "</head></html>",
                 "text/html; charset=utf-8");
    // Starts empty for each case, since the number of entries is what tells whether the declared
    // address was fetched.
    std::vector<std::string> fetched;
    // Records the address and passes the call on to the real fetch. Redirects are followed inside
    // that call, so a redirected page still makes one entry: /start leading to /final counts once.
    const preview::HttpFetch recording = [&](const std::string& url,
                                             const preview::FetchOptions& options) {
      fetched.push_back(url);
      return preview::http_get(url, options);
    };
    const check::PageReport report =
        check::check_page(base + c.request, test_support::local_fetch_options(), recording);
    ASSERT_FALSE(report.fetch_error);
    // Confirms the setup: only the request for /final arrives without a hop, and the expected
    // number of fetches depends on that.
    EXPECT_EQ(report.page.redirects.empty(), std::string(c.request) == "/final");
    // The page first, then the declared address when it is fetched again (no og:image here).
    EXPECT_EQ(fetched.size(), c.fetched_again ? 2u : 1u);
    // A failed EXPECT does not end the test, so the size is looked at again before the second
    // entry is read.
    if (c.fetched_again && fetched.size() == 2) {
      EXPECT_EQ(fetched[1], declared);
    }
    // The page has no og:image and so reports that as well. Picking out the two address codes
    // keeps the cases free of it and still preserves their order.
    std::vector<std::string> address_problems;
    for (const std::string& code : codes(report))
      if (code == check::OG_URL_MISMATCH || code == check::OG_URL_UNREACHABLE)
        address_problems.push_back(code);
    EXPECT_THAT(address_problems, ElementsAreArray(c.expected));
    for (const check::Problem& problem : report.problems)
      if (problem.code == check::OG_URL_UNREACHABLE) {
        // The message has to name what happened to the declared address: the redirect with its
        // status and, in one case, its target, or the failure.
        EXPECT_THAT(problem.message, HasSubstr(filled(c.says)));
      }
  }
}

TEST(CheckPage, ProblemsCarryTheirSeverityAndOnlyNoticesLeaveTheRunClean) {
  // This list is written out by hand rather than taken from the table, so a severity changed in
  // the table shows up here as a difference.
  const std::vector<std::pair<const char*, check::Severity>> cases = {
      {check::PAGE_UNREACHABLE, check::Severity::error},
      {check::RELATIVE_OG_IMAGE, check::Severity::error},
      {check::IMAGE_UNLOADABLE, check::Severity::error},
      {check::IMAGE_TOO_LARGE, check::Severity::error},
      {check::NO_OG_TITLE, check::Severity::warning},
      {check::NO_OG_IMAGE, check::Severity::warning},
      {check::IMAGE_TOO_SMALL, check::Severity::warning},
      {check::IMAGE_SMALL_CARD, check::Severity::warning},
      {check::IMAGE_ASPECT_RATIO, check::Severity::warning},
      {check::MISSING_IMAGE_DIMENSIONS, check::Severity::warning},
      {check::SEVERAL_OG_IMAGES, check::Severity::warning},
      {check::OG_AFTER_CRAWLED_BYTES, check::Severity::warning},
      {check::OG_URL_MISMATCH, check::Severity::warning},
      {check::OG_URL_UNREACHABLE, check::Severity::warning},
      {check::IMAGE_FORMAT_UNSUPPORTED, check::Severity::warning},
      {check::IMAGE_SIZE_MISMATCH, check::Severity::warning},
      {check::IMAGE_SLOW, check::Severity::notice},
      {check::IMAGE_INSECURE, check::Severity::notice},
      {check::NO_OG_URL, check::Severity::notice},
      {check::NO_OG_TYPE, check::Severity::notice},
      {check::NO_OG_DESCRIPTION, check::Severity::notice},
  };
  // With no code listed twice, equal sizes mean that no entry of the table is left out. A new kind
  // fails here until its severity is added above.
  EXPECT_EQ(cases.size(), std::size(check::PROBLEM_KINDS));
  for (const auto& [code, severity] : cases) {
    SCOPED_TRACE(code);
    EXPECT_EQ(check::severity_of(code), severity);
    check::PageReport report;
    // One problem alone in the report, so the exit status can come from nothing else. The message
    // has no influence on it.
    report.problems.push_back({code, "m"});
    // An unreachable page is the one error with a status of its own.
    const int status = std::string_view(code) == check::PAGE_UNREACHABLE ? 2
                       : severity == check::Severity::notice             ? 0
                                                                         : 1;
    // This form takes all reports of a run. Errors and warnings both give 1 and a notice gives 0,
    // so the difference between error and warning does not show in the status.
    EXPECT_EQ(check::exit_status({report}), status);
  }
}

// Follows two chains of redirects, one for the page and one for its image, and then one that ends
// in a failure, to see which address, status and type each leaves in the report.
TEST(CheckPage, TheFactsOfTheFetchesAreReported) {
  LocalServer server;
  const std::string png = encoded_image(1200, 630, "PNG");
  server.serve("/wide.png", png, "image/png");
  server.route("/img", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("/wide.png", 302);
  });
  // The same image is named twice. The rule counts elements and not distinct addresses, so this
  // still makes two.
  const std::string page = "<meta property=\"og:image\" content=\"" + server.base_url() +
                           "/img\"><meta property=\"og:image\" content=\"" + server.base_url() +
                           "/img\">";
  server.serve("/final", page, "text/html; charset=iso-8859-1");
  // The two hops carry different status codes, so a report that mixed up their order or repeated
  // one status would be noticed.
  server.route("/first", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("/second", 301);
  });
  server.route("/second", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("/final", 307);
  });
  const check::PageReport report =
      check::check_page(server.base_url() + "/first", test_support::local_fetch_options());
  ASSERT_FALSE(report.fetch_error);
  EXPECT_EQ(report.page.status, 200);
  EXPECT_EQ(report.page.final_url, server.base_url() + "/final");
  // Each hop is the address that answered with a redirect, together with the status it gave, in
  // the order they were met. The final address is not among them; it stands in final_url.
  EXPECT_EQ(report.page.redirects,
            (std::vector<preview::RedirectHop>{{server.base_url() + "/first", 301},
                                               {server.base_url() + "/second", 307}}));
  EXPECT_EQ(report.page.content_type, "text/html; charset=iso-8859-1");
  // The header says iso-8859-1, and the encoding standard of the web treats that label as
  // windows-1252. The report names the encoding used for decoding, while content_type keeps the
  // header as it was sent.
  EXPECT_EQ(report.charset, "windows-1252");
  EXPECT_EQ(report.charset_source, "header");
  // Like the page, the image is reported under the address its redirect led to, not under the one
  // in the markup.
  EXPECT_EQ(report.image.final_url, server.base_url() + "/wide.png");
  EXPECT_EQ(report.image.format, "png");
  EXPECT_EQ(report.image.content_type, "image/png");
  const auto several =
      std::find_if(report.problems.begin(), report.problems.end(),
                   [](const check::Problem& p) { return p.code == check::SEVERAL_OG_IMAGES; });
  // Has to stop the test on failure, because the next check reads through the iterator.
  ASSERT_NE(several, report.problems.end());
  EXPECT_THAT(several->message, HasSubstr("2 og:image"));

  // The last address answers 410, so the fetch fails after a redirect that worked.
  server.serve("/gone", "no", "text/html", 410);
  server.route("/to-gone", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("/gone", 308);
  });
  const check::PageReport gone =
      check::check_page(server.base_url() + "/to-gone", test_support::local_fetch_options());
  ASSERT_TRUE(gone.fetch_error);
  // A failed fetch still keeps the facts it gathered: the status, the last address and the hop
  // that led there. The error text does not replace them.
  EXPECT_EQ(gone.page.status, 410);
  EXPECT_EQ(gone.page.final_url, server.base_url() + "/gone");
  EXPECT_EQ(gone.page.redirects,
            (std::vector<preview::RedirectHop>{{server.base_url() + "/to-gone", 308}}));
}

TEST(CheckPage, CharsetSourceNamesWhatDecidedTheEncoding) {
  LocalServer server;
  struct Case {
    const char* path;
    std::string body;
    const char* type;
    const char* charset;
    const char* source;
  };
  // A charset in the header, a byte order mark and a meta tag each decide in one row. Without any
  // of them the bytes do: C3 A9 is valid UTF-8, while a lone E9 announces a longer sequence that
  // does not follow, so that page is read as windows-1252. Both of these name default as their
  // source.
  const Case cases[] = {
      {"/header", "<title>x</title>", "text/html; charset=utf-8", "utf-8", "header"},
      {"/bom", "\xEF\xBB\xBF<title>x</title>", "text/html", "utf-8", "bom"},
      {"/meta", "<meta charset=\"shift_jis\"><title>x</title>", "text/html", "shift_jis", "meta"},
      {"/utf8", "<title>caf\xC3\xA9</title>", "text/html", "utf-8", "default"},
      {"/latin", "<title>caf\xE9</title>", "text/html", "windows-1252", "default"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // Except for the first row the type is sent without a charset, since one in the header would
    // leave nothing for the page itself to decide.
    server.serve(c.path, c.body, c.type);
    const check::PageReport report =
        check::check_page(server.base_url() + c.path, test_support::local_fetch_options());
    EXPECT_EQ(report.charset, c.charset);
    EXPECT_EQ(report.charset_source, c.source);
  }
}

TEST(CheckPage, ImageStatusCarriesTheSourceSizeOrTheFailure) {
  LocalServer server;
  const std::string png = encoded_image(1200, 630, "PNG");
  server.serve("/wide.png", png, "text/plain");  // decoded by content, as the window does
  // None of these pages is complete, so each has further problems; the checks below look at the
  // image and do not compare the whole list.
  server.serve("/ok", meta("og:image", server.base_url() + "/wide.png"), "text/html");
  server.serve("/broken", meta("og:image", server.base_url() + "/none.png"), "text/html");
  server.serve("/relative", meta("og:image", "/wide.png"), "text/html");
  server.serve("/bare", "<title>t</title>", "text/html");
  const preview::FetchOptions options = test_support::local_fetch_options();

  const check::PageReport ok = check::check_page(server.base_url() + "/ok", options);
  EXPECT_EQ(ok.image.state, check::ImageStatus::State::loaded);
  EXPECT_EQ(ok.image.width, 1200);
  EXPECT_EQ(ok.image.height, 630);
  // The size is that of the encoded file as it was sent, not of the decoded pixels.
  EXPECT_EQ(ok.image.bytes, png.size());

  const check::PageReport broken = check::check_page(server.base_url() + "/broken", options);
  EXPECT_EQ(broken.image.state, check::ImageStatus::State::failed);
  // The status of the image's own fetch has to appear in its error, as the page itself loaded
  // without one.
  EXPECT_THAT(broken.image.error, HasSubstr("404"));
  ASSERT_THAT(codes(broken), testing::Contains(check::IMAGE_UNLOADABLE));

  // Empties the server's log, so that the count below covers this one check. The fetch of the page
  // itself is the single request expected.
  server.clear_requests();
  const check::PageReport relative = check::check_page(server.base_url() + "/relative", options);
  EXPECT_EQ(relative.image.state, check::ImageStatus::State::failed);
  EXPECT_EQ(server.requests().size(), 1u) << "a relative address is never fetched";

  const check::PageReport bare = check::check_page(server.base_url() + "/bare", options);
  // A page that names no image has the state none, which is different from an image that was named
  // and failed.
  EXPECT_EQ(bare.image.state, check::ImageStatus::State::none);
  EXPECT_EQ(bare.meta.title, "t") << "the record is the window's, fallbacks included";
}

// A run stopped while the image is fetched or decoded is a stopped run, not a broken image: the
// page is not judged at all. The flag is raised by the fetch itself, so the moment is exact.
TEST(CheckPage, StopDuringTheImageIsNoImageProblem) {
  LocalServer server;
  server.serve("/wide.png", encoded_image(1200, 630, "PNG"), "image/png");
  server.serve("/page", meta("og:image", server.base_url() + "/wide.png"), "text/html");
  // Covers both places where a stop can be noticed: inside the fetch of the image, and after the
  // fetch, before or during decoding.
  for (const bool after_the_body : {false, true}) {
    SCOPED_TRACE(after_the_body ? "raised once the body is in (the decode sees it)"
                                : "raised as the image is requested (the fetch sees it)");
    // Repeated with and without a card, since a stop has to end the check in the same way whether
    // or not the caller wants a picture.
    for (const bool with_card : {false, true}) {
      SCOPED_TRACE(with_card ? "with a card" : "facts only");
      // The options hold a pointer to this flag, so it has to live as long as they do. A new one
      // for each round starts out lowered.
      std::atomic<bool> stop{false};
      preview::FetchOptions options = test_support::local_fetch_options();
      options.cancel = &stop;
      const preview::HttpFetch fetch = [&](const std::string& url, const preview::FetchOptions& o) {
        // The page passes through the same function and must load normally, or the check would end
        // before it reached the image.
        const bool image = url.find("/wide.png") != std::string::npos;
        if (image && !after_the_body)
          stop = true;
        // When the flag was raised before this call the fetch itself can see it. In the other
        // round it runs to its end and the flag goes up just after.
        preview::HttpResponse response = preview::http_get(url, o);
        if (image)
          stop = true;
        return response;
      };
      QImage card;
      // The exception leaves check_page, so the caller gets no report at all and cannot mistake a
      // stopped run for a page with a broken image.
      EXPECT_THROW(check::check_page(server.base_url() + "/page", options, fetch,
                                     with_card ? &card : nullptr),
                   base::Cancelled);
      // The caller's card is left untouched by the stop: no half-finished picture is handed over.
      EXPECT_TRUE(card.isNull());
    }
  }
}

TEST(CheckPage, UnreachablePageIsAFetchErrorWithItsOwnProblem) {
  LocalServer server;
  // The failing answer carries a usable og:title, so the empty record below shows that the body of
  // an error page is not read for its tags.
  server.serve("/gone", "<meta property=\"og:title\" content=\"T\">", "text/html", 500);
  const check::PageReport report =
      check::check_page(server.base_url() + "/gone", test_support::local_fetch_options());
  ASSERT_TRUE(report.fetch_error);
  EXPECT_THAT(*report.fetch_error, HasSubstr("500"));
  // The only problem: tags missing from a page that did not load are not reported on top of it.
  EXPECT_THAT(codes(report), ElementsAre(check::PAGE_UNREACHABLE));
  EXPECT_EQ(report.meta, preview::PageMeta{});
  // The requested address is kept even when nothing else is known, so the report can still say
  // which page failed.
  EXPECT_EQ(report.requested_url, server.base_url() + "/gone");
}

TEST(ExitStatus, FetchFailureWinsOverProblems) {
  // The reports are filled by hand, which tests the choice of status without a server.
  check::PageReport fine;
  check::PageReport flawed;
  flawed.problems.push_back({check::NO_OG_TITLE, "x"});
  check::PageReport unreachable;
  unreachable.fetch_error = "refused";
  unreachable.problems.push_back({check::PAGE_UNREACHABLE, "x"});

  EXPECT_EQ(check::exit_status({fine, fine}), 0);
  EXPECT_EQ(check::exit_status({fine, flawed}), 1);
  // The unreachable page stands in the middle here and first in the next check. The result is the
  // same, so the status depends on neither the order nor the last page.
  EXPECT_EQ(check::exit_status({flawed, unreachable, fine}), 2);
  EXPECT_EQ(check::exit_status({unreachable, flawed}), 2);
}

TEST(Output, JsonLineHoldsEveryKeyInItsOrder) {
  check::PageReport loaded;
  loaded.index = 7;
  loaded.requested_url = "http://h/p";
  // In order these are title, description, image and address. The spaces around the title are
  // there to show that the output does not trim them.
  loaded.meta = {" Title ", "Desc", "http://h/i.png", "http://h/p"};
  loaded.image.state = check::ImageStatus::State::loaded;
  loaded.image.width = 1200;
  loaded.image.height = 630;
  loaded.image.bytes = 4321;
  loaded.problems.push_back({check::OG_URL_MISMATCH, "Say \"why\"."});
  loaded.image.final_url = "http://h/i.png";
  loaded.image.format = "png";
  loaded.image.content_type = "image/png";
  // The user name and password are in the final address on purpose, for the checks on masking
  // below.
  loaded.page = {200, "http://u:secret@h/p", {{"http://h/old", 301}}, 12, "text/html"};
  loaded.charset = "utf-8";
  loaded.charset_source = "meta";
  loaded.attempts = 3;

  const std::string line = check::to_json_line(loaded, std::string("card.png"));
  // One report has to stay on one line, since a reader splits the output at line ends.
  EXPECT_EQ(line.find('\n'), std::string::npos);
  // The plain json type sorts its keys, so the order can only be read from the ordered one. The
  // values are compared with the plain type, where order plays no part.
  const auto ordered = nlohmann::ordered_json::parse(line);
  std::vector<std::string> keys;
  for (const auto& item : ordered.items())
    keys.push_back(item.key());
  const auto json = nlohmann::json::parse(line);
  EXPECT_THAT(keys, ElementsAre("index", "title", "description", "image", "url", "requested_url",
                                "image_status", "problems", "error", "card", "status", "final_url",
                                "redirects", "elapsed_ms", "attempts", "content_type", "charset"));
  EXPECT_EQ(json["index"], 7);
  EXPECT_EQ(json["title"], " Title ");
  EXPECT_EQ(json["image_status"],
            nlohmann::json::parse(R"({"state":"loaded","width":1200,"height":630,"bytes":4321,
                                      "error":null,"url":"http://h/i.png","format":"png",
                                      "content_type":"image/png"})"));
  // No list of new problems was passed, so a problem has no key that says whether it is new.
  EXPECT_EQ(json["problems"], nlohmann::json::parse(R"([{"code":"og_url_mismatch",
                              "severity":"warning","message":"Say \"why\"."}])"));
  EXPECT_EQ(json["status"], 200);
  // Only the password is masked; the user name stays readable.
  EXPECT_EQ(json["final_url"], "http://u:***@h/p");
  EXPECT_EQ(json["redirects"], nlohmann::json::parse(R"([{"url":"http://h/old","status":301}])"));
  EXPECT_EQ(json["elapsed_ms"], 12);
  EXPECT_EQ(json["attempts"], 3);
  EXPECT_EQ(json["content_type"], "text/html");
  EXPECT_EQ(json["charset"], nlohmann::json::parse(R"({"name":"utf-8","source":"meta"})"));
  EXPECT_EQ(line.find("secret"), std::string::npos);
  EXPECT_TRUE(json["error"].is_null());
  EXPECT_EQ(json["card"], "card.png");

  check::PageReport failed;
  // FF cannot occur in UTF-8, and the JSON library throws by default when it is asked to write
  // such a string. The byte becomes the replacement character U+FFFD, written EF BF BD.
  failed.requested_url = "http://h/\xFF";  // not UTF-8: replaced, never a crash
  failed.fetch_error = "refused";
  const auto failed_json = nlohmann::json::parse(check::to_json_line(failed));
  EXPECT_EQ(failed_json["requested_url"], "http://h/\xEF\xBF\xBD");
  // What was not learned is written as null and its key stays in place. A reader can rely on the
  // same keys for pages that loaded and pages that failed.
  EXPECT_EQ(failed_json["error"], "refused");
  EXPECT_EQ(failed_json["image_status"]["state"], "none");
  EXPECT_TRUE(failed_json["image_status"]["width"].is_null());
  EXPECT_TRUE(failed_json["card"].is_null());
  EXPECT_TRUE(failed_json["status"].is_null());
  EXPECT_TRUE(failed_json["charset"].is_null());

  check::PageReport c1;
  // The literal is split because a hexadecimal escape takes in every hex digit that follows:
  // written in one piece, the 31 would become part of the character before it.
  c1.meta.title =
      "a\xC2\x9B"
      "31mb\xC2\x85";
  const std::string c1_line = check::to_json_line(c1);
  // U+009B and U+0085 are control characters that JSON allows unescaped. They are written as
  // escapes so that the line can be shown on a terminal, and parsing gives back the same title.
  EXPECT_EQ(c1_line.find("\xC2\x9B"), std::string::npos);
  EXPECT_THAT(c1_line, HasSubstr(R"("a\u009b31mb\u0085")"));
  EXPECT_EQ(nlohmann::json::parse(c1_line)["title"], c1.meta.title);
}

// The JSON line is a public format: its bytes, spacing and order included, stay as they are.
TEST(Output, JsonLineKeepsItsExactBytes) {
  check::PageReport report;
  report.index = 3;
  report.requested_url = "http://u:pw@h/p";
  report.meta = {"T", "D", "http://h/i.png", "http://h/c"};
  report.image.state = check::ImageStatus::State::failed;
  report.image.error = "gone";
  report.image.final_url = "http://h/i.png";
  report.image.content_type = "text/plain";
  report.problems = {{check::IMAGE_UNLOADABLE, "x"}, {check::NO_OG_TYPE, "y"}};
  report.page = {200, "http://h/p", {{"http://h/q", 302}}, 5, "text/html"};
  report.attempts = 1;
  report.charset = "utf-8";
  report.charset_source = "header";
  // One flag for each problem, in the same order. Passing the list adds the key new to every
  // problem; without it the key is absent.
  const std::vector<bool> fresh = {true, false};
  // Compared as text and not as parsed JSON, because parsing would hide a change in spacing, key
  // order or escaping. The failed image has null for its measures, and its unknown format is null
  // as well, not an empty string.
  EXPECT_EQ(check::to_json_line(report, std::string("c.png"), &fresh),
            R"({"index":3,"title":"T","description":"D","image":"http://h/i.png",)"
            R"("url":"http://h/c","requested_url":"http://u:***@h/p","image_status":)"
            R"({"state":"failed","width":null,"height":null,"bytes":null,"error":"gone",)"
            R"("url":"http://h/i.png","format":null,"content_type":"text/plain"},"problems":)"
            R"([{"code":"image_unloadable","severity":"error","message":"x","new":true},)"
            R"({"code":"no_og_type","severity":"notice","message":"y","new":false}],)"
            R"("error":null,"card":"c.png","status":200,"final_url":"http://h/p",)"
            R"("redirects":[{"url":"http://h/q","status":302}],"elapsed_ms":5,"attempts":1,)"
            R"("content_type":"text/html","charset":{"name":"utf-8","source":"header"}})");
}

TEST(Output, PasswordsInAddressesAreNeverShown) {
  check::PageReport report;
  report.requested_url = "http://me:hunter2@h/p";
  // Even for a page that failed the address is printed, so the masking has to hold on this path
  // too.
  report.fetch_error = "refused";
  EXPECT_EQ(check::to_text(report).find("hunter2"), std::string::npos);
  EXPECT_THAT(check::to_text(report), HasSubstr("http://me:***@h/p"));
}

TEST(Output, TextNeverPassesControlCharactersToTheTerminal) {
  check::PageReport report;
  report.requested_url = "http://h/p";
  // ESC ] 0 ; up to BEL sets the window title on many terminals, so a page's own title could act
  // on the terminal if it were printed as it is. The image is left empty.
  report.meta = {"Evil\x1B]0;owned\x07", "two\nlines", "", "http://h/p"};
  report.meta.description +=
      "\xC2\x9B"
      "31m";  // C1 control sequence introducer
  const std::string out = check::to_text(report);
  // The checks look for the raw control bytes first and then for their visible spelling: they have
  // to be replaced, not just dropped. A line end turns into a backslash and n, which keeps the
  // description on one line.
  EXPECT_EQ(out.find('\x1B'), std::string::npos);
  EXPECT_EQ(out.find('\x07'), std::string::npos);
  EXPECT_EQ(out.find("\xC2\x9B"), std::string::npos);
  EXPECT_THAT(out, HasSubstr("Evil\\x1B]0;owned\\x07"));
  EXPECT_THAT(out, HasSubstr("two\\nlines\\u009B31m"));
  // Nothing was added to the problems, and the text says so instead of leaving the line out.
  EXPECT_THAT(out, HasSubstr("problems:    none"));
}

namespace {

// The name becomes part of the test's name, which allows only letters, digits and underscores, and
// it has to be unique within the list.
struct SizeCase {
  const char* name;
  std::size_t bytes;
  const char* size;   // byte_size_text
  const char* limit;  // byte_limit_text
};

class ByteSize : public testing::TestWithParam<SizeCase> {};

// The largest unit that divides the size evenly is used. 1536 KiB is one and a half MiB and so
// stays in KiB, and one byte over a MiB is written out as 1048577 bytes. The limit form adds the
// count in brackets, except where the size is in bytes already. Zero would divide by every unit
// but reads 0 bytes.
TEST_P(ByteSize, ReadsAsPeopleReadALimit) {
  EXPECT_EQ(check::byte_size_text(GetParam().bytes), GetParam().size);
  EXPECT_EQ(check::byte_limit_text(GetParam().bytes), GetParam().limit);
}

// The limits are written from their constants: any other value reads as its own.
INSTANTIATE_TEST_SUITE_P(
    Cases, ByteSize,
    testing::Values(SizeCase{"one_mib", 1u << 20, "1 MiB", "1 MiB (1048576 bytes)"},
                    SizeCase{"eight_mib", 8u << 20, "8 MiB", "8 MiB (8388608 bytes)"},
                    SizeCase{"five_mib", 5u << 20, "5 MiB", "5 MiB (5242880 bytes)"},
                    SizeCase{"half_mib", 512u << 10, "512 KiB", "512 KiB (524288 bytes)"},
                    SizeCase{"mib_and_a_half", 1536u << 10, "1536 KiB", "1536 KiB (1572864 bytes)"},
                    SizeCase{"one_over_a_mib", (1u << 20) + 1, "1048577 bytes", "1048577 bytes"},
                    SizeCase{"one_byte", 1, "1 byte", "1 byte"},
                    SizeCase{"nothing", 0, "0 bytes", "0 bytes"}),
    [](const testing::TestParamInfo<SizeCase>& info) { return std::string(info.param.name); });

TEST(ProblemTable, HelpListsEveryCodeWithItsSeverityAndTheLimitsFilledIn) {
  const std::string help = check::problems_help();
  // Each search begins where the last entry ended, so the entries have to stand in the table's
  // order and not merely be present.
  std::size_t from = 0;
  for (const check::ProblemKind& kind : check::PROBLEM_KINDS) {
    SCOPED_TRACE(kind.code);
    // Two spaces and the severity are filled up to 10 characters, so each code begins in the same
    // column: error gets three spaces behind it, notice two and warning one.
    std::string head = "  " + std::string(check::severity_name(kind.severity));
    head.resize(10, ' ');
    head += kind.code;
    const std::size_t at = help.find(head, from);
    ASSERT_NE(at, std::string::npos) << help;
    // The entry has to begin a line; the same words within an explanation would not count.
    EXPECT_TRUE(at == 0 || help[at - 1] == '\n') << help;
    from = at + head.size();
  }
  // A brace left in the text would be a place for a limit that was not filled in.
  EXPECT_EQ(help.find('{'), std::string::npos) << help;
  EXPECT_THAT(help, HasSubstr("larger than " +
                              check::byte_limit_text(check::NETWORK_MAX_IMAGE_BYTES) + "\n"));
  EXPECT_THAT(help, HasSubstr("after the first " + check::byte_size_text(check::CRAWLED_BYTES)));
  EXPECT_THAT(help, HasSubstr("lower than " + std::to_string(check::MIN_IMAGE_SIDE) + " pixels"));
  EXPECT_THAT(help, HasSubstr("under " + std::to_string(check::LARGE_CARD_MIN_WIDTH) + "x" +
                              std::to_string(check::LARGE_CARD_MIN_HEIGHT)));
  EXPECT_THAT(help, HasSubstr("outside 1.60 to 2.20"));
  // Measures each line from its first character to the line end, without the line end itself.
  for (std::size_t begin = 0, end; (end = help.find('\n', begin)) != std::string::npos;
       begin = end + 1)
    EXPECT_LE(end - begin, 98u) << help.substr(begin, end - begin);
  // Narrower lines are wrapped under the explanation's column, words kept whole.
  const std::string narrow = check::problems_help(60);
  for (std::size_t begin = 0, end; (end = narrow.find('\n', begin)) != std::string::npos;
       begin = end + 1) {
    const std::string line = narrow.substr(begin, end - begin);
    EXPECT_LE(line.size(), 60u) << line;
    // A line either opens an entry, known by the first letters of a severity, or continues one and
    // begins with 30 spaces. A line broken in the wrong column matches neither.
    EXPECT_TRUE(line.compare(0, 4, "  er") == 0 || line.compare(0, 4, "  wa") == 0 ||
                line.compare(0, 4, "  no") == 0 || line.compare(0, 30, std::string(30, ' ')) == 0)
        << line;
  }
}

TEST(ProblemTable, UnknownCodesAreNotEntries) {
  // One letter longer than a real code, so a comparison of beginnings alone would find it.
  EXPECT_EQ(check::problem_kind("no_og_titles"), nullptr);
  EXPECT_EQ(check::problem_kind(""), nullptr);
  // An unknown code has no entry to take a severity from and counts as a warning, so a problem
  // with such a code would still make the run fail.
  EXPECT_EQ(check::severity_of("not_a_code"), check::Severity::warning);
  // Ends the test when the entry is missing, because the next line reads through the pointer.
  ASSERT_NE(check::problem_kind("og_after_first_mb"), nullptr);
  EXPECT_EQ(check::problem_kind("og_after_first_mb")->code, check::OG_AFTER_CRAWLED_BYTES);
}

}  // namespace

namespace {

// The faults form a set, so the order in which a case lists them means nothing. Signal 0 stands
// for a run that no signal ended.
struct PrecedenceCase {
  const char* name;
  check::RunFaults faults;
  int signal;
  int status;
};

class ExitPrecedence : public testing::TestWithParam<PrecedenceCase> {};

// From strongest to weakest: a signal, an unwritten report, a failure of the checker, an
// unreadable list, an unreachable page, an unwritten card, problems found. The order is not that
// of the numbers: an unreachable page gives 2 and still wins over the card's 73.
TEST_P(ExitPrecedence, OneStatusWinsWhenARunFailsInSeveralWays) {
  EXPECT_EQ(check::exit_status(GetParam().faults, GetParam().signal), GetParam().status);
}

using check::RunFault;

// Each neighbouring pair in the order meets in some case, so swapping two of them changes a
// result. A signal gives 128 plus its number: 2 makes 130 and 15 makes 143, the latter even for a
// run without any fault.
INSTANTIATE_TEST_SUITE_P(
    Cases, ExitPrecedence,
    testing::Values(
        PrecedenceCase{"nothing", {}, 0, 0},
        PrecedenceCase{"problems", {RunFault::problems_found}, 0, 1},
        PrecedenceCase{"unreachable_over_problems",
                       {RunFault::problems_found, RunFault::page_unreachable},
                       0,
                       2},
        PrecedenceCase{
            "card_over_problems", {RunFault::problems_found, RunFault::card_unwritten}, 0, 73},
        PrecedenceCase{"card_alone", {RunFault::card_unwritten}, 0, 73},
        PrecedenceCase{
            "unreachable_over_card",
            {RunFault::card_unwritten, RunFault::page_unreachable, RunFault::problems_found},
            0,
            2},
        PrecedenceCase{"unreadable_list_over_pages",
                       {RunFault::input_unreadable, RunFault::page_unreachable,
                        RunFault::card_unwritten, RunFault::problems_found},
                       0,
                       66},
        PrecedenceCase{
            "checker_failure_over_unreadable_list",
            {RunFault::checker_failed, RunFault::input_unreadable, RunFault::page_unreachable},
            0,
            70},
        PrecedenceCase{
            "unwritten_report_over_everything",
            {RunFault::report_unwritten, RunFault::checker_failed, RunFault::input_unreadable,
             RunFault::page_unreachable, RunFault::card_unwritten, RunFault::problems_found},
            0,
            74},
        PrecedenceCase{"unwritten_report_over_unreadable_list",
                       {RunFault::input_unreadable, RunFault::report_unwritten},
                       0,
                       74},
        PrecedenceCase{"interrupt_over_unwritten_report", {RunFault::report_unwritten}, 2, 130},
        PrecedenceCase{"terminated_clean_run", {}, 15, 143}),
    [](const testing::TestParamInfo<PrecedenceCase>& info) {
      return std::string(info.param.name);
    });

// The flags in fresh stand in the same order as the codes. An empty list means that nothing is
// known from before, so every problem counts.
struct PageFaultCase {
  const char* name;
  std::vector<const char*> codes;
  check::Fresh fresh;
  int status;
};

class PageExitStatus : public testing::TestWithParam<PageFaultCase> {};

// Builds one page's report in the order of the codes, since each flag is matched to its problem by
// position.
TEST_P(PageExitStatus, OnlyProblemsThatCountDecide) {
  check::PageReport report;
  for (const char* code : GetParam().codes)
    report.problems.push_back({code, "m"});
  EXPECT_EQ(check::exit_status(report, GetParam().fresh), GetParam().status);
}

// A problem already known has no effect, however severe: a known unreachable page with a new
// warning gives 1, not 2, and with both known the status is 0. Reversing the flags' meaning would
// turn the 1 into a 2. Notices give 0 even when they are new.
INSTANTIATE_TEST_SUITE_P(
    Cases, PageExitStatus,
    testing::Values(
        PageFaultCase{"no_problem", {}, {}, 0},
        PageFaultCase{"notices_only", {check::NO_OG_TYPE, check::NO_OG_DESCRIPTION}, {}, 0},
        PageFaultCase{"a_warning", {check::NO_OG_TYPE, check::NO_OG_TITLE}, {}, 1},
        PageFaultCase{"an_error", {check::IMAGE_TOO_LARGE}, {}, 1},
        PageFaultCase{"unreachable", {check::PAGE_UNREACHABLE}, {}, 2},
        PageFaultCase{"known_unreachable_new_warning",
                      {check::PAGE_UNREACHABLE, check::NO_OG_TITLE},
                      {false, true},
                      1},
        PageFaultCase{
            "all_known", {check::PAGE_UNREACHABLE, check::NO_OG_TITLE}, {false, false}, 0},
        PageFaultCase{"new_unreachable_known_warning",
                      {check::NO_OG_TITLE, check::PAGE_UNREACHABLE},
                      {false, true},
                      2}),
    [](const testing::TestParamInfo<PageFaultCase>& info) { return std::string(info.param.name); });

}  // namespace
