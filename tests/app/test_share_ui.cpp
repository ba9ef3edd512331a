// Sharing and opening the current page, with a fake browser that records what it is given.
#include "app/app.h"
#include "support/qt_test_main.h"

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

struct Dialog {
  QString title;
  QString text;
  QMessageBox::Icon icon = QMessageBox::NoIcon;
};

// Answers every modal message box that opens while it lives, recording what it showed.
class DialogCatcher {
 public:
  DialogCatcher() {
    QObject::connect(&timer_, &QTimer::timeout, [this] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (!box)
        return;
      seen.append({box->windowTitle(), box->text(), box->icon()});
      box->accept();
    });
    timer_.start(10);
  }
  QList<Dialog> seen;

 private:
  QTimer timer_;
};

struct Window {
  QWidget root;
  App app{&root};
  Window() { root.show(); }
};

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
    w.app.current = PageMeta{"Title", "Description", "", page.toStdString()};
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
    w.app.current = PageMeta{"", "", "", "https://example.com/x"};
    w.app.post_text->setPlainText(QStringLiteral("Hi"));
    QTest::keyClick(w.app.post_text, Qt::Key_Return, Qt::ControlModifier);
    QCOMPARE(one_call(), QByteArray("https://www.facebook.com/sharer/sharer.php?u=https%3A//"
                                    "example.com/x&quote=Hi"));
    QCOMPARE(w.app.status->text(), QStringLiteral("Share dialog opened."));
  }

  void without_a_browser_share_still_reports_the_dialog_opened() {
    Window w;
    w.app.current = PageMeta{"", "", "", "https://example.com/"};
    const QByteArray path = qgetenv("PATH");
    qputenv("PATH", QFile::encodeName(QDir::currentPath()));  // no xdg-open here
    w.app.share();
    qputenv("PATH", path);
    QCOMPARE(w.app.status->text(), QStringLiteral("Share dialog opened."));
  }

  void no_selection_and_empty_address_stop_early_data() {
    QTest::addColumn<bool>("has_current");
    QTest::addColumn<QString>("page");
    QTest::addColumn<QString>("action");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("icon");
    QTest::newRow("share, nothing fetched")
        << false << ""
        << "share"
        << "No Selection"
        << "Select a URL first." << int(QMessageBox::Information);
    QTest::newRow("Ctrl+Return, nothing fetched")
        << false << ""
        << "ctrl+return"
        << "No Selection"
        << "Select a URL first." << int(QMessageBox::Information);
    QTest::newRow("open, nothing fetched")
        << false << ""
        << "open"
        << "No Selection"
        << "Select a URL first." << int(QMessageBox::Information);
    QTest::newRow("share, empty address") << true << " \t\n"
                                          << "share"
                                          << "Share Error"
                                          << "Current URL is empty." << int(QMessageBox::Critical);
    QTest::newRow("open, empty address") << true << "  "
                                         << "open"
                                         << ""
                                         << "" << 0;
    QTest::newRow("open, relative address")
        << true << "/about"
        << "open"
        << "Open URL"
        << "Only http:// and https:// addresses can be opened." << int(QMessageBox::Warning);
    QTest::newRow("open, no scheme")
        << true << "example.com/page"
        << "open"
        << "Open URL"
        << "Only http:// and https:// addresses can be opened." << int(QMessageBox::Warning);
    QTest::newRow("open, file") << true << "file:///etc/passwd"
                                << "open"
                                << "Open URL"
                                << "Only http:// and https:// addresses can be opened."
                                << int(QMessageBox::Warning);
    QTest::newRow("open, javascript")
        << true << "javascript:alert(1)"
        << "open"
        << "Open URL"
        << "Only http:// and https:// addresses can be opened." << int(QMessageBox::Warning);
    QTest::newRow("open, custom scheme")
        << true << "steam://run/1"
        << "open"
        << "Open URL"
        << "Only http:// and https:// addresses can be opened." << int(QMessageBox::Warning);
    QTest::newRow("open, no host")
        << true << "http:///etc/passwd"
        << "open"
        << "Open URL"
        << "Only http:// and https:// addresses can be opened." << int(QMessageBox::Warning);
  }
  void no_selection_and_empty_address_stop_early() {
    QFETCH(bool, has_current);
    QFETCH(QString, page);
    QFETCH(QString, action);
    QFETCH(QString, title);
    QFETCH(QString, text);
    QFETCH(int, icon);
    Window w;
    if (has_current)
      w.app.current = PageMeta{"Title", "", "", page.toStdString()};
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
        QVERIFY(dialogs.seen.isEmpty());
      } else {
        QCOMPARE(dialogs.seen.size(), 1);
        QCOMPARE(dialogs.seen[0].title, title);
        QCOMPARE(dialogs.seen[0].text, text);
        QCOMPARE(int(dialogs.seen[0].icon), icon);
      }
    }
    QCOMPARE(w.app.status->text(), QStringLiteral("Before."));
    QCOMPARE(QApplication::clipboard()->text(), QStringLiteral("clipboard before"));
    // Nothing was launched: the next hand-off is the only call the browser sees.
    w.app.current = PageMeta{"", "", "", "https://example.com/next"};
    w.app.open_url();
    QCOMPARE(one_call(), QByteArray("https://example.com/next"));
  }

  void open_url_hands_over_the_trimmed_address_unencoded_data() {
    QTest::addColumn<QString>("page");
    QTest::addColumn<QByteArray>("address");
    QTest::newRow("https with query")
        << QString::fromUtf8(" https://example.com/a b?q=é&x=%41#f \n")
        << QByteArray("https://example.com/a b?q=\xC3\xA9&x=%41#f");
    QTest::newRow("http, upper-case scheme")
        << "HTTP://Example.com" << QByteArray("HTTP://Example.com");
    QTest::newRow("user and port")
        << "http://u@example.com:8080/" << QByteArray("http://u@example.com:8080/");
  }
  void open_url_hands_over_the_trimmed_address_unencoded() {
    QFETCH(QString, page);
    QFETCH(QByteArray, address);
    Window w;
    w.app.current = PageMeta{"", "", "", page.toStdString()};
    w.app.set_status(QStringLiteral("Before."));
    w.app.open_url();
    QCOMPARE(one_call(), address);
    QCOMPARE(w.app.status->text(), QStringLiteral("Before."));
  }
};

QP_QTEST_MAIN(ShareUiTest)
#include "test_share_ui.moc"
