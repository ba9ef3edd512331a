// scrape_og end to end: a real fetch from a local server, decoding and extraction.

#include "preview/net/http_client.h"
#include "preview/scrape.h"
#include "support/local_server.h"
#include "support/test_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using test_support::LocalServer;
using test_support::RawServer;
using testing::HasSubstr;
using testing::StrEq;
using testing::ThrowsMessage;

namespace {

// The call that scrapes url, for expectations on what it throws.
auto scraping(const std::string& url, const preview::FetchOptions& options) {
  // Both arguments are copied into the callable, so it does not depend on the caller's
  // temporaries. The scrape runs when the matcher calls it, not here, which is how ThrowsMessage
  // gets to see the exception.
  return [url, options] { preview::scrape_og(url, options); };
}

// The values are chosen to show what is left alone: the description keeps its spaces, the image
// address stays relative, and og:title is preferred to the title element.
const std::string OG_PAGE =
    "<html><head><meta property=\"og:title\" content=\"Open Graph title\">"
    "<meta property=\"og:description\" content=\" spaced \">"
    "<meta property=\"og:image\" content=\"/img/card.png\">"
    "<title>  Fallback  </title></head><body></body></html>";

}  // namespace

// The url field has three outcomes: the requested address when the page gives none, the page's
// og:url when it has one, and an empty string when og:url is present but empty.
TEST(Scrape, RedirectKeepsTheRequestedAddressUnlessThePageNamesItself) {
  LocalServer server;
  server.route("/old", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("/new", 301);
  });
  server.serve("/new", OG_PAGE, "text/html; charset=utf-8");
  server.route("/old-canonical", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("/canonical", 302);
  });
  server.serve("/canonical", "<meta property=\"og:url\" content=\"https://example.org/c\">",
               "text/html");
  server.route("/old-empty", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("/empty-url", 302);
  });
  server.serve("/empty-url", "<meta property=\"og:url\" content=\"\">", "text/html");

  const std::string requested = server.base_url() + "/old";
  const preview::PageMeta meta = preview::scrape_og(requested, test_support::local_fetch_options());
  // The last field is the address before the redirect, /old, although the content came from /new.
  EXPECT_EQ(meta, (preview::PageMeta{"Open Graph title", " spaced ", "/img/card.png", requested}));

  EXPECT_EQ(
      preview::scrape_og(server.base_url() + "/old-canonical", test_support::local_fetch_options())
          .url,
      "https://example.org/c");
  // An empty og:url counts as given, so the requested address does not take its place.
  EXPECT_EQ(
      preview::scrape_og(server.base_url() + "/old-empty", test_support::local_fetch_options()).url,
      "");
}

// The body would give a full record, so the status alone has to cause the failure. The second
// request goes over https to cover that path as well.
TEST(Scrape, FailureStatusFailsEvenWithOpenGraphBody) {
  LocalServer server;
  server.serve("/missing", OG_PAGE, "text/html", 404);
  server.serve("/broken", OG_PAGE, "text/html", 500);
  EXPECT_THAT(scraping(server.base_url() + "/missing", test_support::local_fetch_options()),
              ThrowsMessage<preview::HttpStatusError>(HasSubstr("404")));
  EXPECT_THAT(scraping(server.https_base_url() + "/broken", test_support::local_fetch_options()),
              ThrowsMessage<preview::HttpStatusError>(HasSubstr("500")));
}

TEST(Scrape, AnyContentTypeIsParsedAsMarkup) {
  LocalServer server;
  server.serve("/data.json", "{\"title\": \"not a page\"}", "application/json");
  // Status 204 is a success without a body, so it gives a record with empty fields instead of an
  // exception.
  server.serve("/nothing", "", "text/html", 204);
  for (const char* path : {"/data.json", "/nothing"}) {
    const std::string url = server.base_url() + path;
    // Nothing in either body is a tag to extract from, so the address is the one field that is
    // filled.
    EXPECT_EQ(preview::scrape_og(url, test_support::local_fetch_options()),
              (preview::PageMeta{"", "", "", url}))
        << path;
  }
}

TEST(Scrape, HeaderCharsetWinsOverTheMarkup) {
  LocalServer server;
  // "Café" in Latin-1 while the markup claims UTF-8.
  server.serve("/latin1", "<meta charset=\"utf-8\"><title>Caf\xe9</title>",
               "text/html; charset=ISO-8859-1");
  // "Café" in UTF-8 while the markup claims windows-1252.
  server.serve("/utf8", "<meta charset=\"windows-1252\"><title>Caf\xc3\xa9</title>",
               "text/html; charset=utf-8");
  // No charset in the header: the markup's declaration is used ("Привет" in windows-1251).
  server.serve("/markup",
               "<meta http-equiv=\"Content-Type\" content=\"text/html; "
               "charset=windows-1251\"><title>\xcf\xf0\xe8\xe2\xe5\xf2</title>",
               "text/html");
  const preview::FetchOptions options = test_support::local_fetch_options();
  // The single byte E9 becomes the two UTF-8 bytes C3 A9. Read as UTF-8, as the markup claims, it
  // would be an invalid sequence.
  EXPECT_EQ(preview::scrape_og(server.base_url() + "/latin1", options).title, "Caf\xc3\xa9");
  // These bytes are already UTF-8. Decoding them as windows-1252 would turn the last letter into
  // two characters.
  EXPECT_EQ(preview::scrape_og(server.base_url() + "/utf8", options).title, "Caf\xc3\xa9");
  EXPECT_EQ(preview::scrape_og(server.base_url() + "/markup", options).title,
            "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82");
}

TEST(Scrape, AddressIsUsedExactlyAsGiven) {
  LocalServer server;
  server.serve("/page", OG_PAGE, "text/html");
  const std::string host_port = server.base_url().substr(std::string("http://").size());
  // The leading space is not trimmed, so that address counts as having no scheme, just like the
  // bare host.
  const std::pair<std::string, const char*> cases[] = {
      {host_port + "/page", "No scheme in the address"},
      {" " + server.base_url() + "/page", "No scheme in the address"},
      {"ftp://" + host_port + "/page", "Unsupported scheme \"ftp\""},
  };
  for (const auto& [url, failure] : cases) {
    SCOPED_TRACE('"' + url + '"');
    EXPECT_THAT(scraping(url, test_support::local_fetch_options()),
                ThrowsMessage<std::runtime_error>(HasSubstr(failure)));
  }
  // The addresses are refused before a request is sent: the server must not have seen one.
  EXPECT_TRUE(server.requests().empty());
}

TEST(Scrape, NeverReturnsAPartialRecord) {
  // Each server sends the start of a page that already holds its title.
  const std::string start =
      "<meta property=\"og:title\" content=\"Early\">" + std::string(3000, ' ');
  // Content-Length promises 5000 bytes but only about 3 KB arrive. The title is already among
  // them, and it must still not be returned.
  RawServer reset([&](RawServer::Connection& c) {
    c.send("HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n" + start);
    // Gives the client time to read the first part, since a reset can discard data that has not
    // been read yet.
    c.pause(std::chrono::milliseconds(200));
    c.reset();
  });
  // Without a Content-Length the size is not known in advance, so the limit has to be applied
  // while the body arrives.
  RawServer endless([&](RawServer::Connection& c) {
    if (!c.send("HTTP/1.1 200 OK\r\n\r\n" + start))
      return;
    // Runs until a send fails, which happens once the client has given up and closed the
    // connection. The handler could not end without that.
    while (c.send(std::string(8192, ' '))) {
    }
  });
  preview::FetchOptions options = test_support::local_fetch_options();
  // 64 KiB is 65536 bytes. The start of the page is about 3 KB, so the eighth block of 8192 spaces
  // takes the body over the limit.
  options.max_body_bytes = 64u << 10;
  EXPECT_THAT(scraping(reset.base_url() + "/", options),
              ThrowsMessage<std::runtime_error>(HasSubstr("reset")));
  EXPECT_THAT(scraping(endless.base_url() + "/", options),
              ThrowsMessage<std::runtime_error>(StrEq("Response larger than the 64 KiB limit")));
}

TEST(Scrape, PlainCallUsesTheProgramsLimits) {
  // The padding alone is exactly 10 MiB, so the markup in front of it puts the body over the
  // limit.
  const std::string page = OG_PAGE + std::string(10u << 20, ' ');  // just over 10 MiB
  RawServer server([&](RawServer::Connection& c) {
    // One handler serves both sizes: the small page shows that the plain call works here, so the
    // failure of the big one comes from its size.
    const std::string body = c.target() == "/small" ? OG_PAGE : page;
    c.send("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body);
  });
  EXPECT_EQ(preview::scrape_og(server.base_url() + "/small").title, "Open Graph title");
  // No options are passed, so the 10 MiB in the message is the default limit.
  EXPECT_THAT([&] { preview::scrape_og(server.base_url() + "/big"); },
              ThrowsMessage<std::runtime_error>(StrEq("Response larger than the 10 MiB limit")));
}
