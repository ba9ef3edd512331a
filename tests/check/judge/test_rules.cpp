// The rules as a function of a page's facts: each threshold at its edge, each rule on and off,
// without a server. And the body facts read in one pass, placed against the crawled bytes.

#include "check/judge/check.h"
#include "check/judge/problems.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <vector>

using testing::ElementsAreArray;
using testing::HasSubstr;

namespace {

// A page with nothing to report: every tag declared, a 1200 x 630 PNG declared as such.
check::PageFacts good_page() {
  check::PageFacts facts;
  facts.requested_url = "https://example.org/post";
  facts.meta = {"Title", "About", "https://example.org/card.png", "https://example.org/post"};
  facts.page.status = 200;
  facts.page.final_url = "https://example.org/post";
  facts.body.og_names = {"og:title",       "og:type",         "og:description", "og:image",
                         "og:image:width", "og:image:height", "og:url"};
  facts.body.declares_title = true;
  facts.body.og_title = "Title";
  facts.body.image_count = 1;
  facts.body.declares_url = true;
  facts.body.has_description = true;
  facts.body.declared_width = "1200";
  facts.body.declared_height = "630";
  facts.image.state = check::ImageStatus::State::loaded;
  facts.image.width = 1200;
  facts.image.height = 630;
  facts.image.bytes = 100000;
  facts.image.format = "png";
  facts.image.final_url = "https://example.org/card.png";
  facts.image.elapsed_ms = 20;
  return facts;
}

// The image is width x height and the page declares that size.
std::function<void(check::PageFacts&)> sized(int width, int height) {
  return [=](check::PageFacts& f) {
    f.image.width = width;
    f.image.height = height;
    f.body.declared_width = std::to_string(width);
    f.body.declared_height = std::to_string(height);
  };
}

std::vector<std::string> codes(const std::vector<check::Problem>& problems) {
  std::vector<std::string> out;
  for (const check::Problem& problem : problems)
    out.push_back(problem.code);
  return out;
}

struct RuleCase {
  const char* name;
  std::function<void(check::PageFacts&)> change;
  std::vector<std::string> expected;
};

}  // namespace

TEST(Rules, AGoodPageHasNoProblem) {
  EXPECT_THAT(check::judge(good_page()), testing::IsEmpty());
}

// Each threshold exactly at, one below and one above its edge, the limits written out as the
// network states them: a constant moved by one (or by a hundredth for the ratios) turns one of
// these around.
TEST(Rules, ThresholdsHoldAtTheirEdges) {
  using namespace check;
  const std::size_t max = 8 * 1024 * 1024;  // 8 MiB, as written, not the constant
  const std::vector<RuleCase> cases = {
      // The lower side of an image at 1.91:1, then the width of a square.
      {"height at the minimum", sized(382, 200), {IMAGE_SMALL_CARD}},
      {"height one under", sized(382, 199), {IMAGE_TOO_SMALL}},
      {"height one over", sized(382, 201), {IMAGE_SMALL_CARD}},
      {"width at the minimum", sized(200, 200), {IMAGE_SMALL_CARD, IMAGE_ASPECT_RATIO}},
      {"width one under", sized(199, 200), {IMAGE_TOO_SMALL, IMAGE_ASPECT_RATIO}},
      {"width one over", sized(201, 200), {IMAGE_SMALL_CARD, IMAGE_ASPECT_RATIO}},
      {"the large card's size", sized(600, 315), {}},
      {"one narrower", sized(599, 315), {IMAGE_SMALL_CARD}},
      {"one wider", sized(601, 315), {}},
      {"one lower", sized(600, 314), {IMAGE_SMALL_CARD}},
      {"one higher", sized(600, 316), {}},
      {"ratio exactly 1.6", sized(1000, 625), {}},
      {"ratio just under 1.6 (1.5984)", sized(999, 625), {IMAGE_ASPECT_RATIO}},
      {"ratio just over 1.6 (1.6016)", sized(1001, 625), {}},
      {"ratio exactly 2.2", sized(1100, 500), {}},
      {"ratio just over 2.2 (2.202)", sized(1101, 500), {IMAGE_ASPECT_RATIO}},
      {"ratio just under 2.2 (2.198)", sized(1099, 500), {}},
      {"bytes at the network's limit", [=](PageFacts& f) { f.image.bytes = max; }, {}},
      {"one byte over", [=](PageFacts& f) { f.image.bytes = max + 1; }, {IMAGE_TOO_LARGE}},
      {"one byte under", [=](PageFacts& f) { f.image.bytes = max - 1; }, {}},
      {"arrived in exactly the slow limit", [](PageFacts& f) { f.image.elapsed_ms = 3000; }, {}},
      {"one millisecond longer", [](PageFacts& f) { f.image.elapsed_ms = 3001; }, {IMAGE_SLOW}},
      {"one millisecond sooner", [](PageFacts& f) { f.image.elapsed_ms = 2999; }, {}},
  };
  for (const RuleCase& c : cases) {
    SCOPED_TRACE(c.name);
    check::PageFacts facts = good_page();
    c.change(facts);
    EXPECT_THAT(codes(check::judge(facts)), ElementsAreArray(c.expected));
  }
}

TEST(Rules, EachRuleFiresOnItsFactsAlone) {
  using namespace check;
  using Outcome = DeclaredAddressAnswer::Outcome;
  const std::vector<RuleCase> cases = {
      {"unreachable page: nothing else is judged",
       [](PageFacts& f) {
         f.fetch_error = "HTTP 500";
         f.body = {};
       },
       {PAGE_UNREACHABLE}},
      {"no og:title", [](PageFacts& f) { f.body.declares_title = false; }, {NO_OG_TITLE}},
      {"blank og:title", [](PageFacts& f) { f.body.og_title = " \t"; }, {NO_OG_TITLE}},
      {"no og:image",
       [](PageFacts& f) {
         f.meta.image = " ";
         f.image = {};
       },
       {NO_OG_IMAGE}},
      {"relative og:image",
       [](PageFacts& f) {
         f.meta.image = "/card.png";
         f.image.state = ImageStatus::State::failed;
       },
       {RELATIVE_OG_IMAGE}},
      {"image that failed",
       [](PageFacts& f) {
         f.image.state = ImageStatus::State::failed;
         f.image.error = "HTTP 404";
       },
       {IMAGE_UNLOADABLE}},
      {"AVIF", [](PageFacts& f) { f.image.format = "avif"; }, {IMAGE_FORMAT_UNSUPPORTED}},
      {"BMP", [](PageFacts& f) { f.image.format = "bmp"; }, {IMAGE_FORMAT_UNSUPPORTED}},
      {"TIFF", [](PageFacts& f) { f.image.format = "tiff"; }, {IMAGE_FORMAT_UNSUPPORTED}},
      {"JPEG", [](PageFacts& f) { f.image.format = "jpeg"; }, {}},
      {"GIF", [](PageFacts& f) { f.image.format = "gif"; }, {}},
      {"WebP", [](PageFacts& f) { f.image.format = "webp"; }, {}},
      {"declared height differs",
       [](PageFacts& f) { f.body.declared_height = "631"; },
       {IMAGE_SIZE_MISMATCH}},
      {"declared width differs",
       [](PageFacts& f) { f.body.declared_width = "1199"; },
       {IMAGE_SIZE_MISMATCH}},
      {"declared size with spaces around",
       [](PageFacts& f) { f.body.declared_width = " 1200 "; },
       {}},
      {"declared size that is no number",
       [](PageFacts& f) { f.body.declared_width = "1200px"; },
       {}},
      {"only a width declared, and wrong",
       [](PageFacts& f) {
         f.body.declared_width = "800";
         f.body.declared_height = "";
         std::erase(f.body.og_names, "og:image:height");
       },
       {IMAGE_SIZE_MISMATCH, MISSING_IMAGE_DIMENSIONS}},
      {"no declared size",
       [](PageFacts& f) {
         f.body.declared_width = f.body.declared_height = "";
         std::erase(f.body.og_names, "og:image:width");
         std::erase(f.body.og_names, "og:image:height");
       },
       {MISSING_IMAGE_DIMENSIONS}},
      {"https page, http image",
       [](PageFacts& f) { f.meta.image = "http://example.org/card.png"; },
       {IMAGE_INSECURE}},
      {"https page, http image in capitals",
       [](PageFacts& f) { f.meta.image = "HTTP://example.org/card.png"; },
       {IMAGE_INSECURE}},
      {"https page, http image, https secure_url",
       [](PageFacts& f) {
         f.meta.image = "http://example.org/card.png";
         f.body.secure_url = "https://example.org/card.png";
       },
       {}},
      {"https page, http image, secure_url on http",
       [](PageFacts& f) {
         f.meta.image = "http://example.org/card.png";
         f.body.secure_url = "http://example.org/card.png";
       },
       {IMAGE_INSECURE}},
      {"http page, http image",
       [](PageFacts& f) {
         f.page.final_url = "http://example.org/post";
         f.meta.image = "http://example.org/card.png";
       },
       {}},
      {"page reached over https after a redirect from http",
       [](PageFacts& f) {
         f.requested_url = f.meta.url = "http://example.org/post";
         f.meta.image = "http://example.org/card.png";
       },
       {IMAGE_INSECURE}},
      {"several og:image", [](PageFacts& f) { f.body.image_count = 2; }, {SEVERAL_OG_IMAGES}},
      {"tags past the crawled bytes",
       [](PageFacts& f) { f.body.late = {"og:type"}; },
       {OG_AFTER_CRAWLED_BYTES}},
      {"no og:url",
       [](PageFacts& f) {
         f.body.declares_url = false;
         std::erase(f.body.og_names, "og:url");
       },
       {NO_OG_URL}},
      {"og:url elsewhere",
       [](PageFacts& f) { f.meta.url = "https://example.org/other"; },
       {OG_URL_MISMATCH}},
      {"og:url that redirected",
       [](PageFacts& f) {
         f.og_url = {Outcome::redirected, 301, "https://example.org/post/", ""};
       },
       {OG_URL_UNREACHABLE}},
      {"og:url that failed",
       [](PageFacts& f) {
         f.og_url = {Outcome::failed, 0, "", "HTTP 404"};
       },
       {OG_URL_UNREACHABLE}},
      {"og:url that answered",
       [](PageFacts& f) {
         f.og_url = {Outcome::answered, 0, "", ""};
       },
       {}},
      {"no og:type", [](PageFacts& f) { std::erase(f.body.og_names, "og:type"); }, {NO_OG_TYPE}},
      {"no og:description",
       [](PageFacts& f) { f.body.has_description = false; },
       {NO_OG_DESCRIPTION}},
  };
  std::set<std::string> seen;
  for (const RuleCase& c : cases) {
    SCOPED_TRACE(c.name);
    check::PageFacts facts = good_page();
    c.change(facts);
    const std::vector<check::Problem> problems = check::judge(facts);
    EXPECT_THAT(codes(problems), ElementsAreArray(c.expected));
    for (const check::Problem& problem : problems) {
      EXPECT_FALSE(problem.message.empty());
      seen.insert(problem.code);
    }
  }
  EXPECT_EQ(seen.size() + 5, std::size(check::PROBLEM_KINDS))
      << "the five size, ratio and bytes codes are in the thresholds' table";
}

// The messages say what was found, with the numbers the rules compared.
TEST(Rules, MessagesSayTheSizesTheTimeAndTheFormat) {
  check::PageFacts mismatch = good_page();
  mismatch.image.width = 800;
  mismatch.image.height = 420;
  const std::vector<check::Problem> sizes = check::judge(mismatch);
  ASSERT_EQ(codes(sizes), std::vector<std::string>{check::IMAGE_SIZE_MISMATCH});
  EXPECT_THAT(sizes[0].message, HasSubstr("1200x630"));
  EXPECT_THAT(sizes[0].message, HasSubstr("800x420"));

  check::PageFacts slow = good_page();
  slow.image.elapsed_ms = 4250;
  const std::vector<check::Problem> late = check::judge(slow);
  ASSERT_EQ(late.size(), 1u);
  EXPECT_THAT(late[0].message, HasSubstr("4.250 s"));
  EXPECT_THAT(late[0].message, HasSubstr("3 s"));

  check::PageFacts tiff = good_page();
  tiff.image.format = "tiff";
  const std::vector<check::Problem> format = check::judge(tiff);
  ASSERT_EQ(format.size(), 1u);
  EXPECT_THAT(format[0].message, HasSubstr("TIFF"));
}

namespace {

std::string og(const std::string& property, const std::string& content = "x") {
  return "<meta property=\"" + property + "\" content=\"" + content + "\">";
}

// The og:* names a crawler reading only the first `crawled` bytes of body sees: the body cut
// there, read on its own.
std::vector<std::string> seen_by_a_reader_of(const std::string& body, const std::string& type,
                                             std::size_t crawled) {
  return check::read_body(body.substr(0, crawled), type, "http://h/", body.size()).facts.og_names;
}

}  // namespace

// A tag counts when it ends within the crawled bytes: one that ends exactly at the limit is
// read, one a byte further is not.
TEST(BodyFacts, ATagCountsWhenItEndsWithinTheCrawledBytes) {
  const std::string head = og("og:title", "T");
  const std::string tail = og("og:image", "http://h/i.png");
  for (const long shift : {-1L, 0L, 1L}) {
    SCOPED_TRACE(shift);
    // The tail's '>' is the byte at 1 MiB - 1 + shift (the crawler's limit, written out).
    const std::size_t filler =
        std::size_t{1048576} + shift - head.size() - tail.size() - std::string("<!---->").size();
    const std::string body = head + "<!--" + std::string(filler, 'x') + "-->" + tail + "<p>";
    const check::BodyRead read = check::read_body(body, "text/html; charset=utf-8", "http://h/");
    EXPECT_THAT(read.facts.og_names, ElementsAreArray({"og:title", "og:image"}));
    EXPECT_EQ(read.meta.image, "http://h/i.png");
    if (shift <= 0) {
      EXPECT_TRUE(read.facts.late.empty());
    } else {
      EXPECT_THAT(read.facts.late, ElementsAreArray({"og:image"}));
    }
  }
}

// Wherever the limit falls, in any encoding and with CR LF line ends, the names past it are
// exactly those a reader of the bytes before it does not see.
TEST(BodyFacts, LateNamesAreThoseAReaderOfTheFirstBytesDoesNotSee) {
  struct Case {
    const char* name;
    std::string type;
    std::function<std::string(const std::string&)> encode;  // from ASCII markup
  };
  const auto utf16le = [](const std::string& ascii) {
    std::string out = "\xFF\xFE";
    for (const char c : ascii)
      out += std::string{c, '\0'};
    return out;
  };
  const auto crlf = [](const std::string& ascii) {
    std::string out;
    for (const char c : ascii)
      out += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return out;
  };
  const auto latin = [](const std::string& ascii) {
    std::string out;
    for (const char c : ascii)
      out += c == '~' ? std::string("\xE9") : std::string(1, c);  // é, two bytes once decoded
    return out;
  };
  const auto utf8 = [](const std::string& ascii) {
    std::string out;
    for (const char c : ascii)
      out += c == '~' ? std::string("\xE2\x82\xAC") : std::string(1, c);  // the euro sign
    return out;
  };
  const std::vector<Case> cases = {
      {"UTF-16 with a byte-order mark", "text/html", utf16le},
      {"CR LF line ends", "text/html; charset=utf-8", crlf},
      {"windows-1252", "text/html; charset=windows-1252", latin},
      {"UTF-8 with three-byte characters", "text/html; charset=utf-8", utf8},
      {"UTF-8 that nothing declares, CR LF line ends", "text/html",
       [&](const std::string& ascii) { return utf8(crlf(ascii)); }},
  };
  const std::string markup = og("og:title", "T~") + "\n~~\n" + og("og:type", "~") + "\n~\n" +
                             og("og:description", "~~") + "\n" + og("og:image", "x~");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string body = c.encode(markup);
    const std::vector<std::string> all =
        check::read_body(body, c.type, "http://h/", body.size()).facts.og_names;
    ASSERT_EQ(all.size(), 4u);
    for (std::size_t crawled = 0; crawled <= body.size(); ++crawled) {
      SCOPED_TRACE(crawled);
      const std::vector<std::string> seen = seen_by_a_reader_of(body, c.type, crawled);
      std::vector<std::string> late;
      for (const std::string& name : all)
        if (std::find(seen.begin(), seen.end(), name) == seen.end())
          late.push_back(name);
      EXPECT_EQ(check::read_body(body, c.type, "http://h/", crawled).facts.late, late);
    }
  }
}
