// The settings file's text: what is read, what is refused, the exact written form, the order.
#include "links/link_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

using Json = nlohmann::ordered_json;
using testing::HasSubstr;
using testing::ThrowsMessage;

// Pins the text form of the link list: the exact output of format_links, what parse_links accepts
// or refuses and with which message, and the order made by sort_links. Several tests go in a
// circle, parsing a text, writing it and parsing it again, because an entry keeps its JSON value
// with members unknown to the program, and a read followed by a write must not lose them. names_of
// and entries_named convert between entries and plain names, so that the tables for sorting can be
// written as names alone.
std::vector<std::string> names_of(const std::vector<links::LinkEntry>& links) {
  std::vector<std::string> names;
  for (const links::LinkEntry& e : links)
    names.push_back(e.name());
  return names;
}

// Gives each entry an address made from its position, so entries with equal names still differ.
std::vector<links::LinkEntry> entries_named(const std::vector<std::string>& names) {
  std::vector<links::LinkEntry> links;
  for (std::size_t i = 0; i < names.size(); ++i)
    links.emplace_back(names[i], "https://example.com/" + std::to_string(i));
  return links;
}

// A file whose name holds a raw NUL byte, which JSON allows only as an escape.
constexpr char RAW_NUL[] = "{\"links\": [{\"name\": \"a\0\"}]}";

// The members bring their own indentation of six spaces and their commas. The result has no
// newline at the end, as format_links writes none.
std::string one_entry_file(const std::string& members) {
  return "{\n  \"links\": [\n    {\n" + members + "\n    }\n  ]\n}";
}

}  // namespace

TEST(LinkFormat, WritesTheCafeExampleByteForByte) {
  const std::vector<links::LinkEntry> links{
      links::LinkEntry("Caf\xC3\xA9", "https://example.com/a/b?c=d")};
  // Non-ASCII text is written as an escape with lower-case hex digits, slashes stay bare, and the
  // name comes before the url.
  EXPECT_EQ(links::format_links(links),
            "{\n"
            "  \"links\": [\n"
            "    {\n"
            "      \"name\": \"Caf\\u00e9\",\n"
            "      \"url\": \"https://example.com/a/b?c=d\"\n"
            "    }\n"
            "  ]\n"
            "}");
}

TEST(LinkFormat, WritesAnEmptyListAsThreeLines) {
  // An empty list stays on one line with nothing between the brackets.
  EXPECT_EQ(links::format_links({}), "{\n  \"links\": []\n}");
}

TEST(LinkFormat, WritesTwoEntriesWithACommaBetween) {
  EXPECT_EQ(
      links::format_links({links::LinkEntry("a", "http://a"), links::LinkEntry("b", "http://b")}),
      "{\n  \"links\": [\n"
      "    {\n      \"name\": \"a\",\n      \"url\": \"http://a\"\n    },\n"
      "    {\n      \"name\": \"b\",\n      \"url\": \"http://b\"\n    }\n"
      "  ]\n}");
}

TEST(LinkFormat, EscapesEveryCharacterAsWritten) {
  struct Case {
    std::string name;
    std::string written;
  };
  // Space and tilde are the ends of the range written as it is; DEL, just after the tilde, is
  // escaped. Beyond the basic plane a character takes two escapes: for U+1F600, 0x1F600 - 0x10000
  // = 0xF600, whose upper ten bits 0x3D give d83d and whose lower ten bits 0x200 give de00.
  const std::vector<Case> cases{
      {"\"", "\\\""},
      {"\\", "\\\\"},
      {"/", "/"},
      {"\b\f\n\r\t", "\\b\\f\\n\\r\\t"},
      {std::string("\0", 1), "\\u0000"},
      {"\x01\x1F", "\\u0001\\u001f"},
      {" ~", " ~"},
      {"\x7F", "\\u007f"},
      {"\xC2\x80", "\\u0080"},
      {"\xC3\xA9", "\\u00e9"},
      {"\xE2\x80\xAE", "\\u202e"},             // right-to-left override
      {"e\xCC\x81", "e\\u0301"},               // combining mark
      {"\xEF\xBF\xBF", "\\uffff"},             // last of the basic plane
      {"\xF0\x9F\x98\x80", "\\ud83d\\ude00"},  // emoji: a surrogate pair
      {"\xF4\x8F\xBF\xBF", "\\udbff\\udfff"},  // last code point
  };
  for (const Case& c : cases) {
    // Dumped as JSON so that control characters are readable in a failure message.
    SCOPED_TRACE("name " + Json(c.name).dump());
    const std::string text = links::format_links({links::LinkEntry(c.name, "u")});
    EXPECT_EQ(text, one_entry_file("      \"name\": \"" + c.written + "\",\n      \"url\": \"u\""));
    // Reading the text back shows that the escapes stand for the same bytes, not only that they
    // look right.
    const std::vector<links::LinkEntry> back = links::parse_links(text);
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0].name(), c.name);
  }
}

TEST(LinkFormat, RefusesUnreadableText) {
  struct Case {
    std::string bytes;
    const char* why;  // part of the message
  };
  // The shape errors have messages of their own; "parse error" and "number overflow" stand for
  // text that fails earlier, while it is being parsed. 1e400 is correct JSON grammar but exceeds
  // the largest double, about 1.8e308. The raw NUL row gives its length, since a string built from
  // the bare pointer would end at the NUL; the - 1 drops the terminator.
  const std::vector<Case> refused{
      {"", "parse error"},
      {"   \n", "parse error"},
      {"[]", "the top level is not an object"},
      {"[{\"name\": \"a\", \"url\": \"http://a\"}]", "the top level is not an object"},
      {"\"links\"", "the top level is not an object"},
      {"42", "the top level is not an object"},
      {"null", "the top level is not an object"},
      {"not json at all", "parse error"},
      {"{\"links\": []", "parse error"},                                   // cut short
      {"{\"links\": []} x", "parse error"},                                // trailing garbage
      {"{\"links\": []}{}", "parse error"},                                // two values
      {"{\"links\": [],}", "parse error"},                                 // trailing comma
      {"\xEF\xBB\xBF{\"links\": []}", "byte-order mark"},                  // byte-order mark
      {"{\"links\": [{\"name\": \"caf\xE9\"}]}", "not valid UTF-8"},       // Latin-1, not UTF-8
      {"{\"links\": [{\"name\": \"\xED\xA0\x80\"}]}", "not valid UTF-8"},  // an encoded surrogate
      {"{\"links\": [{\"name\": \"\\ud800\"}]}", "parse error"},   // a lone surrogate escape
      {"{\"links\": [{\"name\": \"\\udc00x\"}]}", "parse error"},  // a lone low surrogate escape
      {std::string(RAW_NUL, sizeof RAW_NUL - 1), "parse error"},
      {"{\"links\": [{\"name\": \"a\tb\"}]}", "parse error"},  // a raw control character
      {"{\"links\": [1e400]}", "number overflow"},             // beyond double
      {"{\"links\": {}}", "\"links\" is not an array"},        // links not an array
      {"{\"links\": \"http://a\"}", "\"links\" is not an array"},
      {"{\"links\": null}", "\"links\" is not an array"},
      {"// comment\n{\"links\": []}", "parse error"},
  };
  for (const Case& c : refused) {
    // Some rows are not valid UTF-8, for which dump would throw by default; the replace handler
    // lets the trace be printed all the same.
    SCOPED_TRACE(Json(c.bytes).dump(-1, ' ', true, Json::error_handler_t::replace));
    // The call is wrapped in a lambda because the matcher has to make it and catch the exception
    // itself.
    EXPECT_THAT([&] { links::parse_links(c.bytes); },
                ThrowsMessage<std::runtime_error>(HasSubstr(c.why)));
  }
}

TEST(LinkFormat, ReadsAnyTextOfTheRightShape) {
  // Mixes what a hand-edited file may hold: odd white space, extra members at both levels, the url
  // ahead of the name, raw UTF-8 beside escapes, and upper-case hex digits.
  const std::string bytes =
      " \r\n\t{ \"other\" : [1, {\"x\": 2}] ,\"links\":[ {\"url\":\"http://b\",\"name\":"
      "\"Caf\xC3\xA9\"},{\"name\":\"Caf\\u00E9 \\ud83d\\ude00\", \"note\": \"n\"} ] , "
      "\"more\": true } \n";
  const std::vector<links::LinkEntry> links = links::parse_links(bytes);
  ASSERT_EQ(links.size(), 2u);
  EXPECT_EQ(links[0].name(), "Caf\xC3\xA9");
  EXPECT_EQ(links[0].url(), "http://b");
  EXPECT_EQ(links[1].name(), "Caf\xC3\xA9 \xF0\x9F\x98\x80");
  // A missing url reads as an empty string but is not added to the entry, so the written form has
  // no url for it either.
  EXPECT_EQ(links[1].url(), "");
  // Members keep the file's order, extra ones included; top-level extras are not written.
  EXPECT_EQ(links::format_links(links),
            "{\n  \"links\": [\n"
            "    {\n      \"url\": \"http://b\",\n      \"name\": \"Caf\\u00e9\"\n    },\n"
            "    {\n      \"name\": \"Caf\\u00e9 \\ud83d\\ude00\",\n      \"note\": \"n\"\n    }\n"
            "  ]\n}");
}

TEST(LinkFormat, AnObjectWithoutLinksIsAnEmptyList) {
  EXPECT_TRUE(links::parse_links("{}").empty());
  // Member names are case-sensitive, so "Links" is just an unknown member. A missing list is
  // empty, whereas a "links" that is present but null is refused.
  EXPECT_TRUE(links::parse_links("{\"Links\": [{\"name\": \"a\"}]}").empty());
}

TEST(LinkFormat, KeepsEntriesOfTheWrongShapeAsTheyAre) {
  const std::string bytes =
      "{\"links\": [7, \"http://a\", null, [1, 2], {}, {\"name\": 5, \"url\": [\"x\"]},"
      " {\"name\": {\"a\": 1}, \"url\": false}]}";
  const std::vector<links::LinkEntry> links = links::parse_links(bytes);
  // Nothing is dropped for having the wrong shape; each element of the array becomes one entry.
  ASSERT_EQ(links.size(), 7u);
  // Both accessors fall back to an empty string, whether the entry is no object, lacks the member
  // or holds something other than a string there.
  for (const links::LinkEntry& e : links) {
    EXPECT_EQ(e.name(), "");
    EXPECT_EQ(e.url(), "");
  }
  // Written and read again, each entry must be the same JSON value as before, in the same
  // position.
  const std::vector<links::LinkEntry> back = links::parse_links(links::format_links(links));
  ASSERT_EQ(back.size(), links.size());
  for (std::size_t i = 0; i < links.size(); ++i)
    EXPECT_EQ(back[i].json(), links[i].json()) << i;
  EXPECT_EQ(back[0].json(), Json(7));
  EXPECT_EQ(back[5].json().dump(), "{\"name\":5,\"url\":[\"x\"]}");
}

TEST(LinkFormat, ValuesOfExtraMembersComeBackUnchanged) {
  // Chosen at the edges where a number could change on the way. 9007199254740993 is 2^53 + 1,
  // which a double cannot hold, so it survives only as an integer.
  const std::vector<std::string> values{
      "0",
      "-0.0",
      "1.5",
      "0.1",
      "1e-7",
      "1.7976931348623157e308",  // largest double
      "-1.7976931348623157e308",
      "5e-324",                   // smallest subnormal
      "2.2250738585072014e-308",  // smallest normal
      "9007199254740993",         // beyond double's integers, still int64
      "9223372036854775807",      // int64 max
      "-9223372036854775808",     // int64 min
      "18446744073709551615",     // uint64 max
      "true",
      "false",
      "null",
      "\"\"",
      "[]",
      "{}",
      "[1, [2, [3, {\"a\": [], \"b\": {}}]], \"x\"]",
      "{\"z\": 1, \"a\": {\"y\": null, \"b\": [true, false]}}",
  };
  for (const std::string& value : values) {
    SCOPED_TRACE(value);
    // Places the value under a member the program does not know, next to a normal name.
    const std::string bytes = "{\"links\": [{\"name\": \"n\", \"x\": " + value + "}]}";
    const std::vector<links::LinkEntry> links = links::parse_links(bytes);
    const std::string written = links::format_links(links);
    const std::vector<links::LinkEntry> back = links::parse_links(written);
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0].json(), links[0].json());
    // The value parsed on its own is the yardstick, so an alteration made already by parse_links
    // would be noticed as well.
    const Json original = Json::parse(value);
    const Json& kept = back[0].json()["x"];
    EXPECT_EQ(kept, original) << value;
    // The JSON library finds 1 and 1.0 equal, so the comparison above would miss an integer that
    // had become a float.
    EXPECT_EQ(kept.type(), original.type()) << value;
    if (original.is_number_float()) {
      // -0.0 equals 0.0 as well; only the sign bit shows whether the minus was kept.
      EXPECT_EQ(std::signbit(kept.get<double>()), std::signbit(original.get<double>())) << value;
    }
  }
  // Integers are written with their own digits.
  const std::string edge =
      "{\"links\": [{\"a\": 9223372036854775807, \"b\": -9223372036854775808, "
      "\"c\": 18446744073709551615}]}";
  EXPECT_EQ(links::format_links(links::parse_links(edge)),
            one_entry_file("      \"a\": 9223372036854775807,\n"
                           "      \"b\": -9223372036854775808,\n"
                           "      \"c\": 18446744073709551615"));
}

TEST(LinkFormat, WritesNestedValuesInTheSameLayout) {
  // Covers empty and filled containers. Each level adds two spaces: the entry's members stand at
  // six, the items of its list at eight. Empty ones stay on one line.
  const std::string bytes =
      "{\"links\": [{\"name\": \"n\", \"e\": [], \"o\": {}, \"l\": [1, {\"k\": [true]}]}]}";
  EXPECT_EQ(links::format_links(links::parse_links(bytes)),
            one_entry_file("      \"name\": \"n\",\n"
                           "      \"e\": [],\n"
                           "      \"o\": {},\n"
                           "      \"l\": [\n"
                           "        1,\n"
                           "        {\n"
                           "          \"k\": [\n"
                           "            true\n"
                           "          ]\n"
                           "        }\n"
                           "      ]"));
}

TEST(LinkFormat, RefusesNestingBeyondTheLimitWithoutCrashing) {
  auto nested = [](std::size_t depth) {
    // The top-level object, the list and the entry are three levels already.
    const std::size_t inner = depth - 3;
    return "{\"links\": [{\"x\": " + std::string(inner, '[') + std::string(inner, ']') + "}]}";
  };
  // The limit itself is still allowed, and writing must not add a level, or the text could not be
  // read again.
  const std::vector<links::LinkEntry> deepest =
      links::parse_links(nested(links::MAX_SETTINGS_DEPTH));
  EXPECT_EQ(links::parse_links(links::format_links(deepest))[0].json(), deepest[0].json());
  const auto too_deep = ThrowsMessage<std::runtime_error>(
      HasSubstr("nesting deeper than " + std::to_string(links::MAX_SETTINGS_DEPTH) + " levels"));
  EXPECT_THAT([&] { links::parse_links(nested(links::MAX_SETTINGS_DEPTH + 1)); }, too_deep);
  // The brackets are never closed, yet the depth is what gets reported: the limit has to act
  // during reading, before the end of the text is reached.
  EXPECT_THAT([&] { links::parse_links("{\"links\": [" + std::string(1'000'000, '[')); }, too_deep);
}

TEST(LinkFormat, ReportsWhatCannotBeWrittenBackAsRead) {
  struct Case {
    std::string bytes;
    bool lossy;
  };
  // Loss means a repeated member name, where one value has to go, or an integer outside 64 bits:
  // 18446744073709551616 is one above the largest unsigned value and -9223372036854775809 one
  // below the smallest signed. Floats such as 1.0 and -0.0 are no loss.
  const std::vector<Case> cases{
      {"{\"links\": [{\"name\": \"a\", \"url\": \"u\"}]}", false},
      {"{\"links\": [{\"n\": 1.0, \"m\": 1e300, \"k\": -0.0}]}", false},
      {"{\"links\": [{\"name\": \"a\", \"name\": \"b\"}]}", true},
      {"{\"links\": [], \"links\": [{\"name\": \"a\"}]}", true},
      {"{\"links\": [{\"n\": 18446744073709551616}]}", true},
      {"{\"links\": [{\"n\": -9223372036854775809}]}", true},
  };
  for (const Case& c : cases) {
    // Starts out filled, so a row without loss passes only if parse_links clears the string.
    std::string loss = "unset";
    (void)links::parse_links(c.bytes, &loss);
    EXPECT_EQ(!loss.empty(), c.lossy) << c.bytes << " -> " << loss;
  }
  // The later of two equal names wins, in the place of the first.
  const auto links =
      links::parse_links("{\"links\": [{\"name\": \"a\", \"url\": \"u\", \"name\": \"b\"}]}");
  // The surviving value "b" stands where the first "name" was, ahead of the url.
  EXPECT_EQ(links[0].json().dump(), "{\"name\":\"b\",\"url\":\"u\"}");
}

TEST(LinkFormat, FindsDuplicatesInLargeObjects) {
  // Makes k0 to k199; the text below then repeats k7 after all of them, far from its first place.
  std::string members;
  for (int i = 0; i < 200; ++i)
    members += "\"k" + std::to_string(i) + "\": " + std::to_string(i) + ", ";
  std::string loss;
  const auto links = links::parse_links("{\"links\": [{" + members + "\"k7\": -1}]}", &loss);
  EXPECT_FALSE(loss.empty());
  // 201 members were written, and the repeated k7 leaves 200.
  EXPECT_EQ(links[0].json().size(), 200u);
  EXPECT_EQ(links[0].json()["k7"], -1);
  // The same 200 names with a new one, "z", must not be reported: the size of an object alone is
  // no sign of a duplicate.
  loss.clear();
  (void)links::parse_links("{\"links\": [{" + members + "\"z\": -1}]}", &loss);
  EXPECT_TRUE(loss.empty());
}

TEST(LinkOrder, SortsByLowerCasedNameInCodePointOrder) {
  struct Case {
    const char* what;
    std::vector<std::string> in;
    std::vector<std::string> out;
  };
  // "_" (0x5F) comes before "a" (0x61) and "{" (0x7B) after "z" (0x7A). Capital omega, U+03A9,
  // would sort before alpha, U+03B1, but its lower case U+03C9 comes after it. Literals are split
  // where the next letter, such as the "c" of "clair", would be read as part of the hex escape.
  const std::vector<Case> cases{
      {"one key for every case, stable",
       {"b", "APPLE", "apple", "Apple", "a"},
       {"a", "APPLE", "apple", "Apple", "b"}},
      {"file order b A a", {"b", "A", "a"}, {"A", "a", "b"}},
      {"empty names first", {"x", "", " "}, {"", " ", "x"}},
      {"digits before letters, no numeric order", {"b", "9", "10"}, {"10", "9", "b"}},
      {"punctuation by code point", {"{x", "a", "_x", "zebra"}, {"_x", "a", "zebra", "{x"}},
      {"accents after plain letters",
       {"\xC3\xA9"
        "clair",
        "zebra"},
       {"zebra",
        "\xC3\xA9"
        "clair"}},
      {"capital accented letters lower-case",
       {"\xC3\x89"
        "b",
        "\xC3\xA9"
        "a"},
       {"\xC3\xA9"
        "a",
        "\xC3\x89"
        "b"}},
      // U+0130 becomes i + U+0307, which sorts after every "i" + ASCII letter.
      {"dotted capital I",
       {"\xC4\xB0"
        "b",
        "iz", "j"},
       {"iz",
        "\xC4\xB0"
        "b",
        "j"}},
      // No case folding: sharp s is not "ss".
      {"sharp s stays", {"\xC3\x9F", "st", "SS"}, {"SS", "st", "\xC3\x9F"}},
      // Code point order, not UTF-16 order: U+10000 comes after U+FFFD.
      {"beyond the basic plane",
       {"\xF0\x90\x80\x80", "\xEF\xBF\xBD"},
       {"\xEF\xBF\xBD", "\xF0\x90\x80\x80"}},
      {"a shorter key first", {"ab", "a"}, {"a", "ab"}},
      {"greek capitals", {"\xCE\xA9", "\xCE\xB1"}, {"\xCE\xB1", "\xCE\xA9"}},
  };
  for (const Case& c : cases) {
    std::vector<links::LinkEntry> links = entries_named(c.in);
    // Sorts in place; names that differ only in case have equal keys and keep their order in the
    // file.
    links::sort_links(links);
    EXPECT_EQ(names_of(links), c.out) << c.what;
  }
}

TEST(LinkOrder, StableAmongEqualKeysKeepingEveryMember) {
  // Four entries have an empty key: the bare 5, the one without a name, the one named 7 and the
  // one named "". "B" and "b" share the key "b". The urls tell them apart.
  std::vector<links::LinkEntry> links = links::parse_links(
      "{\"links\": [{\"name\": \"B\", \"url\": \"1\"}, 5, {\"url\": \"2\"}, "
      "{\"name\": \"b\", \"url\": \"3\"}, {\"name\": 7, \"url\": \"4\"}, "
      "{\"name\": \"\", \"url\": \"5\"}]}");
  links::sort_links(links);
  std::vector<std::string> order;
  // Dumps whole entries, because names alone would not show the order among those without one, nor
  // a lost member.
  for (const links::LinkEntry& e : links)
    order.push_back(e.json().dump());
  EXPECT_EQ(order, (std::vector<std::string>{"5", "{\"url\":\"2\"}", "{\"name\":7,\"url\":\"4\"}",
                                             "{\"name\":\"\",\"url\":\"5\"}",
                                             "{\"name\":\"B\",\"url\":\"1\"}",
                                             "{\"name\":\"b\",\"url\":\"3\"}"}));
}

TEST(LinkOrder, KeyIsTheFullLowerCaseMapping) {
  // One character becomes two: U+0130 turns into i followed by U+0307, so a key can be longer than
  // its name.
  EXPECT_EQ(links::link_sort_key(links::LinkEntry("\xC4\xB0stanbul", "")), "i\xCC\x87stanbul");
  // Sharp s is lower case already and stays as it is. The "E" stands in a literal of its own
  // because it is a hex digit.
  EXPECT_EQ(links::link_sort_key(links::LinkEntry("Stra\xC3\x9F"
                                                  "E",
                                                  "")),
            "stra\xC3\x9F"
            "e");
  // The explicit length of 3 keeps the NUL in the name, and the key must not end there either.
  EXPECT_EQ(links::link_sort_key(links::LinkEntry(std::string("A\0B", 3), "")),
            std::string("a\0b", 3));
  // Spaces at the ends belong to the key and are not trimmed.
  EXPECT_EQ(links::link_sort_key(links::LinkEntry(" Mixed CASE ", "")), " mixed case ");
  // An entry that is no object has an empty key, so it sorts with the unnamed ones at the front.
  EXPECT_EQ(links::link_sort_key(links::LinkEntry(Json(5))), "");
}
