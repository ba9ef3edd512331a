#include "check/report/baseline.h"

#include "text/web_address.h"

#include <nlohmann/json.hpp>

#include <stdexcept>

namespace check {

Baseline Baseline::read(std::istream& in) {
  Baseline baseline;
  std::size_t number = 0;
  for (std::string line; std::getline(in, line);) {
    ++number;
    if (line.find_first_not_of(" \t\r") == std::string::npos)
      continue;
    const auto fail = [&] {
      throw std::runtime_error("line " + std::to_string(number) +
                               " is not a report of --format json");
    };
    const nlohmann::json object = nlohmann::json::parse(line, nullptr, false);
    if (!object.is_object())
      fail();
    const auto address = object.find("requested_url");
    const auto problems = object.find("problems");
    if (address == object.end() || !address->is_string() || problems == object.end() ||
        !problems->is_array())
      fail();
    std::set<std::string>& codes = baseline.codes_[address->get<std::string>()];
    for (const nlohmann::json& problem : *problems) {
      const auto code = problem.is_object() ? problem.find("code") : problem.end();
      if (!problem.is_object() || code == problem.end() || !code->is_string())
        fail();
      codes.insert(code->get<std::string>());
    }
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
