#pragma once
// The settings file: reading, the exact written form, atomic replacement, and keeping an
// unreadable file aside before it is first replaced.

#include "links/link_entry.h"

#include <filesystem>
#include <string>
#include <vector>

inline constexpr const char* CONFIG_FILE = "config.json";

// Sorts by the lower-cased name (full Unicode mapping), comparing code points, stable.
void sort_links(std::vector<LinkEntry>& links);

// The exact text written for a list: two-space layout, ASCII only, no final line break.
std::string format_links(const std::vector<LinkEntry>& links);

// Parses the text of a settings file. Throws std::runtime_error for anything that is not a JSON
// object (invalid UTF-8, a byte-order mark, trailing data, another top-level value...).
std::vector<LinkEntry> parse_links(const std::string& bytes);

class LinkStore {
 public:
  explicit LinkStore(std::filesystem::path file) : file_(std::move(file)) {}

  // Reads the file, sorted in the link order. Never throws: an unreadable file gives an empty
  // list and is remembered, so that save() keeps a copy of it before replacing it.
  std::vector<LinkEntry> load();

  // Replaces the file's whole content atomically (temporary file in the same folder, flush,
  // rename; through a symbolic link, the target is replaced). Throws std::runtime_error whose
  // what() names the file and the reason; on failure the old file is left as it was.
  void save(const std::vector<LinkEntry>& links);

  const std::filesystem::path& file() const { return file_; }

 private:
  std::filesystem::path file_;
  bool keep_aside_before_save_ = false;
};
