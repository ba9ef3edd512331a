#pragma once
// An earlier run's JSON lines as a baseline: problems it already had are known, the rest are new,
// and only new ones fail a run. A site with old flaws can then gate on not adding more.

#include "check/judge/check.h"
#include "check/report/report_formats.h"

#include <istream>
#include <map>
#include <set>
#include <string>

namespace check {

class Baseline {
 public:
  // Reads JSON lines as --format json writes them (blank lines skipped). Throws
  // std::runtime_error naming the line when one is not such an object.
  static Baseline read(std::istream& in);

  // One flag per problem of report: true unless the baseline had the same code for the same
  // address (compared as written, with any password shown as ***).
  Fresh fresh(const PageReport& report) const;

  // How many problems the baseline had for report's address that report no longer has.
  std::size_t fixed(const PageReport& report) const;

  std::size_t size() const { return codes_.size(); }

 private:
  std::map<std::string, std::set<std::string>> codes_;  // by requested address
};

}  // namespace check
