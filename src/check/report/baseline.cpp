#include "check/report/baseline.h"

#include "check/judge/report_fields.h"
#include "text/web_address.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <iterator>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <vector>

namespace check {

namespace {

// Reads one report line as it is parsed, keeping only its address and its problems' codes: a
// report's other fields (a long description, many redirects) are passed over, never held.
class CodesOfReport final : public nlohmann::json_sax<nlohmann::json> {
 public:
  CodesOfReport()
      : address_key_(report_field("requested_url").name),
        problems_key_(report_field("problems").name) {}

  std::string address;
  std::vector<std::string> codes;

  // Whether the line was a report: an object with an address and a list of coded problems.
  bool complete() const { return ok_ && has_address_ && has_problems_ && stack_.empty(); }

  bool null() override { return scalar(); }
  bool boolean(bool) override { return scalar(); }
  bool number_integer(number_integer_t) override { return scalar(); }
  bool number_unsigned(number_unsigned_t) override { return scalar(); }
  bool number_float(number_float_t, const string_t&) override { return scalar(); }
  bool binary(binary_t&) override { return scalar(); }
  bool string(string_t& value) override {
    if (stack_.size() == 1 && key_ == address_key_) {
      address = std::move(value);
      has_address_ = true;
      return true;
    }
    if (in_problem() && key_ == "code") {
      codes.push_back(std::move(value));
      problem_coded_ = true;
      return true;
    }
    return scalar();
  }

  bool start_object(std::size_t) override {
    if (stack_.empty()) {
      stack_.push_back(Level::report);
      return true;
    }
    if (!value_allowed(false))
      return fail();
    if (stack_.back() == Level::problems) {
      stack_.push_back(Level::problem);
      problem_coded_ = false;
    } else {
      stack_.push_back(Level::other);
    }
    return true;
  }
  bool end_object() override {
    if (stack_.back() == Level::problem && !problem_coded_)
      return fail();
    stack_.pop_back();
    key_.clear();
    return true;
  }
  bool start_array(std::size_t) override {
    if (stack_.empty() || !value_allowed(true))
      return fail();
    if (stack_.size() == 1 && key_ == problems_key_) {
      has_problems_ = true;
      stack_.push_back(Level::problems);
    } else {
      stack_.push_back(Level::other);
    }
    return true;
  }
  bool end_array() override {
    stack_.pop_back();
    return true;
  }
  bool key(string_t& name) override {
    // Only the keys whose values are kept are compared later; others are not held.
    if (stack_.size() == 1 || stack_.back() == Level::problem)
      key_ = std::move(name);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return fail();
  }

 private:
  enum class Level { report, problems, problem, other };

  bool in_problem() const { return !stack_.empty() && stack_.back() == Level::problem; }

  // Whether a value may stand here: the address must be a string, the problems a list of
  // objects, each code a string.
  bool value_allowed(bool is_array) const {
    if (stack_.empty())
      return false;
    if (stack_.size() == 1)
      return key_ != address_key_ && (key_ != problems_key_ || is_array);
    if (stack_.back() == Level::problems)
      return !is_array;
    if (stack_.back() == Level::problem)
      return key_ != "code";
    return true;
  }
  bool scalar() {
    if (stack_.empty())
      return fail();  // a line that is a bare value
    if (stack_.back() == Level::problems)
      return fail();
    return value_allowed(false) ? true : fail();
  }
  bool fail() {
    ok_ = false;
    return false;
  }

  const char* address_key_;
  const char* problems_key_;
  std::vector<Level> stack_;
  std::string key_;
  bool has_address_ = false;
  bool has_problems_ = false;
  bool problem_coded_ = false;
  bool ok_ = true;
};

}  // namespace

// The bytes of one line of a stream as the parser asks for them, up to its line break (taken
// from the stream, not given): the line itself is never held.
class LineBytes {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = char;

  LineBytes() = default;  // past the line's end
  explicit LineBytes(std::streambuf* in) : in_(in) { stop_at_break(); }

  char operator*() const { return std::char_traits<char>::to_char_type(in_->sgetc()); }
  LineBytes& operator++() {
    in_->sbumpc();
    stop_at_break();
    return *this;
  }
  LineBytes operator++(int) {
    LineBytes before = *this;
    ++*this;
    return before;
  }
  bool operator==(const LineBytes& other) const { return in_ == other.in_; }
  bool operator!=(const LineBytes& other) const { return in_ != other.in_; }

 private:
  void stop_at_break() {
    const int c = in_->sgetc();
    if (c == std::char_traits<char>::eof() || c == '\n') {
      if (c == '\n')
        in_->sbumpc();
      in_ = nullptr;
    }
  }
  std::streambuf* in_ = nullptr;
};

Baseline Baseline::read(std::istream& in) {
  Baseline baseline;
  std::streambuf* bytes = in.rdbuf();
  const int eof = std::char_traits<char>::eof();
  // One line at a time, parsed as it is read: the baseline keeps addresses and codes only.
  for (std::size_t number = 1; bytes->sgetc() != eof; ++number) {
    // A blank line is passed over; white space before a report is the parser's to skip.
    int c = bytes->sgetc();
    while (c == ' ' || c == '\t' || c == '\r')
      c = bytes->snextc();
    if (c == '\n') {
      bytes->sbumpc();
      continue;
    }
    if (c == eof)
      break;
    CodesOfReport report;
    const bool parsed = nlohmann::json::sax_parse(LineBytes(bytes), LineBytes(), &report);
    if (!parsed || !report.complete())
      throw std::runtime_error("line " + std::to_string(number) +
                               " is not a report of --format json");
    std::set<std::string>& codes = baseline.codes_[report.address];
    codes.insert(report.codes.begin(), report.codes.end());
  }
  if (in.bad())
    throw std::runtime_error("read error");
  return baseline;
}

Fresh Baseline::fresh(const PageReport& report) const {
  Fresh out(report.problems.size(), true);
  const auto known = codes_.find(text::without_password(report.requested_url));
  if (known == codes_.end())
    return out;
  for (std::size_t i = 0; i < report.problems.size(); ++i)
    out[i] = known->second.count(report.problems[i].code) == 0;
  return out;
}

std::size_t Baseline::fixed(const PageReport& report) const {
  const auto known = codes_.find(text::without_password(report.requested_url));
  if (known == codes_.end())
    return 0;
  std::size_t gone = 0;
  for (const std::string& code : known->second) {
    bool still = false;
    for (const Problem& problem : report.problems)
      still = still || problem.code == code;
    gone += still ? 0 : 1;
  }
  return gone;
}

}  // namespace check
