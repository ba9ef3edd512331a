// Holds the tokenizer and the <meta> prescan to the html5lib conformance suite when it is present
// beside the project. The one allowed difference: of two attributes with one name we keep the
// later.

#include "preview/html/charset.h"
#include "preview/html/html_tokenizer.h"
#include "support/test_support.h"
#include "text/utf8.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Turns each \uHHHH into its code point (pairs combined; a lone surrogate kept in 3-byte form).
std::string unescape_code_points(const std::string& s) {
  std::string out;
  // Reads one escape at i without moving i. On failure value may hold a partial number, so callers
  // use it only after true.
  auto hex_at = [&](std::size_t i, uint32_t& value) {
    // The length test comes first and keeps the reads up to i + 5 inside the string.
    if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u')
      return false;
    value = 0;
    for (std::size_t k = i + 2; k < i + 6; ++k) {
      const char c = s[k];
      const int digit = c >= '0' && c <= '9'   ? c - '0'
                        : c >= 'a' && c <= 'f' ? c - 'a' + 10
                        : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                               : -1;
      if (digit < 0)
        return false;
      // For the digits 00E9 value goes 0, 0, 14, 233.
      value = value * 16 + static_cast<uint32_t>(digit);
    }
    return true;
  };
  // The loop header has no step: a pass moves on by 1 for a plain byte, 6 for an escape or 12 for
  // a pair.
  for (std::size_t i = 0; i < s.size();) {
    uint32_t cp = 0;
    if (!hex_at(i, cp)) {
      out.push_back(s[i++]);
      continue;
    }
    i += 6;
    uint32_t low = 0;
    // If the next escape is no low surrogate, i stays in front of it and the next pass reads it by
    // itself.
    if (cp >= 0xD800 && cp <= 0xDBFF && hex_at(i, low) && low >= 0xDC00 && low <= 0xDFFF) {
      // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
      i += 6;
    }
    text::append_utf8(out, static_cast<char32_t>(cp));
  }
  return out;
}

// Works in place and recursively. Numbers, booleans and null stay as they are, and so do object
// keys, because the loop visits values.
void unescape_strings(json& value) {
  if (value.is_string())
    value = unescape_code_points(value.get<std::string>());
  else if (value.is_array() || value.is_object())
    for (auto& item : value)
      unescape_strings(item);
}

// Records tokens in the suite's JSON form, adjacent text coalesced.
class Recorder final : public preview::html::TokenSink {
 public:
  // Complete only after a final flush(). It has to start as an array: on an object, push_back with
  // a two-element list would add a key and a value instead of a token.
  json tokens = json::array();

  // Held back until another token or flush() arrives, so text delivered in several calls becomes
  // one Character token.
  void on_text(std::string_view text) override { text_.append(text); }
  void on_start_tag(const preview::html::StartTag& tag) override {
    // Pending text came before this tag, so it must be recorded first; the other callbacks do the
    // same.
    flush();
    // Keys are unique in a JSON object, so a repeated attribute name overwrites the earlier value.
    json attributes = json::object();
    for (const preview::html::Attribute& a : tag)
      attributes[std::string(a.name)] = std::string(a.value);
    json token = {"StartTag", std::string(tag.name), attributes};
    // The suite adds a fourth element for self-closing tags and leaves it out otherwise, so
    // pushing false would break the comparison.
    if (tag.self_closing)
      token.push_back(true);
    tokens.push_back(std::move(token));
  }
  void on_end_tag(std::string_view name) override {
    flush();
    tokens.push_back({"EndTag", std::string(name)});
  }
  void on_comment(std::string_view data) override {
    flush();
    tokens.push_back({"Comment", std::string(data)});
  }
  void on_doctype(const preview::html::Doctype& d) override {
    flush();
    // Keeps a missing identifier (null) apart from one that is present but empty ("").
    auto optional = [](bool present, std::string_view s) {
      return present ? json(std::string(s)) : json(nullptr);
    };
    // The suite's last element says whether the doctype is correct, the opposite of force_quirks.
    tokens.push_back({"DOCTYPE", optional(d.has_name, d.name),
                      optional(d.has_public_id, d.public_id),
                      optional(d.has_system_id, d.system_id), !d.force_quirks});
  }
  // No callback marks the end of input, so the caller runs this after tokenize() or trailing text
  // is lost. With no text pending it adds nothing.
  void flush() {
    if (!text_.empty())
      tokens.push_back({"Character", text_});
    text_.clear();
  }

 private:
  std::string text_;
};

// Brings the expected output into the form Recorder produces: Character "a" followed by Character
// "b" becomes "ab".
json coalesce_characters(const json& tokens) {
  json out = json::array();
  for (const auto& token : tokens) {
    if (token[0] == "Character" && !out.empty() && out.back()[0] == "Character")
      out.back()[1] = out.back()[1].get<std::string>() + token[1].get<std::string>();
    else
      out.push_back(token);
  }
  return out;
}

// The white space of HTML, which leaves out the vertical tab that std::isspace accepts.
bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

// Whether some start tag in input names one attribute twice (ASCII case-insensitively).
bool has_duplicate_attribute(const std::string& input) {
  // A plain scan over the characters that keeps no track of comments or raw text. Its answer is
  // used after the outputs have already differed.
  const std::size_t n = input.size();
  for (std::size_t i = 0; i + 1 < n; ++i) {
    // The cast is needed because std::isalpha is undefined for negative values other than EOF.
    if (input[i] != '<' || !std::isalpha(static_cast<unsigned char>(input[i + 1])))
      continue;
    std::size_t j = i + 1;
    while (j < n && !is_space(input[j]) && input[j] != '/' && input[j] != '>')
      ++j;
    std::set<std::string> names;
    for (;;) {
      // A slash separates attributes just as white space does.
      while (j < n && (is_space(input[j]) || input[j] == '/'))
        ++j;
      if (j >= n || input[j] == '>')
        break;
      // The first character is taken whatever it is, so a leading "=" belongs to the name, as in
      // HTML, and the loop always moves forward.
      std::string name(1, static_cast<char>(std::tolower(static_cast<unsigned char>(input[j++]))));
      while (j < n && !is_space(input[j]) && input[j] != '/' && input[j] != '>' && input[j] != '=')
        name.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(input[j++]))));
      // insert reports false for a name already in the set: in <a B=1 b=2> the second "b" ends the
      // search.
      if (!names.insert(name).second)
        return true;
      while (j < n && is_space(input[j]))
        ++j;
      if (j < n && input[j] == '=') {
        ++j;
        while (j < n && is_space(input[j]))
          ++j;
        if (j < n && (input[j] == '"' || input[j] == '\'')) {
          // A quoted value ends at the same kind of quote; without one, the scan jumps to the end
          // of the input.
          const std::size_t close = input.find(input[j], j + 1);
          j = close == std::string::npos ? n : close + 1;
        } else {
          // A slash does not end an unquoted value, so href=a/b is one value.
          while (j < n && !is_space(input[j]) && input[j] != '>')
            ++j;
        }
      }
    }
  }
  return false;
}

// Writes state only on a match, so after false the caller's value is unchanged.
bool state_from_name(const std::string& name, preview::html::ContentState& state) {
  static const std::pair<const char*, preview::html::ContentState> NAMES[] = {
      {"Data state", preview::html::ContentState::data},
      {"PLAINTEXT state", preview::html::ContentState::plaintext},
      {"RCDATA state", preview::html::ContentState::rcdata},
      {"RAWTEXT state", preview::html::ContentState::rawtext},
      {"Script data state", preview::html::ContentState::script_data},
      {"CDATA section state", preview::html::ContentState::cdata_section},
  };
  for (const auto& [text, value] : NAMES) {
    if (name == text) {
      state = value;
      return true;
    }
  }
  return false;
}

// By default dump() throws on invalid UTF-8, and an unescaped lone surrogate is just that.
// Replacing bad bytes keeps the failure message from throwing.
std::string printable(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// With the error code, a directory that cannot be opened gives an empty list instead of an
// exception. Sorting is needed because directory order is unspecified.
std::vector<fs::path> files_in(const fs::path& dir, const std::string& extension) {
  std::vector<fs::path> files;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec))
    if (entry.is_regular_file() && entry.path().extension() == extension)
      files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  return files;
}

// On a developer's machine the suite is optional; in CI a missing suite must not pass as a skip.
bool in_ci() {
  // getenv returns null for an unset variable, and a string_view must not be built from null.
  // Values other than exactly "true", such as "1", do not count.
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string_view(ci) == "true";
}

TEST(Html5libConformance, TokenizerCasesPassExceptDuplicateAttributes) {
  const fs::path dir = test_support::shared_dir() / "html5lib-tests" / "tokenizer";
  // An empty shared_dir would leave a relative path that might match something in the working
  // directory, so it is ruled out separately.
  if (test_support::shared_dir().empty() || !fs::is_directory(dir)) {
    if (in_ci())
      FAIL() << "html5lib-tests not present beside the project (../shared/html5lib-tests)";
    GTEST_SKIP() << "html5lib-tests not present";
  }

  int total = 0, passed = 0, deliberate = 0;
  std::vector<std::string> failures;
  for (const fs::path& file : files_in(dir, ".test")) {
    const json suite = json::parse(test_support::read_file(file));
    int file_total = 0, file_passed = 0, file_deliberate = 0;
    // xmlViolation.test keeps its cases under another key: they assume XML infoset coercion.
    for (const json& test : suite.value("tests", json::array())) {
      const bool double_escaped = test.value("doubleEscaped", false);
      std::string input = test["input"].get<std::string>();
      json expected = test["output"];
      if (double_escaped) {
        input = unescape_code_points(input);
        unescape_strings(expected);
      }
      expected = coalesce_characters(expected);
      // One test may list several states and is run, and counted, once for each.
      const json states = test.value("initialStates", json::array({"Data state"}));
      for (const json& state_name : states) {
        preview::html::TokenizerOptions options;
        // The suite names the starting state itself and expects the output of a tokenizer without
        // a tree builder.
        options.follow_content_model = false;
        // In RCDATA, RAWTEXT and script data an end tag counts only if its name matches the last
        // start tag, so cases starting there have to supply it.
        options.last_start_tag = test.value("lastStartTag", std::string());
        ++file_total;
        // An unknown name is counted and reported as a failure, so a new state in the suite cannot
        // go unnoticed.
        if (!state_from_name(state_name.get<std::string>(), options.initial_state)) {
          failures.push_back(file.filename().string() + ": unknown state " + printable(state_name));
          continue;
        }
        Recorder recorder;
        preview::html::tokenize(input, recorder, options);
        recorder.flush();
        if (recorder.tokens == expected) {
          // Equality is tested first, so a case with a duplicate attribute that still matches
          // counts as passed.
          ++file_passed;
        } else if (has_duplicate_attribute(input)) {
          ++file_deliberate;
        } else {
          failures.push_back(file.filename().string() + " [" + state_name.get<std::string>() +
                             "] " + test["description"].get<std::string>() + "\n  input:    " +
                             printable(json(input)) + "\n  expected: " + printable(expected) +
                             "\n  actual:   " + printable(recorder.tokens));
        }
      }
    }
    std::printf("%-32s %5d / %5d passed, %d differ on purpose (duplicate attribute)\n",
                file.filename().string().c_str(), file_passed, file_total, file_deliberate);
    total += file_total;
    passed += file_passed;
    deliberate += file_deliberate;
  }
  std::printf("%-32s %5d / %5d passed, %d differ on purpose (duplicate attribute)\n", "overall",
              passed, total, deliberate);
  // Prints at most 30 failures; the check on the size below fails the test whatever the number.
  for (std::size_t i = 0; i < failures.size() && i < 30; ++i)
    ADD_FAILURE() << failures[i];
  EXPECT_EQ(failures.size(), 0u);
  // Without this, a directory holding no cases would pass.
  EXPECT_GT(total, 0);
}

TEST(Html5libConformance, MetaPrescanFindsTheExpectedEncoding) {
  const fs::path dir = test_support::shared_dir() / "html5lib-tests" / "encoding";
  if (test_support::shared_dir().empty() || !fs::is_directory(dir)) {
    if (in_ci())
      FAIL() << "html5lib-tests not present beside the project (../shared/html5lib-tests)";
    GTEST_SKIP() << "html5lib-tests not present";
  }

  int total = 0, passed = 0;
  for (const fs::path& file : files_in(dir, ".dat")) {
    const std::string content = test_support::read_file(file);
    int file_total = 0, file_passed = 0;
    std::size_t pos = 0;
    while ((pos = content.find("#data\n", pos)) != std::string::npos) {
      // 6 is the length of "#data\n", and the 11 below that of "\n#encoding\n". For
      // "#data\n<p>\n#encoding\nutf-8\n" the data starts at 6, the marker is at 9 and the label
      // starts at 20.
      const std::size_t data_start = pos + 6;
      const std::size_t marker = content.find("\n#encoding\n", data_start);
      if (marker == std::string::npos)
        break;
      const std::string data = content.substr(data_start, marker - data_start);
      const std::size_t label_start = marker + 11;
      // If the last label has no line break, find gives npos and substr cuts the huge count down
      // to the rest of the file.
      std::string expected =
          content.substr(label_start, content.find('\n', label_start) - label_start);
      // Our encoding names are lower case, so the suite's labels are lowered before comparing.
      std::transform(expected.begin(), expected.end(), expected.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      // The search resumes after the data, so a "#data" line inside a case does not start another.
      pos = label_start;

      // A byte-order mark comes before any declaration, as in decode_body.
      std::string found = preview::bom_encoding(data);
      if (found.empty())
        found = preview::prescan_meta_charset(data);
      if (found.empty())
        found = "windows-1252";  // the suite's default when nothing is declared
      ++file_total;
      if (found == expected)
        ++file_passed;
      else
        ADD_FAILURE() << file.filename() << ": expected " << expected << ", found " << found
                      << "\n  data: " << data.substr(0, 200);
    }
    std::printf("%-32s %5d / %5d passed\n", file.filename().string().c_str(), file_passed,
                file_total);
    total += file_total;
    passed += file_passed;
  }
  std::printf("%-32s %5d / %5d passed\n", "overall", passed, total);
  // As above, finding no cases at all is a failure.
  EXPECT_GT(total, 0);
}

}  // namespace
