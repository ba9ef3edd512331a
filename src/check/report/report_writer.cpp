/*
 * Takes the page reports of a run one at a time and writes them in the chosen format, with an HTML
 * page and a GitHub step summary beside it when asked for. add() judges a report against the
 * baseline, updates totals and faults, then writes at once or into a spool. finish() comes once,
 * after the last add(): it puts heads and tails around the spooled parts and commits the files.
 * The first failed write sets the error text and ends the call with false.
 */
#include "check/report/report_writer.h"

#include "check/report/html_report.h"
#include "check/report/page_report_text.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string_view>

namespace check {

namespace {

std::string where(const std::string& path) {
  return path == "-" ? std::string("standard output") : path;
}

// The height a PNG's header declares; 0 when the file is not a PNG that can be read.
int png_height(const std::string& path) {
  // The first 24 bytes of a PNG hold the signature, the length and name of the IHDR chunk, the
  // width, and from byte 20 the height, high byte first. Bytes 0, 0, 2, 118 give 2 * 256 + 118 =
  // 630.
  std::ifstream in(path, std::ios::binary);
  unsigned char header[24] = {};
  if (!in.read(reinterpret_cast<char*>(header), sizeof header) || header[1] != 'P' ||
      header[12] != 'I' || header[13] != 'H' || header[14] != 'D' || header[15] != 'R')
    return 0;
  const unsigned long height = (static_cast<unsigned long>(header[20]) << 24) |
                               (static_cast<unsigned long>(header[21]) << 16) |
                               (static_cast<unsigned long>(header[22]) << 8) | header[23];
  // A height above 100000 is treated as unreadable, which also keeps the cast to int in range.
  return height > 100000 ? 0 : static_cast<int>(height);
}

}  // namespace

// out_ is built from settings_.output, not from the moved parameter, so settings_ must stay
// declared before out_.
ReportWriter::ReportWriter(ReportSettings settings)
    : settings_(std::move(settings)), out_(settings_.output) {
  totals_.baseline = settings_.baseline.has_value();
  // These two print totals around their pages, so the pages wait in a spool; text, JSON and GitHub
  // commands go out as they come.
  if (settings_.format == Format::junit || settings_.format == Format::markdown)
    spool_ = std::make_unique<Spool>();
  if (settings_.format == Format::github && settings_.step_summary)
    summary_spool_ = std::make_unique<Spool>();
  if (settings_.html) {
    // The folder must exist before the output file in it is begun.
    make_parent_folder(*settings_.html);
    html_out_ = std::make_unique<OutputFile>(*settings_.html);
    html_spool_ = std::make_unique<Spool>();
  }
}

ReportWriter::~ReportWriter() = default;

// Reads errno, so it has to be called right after the write that failed. It returns false so that
// callers can return its result directly.
bool ReportWriter::fail(const std::string& what) {
  faults_.add(RunFault::report_unwritten);
  error_ = "cannot write the report to " + what + ": " + std::strerror(errno);
  return false;
}

bool ReportWriter::add(std::size_t index, const PageReport& report,
                       const std::optional<std::string>& card) {
  const Fresh fresh = settings_.baseline ? settings_.baseline->fresh(report) : Fresh{};
  // Totals and faults are updated before anything is written, so a page whose output fails is
  // still counted.
  totals_.add(report, fresh, settings_.baseline ? settings_.baseline->fixed(report) : 0);
  faults_ |= page_faults(report, fresh);
  bool written = true;
  switch (settings_.format) {
    case Format::text:
      written = out_.write(to_text(report, card));
      break;
    case Format::json:
      written =
          out_.write(to_json_line(report, card, settings_.baseline ? &fresh : nullptr) + "\n");
      break;
    case Format::junit:
      // Counted here because finish() needs the numbers for the suite's start tag, which comes
      // before the spooled cases.
      switch (junit_outcome(report, fresh)) {
        case CaseOutcome::failed:
          ++failures_;
          break;
        case CaseOutcome::error:
          ++errors_;
          break;
        case CaseOutcome::passed:
          break;
      }
      if (!spool_->write(junit_testcase(report, fresh)))
        return fail("a temporary file");
      break;
    case Format::github:
      written = out_.write(github_commands(report, fresh));
      if (summary_spool_ && !summary_spool_->write(markdown_row(index, report, fresh)))
        return fail("a temporary file");
      break;
    case Format::markdown:
      if (!spool_->write(markdown_row(index, report, fresh)))
        return fail("a temporary file");
      break;
  }
  if (!written)
    return fail(where(settings_.output));
  if (html_spool_) {
    std::optional<std::string> relative;
    if (card) {
      namespace fs = std::filesystem;
      // The HTML page refers to the card relative to its own folder, so both can be moved
      // together: for /r/out/index.html and /r/out/cards/1.png the result is cards/1.png.
      const fs::path folder = fs::absolute(fs::path(*settings_.html)).parent_path();
      relative =
          fs::absolute(fs::path(*card)).lexically_normal().lexically_relative(folder).string();
    }
    if (!html_spool_->write(
            html_section(index, report, relative, fresh, card ? png_height(*card) : 0)))
      return fail("a temporary file");
  }
  return true;
}

bool ReportWriter::finish() {
  totals_.seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  switch (settings_.format) {
    case Format::text:
      // The pages have gone out already; without a baseline the text format ends with no summary.
      if (settings_.baseline && !out_.write(summary_sentence(totals_) + ".\n"))
        return fail(where(settings_.output));
      break;
    case Format::json:
    case Format::github:
      break;
    case Format::junit:
      if (!out_.write(junit_head(totals_, failures_, errors_)) ||
          !out_.write_from(spool_->file()) || !out_.write(JUNIT_TAIL))
        return fail(where(settings_.output));
      break;
    case Format::markdown:
      if (!out_.write(markdown_head()) || !out_.write_from(spool_->file()) ||
          !out_.write(markdown_tail(totals_)))
        return fail(where(settings_.output));
      break;
  }
  // The main report is put in place before the HTML page and the step summary are tried, so a
  // failure in those leaves it standing.
  if (!out_.commit())
    return fail(where(settings_.output));
  if (html_out_) {
    if (!html_out_->write(html_head(totals_, settings_.light)) ||
        !html_out_->write_from(html_spool_->file()) || !html_out_->write(html_tail()) ||
        !html_out_->commit())
      return fail(*settings_.html);
  }
  if (summary_spool_) {
    // The step summary is added to: other steps of the job write theirs to the same file. It is
    // still written whole, the old content first, so a failure leaves what the others wrote.
    try {
      OutputFile summary(*settings_.step_summary, base::WholeFile::Start::after_old_content);
      if (!summary.write(markdown_head()) || !summary.write_from(summary_spool_->file()) ||
          !summary.write(markdown_tail(totals_)) || !summary.commit())
        return fail(*settings_.step_summary);
    } catch (const std::runtime_error& e) {
      // The exception brings its own message, so the error is set here and not through fail(),
      // which would describe errno.
      faults_.add(RunFault::report_unwritten);
      error_ = e.what();
      return false;
    }
  }
  return true;
}

}  // namespace check
