#pragma once
// The reports of one run as they arrive, in the chosen format, to standard output or a file, and
// optionally as an HTML page; judged against a baseline when one is given.

#include "check/judge/check.h"
#include "check/report/baseline.h"
#include "check/report/exit_status.h"
#include "check/report/output_file.h"
#include "check/report/report_formats.h"

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

namespace check {

struct ReportSettings {
  Format format = Format::text;
  std::string output = "-";         // a file, or - for standard output
  std::optional<std::string> html;  // --report FILE
  bool light = false;               // the HTML report's theme
  std::optional<Baseline> baseline;
  // Where the step summary of a GitHub run goes (the file GITHUB_STEP_SUMMARY names), if any.
  std::optional<std::string> step_summary;
};

class ReportWriter {
 public:
  // Throws std::runtime_error when an output file cannot be begun.
  explicit ReportWriter(ReportSettings settings);
  ~ReportWriter();
  ReportWriter(const ReportWriter&) = delete;
  ReportWriter& operator=(const ReportWriter&) = delete;

  // The report of address number index (from 0), with the card drawn for it, if any. False when
  // the output could not be written; error() says why.
  bool add(std::size_t index, const PageReport& report, const std::optional<std::string>& card);
  // Writes what waits for the totals and puts the files in place. False as for add.
  bool finish();

  // What the pages' problems that count add to the run's faults, and whether writing failed.
  const RunFaults& faults() const { return faults_; }
  const RunTotals& totals() const { return totals_; }
  const std::string& error() const { return error_; }

 private:
  bool fail(const std::string& what);

  ReportSettings settings_;
  OutputFile out_;
  std::unique_ptr<OutputFile> html_out_;
  std::unique_ptr<Spool> spool_;       // junit test cases, or markdown rows
  std::unique_ptr<Spool> html_spool_;  // the HTML report's sections
  std::unique_ptr<Spool> summary_spool_;
  RunTotals totals_;
  std::size_t failures_ = 0;
  std::size_t errors_ = 0;
  RunFaults faults_;
  std::string error_;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

}  // namespace check
