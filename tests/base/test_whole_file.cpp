// Writing a file whole or not at all, on real files in a temporary folder: the old file's mode,
// owner and group kept, a new one's from the umask, links followed, devices and pipes written in
// place, and a full disk or a folder that cannot be written leaving the old file and nothing else.
#include "base/whole_file.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

namespace {

constexpr uid_t NOBODY = 65534;

std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

struct stat status_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st;
}

// Runs work in a child process, optionally as "nobody" and with a file size limit (a full disk:
// writes past it fail with EFBIG instead of killing the process), and gives what work returned.
int in_child(const std::function<int()>& work, bool as_nobody, rlim_t file_size_limit) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (as_nobody && (::setgid(NOBODY) != 0 || ::setuid(NOBODY) != 0))
      ::_exit(255);
    if (file_size_limit != RLIM_INFINITY) {
      std::signal(SIGXFSZ, SIG_IGN);
      const rlimit limit{file_size_limit, file_size_limit};
      if (::setrlimit(RLIMIT_FSIZE, &limit) != 0)
        ::_exit(254);
    }
    ::_exit(work());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(WholeFile, ModeComesFromTheOldFileOrElseFromTheUmask) {
  const struct {
    const char* name;
    mode_t umask;
    std::optional<mode_t> old_mode;  // none: a new file
    mode_t mode;
  } cases[] = {
      {"new_with_umask_027", 027, std::nullopt, 0640},
      {"new_with_umask_022", 022, std::nullopt, 0644},
      {"new_with_umask_0", 0, std::nullopt, 0666},
      {"private_old_file", 022, 0600, 0600},
      {"shared_old_file_under_a_strict_umask", 077, 0664, 0664},
      {"executable_old_file", 022, 0751, 0751},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = (dir.path() / c.name).string();
    if (c.old_mode) {
      write_file(path, "old");
      ASSERT_EQ(::chmod(path.c_str(), *c.old_mode), 0);
    }
    const mode_t before = ::umask(c.umask);
    const int error = base::write_file_whole(path, "new content");
    ::umask(before);
    ASSERT_EQ(error, 0) << std::strerror(error);
    EXPECT_EQ(read_file(path), "new content");
    EXPECT_EQ(status_of(path).st_mode & 07777, c.mode);
  }
  // Nothing but the files themselves is left.
  EXPECT_EQ(entries(dir.path()).size(), std::size(cases));
}

TEST(WholeFile, OwnerAndGroupOfTheOldFileAreKept) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "only root can give a file to another owner and group";
  TempDir dir;
  const group* nogroup = ::getgrnam("nogroup");
  const gid_t other = nogroup ? nogroup->gr_gid : NOBODY;
  const std::string path = (dir.path() / "report.txt").string();
  write_file(path, "old");
  ASSERT_EQ(::chown(path.c_str(), NOBODY, other), 0);
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  ASSERT_EQ(base::write_file_whole(path, "new"), 0);
  const struct stat st = status_of(path);
  EXPECT_EQ(st.st_uid, NOBODY);
  EXPECT_EQ(st.st_gid, other);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(read_file(path), "new");
}

TEST(WholeFile, ALinkIsFollowedAndKept) {
  TempDir dir;
  fs::create_directory(dir.path() / "real");
  const fs::path real = dir.path() / "real" / "config.json";
  write_file(real, "old");
  ASSERT_EQ(::chmod(real.c_str(), 0600), 0);
  const struct {
    const char* name;
    fs::path link_to;  // what the link holds
    fs::path written;  // the file that gets the bytes
  } cases[] = {
      {"relative", "real/config.json", real},
      {"absolute", real, real},
      {"to_a_link", "relative", real},
      {"dangling", "real/new.json", dir.path() / "real" / "new.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path link = dir.path() / c.name;
    fs::create_symlink(c.link_to, link);
    ASSERT_EQ(base::write_file_whole(link.string(), c.name), 0);
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(read_file(c.written), c.name);
  }
  EXPECT_EQ(status_of(real.string()).st_mode & 07777, 0600u);
  EXPECT_EQ(entries(dir.path() / "real"), (std::vector<std::string>{"config.json", "new.json"}));

  fs::create_symlink("loop", dir.path() / "loop");
  EXPECT_EQ(base::write_file_whole((dir.path() / "loop").string(), "x"), ELOOP);
}

TEST(WholeFile, ADeviceIsWrittenInPlaceNeverReplaced) {
  const struct stat before = status_of("/dev/null");
  ASSERT_TRUE(S_ISCHR(before.st_mode));
  ASSERT_EQ(base::write_file_whole("/dev/null", "into nothing"), 0);
  const struct stat after = status_of("/dev/null");
  EXPECT_TRUE(S_ISCHR(after.st_mode));
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_rdev, before.st_rdev);
  EXPECT_EQ(after.st_mode, before.st_mode);
  // A full device's failure shows.
  EXPECT_EQ(base::write_file_whole("/dev/full", "x"), ENOSPC);
}

TEST(WholeFile, APipeGetsTheBytesAndStaysAPipe) {
  TempDir dir;
  const std::string fifo = (dir.path() / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string bytes(200000, 'p');  // more than a pipe holds at once
  std::string received;
  std::thread reader([&] { received = read_file(fifo); });
  const int error = base::write_file_whole(fifo, bytes);
  reader.join();
  EXPECT_EQ(error, 0);
  EXPECT_EQ(received, bytes);
  EXPECT_TRUE(S_ISFIFO(status_of(fifo).st_mode));
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"fifo"});

  // Added to, the same: in place.
  std::thread second([&] { received = read_file(fifo); });
  {
    base::WholeFile file;
    ASSERT_EQ(file.open(fifo, base::WholeFile::Start::after_old_content), 0);
    EXPECT_TRUE(file.in_place());
    EXPECT_EQ(file.write("more"), 0);
    EXPECT_EQ(file.commit(), 0);
  }
  second.join();
  EXPECT_EQ(received, "more");
}

TEST(WholeFile, AFullDiskFailsBeforeTheOldFileIsTouched) {
  TempDir dir;
  const std::string path = (dir.path() / "report.xml").string();
  write_file(path, "the old report");
  const std::string bytes(64 * 1024, 'x');
  // Over the limit at the first write, and part-way through.
  for (const rlim_t limit : {rlim_t{0}, rlim_t{4096}, rlim_t{64 * 1024 - 1}}) {
    SCOPED_TRACE(limit);
    const int error = in_child([&] { return base::write_file_whole(path, bytes); },
                               /*as_nobody=*/false, limit);
    EXPECT_EQ(error, EFBIG);
    EXPECT_EQ(read_file(path), "the old report");
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"report.xml"});
  }
  // The streaming form, failing on a later write.
  const int error = in_child(
      [&] {
        base::WholeFile file;
        if (const int e = file.open(path))
          return e;
        for (int i = 0; i < 4; ++i)
          if (const int e = file.write(bytes))
            return e;
        return file.commit();
      },
      false, 100000);
  EXPECT_EQ(error, EFBIG);
  EXPECT_EQ(read_file(path), "the old report");
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"report.xml"});
}

TEST(WholeFile, AFolderThatCannotBeWrittenFailsCleanly) {
  TempDir dir;
  const fs::path folder = dir.path() / "locked";
  fs::create_directory(folder);
  const std::string path = (folder / "cards.png").string();
  write_file(path, "old");
  ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
  // Root ignores permission bits: then the write runs as nobody, who may read the folder only.
  const bool as_nobody = ::geteuid() == 0;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(folder.c_str(), as_nobody ? 0755 : 0555), 0);
  const int error =
      in_child([&] { return base::write_file_whole(path, "new"); }, as_nobody, RLIM_INFINITY);
  ::chmod(folder.c_str(), 0755);
  EXPECT_EQ(error, EACCES);
  EXPECT_EQ(read_file(path), "old");
  EXPECT_EQ(entries(folder), std::vector<std::string>{"cards.png"});

  // A folder named as the file: nothing is made.
  EXPECT_EQ(base::write_file_whole(folder.string(), "x"), EISDIR);
  EXPECT_EQ(base::write_file_whole((folder / "none" / "x").string(), "x"), ENOENT);
  EXPECT_EQ(entries(folder), std::vector<std::string>{"cards.png"});
}

TEST(WholeFile, StreamingKeepsTheOldFileUntilCommit) {
  TempDir dir;
  const std::string path = (dir.path() / "report.md").string();
  write_file(path, "earlier\n");
  {
    base::WholeFile abandoned;
    ASSERT_EQ(abandoned.open(path), 0);
    EXPECT_EQ(abandoned.write("never seen"), 0);
    EXPECT_EQ(read_file(path), "earlier\n");
  }
  EXPECT_EQ(read_file(path), "earlier\n");
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"report.md"});
}

// A step summary is added to by every step of a job, and by several checkers of one step at
// once: each addition lands whole after the others, keeps the file's mode, and one that is
// abandoned is cut off again.
TEST(WholeFile, AdditionsLandWholeOneAfterAnother) {
  TempDir dir;
  const std::string path = (dir.path() / "summary.md").string();
  write_file(path, "earlier step\n");
  ASSERT_EQ(::chmod(path.c_str(), 0604), 0);
  {
    base::WholeFile abandoned;
    ASSERT_EQ(abandoned.open(path, base::WholeFile::Start::after_old_content), 0);
    EXPECT_EQ(abandoned.write("half an addi"), 0);
  }
  EXPECT_EQ(read_file(path), "earlier step\n");

  base::WholeFile first;
  ASSERT_EQ(first.open(path, base::WholeFile::Start::after_old_content), 0);
  EXPECT_FALSE(first.in_place());
  EXPECT_EQ(first.write("## first "), 0);
  // A second writer of the same file waits for the first to finish its addition.
  std::thread second([&] {
    base::WholeFile file;
    EXPECT_EQ(file.open(path, base::WholeFile::Start::after_old_content), 0);
    EXPECT_EQ(file.write("## second\n"), 0);
    EXPECT_EQ(file.commit(), 0);
  });
  EXPECT_EQ(first.write("part\n"), 0);
  EXPECT_EQ(first.commit(), 0);
  second.join();
  EXPECT_EQ(read_file(path), "earlier step\n## first part\n## second\n");
  EXPECT_EQ(status_of(path).st_mode & 07777, 0604u);
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"summary.md"});

  // A new file added to is just what was written, with the permissions the umask leaves.
  const std::string fresh = (dir.path() / "new.md").string();
  const mode_t old_mask = ::umask(027);
  base::WholeFile file;
  const int opened = file.open(fresh, base::WholeFile::Start::after_old_content);
  ::umask(old_mask);
  ASSERT_EQ(opened, 0);
  EXPECT_EQ(file.write("first"), 0);
  EXPECT_EQ(file.commit(), 0);
  EXPECT_EQ(read_file(fresh), "first");
  EXPECT_EQ(status_of(fresh).st_mode & 07777, 0640u);
}

}  // namespace
