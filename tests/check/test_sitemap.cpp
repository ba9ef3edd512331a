// The sitemap reader against the files sites write, and the ways a file can try to hurt it.

#include "check/sitemap.h"
#include "support/test_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::HasSubstr;
using testing::IsEmpty;

namespace {

constexpr const char* NS = "http://www.sitemaps.org/schemas/sitemap/0.9";

std::string urlset(const std::string& entries, const std::string& attributes = "") {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<urlset xmlns=\"" + std::string(NS) + "\"" +
         attributes + ">" + entries + "</urlset>";
}

struct ReaderCase {
  const char* name;
  std::string body;
  std::vector<std::string> locations;
  bool is_index = false;
  std::string fault = "";  // part of the fault's description; "" when the file is whole
  std::string error = "";  // part of the refusal; "" when the file is read
};

const std::string TWO_MILLION_AMPERSANDS(2'000'000, '&');

const ReaderCase READER_CASES[] = {
    {"NoNamespace",
     "<urlset><url><loc>http://h/a</loc></url><url><loc>http://h/b</loc></url></urlset>",
     {"http://h/a", "http://h/b"}},
    {"DefaultNamespace",
     urlset("<url><loc>http://h/a</loc><lastmod>2024-01-01</lastmod></url>"),
     {"http://h/a"}},
    {"OldGoogleNamespace",
     "<urlset xmlns=\"http://www.google.com/schemas/sitemap/0.84\"><url><loc>http://h/a</loc>"
     "</url></urlset>",
     {"http://h/a"}},
    {"PrefixedNamespace",
     "<sm:urlset xmlns:sm=\"" + std::string(NS) +
         "\"><sm:url><sm:loc>http://h/a</sm:loc></sm:url></sm:urlset>",
     {"http://h/a"}},
    {"ImageExtensionIsNoPage",
     urlset("<url><loc>http://h/a</loc><image:image><image:loc>http://h/photo.jpg</image:loc>"
            "<image:caption>c</image:caption></image:image></url>",
            " xmlns:image=\"http://www.google.com/schemas/sitemap-image/1.1\""),
     {"http://h/a"}},
    {"VideoExtensionIsNoPage",
     urlset("<url><loc>http://h/a</loc><video:video><video:thumbnail_loc>http://h/t.jpg"
            "</video:thumbnail_loc><video:content_loc>http://h/v.mp4</video:content_loc>"
            "<video:player_loc>http://h/player</video:player_loc></video:video></url>",
            " xmlns:video=\"http://www.google.com/schemas/sitemap-video/1.1\""),
     {"http://h/a"}},
    {"AlternateLanguagesAreNoPages",
     urlset("<url><loc>http://h/en</loc><xhtml:link rel=\"alternate\" hreflang=\"de\" "
            "href=\"http://h/de\"/></url>",
            " xmlns:xhtml=\"http://www.w3.org/1999/xhtml\""),
     {"http://h/en"}},
    {"LocInAnotherNamespaceIsIgnored",
     urlset("<url><x:loc>http://h/other</x:loc><loc>http://h/a</loc></url>",
            " xmlns:x=\"http://example.com/not-a-sitemap\""),
     {"http://h/a"}},
    {"LocDeeperThanTheEntryIsIgnored",
     urlset("<url><loc>http://h/a</loc><group><loc>http://h/nested</loc></group></url>"
            "<loc>http://h/outside</loc>"),
     {"http://h/a"}},
    {"EntryInAnotherNamespaceIsIgnored",
     urlset("<x:url><loc>http://h/other</loc></x:url><url><loc>http://h/a</loc></url>",
            " xmlns:x=\"http://example.com/not-a-sitemap\""),
     {"http://h/a"}},
    {"CdataEntitiesAndCharacterReferences",
     urlset("<url><loc>http://h/a?x=1&amp;y=2</loc></url>"
            "<url><loc><![CDATA[http://h/b?x=1&y=<2>]]></loc></url>"
            "<url><loc>http://h/&#233;&#x41;</loc></url>"),
     {"http://h/a?x=1&y=2", "http://h/b?x=1&y=<2>",
      "http://h/\xC3\xA9"
      "A"}},
    {"WhitespaceIsTrimmedAndEmptyLocationsSkipped",
     urlset("<url><loc>\n\t  http://h/a \r\n</loc></url><url><loc>  </loc></url>"),
     {"http://h/a"}},
    {"CommentsHoldNoLocation",
     urlset("<!-- <url><loc>http://h/commented</loc></url> --><url><loc>http://h/a</loc></url>"),
     {"http://h/a"}},
    {"DeclaredEncodingIsHonoured",
     "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><urlset><url><loc>http://h/\xE9</loc></url>"
     "</urlset>",
     {"http://h/\xC3\xA9"}},
    {"ByteOrderMark", "\xEF\xBB\xBF" + urlset("<url><loc>http://h/a</loc></url>"), {"http://h/a"}},
    {"IndexListsSitemaps",
     "<sitemapindex xmlns=\"" + std::string(NS) +
         "\"><sitemap><loc>http://h/s1.xml</loc><lastmod>2024</lastmod></sitemap>"
         "<url><loc>http://h/page-in-an-index</loc></url>"
         "<sitemap><loc>http://h/s2.xml.gz</loc></sitemap></sitemapindex>",
     {"http://h/s1.xml", "http://h/s2.xml.gz"},
     true},
    {"UrlsetSkipsSitemapEntries",
     urlset("<sitemap><loc>http://h/s1.xml</loc></sitemap><url><loc>http://h/a</loc></url>"),
     {"http://h/a"}},
    {"BareAmpersandEndsTheReading",
     urlset("<url><loc>http://h/a</loc></url><url><loc>http://h/b?x&y</loc></url>"
            "<url><loc>http://h/c</loc></url>"),
     {"http://h/a"},
     false,
     "not well-formed XML at line 2"},
    {"TwoMillionAmpersandsAreRefusedAtTheFirst",
     urlset("<url><loc>http://h/a</loc></url><url><loc>" + TWO_MILLION_AMPERSANDS + "</loc></url>"),
     {"http://h/a"},
     false,
     "not well-formed XML"},
    {"UndeclaredEntity",
     urlset("<url><loc>http://h/&nbsp;</loc></url>"),
     {},
     false,
     "not well-formed XML"},
    {"CutShort",
     "<urlset><url><loc>http://h/a</loc></url><url><lo",
     {"http://h/a"},
     false,
     "cut short"},
    {"EntityBombIsRefused",
     "<?xml version=\"1.0\"?><!DOCTYPE urlset [<!ENTITY a \"aaaaaaaaaa\">"
     "<!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\"><!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\">"
     "<!ENTITY d \"&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;\"><!ENTITY e \"&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;\">"
     "<!ENTITY f \"&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;\"><!ENTITY g \"&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;\">"
     "<!ENTITY h \"&g;&g;&g;&g;&g;&g;&g;&g;&g;&g;\"><!ENTITY i "
     "\"&h;&h;&h;&h;&h;&h;&h;&h;&h;&h;\">]>"
     "<urlset><url><loc>http://h/&i;</loc></url></urlset>",
     {},
     false,
     "",
     "document type declaration"},
    {"ExternalEntityIsRefused",
     "<?xml version=\"1.0\"?><!DOCTYPE urlset [<!ENTITY secret SYSTEM \"file:///etc/passwd\">]>"
     "<urlset><url><loc>http://h/&secret;</loc></url></urlset>",
     {},
     false,
     "",
     "document type declaration"},
    {"AnyDocumentTypeIsRefused",
     "<!DOCTYPE urlset SYSTEM \"http://h/sitemap.dtd\"><urlset><url><loc>http://h/a</loc></url>"
     "</urlset>",
     {},
     false,
     "",
     "document type declaration"},
    {"RootInAnotherNamespace",
     "<urlset xmlns=\"http://example.com/not-a-sitemap\"><url><loc>http://h/a</loc></url>"
     "</urlset>",
     {},
     false,
     "",
     "not a sitemap"},
    {"HtmlPage", "<html><loc>http://h/</loc></html>", {}, false, "", "not a sitemap"},
    {"PlainText", "just text", {}, false, "", "not a sitemap"},
    {"EmptyFile", "", {}, false, "", "not a sitemap"},
};

class SitemapReader : public testing::TestWithParam<ReaderCase> {};

// Each file is read alike as it is and gzip-compressed.
TEST_P(SitemapReader, KeepsOnlyTheEntriesLocations) {
  const ReaderCase& c = GetParam();
  for (const auto& [form, body] :
       {std::pair{"plain", c.body}, std::pair{"gzip", test_support::gzip(c.body)}}) {
    SCOPED_TRACE(form);
    if (!c.error.empty()) {
      try {
        check::parse_sitemap(body);
        ADD_FAILURE() << "read, though it should be refused";
      } catch (const std::runtime_error& e) {
        EXPECT_THAT(e.what(), HasSubstr(c.error));
      }
      continue;
    }
    const check::SitemapFile file = check::parse_sitemap(body);
    EXPECT_THAT(file.locations, ElementsAreArray(c.locations));
    if (!c.locations.empty()) {
      EXPECT_EQ(file.is_index, c.is_index);
    }
    if (c.fault.empty()) {
      EXPECT_EQ(file.fault, "");
    } else {
      EXPECT_THAT(file.fault, HasSubstr(c.fault));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Files, SitemapReader, testing::ValuesIn(READER_CASES),
                         [](const testing::TestParamInfo<ReaderCase>& info) {
                           return std::string(info.param.name);
                         });

TEST(SitemapLimits, AddressesAndBytesAreTheProtocols) {
  EXPECT_EQ(check::MAX_SITEMAP_ADDRESSES, 50'000u);
  EXPECT_EQ(check::MAX_SITEMAP_BYTES, 50u << 20);

  std::string entries;
  for (std::size_t i = 0; i < check::MAX_SITEMAP_ADDRESSES; ++i)
    entries += "<url><loc>http://h/" + std::to_string(i) + "</loc></url>";
  EXPECT_EQ(check::parse_sitemap(test_support::gzip(urlset(entries))).locations.size(), 50'000u);
  try {
    check::parse_sitemap(
        test_support::gzip(urlset(entries + "<url><loc>http://h/one-more</loc></url>")));
    ADD_FAILURE() << "50,001 addresses read";
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(), HasSubstr("50000"));
  }

  // Exactly the limit is read; a byte more is refused, compressed or not.
  const std::string head = "<urlset><url><loc>http://h/a</loc></url>";
  const std::string tail = "</urlset>";
  const std::string filler(check::MAX_SITEMAP_BYTES - head.size() - tail.size(), ' ');
  EXPECT_THAT(check::parse_sitemap(test_support::gzip(head + filler + tail)).locations,
              ElementsAre("http://h/a"));
  const std::string over = head + filler + " " + tail;
  for (const std::string& body : {over, test_support::gzip(over)}) {
    try {
      check::parse_sitemap(body);
      ADD_FAILURE() << "a file over the limit read";
    } catch (const std::runtime_error& e) {
      EXPECT_THAT(e.what(), HasSubstr("50 MiB"));
    }
  }
  EXPECT_THROW(check::parse_sitemap(std::string("\x1F\x8B\x08garbage", 10)), std::runtime_error);
  EXPECT_THROW(check::parse_sitemap(test_support::gzip(urlset("")).substr(0, 20)),
               std::runtime_error);
}

// A fetch from a table of bodies that counts the requests for each address.
struct Files {
  std::map<std::string, std::string> bodies;
  std::map<std::string, int> requests;
  HttpFetch fetch() {
    return [this](const std::string& url, const FetchOptions& options) {
      ++requests[url];
      EXPECT_EQ(options.max_body_bytes, check::MAX_SITEMAP_BYTES);
      const auto found = bodies.find(url);
      if (found == bodies.end())
        throw HttpStatusError("404 Not Found", 404, url, {});
      HttpResponse response;
      response.status = 200;
      response.body = found->second;
      return response;
    };
  }
};

std::string index_of(const std::vector<std::string>& children) {
  std::string xml = "<sitemapindex>";
  for (const std::string& child : children)
    xml += "<sitemap><loc>" + child + "</loc></sitemap>";
  return xml + "</sitemapindex>";
}

std::string urls(const std::vector<std::string>& pages) {
  std::string entries;
  for (const std::string& page : pages)
    entries += "<url><loc>" + page + "</loc></url>";
  return urlset(entries);
}

struct Collected {
  std::vector<std::string> pages;
  std::vector<std::string> notes;
  std::string error;
};

Collected collect(Files& files, const std::string& url) {
  Collected out;
  try {
    check::sitemap_addresses(
        url, FetchOptions{}, files.fetch(),
        [&](std::string page) {
          out.pages.push_back(std::move(page));
          return true;
        },
        [&](const std::string& note) { out.notes.push_back(note); });
  } catch (const std::runtime_error& e) {
    out.error = e.what();
  }
  return out;
}

TEST(SitemapAddresses, AnIndexIsFollowedOneLevelAndEachSitemapReadOnce) {
  Files files;
  files.bodies = {
      {"http://h/index.xml", index_of({"http://h/1.xml", "http://h/2.xml.gz", "http://h/1.xml"})},
      {"http://h/1.xml", urls({"http://h/a", "http://h/b"})},
      {"http://h/2.xml.gz", test_support::gzip(urls({"http://h/c"}))},
  };
  const Collected out = collect(files, "http://h/index.xml");
  EXPECT_EQ(out.error, "");
  EXPECT_THAT(out.pages, ElementsAre("http://h/a", "http://h/b", "http://h/c"));
  EXPECT_EQ(files.requests["http://h/1.xml"], 1);
  EXPECT_EQ(files.requests["http://h/index.xml"], 1);
  EXPECT_THAT(out.notes, IsEmpty());
}

TEST(SitemapAddresses, FailuresNameTheSitemapAndKeepWhatCameBefore) {
  Files files;
  files.bodies = {
      {"http://h/self.xml", index_of({"http://h/self.xml"})},
      {"http://h/index.xml", index_of({"http://h/1.xml", "http://h/nested.xml", "http://h/2.xml"})},
      {"http://h/nested.xml", index_of({"http://h/1.xml"})},
      {"http://h/1.xml", urls({"http://h/a"})},
      {"http://h/2.xml", urls({"http://h/b"})},
      {"http://h/broken-index.xml", index_of({"http://h/1.xml", "http://h/gone.xml"})},
      {"http://h/partial.xml", urls({"http://h/a", "http://h/b&c", "http://h/d"})},
  };
  const Collected self = collect(files, "http://h/self.xml");
  EXPECT_THAT(self.error, HasSubstr("http://h/self.xml: a sitemap index inside a sitemap index"));

  const Collected nested = collect(files, "http://h/index.xml");
  EXPECT_THAT(nested.pages, ElementsAre("http://h/a"));
  EXPECT_THAT(nested.error, HasSubstr("cannot read the sitemap http://h/nested.xml"));
  EXPECT_EQ(files.requests["http://h/2.xml"], 0);

  const Collected gone = collect(files, "http://h/broken-index.xml");
  EXPECT_THAT(gone.pages, ElementsAre("http://h/a"));
  EXPECT_THAT(gone.error, HasSubstr("cannot read the sitemap http://h/gone.xml: 404"));
  EXPECT_THAT(gone.error, testing::Not(HasSubstr("broken-index")));

  const Collected partial = collect(files, "http://h/partial.xml");
  EXPECT_EQ(partial.error, "");
  EXPECT_THAT(partial.pages, ElementsAre("http://h/a"));
  ASSERT_EQ(partial.notes.size(), 1u);
  EXPECT_THAT(partial.notes[0], HasSubstr("the sitemap http://h/partial.xml is not well-formed"));
}

TEST(SitemapAddresses, ReadingStopsWhenTheRunDoes) {
  Files files;
  files.bodies = {{"http://h/index.xml", index_of({"http://h/1.xml", "http://h/2.xml"})},
                  {"http://h/1.xml", urls({"http://h/a", "http://h/b"})},
                  {"http://h/2.xml", urls({"http://h/c"})}};
  std::vector<std::string> pages;
  EXPECT_THROW(check::sitemap_addresses(
                   "http://h/index.xml", FetchOptions{}, files.fetch(),
                   [&](std::string page) {
                     pages.push_back(std::move(page));
                     return false;
                   },
                   [](const std::string&) {}),
               Cancelled);
  EXPECT_THAT(pages, ElementsAre("http://h/a"));
  EXPECT_EQ(files.requests["http://h/2.xml"], 0);

  // A failure of the receiver's own is not blamed on the sitemap.
  try {
    check::sitemap_addresses(
        "http://h/index.xml", FetchOptions{}, files.fetch(),
        [](std::string) -> bool { throw std::logic_error("too many for the run"); },
        [](const std::string&) {});
    ADD_FAILURE() << "the receiver's failure was lost";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "too many for the run");
  }
}

}  // namespace
