/*
 * Starts a child process with its output redirected to files, then reaps it and reads those files
 * back. The constructor spawns, out_so_far() may look at the output meanwhile, and wait() blocks
 * until the exit before it reads. run_checker does both steps in a temporary folder.
 */
#include "support/checker_process.h"

#include "support/test_support.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <sstream>

extern char** environ;

namespace test_support {

StartedChecker::StartedChecker(const std::string& exe, const std::vector<std::string>& args,
                               const std::filesystem::path& folder, const std::string& name,
                               const CheckerStreams& streams)
    : out_(streams.out_path.value_or((folder / (name + ".out")).string())),
      err_(folder / (name + ".err")),
      out_kept_(!streams.out_path && streams.out_fd < 0) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::string in = (folder / (name + ".in")).string();
  if (streams.input) {
    write_file(in, *streams.input);
    posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
  }
  // A descriptor wins over out_path when both are given.
  if (streams.out_fd >= 0)
    posix_spawn_file_actions_adddup2(&actions, streams.out_fd, 1);
  else
    posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::string> all = {exe};
  all.insert(all.end(), args.begin(), args.end());
  // argv points into the strings of all, so all must stay unchanged until posix_spawn returns.
  std::vector<char*> argv;
  for (std::string& a : all)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  // posix_spawn returns an error number, not -1. Resetting pid_ makes wait() skip waitpid and
  // report status -1.
  if (posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv.data(), environ) != 0)
    pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
}

std::string StartedChecker::out_so_far() const {
  return read_file(out_);
}

CheckerRun StartedChecker::wait() {
  CheckerRun run;
  int wait_status = 0;
  // A child ended by a signal has no exit status and also gives -1.
  if (pid_ > 0 && waitpid(pid_, &wait_status, 0) == pid_)
    run.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
  // Forgets the reaped pid, which the system may reuse, so a second call cannot wait on another
  // process.
  pid_ = -1;
  if (out_kept_)
    run.out = read_file(out_);
  run.err = read_file(err_);
  return run;
}

CheckerRun run_checker(const std::string& exe, const std::vector<std::string>& args,
                       const CheckerStreams& streams) {
  // Outlives the checker in the next statement, whose wait() reads the files into strings before
  // the folder object is destroyed.
  TempDir dir;
  return StartedChecker(exe, args, dir.path(), "run", streams).wait();
}

std::vector<nlohmann::json> json_lines(const std::string& out) {
  std::vector<nlohmann::json> lines;
  std::istringstream in(out);
  // A blank or malformed line makes parse throw.
  for (std::string line; std::getline(in, line);)
    lines.push_back(nlohmann::json::parse(line));
  return lines;
}

}  // namespace test_support
