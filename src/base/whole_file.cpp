#include "base/whole_file.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace base {

namespace {

// Writes all of bytes to fd. Returns 0 or the errno of the failure; a file size limit or a full
// disk shows here as EFBIG or ENOSPC, however few bytes the last write took.
int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return errno;
    }
    if (n == 0)
      return EIO;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

std::string folder_of(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos)
    return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string name_of(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A name no other writer picks: the process, a counter of this process and the clock. Kept short
// enough that a target whose own name nears the file system's limit still gets one.
std::string temporary_name(const std::string& target, int attempt) {
  static std::atomic<unsigned long> counter{0};
  constexpr std::size_t KEPT_OF_NAME = 100;
  const auto stamp =
      static_cast<unsigned long long>(std::chrono::steady_clock::now().time_since_epoch().count());
  const std::string folder = folder_of(target);
  std::string name = name_of(target).substr(0, KEPT_OF_NAME);
  char suffix[96];
  std::snprintf(suffix, sizeof suffix, ".tmp-%ld-%lu-%llx-%d", static_cast<long>(::getpid()),
                counter.fetch_add(1), stamp, attempt);
  return (target.find('/') == std::string::npos ? std::string() : folder + "/") + "." + name +
         suffix;
}

// Gives the temporary file the old file's owner and group where this process may, then its
// mode (after the owner: changing it clears the set-user-ID and set-group-ID bits).
int take_over(int fd, const struct stat& old) {
  struct stat now {};
  if (::fstat(fd, &now) != 0)
    return errno;
  if (now.st_uid != old.st_uid || now.st_gid != old.st_gid) {
    // Only root may give a file away; anyone may pass it to a group of their own.
    if (::fchown(fd, old.st_uid, old.st_gid) != 0 && now.st_gid != old.st_gid)
      (void)::fchown(fd, static_cast<uid_t>(-1), old.st_gid);
  }
  return ::fchmod(fd, old.st_mode & 07777) == 0 ? 0 : errno;
}

}  // namespace

std::string link_target(const std::string& path, int* error) {
  constexpr int MAX_HOPS = 40;  // as the kernel's own limit
  std::string at = path;
  for (int hop = 0; hop < MAX_HOPS; ++hop) {
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
      return at;
    std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
    ssize_t n;
    while ((n = ::readlink(at.c_str(), target.data(), target.size())) >= 0 &&
           static_cast<std::size_t>(n) == target.size())
      target.resize(target.size() * 2);
    if (n < 0) {
      *error = errno;
      return path;
    }
    target.resize(static_cast<std::size_t>(n));
    at = target.front() == '/' || at.find('/') == std::string::npos ? target
                                                                    : folder_of(at) + "/" + target;
  }
  *error = ELOOP;
  return path;
}

int write_file_whole(const std::string& path, std::string_view bytes) {
  WholeFile file;
  if (const int error = file.open(path))
    return error;
  if (const int error = file.write(bytes))
    return error;
  return file.commit();
}

WholeFile::~WholeFile() {
  abandon();
}

void WholeFile::abandon() {
  // An addition that did not complete is cut off again, under the lock still held.
  if (fd_ >= 0 && adding_)
    (void)::ftruncate(fd_, static_cast<off_t>(kept_));
  if (fd_ >= 0)
    ::close(fd_);
  fd_ = -1;
  adding_ = false;
  if (!temp_.empty())
    ::unlink(temp_.c_str());
  temp_.clear();
}

int WholeFile::open(const std::string& path, Start start) {
  abandon();
  in_place_ = false;
  // What the path reaches, through any links: a device or a pipe is written where it is (its
  // /dev/fd/N link names no file that could be replaced).
  struct stat reached {};
  const bool exists = ::stat(path.c_str(), &reached) == 0;
  if (!exists && errno != ENOENT)
    return errno;
  if (exists && S_ISDIR(reached.st_mode))
    return EISDIR;
  if (exists && !S_ISREG(reached.st_mode)) {
    const int flags =
        O_WRONLY | O_CLOEXEC | O_NOCTTY | (start == Start::empty ? O_TRUNC : O_APPEND);
    fd_ = ::open(path.c_str(), flags);
    if (fd_ < 0)
      return errno;
    in_place_ = true;
    return 0;
  }

  if (start == Start::after_old_content)
    return open_to_add(path);

  int link_error = 0;
  target_ = link_target(path, &link_error);
  if (link_error != 0)
    return link_error;
  for (int attempt = 0; fd_ < 0; ++attempt) {
    temp_ = temporary_name(target_, attempt);
    // 0666: a new file gets the permissions the user's umask leaves, as any file they make.
    fd_ = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd_ < 0 && (errno != EEXIST || attempt == 100)) {
      const int error = errno;
      temp_.clear();
      return error;
    }
  }
  int error = 0;
  if (exists)
    error = take_over(fd_, reached);
  if (error != 0)
    abandon();
  return error;
}

int WholeFile::write(std::string_view bytes) {
  if (fd_ < 0)
    return EBADF;
  return write_all(fd_, bytes);
}

int WholeFile::open_to_add(const std::string& path) {
  // 0666: a new file gets the permissions the user's umask leaves, as any file they make.
  fd_ = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0666);
  if (fd_ < 0)
    return errno;
  // Held until commit or abandon (closing the file releases it): other writers wait here.
  int locked;
  do {
    locked = ::flock(fd_, LOCK_EX);
  } while (locked != 0 && errno == EINTR);
  struct stat now {};
  if (locked != 0 || ::fstat(fd_, &now) != 0) {
    const int error = errno;
    abandon();
    return error;
  }
  adding_ = true;
  kept_ = static_cast<long long>(now.st_size);
  return 0;
}

int WholeFile::commit() {
  if (fd_ < 0)
    return EBADF;
  if (adding_) {
    int error = ::fsync(fd_) == 0 ? 0 : errno;
    if (error != 0) {
      abandon();
      return error;
    }
    adding_ = false;
    const int fd = std::exchange(fd_, -1);
    return ::close(fd) == 0 ? 0 : errno;
  }
  if (in_place_) {
    const int fd = std::exchange(fd_, -1);
    return ::close(fd) == 0 ? 0 : errno;
  }
  int error = ::fsync(fd_) == 0 ? 0 : errno;
  const int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0 && error == 0)
    error = errno;
  if (error == 0 && ::rename(temp_.c_str(), target_.c_str()) != 0)
    error = errno;
  if (error != 0) {
    abandon();
    return error;
  }
  temp_.clear();
  // Make the rename itself durable. The new file is complete and in place either way, so a
  // folder that cannot be synced fails nothing.
  const int folder = ::open(folder_of(target_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder >= 0) {
    (void)::fsync(folder);
    ::close(folder);
  }
  return 0;
}

}  // namespace base
