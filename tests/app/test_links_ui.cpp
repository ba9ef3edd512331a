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

void click(QAbstractButton* button) {
  QVERIFY(button);
  QTest::mouseClick(button, Qt::LeftButton);
}

QAbstractButton* input_button(QWidget* dialog, QDialogButtonBox::StandardButton which) {
  auto* box = dialog->findChild<QDialogButtonBox*>();
  return box ? box->button(which) : nullptr;
}

// Types text into an input dialog and presses OK.
Answer type(const QString& text) {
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

const Seen NAME_PROMPT{"input", "Name", "Enter name:"};
const Seen URL_PROMPT{"input", "URL", "Enter URL:"};
const Seen BAD_SCHEME{"warning", "URL", "URL should start with http:// or https://"};
const Seen DUPLICATE{"information", "Duplicate", "That URL already exists in the list."};

QStringList rows(const App& app) {
  QStringList out;
  for (int i = 0; i < app.link_list->count(); ++i)
    out << app.link_list->item(i)->text();
  return out;
}

std::string entry_json(const char* name, const char* url) {
  return std::string("    {\n      \"name\": \"") + name + "\",\n      \"url\": \"" + url +
         "\"\n    }";
}

std::string file_of(const std::vector<std::string>& entries) {
  if (entries.empty())
    return "{\n  \"links\": []\n}";
  std::string out = "{\n  \"links\": [\n";
  for (std::size_t i = 0; i < entries.size(); ++i)
    out += entries[i] + (i + 1 < entries.size() ? ",\n" : "\n");
  return out + "  ]\n}";
}

// The main window over the config.json of the working directory, as at start-up.
struct Window {
  QWidget root;
  App app{&root};
  Window() { root.show(); }

  // Fills the card as a fetch would, so that a test can see whether it is cleared.
  void show_page() {
    app.current = PageMeta{"Title", "Description", "http://img", "http://page"};
    QPixmap pixmap(4, 4);
    pixmap.fill(Qt::red);
    app.image_label->setPixmap(pixmap);
    app.title_label->setText(QStringLiteral("Title"));
    app.desc_label->setText(QStringLiteral("Description"));
    app.url_label->setText(QStringLiteral("http://page"));
  }
  bool card_shown() const {
    return app.current.has_value() && !app.image_label->pixmap().isNull() &&
           app.title_label->text() == "Title" && app.desc_label->text() == "Description" &&
           app.url_label->text() == "http://page";
  }
  bool card_empty() const {
    return !app.current && app.image_label->pixmap().isNull() &&
           app.image_label->text().isEmpty() && app.title_label->text().isEmpty() &&
           app.desc_label->text().isEmpty() && app.url_label->text().isEmpty();
  }
};

// Presses an action link with the left button, as the user does, while answering dialogs.
std::vector<Seen> run(QLabel* link, std::vector<Answer> answers, std::size_t* answered = nullptr) {
  test_support::DialogCatcher answerer(std::move(answers));
  QTest::mousePress(link, Qt::LeftButton);
  QTest::mouseRelease(link, Qt::LeftButton);
  if (answered)
    *answered = answerer.answered();
  return answerer.seen;
}

const std::string TWO_LINKS =
    "{\"links\": [{\"name\": \"b\", \"url\": \"http://b\"}, "
    "{\"name\": \"a\", \"url\": \"  https://dup.example/  \"}]}";

}  // namespace

class LinksUiTest : public QObject {
  Q_OBJECT
 private slots:
  void init() {
    for (const auto& e : fs::directory_iterator(fs::current_path()))
      fs::remove_all(e.path());
  }

  void add_stores_a_trimmed_entry_in_order_and_writes_the_file() {
    write_file("config.json", TWO_LINKS);
    Window w;
    QCOMPARE(rows(w.app), QStringList({"a", "b"}));
    w.show_page();
    const auto seen = run(w.app.lnk_add, {type("  Bz  "), type(" \thttps://m.example/x  ")});
    QCOMPARE(seen, (std::vector<Seen>{NAME_PROMPT, URL_PROMPT}));
    QCOMPARE(rows(w.app), QStringList({"a", "b", "Bz"}));
    QCOMPARE(w.app.links[2].json().dump(),
             std::string("{\"name\":\"Bz\",\"url\":\"https://m.example/x\"}"));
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
      QVERIFY2(answered == c.answers.size(), c.what);
      QVERIFY2(rows(w.app) == QStringList({"a", "b"}), c.what);
      QVERIFY2(w.app.links.size() == 2, c.what);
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
      QVERIFY2(LinkStore("config.json").load().size() == 3, c.what);
    }
  }

  void a_blank_name_goes_after_other_empty_names() {
    write_file(
        "config.json",
        "{\"links\": [{\"url\": \"http://no-name\"}, {\"name\": \"a\", \"url\": \"http://a\"}]}");
    Window w;
    run(w.app.lnk_add, {type(" "), type("http://blank")});
    QCOMPARE(rows(w.app), QStringList({"", "", "a"}));
    QCOMPARE(w.app.links[0].url(), std::string("http://no-name"));
    QCOMPARE(w.app.links[1].url(), std::string("http://blank"));
  }

  void remove_without_a_selection_does_nothing() {
    write_file("config.json", TWO_LINKS);
    Window w;
    w.show_page();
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
    QCOMPARE(read_file("config.json"), file_of({entry_json("a", "  https://dup.example/  ")}));
    QVERIFY(w.card_empty());
    QCOMPARE(w.app.status->text(), QStringLiteral("URL removed."));
    QVERIFY(w.app.link_list->selectedItems().isEmpty());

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
    auto seen = run(w.app.lnk_add, {type("n"), type("http://n"), press(QMessageBox::Ok)});
    QCOMPARE(seen.size(), std::size_t{3});
    QCOMPARE(seen[2].kind, QStringLiteral("critical"));
    QCOMPARE(seen[2].title, QStringLiteral("Save Error"));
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
    QCOMPARE(read_file("config.json.bak"), std::string("{\"links\": [{\"name\": \"precious\""));
    QCOMPARE(read_file("config.json"), file_of({entry_json("new", "http://new")}));
  }
};

QP_QTEST_MAIN(LinksUiTest)
#include "test_links_ui.moc"
