// The settings file on disk: reading never fails, saving replaces atomically or not at all, and
// a file that could not be read is kept aside before it is first replaced.
#include "links/link_store.h"
#include "support/test_support.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::write_file;
using testing::AllOf;
using testing::HasSubstr;
using testing::ThrowsMessage;

namespace {

// Serves as both user id and group id: the folder or a file is handed to it with chown, and a
// child process takes it on with setgid and setuid.
constexpr uid_t NOBODY = 65534;

// The stored order b, A, a differs from the sorted order A, a, b, and one entry carries an extra
// member. A save of the loaded list therefore changes the bytes, so comparing the file with this
// text shows whether anything was written.
const std::string VALID =
    "{\"links\": [{\"name\": \"b\", \"url\": \"http://b\"}, "
    "{\"name\": \"A\", \"url\": \"http://A\"}, "
    "{\"name\": \"a\", \"url\": \"http://a\", \"note\": [1]}]}";

std::vector<links::LinkEntry> two_links() {
  return {links::LinkEntry("Caf\xC3\xA9", "https://cafe.example/"),
          links::LinkEntry("x", "http://x")};
}

// How many descriptors the process holds: a path of the store that forgets to close one shows.
std::ptrdiff_t open_descriptors() {
  // The iterator holds a descriptor of its own while it walks the folder, and that one is counted
  // too. The figure is therefore only good for comparison with another call of this function,
  // where the extra one cancels out.
  return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator());
}

// Gives each test a fresh private folder and the path of a settings file in it. Tests that need
// other permissions or a write limit do that part in a child process through in_child, since
// neither an abandoned user id nor a lowered hard limit can be counted on to come back in the test
// process itself.
class LinkStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the six X characters, so it needs a writable string; dir
    // is then taken from that same string.
    std::string pattern = (fs::temp_directory_path() / "qp-links-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir = pattern;
    file = dir / "config.json";
  }
  // A test may leave the folder at mode 0555, in which an ordinary user could delete nothing, so
  // write permission comes back before the removal.
  void TearDown() override {
    ::chmod(dir.c_str(), 0700);
    // With an error code remove_all reports a failure by value instead of throwing out of the
    // teardown.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  // Names in the folder other than the ones given: left-over temporary files would show here.
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir))
      names.push_back(e.path().filename().string());
    // Directory iteration has no defined order; sorting lets tests compare the result with a
    // literal list.
    std::sort(names.begin(), names.end());
    return names;
  }

  // Runs work in a child process and returns the text it reports. Root ignores permission bits,
  // so a test of them runs the child as "nobody" (owner of the folder) when we are root.
  std::string in_child(const std::function<std::string()>& work, bool unprivileged,
                       rlim_t file_size_limit = RLIM_INFINITY) {
    // Only the folder changes hands, not the files already in it. The child can then create,
    // rename and delete entries there, while a file made by root keeps root as owner and its mode
    // decides whether the child may read it.
    if (unprivileged && ::geteuid() == 0) {
      EXPECT_EQ(::chown(dir.c_str(), NOBODY, NOBODY), 0);
    }
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    // The child works on a copy of this process's memory, so work may use captured references
    // freely, but what it changes in them is lost. Only the piped text and changes on disk reach
    // the parent.
    const pid_t pid = ::fork();
    // This branch has to end in _exit. A child that returned from here would go on running the
    // rest of the test and its TearDown, and would delete the folder the parent is still using.
    if (pid == 0) {
      ::close(fds[0]);
      std::string report;
      try {
        // The group goes first: once the user id is no longer root, the process may not change its
        // group any more.
        if (unprivileged && ::geteuid() == 0) {
          if (::setgid(NOBODY) != 0 || ::setuid(NOBODY) != 0)
            throw std::runtime_error("cannot become nobody");
        }
        if (file_size_limit != RLIM_INFINITY) {
          // A full disk: writes past the limit fail with EFBIG instead of killing the process.
          std::signal(SIGXFSZ, SIG_IGN);
          // Soft and hard limit are both set, and they bind this child alone. The limit concerns
          // files, not pipes, so the report still gets through.
          const rlimit limit{file_size_limit, file_size_limit};
          if (::setrlimit(RLIMIT_FSIZE, &limit) != 0)
            throw std::runtime_error("cannot limit the file size");
        }
        report = work();
      } catch (const std::exception& e) {
        // An exception becomes ordinary report text, so a failed save looks like "threw: cannot
        // save ..." to the calling test, and the child still exits with 0.
        report = std::string("threw: ") + e.what();
      }
      (void)!::write(fds[1], report.data(), report.size());
      ::_exit(0);
    }
    ::close(fds[1]);
    std::string report;
    char buffer[4096];
    ssize_t n;
    // The loop ends at end of file, which comes only when every write end is closed; that is why
    // the parent closed its own copy first. Reading comes before waitpid because a child with more
    // text than the pipe holds would block in write and never exit.
    while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0)
      report.append(buffer, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // This only proves that the child reached its _exit(0). Whether the work did what was wanted
    // has to be judged from the returned text.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << report;
    return report;
  }

  fs::path dir;
  // SetUp only builds this path and creates nothing there, so a test starts with no settings file
  // until it makes one.
  fs::path file;
};

}  // namespace

// Each case puts something different at the path, then checks that load gives an empty list and
// leaves names, bytes and descriptor count as they were.
TEST_F(LinkStoreTest, LoadGivesAnEmptyListForAnythingUnreadableAndLeavesTheFile) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
  };
  const std::vector<Case> cases{
      {"no file", [](const fs::path&) {}},
      {"empty file", [](const fs::path& f) { write_file(f, ""); }},
      {"only an array", [](const fs::path& f) { write_file(f, "[]"); }},
      {"not JSON", [](const fs::path& f) { write_file(f, "links = a, b"); }},
      {"byte-order mark", [](const fs::path& f) { write_file(f, "\xEF\xBB\xBF{\"links\": []}"); }},
      {"invalid UTF-8", [](const fs::path& f) { write_file(f, "{\"links\": [\"\xC0\xAF\"]}"); }},
      {"trailing garbage", [](const fs::path& f) { write_file(f, VALID + "\n}"); }},
      {"a directory", [](const fs::path& f) { fs::create_directory(f); }},
      {"a FIFO", [](const fs::path& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); }},
      {"a dangling link", [](const fs::path& f) { fs::create_symlink("missing.json", f); }},
      {"a link loop", [](const fs::path& f) { fs::create_symlink("config.json", f); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.make(file);
    // Taken after the case has set up its obstacle, so the obstacle itself belongs to the expected
    // state.
    const auto before = entries();
    // The link loop makes is_regular_file fail; the overload with an error code then answers false
    // where the other one would throw.
    std::error_code ec;
    // Guards both reads of the contents below: a folder has no bytes to compare, and opening a
    // FIFO without a writer would block the test.
    const bool regular = fs::is_regular_file(file, ec);
    const std::string bytes = regular ? read_file(file) : "";
    const std::ptrdiff_t descriptors = open_descriptors();
    links::LinkStore store(file);
    EXPECT_TRUE(store.load().empty());  // a FIFO must not hang here
    EXPECT_EQ(open_descriptors(), descriptors);
    EXPECT_EQ(entries(), before);
    if (regular) {
      EXPECT_EQ(read_file(file), bytes);
    }
    // Clears the path for the next case. A symbolic link is removed itself and not followed.
    fs::remove_all(file, ec);
  }
}

TEST_F(LinkStoreTest, LoadSortsInMemoryOnlyAndSaveWritesTheExactForm) {
  write_file(file, VALID);
  links::LinkStore store(file);
  std::vector<links::LinkEntry> links = store.load();
  ASSERT_EQ(links.size(), 3u);
  // The file begins with b, so a list handed back in file order would already fail here.
  EXPECT_EQ(links[0].name(), "A");
  EXPECT_EQ(links[1].name(), "a");
  EXPECT_EQ(links[2].name(), "b");
  EXPECT_EQ(read_file(file), VALID);

  // The file was read without trouble, so both fields of the result stay empty and no backup
  // appears.
  const links::SaveResult saved = store.save(links);
  EXPECT_EQ(read_file(file), links::format_links(links));
  EXPECT_EQ(entries(), std::vector<std::string>{"config.json"});  // no backup, no temporary
  EXPECT_TRUE(saved.backup.empty());
  EXPECT_TRUE(saved.unreadable_reason.empty());

  // An empty list still gives a complete JSON object, not an empty file, which load would count as
  // unreadable.
  store.save({});
  EXPECT_EQ(read_file(file), "{\n  \"links\": []\n}");
}

// Compares the descriptor count across a save that first makes a backup, a plain replacement and a
// save that throws. The first store is still alive at the final count, so it may not hold a
// descriptor between calls either.
TEST_F(LinkStoreTest, NoSaveLeavesADescriptorOpen) {
  const std::ptrdiff_t descriptors = open_descriptors();
  write_file(file, "broken");
  links::LinkStore store(file);
  (void)store.load();
  EXPECT_EQ(store.save(two_links()).backup, dir / "config.json.bak");  // kept aside first
  store.save({});
  // A folder at the target path forces the error path, where an early exit could skip a close.
  const fs::path folder_in_the_way = dir / "taken";
  fs::create_directory(folder_in_the_way);
  EXPECT_THAT([&] { links::LinkStore(folder_in_the_way).save({}); },
              ThrowsMessage<std::runtime_error>(HasSubstr("cannot save")));
  EXPECT_EQ(open_descriptors(), descriptors);
}

TEST_F(LinkStoreTest, SaveCreatesTheFileAndKeepsThePermissionsOfAnOldOne) {
  links::LinkStore store(file);
  EXPECT_TRUE(store.load().empty());
  store.save(two_links());
  EXPECT_EQ(read_file(file), links::format_links(two_links()));

  // An unusual mode, so that finding it again after the save means it was taken from the old file
  // and not from the defaults for new ones.
  ASSERT_EQ(::chmod(file.c_str(), 0604), 0);
  store.save({});
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // st_mode also holds the file type; the mask leaves just the permission and special bits.
  EXPECT_EQ(st.st_mode & 07777, 0604u);
}

TEST_F(LinkStoreTest, SaveKeepsAPrivateFileAndItsGroup) {
  write_file(file, VALID);
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
  // Giving a file to another user takes root. Without it the ownership checks are left out and the
  // test covers the mode and contents only.
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(file.c_str(), NOBODY, NOBODY), 0);
  }
  links::LinkStore store(file);
  ASSERT_EQ(store.load().size(), 3u);
  store.save(two_links());
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  if (root) {
    EXPECT_EQ(st.st_uid, NOBODY);
    EXPECT_EQ(st.st_gid, NOBODY);
  }
  EXPECT_EQ(read_file(file), links::format_links(two_links()));
  EXPECT_EQ(entries(), std::vector<std::string>{"config.json"});
}

TEST_F(LinkStoreTest, SaveThroughASymbolicLinkReplacesItsTarget) {
  fs::create_directory(dir / "real");
  write_file(dir / "real" / "links.json", VALID);
  // A relative target counts from the folder of the link, not from the working directory, so the
  // store has to resolve it that way too.
  fs::create_symlink("real/links.json", file);
  links::LinkStore store(file);
  ASSERT_EQ(store.load().size(), 3u);
  store.save(two_links());
  // is_symlink looks at the link itself: had the save renamed its new file over the link, this
  // would be false.
  EXPECT_TRUE(fs::is_symlink(file));
  EXPECT_EQ(read_file(dir / "real" / "links.json"), links::format_links(two_links()));

  // A dangling link: its target is created.
  fs::remove(file);
  // The same store is used although the link now points elsewhere, so the target must be worked
  // out at each save and not remembered from the earlier one.
  fs::create_symlink(dir / "real" / "new.json", file);
  store.save({});
  EXPECT_TRUE(fs::is_symlink(file));
  EXPECT_EQ(read_file(dir / "real" / "new.json"), "{\n  \"links\": []\n}");
}

// Unlike a broken file, a folder at the path is not moved aside: the save throws, naming the path
// and the reason.
TEST_F(LinkStoreTest, SaveRefusesToReplaceWhatIsNotARegularFile) {
  fs::create_directory(file);
  links::LinkStore store(file);
  EXPECT_TRUE(store.load().empty());
  EXPECT_THAT([&] { store.save(two_links()); },
              ThrowsMessage<std::runtime_error>(AllOf(HasSubstr((dir / "config.json").string()),
                                                      HasSubstr("not a regular file"))));
  EXPECT_TRUE(fs::is_directory(file));
  // The folder must also stay empty, so no temporary file may have been put inside it.
  EXPECT_TRUE(fs::is_empty(file));
}

TEST_F(LinkStoreTest, SaveInAReadOnlyFolderFailsAndLeavesTheOldFile) {
  write_file(file, VALID);
  // When the tests run as root the file stays root's, so the child can read it only through the
  // permission for others.
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  const std::string report = in_child(
      [this] {
        ::chmod(dir.c_str(), 0555);
        // The folder was closed to writing just before, by the child as its owner. Reading still
        // works there, but no new file can be created and no entry renamed.
        links::LinkStore store(file);
        // Returns a distinct text, so a failed read cannot pass for the expected failure of the
        // save.
        if (store.load().size() != 3)
          return std::string("could not read the file");
        store.save(two_links());
        return std::string("saved");
      },
      /*unprivileged=*/true);
  EXPECT_NE(report.find("threw: cannot save " + file.string() + ": "), std::string::npos) << report;
  EXPECT_NE(report.find(std::strerror(EACCES)), std::string::npos) << report;
  EXPECT_EQ(read_file(file), VALID);
  EXPECT_EQ(entries(), std::vector<std::string>{"config.json"});
}

TEST_F(LinkStoreTest, SaveOnAFullDiskFailsAndLeavesTheOldFileWhole) {
  write_file(file, VALID);
  // The 2000 addresses have at least 21 characters each, 42000 in all, so the text cannot fit
  // within the 4096 bytes allowed to the child.
  std::vector<links::LinkEntry> many;
  for (int i = 0; i < 2000; ++i)
    many.emplace_back("name " + std::to_string(i), "https://example.com/" + std::to_string(i));
  const std::string report = in_child(
      [this, &many] {
        links::LinkStore store(file);
        (void)store.load();
        store.save(many);
        return std::string("saved");
      },
      /*unprivileged=*/false, /*file_size_limit=*/4096);
  // The limit yields EFBIG where a disk that is really full would give ENOSPC; either way it is a
  // write that fails partway through.
  EXPECT_NE(report.find("threw: cannot save " + file.string() + ": " + std::strerror(EFBIG)),
            std::string::npos)
      << report;
  EXPECT_EQ(read_file(file), VALID);
  // The partly written temporary file must be gone as well, not just the old file intact.
  EXPECT_EQ(entries(), std::vector<std::string>{"config.json"});
}

TEST_F(LinkStoreTest, AnUnreadableFileIsKeptAsideOnceBeforeTheFirstSave) {
  // The comma before the closing bracket makes this invalid JSON, although a link can plainly be
  // seen in it.
  const std::string broken = "{\"links\": [{\"name\": \"a\", \"url\": \"http://a\"},]}";
  write_file(file, broken);
  links::LinkStore store(file);
  EXPECT_TRUE(store.load().empty());
  // Remembered from load, so that the later save can hand the same text back to its caller along
  // with the backup path.
  const std::string reason = store.unreadable_reason();
  EXPECT_FALSE(reason.empty());
  EXPECT_EQ(read_file(file), broken);  // loading alone keeps it in place

  const links::SaveResult first = store.save(two_links());
  EXPECT_EQ(first.backup, dir / "config.json.bak");
  EXPECT_EQ(first.unreadable_reason, reason);
  EXPECT_EQ(read_file(dir / "config.json.bak"), broken);
  EXPECT_EQ(read_file(file), links::format_links(two_links()));

  // The first save settled the matter: the file is now the store's own output, so nothing is kept
  // aside and the earlier backup is not touched.
  const links::SaveResult second = store.save({});
  EXPECT_TRUE(second.backup.empty());
  EXPECT_TRUE(second.unreadable_reason.empty());
  EXPECT_EQ(read_file(dir / "config.json.bak"), broken);
  EXPECT_EQ(entries(), (std::vector<std::string>{"config.json", "config.json.bak"}));
}

TEST_F(LinkStoreTest, OlderBackupsAreNeverOverwritten) {
  write_file(dir / "config.json.bak", "first");
  write_file(dir / "config.json.bak.1", "second");
  write_file(file, "third");
  links::LinkStore store(file);
  EXPECT_TRUE(store.load().empty());
  // The plain .bak and .bak.1 are taken, so the search goes on to .bak.2.
  const links::SaveResult saved = store.save({});
  EXPECT_EQ(read_file(dir / "config.json.bak"), "first");
  EXPECT_EQ(read_file(dir / "config.json.bak.1"), "second");
  EXPECT_EQ(read_file(dir / "config.json.bak.2"), "third");
  EXPECT_EQ(saved.backup, dir / "config.json.bak.2");

  // A fresh load of a broken file starts the search again, past every existing backup.
  write_file(file, "fourth");
  EXPECT_TRUE(store.load().empty());
  store.save({});
  EXPECT_EQ(read_file(dir / "config.json.bak.3"), "fourth");
}

TEST_F(LinkStoreTest, AFileThatCannotBeWrittenBackAsReadIsKeptAside) {
  const std::string twice =
      "{\"links\": [{\"name\": \"a\", \"url\": \"http://a\", \"url\": \"http://b\"}]}";
  write_file(file, twice);
  links::LinkStore store(file);
  const std::vector<links::LinkEntry> links = store.load();
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0].url(), "http://b");
  store.save(links);
  EXPECT_EQ(read_file(dir / "config.json.bak"), twice);
}

TEST_F(LinkStoreTest, AFileWithoutReadPermissionIsMovedAsideNotLost) {
  const std::string secret = "{\"links\": [{\"name\": \"kept\", \"url\": \"http://k\"}]}";
  write_file(file, secret);
  // Mode 0 shuts out even the owner, so the test also works without root; in_child takes care of
  // the case where root would read it anyway.
  ASSERT_EQ(::chmod(file.c_str(), 0), 0);
  const std::string report = in_child(
      [this] {
        links::LinkStore store(file);
        if (!store.load().empty())
          return std::string("read a file without permission");
        // The contents cannot be copied without read permission. A rename needs only write
        // permission on the folder, so the file can still be kept whole.
        return "saved, kept as " + store.save(two_links()).backup.string();
      },
      /*unprivileged=*/true);
  EXPECT_EQ(report, "saved, kept as " + (dir / "config.json.bak").string());
  ::chmod((dir / "config.json.bak").c_str(), 0600);
  EXPECT_EQ(read_file(dir / "config.json.bak"), secret);
  EXPECT_EQ(read_file(file), links::format_links(two_links()));
}

// Joins the two troubles: the old file would have to be moved aside, and writing the new one
// fails. The old file must then be found under its own name, not under the backup name.
TEST_F(LinkStoreTest, AFailedSaveLeavesAnUnreadableFileInItsPlace) {
  const std::string secret = "{\"links\": [{\"name\": \"kept\", \"url\": \"http://k\"}]}";
  write_file(file, secret);
  ASSERT_EQ(::chmod(file.c_str(), 0), 0);
  std::vector<links::LinkEntry> many;
  for (int i = 0; i < 2000; ++i)
    many.emplace_back("name " + std::to_string(i), "https://example.com/" + std::to_string(i));
  const std::string report = in_child(
      [this, &many] {
        links::LinkStore store(file);
        (void)store.load();
        store.save(many);
        return std::string("saved");
      },
      /*unprivileged=*/true, /*file_size_limit=*/4096);
  EXPECT_NE(report.find(std::strerror(EFBIG)), std::string::npos) << report;
  ::chmod(file.c_str(), 0600);
  EXPECT_EQ(read_file(file), secret);
}

TEST_F(LinkStoreTest, TheBackupOfALinkedFileStandsBesideItsTarget) {
  fs::create_directory(dir / "real");
  write_file(dir / "real" / "links.json", "broken");
  fs::create_symlink("real/links.json", file);
  links::LinkStore store(file);
  EXPECT_TRUE(store.load().empty());
  store.save({});
  EXPECT_EQ(read_file(dir / "real" / "links.json.bak"), "broken");
  EXPECT_TRUE(fs::is_symlink(file));
}

TEST_F(LinkStoreTest, NamesWithNulAndEveryKindOfUnicodeSurviveSaveAndLoad) {
  // The first name gives its length, 3 + 1 + 6 = 10 bytes, because a string built from the bare
  // literal would end at the NUL as "nul".
  const std::vector<links::LinkEntry> links{
      links::LinkEntry(std::string("nul\0inside", 10), "http://n"),
      links::LinkEntry("\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D", "http://rtl"),  // Hebrew, right-to-left
      links::LinkEntry("e\xCC\x81\xCC\xA3", "http://comb"),  // stacked combining marks
      links::LinkEntry("\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x92\xBB",
                       "http://zwj"),  // emoji sequence
  };
  links::LinkStore store(file);
  store.save(links);
  const std::string written = read_file(file);
  // Characters beyond ASCII have to be written as escapes. The cast matters where char is signed:
  // a byte such as 0xD7 would be negative there and pass the comparison.
  for (char c : written)
    EXPECT_LT(static_cast<unsigned char>(c), 0x80);
  std::vector<links::LinkEntry> expected = links;
  // load returns a sorted list, so the expected one is put in the same order before comparing by
  // index.
  links::sort_links(expected);
  const std::vector<links::LinkEntry> back = links::LinkStore(file).load();
  ASSERT_EQ(back.size(), expected.size());
  for (std::size_t i = 0; i < back.size(); ++i)
    EXPECT_EQ(back[i].json(), expected[i].json());
}

namespace {

// Rewrites the file in place with text of the same length and sets its times back to the
// nanosecond: neither size nor modification time tells that it changed.
void edit_keeping_size_and_times(const fs::path& file, const std::string& from,
                                 const std::string& to) {
  // The ASSERT macros return from this helper only, not from the test that called it; they also
  // require it to return void.
  ASSERT_EQ(from.size(), to.size());
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  std::string bytes = read_file(file);
  const std::size_t at = bytes.find(from);
  ASSERT_NE(at, std::string::npos);
  bytes.replace(at, from.size(), to);
  write_file(file, bytes);
  // The times come from the stat made before the file was read, as reading may itself move the
  // access time. utimensat wants access time first, then modification time. The status change time
  // cannot be set back this way.
  const timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  struct stat after {};
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  ASSERT_EQ(after.st_size, before.st_size);
  ASSERT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  ASSERT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

std::vector<std::string> urls_of(const std::vector<links::LinkEntry>& links) {
  std::vector<std::string> out;
  for (const links::LinkEntry& entry : links)
    out.push_back(entry.url());
  return out;
}

}  // namespace

// Each case starts from a store that has loaded and then saved, makes one edit behind its back,
// and asks for a reload twice.
TEST_F(LinkStoreTest, ReloadTakesEachOutsideEditOnceAndNeverItsOwnSave) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> edit;
    // The addresses reloaded, in order; nullopt when the reload gives nothing.
    std::optional<std::vector<std::string>> reloaded;
  };
  // No value and an empty list mean different things here: a removed file is a change to zero
  // links, while a broken file or a folder in its place gives no value, so the caller has no new
  // list to take over.
  const std::vector<Case> cases{
      {"nothing done", [](const fs::path&) {}, std::nullopt},
      {"the same bytes written again", [](const fs::path& f) { write_file(f, read_file(f)); },
       std::nullopt},
      {"one letter changed, size and times kept",
       [](const fs::path& f) { edit_keeping_size_and_times(f, "http://x", "http://y"); },
       std::vector<std::string>{"https://cafe.example/", "http://y"}},
      {"a link added",
       [](const fs::path& f) {
         // Written as z, x but expected as x, z: a reload sorts just as load does.
         write_file(f, links::format_links(
                           {links::LinkEntry("z", "http://z"), links::LinkEntry("x", "http://x")}));
       },
       std::vector<std::string>{"http://x", "http://z"}},
      {"replaced by another file",
       [](const fs::path& f) {
         // Puts a different file under the same name, as programs do that save by renaming.
         write_file(f.string() + ".new", "{\"links\": [{\"name\": \"n\", \"url\": \"http://n\"}]}");
         fs::rename(f.string() + ".new", f);
       },
       std::vector<std::string>{"http://n"}},
      {"removed", [](const fs::path& f) { fs::remove(f); }, std::vector<std::string>{}},
      {"made unreadable", [](const fs::path& f) { write_file(f, "{\"links\": ["); }, std::nullopt},
      {"a folder in its place",
       [](const fs::path& f) {
         fs::remove(f);
         fs::create_directory(f);
       },
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ec;
    fs::remove_all(file, ec);
    write_file(file, VALID);
    links::LinkStore store(file);
    ASSERT_EQ(store.load().size(), 3u);
    EXPECT_FALSE(store.reload_if_changed());
    store.save(two_links());
    EXPECT_FALSE(store.reload_if_changed());  // its own save

    c.edit(file);
    const std::optional<std::vector<links::LinkEntry>> reloaded = store.reload_if_changed();
    // Has to be fatal: the comparison below reads both optionals after testing just one of them.
    ASSERT_EQ(reloaded.has_value(), c.reloaded.has_value());
    if (reloaded) {
      EXPECT_EQ(urls_of(*reloaded), *c.reloaded);
    }
    // The check is for a missing value, not an empty list. An edit that gave no value counts as
    // seen too.
    EXPECT_FALSE(store.reload_if_changed());  // taken once
  }
}

TEST_F(LinkStoreTest, AFileBrokenAfterLoadingIsKeptAsideByTheNextSave) {
  write_file(file, VALID);
  links::LinkStore store(file);
  ASSERT_EQ(store.load().size(), 3u);
  write_file(file, "{\"links\": [{\"name\": \"b\"");
  // Nothing is returned, yet the call has an effect: it records why the file is unreadable, and
  // the next save uses that to keep the file aside.
  EXPECT_FALSE(store.reload_if_changed());
  EXPECT_FALSE(store.unreadable_reason().empty());
  const links::SaveResult saved = store.save(two_links());
  EXPECT_EQ(saved.backup, dir / "config.json.bak");
  EXPECT_EQ(read_file(dir / "config.json.bak"), "{\"links\": [{\"name\": \"b\"");
  EXPECT_EQ(read_file(file), links::format_links(two_links()));

  // Mended again before the save: nothing to keep aside.
  write_file(file, "{\"links\": [}");
  EXPECT_FALSE(store.reload_if_changed());
  write_file(file, VALID);
  // A successful read cancels the pending backup, so the save below replaces the file directly and
  // the folder still holds only the one earlier backup.
  EXPECT_EQ(store.reload_if_changed()->size(), 3u);
  EXPECT_TRUE(store.save({}).backup.empty());
  EXPECT_EQ(entries(), (std::vector<std::string>{"config.json", "config.json.bak"}));
}

TEST(LinkChange, AdditionsAndRemovalsApplyToAListThatChangedMeanwhile) {
  // Builds entries from raw JSON to reach forms the constructor with name and address cannot give:
  // extra members, a missing name, or a bare number. The ordered type keeps members as written, so
  // dumps can be compared as text.
  const auto entry = [](const std::string& json) {
    return links::LinkEntry(nlohmann::ordered_json::parse(json));
  };
  // The two copies agree in name and address; the note tells them apart in the results, though a
  // removal does not match on it.
  const links::LinkEntry first_copy = entry(R"({"name": "b", "url": "http://b", "note": 1})");
  const links::LinkEntry second_copy = entry(R"({"name": "b", "url": "http://b", "note": 2})");
  const std::vector<links::LinkEntry> held{links::LinkEntry("a", "http://a"), first_copy,
                                           second_copy, entry(R"({"url": "http://c"})"),
                                           entry("5")};
  struct Case {
    const char* what;
    links::LinkChange change;
    std::vector<links::LinkEntry> before;
    bool changed;
    std::vector<std::string> after;  // each remaining entry, as JSON
  };
  const std::vector<Case> cases{
      {"a new address goes in the link order",
       {links::LinkChange::Kind::add, links::LinkEntry("B", "http://new")},
       {links::LinkEntry("a", "http://a"), links::LinkEntry("b", "http://b"),
        links::LinkEntry("c", "http://c")},
       true,
       {R"({"name":"a","url":"http://a"})", R"({"name":"b","url":"http://b"})",
        R"({"name":"B","url":"http://new"})", R"({"name":"c","url":"http://c"})"}},
      {"an address already there, with spaces around it",
       {links::LinkChange::Kind::add, links::LinkEntry("x", "http://a")},
       {entry(R"({"name": "a", "url": " http://a "})")},
       false,
       {R"({"name":"a","url":" http://a "})"}},
      {"a removal ignores members other than name and address",
       {links::LinkChange::Kind::remove, links::LinkEntry("b", "http://b")},
       {links::LinkEntry("a", "http://a"), first_copy},
       true,
       {R"({"name":"a","url":"http://a"})"}},
      {"a removal of a link that is gone",
       {links::LinkChange::Kind::remove, links::LinkEntry("b", "http://b")},
       {links::LinkEntry("a", "http://a"), links::LinkEntry("b", "http://other")},
       false,
       {R"({"name":"a","url":"http://a"})", R"({"name":"b","url":"http://other"})"}},
      {"the second copy goes",
       links::removal_of(held, 2),
       held,
       true,
       {R"({"name":"a","url":"http://a"})", R"({"name":"b","url":"http://b","note":1})",
        R"({"url":"http://c"})", "5"}},
      {"the first copy goes",
       links::removal_of(held, 1),
       held,
       true,
       {R"({"name":"a","url":"http://a"})", R"({"name":"b","url":"http://b","note":2})",
        R"({"url":"http://c"})", "5"}},
      {"of fewer copies, the last goes",
       links::removal_of(held, 2),
       {first_copy, links::LinkEntry("c", "http://c")},
       true,
       {R"({"name":"c","url":"http://c"})"}},
      {"a missing name is not an empty one",
       links::removal_of(held, 3),
       {entry(R"({"name": "", "url": "http://c"})"), held[3]},
       true,
       {R"({"name":"","url":"http://c"})"}},
      {"an entry that is no object",
       links::removal_of(held, 4),
       {entry("6"), entry("5")},
       true,
       {"6"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // apply_change edits the list it is given, while the cases are const, so it works on a copy.
    std::vector<links::LinkEntry> links = c.before;
    EXPECT_EQ(links::apply_change(links, c.change), c.changed);
    std::vector<std::string> after;
    for (const links::LinkEntry& e : links)
      after.push_back(e.json().dump());
    // Compares whole entries in order: a wrong copy removed, a lost member or a wrong position
    // would all show.
    EXPECT_EQ(after, c.after);
  }
}
