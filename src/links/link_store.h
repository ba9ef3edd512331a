#pragma once
// The settings file: reading, the exact written form, atomic replacement, and keeping an
// unreadable file aside before it is first replaced.

#include "links/link_entry.h"

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

inline constexpr const char* CONFIG_FILE = "config.json";

// Deepest nesting of arrays and objects a settings file may hold, the top-level object included.
// Writing and comparing JSON values recurse, so a deeper file is refused as unreadable (and kept
// aside) rather than overflowing the stack at the first save.
inline constexpr std::size_t MAX_SETTINGS_DEPTH = 512;

// The key of the link order: the name (empty when missing or not text), fully lower-cased.
std::string link_sort_key(const LinkEntry& entry);

// Sorts by the lower-cased name (full Unicode mapping), comparing code points, stable.
void sort_links(std::vector<LinkEntry>& links);

// The exact text written for a list: two-space layout, ASCII only, no final line break.
std::string format_links(const std::vector<LinkEntry>& links);

// Parses the text of a settings file, keeping the entries in file order. Throws
// std::runtime_error for anything that is not a JSON object (invalid UTF-8, a byte-order mark,
// trailing data, another top-level value...), for a "links" that is not an array, and for nesting
// deeper than MAX_SETTINGS_DEPTH. When the file parses but cannot be written back as it was read
// (a member named twice, an integer beyond 64 bits), *loss says why; otherwise it is left empty.
std::vector<LinkEntry> parse_links(const std::string& bytes, std::string* loss = nullptr);

// What a successful save did beyond writing the file.
struct SaveResult {
  // Where the old file was kept aside because load() could not read it (or not represent it
  // fully); empty when nothing was kept.
  std::filesystem::path backup;
  // Why that file was kept aside, as load() found it; empty when backup is.
  std::string unreadable_reason;
};

class LinkStore {
 public:
  explicit LinkStore(std::filesystem::path file) : file_(std::move(file)) {}

  // Reads the file, sorted in the link order. Never throws: an unreadable file gives an empty
  // list and is remembered, so that save() keeps a copy of it before replacing it.
  std::vector<LinkEntry> load();

  // Replaces the file's whole content atomically (temporary file in the same folder, flush,
  // rename; through a symbolic link, the target is replaced). Throws std::runtime_error whose
  // what() names the file and the reason; on failure the old file is left as it was.
  // Before the first replacement of a file that load() could not read, the old file is kept
  // under the first free name of <file>.bak, <file>.bak.1, <file>.bak.2, ..., which the result
  // names.
  SaveResult save(const std::vector<LinkEntry>& links);

  const std::filesystem::path& file() const { return file_; }

  // Why the last load() found the file unreadable or not fully representable ("" if it did not).
  const std::string& unreadable_reason() const { return unreadable_reason_; }

 private:
  std::filesystem::path file_;
  bool keep_aside_before_save_ = false;
  std::string unreadable_reason_;
};
