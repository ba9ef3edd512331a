#include "check/report/output_file.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace check {

OutputFile::OutputFile(const std::string& path) : path_(path) {
  if (path == "-") {
    file_ = stdout;
    return;
  }
  temp_ = path + ".XXXXXX";
  const int fd = ::mkstemp(temp_.data());
  if (fd < 0)
    throw std::runtime_error("cannot create a file beside " + path + ": " + std::strerror(errno));
  // mkstemp makes the file private; a report is as readable as any file the user makes.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  (void)::fchmod(fd, 0666 & ~mask);
  file_ = ::fdopen(fd, "w");
  if (file_ == nullptr) {
    const int error = errno;
    ::close(fd);
    ::unlink(temp_.c_str());
    throw std::runtime_error("cannot write " + path + ": " + std::strerror(error));
  }
}

OutputFile::~OutputFile() {
  if (file_ == stdout || file_ == nullptr)
    return;
  std::fclose(file_);
  if (!committed_)
    ::unlink(temp_.c_str());
}

bool OutputFile::write(std::string_view text) {
  if (std::fwrite(text.data(), 1, text.size(), file_) != text.size())
    return false;
  return file_ != stdout || std::fflush(file_) == 0;
}

bool OutputFile::write_from(std::FILE* spool) {
  if (std::fflush(spool) != 0 || std::fseek(spool, 0, SEEK_SET) != 0)
    return false;
  char buffer[1 << 16];
  for (;;) {
    const std::size_t n = std::fread(buffer, 1, sizeof buffer, spool);
    if (n == 0)
      return std::ferror(spool) == 0;
    if (!write(std::string_view(buffer, n)))
      return false;
  }
}

bool OutputFile::commit() {
  if (file_ == stdout)
    return std::fflush(stdout) == 0;
  if (std::fflush(file_) != 0 || ::fsync(::fileno(file_)) != 0)
    return false;
  if (::rename(temp_.c_str(), path_.c_str()) != 0)
    return false;
  committed_ = true;
  return true;
}

Spool::Spool() : file_(std::tmpfile()) {
  if (file_ == nullptr)
    throw std::runtime_error(std::string("cannot make a temporary file: ") + std::strerror(errno));
}

Spool::~Spool() {
  std::fclose(file_);
}

bool Spool::write(std::string_view text) {
  return std::fwrite(text.data(), 1, text.size(), file_) == text.size();
}

void make_parent_folder(const std::string& file) {
  const std::filesystem::path parent = std::filesystem::path(file).parent_path();
  if (parent.empty())
    return;
  std::error_code error;
  std::filesystem::create_directories(parent, error);
  if (error)
    throw std::runtime_error("cannot create the folder " + parent.string() + ": " +
                             error.message());
}

}  // namespace check
