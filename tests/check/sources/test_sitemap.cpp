// The sitemap reader against the files sites write (sitemaps, text lists, feeds, robots.txt), and
// the ways a file can try to hurt it.

#include "check/sources/sitemap.h"
#include "support/local_server.h"
#include "support/test_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::HasSubstr;
using testing::IsEmpty;

namespace {

// Checks how sitemap files are recognised, read and followed to the pages they name. A table of
// small files tests the parser alone, each body plain and gzip-compressed, and generated files
// then probe the limits on addresses and bytes. The later tests go through sitemap_addresses,
// which fetches a file, reads it and follows the sitemaps it lists; they use either a fetch made
// in the test or the real client with a local server. The collect helper gathers pages, notes and
// the final error, so one comparison shows what was delivered, what was lost and what ended the
// reading.
constexpr const char* NS = "http://www.sitemaps.org/schemas/sitemap/0.9";

std::string urlset(const std::string& entries, const std::string& attributes = "") {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<urlset xmlns=\"" + std::string(NS) + "\"" +
         attributes + ">" + entries + "</urlset>";
}

using Kind = check::SitemapKind;

// One file and what reading it must give. With an error set, the file is refused by an exception
// and the locations and kind are not compared. With a fault set, reading returns normally and the
// locations are those found before the break.
struct ReaderCase {
  const char* name;
  std::string body;
  std::vector<std::string> locations;
  Kind kind = Kind::urlset;
  std::string fault = "";  // part of the fault's description; "" when the file is whole
  std::string error = "";  // part of the refusal; "" when the file is read
};

// A failure names the case, not its bytes.
void PrintTo(const ReaderCase& c, std::ostream* os) {
  *os << c.name;
}

// The address every case is read from: relative links of feeds resolve against it.
constexpr const char* FILE_ADDRESS = "http://h/dir/file";

constexpr const char* ATOM = "http://www.w3.org/2005/Atom";
constexpr const char* RDF = "http://www.w3.org/1999/02/22-rdf-syntax-ns#";

// The channel carries a link and an atom:link of its own. Neither belongs to an item, so each case
// built here also checks that they are not reported as pages.
std::string rss(const std::string& items) {
  return "<?xml version=\"1.0\"?><rss version=\"2.0\" "
         "xmlns:atom=\"http://www.w3.org/2005/Atom\"><channel><title>T</title>"
         "<link>http://h/channel-home</link>"
         "<atom:link href=\"http://h/feed.rss\" rel=\"self\"/>" +
         items + "</channel></rss>";
}

// The feed has two links outside its entries, one without a rel and one to itself, which must not
// show up among the locations. Attributes need a leading space, as in urlset.
std::string atom(const std::string& entries, const std::string& attributes = "") {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?><feed xmlns=\"" + std::string(ATOM) + "\"" +
         attributes +
         "><title>T</title><link href=\"http://h/\"/><link rel=\"self\" href=\"http://h/atom\"/>" +
         entries + "</feed>";
}

// Must stand before the table that uses it: objects at namespace scope in one file are initialised
// in the order of their definitions.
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
     Kind::index},
    {"UrlsetSkipsSitemapEntries",
     urlset("<sitemap><loc>http://h/s1.xml</loc></sitemap><url><loc>http://h/a</loc></url>"),
     {"http://h/a"}},
    {"BareAmpersandEndsTheReading",
     urlset("<url><loc>http://h/a</loc></url><url><loc>http://h/b?x&y</loc></url>"
            "<url><loc>http://h/c</loc></url>"),
     {"http://h/a"},
     Kind::urlset,
     "not well-formed XML at line 2"},
    {"TwoMillionAmpersandsAreRefusedAtTheFirst",
     urlset("<url><loc>http://h/a</loc></url><url><loc>" + TWO_MILLION_AMPERSANDS + "</loc></url>"),
     {"http://h/a"},
     Kind::urlset,
     "not well-formed XML"},
    {"UndeclaredEntity",
     urlset("<url><loc>http://h/&nbsp;</loc></url>"),
     {},
     Kind::urlset,
     "not well-formed XML"},
    {"CutShort",
     "<urlset><url><loc>http://h/a</loc></url><url><lo",
     {"http://h/a"},
     Kind::urlset,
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
     Kind::urlset,
     "",
     "document type declaration"},
    {"ExternalEntityIsRefused",
     "<?xml version=\"1.0\"?><!DOCTYPE urlset [<!ENTITY secret SYSTEM \"file:///etc/passwd\">]>"
     "<urlset><url><loc>http://h/&secret;</loc></url></urlset>",
     {},
     Kind::urlset,
     "",
     "document type declaration"},
    {"AnyDocumentTypeIsRefused",
     "<!DOCTYPE urlset SYSTEM \"http://h/sitemap.dtd\"><urlset><url><loc>http://h/a</loc></url>"
     "</urlset>",
     {},
     Kind::urlset,
     "",
     "document type declaration"},
    {"RootInAnotherNamespace",
     "<urlset xmlns=\"http://example.com/not-a-sitemap\"><url><loc>http://h/a</loc></url>"
     "</urlset>",
     {},
     Kind::urlset,
     "",
     "not a sitemap"},
    {"HtmlPage", "<html><loc>http://h/</loc></html>", {}, Kind::urlset, "", "not a sitemap"},
    {"HtmlWithDocumentType",
     "<!DOCTYPE html><html><a href=\"http://h/a\">a</a></html>",
     {},
     Kind::urlset,
     "",
     "document type declaration"},
    {"EmptyFile", "", {}, Kind::urlset, "", "not a sitemap"},
    {"OnlyWhiteSpace", "\xEF\xBB\xBF \r\n\t\n", {}, Kind::urlset, "", "not a sitemap"},
    {"WhiteSpaceBeforeTheDeclaration",
     "\n\n  " + urlset("<url><loc>http://h/a</loc></url>"),
     {"http://h/a"}},

    // ---- text: one address a line ----
    {"Text", "http://h/a\nhttp://h/b\n", {"http://h/a", "http://h/b"}, Kind::text},
    {"TextWithoutAFinalLineBreak",
     "http://h/a\nhttp://h/b",
     {"http://h/a", "http://h/b"},
     Kind::text},
    {"TextWithByteOrderMarkCrLfAndBlankLines",
     "\xEF\xBB\xBF  http://h/a \r\n\r\n\t\r\nhttp://h/b\t\r\n\r\n   "
     "http://h/c?x=<y>&z\r\n",
     {"http://h/a", "http://h/b", "http://h/c?x=<y>&z"},
     Kind::text},
    {"TextWithCarriageReturnsOnly",
     "http://h/a\rhttp://h/b\r",
     {"http://h/a", "http://h/b"},
     Kind::text},
    {"TextTrimsUnicodeWhiteSpace", "\xC2\xA0http://h/a\xE2\x80\x83\n", {"http://h/a"}, Kind::text},
    {"TextSkipsCommentLines", "# generated\nhttp://h/a\n#http://h/b\n", {"http://h/a"}, Kind::text},
    // Each line is an entry as written, for the fetch to judge; one bad line hides no
    // other.
    {"TextKeepsEntriesAsWritten",
     "javascript:alert(1)\nhttp://h/a\nexample.org/x\n",
     {"javascript:alert(1)", "http://h/a", "example.org/x"},
     Kind::text},
    {"TextBrokenByteOrderMark",
     "\xEF\xBBhttp://h/a\nhttp://h/b",
     {"\xEF\xBBhttp://h/a", "http://h/b"},
     Kind::text},

    // ---- RSS 2.0 and 0.9x: each item's link, else its permalink guid ----
    {"Rss",
     rss("<item><title>One</title><link>http://h/1</link><guid>http://h/guid-1</"
         "guid></item>"
         "<item><guid isPermaLink=\"true\">http://h/guid-2</guid></item>"
         "<item><guid>http://h/guid-3</guid><link> http://h/3 </link></item>"
         "<item><guid isPermaLink=\"false\">tag:h,2024:4</guid></item>"
         "<item><link>http://h/5</link><link>http://h/5-again</link>"
         "<enclosure url=\"http://h/5.mp3\" type=\"audio/mpeg\"/>"
         "<atom:link href=\"http://h/5-atom\"/></item>"
         "<item><link><![CDATA[http://h/6?a=1&b=2]]></link></item>"),
     {"http://h/1", "http://h/guid-2", "http://h/3", "http://h/5", "http://h/6?a=1&b=2"},
     Kind::rss},
    {"Rss091",
     "<rss version=\"0.91\"><channel><title>T</title><link>http://h/</link>"
     "<item><title>A</title><link>http://h/a</link></item></channel></rss>",
     {"http://h/a"},
     Kind::rss},
    {"RssItemsOutsideTheChannelAreNotItems",
     "<rss version=\"2.0\"><item><link>http://h/stray</link></item><channel>"
     "<item><link>http://h/a</link></item></channel></rss>",
     {"http://h/a"},
     Kind::rss},
    {"RssRelativeLinkResolvesAgainstItsBase",
     "<rss version=\"2.0\" "
     "xml:base=\"http://h/blog/\"><channel><item><link>post-1</link></item>"
     "<item xml:base=\"/other/\"><link>post-2</link></item></channel></rss>",
     {"http://h/blog/post-1", "http://h/other/post-2"},
     Kind::rss},

    // ---- RDF (RSS 0.90 and 1.0): items beside the channel ----
    {"Rdf",
     "<rdf:RDF xmlns:rdf=\"" + std::string(RDF) +
         "\" xmlns=\"http://purl.org/rss/1.0/\"><channel rdf:about=\"http://h/\">"
         "<link>http://h/</link><items><rdf:Seq><rdf:li "
         "resource=\"http://h/1\"/></rdf:Seq></items>"
         "</channel><item "
         "rdf:about=\"http://h/about-1\"><title>1</title><link>http://h/1</link>"
         "</item><item "
         "rdf:about=\"http://h/about-2\"><title>2</title></item></rdf:RDF>",
     {"http://h/1", "http://h/about-2"},
     Kind::rdf},
    {"Rss090",
     "<rdf:RDF xmlns:rdf=\"" + std::string(RDF) +
         "\" "
         "xmlns=\"http://my.netscape.com/rdf/simple/0.9/\"><channel><link>http://h/</"
         "link>"
         "</channel><item><title>A</title><link>http://h/a</link></item></rdf:RDF>",
     {"http://h/a"},
     Kind::rdf},
    {"RdfOfAnotherVocabularyIsNoFeed",
     "<rdf:RDF xmlns:rdf=\"" + std::string(RDF) +
         "\" "
         "xmlns=\"http://example.com/other\"><item><link>http://h/a</link></item></"
         "rdf:RDF>",
     {},
     Kind::rdf},

    // ---- Atom 1.0 and 0.3: each entry's first alternate link ----
    {"AtomSeveralLinks",
     atom("<entry><link rel=\"self\" href=\"http://h/1.atom\"/><link rel=\"edit\" "
          "href=\"http://h/1/edit\"/><link rel=\"alternate\" type=\"text/html\" "
          "href=\"http://h/1\"/><link rel=\"alternate\" type=\"application/pdf\" "
          "href=\"http://h/1.pdf\"/></entry>"
          "<entry><link rel=\"enclosure\" href=\"http://h/2.mp3\"/><link href=\" "
          "http://h/2 \"/>"
          "</entry>"
          "<entry><link rel=\"self\" href=\"http://h/3.atom\"/><link rel=\"replies\" "
          "href=\"http://h/3/comments\"/></entry>"
          "<entry><link rel=\"http://www.iana.org/assignments/relation/alternate\" "
          "href=\"http://h/4\"/><source><link "
          "href=\"http://h/source\"/></source></entry>"
          "<entry><link rel=\"ALTERNATE\" href=\"http://h/5\"/></entry>"),
     {"http://h/1", "http://h/2", "http://h/4", "http://h/5"},
     Kind::atom},
    {"AtomRelativeLinksResolveAgainstXmlBaseAndTheFileAddress",
     atom("<entry><link href=\"post-1\"/></entry>"
          "<entry xml:base=\"/other/\"><link href=\"post-2?x=1#top\"/></entry>"
          "<entry><link xml:base=\"sub/\" href=\"post-3\"/></entry>"
          "<entry><link href=\"//cdn.h/post-4\"/></entry>"
          "<entry><link href=\"HTTPS://else.where/Post-5\"/></entry>"
          "<entry><link href=\"javascript:alert(1)\"/></entry>",
          " xml:base=\"http://h/blog/\""),
     {"http://h/blog/post-1", "http://h/other/post-2?x=1#top", "http://h/blog/sub/post-3",
      "http://cdn.h/post-4", "HTTPS://else.where/Post-5", "javascript:alert(1)"},
     Kind::atom},
    {"AtomRelativeLinkWithoutXmlBase",
     atom("<entry><link href=\"../post\"/></entry>"),
     {"http://h/post"},
     Kind::atom},
    {"Atom03",
     "<?xml version=\"1.0\"?><feed version=\"0.3\" "
     "xmlns=\"http://purl.org/atom/ns#\">"
     "<title>T</title><link rel=\"alternate\" type=\"text/html\" href=\"http://h/\"/>"
     "<entry><title>A</title><link rel=\"service.edit\" "
     "type=\"application/x.atom+xml\" "
     "href=\"http://h/a/edit\"/><link rel=\"alternate\" type=\"text/html\" "
     "href=\"http://h/a\"/>"
     "<id>tag:h,2005:a</id></entry></feed>",
     {"http://h/a"},
     Kind::atom},
    {"AtomInAnotherNamespaceIsNoFeed",
     "<feed xmlns=\"http://example.com/other\"><entry><link "
     "href=\"http://h/a\"/></entry></feed>",
     {},
     Kind::atom,
     "",
     "not a sitemap"},

    // ---- robots.txt: the sitemaps of its Sitemap: lines ----
    {"Robots",
     "# robots for h\nUser-agent: *\nDisallow: /private # not for crawlers\n"
     "Sitemap: http://h/s1.xml\n"
     "SITEMAP : http://h/s2.xml.gz   # the large one\n"
     "# Sitemap: http://h/commented.xml\n"
     "sitemap:http://h/s3.txt\n"
     "Allow: /\n"
     "  siteMap\t:\thttp://h/s4.rss  \n"
     "Sitemap:\n"
     "Site-map: http://h/not-a-field\n",
     {"http://h/s1.xml", "http://h/s2.xml.gz", "http://h/s3.txt", "http://h/s4.rss"},
     Kind::robots},
    {"RobotsWithByteOrderMarkAndCrLf",
     "\xEF\xBB\xBF\r\nuser-agent: quorvane\r\ndisallow:\r\n\r\nSitemap: "
     "http://h/s.xml\r\n",
     {"http://h/s.xml"},
     Kind::robots},
    {"RobotsStartingWithSitemap", "Sitemap: http://h/s.xml\n", {"http://h/s.xml"}, Kind::robots},
    {"RobotsWithoutSitemaps", "User-agent: *\nDisallow: /\n", {}, Kind::robots},
};

// Has no state of its own; it only gives the parameterised test its row type.
class SitemapReader : public testing::TestWithParam<ReaderCase> {};

// Each file is read alike as it is and gzip-compressed.
TEST_P(SitemapReader, KeepsOnlyTheEntriesLocations) {
  const ReaderCase& c = GetParam();
  // Both pairs deduce to the same type, which a braced list in a range-for needs. The compressed
  // form must give the same locations, faults and refusals as the plain one.
  for (const auto& [form, body] :
       {std::pair{"plain", c.body}, std::pair{"gzip", test_support::gzip(c.body)}}) {
    SCOPED_TRACE(form);
    // A refused file yields no result object to inspect, so the message is checked here and the
    // comparisons further down are skipped.
    if (!c.error.empty()) {
      try {
        check::parse_sitemap(body, FILE_ADDRESS);
        // Reached only when the parser returned normally, since a refusal leaves the try block
        // before this line.
        ADD_FAILURE() << "read, though it should be refused";
      } catch (const std::runtime_error& e) {
        EXPECT_THAT(e.what(), HasSubstr(c.error));
      }
      continue;
    }
    const check::SitemapFile file = check::parse_sitemap(body, FILE_ADDRESS);
    // Compares order and number as well as content, so a repeated or misplaced location fails too.
    EXPECT_THAT(file.locations, ElementsAreArray(c.locations));
    EXPECT_EQ(file.kind, c.kind);
    // Streamed, each location comes with the kind of its file.
    std::vector<Kind> kinds;
    // Reads the same body again through the streaming call. For a file with a fault, the locations
    // before the break must reach the callback here too.
    check::read_sitemap(
        body, [&](Kind kind, std::string) { kinds.push_back(kind); }, FILE_ADDRESS);
    // This matcher also accepts an empty list, so it would not notice a callback that was never
    // called. The size check after it does.
    EXPECT_THAT(kinds, testing::Each(c.kind));
    EXPECT_EQ(kinds.size(), c.locations.size());
    // An empty fault needs its own comparison, because HasSubstr("") matches every text and would
    // let an unexpected fault pass.
    if (c.fault.empty()) {
      EXPECT_EQ(file.fault, "");
    } else {
      EXPECT_THAT(file.fault, HasSubstr(c.fault));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Files, SitemapReader, testing::ValuesIn(READER_CASES),
                         [](const testing::TestParamInfo<ReaderCase>& info) {
                           // The row's name ends up in the test's name, so two rows must not share
                           // one, and it may hold only letters, digits and underscores.
                           return std::string(info.param.name);
                         });

// A file of the kind listing n addresses.
std::string listing(Kind kind, std::size_t n) {
  std::string entries;
  for (std::size_t i = 0; i < n; ++i) {
    const std::string address = "http://h/" + std::to_string(i);
    switch (kind) {
      case Kind::urlset:
        entries += "<url><loc>" + address + "</loc></url>";
        break;
      case Kind::index:
        entries += "<sitemap><loc>" + address + "</loc></sitemap>";
        break;
      case Kind::text:
        entries += address + "\n";
        break;
      case Kind::rss:
      // RSS and RDF items are written alike; what differs is where they go. rss() puts them inside
      // the channel, while the RDF form below has them directly under its root.
      case Kind::rdf:
        entries += "<item><link>" + address + "</link></item>";
        break;
      case Kind::atom:
        entries += "<entry><link href=\"" + address + "\"/></entry>";
        break;
      case Kind::robots:
        entries += "Sitemap: " + address + "\n";
        break;
    }
  }
  switch (kind) {
    case Kind::urlset:
      return urlset(entries);
    case Kind::index:
      return "<sitemapindex>" + entries + "</sitemapindex>";
    case Kind::text:
      return entries;
    case Kind::rss:
      return rss(entries);
    case Kind::rdf:
      // No default namespace is declared here, so the items have none at all, which the reader
      // must accept as it does for a plain urlset.
      return "<rdf:RDF xmlns:rdf=\"" + std::string(RDF) + "\">" + entries + "</rdf:RDF>";
    case Kind::atom:
      return atom(entries);
    case Kind::robots:
      return "User-agent: *\n" + entries;
  }
  // Reached only with a value that is none of the enumerators, since each case above returns.
  return "";
}

// Kept by hand: a kind missing from this list is not covered by the limits test, even when
// listing() can already write it.
constexpr Kind ALL_KINDS[] = {Kind::urlset, Kind::index, Kind::text,  Kind::rss,
                              Kind::rdf,    Kind::atom,  Kind::robots};

// Builds for each kind one file exactly at the address limit and one with a single address more,
// then probes the byte limit with an XML file and a text file. The large bodies are compressed
// before reading, so the limits are seen to hold for the inflated content.
TEST(SitemapLimits, AddressesAndBytesAreTheProtocolsForEveryKind) {
  EXPECT_EQ(check::MAX_SITEMAP_ADDRESSES, 50'000u);
  // 50 shifted left by 20 bits is 52,428,800 bytes. The constants are pinned to literal numbers so
  // that a change to either shows up here.
  EXPECT_EQ(check::MAX_SITEMAP_BYTES, 50u << 20);

  for (const Kind kind : ALL_KINDS) {
    SCOPED_TRACE(static_cast<int>(kind));
    const check::SitemapFile full =
        check::parse_sitemap(test_support::gzip(listing(kind, check::MAX_SITEMAP_ADDRESSES)));
    EXPECT_EQ(full.kind, kind);
    // Must stop the test on a mismatch, since back() on an empty list is undefined.
    ASSERT_EQ(full.locations.size(), 50'000u);
    EXPECT_EQ(full.locations.back(), "http://h/49999");
    std::size_t delivered = 0;
    try {
      // Uses the streaming call because parse_sitemap would throw and return nothing. The counter
      // keeps what was delivered before the exception.
      check::read_sitemap(test_support::gzip(listing(kind, check::MAX_SITEMAP_ADDRESSES + 1)),
                          [&](Kind, std::string) { ++delivered; });
      ADD_FAILURE() << "50,001 addresses read";
    } catch (const std::runtime_error& e) {
      EXPECT_THAT(e.what(), HasSubstr("50000"));
    }
    EXPECT_EQ(delivered, 50'000u) << "the addresses before the one too many flow on";
  }

  // Exactly the limit is read; a byte more is refused, compressed or not.
  const std::pair<std::string, std::string> files[] = {
      {"<urlset><url><loc>http://h/a</loc></url>", "</urlset>"},
      {"http://h/a\n", "http://h/b"},
  };
  for (const auto& [head, tail] : files) {
    SCOPED_TRACE(head);
    // Pads with spaces to exactly the limit. For the text file, head and tail take 11 and 10
    // bytes, which leaves 52,428,779 spaces in front of the second address.
    const std::string filler(check::MAX_SITEMAP_BYTES - head.size() - tail.size(), ' ');
    EXPECT_EQ(check::parse_sitemap(test_support::gzip(head + filler + tail)).locations.front(),
              "http://h/a");
    // One more space is the only difference from the file just accepted, so a refusal can come
    // from nothing but the size.
    const std::string over = head + filler + " " + tail;
    // Compressed, this body is far below the limit itself, so its refusal shows that the inflated
    // bytes are counted.
    for (const std::string& body : {over, test_support::gzip(over)}) {
      try {
        check::parse_sitemap(body);
        ADD_FAILURE() << "a file over the limit read";
      } catch (const std::runtime_error& e) {
        EXPECT_THAT(e.what(), HasSubstr("50 MiB"));
      }
    }
  }
  // Starting like a gzip file is enough to be treated as one: when inflating fails the body is
  // refused, not read as a list of text lines.
  EXPECT_THROW(check::parse_sitemap(std::string("\x1F\x8B\x08garbage", 10)), std::runtime_error);
  // A compressed file that ends early is refused outright. This differs from the plain CutShort
  // case above, which keeps its locations and reports a fault.
  EXPECT_THROW(check::parse_sitemap(test_support::gzip(urlset("")).substr(0, 20)),
               std::runtime_error);
  // The same for a text list, which has no closing tag whose absence could give away the cut.
  EXPECT_THROW(check::parse_sitemap(test_support::gzip("http://h/a\n").substr(0, 20)),
               std::runtime_error);
}

// A fetch from a table of bodies that counts the requests for each address.
struct Files {
  std::map<std::string, std::string> bodies;
  // Looking up an address that was not requested gives 0, which the tests use to show that a file
  // was left alone.
  std::map<std::string, int> requests;
  // The returned function refers to this object, so the table must outlive it, and its bodies and
  // counts are shared by the fetches made from it.
  preview::HttpFetch fetch() {
    return [this](const std::string& url, const preview::FetchOptions& options) {
      // Counted before the table is searched, so a request that ends in a 404 counts as well.
      ++requests[url];
      // The tests using this table pass default options, so this bound has to be set by
      // sitemap_addresses for every file it requests.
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

// The children are written without escaping and the root has no namespace. An address with an
// ampersand would make the index malformed.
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
  std::vector<std::string> notes;  // each after what it says was lost
  std::string error;
};

// Every address, note and the error of reading the sitemap at url through fetch.
Collected collect(const std::string& url, const preview::FetchOptions& options,
                  const preview::HttpFetch& fetch) {
  // Declared outside the try block, so pages and notes that arrived before a failure are still
  // returned along with its message.
  Collected out;
  try {
    check::sitemap_addresses(
        url, options, fetch,
        [&](std::string page) {
          out.pages.push_back(std::move(page));
          return true;
        },
        [&](check::SitemapLoss loss, const std::string& note) {
          out.notes.push_back(
              (loss == check::SitemapLoss::whole_file ? "not read: " : "read in part: ") + note);
        });
  } catch (const std::runtime_error& e) {
    // Stays empty when the reading returned normally. Just runtime errors end up here; an
    // exception of another family leaves the helper and fails the test.
    out.error = e.what();
  }
  return out;
}

// Shorthand for the tests on the in-memory table. Counts in files add up over several calls with
// the same table.
Collected collect(Files& files, const std::string& url) {
  return collect(url, preview::FetchOptions{}, files.fetch());
}

// The index names 1.xml twice, at its first and third place. The pages must come in the order of
// the first mentions, and the compressed file in between is inflated on the way.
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
  // Skipping the second mention of a file loses nothing, so it must not leave a note.
  EXPECT_THAT(out.notes, IsEmpty());
}

TEST(SitemapAddresses, AListedSitemapThatCannotBeReadHidesNoOther) {
  Files files;
  files.bodies = {
      {"http://h/self.xml", index_of({"http://h/self.xml"})},
      {"http://h/index.xml",
       index_of({"http://h/1.xml", "http://h/nested.xml", "http://h/gone.xml", "http://h/robots",
                 "http://h/partial.xml", "http://h/empty-index.xml", "http://h/2.xml"})},
      {"http://h/nested.xml", index_of({"http://h/3.xml"})},
      {"http://h/3.xml", urls({"http://h/nested-page"})},
      {"http://h/empty-index.xml", index_of({})},
      {"http://h/robots", "User-agent: *\nSitemap: http://h/1.xml\n"},
      {"http://h/1.xml", urls({"http://h/a"})},
      {"http://h/2.xml", urls({"http://h/b"})},
      {"http://h/partial.xml", urls({"http://h/c", "http://h/d&e", "http://h/f"})},
  };
  // An index that lists itself would lead round in a circle if nested indexes were followed. With
  // one level it ends with a note and without a page.
  const Collected self = collect(files, "http://h/self.xml");
  EXPECT_EQ(self.error, "");
  EXPECT_THAT(self.pages, IsEmpty());
  EXPECT_THAT(self.notes, ElementsAre("not read: cannot read the sitemap http://h/self.xml (listed "
                                      "in http://h/self.xml): a sitemap index inside a sitemap "
                                      "index is not followed; the other sitemaps are read"));

  const Collected index = collect(files, "http://h/index.xml");
  EXPECT_EQ(index.error, "");
  EXPECT_THAT(index.pages, ElementsAre("http://h/a", "http://h/c", "http://h/b"));
  const std::string listed = " (listed in http://h/index.xml): ";
  const std::string others = "; the other sitemaps are read";
  // Notes come in the order of the index. For the partial file only the beginning is compared, so
  // the rest of its wording is left open; the others are matched in full.
  EXPECT_THAT(index.notes,
              ElementsAre("not read: cannot read the sitemap http://h/nested.xml" + listed +
                              "a sitemap index inside a sitemap index is not followed" + others,
                          "not read: cannot read the sitemap http://h/gone.xml" + listed +
                              "404 Not Found" + others,
                          "not read: cannot read the sitemap http://h/robots" + listed +
                              "a robots.txt listed as a sitemap is not followed" + others,
                          testing::StartsWith("read in part: the sitemap http://h/partial.xml is "
                                              "not well-formed XML at line 2"),
                          "not read: cannot read the sitemap http://h/empty-index.xml" + listed +
                              "a sitemap index inside a sitemap index is not followed" + others));
  // This file is named only by the nested index, so zero requests show that the index was not
  // followed, rather than followed with its page dropped.
  EXPECT_EQ(files.requests["http://h/3.xml"], 0);
  EXPECT_EQ(files.requests["http://h/1.xml"], 1);
  EXPECT_EQ(files.requests["http://h/2.xml"], 1);

  // The file given is not listed by anything: when it cannot be read, nothing is.
  const Collected gone = collect(files, "http://h/gone.xml");
  // A failure of the given file is thrown instead of noted, and its message has no "listed in"
  // part because no other file led to it.
  EXPECT_EQ(gone.error, "cannot read the sitemap http://h/gone.xml: 404 Not Found");
  EXPECT_THAT(gone.notes, IsEmpty());
}

// Through the real client from a real server, every kind of file a site publishes, each under a
// name and a Content-Type that say another kind: only the content tells what a file is.
TEST(SitemapAddresses, EveryKindIsToldByItsContentNotItsNameOrType) {
  test_support::LocalServer server;
  const std::string base = server.base_url();
  // The server's base address is known only at run time, so the bodies and the expected results
  // are both built from it.
  const auto at = [&](const std::string& path) { return base + path; };
  // A plain text list under an XML name and type, with a byte order mark, a blank line and spaces
  // that must not end up in the addresses.
  server.serve("/sitemap.xml", "\xEF\xBB\xBF" + at("/t1") + "\r\n\r\n  " + at("/t2") + "  \r\n",
               "application/xml");
  server.serve(
      "/pages.txt",
      rss("<item><link>" + at("/r1") + "</link></item><item><guid>" + at("/r2") + "</guid></item>"),
      "text/plain");
  // The second entry's link is relative and no xml:base is given, so "a2" resolves against the
  // address the file was fetched from and becomes /a2 on this server.
  server.serve("/feed.rss",
               atom("<entry><link rel=\"self\" href=\"" + at("/a1.atom") +
                    "\"/><link rel=\"alternate\" href=\"" + at("/a1") +
                    "\"/></entry><entry><link href=\"a2\"/></entry>"),
               "application/rss+xml");
  server.serve("/feed.atom",
               "<rdf:RDF xmlns:rdf=\"" + std::string(RDF) +
                   "\" xmlns=\"http://purl.org/rss/1.0/\"><item><link>" + at("/d1") +
                   "</link></item></rdf:RDF>",
               "application/atom+xml");
  // Compressed, although neither the path nor the content type says so: inflating has to depend on
  // the bytes as well.
  server.serve("/old.html",
               test_support::gzip("<feed version=\"0.3\" xmlns=\"http://purl.org/atom/ns#\"><entry>"
                                  "<link rel=\"alternate\" type=\"text/html\" href=\"" +
                                  at("/o1") + "\"/></entry></feed>"),
               "text/html");
  // One bad entry after another, each followed by good ones.
  server.serve("/index.txt",
               index_of({at("/sitemap.xml"), "javascript:alert(1)", at("/missing.xml"),
                         at("/pages.txt"), "ftp://h/x.xml", at("/sitemap.xml"), at("/feed.rss")}),
               "text/plain");
  // The reverse case: the name and type promise gzip but the body is plain. It leads to an index,
  // to two feeds, to a file that index has already covered and to itself. The commented line must
  // not be followed; if it were, the missing file would leave an extra note.
  server.serve("/robots.xml.gz",
               "# for every crawler\nUser-Agent: *\nDisallow: /private # not these\n\n"
               "SITEMAP : " +
                   at("/index.txt") + "   # everything\nsitemap:" + at("/feed.atom") +
                   "\n# Sitemap: " + at("/commented.xml") + "\nSitemap: " + at("/pages.txt") +
                   "\nSitemap:\t" + at("/robots.xml.gz") +
                   "\nAllow: /\nsiteMAP: " + at("/old.html") + "\n",
               "application/x-gzip");

  const std::string others = "; the other sitemaps are read";
  // Puts together the whole note expected for a listed file that could not be read, so the cases
  // below state only the file, its list and the reason.
  const auto refused = [&](const std::string& sitemap, const std::string& list,
                           const std::string& why) {
    return "not read: cannot read the sitemap " + sitemap + " (listed in " + at(list) +
           "): " + why + others;
  };
  // In the order of the entries in /index.txt. The unsupported schemes are refused one by one, and
  // each bad entry is followed by a sitemap that must still be read.
  const std::vector<std::string> index_notes = {
      refused("javascript:alert(1)", "/index.txt",
              "Unsupported scheme \"javascript\": only http:// and https:// addresses can be "
              "fetched"),
      refused(at("/missing.xml"), "/index.txt", "HTTP 404 Not Found"),
      refused("ftp://h/x.xml", "/index.txt",
              "Unsupported scheme \"ftp\": only http:// and https:// addresses can be fetched"),
  };
  // /index.txt is the first sitemap of the robots.txt and is worked through before the next one,
  // so its notes come ahead of the one about the robots.txt listing itself.
  std::vector<std::string> robots_notes = index_notes;
  robots_notes.push_back(refused(at("/robots.xml.gz"), "/robots.xml.gz",
                                 "a robots.txt listed as a sitemap is not followed"));
  struct Case {
    const char* path;
    std::vector<std::string> pages;
    std::vector<std::string> notes;
  };
  // In the last row the index supplies t1 to a2 and /feed.atom adds d1. /pages.txt was already
  // read through the index and adds nothing, and /old.html ends the list with o1.
  const Case cases[] = {
      {"/sitemap.xml", {at("/t1"), at("/t2")}, {}},
      {"/pages.txt", {at("/r1"), at("/r2")}, {}},
      {"/feed.rss", {at("/a1"), at("/a2")}, {}},
      {"/feed.atom", {at("/d1")}, {}},
      {"/old.html", {at("/o1")}, {}},
      {"/index.txt",
       {at("/t1"), at("/t2"), at("/r1"), at("/r2"), at("/a1"), at("/a2")},
       index_notes},
      {"/robots.xml.gz",
       {at("/t1"), at("/t2"), at("/r1"), at("/r2"), at("/a1"), at("/a2"), at("/d1"), at("/o1")},
       robots_notes},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // Without this, requests of earlier rows would count towards this one and the once-only check
    // would fail.
    server.clear_requests();
    const Collected out =
        collect(at(c.path), test_support::local_fetch_options(), preview::http_get);
    EXPECT_EQ(out.error, "");
    EXPECT_THAT(out.pages, ElementsAreArray(c.pages));
    EXPECT_THAT(out.notes, ElementsAreArray(c.notes));
    std::map<std::string, int> requests;
    for (const auto& request : server.requests())
      ++requests[request.path];
    // Goes over the paths that were requested. A file that was wrongly left out does not appear
    // here but shows as missing pages above.
    for (const auto& [path, count] : requests)
      EXPECT_EQ(count, path == c.path && path == "/robots.xml.gz" ? 2 : 1)
          << path << ": each file is read once (robots.txt once more, listed by itself)";
  }
}

// Through the real client from a real server: a sitemap file may hold far more than a page, up to
// the protocol's own bounds, which apply to each file of an index alone.
TEST(SitemapAddresses, EachFileKeepsTheProtocolsLimitsNotThoseOfAPage) {
  test_support::LocalServer server;
  const std::string base = server.base_url();
  const auto serve = [&](const std::string& path, std::string body) {
    // The body is moved into the handler, which keeps it for as long as the route exists. The
    // neutral content type leaves recognition to the content.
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
    // The padding below is an unsigned difference, so bytes must not be smaller than the file
    // itself, or it would wrap to a huge number.
    EXPECT_LE(xml.size(), bytes);
    // The spaces go between the last entry and the closing tag, so the file stays well-formed and
    // has to be read through to its very end.
    xml.insert(xml.size() - std::string("</urlset>").size(), bytes - xml.size(), ' ');
    return xml;
  };
  const auto read = [&](const std::string& path) {
    return collect(base + path, test_support::local_fetch_options(), preview::http_get);
  };

  // Plain, a megabyte past what a page may be: read to its last address.
  const std::string head = "<url><loc>http://h/first</loc></url>";
  // This address lies beyond the size allowed for a page, so its arrival proves that the reading
  // did not end at that bound.
  const std::string last = "<url><loc>http://h/last</loc></url>";
  serve("/large.xml",
        urlset(head + std::string(preview::fetch_limits::MAX_PAGE_BYTES + (1u << 20), ' ') + last));
  const Collected large = read("/large.xml");
  EXPECT_EQ(large.error, "");
  EXPECT_THAT(large.pages, ElementsAre("http://h/first", "http://h/last"));

  // Two files of 30,000 addresses and 30 MiB each: 60,000 and 60 MiB in all, each within bounds.
  serve("/a.xml.gz", test_support::gzip(sitemap("http://h/a/", 30'000, 30u << 20)));
  serve("/b.xml.gz", test_support::gzip(sitemap("http://h/b/", 30'000, 30u << 20)));
  serve("/index.xml", index_of({base + "/a.xml.gz", base + "/b.xml.gz"}));
  const Collected both = read("/index.xml");
  EXPECT_EQ(both.error, "");
  // More than one file may list, so the count would stop short if it carried over from the first
  // file to the second. It must hold before back() is used below.
  ASSERT_EQ(both.pages.size(), 60'000u);
  EXPECT_EQ(both.pages.back(), "http://h/b/29999");

  // One address past the bound: the first 50,000 are delivered, then the file is refused.
  serve("/many.xml.gz", test_support::gzip(sitemap("http://h/", check::MAX_SITEMAP_ADDRESSES + 1,
                                                   check::MAX_SITEMAP_ADDRESSES * 40)));
  // The file is padded to 50,000 * 40 = 2,000,000 bytes, far below the byte limit, so only the
  // number of addresses can cause the refusal.
  const Collected many = read("/many.xml.gz");
  // Pages are handed on while the file is being read, so those before the limit are not taken back
  // when the error follows.
  EXPECT_EQ(many.pages.size(), check::MAX_SITEMAP_ADDRESSES);
  EXPECT_THAT(many.error, HasSubstr("cannot read the sitemap " + base + "/many.xml.gz"));
  EXPECT_THAT(many.error, HasSubstr("more than 50000 addresses"));

  // A byte past 50 MiB, inflated or as sent: refused, naming the file.
  serve("/deep.xml.gz", test_support::gzip(sitemap("http://h/", 1, check::MAX_SITEMAP_BYTES + 1)));
  // Sent uncompressed, so here the response itself is over the limit, while /deep.xml.gz is small
  // on the wire and grows past it when inflated.
  serve("/wide.xml", sitemap("http://h/", 1, check::MAX_SITEMAP_BYTES + 1));
  for (const char* path : {"/deep.xml.gz", "/wide.xml"}) {
    SCOPED_TRACE(path);
    const Collected over = read(path);
    EXPECT_THAT(over.error, HasSubstr("cannot read the sitemap " + base + path));
  }
  // The limit is looked for only in the message for the inflated file; for the other, naming the
  // file is enough.
  EXPECT_THAT(read("/deep.xml.gz").error, HasSubstr("50 MiB"));
  // Exactly 50 MiB as sent is read whole.
  serve("/full.xml", sitemap("http://h/", 1, check::MAX_SITEMAP_BYTES));
  // Shows that the bound is inclusive both for the client receiving the body and for the reader,
  // as it takes both to deliver the address.
  const Collected full = read("/full.xml");
  EXPECT_EQ(full.error, "");
  EXPECT_THAT(full.pages, ElementsAre("http://h/0"));
}

// A robots.txt of indexes may lead to far more files than one index may list: the set of those
// read is bounded like a run's set of addresses.
TEST(SitemapAddresses, OneSitemapLeadsToABoundedNumberOfFiles) {
  const std::size_t per_index = check::MAX_SITEMAP_ADDRESSES;
  // Rounding down and adding one makes the indexes offer more names than the bound whatever its
  // value. A bound of 120,000, for instance, would give 120,000 / 50,000 + 1 = 3 indexes with
  // 150,000 names.
  const std::size_t indexes = check::MAX_SITEMAP_FILES / per_index + 1;
  std::string robots;
  for (std::size_t i = 0; i < indexes; ++i)
    robots += "Sitemap: http://h/index-" + std::to_string(i) + "\n";
  std::size_t fetched = 0;
  // Makes each body when it is asked for, instead of filling a table with every file beforehand.
  const preview::HttpFetch fetch = [&](const std::string& url, const preview::FetchOptions&) {
    ++fetched;
    preview::HttpResponse response;
    if (url == "http://h/robots.txt") {
      response.body = robots;
    } else if (url.find("/index-") != std::string::npos) {
      response.body = "<sitemapindex>";
      for (std::size_t j = 0; j < per_index; ++j)
        response.body += "<sitemap><loc>http://h/s-" + url.substr(url.find('-') + 1) + "-" +
                         std::to_string(j) + "</loc></sitemap>";
      response.body += "</sitemapindex>";
    } else {
      // An empty body would be refused as no sitemap and leave a note for each file. A comment
      // line makes it a readable list that simply has no entries.
      response.body = "# nothing yet\n";  // a text sitemap without an address
    }
    return response;
  };
  const Collected out = collect("http://h/robots.txt", preview::FetchOptions{}, fetch);
  EXPECT_THAT(out.error, HasSubstr("more than " + std::to_string(check::MAX_SITEMAP_FILES) +
                                   " sitemaps from one --sitemap"));
  // The given robots.txt is the extra one. The indexes and the files they list share one bound,
  // and the file past it is not requested.
  EXPECT_EQ(fetched, 1 + check::MAX_SITEMAP_FILES);
  // Reaching the bound ends the whole reading with an error. It is not treated as the loss of one
  // listed file, after which the others would go on.
  EXPECT_THAT(out.notes, IsEmpty());
}

TEST(SitemapAddresses, ReadingStopsWhenTheRunDoes) {
  Files files;
  files.bodies = {{"http://h/index.xml", index_of({"http://h/1.xml", "http://h/2.xml"})},
                  {"http://h/1.xml", urls({"http://h/a", "http://h/b"})},
                  {"http://h/2.xml", urls({"http://h/c"})}};
  std::vector<std::string> pages;
  // The receiver declines after its first page. That must end everything with an exception, where
  // returning normally would look like a sitemap read to its end.
  EXPECT_THROW(check::sitemap_addresses(
                   "http://h/index.xml", preview::FetchOptions{}, files.fetch(),
                   [&](std::string page) {
                     pages.push_back(std::move(page));
                     return false;
                   },
                   [](check::SitemapLoss, const std::string&) {}),
               base::Cancelled);
  EXPECT_THAT(pages, ElementsAre("http://h/a"));
  EXPECT_EQ(files.requests["http://h/2.xml"], 0);

  // A failure of the receiver's own is not blamed on the sitemap.
  try {
    // The exception arises while a listed sitemap is being read, where a failure of the file
    // itself would become a note and the reading would go on. The receiver's exception must pass
    // through instead.
    check::sitemap_addresses(
        "http://h/index.xml", preview::FetchOptions{}, files.fetch(),
        [](std::string) -> bool { throw std::logic_error("too many for the run"); },
        [](check::SitemapLoss, const std::string&) {});
    ADD_FAILURE() << "the receiver's failure was lost";
  } catch (const std::logic_error& e) {
    // Compared in full, so the message must arrive without a prefix naming a sitemap.
    EXPECT_STREQ(e.what(), "too many for the run");
  }
}

}  // namespace
