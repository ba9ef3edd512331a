#pragma once
// Writing a file whole or not at all: the one policy of every file this program writes (the
// settings, the reports, the cards, the step summary).
//
// A regular file (or a path where none is yet) is written to a temporary file beside it (same
// folder, a unique name made with O_EXCL), every byte checked, flushed and synced, given the old
// file's mode, owner and group (a new file gets 0666 less the umask), and renamed over it; the
// folder is synced after. A full disk or any failed write shows before the rename, so the old
// file keeps its content; on any failure the temporary file is removed. A symbolic link is
// followed to the file it leads to (even a dangling one), which is replaced; the link stays.
//
// Anything else (a character device such as /dev/null, a FIFO, a shell's >(...) /dev/fd/N) is
// written in place and never replaced: there is nothing to keep whole, and replacing /dev/null
// as root would break the system.
//
// A file that others add to as well (a CI job's step summary, which several checkers of one job
// may write at once) is added to in place under an exclusive lock: what one writer adds lands
// whole after what the others added, and an addition that fails or is abandoned is cut off
// again, so the file keeps exactly what it had.

#include <string>
#include <string_view>

namespace base {

// Writes bytes as the whole content of path. Returns 0, or the errno of what failed.
[[nodiscard]] int write_file_whole(const std::string& path, std::string_view bytes);

// The file at the end of path's symbolic links (path itself when it is none; the link's target
// when that does not exist yet): what a write of path replaces. Sets *error (ELOOP, or what
// reading a link gave) and returns path when the links cannot be followed.
std::string link_target(const std::string& path, int* error);

// The same policy for a file written piece by piece (a report that grows with each page).
class WholeFile {
 public:
  // empty: the file gets only what is written; after_old_content: what is written is added to
  // the file's old content in place, under the lock (a file other programs add to as well).
  enum class Start { empty, after_old_content };

  WholeFile() = default;
  // Without commit(), the temporary file is removed and the old file stays as it was.
  ~WholeFile();
  WholeFile(const WholeFile&) = delete;
  WholeFile& operator=(const WholeFile&) = delete;

  // Begins writing path. Returns 0, or the errno of what failed (nothing is left behind).
  [[nodiscard]] int open(const std::string& path, Start start = Start::empty);
  // Returns 0, or the errno of the failed write.
  [[nodiscard]] int write(std::string_view bytes);
  // Makes the new content durable and puts it in place. Returns 0, or the errno of what failed
  // (then the old file is as it was).
  [[nodiscard]] int commit();

  // True when path is written in place (it is no regular file).
  bool in_place() const { return in_place_; }

 private:
  void abandon();
  int open_to_add(const std::string& path);

  int fd_ = -1;
  bool in_place_ = false;
  bool adding_ = false;  // added to in place, under the lock
  long long kept_ = 0;   // the size the file had before this writer's addition
  std::string target_;   // the file replaced at commit
  std::string temp_;     // the temporary file beside it
};

}  // namespace base
