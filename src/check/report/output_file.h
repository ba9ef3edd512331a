#pragma once
// Where a report goes: standard output, or a file written whole or not at all
// (base::WholeFile), and a spool for the parts of a report that must wait for the run's totals.

#include "base/whole_file.h"

#include <cstdio>
#include <string>
#include <string_view>

namespace check {

class OutputFile {
 public:
  // path "-" is standard output. start says whether the file's old content is kept in front of
  // what is written. Throws std::runtime_error when the file cannot be begun.
  explicit OutputFile(const std::string& path,
                      base::WholeFile::Start start = base::WholeFile::Start::empty);
  // Without commit(), the old file stays as it was.
  ~OutputFile() = default;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // False (errno set) when the text could not be written. Standard output is flushed each time,
  // so that a reader of a pipe sees each report as it comes.
  bool write(std::string_view text);
  // Copies all of spool's text (from its start). False (errno set) on failure.
  bool write_from(std::FILE* spool);
  // Makes the file durable and puts it in place. False (errno set) on failure.
  bool commit();

  const std::string& path() const { return path_; }

 private:
  std::string path_;
  base::WholeFile file_;  // unused for standard output
};

// An anonymous temporary file for text written before what must precede it is known.
class Spool {
 public:
  Spool();  // throws std::runtime_error when no temporary file can be made
  ~Spool();
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;

  bool write(std::string_view text);
  std::FILE* file() { return file_; }

 private:
  std::FILE* file_;
};

// The folder that will hold file (its parent), made with any missing parents. Throws
// std::runtime_error when it cannot be.
void make_parent_folder(const std::string& file);

}  // namespace check
