#pragma once
// The checker run as a process, as a user or a CI job runs it: its standard streams go to files
// (so that no pipe can fill up), and its JSON lines are read back.

#include <nlohmann/json.hpp>

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace test_support {

struct CheckerRun {
  int status = -1;  // the exit status; -1 when it did not start or did not exit
  std::string out;
  std::string err;
};

// How the checker's standard streams are connected, beyond the defaults.
struct CheckerStreams {
  std::optional<std::string> input;     // text for standard input (else inherited)
  std::optional<std::string> out_path;  // a file to write standard output to (e.g. /dev/full)
  int out_fd = -1;                      // or a descriptor, e.g. a pipe's write end
};

// The checker exe started with args, its standard output and error in files of folder named
// after name; wait() collects them.
class StartedChecker {
 public:
  StartedChecker(const std::string& exe, const std::vector<std::string>& args,
                 const std::filesystem::path& folder, const std::string& name,
                 const CheckerStreams& streams = {});
  pid_t pid() const { return pid_; }
  std::string out_so_far() const;
  // Waits for the exit and reads what the streams received (standard output only when it went
  // to the folder's file).
  CheckerRun wait();

 private:
  std::filesystem::path out_, err_;
  bool out_kept_ = true;
  pid_t pid_ = -1;
};

// Runs exe with args to its end.
CheckerRun run_checker(const std::string& exe, const std::vector<std::string>& args,
                       const CheckerStreams& streams = {});

// One JSON value per line of out.
std::vector<nlohmann::json> json_lines(const std::string& out);

}  // namespace test_support
