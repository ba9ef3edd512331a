/*
 * Renders page reports as JUnit XML, GitHub workflow commands and Markdown rows, and keeps the
 * totals that the heads, tails and summary sentence need. The Fresh flags decide which problems
 * count, and the writers share that test through is_fresh and counted. Since JUnit puts its totals
 * in front of the test cases, a caller adds the pages to RunTotals first and asks for the head
 * last. The functions return text and leave the writing to the caller.
 */
#include "check/report/report_formats.h"

#include "text/ascii.h"
#include "text/escape.h"
#include "text/web_address.h"

#include <QByteArray>
#include <QString>
#include <QXmlStreamWriter>

#include <cstdio>

namespace check {

namespace {

std::string count_of(std::size_t n, const std::string& one, const std::string& many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// The problems that count, most severe first within the page's own order.
std::vector<const Problem*> counted(const PageReport& report, const Fresh& fresh, bool counts) {
  // Keeps the order of report.problems. With counts false it gives the other half, the problems
  // the baseline already had, which is empty when no flags are given. The pointers lead into
  // report, so they are valid only as long as it is.
  std::vector<const Problem*> out;
  for (std::size_t i = 0; i < report.problems.size(); ++i)
    if (is_fresh(fresh, i) == counts)
      out.push_back(&report.problems[i]);
  return out;
}

std::string problem_line(const Problem& problem) {
  return std::string(severity_name(problem.severity())) + " " + problem.code + ": " +
         problem.message;
}

// Text passes through xml_text before the XML writer sees it: the writer escapes markup, but
// characters that XML 1.0 forbids need handling of their own.
QString q(std::string_view s) {
  const std::string text = text::xml_text(s);
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

std::string seconds_text(double seconds) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.3f", seconds);
  return buffer;
}

}  // namespace

// The index of the name is cast to the enum, so FORMAT_NAMES must keep the order of Format. A new
// format needs its entry at the same place in both.
std::optional<Format> format_named(std::string_view name) {
  for (std::size_t i = 0; i < std::size(FORMAT_NAMES); ++i)
    if (name == FORMAT_NAMES[i])
      return static_cast<Format>(i);
  return std::nullopt;
}

// No flags at all means that everything counts, but a list shorter than the problems makes those
// past its end known, not new.
bool is_fresh(const Fresh& fresh, std::size_t problem) {
  return fresh.empty() || (problem < fresh.size() && fresh[problem]);
}

void RunTotals::add(const PageReport& report, const Fresh& fresh, std::size_t fixed_now) {
  ++pages;
  fixed += fixed_now;
  for (std::size_t i = 0; i < report.problems.size(); ++i) {
    // A known problem adds to known alone and leaves the severity counts as they are, so a run
    // with nothing new has zero errors.
    if (!is_fresh(fresh, i)) {
      ++known;
      continue;
    }
    // Counted besides its severity, not instead of it: an unreachable page also adds to errors,
    // warnings or notices below.
    if (report.problems[i].code == PAGE_UNREACHABLE)
      ++unreachable;
    switch (report.problems[i].severity()) {
      case Severity::error:
        ++errors;
        break;
      case Severity::warning:
        ++warnings;
        break;
      case Severity::notice:
        ++notices;
        break;
    }
  }
}

// With a baseline it reads like "3 pages: 1 new error, 2 new warnings, 0 new notices; 4 already in
// the baseline, 1 fixed since". The closing full stop is left to the caller.
std::string summary_sentence(const RunTotals& totals) {
  // With a baseline, the counts are of new problems only.
  const std::string fresh = totals.baseline ? "new " : "";
  std::string out = count_of(totals.pages, "page", "pages") + ": " +
                    count_of(totals.errors, fresh + "error", fresh + "errors") + ", " +
                    count_of(totals.warnings, fresh + "warning", fresh + "warnings") + ", " +
                    count_of(totals.notices, fresh + "notice", fresh + "notices");
  if (totals.unreachable != 0)
    out += " (" + count_of(totals.unreachable, "page", "pages") + " unreachable)";
  if (totals.baseline)
    out += "; " + std::to_string(totals.known) + " already in the baseline, " +
           std::to_string(totals.fixed) + " fixed since";
  return out;
}

CaseOutcome junit_outcome(const PageReport& report, const Fresh& fresh) {
  CaseOutcome outcome = CaseOutcome::passed;
  for (std::size_t i = 0; i < report.problems.size(); ++i) {
    if (!is_fresh(fresh, i))
      continue;
    // Returns at once, since an unreachable page outranks a failure found earlier in the list.
    // Notices by themselves leave the case passed.
    if (report.problems[i].code == PAGE_UNREACHABLE)
      return CaseOutcome::error;
    if (report.problems[i].severity() != Severity::notice)
      outcome = CaseOutcome::failed;
  }
  return outcome;
}

std::string junit_testcase(const PageReport& report, const Fresh& fresh) {
  QByteArray bytes;
  QXmlStreamWriter xml(&bytes);
  xml.setAutoFormatting(false);
  const std::string address = text::without_password(report.requested_url);
  xml.writeStartElement(QStringLiteral("testcase"));
  xml.writeAttribute(QStringLiteral("name"), q(address));
  xml.writeAttribute(QStringLiteral("classname"), q(text::host_as_written(address)));
  // Milliseconds become seconds with three decimals: 1234 gives "1.234".
  xml.writeAttribute(QStringLiteral("time"),
                     QString::fromStdString(seconds_text(report.page.elapsed_ms / 1000.0)));

  std::vector<const Problem*> failing;
  std::vector<const Problem*> advice;
  for (const Problem* problem : counted(report, fresh, true))
    (problem->severity() == Severity::notice ? advice : failing).push_back(problem);
  const CaseOutcome outcome = junit_outcome(report, fresh);
  // front() below needs failing to hold something. A failed outcome ensures it, as it comes from a
  // new problem that is no notice; an error outcome relies on PAGE_UNREACHABLE not being a notice.
  if (outcome != CaseOutcome::passed) {
    // The most severe comes first: errors, then warnings, each in the page's order.
    const Problem* worst = failing.front();
    // The strict comparison keeps the first of equals, and it relies on a more severe Severity
    // having the lower value.
    for (const Problem* problem : failing)
      if (problem->severity() < worst->severity())
        worst = problem;
    // The headline must match the element: an <error> names the unreachable problem even if
    // another of equal severity stands before it.
    if (outcome == CaseOutcome::error)
      for (const Problem* problem : failing)
        if (problem->code == PAGE_UNREACHABLE)
          worst = problem;
    std::string message = worst->code + ": " + worst->message;
    // With three failing problems the message names one and adds "(and 2 more problems)"; the body
    // lists all three.
    if (failing.size() > 1)
      message += " (and " + count_of(failing.size() - 1, "more problem", "more problems") + ")";
    std::string body;
    for (const Problem* problem : failing)
      body += problem_line(*problem) + "\n";
    xml.writeStartElement(QString::fromLatin1(outcome == CaseOutcome::error ? "error" : "failure"));
    xml.writeAttribute(QStringLiteral("message"), q(message));
    xml.writeAttribute(QStringLiteral("type"), q(worst->code));
    xml.writeCharacters(q(body));
    xml.writeEndElement();
  }
  std::string out_text;
  for (const Problem* problem : advice)
    out_text += problem_line(*problem) + "\n";
  // Known problems stay visible here, marked "known", without making the case fail.
  for (const Problem* problem : counted(report, fresh, false))
    out_text += "known " + problem_line(*problem) + "\n";
  if (!out_text.empty())
    xml.writeTextElement(QStringLiteral("system-out"), q(out_text));
  xml.writeEndElement();
  return bytes.toStdString() + "\n";
}

// failures and errors are numbers of test cases, not of problems, so they come from junit_outcome
// and not from totals. The element is left open for the test cases and JUNIT_TAIL.
std::string junit_head(const RunTotals& totals, std::size_t failures, std::size_t errors) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<testsuite name=\"quorvane-pilot-check\" tests=\"" +
         std::to_string(totals.pages) + "\" failures=\"" + std::to_string(failures) +
         "\" errors=\"" + std::to_string(errors) + "\" skipped=\"0\" time=\"" +
         seconds_text(totals.seconds) + "\">\n";
}

std::string github_commands(const PageReport& report, const Fresh& fresh) {
  const std::string address = text::without_password(report.requested_url);
  std::string out;
  // The title is a property and the message is data. They have separate escapes, because a colon
  // or comma would end a property but is plain text in the message.
  for (const Problem* problem : counted(report, fresh, true))
    out += std::string("::") + severity_name(problem->severity()) +
           " title=" + text::github_property(problem->code + " at " + address) +
           "::" + text::github_data(problem->message) + "\n";
  return out;
}

std::string markdown_head() {
  return "## Link previews\n\n"
         "| # | Address | Title | Image | Errors | Warnings | Notices | Problems |\n"
         "|--:|---|---|---|--:|--:|--:|---|\n";
}

std::string markdown_row(std::size_t index, const PageReport& report, const Fresh& fresh) {
  std::size_t by_severity[3] = {0, 0, 0};
  std::string codes;
  for (const Problem* problem : counted(report, fresh, true)) {
    // The severity's value is the index, so Severity must run error, warning, notice from 0 to
    // match the columns of markdown_head.
    ++by_severity[static_cast<int>(problem->severity())];
    codes += (codes.empty() ? "" : " ") + text::markdown_text(problem->code);
  }
  std::string image = "none";
  if (report.image.state == ImageStatus::State::loaded)
    image = std::to_string(report.image.width) + "×" + std::to_string(report.image.height);
  else if (report.image.state == ImageStatus::State::failed)
    image = "failed";
  return "| " + std::to_string(index + 1) + " | " +
         text::markdown_link(text::without_password(report.requested_url)) + " | " +
         (report.fetch_error ? std::string("*unreachable*")
                             : text::markdown_text(report.meta.title)) +
         " | " + image + " | " + std::to_string(by_severity[0]) + " | " +
         std::to_string(by_severity[1]) + " | " + std::to_string(by_severity[2]) + " | " + codes +
         " |\n";
}

std::string markdown_tail(const RunTotals& totals) {
  return "\n" + summary_sentence(totals) + ".\n";
}

}  // namespace check
