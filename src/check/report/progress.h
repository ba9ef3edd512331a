#pragma once
// The progress line a long run shows on a terminal: how far, how fast, how long still, and what
// was found so far. Never on a pipe or in CI, where it would only fill logs.

#include <chrono>
#include <cstddef>
#include <string>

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

// Draws progress_line on standard error when shown, over and over on one line.
class ProgressLine {
 public:
  explicit ProgressLine(bool shown);
  ~ProgressLine();
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  void set_total(std::size_t total, bool final);
  void found(std::size_t errors, std::size_t warnings);
  void show(std::size_t done);
  // Wipes the line before a report is written, which may go to the same terminal.
  void clear();

 private:
  bool shown_;
  ProgressState state_;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

}  // namespace check
