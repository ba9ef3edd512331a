// Adding and removing links through the real window, its action links and its real dialogs,
// which the test answers as a user would.
#include "app/app.h"
#include "app/link_list_box.h"
#include "support/dialog_catcher.h"
#include "support/qt_test_main.h"
#include "support/test_support.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTimer>

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::write_file;

namespace {

using Seen = test_support::SeenDialog;
using Answer = test_support::DialogAnswer;
using test_support::press;

// A missing button is recorded as a failed check, and QVERIFY then returns from this helper before
// mouseClick can use the null pointer. The return leaves only this function, so the calling code
// keeps running.
void click(QAbstractButton* button) {
  QVERIFY(button);
  QTest::mouseClick(button, Qt::LeftButton);
}

// Yields null both when the dialog has no button box and when the box lacks the wanted button.
// Callers hand the result straight to click, which turns null into a test failure.
QAbstractButton* input_button(QWidget* dialog, QDialogButtonBox::StandardButton which) {
  auto* box = dialog->findChild<QDialogButtonBox*>();
  return box ? box->button(which) : nullptr;
}

// Types text into an input dialog and presses OK.
Answer type(const QString& text) {
  // The answer runs later, once its dialog is open, so the text is captured by value. Keys are
  // typed after whatever the field already holds. If there is no field, QVERIFY leaves the lambda
  // before OK is pressed.
  return [text](QWidget* w) {
    auto* edit = w->findChild<QLineEdit*>();
    QVERIFY(edit);
    QTest::keyClicks(edit, text);
    click(input_button(w, QDialogButtonBox::Ok));
  };
}

Answer cancel() {
  return [](QWidget* w) { click(input_button(w, QDialogButtonBox::Cancel)); };
}

// Dialogs as the catcher records them: kind, title and text. Tests compare whole sequences of
// these, so the wording and the order of the dialogs both count.
const Seen NAME_PROMPT{"input", "Name", "Enter name:"};
const Seen URL_PROMPT{"input", "URL", "Enter URL:"};
const Seen BAD_SCHEME{"warning", "URL", "URL should start with http:// or https://"};
const Seen DUPLICATE{"information", "Duplicate", "That URL already exists in the list."};

// Reads the texts from the widget and not from app.links, so a list that was not refreshed after a
// change in memory shows up as a difference.
QStringList rows(const app::App& app) {
  QStringList out;
  for (int i = 0; i < app.link_list->count(); ++i)
    out << app.link_list->item(i)->text();
  return out;
}

// One entry in the exact layout of a saved file, which the tests compare byte by byte. Nothing is
// escaped, so a name or address with a quote or backslash would give broken JSON.
std::string entry_json(const char* name, const char* url) {
  return std::string("    {\n      \"name\": \"") + name + "\",\n      \"url\": \"" + url +
         "\"\n    }";
}

// Builds the text of a whole saved file from entries in the order given, without sorting, so
// expected files must list them already sorted. An empty list has its own form with the brackets
// on one line.
std::string file_of(const std::vector<std::string>& entries) {
  if (entries.empty())
    return "{\n  \"links\": []\n}";
  // Each entry but the last ends in a comma: with two entries, the first gets ",\n" and the second
  // "\n". No newline follows the closing brace.
  std::string out = "{\n  \"links\": [\n";
  for (std::size_t i = 0; i < entries.size(); ++i)
    out += entries[i] + (i + 1 < entries.size() ? ",\n" : "\n");
  return out + "  ]\n}";
}

// The main window over the config.json of the working directory, as at start-up.
struct Window {
  // root has to be declared before app: members are built in this order, so app gets a finished
  // parent, and they are destroyed in reverse, so app goes first. The list is filled during
  // construction, so a test must write config.json before it creates a Window.
  QWidget root;
  app::App app{&root};
  Window() { root.show(); }

  // Fills the card as a fetch would, so that a test can see whether it is cleared.
  void show_page() {
    // Sets the stored page and the labels directly, with no request made. The values must stay
    // equal to those in card_shown. The small red pixmap only has to be non-null.
    app.current = preview::PageMeta{"Title", "Description", "http://img", "http://page"};
    QPixmap pixmap(4, 4);
    pixmap.fill(Qt::red);
    app.image_label->setPixmap(pixmap);
    app.title_label->setText(QStringLiteral("Title"));
    app.desc_label->setText(QStringLiteral("Description"));
    app.url_label->setText(QStringLiteral("http://page"));
  }
  // Not the opposite of card_empty: a card that was cleared only in part fails both checks, so
  // each test states which full state it expects.
  bool card_shown() const {
    return app.current.has_value() && !app.image_label->pixmap().isNull() &&
           app.title_label->text() == "Title" && app.desc_label->text() == "Description" &&
           app.url_label->text() == "http://page";
  }
  // The image label is checked for text as well as for a pixmap, because a QLabel can show either
  // one, and a message left in its place would also mean the card is not empty.
  bool card_empty() const {
    return !app.current && app.image_label->pixmap().isNull() &&
           app.image_label->text().isEmpty() && app.title_label->text().isEmpty() &&
           app.desc_label->text().isEmpty() && app.url_label->text().isEmpty();
  }
};

// Presses an action link with the left button, as the user does, while answering dialogs.
std::vector<Seen> run(QLabel* link, std::vector<Answer> answers, std::size_t* answered = nullptr) {
  // The catcher must exist before the press, since the dialogs open and are answered while the
  // mouse events are handled. Its record is read right after the release.
  test_support::DialogCatcher answerer(std::move(answers));
  QTest::mousePress(link, Qt::LeftButton);
  QTest::mouseRelease(link, Qt::LeftButton);
  // Lets a caller check that no prepared answer was left over. Without the pointer, unused answers
  // go unnoticed, which some callers rely on.
  if (answered)
    *answered = answerer.answered();
  return answerer.seen;
}

// The entries are out of order and the JSON is compact, so sorting only in memory leaves these
// bytes alone while a save changes them visibly. The spaces around the second address test that
// duplicates are found after trimming.
const std::string TWO_LINKS =
    "{\"links\": [{\"name\": \"b\", \"url\": \"http://b\"}, "
    "{\"name\": \"a\", \"url\": \"  https://dup.example/  \"}]}";

// Already sorted and in the saved layout, so the outside edits in the tests below differ from it
// only in the entries they change.
const std::string THREE_LINKS = file_of(
    {entry_json("a", "http://a"), entry_json("b", "http://b"), entry_json("c", "http://c")});

// Rewrites config.json in place with text of the same length, then sets its access and
// modification times back to the nanosecond, as an editor that keeps times may do.
void edit_keeping_size_and_times(const std::string& bytes) {
  struct stat before {};
  QVERIFY(::stat("config.json", &before) == 0);
  // Checked before writing: text of another length would change the size and defeat the purpose of
  // the edit.
  QCOMPARE(bytes.size(), static_cast<std::size_t>(before.st_size));
  write_file("config.json", bytes);
  // The order is fixed by utimensat: access time first, then modification time. They are set after
  // the write, because writing moves the modification time.
  const timespec times[2] = {before.st_atim, before.st_mtim};
  QVERIFY(::utimensat(AT_FDCWD, "config.json", times, 0) == 0);
  struct stat after {};
  QVERIFY(::stat("config.json", &after) == 0);
  // The same inode shows that the file was overwritten and not replaced by a new one. With size
  // and modification time equal too, a comparison of these three values cannot reveal the edit;
  // the contents can.
  QCOMPARE(after.st_ino, before.st_ino);
  QCOMPARE(after.st_size, before.st_size);
  QCOMPARE(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  QCOMPARE(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

std::string replace_once(std::string text, const std::string& from, const std::string& to) {
  const std::size_t at = text.find(from);
  if (at != std::string::npos)
    text.replace(at, from.size(), to);
  return text;
}

// Deletes everything in the working directory, including folders with their contents, so the tests
// must run in a directory of their own. Loops over cases call it because init does not run between
// their rounds.
void clear_folder() {
  for (const auto& e : fs::directory_iterator(fs::current_path()))
    fs::remove_all(e.path());
}

}  // namespace

// Tests here mostly follow one path: write config.json, build a Window over it, press an action
// link through run, then compare the dialogs, the rows, the file and the status. Window reads the
// file when it is built, so later writes to it stand for another program's edits.
class LinksUiTest : public QObject {
  Q_OBJECT
 private slots:
  // Qt Test calls this before each test function, so no config.json, backup or folder left by one
  // test reaches the next.
  void init() {
    for (const auto& e : fs::directory_iterator(fs::current_path()))
      fs::remove_all(e.path());
  }

  void add_stores_a_trimmed_entry_in_order_and_writes_the_file() {
    write_file("config.json", TWO_LINKS);
    Window w;
    // The rows are sorted by name although the file lists b first.
    QCOMPARE(rows(w.app), QStringList({"a", "b"}));
    w.show_page();
    const auto seen = run(w.app.lnk_add, {type("  Bz  "), type(" \thttps://m.example/x  ")});
    // The extra parentheses keep the commas inside the braces from being read as separate macro
    // arguments.
    QCOMPARE(seen, (std::vector<Seen>{NAME_PROMPT, URL_PROMPT}));
    // "Bz" comes last only because sorting ignores case; by plain character codes the capital B
    // would put it before "a".
    QCOMPARE(rows(w.app), QStringList({"a", "b", "Bz"}));
    QCOMPARE(w.app.links[2].json().dump(),
             std::string("{\"name\":\"Bz\",\"url\":\"https://m.example/x\"}"));
    // The save writes the sorted order and the full layout. Only the new entry is trimmed: the
    // stored address keeps its spaces.
    QCOMPARE(read_file("config.json"),
             file_of({entry_json("a", "  https://dup.example/  "), entry_json("b", "http://b"),
                      entry_json("Bz", "https://m.example/x")}));
    QCOMPARE(w.app.status->text(), QStringLiteral("URL added."));
    QVERIFY(w.app.link_list->selectedItems().isEmpty());
    QVERIFY(w.card_shown());
  }

  void add_stops_on_cancel_empty_answers_and_rejected_addresses() {
    struct Case {
      const char* what;
      std::vector<Answer> answers;
      std::vector<Seen> seen;
    };
    const std::vector<Case> cases{
        {"cancel at the name", {cancel()}, {NAME_PROMPT}},
        {"empty name", {type("")}, {NAME_PROMPT}},
        {"cancel at the address", {type("n"), cancel()}, {NAME_PROMPT, URL_PROMPT}},
        {"empty address", {type("n"), type("")}, {NAME_PROMPT, URL_PROMPT}},
        {"spaces only",
         {type("n"), type("   "), press(QMessageBox::Ok)},
         {NAME_PROMPT, URL_PROMPT, BAD_SCHEME}},
        {"upper-case scheme",
         {type("n"), type("HTTP://x.example/"), press(QMessageBox::Ok)},
         {NAME_PROMPT, URL_PROMPT, BAD_SCHEME}},
        {"ftp",
         {type("n"), type("ftp://x.example/"), press(QMessageBox::Ok)},
         {NAME_PROMPT, URL_PROMPT, BAD_SCHEME}},
        {"no scheme",
         {type("n"), type("x.example"), press(QMessageBox::Ok)},
         {NAME_PROMPT, URL_PROMPT, BAD_SCHEME}},
        {"scheme not at the start",
         {type("n"), type("see http://x"), press(QMessageBox::Ok)},
         {NAME_PROMPT, URL_PROMPT, BAD_SCHEME}},
        {"duplicate of a stored address with spaces",
         {type("other"), type("https://dup.example/ "), press(QMessageBox::Ok)},
         {NAME_PROMPT, URL_PROMPT, DUPLICATE}},
    };
    for (const Case& c : cases) {
      write_file("config.json", TWO_LINKS);
      Window w;
      w.app.set_status(QStringLiteral("Before."));
      std::size_t answered = 0;
      const auto seen = run(w.app.lnk_add, c.answers, &answered);
      QVERIFY2(seen == c.seen, c.what);
      // Matching dialogs alone would not show an answer that was never used, so the count is
      // compared too.
      QVERIFY2(answered == c.answers.size(), c.what);
      QVERIFY2(rows(w.app) == QStringList({"a", "b"}), c.what);
      QVERIFY2(w.app.links.size() == 2, c.what);
      // Equal to the compact text, so no save took place: even a save of the same two links would
      // have changed the layout.
      QVERIFY2(read_file("config.json") == TWO_LINKS, c.what);
      QVERIFY2(w.app.status->text() == "Before.", c.what);
    }
  }

  void add_accepts_near_duplicates_bare_schemes_and_blank_names() {
    struct Case {
      const char* what;
      QString name;
      QString url;
      QStringList rows;
    };
    // Duplicates are compared character by character, so another case or a missing final slash
    // makes a new address. A name of spaces is not empty when checked, but is stored as "" and
    // sorts first. "A" equals "a" when case is ignored, so it goes behind the entry already there.
    const std::vector<Case> cases{
        {"only the scheme", "c", "http://", {"a", "b", "c"}},
        {"differs in case", "c", "https://DUP.example/", {"a", "b", "c"}},
        {"differs by the final slash", "c", "https://dup.example", {"a", "b", "c"}},
        {"a name of spaces goes first", "   ", "http://blank", {"", "a", "b"}},
        {"a second name goes after the first", "A", "http://second-a", {"a", "A", "b"}},
    };
    for (const Case& c : cases) {
      write_file("config.json", TWO_LINKS);
      Window w;
      const auto seen = run(w.app.lnk_add, {type(c.name), type(c.url)});
      QVERIFY2((seen == std::vector<Seen>{NAME_PROMPT, URL_PROMPT}), c.what);
      QVERIFY2(rows(w.app) == c.rows, c.what);
      QVERIFY2(w.app.status->text() == "URL added.", c.what);
      // Loaded by a separate store, so the count comes from the file and not from the window's
      // memory.
      QVERIFY2(links::LinkStore("config.json").load().size() == 3, c.what);
    }
  }

  void a_blank_name_goes_after_other_empty_names() {
    write_file(
        "config.json",
        "{\"links\": [{\"url\": \"http://no-name\"}, {\"name\": \"a\", \"url\": \"http://a\"}]}");
    Window w;
    run(w.app.lnk_add, {type(" "), type("http://blank")});
    QCOMPARE(rows(w.app), QStringList({"", "", "a"}));
    // Both names sort as empty text, so the addresses are what tells the entries apart: the stored
    // one stays ahead of the new one.
    QCOMPARE(w.app.links[0].url(), std::string("http://no-name"));
    QCOMPARE(w.app.links[1].url(), std::string("http://blank"));
  }

  void remove_without_a_selection_does_nothing() {
    write_file("config.json", TWO_LINKS);
    Window w;
    w.show_page();
    // No answers are prepared, because no dialog may open when nothing is selected.
    const auto seen = run(w.app.lnk_remove, {});
    QVERIFY(seen.empty());
    QCOMPARE(rows(w.app), QStringList({"a", "b"}));
    QCOMPARE(w.app.status->text(), QStringLiteral("Ready."));
    QVERIFY(w.card_shown());
  }

  void remove_asks_with_the_entry_as_stored_and_no_changes_nothing() {
    write_file("config.json",
               "{\"links\": [{\"name\": \" spaced \", \"url\": \" http://s \"}, {\"note\": 1}]}");
    Window w;
    // Row 1 is the " spaced " entry: the entry with only a note has no name, sorts as empty text
    // and takes row 0.
    w.app.link_list->setCurrentRow(1);
    auto seen = run(w.app.lnk_remove, {press(QMessageBox::No)});
    QCOMPARE(
        seen,
        (std::vector<Seen>{{"question", "Remove", "Remove this entry?\n\n spaced \n http://s "}}));
    QCOMPARE(w.app.links.size(), std::size_t{2});
    QCOMPARE(w.app.link_list->currentRow(), 1);
    QVERIFY(w.app.link_list->item(1)->isSelected());
    QVERIFY(!fs::exists("config.json.bak"));

    // An entry without name and address: both read as empty text.
    w.app.link_list->setCurrentRow(0);
    seen = run(w.app.lnk_remove, {press(QMessageBox::No)});
    QCOMPARE(seen, (std::vector<Seen>{{"question", "Remove", "Remove this entry?\n\n\n"}}));
  }

  void remove_on_yes_deletes_saves_and_empties_the_card() {
    write_file("config.json", TWO_LINKS);
    Window w;
    w.show_page();
    w.app.link_list->setCurrentRow(1);  // "b", not the page on the card
    const auto seen = run(w.app.lnk_remove, {press(QMessageBox::Yes)});
    QCOMPARE(seen.size(), std::size_t{1});
    QCOMPARE(rows(w.app), QStringList({"a"}));
    // Removal also rewrites the compact file in the saved layout, with the remaining address still
    // untrimmed.
    QCOMPARE(read_file("config.json"), file_of({entry_json("a", "  https://dup.example/  ")}));
    QVERIFY(w.card_empty());
    QCOMPARE(w.app.status->text(), QStringLiteral("URL removed."));
    QVERIFY(w.app.link_list->selectedItems().isEmpty());

    // Removing the last link must leave a valid file with an empty list, not delete the file.
    w.app.link_list->setCurrentRow(0);
    run(w.app.lnk_remove, {press(QMessageBox::Yes)});
    QVERIFY(rows(w.app).isEmpty());
    QCOMPARE(read_file("config.json"), file_of({}));
  }

  void a_failed_save_keeps_the_change_and_says_so() {
    // A folder where the file should be: nothing can replace it.
    fs::create_directory("config.json");
    Window w;
    w.app.set_status(QStringLiteral("Before."));
    // The third answer closes the error box that follows the failed save. The new row stays in the
    // list, but the status is not changed to a success message.
    auto seen = run(w.app.lnk_add, {type("n"), type("http://n"), press(QMessageBox::Ok)});
    QCOMPARE(seen.size(), std::size_t{3});
    QCOMPARE(seen[2].kind, QStringLiteral("critical"));
    QCOMPARE(seen[2].title, QStringLiteral("Save Error"));
    // Only the absolute path and the reason are required, which leaves the rest of the message
    // free to change.
    QVERIFY2(seen[2].text.contains(QString::fromStdString(fs::absolute("config.json").string())),
             qPrintable(seen[2].text));
    QVERIFY2(seen[2].text.contains("not a regular file"), qPrintable(seen[2].text));
    QCOMPARE(rows(w.app), QStringList({"n"}));
    QCOMPARE(w.app.status->text(), QStringLiteral("Before."));

    w.show_page();
    w.app.link_list->setCurrentRow(0);
    seen = run(w.app.lnk_remove, {press(QMessageBox::Yes), press(QMessageBox::Ok)});
    QCOMPARE(seen.size(), std::size_t{2});
    QCOMPARE(seen[1].title, QStringLiteral("Save Error"));
    QVERIFY(rows(w.app).isEmpty());
    QVERIFY(w.app.links.empty());
    // Unlike a removal that was saved, a failed one leaves the card filled, although the entry is
    // gone from memory.
    QVERIFY(w.card_shown());
    QCOMPARE(w.app.status->text(), QStringLiteral("Before."));
    QVERIFY(fs::is_directory("config.json"));
  }

  void the_list_shows_names_exactly_as_stored_in_the_link_order() {
    const std::string bytes =
        "{\"links\": [{\"name\": \"Z\\u00e9\"}, {\"name\": \"  padded  \"}, 5, {\"name\": "
        "\"nul\\u0000x\"},"
        " {\"url\": \"http://u\"}, {\"name\": \"<b>bold</b>\"}, {\"name\": \"b\"}, {\"name\": "
        "\"A\"}]}";
    write_file("config.json", bytes);
    Window w;
    // The number 5 and the entry with only an address both appear as empty rows, so neither is
    // dropped. The explicit length of 5 keeps the zero character and the x after it, where a plain
    // C string would end at "nul".
    QCOMPARE(rows(w.app), QStringList({"", "", "  padded  ", "<b>bold</b>", "A", "b",
                                       QString::fromUtf8("nul\0x", 5), "Z\u00e9"}));
    QVERIFY(w.app.link_list->selectedItems().isEmpty());
    QCOMPARE(w.app.status->text(), QStringLiteral("Ready."));
    QCOMPARE(read_file("config.json"), bytes);  // the sorted order lives in memory only
  }

  void an_unreadable_file_is_kept_aside_by_the_first_addition() {
    write_file("config.json", "{\"links\": [{\"name\": \"precious\"");
    Window w;
    QVERIFY(rows(w.app).isEmpty());
    run(w.app.lnk_add, {type("new"), type("http://new")});
    // The broken bytes are copied to the backup unchanged, while config.json gets only the new
    // link, since nothing could be read from the old text.
    QCOMPARE(read_file("config.json.bak"), std::string("{\"links\": [{\"name\": \"precious\""));
    QCOMPARE(read_file("config.json"), file_of({entry_json("new", "http://new")}));
  }

  void a_change_in_the_window_goes_on_top_of_an_outside_edit() {
    const Seen REMOVE_B{"question", "Remove", "Remove this entry?\n\nb\nhttp://b"};
    struct Case {
      const char* what;
      // Called after the window has loaded THREE_LINKS and the row is selected, but before the
      // link is pressed, so the window still shows the old list at that point.
      std::function<void()> edit;  // what another program does to the file meanwhile
      const char* remove;          // the row the window removes; nullptr: it adds d
      std::vector<Seen> seen;
      QStringList rows;
      std::string file;
      std::string backup;  // expected config.json.bak; empty: none
      QString status;
    };
    const std::string with_e = file_of({entry_json("a", "http://a"), entry_json("b", "http://b"),
                                        entry_json("c", "http://c"), entry_json("e", "http://e")});
    const std::vector<Case> cases{
        {"a link added outside, one added here",
         [&] { write_file("config.json", with_e); },
         nullptr,
         {NAME_PROMPT, URL_PROMPT},
         {"a", "b", "c", "d", "e"},
         file_of({entry_json("a", "http://a"), entry_json("b", "http://b"),
                  entry_json("c", "http://c"), entry_json("d", "http://d"),
                  entry_json("e", "http://e")}),
         "",
         "URL added."},
        {"a link added outside, another removed here",
         [&] { write_file("config.json", with_e); },
         "b",
         {REMOVE_B},
         {"a", "c", "e"},
         file_of({entry_json("a", "http://a"), entry_json("c", "http://c"),
                  entry_json("e", "http://e")}),
         "",
         "URL removed."},
        {"a link removed outside, one added here",
         [] {
           // The window still shows b when d is added. It must not come back with the save, so the
           // result is a, c, d.
           write_file("config.json",
                      file_of({entry_json("a", "http://a"), entry_json("c", "http://c")}));
         },
         nullptr,
         {NAME_PROMPT, URL_PROMPT},
         {"a", "c", "d"},
         file_of({entry_json("a", "http://a"), entry_json("c", "http://c"),
                  entry_json("d", "http://d")}),
         "",
         "URL added."},
        {"the link removed here was removed outside too",
         [] {
           // The entry to remove is already gone, which still counts as success. The outside order
           // c, e, a is sorted to a, c, e on saving.
           write_file("config.json",
                      file_of({entry_json("c", "http://c"), entry_json("e", "http://e"),
                               entry_json("a", "http://a")}));
         },
         "b",
         {REMOVE_B},
         {"a", "c", "e"},
         file_of({entry_json("a", "http://a"), entry_json("c", "http://c"),
                  entry_json("e", "http://e")}),
         "",
         "URL removed."},
        {"the link removed here got another note outside",
         [] {
           write_file("config.json",
                      "{\"links\": [{\"name\": \"b\", \"note\": 1, \"url\": \"http://b\"}, "
                      "{\"name\": \"b\", \"url\": \"http://b2\"}]}");
         },
         "b",
         {REMOVE_B},
         {"b"},
         file_of({entry_json("b", "http://b2")}),
         "",
         "URL removed."},
        {"an edit of the same size that keeps the modification time",
         [] { edit_keeping_size_and_times(replace_once(THREE_LINKS, "http://b", "http://B")); },
         nullptr,
         {NAME_PROMPT, URL_PROMPT},
         {"a", "b", "c", "d"},
         file_of({entry_json("a", "http://a"), entry_json("b", "http://B"),
                  entry_json("c", "http://c"), entry_json("d", "http://d")}),
         "",
         "URL added."},
        {"the file deleted outside counts as a missing file",
         [] { fs::remove("config.json"); },
         nullptr,
         {NAME_PROMPT, URL_PROMPT},
         {"d"},
         file_of({entry_json("d", "http://d")}),
         "",
         "URL added."},
        {"a file broken outside is kept aside and the list kept",
         [] { write_file("config.json", "{\"links\": [{\"name\": \"half"); },
         nullptr,
         {NAME_PROMPT, URL_PROMPT},
         {"a", "b", "c", "d"},
         file_of({entry_json("a", "http://a"), entry_json("b", "http://b"),
                  entry_json("c", "http://c"), entry_json("d", "http://d")}),
         "{\"links\": [{\"name\": \"half",
         "URL added."},
        {"the address added here was added outside first",
         [] {
           // The address is found under another name, so the duplicate check uses the file's
           // current links and not the list shown earlier. The rows are refreshed to a, z, yet the
           // file keeps its z, a order because nothing is saved.
           write_file("config.json",
                      file_of({entry_json("z", "http://d"), entry_json("a", "http://a")}));
         },
         nullptr,
         {NAME_PROMPT, URL_PROMPT, DUPLICATE},
         {"a", "z"},
         file_of({entry_json("z", "http://d"), entry_json("a", "http://a")}),
         "",
         "Before."},
    };
    for (const Case& c : cases) {
      // A backup made in an earlier round would otherwise fail the check that no backup exists.
      clear_folder();
      write_file("config.json", THREE_LINKS);
      Window w;
      QVERIFY2(rows(w.app) == QStringList({"a", "b", "c"}), c.what);
      w.app.set_status(QStringLiteral("Before."));
      // The third answer is needed only where the duplicate message appears. Elsewhere it stays
      // unused, and the count of answers is not checked here.
      std::vector<Answer> answers{type("d"), type("http://d"), press(QMessageBox::Ok)};
      QLabel* link = w.app.lnk_add;
      if (c.remove) {
        w.app.link_list->setCurrentRow(static_cast<int>(rows(w.app).indexOf(c.remove)));
        answers = {press(QMessageBox::Yes)};
        link = w.app.lnk_remove;
      }
      c.edit();
      const auto seen = run(link, answers);
      QVERIFY2(seen == c.seen, c.what);
      QVERIFY2(rows(w.app) == c.rows, qPrintable(QString(c.what) + ": " + rows(w.app).join(',')));
      QVERIFY2(read_file("config.json") == c.file, c.what);
      if (c.backup.empty())
        QVERIFY2(!fs::exists("config.json.bak"), c.what);
      else
        QVERIFY2(read_file("config.json.bak") == c.backup, c.what);
      QVERIFY2(w.app.status->text() == c.status, c.what);
      QVERIFY2(w.app.link_list->selectedItems().isEmpty(), c.what);
    }
  }

  void an_edit_made_while_the_address_is_asked_for_is_kept() {
    write_file("config.json", THREE_LINKS);
    Window w;
    const auto seen =
        run(w.app.lnk_add, {type("d"), [](QWidget* dialog) {
                              // The edit happens inside the second answer, while the address
                              // prompt is open. The file must therefore be read again after that
                              // prompt closes: a, b and c vanish and e is kept.
                              write_file("config.json", file_of({entry_json("e", "http://e")}));
                              type("http://d")(dialog);
                            }});
    QCOMPARE(seen, (std::vector<Seen>{NAME_PROMPT, URL_PROMPT}));
    QCOMPARE(rows(w.app), QStringList({"d", "e"}));
    QCOMPARE(read_file("config.json"),
             file_of({entry_json("d", "http://d"), entry_json("e", "http://e")}));
  }

  void own_saves_are_no_outside_edit_and_each_edit_is_taken_once() {
    write_file("config.json", THREE_LINKS);
    Window w;
    run(w.app.lnk_add, {type("d"), type("http://d")});
    // This edit follows a save by the window itself. The capital A must survive both later saves,
    // which fails if the window writes back its older copy of the link.
    write_file("config.json", replace_once(read_file("config.json"), "http://a", "http://A"));
    run(w.app.lnk_add, {type("e"), type("http://e")});
    // Row 1 is b in the list a, b, c, d, e.
    w.app.link_list->setCurrentRow(1);
    run(w.app.lnk_remove, {press(QMessageBox::Yes)});
    QCOMPARE(rows(w.app), QStringList({"a", "c", "d", "e"}));
    QCOMPARE(read_file("config.json"),
             file_of({entry_json("a", "http://A"), entry_json("c", "http://c"),
                      entry_json("d", "http://d"), entry_json("e", "http://e")}));
    QVERIFY(!fs::exists("config.json.bak"));
  }

  void changes_that_could_not_be_saved_go_on_top_of_a_later_edit() {
    write_file("config.json", THREE_LINKS);
    Window w;
    // A folder in the file's place: the next saves fail.
    fs::remove("config.json");
    fs::create_directory("config.json");
    w.app.link_list->setCurrentRow(1);
    // The removal of b takes effect in memory but cannot be written, so it has to be remembered,
    // as does the addition of n below.
    auto seen = run(w.app.lnk_remove, {press(QMessageBox::Yes), press(QMessageBox::Ok)});
    QCOMPARE(seen.size(), std::size_t{2});
    QCOMPARE(seen[1].title, QStringLiteral("Save Error"));
    seen = run(w.app.lnk_add, {type("n"), type("http://n"), press(QMessageBox::Ok)});
    QCOMPARE(seen.size(), std::size_t{3});
    QCOMPARE(seen[2].title, QStringLiteral("Save Error"));
    QCOMPARE(rows(w.app), QStringList({"a", "c", "n"}));

    fs::remove("config.json");
    write_file("config.json", file_of({entry_json("a", "http://a"), entry_json("b", "http://b"),
                                       entry_json("c", "http://c"), entry_json("e", "http://e")}));
    // The next good save applies the pending changes to the new file: a, b, c, e loses b, then
    // gains n and d, giving a, c, d, e, n. No duplicate or error dialog may appear.
    seen = run(w.app.lnk_add, {type("d"), type("http://d")});
    QCOMPARE(seen, (std::vector<Seen>{NAME_PROMPT, URL_PROMPT}));
    QCOMPARE(rows(w.app), QStringList({"a", "c", "d", "e", "n"}));
    QCOMPARE(read_file("config.json"),
             file_of({entry_json("a", "http://a"), entry_json("c", "http://c"),
                      entry_json("d", "http://d"), entry_json("e", "http://e"),
                      entry_json("n", "http://n")}));
    QCOMPARE(w.app.status->text(), QStringLiteral("URL added."));
  }
};

// The class uses Q_OBJECT inside a .cpp file, so its generated moc code has to be included after
// the class definition. Qt Test finds the test functions through it.
QP_QTEST_MAIN(LinksUiTest)
#include "test_links_ui.moc"
