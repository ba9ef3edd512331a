// Address lists and the one stream of a run's addresses, each once and within the run's limit.

#include "check/sources/addresses.h"
#include "support/test_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

using test_support::TempDir;
using testing::HasSubstr;

// Checks how a list file is taken apart into addresses and where the merged stream of a run's
// addresses ends. One test writes the bytes of each table row to a temporary file and gathers what
// the list hands to a callback. The other sends an oversized file through distinct_addresses and
// counts what arrives before the error.
TEST(AddressList, ReadsOneAddressALine) {
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::string> addresses;
  };
  const Case cases[] = {
      {"plain", "http://h/a\nhttp://h/b\n", {"http://h/a", "http://h/b"}},
      {"byte order mark", "\xEF\xBB\xBFhttp://h/a\nhttp://h/b", {"http://h/a", "http://h/b"}},
      {"mark before a comment", "\xEF\xBB\xBF# list\nhttp://h/a\n", {"http://h/a"}},
      {"crlf, blanks, comments and no final break",
       "  http://h/a \r\n\r\n# http://h/skipped\n\thttp://h/b",
       {"http://h/a", "http://h/b"}},
      {"long line",
       "http://h/" + std::string(200'000, 'x') + "\nhttp://h/b",
       {"http://h/" + std::string(200'000, 'x'), "http://h/b"}},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    check::AddressList list(dir.file("list", c.bytes));
    std::vector<std::string> read;
    list.read(nullptr, [&](std::string address) {
      read.push_back(std::move(address));
      return true;
    });
    EXPECT_EQ(read, c.addresses);
  }
  EXPECT_THROW(check::AddressList("/nonexistent/list.txt"), check::AddressError);
}

TEST(DistinctAddresses, ARunChecksABoundedNumberOfAddresses) {
  std::string lines;
  for (std::size_t i = 0; i <= check::MAX_ADDRESSES_PER_RUN; ++i)
    lines += "http://h/" + std::to_string(i) + "\nhttp://h/0\n";
  TempDir dir;
  // A list needs no fetch.
  const check::AddressSource source = check::distinct_addresses(
      {{check::Source::Kind::file, dir.file("many.txt", lines)}}, preview::HttpFetch{},
      [](check::SitemapLoss, const std::string&) {});
  std::size_t emitted = 0;
  try {
    source(preview::FetchOptions{}, [&](std::string) {
      ++emitted;
      return true;
    });
    ADD_FAILURE() << "no limit";
  } catch (const check::AddressError& e) {
    EXPECT_THAT(e.what(), HasSubstr(std::to_string(check::MAX_ADDRESSES_PER_RUN)));
  }
  // Exactly the limit arrives: repeats were neither delivered nor counted, and the error came only
  // at the next new address.
  EXPECT_EQ(emitted, check::MAX_ADDRESSES_PER_RUN);
}
