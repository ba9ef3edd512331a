// The sitemap reader against the files sites write, and the ways a file can try to hurt it.

#include "check/sources/sitemap.h"
#include "support/local_server.h"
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

// Feeds sitemap texts to the parser and to the function that walks a sitemap and its index, and
// checks which addresses come out and how trouble is reported. Trouble takes two forms: a fault
// leaves the addresses read so far in the result, while a refusal is thrown as an exception. The
// table cases call parse_sitemap directly, each body plain and gzip-compressed. The walking tests
// call sitemap_addresses with a fetch, either the in-memory one of Files or the real client
// against a LocalServer, and collect gathers what the callbacks received together with the error
// text, so that pages delivered before a failure can be checked.
constexpr const char* NS = "http://www.sitemaps.org/schemas/sitemap/0.9";

std::string urlset(const std::string& entries, const std::string& attributes = "") {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<urlset xmlns=\"" + std::string(NS) + "\"" +
         attributes + ">" + entries + "</urlset>";
}

// One row of the table. With `error` set the file has to be refused and the other expectations are
// not looked at; otherwise locations and fault are both checked, so a damaged file can still list
// what came before the damage.
struct ReaderCase {
  // Becomes the end of the test's name, so it must be unique in the table and made of letters and
  // digits.
  const char* name;
  std::string body;
  std::vector<std::string> locations;
  // Compared only when the row expects at least one location.
  bool is_index = false;
  std::string fault = "";  // part of the fault's description; "" when the file is whole
  std::string error = "";  // part of the refusal; "" when the file is read
};

// Defined ahead of the table that uses it: objects in one source file are initialised in the order
// they are written.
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
  // parse_sitemap is given only the bytes, so it has to tell the compressed form from the content
  // itself.
  for (const auto& [form, body] :
       {std::pair{"plain", c.body}, std::pair{"gzip", test_support::gzip(c.body)}}) {
    SCOPED_TRACE(form);
    if (!c.error.empty()) {
      // A refusal must be a std::runtime_error with the expected text; an exception of another
      // type leaves the test body and fails it.
      try {
        check::parse_sitemap(body);
        ADD_FAILURE() << "read, though it should be refused";
      } catch (const std::runtime_error& e) {
        EXPECT_THAT(e.what(), HasSubstr(c.error));
      }
      // A refused body gives no SitemapFile to look at.
      continue;
    }
    const check::SitemapFile file = check::parse_sitemap(body);
    // Compares order and number too, so a surplus address from an extension element fails as much
    // as a missing one.
    EXPECT_THAT(file.locations, ElementsAreArray(c.locations));
    if (!c.locations.empty()) {
      EXPECT_EQ(file.is_index, c.is_index);
    }
    if (c.fault.empty()) {
      // A whole file must come back with no fault at all, not merely with the right addresses.
      EXPECT_EQ(file.fault, "");
    } else {
      EXPECT_THAT(file.fault, HasSubstr(c.fault));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Files, SitemapReader, testing::ValuesIn(READER_CASES),
                         [](const testing::TestParamInfo<ReaderCase>& info) {
                           // Makes the case name part of the test's name, where GoogleTest would
                           // otherwise put the row's index.
                           return std::string(info.param.name);
                         });

TEST(SitemapLimits, AddressesAndBytesAreTheProtocols) {
  // Written out as numbers so that changing a constant shows up here: 50,000 addresses, and 50 <<
  // 20 = 52,428,800 bytes.
  EXPECT_EQ(check::MAX_SITEMAP_ADDRESSES, 50'000u);
  EXPECT_EQ(check::MAX_SITEMAP_BYTES, 50u << 20);

  std::string entries;
  // Numbers the addresses 0 to 49,999, which fills the limit exactly.
  for (std::size_t i = 0; i < check::MAX_SITEMAP_ADDRESSES; ++i)
    entries += "<url><loc>http://h/" + std::to_string(i) + "</loc></url>";
  EXPECT_EQ(check::parse_sitemap(test_support::gzip(urlset(entries))).locations.size(), 50'000u);
  try {
    // The 50,001st address turns the whole result into an exception. A caller of parse_sitemap
    // gets none of the first 50,000, whereas sitemap_addresses delivers them before it fails.
    check::parse_sitemap(
        test_support::gzip(urlset(entries + "<url><loc>http://h/one-more</loc></url>")));
    ADD_FAILURE() << "50,001 addresses read";
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(), HasSubstr("50000"));
  }

  // Exactly the limit is read; a byte more is refused, compressed or not.
  const std::string head = "<urlset><url><loc>http://h/a</loc></url>";
  const std::string tail = "</urlset>";
  // Sized so that head, filler and tail together make exactly MAX_SITEMAP_BYTES. White space
  // between elements adds bytes but no address.
  const std::string filler(check::MAX_SITEMAP_BYTES - head.size() - tail.size(), ' ');
  EXPECT_THAT(check::parse_sitemap(test_support::gzip(head + filler + tail)).locations,
              ElementsAre("http://h/a"));
  // One space more gives 52,428,801 bytes.
  const std::string over = head + filler + " " + tail;
  // The compressed body is far below the limit as sent, so it is refused only if the inflated
  // bytes are counted.
  for (const std::string& body : {over, test_support::gzip(over)}) {
    try {
      check::parse_sitemap(body);
      ADD_FAILURE() << "a file over the limit read";
    } catch (const std::runtime_error& e) {
      EXPECT_THAT(e.what(), HasSubstr("50 MiB"));
    }
  }
  // The first three bytes are those of a gzip header and the rest is not a valid stream. The
  // length 10 is those 3 bytes plus the 7 of "garbage".
  EXPECT_THROW(check::parse_sitemap(std::string("\x1F\x8B\x08garbage", 10)), std::runtime_error);
  // A compressed file that breaks off is refused with an exception, unlike plain XML cut short,
  // which is read up to the cut and given a fault.
  EXPECT_THROW(check::parse_sitemap(test_support::gzip(urlset("")).substr(0, 20)),
               std::runtime_error);
}

// A fetch from a table of bodies that counts the requests for each address.
struct Files {
  // An address with no body here is answered as a 404.
  std::map<std::string, std::string> bodies;
  // Counts failed requests as well, and adds up over all reads made with the same object. Looking
  // up an address that was never requested gives 0.
  std::map<std::string, int> requests;
  // The returned function holds a pointer to this object, which must outlive it and stay where it
  // is.
  preview::HttpFetch fetch() {
    return [this](const std::string& url, const preview::FetchOptions& options) {
      ++requests[url];
      // Checked on each request, for the index and its children alike: the tests pass default
      // options, so the sitemap limit has to be set by the code that walks the sitemap.
      EXPECT_EQ(options.max_body_bytes, check::MAX_SITEMAP_BYTES);
      const auto found = bodies.find(url);
      if (found == bodies.end())
        throw preview::HttpStatusError("404 Not Found", 404, url, {});
      preview::HttpResponse response;
      response.status = 200;
      response.body = found->second;
      return response;
    };
  }
};

// Children keep the order given, duplicates included. Addresses are put in unescaped, so they must
// be valid XML text.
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

// Pages and an error can both be present, when reading failed part of the way through.
struct Collected {
  std::vector<std::string> pages;
  std::vector<std::string> notes;
  std::string error;
};

// Every address, note and the error of reading the sitemap at url through fetch.
Collected collect(const std::string& url, const preview::FetchOptions& options,
                  const preview::HttpFetch& fetch) {
  // Declared outside the try block and filled by the callbacks, so what arrived before an
  // exception is kept.
  Collected out;
  try {
    check::sitemap_addresses(
        url, options, fetch,
        [&](std::string page) {
          out.pages.push_back(std::move(page));
          // True asks for the next address; false would end the walk.
          return true;
        },
        [&](const std::string& note) { out.notes.push_back(note); });
  } catch (const std::runtime_error& e) {
    // Only std::runtime_error is turned into text. Other exceptions pass through to the test.
    out.error = e.what();
  }
  return out;
}

Collected collect(Files& files, const std::string& url) {
  return collect(url, preview::FetchOptions{}, files.fetch());
}

TEST(SitemapAddresses, AnIndexIsFollowedOneLevelAndEachSitemapReadOnce) {
  Files files;
  // The index names 1.xml twice and mixes a plain child with a compressed one.
  files.bodies = {
      {"http://h/index.xml", index_of({"http://h/1.xml", "http://h/2.xml.gz", "http://h/1.xml"})},
      {"http://h/1.xml", urls({"http://h/a", "http://h/b"})},
      {"http://h/2.xml.gz", test_support::gzip(urls({"http://h/c"}))},
  };
  const Collected out = collect(files, "http://h/index.xml");
  EXPECT_EQ(out.error, "");
  // Children are read in index order, and the second mention of 1.xml adds neither pages nor a
  // request.
  EXPECT_THAT(out.pages, ElementsAre("http://h/a", "http://h/b", "http://h/c"));
  EXPECT_EQ(files.requests["http://h/1.xml"], 1);
  EXPECT_EQ(files.requests["http://h/index.xml"], 1);
  EXPECT_THAT(out.notes, IsEmpty());
}

TEST(SitemapAddresses, FailuresNameTheSitemapAndKeepWhatCameBefore) {
  Files files;
  // self.xml points to itself, nested.xml is an index below an index, gone.xml has no body, and
  // partial.xml breaks at its second entry.
  files.bodies = {
      {"http://h/self.xml", index_of({"http://h/self.xml"})},
      {"http://h/index.xml", index_of({"http://h/1.xml", "http://h/nested.xml", "http://h/2.xml"})},
      {"http://h/nested.xml", index_of({"http://h/1.xml"})},
      {"http://h/1.xml", urls({"http://h/a"})},
      {"http://h/2.xml", urls({"http://h/b"})},
      {"http://h/broken-index.xml", index_of({"http://h/1.xml", "http://h/gone.xml"})},
      {"http://h/partial.xml", urls({"http://h/a", "http://h/b&c", "http://h/d"})},
  };
  // An index found below an index is an error, which is also what keeps a self-reference from
  // going round for ever.
  const Collected self = collect(files, "http://h/self.xml");
  EXPECT_THAT(self.error, HasSubstr("http://h/self.xml: a sitemap index inside a sitemap index"));

  // The first child is delivered, the second turns out to be an index and ends the walk, and the
  // third is never requested.
  const Collected nested = collect(files, "http://h/index.xml");
  EXPECT_THAT(nested.pages, ElementsAre("http://h/a"));
  EXPECT_THAT(nested.error, HasSubstr("cannot read the sitemap http://h/nested.xml"));
  EXPECT_EQ(files.requests["http://h/2.xml"], 0);

  const Collected gone = collect(files, "http://h/broken-index.xml");
  EXPECT_THAT(gone.pages, ElementsAre("http://h/a"));
  EXPECT_THAT(gone.error, HasSubstr("cannot read the sitemap http://h/gone.xml: 404"));
  // The message has to blame the child that failed and not the index that was read without
  // trouble.
  EXPECT_THAT(gone.error, testing::Not(HasSubstr("broken-index")));

  // Damage inside a file is no error for the walk: the address before it is kept, those from the
  // damage on are lost, and a note tells of it.
  const Collected partial = collect(files, "http://h/partial.xml");
  EXPECT_EQ(partial.error, "");
  EXPECT_THAT(partial.pages, ElementsAre("http://h/a"));
  // The next line reads the first note, so there has to be one.
  ASSERT_EQ(partial.notes.size(), 1u);
  EXPECT_THAT(partial.notes[0], HasSubstr("the sitemap http://h/partial.xml is not well-formed"));
}

// Through the real client from a real server: a sitemap file may hold far more than a page, up to
// the protocol's own bounds, which apply to each file of an index alone.
TEST(SitemapAddresses, EachFileKeepsTheProtocolsLimitsNotThoseOfAPage) {
  test_support::LocalServer server;
  const std::string base = server.base_url();
  // The body is moved into the handler, so it lasts as long as the route and does not depend on
  // the caller's string.
  const auto serve = [&](const std::string& path, std::string body) {
    server.route(path, [body = std::move(body)](const httplib::Request&, httplib::Response& res) {
      res.set_content(body, "application/octet-stream");
    });
  };
  // n addresses, padded with white space to `bytes` in all.
  const auto sitemap = [](const std::string& prefix, std::size_t n, std::size_t bytes) {
    std::string entries;
    for (std::size_t i = 0; i < n; ++i)
      entries += "<url><loc>" + prefix + std::to_string(i) + "</loc></url>";
    std::string xml = urlset(entries);
    EXPECT_LE(xml.size(), bytes);
    // The padding goes in just before the closing tag, between elements, where it changes the size
    // and nothing else.
    xml.insert(xml.size() - std::string("</urlset>").size(), bytes - xml.size(), ' ');
    return xml;
  };
  const auto read = [&](const std::string& path) {
    return collect(base + path, test_support::local_fetch_options(), preview::http_get);
  };

  // Plain, a megabyte past what a page may be: read to its last address.
  const std::string head = "<url><loc>http://h/first</loc></url>";
  const std::string last = "<url><loc>http://h/last</loc></url>";
  // The filler stands between the two addresses, so a body cut at the page limit would lose the
  // last one.
  serve("/large.xml",
        urlset(head + std::string(preview::fetch_limits::MAX_PAGE_BYTES + (1u << 20), ' ') + last));
  const Collected large = read("/large.xml");
  EXPECT_EQ(large.error, "");
  EXPECT_THAT(large.pages, ElementsAre("http://h/first", "http://h/last"));

  // Two files of 30,000 addresses and 30 MiB each: 60,000 and 60 MiB in all, each within bounds.
  serve("/a.xml.gz", test_support::gzip(sitemap("http://h/a/", 30'000, 30u << 20)));
  serve("/b.xml.gz", test_support::gzip(sitemap("http://h/b/", 30'000, 30u << 20)));
  // Children are requested over HTTP as well, so the index names them by their full address on
  // this server.
  serve("/index.xml", index_of({base + "/a.xml.gz", base + "/b.xml.gz"}));
  const Collected both = read("/index.xml");
  EXPECT_EQ(both.error, "");
  // More than one file may hold: 60,000 passes only if the count starts afresh for each child.
  ASSERT_EQ(both.pages.size(), 60'000u);
  // Numbering starts at 0, so the last of 30,000 is 29999; it also shows that the second file came
  // last.
  EXPECT_EQ(both.pages.back(), "http://h/b/29999");

  // One address past the bound: the first 50,000 are delivered, then the file is refused.
  serve("/many.xml.gz", test_support::gzip(sitemap("http://h/", check::MAX_SITEMAP_ADDRESSES + 1,
                                                   check::MAX_SITEMAP_ADDRESSES * 40)));
  // The file is padded to 50,000 * 40 = 2,000,000 bytes. The 50,001 entries take at most 36 bytes
  // each, about 1.8 million, so they fit and the byte limit plays no part.
  const Collected many = read("/many.xml.gz");
  // Addresses are handed over while the file is being read, so those before the limit have already
  // arrived when it fails.
  EXPECT_EQ(many.pages.size(), check::MAX_SITEMAP_ADDRESSES);
  EXPECT_THAT(many.error, HasSubstr("cannot read the sitemap " + base + "/many.xml.gz"));
  EXPECT_THAT(many.error, HasSubstr("more than 50000 addresses"));

  // A byte past 50 MiB, inflated or as sent: refused, naming the file.
  serve("/deep.xml.gz", test_support::gzip(sitemap("http://h/", 1, check::MAX_SITEMAP_BYTES + 1)));
  // Sent uncompressed, so here the body exceeds the limit on the wire, while /deep.xml.gz does so
  // only once inflated.
  serve("/wide.xml", sitemap("http://h/", 1, check::MAX_SITEMAP_BYTES + 1));
  for (const char* path : {"/deep.xml.gz", "/wide.xml"}) {
    SCOPED_TRACE(path);
    const Collected over = read(path);
    EXPECT_THAT(over.error, HasSubstr("cannot read the sitemap " + base + path));
  }
  // The reason's wording is checked for the inflated file only; in the loop both files just have
  // to be named.
  EXPECT_THAT(read("/deep.xml.gz").error, HasSubstr("50 MiB"));
  // Exactly 50 MiB as sent is read whole.
  serve("/full.xml", sitemap("http://h/", 1, check::MAX_SITEMAP_BYTES));
  const Collected full = read("/full.xml");
  EXPECT_EQ(full.error, "");
  EXPECT_THAT(full.pages, ElementsAre("http://h/0"));
}

TEST(SitemapAddresses, ReadingStopsWhenTheRunDoes) {
  Files files;
  files.bodies = {{"http://h/index.xml", index_of({"http://h/1.xml", "http://h/2.xml"})},
                  {"http://h/1.xml", urls({"http://h/a", "http://h/b"})},
                  {"http://h/2.xml", urls({"http://h/c"})}};
  std::vector<std::string> pages;
  // A receiver that returns false ends the walk with base::Cancelled, so a caller can tell a
  // stopped run from a sitemap read to its end.
  EXPECT_THROW(check::sitemap_addresses(
                   "http://h/index.xml", preview::FetchOptions{}, files.fetch(),
                   [&](std::string page) {
                     pages.push_back(std::move(page));
                     return false;
                   },
                   [](const std::string&) {}),
               base::Cancelled);
  // The page for which false was returned has been delivered; the next one in the same file is
  // not.
  EXPECT_THAT(pages, ElementsAre("http://h/a"));
  EXPECT_EQ(files.requests["http://h/2.xml"], 0);

  // A failure of the receiver's own is not blamed on the sitemap.
  try {
    // The receiver's exception has to come out with its own type and text, not wrapped as "cannot
    // read the sitemap". Its body only throws, so the bool return type must be written out.
    check::sitemap_addresses(
        "http://h/index.xml", preview::FetchOptions{}, files.fetch(),
        [](std::string) -> bool { throw std::logic_error("too many for the run"); },
        [](const std::string&) {});
    ADD_FAILURE() << "the receiver's failure was lost";
  } catch (const std::logic_error& e) {
    // Compares the whole message, so a prefix added on the way would be noticed.
    EXPECT_STREQ(e.what(), "too many for the run");
  }
}

}  // namespace
