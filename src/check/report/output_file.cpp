/*
 * Writes output either to standard output, when the path is "-", or through a WholeFile that is
 * opened, written and then committed. A Spool holds text in a temporary file until write_from
 * copies it to an output. Constructors and make_parent_folder throw on failure, while the write
 * and commit methods return false.
 */
#include "check/report/output_file.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace check {

OutputFile::OutputFile(const std::string& path, base::WholeFile::Start start) : path_(path) {
  if (path == "-")
    return;
  if (const int error = file_.open(path, start); error != 0)
    throw std::runtime_error("cannot write " + path + ": " + std::strerror(error));
}

bool OutputFile::write(std::string_view text) {
  if (path_ == "-")
    return std::fwrite(text.data(), 1, text.size(), stdout) == text.size() &&
           std::fflush(stdout) == 0;
  // The file returns its error code; storing it in errno lets a caller explain a false result as
  // it would for standard output.
  const int error = file_.write(text);
  errno = error;
  return error == 0;
}

bool OutputFile::write_from(std::FILE* spool) {
  // C streams need a flush or a seek between writing and reading; the seek also starts the copy at
  // the first byte.
  if (std::fflush(spool) != 0 || std::fseek(spool, 0, SEEK_SET) != 0)
    return false;
  char buffer[1 << 16];
  for (;;) {
    const std::size_t n = std::fread(buffer, 1, sizeof buffer, spool);
    // Zero bytes can mean the end or a read error, and only ferror tells them apart.
    if (n == 0)
      return std::ferror(spool) == 0;
    if (!write(std::string_view(buffer, n)))
      return false;
  }
}

bool OutputFile::commit() {
  if (path_ == "-")
    return std::fflush(stdout) == 0;
  const int error = file_.commit();
  errno = error;
  return error == 0;
}

Spool::Spool() : file_(std::tmpfile()) {
  if (file_ == nullptr)
    throw std::runtime_error(std::string("cannot make a temporary file: ") + std::strerror(errno));
}

Spool::~Spool() {
  // Closing a tmpfile also deletes it.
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
