#include "links/link_store.h"

#include "base/whole_file.h"
#include "text/ascii.h"
#include "text/unicode_text.h"
#include "text/utf8.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <numeric>
#include <stdexcept>
#include <unordered_map>
#include <utility>

namespace links {

namespace fs = std::filesystem;

namespace {

using Json = nlohmann::ordered_json;

// Builds the document from nlohmann's SAX events. Compared with its own DOM builder this one
// refuses nesting deeper than MAX_SETTINGS_DEPTH, inserts object members in linear time (ordered
// objects look keys up linearly, which a hostile file with a million members turns into a hang),
// and notices what could not be written back as it was read.
class TreeBuilder {
 public:
  bool null() { return put(Json(nullptr)); }
  bool boolean(bool value) { return put(Json(value)); }
  bool number_integer(Json::number_integer_t value) { return put(Json(value)); }
  bool number_unsigned(Json::number_unsigned_t value) { return put(Json(value)); }
  bool number_float(Json::number_float_t value, const std::string& lexeme) {
    // An integer literal only reaches here when it does not fit in 64 bits; as a double it
    // would come back with other digits.
    if (lexeme.find_first_of(".eE") == std::string::npos)
      note_loss("the integer " + lexeme + " does not fit in 64 bits");
    return put(Json(value));
  }
  bool string(std::string& value) { return put(Json(std::move(value))); }
  bool binary(Json::binary_t& value) { return put(Json::binary(std::move(value))); }
  bool start_object(std::size_t) { return open(Json::object()); }
  bool key(std::string& name) {
    stack_.back().key = std::move(name);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_array() { return close(); }
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& error) {
    error_ = error.what();
    return false;
  }

  Json take_root() { return std::move(root_); }
  const std::string& error() const { return error_; }
  const std::string& loss() const { return loss_; }

 private:
  struct Frame {
    Json value;
    std::string key;
    // Member positions by name, built only once an object grows large.
    std::unordered_map<std::string, std::size_t> index;
  };
  static constexpr std::size_t LINEAR_LOOKUP_LIMIT = 16;

  bool open(Json value) {
    if (stack_.size() >= MAX_SETTINGS_DEPTH) {
      error_ = "nesting deeper than " + std::to_string(MAX_SETTINGS_DEPTH) + " levels";
      return false;
    }
    stack_.push_back(Frame{std::move(value), {}, {}});
    return true;
  }

  bool close() {
    Json value = std::move(stack_.back().value);
    stack_.pop_back();
    return put(std::move(value));
  }

  bool put(Json value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      return true;
    }
    Frame& frame = stack_.back();
    if (frame.value.is_array()) {
      frame.value.get_ref<Json::array_t&>().push_back(std::move(value));
      return true;
    }
    auto& members = frame.value.get_ref<Json::object_t&>();
    using Members = Json::object_t::Container;
    auto& list = static_cast<Members&>(members);
    const std::size_t at = find_member(frame, list);
    if (at == list.size()) {
      if (!frame.index.empty())
        frame.index.emplace(frame.key, list.size());
      list.emplace_back(frame.key, std::move(value));
    } else {
      // The later value wins, in the place of the first, as readers commonly do; the earlier
      // one cannot be written back, so the file will be kept aside before it is replaced.
      list[at].second = std::move(value);
      note_loss("the member \"" + frame.key + "\" appears twice in one object");
    }
    return true;
  }

  std::size_t find_member(Frame& frame, const Json::object_t::Container& list) {
    if (list.size() < LINEAR_LOOKUP_LIMIT) {
      for (std::size_t i = 0; i < list.size(); ++i) {
        if (list[i].first == frame.key)
          return i;
      }
      return list.size();
    }
    if (frame.index.empty()) {
      for (std::size_t i = 0; i < list.size(); ++i)
        frame.index.emplace(list[i].first, i);
    }
    const auto it = frame.index.find(frame.key);
    return it == frame.index.end() ? list.size() : it->second;
  }

  void note_loss(std::string what) {
    if (loss_.empty())
      loss_ = std::move(what);
  }

  std::vector<Frame> stack_;
  Json root_;
  std::string error_;
  std::string loss_;
};

// Owns a file descriptor: every return and throw closes it. Where a failed close can mean lost
// data (after writing), close() is called explicitly and its result checked.
class UniqueFd {
 public:
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  ~UniqueFd() { (void)close(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      (void)close();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }

  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  // Closes now; returns 0 or the errno of close(). Closing twice does nothing the second time.
  int close() noexcept {
    const int fd = std::exchange(fd_, -1);
    return fd < 0 || ::close(fd) == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

std::string errno_text(int error) {
  return std::strerror(error);
}

[[noreturn]] void fail_save(const fs::path& file, const std::string& reason) {
  throw std::runtime_error("cannot save " + fs::absolute(file).string() + ": " + reason);
}

// The file that a save replaces: the file itself, or, through symbolic links (even dangling
// ones), the file they lead to.
fs::path resolve_symlinks(const fs::path& file) {
  int error = 0;
  const std::string target = base::link_target(file.string(), &error);
  if (error != 0)
    fail_save(file, errno_text(error));
  return target;
}

// Writes all of bytes to fd; returns 0 or the errno of the failure.
int write_all(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return errno;
    }
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

// Reads the whole file at fd; returns 0 or the errno of the failure.
int read_all(int fd, std::string& out) {
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN)
        continue;
      return errno;
    }
    if (n == 0)
      return 0;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

// Copies source into backup, which must not exist yet. Returns 0 or the errno of the failure;
// a partial copy is removed.
int copy_to_new_file(const fs::path& source, const fs::path& backup, mode_t mode) {
  std::string bytes;
  {
    const UniqueFd in(::open(source.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!in.valid())
      return errno;
    if (const int error = read_all(in.get(), bytes); error != 0)
      return error;
  }
  UniqueFd out(::open(backup.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode & 07777));
  if (!out.valid())
    return errno;
  int error = write_all(out.get(), bytes);
  if (error == 0 && ::fsync(out.get()) != 0)
    error = errno;
  if (const int close_error = out.close(); error == 0)
    error = close_error;
  if (error != 0)
    ::unlink(backup.c_str());
  return error;
}

struct KeptAside {
  fs::path backup;
  bool moved = false;  // the file itself was renamed, so target no longer exists
};

// Keeps the old content of target under the first free backup name, never replacing an existing
// file. A hard link keeps the very same file whatever its permissions; where links are not
// possible the bytes are copied, and a file that cannot even be read is moved aside.
KeptAside keep_aside(const fs::path& file, const fs::path& target, mode_t mode) {
  constexpr int MAX_BACKUPS = 1000;
  for (int n = 0; n < MAX_BACKUPS; ++n) {
    fs::path backup = target;
    backup += n == 0 ? std::string(".bak") : ".bak." + std::to_string(n);
    if (::link(target.c_str(), backup.c_str()) == 0)
      return {backup};
    if (errno == EEXIST)
      continue;
    const int copy_error = copy_to_new_file(target, backup, mode);
    if (copy_error == 0)
      return {backup};
    if (copy_error == EEXIST)
      continue;
    if (::renameat2(AT_FDCWD, target.c_str(), AT_FDCWD, backup.c_str(), RENAME_NOREPLACE) == 0)
      return {backup, true};
    if (errno == EEXIST)
      continue;
    fail_save(file, "could not keep the unreadable old file as " + backup.string() + ": " +
                        errno_text(errno));
  }
  fail_save(file, "could not keep the unreadable old file: no free backup name");
}

// Lower-cases an ASCII name directly; the full mapping gives the same result there.
std::string lower_key(const std::string& name) {
  std::string key = name;
  for (char& c : key) {
    if (static_cast<unsigned char>(c) >= 0x80)
      return text::to_lower(name);
    c = text::ascii::to_lower(c);
  }
  return key;
}

}  // namespace

std::string link_sort_key(const LinkEntry& entry) {
  return lower_key(entry.name());
}

void sort_links(std::vector<LinkEntry>& links) {
  std::vector<std::string> keys;
  keys.reserve(links.size());
  for (const LinkEntry& entry : links)
    keys.push_back(link_sort_key(entry));
  std::vector<std::size_t> order(links.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // std::string compares its chars as unsigned, which for UTF-8 is code point order.
  std::stable_sort(order.begin(), order.end(),
                   [&keys](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
  std::vector<LinkEntry> sorted;
  sorted.reserve(links.size());
  for (const std::size_t i : order)
    sorted.push_back(std::move(links[i]));
  links = std::move(sorted);
}

std::string format_links(const std::vector<LinkEntry>& links) {
  Json doc = Json::object();
  Json& list = doc["links"] = Json::array();
  auto& items = list.get_ref<Json::array_t&>();
  items.reserve(links.size());
  for (const LinkEntry& entry : links)
    items.push_back(entry.json());
  try {
    return doc.dump(2, ' ', true);
  } catch (const Json::exception& e) {
    // Only text that is not UTF-8 can fail here; entries from the file or the dialogs never are.
    throw std::runtime_error(std::string("cannot write the link list: ") + e.what());
  }
}

std::vector<LinkEntry> parse_links(const std::string& bytes, std::string* loss) {
  // nlohmann skips a byte-order mark on its own; a settings file must not have one.
  if (bytes.size() >= 3 && bytes.compare(0, 3, "\xEF\xBB\xBF") == 0)
    throw std::runtime_error("the file begins with a byte-order mark");
  if (!text::is_valid_utf8(bytes))
    throw std::runtime_error("the file is not valid UTF-8");
  TreeBuilder builder;
  if (!Json::sax_parse(bytes, &builder))
    throw std::runtime_error(builder.error());
  Json root = builder.take_root();
  if (!root.is_object())
    throw std::runtime_error("the top level is not an object");
  std::vector<LinkEntry> links;
  const auto it = root.find("links");
  if (it != root.end()) {
    if (!it->is_array())
      throw std::runtime_error("\"links\" is not an array");
    auto& items = it->get_ref<Json::array_t&>();
    links.reserve(items.size());
    for (Json& item : items)
      links.emplace_back(std::move(item));
  }
  if (loss)
    *loss = builder.loss();
  return links;
}

bool has_url(const std::vector<LinkEntry>& links, const std::string& url) {
  return std::any_of(links.begin(), links.end(),
                     [&url](const LinkEntry& entry) { return text::trim(entry.url()) == url; });
}

bool same_link(const LinkEntry& a, const LinkEntry& b) {
  const Json& x = a.json();
  const Json& y = b.json();
  if (!x.is_object() || !y.is_object())
    return x == y;
  for (const char* key : {"name", "url"}) {
    const auto in_x = x.find(key);
    const auto in_y = y.find(key);
    if ((in_x == x.end()) != (in_y == y.end()))
      return false;
    if (in_x != x.end() && *in_x != *in_y)
      return false;
  }
  return true;
}

LinkChange removal_of(const std::vector<LinkEntry>& links, std::size_t index) {
  const LinkEntry& entry = links.at(index);
  const auto before =
      std::count_if(links.begin(), links.begin() + static_cast<std::ptrdiff_t>(index),
                    [&entry](const LinkEntry& e) { return same_link(e, entry); });
  return {LinkChange::Kind::remove, entry, static_cast<std::size_t>(before)};
}

bool apply_change(std::vector<LinkEntry>& links, const LinkChange& change) {
  if (change.kind == LinkChange::Kind::add) {
    if (has_url(links, text::trim(change.entry.url())))
      return false;
    links.push_back(change.entry);
    sort_links(links);
    return true;
  }
  auto found = links.end();
  std::size_t seen = 0;
  for (auto it = links.begin(); it != links.end() && seen <= change.occurrence; ++it) {
    if (same_link(*it, change.entry)) {
      found = it;
      ++seen;
    }
  }
  if (found == links.end())
    return false;
  links.erase(found);
  return true;
}

namespace {

// The fields of stat() that change whenever the file is written, replaced, resized or re-moded.
std::array<long long, 8> status_of(const struct stat& st) {
  return {static_cast<long long>(st.st_dev),         static_cast<long long>(st.st_ino),
          static_cast<long long>(st.st_mode),        static_cast<long long>(st.st_size),
          static_cast<long long>(st.st_mtim.tv_sec), static_cast<long long>(st.st_mtim.tv_nsec),
          static_cast<long long>(st.st_ctim.tv_sec), static_cast<long long>(st.st_ctim.tv_nsec)};
}

}  // namespace

struct LinkStore::Look {
  Seen seen;
  std::string unreadable_reason;
  bool keep_aside = false;
};

LinkStore::Look LinkStore::look() const {
  Look found;
  // Non-blocking, so that a FIFO in the file's place cannot hang start-up.
  const UniqueFd fd(::open(file_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) {
    const int error = errno;
    if (error == ENOENT)
      return found;
    found.seen.kind = Seen::Kind::unreadable;
    found.seen.error = error;
    if (struct stat st{}; ::stat(file_.c_str(), &st) == 0)
      found.seen.status = status_of(st);
    found.unreadable_reason = errno_text(error);
    found.keep_aside = true;
    return found;
  }
  struct stat st {};
  int error = ::fstat(fd.get(), &st) != 0 ? errno : 0;
  if (error == 0)
    found.seen.status = status_of(st);
  if (error == 0 && !S_ISREG(st.st_mode)) {
    // Never replaced either: save() refuses anything but a regular file.
    found.seen.kind = Seen::Kind::unreadable;
    found.unreadable_reason = "it is not a regular file";
    return found;
  }
  std::string bytes;
  if (error == 0)
    error = read_all(fd.get(), bytes);
  if (error != 0) {
    found.seen.kind = Seen::Kind::unreadable;
    found.seen.error = error;
    found.unreadable_reason = errno_text(error);
    found.keep_aside = true;
    return found;
  }
  // Known by its bytes alone: the same text written anew is no change.
  found.seen = Seen{Seen::Kind::bytes, std::move(bytes), 0, {}};
  return found;
}

bool LinkStore::accept(Look found, std::vector<LinkEntry>& links) {
  seen_ = std::move(found.seen);
  unreadable_reason_ = std::move(found.unreadable_reason);
  keep_aside_before_save_ = found.keep_aside;
  links.clear();
  bool readable = seen_.kind != Seen::Kind::unreadable;
  if (seen_.kind == Seen::Kind::bytes) {
    try {
      std::string loss;
      links = parse_links(seen_.bytes, &loss);
      if (!loss.empty()) {
        unreadable_reason_ = loss;
        keep_aside_before_save_ = true;
      }
    } catch (const std::exception& e) {
      links.clear();
      unreadable_reason_ = e.what();
      keep_aside_before_save_ = true;
      readable = false;
    }
  }
  sort_links(links);
  return readable;
}

std::vector<LinkEntry> LinkStore::load() {
  std::vector<LinkEntry> links;
  (void)accept(look(), links);
  return links;
}

std::optional<std::vector<LinkEntry>> LinkStore::reload_if_changed() {
  Look found = look();
  if (found.seen == seen_)
    return std::nullopt;
  std::vector<LinkEntry> links;
  if (!accept(std::move(found), links))
    return std::nullopt;
  return links;
}

SaveResult LinkStore::save(const std::vector<LinkEntry>& links) {
  const std::string bytes = format_links(links);
  const fs::path target = resolve_symlinks(file_);

  struct stat old {};
  bool exists = false;
  if (::stat(target.c_str(), &old) == 0) {
    if (!S_ISREG(old.st_mode))
      fail_save(file_, "it is not a regular file");
    exists = true;
  } else if (errno != ENOENT) {
    fail_save(file_, errno_text(errno));
  }

  KeptAside kept;
  if (keep_aside_before_save_ && exists)
    kept = keep_aside(file_, target, old.st_mode);

  try {
    // Written whole or not at all, with the old file's permissions and owner.
    if (const int error = base::write_file_whole(target.string(), bytes); error != 0)
      fail_save(file_, errno_text(error));
  } catch (const std::exception&) {
    // A file moved aside goes back in place, so that a failed save leaves things as they were.
    if (kept.moved)
      (void)::renameat2(AT_FDCWD, kept.backup.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE);
    throw;
  }
  keep_aside_before_save_ = false;
  // The file now holds exactly these bytes: this save is no outside edit.
  seen_ = Seen{Seen::Kind::bytes, bytes, 0, {}};
  SaveResult result;
  if (!kept.backup.empty()) {
    result.backup = std::move(kept.backup);
    result.unreadable_reason = unreadable_reason_;
  }
  return result;
}

}  // namespace links
