#include "check/report/progress.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include <unistd.h>

namespace check {

namespace {

std::string duration_text(double seconds) {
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

ProgressLine::ProgressLine(bool shown) : shown_(shown) {}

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

void ProgressLine::show(std::size_t done) {
  if (!shown_)
    return;
  state_.done = done;
  state_.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  std::fprintf(stderr, "\r\033[K%s", progress_line(state_).c_str());
  std::fflush(stderr);
}

void ProgressLine::clear() {
  if (!shown_)
    return;
  std::fputs("\r\033[K", stderr);
  std::fflush(stderr);
}

}  // namespace check
