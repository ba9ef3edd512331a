// Sharing and opening the current page, with a fake browser that records what it is given.
#include "app/app.h"
#include "app/link_list_box.h"
#include "share/share_link.h"
#include "support/dialog_catcher.h"
#include "support/local_server.h"
#include "support/qt_test_main.h"
#include "support/test_support.h"

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QTemporaryDir>
#include <QTextDocument>
#include <QTimer>

#include <chrono>
#include <optional>

namespace {

// A stand-in for xdg-open, first on PATH (and named by BROWSER): each call leaves one file in the
// record folder holding the argument count and every argument, each followed by a NUL byte.
class FakeBrowser {
 public:
  FakeBrowser() {
    const QString script = dir_.filePath(QStringLiteral("bin/xdg-open"));
    QDir(dir_.path()).mkpath(QStringLiteral("bin"));
    QDir(dir_.path()).mkpath(QStringLiteral("calls"));
    QFile file(script);
    if (!file.open(QIODevice::WriteOnly))
      qFatal("cannot write the fake browser");
    const QByteArray calls = QFile::encodeName(dir_.filePath(QStringLiteral("calls")));
    file.write(
        "#!/bin/sh\n"
        "part='" +
        calls +
        "/.part.'$$\n"
        "{ printf '%s\\000' \"$#\"; for a in \"$@\"; do printf '%s\\000' \"$a\"; done; }"
        " > \"$part\"\n"
        "mv \"$part\" '" +
        calls + "/call.'$$\n");
    file.close();
    file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    old_path_ = qgetenv("PATH");
    qputenv("PATH", QFile::encodeName(dir_.filePath(QStringLiteral("bin"))) + ":" + old_path_);
    qputenv("BROWSER", QFile::encodeName(script));
  }
  ~FakeBrowser() {
    qputenv("PATH", old_path_);
    qunsetenv("BROWSER");
  }

  // The recorded calls, each as the list of its arguments (count first).
  QList<QByteArrayList> calls() const {
    QList<QByteArrayList> result;
    const QDir calls(dir_.filePath(QStringLiteral("calls")));
    for (const QString& name : calls.entryList({QStringLiteral("call.*")}, QDir::Files)) {
      QFile file(calls.filePath(name));
      if (!file.open(QIODevice::ReadOnly))
        continue;
      QByteArrayList fields = file.readAll().split('\0');
      fields.removeLast();  // after the last NUL
      result.append(fields);
    }
    return result;
  }

  void forget() {
    QDir calls(dir_.filePath(QStringLiteral("calls")));
    for (const QString& name : calls.entryList(QDir::Files | QDir::Hidden))
      calls.remove(name);
  }

 private:
  QTemporaryDir dir_;
  QByteArray old_path_;
};

struct Window {
  QWidget root;
  app::App app{&root};
  Window() { root.show(); }
};

using test_support::DialogCatcher;

// A PATH holding no xdg-open at all, for as long as it lives.
class NoLauncher {
 public:
  NoLauncher() : old_path_(qgetenv("PATH")) { qputenv("PATH", QFile::encodeName(empty_.path())); }
  ~NoLauncher() { qputenv("PATH", old_path_); }

 private:
  QTemporaryDir empty_;
  QByteArray old_path_;
};

// Linux passes at most 131072 bytes, the closing NUL included, as one argument of a new program.
constexpr int LONGEST_ARGUMENT = 131071;
const QString PAGE = QStringLiteral("https://example.com/");

// PAGE followed by as many copies of unit (UTF-8) as fit in length bytes, then ASCII up to
// exactly length bytes: far fewer characters than bytes when unit is wide.
QString page_of_bytes(int length, const QByteArray& unit) {
  QByteArray address = PAGE.toUtf8();
  while (address.size() + unit.size() <= length)
    address += unit;
  address += QByteArray(length - address.size(), 'p');
  return QString::fromUtf8(address);
}

// A post text whose share address for PAGE is exactly length bytes long.
QString post_giving_address_of(int length) {
  const auto bare = static_cast<int>(share::share_address(PAGE.toStdString(), "").size());
  return QString(length - bare, u'x');
}

}  // namespace

class ShareUiTest : public QObject {
  Q_OBJECT

  FakeBrowser* browser_ = nullptr;

  // Waits for the fake browser's one call and returns its single argument.
  QByteArray one_call() {
    QList<QByteArrayList> calls;
    [&] { QTRY_VERIFY_WITH_TIMEOUT(!(calls = browser_->calls()).isEmpty(), 10000); }();
    if (calls.size() != 1 || calls[0].size() != 2 || calls[0][0] != "1") {
      qWarning() << calls;
      return "<not exactly one call with one argument>";
    }
    browser_->forget();
    return calls[0][1];
  }

 private slots:
  void init() {
    browser_ = new FakeBrowser;
    QApplication::clipboard()->setText(QStringLiteral("clipboard before"));
  }
  void cleanup() {
    delete browser_;
    browser_ = nullptr;
  }

  void share_hands_the_exact_address_to_the_browser_data() {
    QTest::addColumn<QString>("page");
    QTest::addColumn<QString>("post");
    QTest::addColumn<QByteArray>("address");
    QTest::addColumn<QString>("clipboard");
    const QByteArray host = "https://www.facebook.com/sharer/sharer.php?u=";
    QTest::newRow("two lines")
        << "https://example.com/a"
        << "Hello world!\nSecond line"
        << host + "https%3A//example.com/a&quote=Hello%20world%21%0ASecond%20line"
        << "Hello world!\nSecond line";
    QTest::newRow("address with a query, %, é")
        << QString::fromUtf8("https://example.com/p?q=1&r=%41é#top") << "100% sure"
        << host + "https%3A//example.com/p%3Fq%3D1%26r%3D%2541%C3%A9%23top&quote=100%25%20sure"
        << "100% sure";
    QTest::newRow("trimmed at both ends, kept inside")
        << "  \thttp://example.com/\n "
        << "\n\n  a & b = c? #d +e\t\n\nf  \n"
        << host + "http%3A//example.com/&quote=a%20%26%20b%20%3D%20c%3F%20%23d%20%2Be%09%0A%0Af"
        << "a & b = c? #d +e\t\n\nf";
    QTest::newRow("white space only") << "https://example.com/"
                                      << " \n\t \n"
                                      << host + "https%3A//example.com/&quote="
                                      << "clipboard before";
    QTest::newRow("empty text") << "https://example.com/"
                                << "" << host + "https%3A//example.com/&quote="
                                << "clipboard before";
    QTest::newRow("a password in the address stays home")
        << "http://user:secret@example.com:8080/page?u=a@b"
        << "hi" << host + "http%3A//example.com%3A8080/page%3Fu%3Da%40b&quote=hi"
        << "hi";
    QTest::newRow("an empty userinfo goes too") << "HTTPS://@example.com/"
                                                << "" << host + "HTTPS%3A//example.com/&quote="
                                                << "clipboard before";
    QTest::newRow("no-break space inside")
        << "https://example.com/" << QString::fromUtf8("a\u00A0b\u00A0")
        << host + "https%3A//example.com/&quote=a%C2%A0b" << QString::fromUtf8("a\u00A0b");
  }
  void share_hands_the_exact_address_to_the_browser() {
    QFETCH(QString, page);
    QFETCH(QString, post);
    QFETCH(QByteArray, address);
    QFETCH(QString, clipboard);
    Window w;
    w.app.current = preview::PageMeta{"Title", "Description", "", page.toStdString()};
    w.app.post_text->setPlainText(post);
    w.app.share();
    QCOMPARE(one_call(), address);
    QCOMPARE(w.app.status->text(), QStringLiteral("Share dialog opened."));
    QCOMPARE(QApplication::clipboard()->text(), clipboard);
    // The text stays in its box as typed.
    QCOMPARE(w.app.post_text->document()->toRawText().replace(QChar::ParagraphSeparator, u'\n'),
             post);
  }

  void ctrl_return_shares_from_the_post_text_box() {
    Window w;
    w.app.current = preview::PageMeta{"", "", "", "https://example.com/x"};
    w.app.post_text->setPlainText(QStringLiteral("Hi"));
    QTest::keyClick(w.app.post_text, Qt::Key_Return, Qt::ControlModifier);
    QCOMPARE(one_call(), QByteArray("https://www.facebook.com/sharer/sharer.php?u=https%3A//"
                                    "example.com/x&quote=Hi"));
    QCOMPARE(w.app.status->text(), QStringLiteral("Share dialog opened."));
  }

  void a_hand_off_that_fails_is_reported_not_claimed_data() {
    QTest::addColumn<QString>("action");
    QTest::addColumn<bool>("launcher");
    QTest::addColumn<QString>("page");
    QTest::addColumn<QString>("post");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("clipboard");
    const QString no_launcher =
        QStringLiteral("xdg-open, the desktop's browser launcher, was not found");
    const QString on_clipboard = QStringLiteral("\n\nYour post text is on the clipboard.");
    QTest::newRow("share, no launcher")
        << "share" << false << PAGE << "Hi"
        << "Share Error"
        << "The share dialog could not be opened: " + no_launcher + "." + on_clipboard << "Hi";
    QTest::newRow("share, no launcher, no text")
        << "share" << false << PAGE << " "
        << "Share Error"
        << "The share dialog could not be opened: " + no_launcher + "."
        << "clipboard before";
    const QString cyrillic(22000, QChar(0x0430));
    const auto long_address =
        share::share_address(PAGE.toStdString(), cyrillic.toStdString()).size();
    QTest::newRow("share, 22,000 Cyrillic letters")
        << "share" << true << PAGE << cyrillic << "Share Error"
        << QStringLiteral(
               "The share dialog could not be opened: the address is %1 bytes long, "
               "and the system passes at most %2 bytes to the browser.")
                   .arg(long_address)
                   .arg(LONGEST_ARGUMENT) +
               on_clipboard
        << cyrillic;
    const QString longest = post_giving_address_of(LONGEST_ARGUMENT + 1);
    QTest::newRow("share, one byte over the limit")
        << "share" << true << PAGE << longest << "Share Error"
        << QStringLiteral(
               "The share dialog could not be opened: the address is %1 bytes long, "
               "and the system passes at most %2 bytes to the browser.")
                   .arg(LONGEST_ARGUMENT + 1)
                   .arg(LONGEST_ARGUMENT) +
               on_clipboard
        << longest;
    QTest::newRow("open, no launcher") << "open" << false << PAGE << ""
                                       << "Open URL"
                                       << "The browser could not be opened: " + no_launcher + "."
                                       << "clipboard before";
    const QString too_long =
        QStringLiteral(
            "The browser could not be opened: the address is %1 bytes long, and "
            "the system passes at most %2 bytes to the browser.")
            .arg(LONGEST_ARGUMENT + 1)
            .arg(LONGEST_ARGUMENT);
    // One byte over in ASCII, and in 4-byte characters: 32,763 emoji, a quarter of the limit in
    // characters.
    for (const auto& [name, unit] : {std::pair{"open, an address over the limit", QByteArray("p")},
                                     std::pair{"open, 4-byte characters one byte over the limit",
                                               QByteArray("\xF0\x9F\x98\x80")}}) {
      QTest::newRow(name) << "open" << true << page_of_bytes(LONGEST_ARGUMENT + 1, unit) << ""
                          << "Open URL" << too_long << "clipboard before";
    }
  }
  void a_hand_off_that_fails_is_reported_not_claimed() {
    QFETCH(QString, action);
    QFETCH(bool, launcher);
    QFETCH(QString, page);
    QFETCH(QString, post);
    QFETCH(QString, title);
    QFETCH(QString, text);
    QFETCH(QString, clipboard);
    Window w;
    w.app.current = preview::PageMeta{"", "", "", page.toStdString()};
    w.app.post_text->setPlainText(post);
    w.app.set_status(QStringLiteral("Before."));
    {
      std::optional<NoLauncher> no_launcher;
      if (!launcher)
        no_launcher.emplace();
      DialogCatcher dialogs;
      if (action == "share")
        w.app.share();
      else
        w.app.open_url();
      QCOMPARE(dialogs.seen.size(), std::size_t(1));
      QCOMPARE(dialogs.seen[0].kind, QStringLiteral("critical"));
      QCOMPARE(dialogs.seen[0].title, title);
      QCOMPARE(dialogs.seen[0].text, text);
    }
    QCOMPARE(w.app.status->text(), QStringLiteral("Before."));
    QCOMPARE(QApplication::clipboard()->text(), clipboard);
    QVERIFY(browser_->calls().isEmpty());
  }

  // The limit named above is the system's own: an address one byte shorter does get through.
  // The limit counts bytes, as the system does: wide characters take their UTF-8 length.
  void the_longest_page_address_in_wide_characters_is_handed_over_whole_data() {
    QTest::addColumn<QByteArray>("unit");
    QTest::newRow("2-byte") << QByteArray("\xC3\xA9");
    QTest::newRow("3-byte") << QByteArray("\xE6\x97\xA5");
    QTest::newRow("4-byte") << QByteArray("\xF0\x9F\x98\x80");
  }
  void the_longest_page_address_in_wide_characters_is_handed_over_whole() {
    QFETCH(QByteArray, unit);
    const QString page = page_of_bytes(LONGEST_ARGUMENT, unit);
    Window w;
    w.app.current = preview::PageMeta{"", "", "", page.toStdString()};
    w.app.open_url();
    QCOMPARE(one_call(), page.toUtf8());
  }

  void the_longest_address_the_system_passes_is_handed_over() {
    Window w;
    w.app.current = preview::PageMeta{"", "", "", PAGE.toStdString()};
    w.app.post_text->setPlainText(post_giving_address_of(LONGEST_ARGUMENT));
    w.app.share();
    QCOMPARE(one_call().size(), LONGEST_ARGUMENT);
    QCOMPARE(w.app.status->text(), QStringLiteral("Share dialog opened."));
  }

  void no_selection_and_empty_address_stop_early_data() {
    QTest::addColumn<bool>("has_current");
    QTest::addColumn<QString>("page");
    QTest::addColumn<QString>("action");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("kind");
    QTest::newRow("share, nothing fetched") << false << ""
                                            << "share"
                                            << "No Selection"
                                            << "Select a URL first."
                                            << "information";
    QTest::newRow("Ctrl+Return, nothing fetched") << false << ""
                                                  << "ctrl+return"
                                                  << "No Selection"
                                                  << "Select a URL first."
                                                  << "information";
    QTest::newRow("open, nothing fetched") << false << ""
                                           << "open"
                                           << "No Selection"
                                           << "Select a URL first."
                                           << "information";
    QTest::newRow("share, empty address") << true << " \t\n"
                                          << "share"
                                          << "Share Error"
                                          << "Current URL is empty."
                                          << "critical";
    QTest::newRow("open, empty address") << true << "  "
                                         << "open"
                                         << ""
                                         << ""
                                         << "";
    const QString unusable = QStringLiteral(
        "This page declares no usable address to share: only http:// and https:// addresses "
        "can be shared.");
    QTest::newRow("share, relative og:url") << true << "/relative"
                                            << "share"
                                            << "Share Error" << unusable << "critical";
    QTest::newRow("share, file og:url") << true << "file:///etc/passwd"
                                        << "share"
                                        << "Share Error" << unusable << "critical";
    QTest::newRow("share, og:url with CR LF")
        << true << "http://host/x\n--foo \r\nfile:///etc/passwd"
        << "share"
        << "Share Error" << unusable << "critical";
    QTest::newRow("open, CR LF and an option")
        << true << "http://host/x\n--foo \r\nfile:///etc/passwd"
        << "open"
        << "Open URL"
        << "Only http:// and https:// addresses can be opened."
        << "warning";
    QTest::newRow("open, space inside") << true << "http://host/a b"
                                        << "open"
                                        << "Open URL"
                                        << "Only http:// and https:// addresses can be opened."
                                        << "warning";
    QTest::newRow("open, tab and NEL inside")
        << true << QString::fromUtf8("http://host/a\tb\u0085c") << "open"
        << "Open URL"
        << "Only http:// and https:// addresses can be opened."
        << "warning";
    QTest::newRow("open, relative address") << true << "/about"
                                            << "open"
                                            << "Open URL"
                                            << "Only http:// and https:// addresses can be opened."
                                            << "warning";
    QTest::newRow("open, no scheme") << true << "example.com/page"
                                     << "open"
                                     << "Open URL"
                                     << "Only http:// and https:// addresses can be opened."
                                     << "warning";
    QTest::newRow("open, file") << true << "file:///etc/passwd"
                                << "open"
                                << "Open URL"
                                << "Only http:// and https:// addresses can be opened."
                                << "warning";
    QTest::newRow("open, javascript") << true << "javascript:alert(1)"
                                      << "open"
                                      << "Open URL"
                                      << "Only http:// and https:// addresses can be opened."
                                      << "warning";
    QTest::newRow("open, custom scheme") << true << "steam://run/1"
                                         << "open"
                                         << "Open URL"
                                         << "Only http:// and https:// addresses can be opened."
                                         << "warning";
    QTest::newRow("open, no host") << true << "http:///etc/passwd"
                                   << "open"
                                   << "Open URL"
                                   << "Only http:// and https:// addresses can be opened."
                                   << "warning";
  }
  void no_selection_and_empty_address_stop_early() {
    QFETCH(bool, has_current);
    QFETCH(QString, page);
    QFETCH(QString, action);
    QFETCH(QString, title);
    QFETCH(QString, text);
    QFETCH(QString, kind);
    Window w;
    if (has_current)
      w.app.current = preview::PageMeta{"Title", "", "", page.toStdString()};
    w.app.set_status(QStringLiteral("Before."));
    w.app.post_text->setPlainText(QStringLiteral("text"));
    {
      DialogCatcher dialogs;
      if (action == "share")
        w.app.share();
      else if (action == "open")
        w.app.open_url();
      else
        QTest::keyClick(w.app.post_text, Qt::Key_Return, Qt::ControlModifier);
      if (title.isEmpty()) {
        QVERIFY(dialogs.seen.empty());
      } else {
        QCOMPARE(dialogs.seen.size(), std::size_t(1));
        QCOMPARE(dialogs.seen[0].title, title);
        QCOMPARE(dialogs.seen[0].text, text);
        QCOMPARE(dialogs.seen[0].kind, kind);
      }
    }
    QCOMPARE(w.app.status->text(), QStringLiteral("Before."));
    QCOMPARE(QApplication::clipboard()->text(), QStringLiteral("clipboard before"));
    // Nothing was launched: the next hand-off is the only call the browser sees.
    w.app.current = preview::PageMeta{"", "", "", "https://example.com/next"};
    w.app.open_url();
    QCOMPARE(one_call(), QByteArray("https://example.com/next"));
  }

  void open_url_hands_over_the_trimmed_address_unencoded_data() {
    QTest::addColumn<QString>("page");
    QTest::addColumn<QByteArray>("address");
    QTest::newRow("https with query") << QString::fromUtf8(" https://example.com/a?q=é&x=%41#f \n")
                                      << QByteArray("https://example.com/a?q=\xC3\xA9&x=%41#f");
    QTest::newRow("http, upper-case scheme")
        << "HTTP://Example.com" << QByteArray("HTTP://Example.com");
    QTest::newRow("user, password and port: the user's own page, as stored")
        << "http://u:pw@example.com:8080/" << QByteArray("http://u:pw@example.com:8080/");
  }
  void open_url_hands_over_the_trimmed_address_unencoded() {
    QFETCH(QString, page);
    QFETCH(QByteArray, address);
    Window w;
    w.app.current = preview::PageMeta{"", "", "", page.toStdString()};
    w.app.set_status(QStringLiteral("Before."));
    w.app.open_url();
    QCOMPARE(one_call(), address);
    QCOMPARE(w.app.status->text(), QStringLiteral("Before."));
  }
  // Each action link does its own job when a user presses it: found by the words it shows, not by
  // the field that holds it, so two links whose actions were swapped cannot pass.
  void every_action_link_does_its_own_job_when_pressed() {
    test_support::LocalServer server;
    server.serve("/page", "<meta property=\"og:title\" content=\"Page\">");
    const std::string page = server.base_url() + "/page";
    test_support::write_file("config.json",
                             "{\"links\": [{\"name\": \"a\", \"url\": \"" + page + "\"}]}");
    Window w;
    QVERIFY(QTest::qWaitForWindowExposed(&w.root));
    w.app.fetch_options.connect_timeout = std::chrono::seconds(2);
    w.app.current = preview::PageMeta{"Title", "Description", "", page};
    w.app.post_text->setPlainText(QStringLiteral("post"));
    w.app.link_list->setCurrentRow(0);
    server.clear_requests();

    const auto press_link = [&](const QString& words) {
      QLabel* found = nullptr;
      for (QLabel* label : w.root.findChildren<QLabel*>())
        if (label->text() == words && label->isVisible())
          found = label;
      if (found == nullptr)
        qFatal("no visible link reads %s", qPrintable(words));
      QTest::mouseClick(found, Qt::LeftButton);
    };
    const QByteArray share_start = "https://www.facebook.com/sharer/sharer.php?u=";

    press_link(QStringLiteral("Share to Facebook"));
    QVERIFY(one_call().startsWith(share_start));
    QCOMPARE(w.app.status->text(), QStringLiteral("Share dialog opened."));

    press_link(QStringLiteral("Open URL"));
    QCOMPARE(one_call(), QByteArray::fromStdString(page));

    press_link(QStringLiteral("Refresh Metadata"));
    QCOMPARE(w.app.status->text(), QStringLiteral("Metadata refreshed."));
    QCOMPARE(server.requests().size(), std::size_t(1));
    QCOMPARE(w.app.title_label->text(), QStringLiteral("Page"));

    const bool dark = w.app.is_dark;
    press_link(QStringLiteral("Toggle Theme"));
    QCOMPARE(w.app.is_dark, !dark);

    press_link(QStringLiteral("Help"));
    bool help_shown = false;
    for (QWidget* top : QApplication::topLevelWidgets())
      help_shown = help_shown || (top->isVisible() &&
                                  top->windowTitle() == QStringLiteral("Quorvane Pilot Help"));
    QVERIFY(help_shown);

    {
      DialogCatcher catcher(QMessageBox::Cancel);
      press_link(QStringLiteral("+ Add URL"));
      QCOMPARE(catcher.seen.size(), std::size_t(1));
      QCOMPARE(catcher.seen[0].kind, QStringLiteral("input"));
      QCOMPARE(catcher.seen[0].title, QStringLiteral("Name"));
    }
    {
      DialogCatcher catcher(QMessageBox::No);
      press_link(QStringLiteral("- Remove Selected"));
      QCOMPARE(catcher.seen.size(), std::size_t(1));
      QCOMPARE(catcher.seen[0].kind, QStringLiteral("question"));
    }
    QCOMPARE(w.app.links.size(), std::size_t(1));
    QVERIFY(browser_->calls().isEmpty());
  }
};

QP_QTEST_MAIN(ShareUiTest)
#include "test_share_ui.moc"
