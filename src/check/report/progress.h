#pragma once
// The progress line a long run shows on a terminal: how far, how fast, how long still, and what
// was found so far. Never on a pipe or in CI, where it would only fill logs.

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace check {

struct ProgressState {
  std::size_t done = 0;
  std::size_t total = 0;    // addresses known so far
  bool total_final = true;  // false while a sitemap is still being read
  double seconds = 0;       // since the run began
  std::size_t errors = 0;   // found so far
  std::size_t warnings = 0;
};

// "checked 120/5000 · 42.0 pages/s · 1m56s left · 3 errors, 7 warnings"; the total as "5000+"
// while it may still grow, and no rate or time left before the first page is done.
std::string progress_line(const ProgressState& state);

// Whether to show the line: only when standard error is a terminal, no CI variable is set and
// --no-progress was not given.
bool progress_wanted(bool stderr_is_terminal, const char* ci_variable, bool no_progress);

// The columns text takes on a terminal: one for each character (each UTF-8 sequence).
std::size_t columns_of(std::string_view text);

// line cut so that it never wraps on a terminal `width` columns wide: to width - 1 characters at
// most, since some terminals wrap as soon as their last column is written. Whole when the width
// is not known (0).
std::string fit_to_width(std::string_view line, std::size_t width);

// Where the progress line is drawn and how.
struct ProgressTerminal {
  int fd = 2;
  // TERM=dumb: the line is redrawn after a carriage return and padded with spaces over a longer
  // one before it, with no escape sequence at all.
  bool dumb = false;
  // The terminal's width in columns now, 0 when not known; asked at every redraw, so that a
  // window made narrower never gets a wrapped line.
  std::function<std::size_t()> width;
};

// Standard error, as TERM describes it, its width asked of the terminal (TIOCGWINSZ).
ProgressTerminal standard_error_terminal();

// Draws progress_line on a terminal when shown, over and over on one line, fitted to its width.
class ProgressLine {
 public:
  explicit ProgressLine(bool shown, ProgressTerminal terminal = standard_error_terminal());
  ~ProgressLine();
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  void set_total(std::size_t total, bool final);
  void found(std::size_t errors, std::size_t warnings);
  void show(std::size_t done);
  // Wipes the line before a report is written, which may go to the same terminal.
  void clear();

 private:
  std::size_t width() const;
  void write(const std::string& bytes) const;

  bool shown_;
  ProgressTerminal terminal_;
  std::size_t drawn_ = 0;  // columns of the line on the terminal now
  ProgressState state_;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

}  // namespace check
