// Selecting, double-clicking and refreshing links through the real window against a local server.
#include "app/app.h"
#include "app/link_list_box.h"
#include "look/help_window.h"
#include "support/case_trace.h"
#include "support/dialog_catcher.h"
#include "support/local_server.h"
#include "support/qt_test_main.h"
#include "support/test_support.h"

#include <qpa/qwindowsysteminterface.h>
#include <QImage>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPointer>
#include <QTimer>
#include <QWindow>

#include <atomic>
#include <chrono>
#include <thread>
#include <tuple>
#include <vector>

using test_support::DialogCatcher;
using test_support::LocalServer;

namespace {

// The pieces are joined without escaping, so arguments must not contain quotes or markup unless
// that is intended. An empty image leaves the image tag out altogether, while one made of spaces
// still writes it. The extra text comes last, so a tag in it follows the standard one with the
// same property.
std::string page(const std::string& title, const std::string& image,
                 const std::string& extra = {}) {
  return "<html><head><meta property=\"og:title\" content=\"" + title +
         "\"><meta property=\"og:description\" content=\"About " + title + "\">" +
         (image.empty() ? "" : "<meta property=\"og:image\" content=\"" + image + "\">") + extra +
         "</head><body>hello</body></html>";
}

// Tests compare the whole result, so an additional, missing or reordered request fails as clearly
// as a wrong path.
std::vector<std::string> paths(const LocalServer& server) {
  std::vector<std::string> out;
  for (const auto& r : server.requests())
    out.push_back(r.path);
  return out;
}

// The strings go into the JSON unescaped, so names and addresses must not contain quotes or
// backslashes. Call it before building a Window. The tests address rows by index and list their
// names in alphabetical order, which keeps file order and sorted order the same.
void write_links(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string json = "{\"links\": [";
  for (size_t i = 0; i < entries.size(); ++i) {
    json += (i ? ", " : "") + std::string("{\"name\": \"") + entries[i].first + "\", \"url\": \"" +
            entries[i].second + "\"}";
  }
  test_support::write_file("config.json", json + "]}");
}

// Input as the window system hands it over: queued, and handled when the event loop next looks.
void queue_click(QWindow* window, QPoint at) {
  // Both positions come from the same point, so the local and the global coordinates agree. The
  // press reports the left button as held and the release reports none, as a real pair of events
  // would. Nothing reaches a widget until the event loop picks the pair up.
  const QPointF global = window->mapToGlobal(QPointF(at));
  QWindowSystemInterface::handleMouseEvent<QWindowSystemInterface::AsynchronousDelivery>(
      window, QPointF(at), global, Qt::LeftButton, Qt::LeftButton, QEvent::MouseButtonPress);
  QWindowSystemInterface::handleMouseEvent<QWindowSystemInterface::AsynchronousDelivery>(
      window, QPointF(at), global, Qt::NoButton, Qt::LeftButton, QEvent::MouseButtonRelease);
}

// The text travels beside the key code, and it is the text that an editor inserts; a key queued
// with an empty string would type nothing.
void queue_key(QWindow* window, Qt::Key key, const QString& text) {
  QWindowSystemInterface::handleKeyEvent<QWindowSystemInterface::AsynchronousDelivery>(
      window, QEvent::KeyPress, key, Qt::NoModifier, text);
  QWindowSystemInterface::handleKeyEvent<QWindowSystemInterface::AsynchronousDelivery>(
      window, QEvent::KeyRelease, key, Qt::NoModifier, text);
}

// A window prepared for a local server: it accepts that server's certificate and uses short time
// limits, so a fetch that hangs ends the test quickly. The options are set after App exists and
// before the first press. As root is declared first, it outlives app.
struct Window {
  Window() : app(&root) {
    app.fetch_options.ca_file = LocalServer::ca_file();
    app.fetch_options.connect_timeout = std::chrono::seconds(2);
    app.fetch_options.wait_timeout = std::chrono::seconds(2);
    app.fetch_options.total_timeout = std::chrono::seconds(5);
    root.show();
    // Row positions are used straight after construction, so the wait happens here. A window that
    // does not appear gives only a warning, since a constructor cannot fail the test itself.
    if (!QTest::qWaitForWindowExposed(&root))
      qWarning("window not exposed");
  }
  // The press is delivered directly and its fetch runs inside it, so this returns only when the
  // page is finished or has failed, and an error dialog has been closed. Tests can check the
  // result on the next line. The release is sent after all that. Timers keep firing during the
  // fetch, which is how the tests look in on it.
  void press_row(int row) {
    const QPoint at = app.link_list->visualItemRect(app.link_list->item(row)).center();
    QTest::mousePress(app.link_list->viewport(), Qt::LeftButton, {}, at);
    QTest::mouseRelease(app.link_list->viewport(), Qt::LeftButton, {}, at);
  }
  // Queued input is addressed to the window, so the centre of the text field is mapped from the
  // field's own coordinates to those of root.
  QPoint post_text_in_window() {
    return app.post_text->mapTo(&root, app.post_text->rect().center());
  }
  // Where row `row` is, in the window's coordinates.
  QPoint row_in_window(int row) {
    // The rectangle is relative to the viewport, which differs from the list by its frame, so the
    // mapping starts from the viewport.
    const QPoint at = app.link_list->visualItemRect(app.link_list->item(row)).center();
    return app.link_list->viewport()->mapTo(&root, at);
  }
  QWidget root;
  app::App app;
};

}  // namespace

// The usual order in these tests is server, links, window: the links contain the server's address,
// which is known only once it runs, and the list is filled from the file written before the window
// is built.
class PreviewUiTest : public QObject {
  Q_OBJECT
 private slots:
  // Links left by the test before would otherwise shift the row numbers that the next one relies
  // on.
  void init() { QFile::remove(QStringLiteral("config.json")); }

  void selecting_a_link_shows_progress_then_the_card() {
    LocalServer server;
    // The page carries two descriptions, the standard one and the added one, and the later one is
    // expected on the card. The 300 ms delay gives the 20 ms timer below time for several looks at
    // the progress text.
    server.serve("/a",
                 page("  Spaced title  ", server.base_url() + "/a.png",
                      "<meta property=\"og:description\" content=\" line one\nline two \">"),
                 LocalServer::HTML, 200, std::chrono::milliseconds(300));
    server.serve("/a.png", test_support::solid_image(600, 315, QColor(10, 200, 30)), "image/png");
    write_links({{"Alpha", server.https_base_url() + "/a"}});
    Window w;

    // While the fetch runs, the window keeps processing non-input events: record what it shows.
    QStringList seen_status;
    bool busy_cursor = false;
    QTimer watch;
    watch.setInterval(20);
    // These looks happen inside press_row, while the fetch is running. Code after press_row could
    // not see the progress text or the busy cursor, because both are gone by then.
    QObject::connect(&watch, &QTimer::timeout, [&] {
      seen_status << w.app.status->text();
      if (QGuiApplication::overrideCursor() &&
          QGuiApplication::overrideCursor()->shape() == Qt::BusyCursor) {
        busy_cursor = true;
      }
    });
    watch.start();
    w.press_row(0);
    watch.stop();

    const QString address = QString::fromStdString(server.https_base_url() + "/a");
    QVERIFY(seen_status.contains(QStringLiteral("Scraping: ") + address));
    QVERIFY(busy_cursor);
    // An override cursor applies to the whole application and is kept on a stack, so one that is
    // left behind would outlast the fetch.
    QVERIFY(!QGuiApplication::overrideCursor());
    QCOMPARE(w.app.status->text(), QStringLiteral("Preview updated."));
    QCOMPARE(w.app.title_label->text(), QStringLiteral("Spaced title"));
    // Trimming removes the spaces at both ends but keeps the line break in the middle.
    QCOMPARE(w.app.desc_label->text(), QStringLiteral("line one\nline two"));
    QCOMPARE(w.app.url_label->text(), address);
    QVERIFY(w.app.current.has_value());
    // The stored page keeps the title exactly as it was sent; the trimming seen above belongs to
    // the label alone.
    QCOMPARE(w.app.current->title, std::string("  Spaced title  "));
    // The card's picture has a fixed size. Scaling 600 by 315 to a width of 640 would give a
    // height of 336, not 334, and a picture of 100 by 50 ends at the same size in a later test.
    QCOMPARE(w.app.image_label->pixmap().size(), QSize(640, 334));
    QVERIFY(w.app.photo.has_value());
    // The point (320, 167) is the middle of 640 by 334, away from any border or edge blending.
    QCOMPARE(w.app.photo->toImage().pixelColor(320, 167), QColor(10, 200, 30));

    // Pressing the selected row again fetches the page (and its image) again.
    server.clear_requests();
    // The row is already selected, so this shows that a press fetches without a change of
    // selection and that neither page nor image is taken from an earlier result.
    w.press_row(0);
    QCOMPARE(paths(server), (std::vector<std::string>{"/a", "/a.png"}));
    QCOMPARE(w.app.status->text(), QStringLiteral("Preview updated."));
  }

  // While a new page's image downloads, the card still shows the previous page whole; texts and
  // picture change once, together, when the image is in (or has failed).
  void the_card_changes_once_when_its_image_is_in() {
    LocalServer server;
    server.serve("/old", page("Old", server.base_url() + "/old.png"));
    server.serve("/old.png", test_support::solid_image(600, 315, Qt::red), "image/png");
    server.serve("/new", page("New", server.base_url() + "/new.png"));
    // The delay is on the image and not on the page, so there is a long stretch in which the new
    // texts are known but the picture is not. That is where a card filled in two steps would show.
    server.serve("/new.png", test_support::solid_image(600, 315, Qt::blue), "image/png", 200,
                 std::chrono::milliseconds(600));
    server.serve("/broken", page("Broken", server.base_url() + "/broken.png"));
    // The failing image is just as slow, so the failure is also preceded by a period in which the
    // old card must stand.
    server.route("/broken.png", [](const httplib::Request&, httplib::Response& res) {
      std::this_thread::sleep_for(std::chrono::milliseconds(600));
      res.status = 404;
    });
    write_links({{"a", server.base_url() + "/old"},
                 {"b", server.base_url() + "/new"},
                 {"c", server.base_url() + "/broken"}});
    Window w;
    w.press_row(0);
    QCOMPARE(w.app.title_label->text(), QStringLiteral("Old"));

    struct Shown {
      QString title;
      QString url;
      QColor picture;  // invalid when the image area is empty
    };
    // Texts and picture are read in one go, with no event handled in between, so a snapshot cannot
    // mix two states of the card. A missing picture becomes an invalid colour, which compares
    // equal to the empty QColor in the table.
    const auto shown = [&] {
      const QPixmap pixmap = w.app.image_label->pixmap();
      return Shown{w.app.title_label->text(), w.app.url_label->text(),
                   pixmap.isNull() ? QColor() : pixmap.toImage().pixelColor(320, 167)};
    };
    const QString old_url = QString::fromStdString(server.base_url() + "/old");
    for (const auto& [row, title, path, picture] :
         std::vector<std::tuple<int, QString, std::string, QColor>>{
             {1, QStringLiteral("New"), "/new", QColor(Qt::blue)},
             {2, QStringLiteral("Broken"), "/broken", QColor()}}) {
      // Each pass first returns to the red page. Otherwise the second one would start from "New",
      // and the comparisons with "Old" would not fit.
      w.press_row(0);
      std::vector<Shown> during;
      QTimer watch;
      watch.setInterval(20);
      QObject::connect(&watch, &QTimer::timeout, [&] {
        // Looks taken outside the fetch are left out, since the finished card would fail the
        // comparison with the old page.
        if (w.app.status->text().startsWith(QStringLiteral("Scraping: ")))
          during.push_back(shown());
      });
      watch.start();
      w.press_row(row);
      watch.stop();

      // The image took 600 ms: the card was looked at while it downloaded.
      QVERIFY2(during.size() >= 5, qPrintable(title));
      for (const Shown& s : during) {
        QCOMPARE(s.title, QStringLiteral("Old"));
        QCOMPARE(s.url, old_url);
        QCOMPARE(s.picture, QColor(Qt::red));
      }
      const Shown after = shown();
      QCOMPARE(after.title, title);
      QCOMPARE(after.url, QString::fromStdString(server.base_url() + path));
      QCOMPARE(after.picture, picture);
    }
  }

  void a_failed_fetch_keeps_the_previous_page() {
    LocalServer server;
    server.serve("/good", page("Good", server.base_url() + "/good.png"));
    server.serve("/good.png", test_support::solid_image(100, 50, Qt::red), "image/png");
    // The 404 answer has a complete page as its body, so a client that ignored the status would
    // put a title on the card that is easy to recognise.
    server.serve("/missing", page("Should not show", ""), "text/html", 404);
    write_links({{"a good", server.base_url() + "/good"},
                 {"b missing", server.base_url() + "/missing"},
                 {"c no scheme", "example.invalid/page"}});
    Window w;
    w.press_row(0);
    QCOMPARE(w.app.status->text(), QStringLiteral("Preview updated."));

    // Row 2 has an empty description part because its error is not tied to any wording. Every
    // string contains the empty one, so for that row the length check alone shows that a
    // description is there.
    struct Case {
      int row;
      QString address;
      const char* description_part;
    };
    const Case cases[] = {
        {1, QString::fromStdString(server.base_url() + "/missing"), "404"},
        {2, QStringLiteral("example.invalid/page"), ""},
    };
    for (const Case& c : cases) {
      const test_support::CaseTrace trace(QStringLiteral("row %1").arg(c.row));
      DialogCatcher dialogs;
      QString status_behind_dialog;
      // The callback runs while the dialog is open, which proves that the status changes before
      // the message appears and not after the user closes it.
      dialogs.on_dialog = [&](QMessageBox*) { status_behind_dialog = w.app.status->text(); };
      w.press_row(c.row);
      QCOMPARE(dialogs.titles(), QStringList{QStringLiteral("Scrape Error")});
      const QString prefix =
          QStringLiteral("Failed to scrape URL:\n\n") + c.address + QStringLiteral("\n\n");
      QVERIFY2(dialogs.texts().first().startsWith(prefix), qPrintable(dialogs.texts().first()));
      QVERIFY(dialogs.texts().first().size() > prefix.size());  // the client's own description
      QVERIFY(dialogs.texts().first().contains(QLatin1String(c.description_part)));
      QCOMPARE(status_behind_dialog, QStringLiteral("Scrape failed."));
      QCOMPARE(w.app.status->text(), QStringLiteral("Scrape failed."));
      QCOMPARE(w.app.title_label->text(), QStringLiteral("Good"));
      QCOMPARE(w.app.current->title, std::string("Good"));
      QCOMPARE(w.app.image_label->pixmap().size(), QSize(640, 334));
      // The highlight moves to the failed row although the card does not, so row and page now
      // differ. The refresh at the end depends on this difference.
      QCOMPARE(w.app.link_list->currentRow(), c.row);
    }

    // Refresh now fetches the earlier page, not the highlighted row.
    server.clear_requests();
    w.app.refresh();
    QCOMPARE(w.app.status->text(), QStringLiteral("Metadata refreshed."));
    QCOMPARE(paths(server), (std::vector<std::string>{"/good", "/good.png"}));
  }

  void rows_without_an_address_do_nothing() {
    LocalServer server;
    write_links({{"empty", ""}, {"spaces", "   "}});
    Window w;
    // Any progress or result text would overwrite this marker, so finding it again shows that the
    // presses did not even begin a fetch.
    w.app.set_status(QStringLiteral("before"));
    w.press_row(0);
    w.press_row(1);
    QCOMPARE(w.app.status->text(), QStringLiteral("before"));
    QVERIFY(!w.app.current);
    QVERIFY(server.requests().empty());
  }

  void image_failures_leave_an_empty_image_area() {
    LocalServer server;
    server.serve("/pic", page("Pic", server.base_url() + "/pic.png"));
    server.serve("/pic.png", test_support::solid_image(50, 50, Qt::blue), "image/png");
    server.serve("/broken", page("Broken", server.base_url() + "/nothing-here.png"));
    server.serve("/spaces", page("Spaces", "   "));
    write_links({{"a", server.base_url() + "/pic"},
                 {"b", server.base_url() + "/broken"},
                 {"c", server.base_url() + "/spaces"}});
    Window w;
    w.press_row(0);
    // This copy is the reference for both passes. Neither row may replace the held picture, the
    // one whose image is not served or the one whose image address is only spaces.
    const QImage first = w.app.photo->toImage();
    for (int row : {1, 2}) {
      const test_support::CaseTrace trace(QStringLiteral("row %1").arg(row));
      // Clearing in each pass means that the list checked after the loop covers the last row
      // alone.
      server.clear_requests();
      w.press_row(row);
      QCOMPARE(w.app.status->text(), QStringLiteral("Preview updated."));
      QVERIFY(w.app.image_label->pixmap().isNull());
      QVERIFY(w.app.image_label->text().isEmpty());
      // The last good image is still held, unseen.
      QVERIFY(w.app.photo.has_value());
      QCOMPARE(w.app.photo->toImage(), first);
    }
    // An image address of white space only sends no request.
    QCOMPARE(paths(server), std::vector<std::string>{"/spaces"});
    QCOMPARE(w.app.title_label->text(), QStringLiteral("Spaces"));
  }

  void double_click_fetches_twice_then_focuses_the_post_text() {
    LocalServer server;
    server.serve("/d", page("Double", ""));
    write_links({{"d", server.base_url() + "/d"}});
    Window w;
    w.app.link_list->setFocus();
    // The click is sent to the window, so it arrives as a normal press followed by a double-click.
    // Each of the two fetches the page once, which gives the two equal paths.
    QTest::mouseDClick(w.root.windowHandle(), Qt::LeftButton, {}, w.row_in_window(0));
    QCOMPARE(paths(server), (std::vector<std::string>{"/d", "/d"}));
    QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget*>(w.app.post_text));
  }

  void arrow_keys_fetch_every_row_on_the_way() {
    LocalServer server;
    // The path also serves as the title, so the card tells directly which page was shown last.
    for (const char* p : {"/1", "/2", "/3"})
      server.serve(p, page(p, ""));
    write_links({{"1", server.base_url() + "/1"},
                 {"2", server.base_url() + "/2"},
                 {"3", server.base_url() + "/3"}});
    Window w;
    w.app.link_list->setFocus();
    QTest::keyClick(w.app.link_list, Qt::Key_Home);
    QTest::keyClick(w.app.link_list, Qt::Key_Down);
    QTest::keyClick(w.app.link_list, Qt::Key_Down);
    QTest::keyClick(w.app.link_list, Qt::Key_Up);
    // Home loads row 0, Down twice loads rows 1 and 2, and Up loads row 1 again. Each key waits
    // for its fetch, so rows passed on the way are not skipped, and a page seen before is fetched
    // anew.
    QCOMPARE(paths(server), (std::vector<std::string>{"/1", "/2", "/3", "/2"}));
    QCOMPARE(w.app.title_label->text(), QStringLiteral("/2"));
  }

  void a_press_during_a_fetch_is_handled_after_it() {
    LocalServer server;
    server.serve("/slow", page("Slow", ""), LocalServer::HTML, 200, std::chrono::milliseconds(600));
    server.serve("/next", page("Next", ""));
    write_links({{"a", server.base_url() + "/slow"}, {"b", server.base_url() + "/next"}});
    Window w;

    // During the first fetch, the window system delivers a press and release on row b.
    QWindow* window = w.root.windowHandle();
    // The position is worked out beforehand, so the timer only has to hand the events over.
    const QPoint row_b = w.row_in_window(1);
    bool queued = false;
    QString status_when_queued;
    // At 150 ms the 600 ms answer is still outstanding. Asynchronous delivery puts the events in
    // the window system's queue, whereas QTest's widget functions would deliver them at once.
    QTimer::singleShot(150, [&] {
      status_when_queued = w.app.status->text();
      const QPointF global = window->mapToGlobal(QPointF(row_b));
      QWindowSystemInterface::handleMouseEvent<QWindowSystemInterface::AsynchronousDelivery>(
          window, QPointF(row_b), global, Qt::LeftButton, Qt::LeftButton, QEvent::MouseButtonPress);
      QWindowSystemInterface::handleMouseEvent<QWindowSystemInterface::AsynchronousDelivery>(
          window, QPointF(row_b), global, Qt::NoButton, Qt::LeftButton, QEvent::MouseButtonRelease);
      queued = true;
    });
    w.press_row(0);
    // This confirms that the timer fired inside press_row. Had it fired later, the test would pass
    // without having queued anything during a fetch.
    QVERIFY(queued);
    QVERIFY(status_when_queued.startsWith(QStringLiteral("Scraping: ")));
    // The first fetch ended undisturbed; the queued press is handled now, in order.
    QCOMPARE(paths(server), std::vector<std::string>{"/slow"});
    QCOMPARE(w.app.title_label->text(), QStringLiteral("Slow"));
    // Retrying runs the event loop, and only then does the waiting press get its turn. The plain
    // comparison just before shows that it had not been handled yet.
    QTRY_COMPARE(paths(server), (std::vector<std::string>{"/slow", "/next"}));
    QTRY_COMPARE(w.app.title_label->text(), QStringLiteral("Next"));
    QCOMPARE(w.app.link_list->currentRow(), 1);
  }

  void the_card_shows_text_decoded_as_a_browser_would() {
    LocalServer server;
    // A byte-order mark outranks the header; a label no browser knows counts as none.
    server.serve("/bom", "\xEF\xBB\xBF" + page("Caf\xC3\xA9 \xE2\x82\xAC", ""),
                 "text/html; charset=iso-8859-1");
    // The title must arrive character for character. If the declared label were honoured, the runs
    // between plus and minus signs would be turned into other characters.
    server.serve("/utf7", page("+ADw-script+AD4-", ""), "text/html; charset=utf-7");
    write_links({{"a", server.base_url() + "/bom"}, {"b", server.base_url() + "/utf7"}});
    Window w;
    w.press_row(0);
    QCOMPARE(w.app.title_label->text(), QString::fromUtf8("Caf\xC3\xA9 \xE2\x82\xAC"));
    w.press_row(1);
    QCOMPARE(w.app.title_label->text(), QStringLiteral("+ADw-script+AD4-"));
  }

  void clicks_and_keys_during_a_fetch_are_handled_afterwards_in_order() {
    LocalServer server;
    server.serve("/slow", page("Slow", ""), LocalServer::HTML, 200, std::chrono::milliseconds(600));
    server.serve("/b", page("B", ""));
    server.serve("/c", page("C", ""));
    write_links({{"a", server.base_url() + "/slow"},
                 {"b", server.base_url() + "/b"},
                 {"c", server.base_url() + "/c"}});
    Window w;
    w.root.activateWindow();
    // Queued keys go to the widget that has the focus in the active window, so without an active
    // window the letters could be lost.
    QVERIFY(QTest::qWaitForWindowActive(&w.root));
    QWindow* window = w.root.windowHandle();
    // The starting value tells an empty text field from a timer that did not run.
    QString typed_during_fetch = QStringLiteral("unset");
    // Typed into the post text first, then row c, then row b: keys handled after the clicks
    // would land in the list, and clicks handled out of order would end on c.
    QTimer::singleShot(150, [&] {
      queue_click(window, w.post_text_in_window());
      queue_key(window, Qt::Key_H, QStringLiteral("h"));
      queue_key(window, Qt::Key_I, QStringLiteral("i"));
      queue_click(window, w.row_in_window(2));
      queue_click(window, w.row_in_window(1));
    });
    // This look comes 250 ms after the input was queued and well before the 600 ms answer, so
    // letters already in the field would mean that input was let through during the fetch.
    QTimer::singleShot(400, [&] { typed_during_fetch = w.app.post_text->toPlainText(); });
    w.press_row(0);
    QCOMPARE(typed_during_fetch, QString());
    QTRY_COMPARE(paths(server), (std::vector<std::string>{"/slow", "/c", "/b"}));
    QTRY_COMPARE(w.app.title_label->text(), QStringLiteral("B"));
    QCOMPARE(w.app.post_text->toPlainText(), QStringLiteral("hi"));
    QCOMPARE(w.app.link_list->currentRow(), 1);
  }

  void a_double_click_during_a_fetch_still_counts_as_one() {
    LocalServer server;
    server.serve("/slow", page("Slow", ""), LocalServer::HTML, 200, std::chrono::milliseconds(600));
    server.serve("/b", page("B", ""));
    write_links({{"a", server.base_url() + "/slow"}, {"b", server.base_url() + "/b"}});
    Window w;
    // The list has the focus at the start, so its later move to the text field must come from the
    // double-click.
    w.app.link_list->setFocus();
    QWindow* window = w.root.windowHandle();
    QTimer::singleShot(150, [&] {
      queue_click(window, w.row_in_window(1));
      queue_click(window, w.row_in_window(1));  // the second press makes it a double-click
    });
    w.press_row(0);
    // As without a fetch: the press selects and fetches, the double-click fetches again and
    // hands the focus to the post text; the second press is no third fetch.
    QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget*>(w.app.post_text));
    // The number of requests is the point here: one /b for the press and one for the double-click,
    // after the slow page that was already running.
    QCOMPARE(paths(server), (std::vector<std::string>{"/slow", "/b", "/b"}));
    QCOMPARE(w.app.title_label->text(), QStringLiteral("B"));
  }

  void a_help_window_closed_during_a_fetch_closes_afterwards() {
    LocalServer server;
    server.serve("/slow", page("Slow", ""), LocalServer::HTML, 200, std::chrono::milliseconds(600));
    write_links({{"a", server.base_url() + "/slow"}});
    Window w;
    w.app.show_help();
    // The pointer becomes null when the window is destroyed, so the test can tell closing with
    // deletion from mere hiding and does not touch a dead object.
    QPointer<look::HelpWindow> help = w.root.findChild<look::HelpWindow*>();
    QVERIFY(help);
    // The close request is addressed to the native window, which exists once the help window is on
    // screen.
    QVERIFY(QTest::qWaitForWindowExposed(help));
    bool open_during_fetch = false;
    QTimer::singleShot(150, [&] {
      QWindowSystemInterface::handleCloseEvent<QWindowSystemInterface::AsynchronousDelivery>(
          help->windowHandle());
    });
    // The look at 400 ms lies between the close request and the end of the fetch, so the window
    // must still be open then. The pointer is tested first in case the window has already gone.
    QTimer::singleShot(400, [&] { open_during_fetch = help && help->isVisible(); });
    w.press_row(0);
    QVERIFY(open_during_fetch);
    QCOMPARE(w.app.title_label->text(), QStringLiteral("Slow"));
    QTRY_VERIFY(help.isNull());
    QVERIFY(w.root.isVisible());
  }

  // A click that waits while a fetch runs reaches the window when the toolkit would have handed
  // it over: inside the error dialog that follows, which blocks the window, so it is dropped.
  void input_held_behind_a_dialog_is_dropped_data() {
    // Qt Test calls this function first and runs the test of the same name once for each row. Both
    // rows end with the same dialog and differ in which fetch causes it, so the paths fetched
    // differ: the page /c must appear in neither.
    QTest::addColumn<bool>("first_fails");
    QTest::addColumn<QStringList>("fetched");
    QTest::newRow("the fetch that held it fails")
        << true << QStringList{QStringLiteral("/slow-missing")};
    QTest::newRow("a replayed click's fetch fails")
        << false << QStringList{QStringLiteral("/slow"), QStringLiteral("/missing")};
  }
  void input_held_behind_a_dialog_is_dropped() {
    QFETCH(bool, first_fails);
    QFETCH(QStringList, fetched);
    LocalServer server;
    server.serve("/slow", page("Slow", ""), LocalServer::HTML, 200, std::chrono::milliseconds(600));
    server.route("/slow-missing", [](const httplib::Request&, httplib::Response& res) {
      std::this_thread::sleep_for(std::chrono::milliseconds(600));
      res.status = 404;
    });
    server.route("/missing",
                 [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
    server.serve("/c", page("C", ""));
    write_links({{"a", server.base_url() + (first_fails ? "/slow-missing" : "/slow")},
                 {"b", server.base_url() + "/missing"},
                 {"c", server.base_url() + "/c"}});
    Window w;
    QWindow* window = w.root.windowHandle();
    // The click on row c waits in both cases. In the second case a click on row b goes before it;
    // its page fails, so c stands behind the dialog of a replayed click and not behind that of the
    // first fetch.
    QTimer::singleShot(150, [&] {
      if (!first_fails)
        queue_click(window, w.row_in_window(1));
      queue_click(window, w.row_in_window(2));
    });
    // The catcher has to exist before the press, because in the first case the dialog opens before
    // press_row returns.
    DialogCatcher dialogs;
    w.press_row(0);
    // In the second case the dialog appears only when the event loop replays the click on row b,
    // so the check has to retry.
    QTRY_COMPARE(dialogs.titles(), QStringList{QStringLiteral("Scrape Error")});
    // Give any input that survived the dialog every chance to be handled.
    QTest::qWait(300);
    QStringList got;
    for (const std::string& p : paths(server))
      got << QString::fromStdString(p);
    QCOMPARE(got, fetched);
    QCOMPARE(w.app.status->text(), QStringLiteral("Scrape failed."));
  }

  void refresh_follows_the_pages_own_address() {
    LocalServer server;
    // The address is declared with spaces around it, and the card and the refresh are both
    // expected to use it without them.
    const std::string canonical = server.base_url() + "/canonical";
    server.serve("/listed",
                 page("Listed", "", "<meta property=\"og:url\" content=\" " + canonical + " \">"));
    // Slow enough for the status watch below to see the progress text.
    server.serve("/canonical", page("Canonical", ""), LocalServer::HTML, 200,
                 std::chrono::milliseconds(300));
    // An empty address counts as declared: the page's listed address does not take its place. The
    // relative one below is likewise kept as written and not completed from the page's location.
    server.serve("/empty-url", page("Empty", "", "<meta property=\"og:url\" content=\"\">"));
    server.serve("/relative-url",
                 page("Relative", "", "<meta property=\"og:url\" content=\"/canonical\">"));
    write_links({{"a", server.base_url() + "/listed"},
                 {"b", server.base_url() + "/empty-url"},
                 {"c", server.base_url() + "/relative-url"}});
    Window w;

    {  // Before any successful fetch: the notice, status untouched.
      DialogCatcher dialogs;
      w.app.refresh();
      QCOMPARE(dialogs.titles(), QStringList{QStringLiteral("No Selection")});
      QCOMPARE(dialogs.texts(), QStringList{QStringLiteral("Select a URL first.")});
      QCOMPARE(w.app.status->text(), QStringLiteral("Ready."));
    }

    w.press_row(0);
    QCOMPARE(w.app.url_label->text(), QString::fromStdString(canonical));
    server.clear_requests();
    QStringList seen_status;
    QTimer watch;
    watch.setInterval(5);
    QObject::connect(&watch, &QTimer::timeout, [&] { seen_status << w.app.status->text(); });
    watch.start();
    // The key press returns only after the refresh has finished, so the timer must already be
    // running to see the progress text. With a look every 5 ms and an answer after 300 ms, there
    // is ample time for it.
    QTest::keyClick(w.app.link_list, Qt::Key_R, Qt::ControlModifier);
    watch.stop();
    QVERIFY2(
        seen_status.contains(QStringLiteral("Refreshing: ") + QString::fromStdString(canonical)),
        qPrintable(seen_status.join(u'|')));
    // The request goes to the address the page declared and not to /listed, the one stored for the
    // row.
    QCOMPARE(paths(server), std::vector<std::string>{"/canonical"});
    QCOMPARE(w.app.status->text(), QStringLiteral("Metadata refreshed."));
    QCOMPARE(w.app.title_label->text(), QStringLiteral("Canonical"));

    // A page that declares an empty address: refresh does nothing at all.
    w.press_row(1);
    server.clear_requests();
    w.app.set_status(QStringLiteral("kept"));
    w.app.refresh();
    QVERIFY(server.requests().empty());
    QCOMPARE(w.app.status->text(), QStringLiteral("kept"));

    // A relative address cannot be fetched: the refresh error, the page stays.
    w.press_row(2);
    // The catcher starts after the row is loaded, so its list holds the refresh error alone.
    DialogCatcher dialogs;
    w.app.refresh();
    QCOMPARE(dialogs.titles(), QStringList{QStringLiteral("Refresh Error")});
    QVERIFY(dialogs.texts().first().startsWith(
        QStringLiteral("Failed to refresh URL:\n\n/canonical\n\n")));
    QCOMPARE(w.app.status->text(), QStringLiteral("Refresh failed."));
    QCOMPARE(w.app.title_label->text(), QStringLiteral("Relative"));
  }

  void closing_during_a_fetch_abandons_it_at_once() {
    test_support::RawServer silent([](test_support::RawServer::Connection& c) {
      c.pause(std::chrono::seconds(20));  // says nothing
    });
    write_links({{"silent", silent.base_url() + "/"}});
    Window w;
    // The usual two-second wait would end the fetch by itself and look like a quick abandonment.
    // These limits lie above the 10 seconds checked at the end, so only the close request can
    // explain a short wait.
    w.app.fetch_options.wait_timeout = std::chrono::seconds(15);
    w.app.fetch_options.total_timeout = std::chrono::seconds(30);
    // The window system's close request, as a window manager's close button sends it.
    QTimer::singleShot(300, [&] {
      QWindowSystemInterface::handleCloseEvent<QWindowSystemInterface::AsynchronousDelivery>(
          w.root.windowHandle());
    });
    DialogCatcher dialogs;
    // A steady clock is used because it does not jump when the system time is adjusted.
    const auto start = std::chrono::steady_clock::now();
    w.press_row(0);
    const auto waited = std::chrono::steady_clock::now() - start;
    // Abandoning the fetch is not an error for the user, so closing must not be held up by a
    // message box, and no half-loaded page may become the current one.
    QVERIFY(dialogs.titles().isEmpty());
    QVERIFY(!w.root.isVisible());
    QVERIFY(!w.app.current);
    // Well below the server's silence: the transfer was abandoned, not timed out.
    QVERIFY(waited < std::chrono::seconds(10));
  }
};

// The generated moc code is included after this line because the test class lives in a source file
// and not in a header.
QP_QTEST_MAIN(PreviewUiTest)
#include "test_preview_ui.moc"
