// quorvane-pilot-check run as a process, as a script or CI job runs it, against 127.0.0.1.

#include "quorvane_version.h"
#include "support/local_server.h"
#include "support/test_support.h"

#include <QImage>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

// Starts the checker as a child process against a local HTTP server and judges it by what a caller
// can observe: exit status, the two output streams and the PNG files it writes. A Site supplies
// the addresses, run_check turns one command line into an Outcome, and the tests compare that
// directly, parse it with json_lines or count pixels in the saved card. The Site has to stay alive
// during the run, because the child fetches from it. POSIX leaves the declaration of environ to
// the program; it is passed on so that the child inherits this environment.
extern char** environ;

using test_support::LocalServer;
using testing::HasSubstr;

namespace fs = std::filesystem;

namespace {

struct Outcome {
  // Stays -1 when the child could not be started or was ended by a signal; a real exit status is 0
  // to 255, so the two cannot be confused.
  int status = -1;
  std::string out;
  std::string err;
};

class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the six X's in place, so the pattern has to be a writable string and not
    // a literal.
    std::string pattern = (fs::temp_directory_path() / "qp-check-XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  ~TempDir() {
    // The overload with an error code does not throw for a file system error, which would end the
    // whole test program if it left a destructor.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Runs the checker with args; its output streams go to files so that no pipe can fill up.
Outcome run_check(const std::vector<std::string>& args) {
  // Lives to the end of the function, so both files are read into the Outcome before the directory
  // is removed.
  TempDir dir;
  const std::string out = (dir.path() / "out").string();
  const std::string err = (dir.path() / "err").string();
  // These actions are carried out in the child before the checker starts; the test's own
  // descriptors 1 and 2 stay as they are.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::string> all = {QP_CHECK_EXE};
  all.insert(all.end(), args.begin(), args.end());
  // The pointers lead into the strings of `all`, which must therefore not grow or change until the
  // spawn is done.
  std::vector<char*> argv;
  for (std::string& a : all)
    argv.push_back(a.data());
  // The argument list carries no count; the null pointer marks its end.
  argv.push_back(nullptr);
  pid_t pid = 0;
  Outcome run;
  // posix_spawn returns the error number itself, with 0 for success, and takes the path as given
  // without searching PATH.
  const int spawned = posix_spawn(&pid, QP_CHECK_EXE, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0)
    return run;
  int wait_status = 0;
  // Blocks until the child has ended, so the output files are complete when they are read.
  waitpid(pid, &wait_status, 0);
  run.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
  run.out = test_support::read_file(out);
  run.err = test_support::read_file(err);
  return run;
}

// Far from both card backgrounds, black and white, so that near() cannot take one for the other.
const QColor SERVED(200, 30, 40);

// A server with a page that has no problem (/good), one that has some (/flawed) and an address
// that answers 404 (/gone).
struct Site {
  // The server member is already constructed when this body runs. The handlers capture their
  // strings by value because the locals are gone before the first request arrives. No route is
  // added for /gone.
  Site() {
    const std::string image = test_support::solid_image(1200, 630, SERVED);
    server.route("/wide.png", [image](const httplib::Request&, httplib::Response& res) {
      res.set_content(image, "image/png");
    });
    // The image address is made absolute from base_url(), so that /good does not earn the
    // relative_og_image problem.
    const std::string good =
        "<meta property=\"og:title\" content=\"Good page\">"
        "<meta property=\"og:description\" content=\"About it\">"
        "<meta property=\"og:image\" content=\"" +
        server.base_url() + "/wide.png\">";
    server.route("/good", [good](const httplib::Request&, httplib::Response& res) {
      res.set_content(good, "text/html; charset=utf-8");
    });
    server.route("/flawed", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("<title>Only a title</title>", "text/html; charset=utf-8");
    });
  }
  std::string url(const std::string& path) const { return server.base_url() + path; }
  LocalServer server;
};

std::vector<nlohmann::json> json_lines(const std::string& out) {
  std::vector<nlohmann::json> lines;
  std::istringstream in(out);
  // A newline at the end yields no extra empty line. An empty line elsewhere, or text that is not
  // JSON, makes parse throw and so fails the test.
  for (std::string line; std::getline(in, line);)
    lines.push_back(nlohmann::json::parse(line));
  return lines;
}

// Allows a difference of 2 in each channel: against SERVED, red may be 198 to 202, green 28 to 32
// and blue 38 to 42.
bool near(QRgb pixel, QColor colour) {
  return std::abs(qRed(pixel) - colour.red()) <= 2 &&
         std::abs(qGreen(pixel) - colour.green()) <= 2 &&
         std::abs(qBlue(pixel) - colour.blue()) <= 2;
}

// Counts matches anywhere in the row, so a full count also means that no gap lies between them.
int count_in_row(const QImage& image, int y, QColor colour) {
  int n = 0;
  for (int x = 0; x < image.width(); ++x)
    n += near(image.pixel(x, y), colour) ? 1 : 0;
  return n;
}

int count_in_column(const QImage& image, int x, QColor colour) {
  int n = 0;
  for (int y = 0; y < image.height(); ++y)
    n += near(image.pixel(x, y), colour) ? 1 : 0;
  return n;
}

}  // namespace

TEST(CheckCli, UsageErrorsGive64AndPrintNothingOnStandardOutput) {
  // In order: no address at all, an option without an address, an unknown option, --card without
  // its value, --card with an empty value, --light without --card, and a blank address.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"--json"},
      {"--bogus", "http://127.0.0.1/"},
      {"--card"},
      {"--card=", "http://127.0.0.1/"},
      {"--light", "http://127.0.0.1/"},
      {"  "},
  };
  for (const auto& args : cases) {
    const Outcome run = run_check(args);
    EXPECT_EQ(run.status, 64) << testing::PrintToString(args);
    // A script that reads standard output must not mistake the usage message for a report.
    EXPECT_EQ(run.out, "");
    EXPECT_THAT(run.err, HasSubstr("--help"));
  }
}

TEST(CheckCli, HelpAndVersion) {
  const Outcome version = run_check({"--version"});
  EXPECT_EQ(version.status, 0);
  // The literals are joined by the compiler, so QP_VERSION has to be a string literal.
  EXPECT_EQ(version.out, "quorvane-pilot-check " QP_VERSION "\n");

  // Help wins over the address that follows, which otherwise would have a say in the exit status.
  const Outcome help = run_check({"--help", "http://127.0.0.1/never-fetched"});
  EXPECT_EQ(help.status, 0);
  // The list is kept by hand: a new option or problem code is only covered once it is added here.
  for (const char* needle :
       {"--json", "--card FILE", "FILE-1.png", "--light", "image_status", "page_unreachable",
        "no_og_title", "no_og_image", "relative_og_image", "image_unloadable", "image_too_small",
        "image_too_large", "image_aspect_ratio", "og_after_first_mb", "og_url_mismatch", "64"})
    EXPECT_THAT(help.out, HasSubstr(needle));
}

TEST(CheckCli, ExitStatusSaysWhetherPagesAreFineFlawedOrUnreachable) {
  Site site;
  EXPECT_EQ(run_check({site.url("/good")}).status, 0);
  EXPECT_EQ(run_check({site.url("/good"), site.url("/flawed")}).status, 1);
  // The worst page decides. The unreachable one stands in the middle, so neither the first nor the
  // last result alone could give 2.
  EXPECT_EQ(run_check({site.url("/flawed"), site.url("/gone"), site.url("/good")}).status, 2);
  // After "--" the argument is an address. One without a scheme counts as a page that cannot be
  // reached, 2, and not as a usage error, 64.
  EXPECT_EQ(run_check({"--", "no-scheme.example"}).status, 2);
}

TEST(CheckCli, JsonGivesOneParsableObjectPerAddressInOrder) {
  Site site;
  const Outcome run =
      run_check({"--json", site.url("/good"), site.url("/flawed"), site.url("/gone")});
  EXPECT_EQ(run.status, 2);
  // The child's standard error is a file here, never a terminal.
  EXPECT_THAT(run.err, testing::Not(HasSubstr("checking"))) << "no progress unless a terminal";
  const std::vector<nlohmann::json> lines = json_lines(run.out);
  // Stops the test when a line is missing, because the checks below index all three.
  ASSERT_EQ(lines.size(), 3u);

  EXPECT_EQ(lines[0]["title"], "Good page");
  EXPECT_EQ(lines[0]["description"], "About it");
  EXPECT_EQ(lines[0]["image"], site.url("/wide.png"));
  EXPECT_EQ(lines[0]["url"], site.url("/good"));
  EXPECT_EQ(lines[0]["requested_url"], site.url("/good"));
  EXPECT_EQ(lines[0]["image_status"]["state"], "loaded");
  EXPECT_EQ(lines[0]["image_status"]["width"], 1200);
  EXPECT_EQ(lines[0]["image_status"]["height"], 630);
  // A page without problems still has the member, as an empty array, while its error is null.
  EXPECT_EQ(lines[0]["problems"], nlohmann::json::array());
  EXPECT_TRUE(lines[0]["error"].is_null());

  EXPECT_EQ(lines[1]["title"], "Only a title");
  std::vector<std::string> codes;
  for (const auto& problem : lines[1]["problems"])
    codes.push_back(problem["code"]);
  // ElementsAre wants exactly these codes in this order; the missing og:description of /flawed
  // earns none.
  EXPECT_THAT(codes, testing::ElementsAre("no_og_title", "no_og_image"));
  EXPECT_EQ(lines[1]["image_status"]["state"], "none");

  EXPECT_THAT(lines[2]["error"].get<std::string>(), HasSubstr("404"));
  EXPECT_EQ(lines[2]["problems"][0]["code"], "page_unreachable");
}

TEST(CheckCli, TextReportNamesTheRecordTheImageAndTheProblems) {
  Site site;
  const Outcome run = run_check({site.url("/good"), site.url("/flawed")});
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.out, HasSubstr("title:       Good page\n"));
  EXPECT_THAT(run.out, HasSubstr("loaded, 1200x630 pixels"));
  EXPECT_THAT(run.out, HasSubstr("no_og_image: "));
}

TEST(CheckCli, CardIsTheWindowsCardWithTheImageAt640InTheChosenTheme) {
  Site site;
  TempDir dir;
  const std::string dark = (dir.path() / "dark.png").string();
  const std::string light = (dir.path() / "light.png").string();
  // The two runs also cover both spellings, "--card FILE" and "--card=FILE", and show that dark is
  // the theme without --light.
  const Outcome dark_run = run_check({"--json", "--card", dark, site.url("/good")});
  const Outcome light_run = run_check({"--light", "--card=" + light, site.url("/good")});
  ASSERT_EQ(dark_run.status, 0) << dark_run.err;
  ASSERT_EQ(light_run.status, 0) << light_run.err;
  EXPECT_EQ(json_lines(dark_run.out).at(0)["card"], dark);

  for (const auto& [file, background] :
       {std::pair{dark, QColor(0, 0, 0)}, std::pair{light, QColor(255, 255, 255)}}) {
    SCOPED_TRACE(file);
    const QImage card(QString::fromStdString(file));
    ASSERT_FALSE(card.isNull());
    // Leaves at least 21 rows below the image, so that the body pixels read further down exist.
    ASSERT_GT(card.height(), 334 + 20);
    // The image area: 640 x 334 pixels of the served colour, centred in the card.
    EXPECT_EQ(count_in_row(card, 167, SERVED), 640);
    // Scaled to 640 wide, 1200x630 would be 336 high; the image area shows 334 rows, and the
    // colour has to fill them without a band.
    EXPECT_EQ(count_in_column(card, card.width() / 2, SERVED), 334);
    // The body below the image, inside the 1-pixel border, is the theme's background.
    EXPECT_TRUE(near(card.pixel(3, card.height() - 3), background));
    // With the pixel before it this samples two opposite corners of the body: bottom left and top
    // right.
    EXPECT_TRUE(near(card.pixel(card.width() - 4, 334 + 4), background));
  }
}

TEST(CheckCli, SeveralCardsAreNumberedByAddressAndFailuresAreReported) {
  Site site;
  TempDir dir;
  const fs::path file = dir.path() / "card.png";
  // The number is the address's position on the command line, not a running count of cards: the
  // second page fails, so 1 and 3 are written and 2 is left out. A flawed page still gets its
  // card.
  const Outcome run = run_check(
      {"--card", file.string(), site.url("/good"), site.url("/gone"), site.url("/flawed")});
  EXPECT_EQ(run.status, 2);
  EXPECT_TRUE(fs::exists(dir.path() / "card-1.png"));
  EXPECT_FALSE(fs::exists(dir.path() / "card-2.png")) << "an unreachable page has no card";
  EXPECT_TRUE(fs::exists(dir.path() / "card-3.png"));
  EXPECT_FALSE(fs::exists(file));

  // The directory "missing" is not created on demand. The write failure's status replaces the 1
  // that /flawed alone would give.
  const Outcome unwritable =
      run_check({"--card", (dir.path() / "missing" / "card.png").string(), site.url("/flawed")});
  EXPECT_EQ(unwritable.status, 73);
  EXPECT_THAT(unwritable.err, HasSubstr("cannot write the card"));
}
