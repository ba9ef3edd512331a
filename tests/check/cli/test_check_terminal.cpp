// What the checker writes to a terminal and reads from one: the progress line fitted to the
// window, without escape sequences on a dumb terminal, and the numbers typed on the command line.

#include "check/report/progress.h"
#include "text/ascii.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

// An empty optional means the text was refused, which keeps a typed 0 apart from no number.
// Leading zeros are taken; a sign, space or line end refuses the whole text, and one more than
// 2^64 - 1 is refused, not wrapped.
TEST(TypedNumbers, AreDecimalDigitsAloneThatFit64Bits) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> value;
  };
  const Case cases[] = {
      {"0", 0},
      {"4", 4},
      {"007", 7},
      {"3600000", 3'600'000},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+4", std::nullopt},
      {"-1", std::nullopt},
      {"-0", std::nullopt},
      {" 4", std::nullopt},
      {"4 ", std::nullopt},
      {"4\n", std::nullopt},
      {"0x10", std::nullopt},
      {"1e3", std::nullopt},
      {"4.0", std::nullopt},
      {"4,000", std::nullopt},
      {"\xD9\xA4", std::nullopt},      // Arabic-Indic four
      {"\xEF\xBC\x94", std::nullopt},  // fullwidth four
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(text::ascii::decimal(c.text), c.value);
  }
}

// Each middle dot takes two bytes in UTF-8 but one column, so this line has 70 bytes and 67
// columns.
constexpr const char* LINE = "checked 120/5000 · 42.0 pages/s · 1m56s left · 3 errors, 7 warnings";

TEST(ProgressLine, IsCutToOneColumnLessThanTheTerminalNeverInsideACharacter) {
  ASSERT_EQ(check::columns_of(LINE), 67u);
  struct Case {
    std::size_t width;
    std::string fitted;
  };
  // Width 68 keeps all 67 columns and width 67 drops the last letter. Width 19 leaves 18 columns,
  // ending on the first dot; width 18 leaves 17, and both bytes of the dot go together.
  const std::vector<Case> cases = {
      {0, LINE},  // width unknown
      {200, LINE},
      {68, LINE},
      {67, "checked 120/5000 · 42.0 pages/s · 1m56s left · 3 errors, 7 warning"},
      {40, "checked 120/5000 · 42.0 pages/s · 1m56s"},
      {19, "checked 120/5000 ·"},
      {18, "checked 120/5000 "},
      {2, "c"},
      {1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.width);
    const std::string fitted = check::fit_to_width(LINE, c.width);
    EXPECT_EQ(fitted, c.fitted);
    // Width 0 leaves the line uncut, and no unsigned count is below 0.
    if (c.width > 0) {
      EXPECT_LT(check::columns_of(fitted), c.width);
    }
  }
}

// A pipe standing for the terminal: what the line writes is read back byte for byte.
class FakeTerminal {
 public:
  // The test itself holds the write end open, so a blocking read of an empty pipe in written()
  // would wait forever.
  FakeTerminal() {
    if (pipe(fds_) == 0)
      fcntl(fds_[0], F_SETFL, O_NONBLOCK);
  }
  ~FakeTerminal() {
    close(fds_[0]);
    close(fds_[1]);
  }
  // The callback reads width at each call, so a test can change it between redraws. It points to
  // this object, which must outlive the ProgressLine.
  check::ProgressTerminal terminal(bool dumb) {
    return {fds_[1], dumb, [this] { return width; }};
  }
  // What was written since the last call.
  std::string written() {
    std::string out;
    char buffer[4096];
    for (ssize_t n; (n = read(fds_[0], buffer, sizeof buffer)) > 0;)
      out.append(buffer, static_cast<std::size_t>(n));
    return out;
  }
  std::size_t width = 40;

 private:
  int fds_[2] = {-1, -1};
};

TEST(ProgressLine, RedrawsOverItselfFittedToTheWidthAtEachRedraw) {
  // The screen outlives the inner block, so what the line's destructor writes can still be read.
  FakeTerminal screen;
  {
    check::ProgressLine line(true, screen.terminal(false));
    line.set_total(5, true);
    line.found(3, 7);
    line.show(0);
    // ESC [ K erases from the cursor, which the carriage return has put in the first column. The
    // 34 columns of text fit the 39 that width 40 allows.
    EXPECT_EQ(screen.written(), "\r\033[Kchecked 0/5 · 3 errors, 7 warnings");
    // The window was made narrower: the next redraw wipes the line and fits the new width.
    screen.width = 20;
    line.show(0);
    EXPECT_EQ(screen.written(), "\r\033[Kchecked 0/5 · 3 err");
    line.clear();
    EXPECT_EQ(screen.written(), "\r\033[K");
    line.clear();
    EXPECT_EQ(screen.written(), "") << "nothing drawn, nothing to wipe";
    line.show(0);
    // Drains this drawing, so that the check after the block sees the destructor's bytes alone.
    screen.written();
  }
  EXPECT_EQ(screen.written(), "\r\033[K") << "the line is wiped when the run ends";
}

TEST(ProgressLine, OnADumbTerminalUsesCarriageReturnsAndSpacesOnly) {
  FakeTerminal screen;
  std::string all;
  {
    check::ProgressLine line(true, screen.terminal(true));
    line.set_total(5, true);
    line.found(1234, 5678);
    line.show(0);
    std::string bytes = screen.written();
    // The full text has 40 columns and width 40 allows 39, so the final letter is cut.
    EXPECT_EQ(bytes, "\rchecked 0/5 · 1234 errors, 5678 warning");
    all += bytes;
    // A shorter line is padded over what the longer one left.
    line.found(3, 7);
    line.show(0);
    bytes = screen.written();
    // 34 columns of text and 5 spaces cover the 39 columns drawn before.
    EXPECT_EQ(bytes, "\rchecked 0/5 · 3 errors, 7 warnings     ");
    all += bytes;
    // Never padded past the width, also when the window was made narrower.
    screen.width = 20;
    line.show(0);
    bytes = screen.written();
    EXPECT_EQ(bytes, "\rchecked 0/5 · 3 err");
    all += bytes;
    line.clear();
    bytes = screen.written();
    // Spaces overwrite the 19 columns, and the second carriage return puts the cursor back at the
    // start.
    EXPECT_EQ(bytes, "\r" + std::string(19, ' ') + "\r");
    all += bytes;
    // Leaves a drawn line for the destructor, whose wipe then takes part in the search for
    // escapes.
    line.show(0);
  }
  all += screen.written();
  EXPECT_EQ(all.find('\033'), std::string::npos);
}

TEST(ProgressLine, WritesNothingWhenNotShown) {
  FakeTerminal screen;
  {
    check::ProgressLine line(false, screen.terminal(false));
    line.set_total(5, true);
    line.show(1);
    line.clear();
  }
  EXPECT_EQ(screen.written(), "");
}

}  // namespace

TEST(Progress, LineSaysHowFarHowFastAndHowLong) {
  struct Case {
    const char* name;
    check::ProgressState state;
    std::string line;
  };
  // 100 pages in 10 s make 10 a second, so the 4900 left need 490 s, or 8m10s. From an hour up the
  // seconds are dropped: 49990 s reads 13h53m. With no page done there is no rate, and a total
  // still growing gets a plus and no time left.
  const std::vector<Case> cases = {
      {"nothing_done", {0, 5000, true, 0.5, 0, 0}, "checked 0/5000 · 0 errors, 0 warnings"},
      {"rate_and_left",
       {100, 5000, true, 10, 1, 2},
       "checked 100/5000 · 10.0 pages/s · 8m10s left · 1 error, 2 warnings"},
      {"hours",
       {10, 50000, true, 10, 3, 1},
       "checked 10/50000 · 1.0 pages/s · 13h53m left · 3 errors, 1 warning"},
      {"growing_total",
       {40, 120, false, 4, 0, 0},
       "checked 40/120+ · 10.0 pages/s · 0 errors, 0 warnings"},
      {"done", {8, 8, true, 2, 0, 5}, "checked 8/8 · 4.0 pages/s · 0s left · 0 errors, 5 warnings"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(check::progress_line(c.state), c.line);
  }
}

TEST(Progress, ShownOnlyOnATerminalOutsideCi) {
  struct Case {
    bool terminal;
    const char* ci;
    bool no_progress;
    bool shown;
  };
  // An empty CI variable counts like an unset one.
  const std::vector<Case> cases = {
      {true, nullptr, false, true},   {true, "", false, true},      {true, "true", false, false},
      {false, nullptr, false, false}, {true, nullptr, true, false}, {false, "1", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.terminal) + " " + (c.ci ? c.ci : "unset") + " " +
                 std::to_string(c.no_progress));
    EXPECT_EQ(check::progress_wanted(c.terminal, c.ci, c.no_progress), c.shown);
  }
}
