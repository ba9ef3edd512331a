/*
 * Draws one status line on a terminal over and over while a run goes on. Setting the total or the
 * problem counts just stores numbers; show() builds the text from them, cuts it to the current
 * width and writes it over the line before. The columns drawn are remembered, so that the next
 * redraw or clear() knows how much to wipe.
 */
#include "check/report/progress.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <sys/ioctl.h>
#include <unistd.h>

namespace check {

namespace {

std::string duration_text(double seconds) {
  // Rounded before it is split, so 59.6 s shows as 1m0s and not as 60s. From an hour up the
  // seconds are dropped: 3725 gives 1h2m.
  const long long s = std::llround(seconds);
  if (s >= 3600)
    return std::to_string(s / 3600) + "h" + std::to_string(s / 60 % 60) + "m";
  if (s >= 60)
    return std::to_string(s / 60) + "m" + std::to_string(s % 60) + "s";
  return std::to_string(s) + "s";
}

}  // namespace

std::string progress_line(const ProgressState& state) {
  std::string out = "checked " + std::to_string(state.done) + "/" + std::to_string(state.total) +
                    (state.total_final ? "" : "+");
  if (state.done > 0 && state.seconds > 0) {
    const double rate = static_cast<double>(state.done) / state.seconds;
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.1f", rate);
    out += std::string(" · ") + buffer + " pages/s";
    // The counts are unsigned, so a total below done would wrap to a huge remainder. With 120 of
    // 5000 done at 42 pages/s, 4880 / 42 is about 116 s, shown as 1m56s.
    if (state.total_final && state.total >= state.done)
      out += " · " + duration_text(static_cast<double>(state.total - state.done) / rate) + " left";
  }
  out += " · " + std::to_string(state.errors) + (state.errors == 1 ? " error, " : " errors, ") +
         std::to_string(state.warnings) + (state.warnings == 1 ? " warning" : " warnings");
  return out;
}

bool progress_wanted(bool stderr_is_terminal, const char* ci_variable, bool no_progress) {
  return stderr_is_terminal && !no_progress && (ci_variable == nullptr || *ci_variable == '\0');
}

std::size_t columns_of(std::string_view text) {
  // Every byte but a UTF-8 continuation byte starts a character.
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

std::string fit_to_width(std::string_view line, std::size_t width) {
  if (width == 0)
    return std::string(line);
  std::size_t columns = 0;
  std::size_t at = 0;
  for (; at < line.size(); ++at) {
    // Continuation bytes are not counted, so the cut falls between characters. At width 80 the
    // loop stops at the first byte of the 80th character; at width 1 nothing is kept.
    if ((static_cast<unsigned char>(line[at]) & 0xC0) != 0x80 && ++columns > width - 1)
      break;
  }
  return std::string(line.substr(0, at));
}

ProgressTerminal standard_error_terminal() {
  ProgressTerminal terminal;
  terminal.fd = STDERR_FILENO;
  const char* term = std::getenv("TERM");
  terminal.dumb = term != nullptr && std::strcmp(term, "dumb") == 0;
  terminal.width = [] {
    winsize size{};
    return ::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 ? std::size_t{size.ws_col}
                                                          : std::size_t{0};
  };
  return terminal;
}

ProgressLine::ProgressLine(bool shown, ProgressTerminal terminal)
    : shown_(shown), terminal_(std::move(terminal)) {}

ProgressLine::~ProgressLine() {
  clear();
}

void ProgressLine::set_total(std::size_t total, bool final) {
  state_.total = total;
  state_.total_final = final;
}

void ProgressLine::found(std::size_t errors, std::size_t warnings) {
  state_.errors = errors;
  state_.warnings = warnings;
}

std::size_t ProgressLine::width() const {
  return terminal_.width ? terminal_.width() : 0;
}

void ProgressLine::write(const std::string& bytes) const {
  // A terminal that has gone (a closed session) refuses the bytes; the run goes on without them.
  for (std::size_t at = 0; at < bytes.size();) {
    // A write may accept part of the bytes, so at moves on by what was taken.
    const ssize_t n = ::write(terminal_.fd, bytes.data() + at, bytes.size() - at);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return;
    at += static_cast<std::size_t>(n);
  }
}

void ProgressLine::show(std::size_t done) {
  if (!shown_)
    return;
  state_.done = done;
  state_.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  // Asked once per redraw: the cut and the padding must use the same width, or columns - 1 - drawn
  // could wrap below zero.
  const std::size_t columns = width();
  const std::string line = fit_to_width(progress_line(state_), columns);
  const std::size_t drawn = columns_of(line);
  if (terminal_.dumb) {
    // Spaces over what a longer line before left, never past the last column but one.
    std::size_t blank = drawn_ > drawn ? drawn_ - drawn : 0;
    // Going from 60 columns to 50 needs 10 spaces, but a terminal 55 wide has room for 55 - 1 - 50
    // = 4.
    if (columns != 0)
      blank = std::min(blank, columns - 1 - drawn);
    write("\r" + line + std::string(blank, ' '));
  } else {
    write("\r\033[K" + line);
  }
  drawn_ = drawn;
}

void ProgressLine::clear() {
  // Nothing drawn means nothing to wipe, so a repeated call writes nothing.
  if (!shown_ || drawn_ == 0)
    return;
  if (terminal_.dumb) {
    const std::size_t columns = width();
    const std::size_t blank = columns == 0 ? drawn_ : std::min(drawn_, columns - 1);
    write("\r" + std::string(blank, ' ') + "\r");
  } else {
    write("\r\033[K");
  }
  drawn_ = 0;
}

}  // namespace check
