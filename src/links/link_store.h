#pragma once
// The settings file: reading, the exact written form, atomic replacement, and keeping an
// unreadable file aside before it is first replaced.

#include "links/link_entry.h"

#include <array>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace links {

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

// Whether an entry of links has this address once its own is trimmed: the rule against adding an
// address twice. url is compared as given, letter case included.
bool has_url(const std::vector<LinkEntry>& links, const std::string& url);

// Whether two entries stand for the same link: the same "name" and "url" members (both missing
// counts as the same), whatever else they hold; entries that are not objects must be equal.
bool same_link(const LinkEntry& a, const LinkEntry& b);

// A change the user made to the list, kept until it is saved so that it can be made again on
// top of the file as another program left it.
struct LinkChange {
  enum class Kind { add, remove };
  Kind kind;
  LinkEntry entry;
  // For a removal: how many entries of the same link stood before it, so that of several copies
  // the same one goes.
  std::size_t occurrence = 0;
};

// The removal of links[index].
LinkChange removal_of(const std::vector<LinkEntry>& links, std::size_t index);

// Makes the change on links, which stay in the link order. An addition whose address is already
// there (has_url) is not made again; a removal whose link is no longer there removes nothing,
// and of fewer copies than it counted it removes the last. False when links were left as they
// were.
bool apply_change(std::vector<LinkEntry>& links, const LinkChange& change);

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

  // Reads the file again if it is no longer what the last load(), save() or reload here saw,
  // that is when another program changed it. Gives the list read then (empty for a file that
  // was removed, as load() does), or nothing when the file is as last seen or can no longer be
  // read at all; such a file is kept aside by the next save() as load() arranges. Never throws.
  std::optional<std::vector<LinkEntry>> reload_if_changed();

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
  // The file as this store last read or wrote it. A file that can be read is known by its
  // bytes: comparing them sees every edit, also one that keeps the size and the modification
  // time (editors and copy tools may set it back, and some file systems keep it to the second
  // or two only), and costs no more than the reading that a reload needs anyway. What cannot
  // be read is known by what stat() says of it, its change time included, which no tool can set.
  struct Seen {
    enum class Kind { missing, bytes, unreadable };
    Kind kind = Kind::missing;
    std::string bytes;
    int error = 0;
    std::array<long long, 8> status{};
    bool operator==(const Seen&) const = default;
  };
  struct Look;
  Look look() const;
  // Takes what look() found as the file last seen; false when it could not be read at all.
  bool accept(Look found, std::vector<LinkEntry>& links);

  std::filesystem::path file_;
  bool keep_aside_before_save_ = false;
  std::string unreadable_reason_;
  Seen seen_;
};

}  // namespace links
