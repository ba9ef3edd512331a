#include "check/report/report_formats.h"

#include "text/ascii.h"
#include "text/utf8.h"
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

// s with bytes that are not UTF-8 and the characters `drop` picks replaced by U+FFFD.
template <class Drop>
std::string valid_text(std::string_view s, Drop&& drop) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t prefix = 1;
    const std::size_t length = text::utf8_sequence_length(s, i, &prefix);
    if (length == 0) {
      out += text::REPLACEMENT_CHARACTER;
      i += prefix == 0 ? 1 : prefix;
      continue;
    }
    const std::string_view sequence = s.substr(i, length);
    if (drop(sequence))
      out += text::REPLACEMENT_CHARACTER;
    else
      out.append(sequence);
    i += length;
  }
  return out;
}

bool is_c0_or_c1(std::string_view sequence, bool keep_line_breaks) {
  const auto c = static_cast<unsigned char>(sequence[0]);
  if (sequence.size() == 1) {
    if (keep_line_breaks && (c == '\t' || c == '\n' || c == '\r'))
      return false;
    return c < 0x20 || c == 0x7F;
  }
  return c == 0xC2 && static_cast<unsigned char>(sequence[1]) <= 0x9F;
}

// The problems that count, most severe first within the page's own order.
std::vector<const Problem*> counted(const PageReport& report, const Fresh& fresh, bool counts) {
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

QString q(std::string_view s) {
  const std::string text = xml_text(s);
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

std::string seconds_text(double seconds) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.3f", seconds);
  return buffer;
}

}  // namespace

std::optional<Format> format_named(std::string_view name) {
  for (std::size_t i = 0; i < std::size(FORMAT_NAMES); ++i)
    if (name == FORMAT_NAMES[i])
      return static_cast<Format>(i);
  return std::nullopt;
}

bool is_fresh(const Fresh& fresh, std::size_t problem) {
  return fresh.empty() || (problem < fresh.size() && fresh[problem]);
}

void RunTotals::add(const PageReport& report, const Fresh& fresh, std::size_t fixed_now) {
  ++pages;
  fixed += fixed_now;
  for (std::size_t i = 0; i < report.problems.size(); ++i) {
    if (!is_fresh(fresh, i)) {
      ++known;
      continue;
    }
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

std::string xml_text(std::string_view s) {
  return valid_text(s, [](std::string_view sequence) {
    if (is_c0_or_c1(sequence, true))
      return true;
    // U+FFFE and U+FFFF are not characters XML allows.
    return sequence.size() == 3 && sequence[0] == '\xEF' && sequence[1] == '\xBF' &&
           (sequence[2] == '\xBE' || sequence[2] == '\xBF');
  });
}

CaseOutcome junit_outcome(const PageReport& report, const Fresh& fresh) {
  CaseOutcome outcome = CaseOutcome::passed;
  for (std::size_t i = 0; i < report.problems.size(); ++i) {
    if (!is_fresh(fresh, i))
      continue;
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
  xml.writeAttribute(QStringLiteral("time"),
                     QString::fromStdString(seconds_text(report.page.elapsed_ms / 1000.0)));

  std::vector<const Problem*> failing;
  std::vector<const Problem*> advice;
  for (const Problem* problem : counted(report, fresh, true))
    (problem->severity() == Severity::notice ? advice : failing).push_back(problem);
  const CaseOutcome outcome = junit_outcome(report, fresh);
  if (outcome != CaseOutcome::passed) {
    // The most severe comes first: errors, then warnings, each in the page's order.
    const Problem* worst = failing.front();
    for (const Problem* problem : failing)
      if (problem->severity() < worst->severity())
        worst = problem;
    if (outcome == CaseOutcome::error)
      for (const Problem* problem : failing)
        if (problem->code == PAGE_UNREACHABLE)
          worst = problem;
    std::string message = worst->code + ": " + worst->message;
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
  for (const Problem* problem : counted(report, fresh, false))
    out_text += "known " + problem_line(*problem) + "\n";
  if (!out_text.empty())
    xml.writeTextElement(QStringLiteral("system-out"), q(out_text));
  xml.writeEndElement();
  return bytes.toStdString() + "\n";
}

std::string junit_head(const RunTotals& totals, std::size_t failures, std::size_t errors) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<testsuite name=\"quorvane-pilot-check\" tests=\"" +
         std::to_string(totals.pages) + "\" failures=\"" + std::to_string(failures) +
         "\" errors=\"" + std::to_string(errors) + "\" skipped=\"0\" time=\"" +
         seconds_text(totals.seconds) + "\">\n";
}

std::string github_data(std::string_view s) {
  // The same text an XML report would carry: a log viewer is no more forgiving.
  const std::string valid = xml_text(s);
  std::string out;
  out.reserve(valid.size());
  for (const char c : valid) {
    if (c == '%')
      out += "%25";
    else if (c == '\r')
      out += "%0D";
    else if (c == '\n')
      out += "%0A";
    else
      out += c;
  }
  return out;
}

std::string github_property(std::string_view s) {
  std::string out;
  for (const char c : github_data(s)) {
    if (c == ':')
      out += "%3A";
    else if (c == ',')
      out += "%2C";
    else
      out += c;
  }
  return out;
}

std::string github_commands(const PageReport& report, const Fresh& fresh) {
  const std::string address = text::without_password(report.requested_url);
  std::string out;
  for (const Problem* problem : counted(report, fresh, true))
    out += std::string("::") + severity_name(problem->severity()) +
           " title=" + github_property(problem->code + " at " + address) +
           "::" + github_data(problem->message) + "\n";
  return out;
}

std::string without_controls(std::string_view s) {
  return valid_text(s, [](std::string_view sequence) { return is_c0_or_c1(sequence, true); });
}

std::string markdown_text(std::string_view s) {
  const std::string valid = without_controls(s);
  std::string out;
  out.reserve(valid.size() + valid.size() / 4);
  for (std::size_t i = 0; i < valid.size(); ++i) {
    const char c = valid[i];
    if (c == '\r' || c == '\n' || c == '\t') {
      // One space for a CR LF pair, as for any other line break.
      if (!(c == '\n' && i > 0 && valid[i - 1] == '\r'))
        out += ' ';
    } else if ((c >= '!' && c <= '/') || (c >= ':' && c <= '@') || (c >= '[' && c <= '`') ||
               (c >= '{' && c <= '~')) {
      out += '\\';
      out += c;
    } else {
      out += c;
    }
  }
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
    ++by_severity[static_cast<int>(problem->severity())];
    codes += (codes.empty() ? "" : " ") + markdown_text(problem->code);
  }
  std::string image = "none";
  if (report.image.state == ImageStatus::State::loaded)
    image = std::to_string(report.image.width) + "×" + std::to_string(report.image.height);
  else if (report.image.state == ImageStatus::State::failed)
    image = "failed";
  return "| " + std::to_string(index + 1) + " | " +
         markdown_text(text::without_password(report.requested_url)) + " | " +
         (report.fetch_error ? std::string("*unreachable*") : markdown_text(report.meta.title)) +
         " | " + image + " | " + std::to_string(by_severity[0]) + " | " +
         std::to_string(by_severity[1]) + " | " + std::to_string(by_severity[2]) + " | " + codes +
         " |\n";
}

std::string markdown_tail(const RunTotals& totals) {
  return "\n" + summary_sentence(totals) + ".\n";
}

}  // namespace check
