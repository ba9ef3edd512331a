// How one list of addresses is split among several checkers (--shard K/N).
#include "check/sources/addresses.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

// Checks how a part is named as K/N, how an address is assigned to a part, and how a source is
// narrowed to one part. A table drives the parsing checks, and generated addresses drive the
// others. The helper split runs one list through only_shard once for each part and records who
// received what, so that the parts can be compared with each other, with shard_of and with the
// list's order.
struct ShardNameCase {
  const char* name;
  const char* text;
  std::optional<std::pair<std::size_t, std::size_t>> shard;  // K, N
};

class ShardNamed : public testing::TestWithParam<ShardNameCase> {};

TEST_P(ShardNamed, OnlyKOfNWithKFromOneToN) {
  const std::optional<check::Shard> shard = check::shard_named(GetParam().text);
  // An assertion, not an expectation: the lines below read the expected pair whenever a shard was
  // parsed, which needs both sides to agree that there is one.
  ASSERT_EQ(shard.has_value(), GetParam().shard.has_value()) << GetParam().text;
  if (shard) {
    EXPECT_EQ(shard->number, GetParam().shard->first);
    EXPECT_EQ(shard->count, GetParam().shard->second);
  }
}

// Accepted are plain digits on both sides of one slash with 1 <= K <= N. Signs, spaces and a count
// too large for 64 bits are refused, not trimmed or cut down.
const ShardNameCase SHARD_NAME_CASES[] = {
    {"one_of_one", "1/1", std::pair<std::size_t, std::size_t>{1, 1}},
    {"first", "1/3", std::pair<std::size_t, std::size_t>{1, 3}},
    {"last", "3/3", std::pair<std::size_t, std::size_t>{3, 3}},
    {"large", "7/1000", std::pair<std::size_t, std::size_t>{7, 1000}},
    {"zero_part", "0/3", std::nullopt},
    {"part_past_count", "4/3", std::nullopt},
    {"zero_count", "1/0", std::nullopt},
    {"zeros", "0/0", std::nullopt},
    {"not_a_number", "a/3", std::nullopt},
    {"count_not_a_number", "1/b", std::nullopt},
    {"no_count", "1/", std::nullopt},
    {"no_part", "/3", std::nullopt},
    {"no_slash", "13", std::nullopt},
    {"negative", "-1/3", std::nullopt},
    {"plus_sign", "+1/3", std::nullopt},
    {"space", " 1/3", std::nullopt},
    {"trailing_space", "1/3 ", std::nullopt},
    {"two_slashes", "1//3", std::nullopt},
    {"three_numbers", "1/3/4", std::nullopt},
    {"fraction", "1.0/3", std::nullopt},
    {"overflow", "1/99999999999999999999999", std::nullopt},
    {"empty", "", std::nullopt},
};

// The row's name becomes part of the test's name, so it must be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Table, ShardNamed, testing::ValuesIn(SHARD_NAME_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

std::vector<std::string> some_addresses(std::size_t n) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < n; ++i)
    out.push_back("https://site" + std::to_string(i % 17) + ".example/page/" + std::to_string(i));
  return out;
}

TEST(ShardOf, IsTheDocumentedHashOfTheSamePageForm) {
  // 64-bit FNV-1a of "http://example.org/" is 9087606974885718196, of
  // "https://example.org/a?b=c" 17761864685974091549 (computed apart from the program).
  constexpr std::size_t PRIME = 1'000'003;
  // The part is the hash modulo the count, plus one, because parts are numbered from 1 to N.
  EXPECT_EQ(check::shard_of("http://example.org/", PRIME), 9087606974885718196u % PRIME + 1);
  EXPECT_EQ(check::shard_of("https://example.org/a?b=c", PRIME), 17761864685974091549u % PRIME + 1);
  // Spellings of one page share its part; text that is no address is hashed as it stands.
  for (const char* spelling : {"HTTP://Example.ORG:80", "http://example.org/./#top",
                               "http://example.org/%7E/..", "http://example.org"})
    EXPECT_EQ(check::shard_of(spelling, PRIME), check::shard_of("http://example.org/", PRIME))
        << spelling;
  EXPECT_NE(check::shard_of("http://example.org/a", PRIME),
            check::shard_of("http://example.org/", PRIME));
}

TEST(ShardOf, EveryAddressFallsInExactlyOnePartAndEveryPartGetsSome) {
  const std::vector<std::string> addresses = some_addresses(3000);
  for (const std::size_t count : {1u, 2u, 3u, 7u, 16u}) {
    SCOPED_TRACE(count);
    // One slot more than there are parts, so that a part's number is its index; slot 0 stays
    // unused.
    std::vector<std::size_t> sizes(count + 1);
    for (const std::string& address : addresses) {
      const std::size_t part = check::shard_of(address, count);
      ASSERT_GE(part, 1u) << address;
      ASSERT_LE(part, count) << address;
      ++sizes[part];
    }
    // Spread evenly enough: no part gets less than half its share.
    for (std::size_t part = 1; part <= count; ++part)
      EXPECT_GT(sizes[part], addresses.size() / count / 2) << "part " << part;
  }
}

// What each part of a list receives through only_shard, with the places it reports.
struct Split {
  std::map<std::string, std::size_t> part_of;      // address -> the part that got it
  std::map<std::string, std::size_t> position_of;  // address -> its place as reported
  std::size_t total = 0;
};

Split split(const std::vector<std::string>& list, std::size_t count) {
  Split out;
  for (std::size_t k = 1; k <= count; ++k) {
    const check::AddressSource source = [&list](const preview::FetchOptions&,
                                                const check::Deliver& deliver) {
      for (const std::string& address : list)
        if (!deliver(address))
          return;
    };
    // Each part gets its own Positions, as a separate checker would, so places taken for one part
    // do not shift those of the next.
    const auto positions = std::make_shared<check::Positions>();
    const check::AddressSource part = check::only_shard(source, {k, count}, positions);
    std::vector<std::string> got;
    part(preview::FetchOptions{}, [&](std::string address) {
      got.push_back(std::move(address));
      return true;
    });
    for (const std::string& address : got) {
      // emplace leaves an existing entry alone and returns false, which reveals an address that an
      // earlier part already received.
      EXPECT_TRUE(out.part_of.emplace(address, k).second) << address << " in two parts";
      // Places come out in the order of delivery, so take() is called once for each address, in
      // that same order.
      out.position_of[address] = positions->take();
    }
    // The last part's value stays. It counts the whole list, not just the addresses that part
    // received.
    out.total = positions->total();
  }
  return out;
}

TEST(OnlyShard, PartsTogetherDeliverTheListOnceWithItsPlacesWhateverItsOrder) {
  const std::vector<std::string> list = some_addresses(500);
  std::vector<std::string> reversed(list.rbegin(), list.rend());
  for (const std::size_t count : {1u, 3u, 5u}) {
    SCOPED_TRACE(count);
    const Split forward = split(list, count);
    const Split backward = split(reversed, count);
    EXPECT_EQ(forward.total, list.size());
    ASSERT_EQ(forward.part_of.size(), list.size());
    ASSERT_EQ(backward.part_of.size(), list.size());
    EXPECT_EQ(forward.part_of, backward.part_of);  // the part depends on the address alone
    for (std::size_t i = 0; i < list.size(); ++i) {
      EXPECT_EQ(forward.part_of.at(list[i]), check::shard_of(list[i], count));
      EXPECT_EQ(forward.position_of.at(list[i]), i);
      // In the reversed list of 500, the address at place 0 has place 499.
      EXPECT_EQ(backward.position_of.at(list[i]), list.size() - 1 - i);
    }
  }
}

TEST(OnlyShard, AStoppedRunStopsTheSource) {
  const std::vector<std::string> list = some_addresses(50);
  std::size_t offered = 0;
  const check::AddressSource source = [&](const preview::FetchOptions&,
                                          const check::Deliver& deliver) {
    for (const std::string& address : list) {
      // Counted before the delivery, so the address whose delivery returns false is included.
      ++offered;
      if (!deliver(address))
        return;
    }
  };
  const auto positions = std::make_shared<check::Positions>();
  std::size_t delivered = 0;
  // With a single part nothing is filtered out. The receiver returns true, true, false, and that
  // false must reach the source, which then stops at 3 of its 50 addresses.
  check::only_shard(source, {1, 1}, positions)(preview::FetchOptions{},
                                               [&](std::string) { return ++delivered < 3; });
  EXPECT_EQ(delivered, 3u);
  EXPECT_EQ(offered, 3u);
}

}  // namespace
