// The main window: its widgets and layout, action links, list events and shortcuts.
#include "app/app.h"
#include "app/link_list_box.h"
#include "support/case_trace.h"
#include "support/dialog_catcher.h"
#include "support/qt_test_main.h"
#include "support/test_support.h"

#include <QApplication>
#include <QFrame>
#include <QKeySequence>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QSignalSpy>
#include <QTimer>
#include <QWidget>
#include <QWindow>

#include <unistd.h>
#include <cstdio>
#include <memory>
#include <stdexcept>

namespace {

// Three links whose addresses are empty, so selecting them fetches nothing.
const char* const kQuietLinks = R"({"links": [
  {"name": "alpha", "url": ""}, {"name": "beta", "url": " "}, {"name": "gamma", "url": ""}]})";

using test_support::DialogCatcher;

// The members are built in the order they are declared, so root exists before app takes its
// address, and app is destroyed before the widget it was built on. Swapping them would hand App a
// widget that is not yet constructed. Tests that need rows write config.json before they create a
// Window.
struct Window {
  Window() : app(&root) {
    // The constructor returns without waiting for the window to appear. Tests that measure
    // geometry or send input call qWaitForWindowExposed themselves.
    root.show();
    root.activateWindow();
  }
  QWidget root;
  app::App app;
};

// The point is in the coordinates of the list's viewport, because that is what visualItemRect
// returns. Mouse events aimed with it must therefore go to list->viewport(), not to the list
// itself. The row must exist.
QPoint centre_of_row(app::LinkListBox* list, int row) {
  return list->visualItemRect(list->item(row)).center();
}

}  // namespace

// Qt Test runs each private slot as a test of its own and calls init before it. Every test builds
// its own Window, so widget state does not carry over; config.json in the working directory would,
// which is why init deletes it.
class MainWindowTest : public QObject {
  Q_OBJECT
 private slots:
  void init() { QFile::remove(QStringLiteral("config.json")); }

  void opens_with_title_size_and_empty_state() {
    Window w;
    // The size is compared only once the window is exposed, because the platform may still adjust
    // it while it is being mapped.
    QVERIFY(QTest::qWaitForWindowExposed(&w.root));
    QCOMPARE(w.root.windowTitle(), QStringLiteral("Quorvane Pilot " QP_VERSION));
    QCOMPARE(w.root.size(), QSize(980, 750));
    QCOMPARE(w.root.minimumSize(), QSize(980, 750));
    QCOMPARE(w.app.status->text(), QStringLiteral("Ready."));
    QCOMPARE(w.app.link_list->count(), 0);
    QVERIFY(w.app.post_text->toPlainText().isEmpty());
    QVERIFY(w.app.title_label->text().isEmpty());
    QVERIFY(w.app.image_label->pixmap().isNull());
    QVERIFY(!w.app.current);
    QVERIFY(!w.app.photo);
    QVERIFY(w.app.is_dark);
    QCOMPARE(w.app.bg, QStringLiteral("#000"));
    // init removed the file before this test, so finding it here would mean that merely opening
    // the window had written it.
    QVERIFY(!QFile::exists(QStringLiteral("config.json")));
  }

  void every_widget_is_named_and_announced() {
    Window w;
    // findChild searches the whole tree below root by objectName, so a widget may move to another
    // parent without failing here, but renaming it fails and prints the missing name.
    const QStringList names = {
        "main",        "left",      "lbl_links",   "link_list",   "lnk_add",   "lnk_remove",
        "right",       "lbl_post",  "post_text",   "lbl_preview", "preview",   "card",
        "image_label", "card_body", "title_label", "desc_label",  "url_label", "actions",
        "lnk_share",   "lnk_open",  "lnk_refresh", "lnk_theme",   "lnk_help",  "status"};
    for (const QString& name : names) {
      QVERIFY2(w.root.findChild<QWidget*>(name), qPrintable(name));
    }
    QCOMPARE(w.app.link_list->accessibleName(), QStringLiteral("Links"));
    QCOMPARE(w.app.post_text->accessibleName(), QStringLiteral("Post Text"));
    QCOMPARE(w.app.image_label->accessibleName(), QStringLiteral("Preview image"));
  }

  void fonts_and_texts_of_the_fixed_widgets() {
    Window w;
    // The pointers refer to labels owned by this test's window, so the table is built after it and
    // used only while it lives. The title and address rows expect empty text because no page has
    // been fetched yet.
    struct Case {
      QLabel* label;
      const char* text;
      int points;
      bool bold;
    };
    const Case cases[] = {{w.app.lbl_links, "Links", 12, true},
                          {w.app.lbl_post, "Post Text", 12, true},
                          {w.app.lbl_preview, "Preview", 12, true},
                          {w.app.title_label, "", 14, true},
                          {w.app.url_label, "", 10, false}};
    for (const Case& c : cases) {
      const test_support::CaseTrace trace(c.label->objectName());
      QCOMPARE(c.label->text(), QString::fromUtf8(c.text));
      QCOMPARE(c.label->font().family(), QStringLiteral("Arial"));
      QCOMPARE(c.label->font().pointSize(), c.points);
      QCOMPARE(c.label->font().bold(), c.bold);
    }
    QVERIFY(w.app.title_label->wordWrap());
    QVERIFY(w.app.desc_label->wordWrap());
    QVERIFY(!w.app.url_label->wordWrap());
    QCOMPARE(w.app.title_label->maximumWidth(), 640);
    QCOMPARE(w.app.desc_label->maximumWidth(), 640);
  }

  void action_links_in_creation_order() {
    Window w;
    QStringList texts;
    // The loop checks the resting look, underlined but not bold, while collecting the texts. The
    // single list comparison at the end then covers number, order and wording together, so a new
    // link has to be added there in its creation position.
    for (QLabel* link : w.app._action_links) {
      texts << link->text();
      QCOMPARE(link->cursor().shape(), Qt::PointingHandCursor);
      QCOMPARE(link->focusPolicy(), Qt::NoFocus);
      QVERIFY(link->font().underline());
      QVERIFY(!link->font().bold());
      QCOMPARE(link->font().pointSize(), 11);
    }
    QCOMPARE(texts, (QStringList{"+ Add URL", "- Remove Selected", "Share to Facebook", "Open URL",
                                 "Refresh Metadata", "Toggle Theme", "Help"}));
  }

  void list_size_is_fixed_and_spare_space_goes_right_and_below() {
    test_support::write_file("config.json", kQuietLinks);
    Window w;
    QVERIFY(QTest::qWaitForWindowExposed(&w.root));
    const QFontMetrics metrics(w.app.link_list->font());
    const QSize list_size = w.app.link_list->size();
    // The list is measured in characters of its own font, 32 digits wide and 26 lines high, so the
    // expected pixels are computed from the metrics and not written as constants that would differ
    // between machines.
    QCOMPARE(list_size.width(), 32 * metrics.horizontalAdvance(QLatin1Char('0')));
    QCOMPARE(list_size.height(), 26 * metrics.height());
    QCOMPARE(w.app.link_list->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);

    // These are the values before the resize. Later checks compare against them, so they have to
    // be read while the window still has its opening size.
    const int right_width = w.app.right->width();
    const int left_width = w.app.left->width();
    const int status_y = w.app.status->mapTo(&w.root, QPoint(0, 0)).y();
    const int remove_y = w.app.lnk_remove->mapTo(&w.root, QPoint(0, 0)).y();
    const int post_height = w.app.post_text->height();

    w.root.resize(1400, 1000);
    QTRY_COMPARE(w.root.size(), QSize(1400, 1000));
    // Going from 980 to 1400 adds 420 pixels, and all of them must reach the right column. The
    // comparison retries because the layout may follow the resize a little later; once it holds,
    // the plain comparisons below can read settled geometry.
    QTRY_COMPARE(w.app.right->width(), right_width + 420);
    QCOMPARE(w.app.left->width(), left_width);
    QCOMPARE(w.app.link_list->size(), list_size);
    QCOMPARE(w.app.post_text->height(), post_height);
    QCOMPARE(w.app.post_text->width(), w.app.right->width());
    QCOMPARE(w.app.card->width(), w.app.right->width());
    // The height grew by 250 pixels, yet the status line and the lower link keep their distance
    // from the top, so the spare height collects below them.
    QCOMPARE(w.app.status->mapTo(&w.root, QPoint(0, 0)).y(), status_y);
    QCOMPARE(w.app.lnk_remove->mapTo(&w.root, QPoint(0, 0)).y(), remove_y);

    // The window cannot be made smaller than its minimum.
    w.root.resize(500, 400);
    QTRY_COMPARE(w.root.size(), QSize(980, 750));
  }

  void gaps_and_paddings_between_widgets() {
    Window w;
    QVERIFY(QTest::qWaitForWindowExposed(&w.root));
    // Mapping to root puts widgets with different parents into one coordinate system. bottom adds
    // the height to the top and so gives the first pixel below the widget; the difference between
    // the next top and this bottom is then exactly the gap.
    auto top = [&](QWidget* x) { return x->mapTo(&w.root, QPoint(0, 0)).y(); };
    auto bottom = [&](QWidget* x) { return top(x) + x->height(); };
    auto left_edge = [&](QWidget* x) { return x->mapTo(&w.root, QPoint(0, 0)).x(); };
    QCOMPARE(left_edge(w.app.lbl_links), 12);
    QCOMPARE(top(w.app.lbl_links), 12);
    QCOMPARE(top(w.app.link_list) - bottom(w.app.lbl_links), 6);
    // Two separate distances add up here, 10 pixels in all. The sum is kept visible so that a
    // change to one of them can be recognised; the 2 appears alone between the two links in the
    // next check.
    QCOMPARE(top(w.app.lnk_add) - bottom(w.app.link_list), 8 + 2);
    QCOMPARE(top(w.app.lnk_remove) - bottom(w.app.lnk_add), 2);
    QCOMPARE(left_edge(w.app.right) - (left_edge(w.app.left) + w.app.left->width()), 18);
    QCOMPARE(top(w.app.post_text) - bottom(w.app.lbl_post), 6);
    QCOMPARE(top(w.app.lbl_preview) - bottom(w.app.post_text), 10 + 4);
    QCOMPARE(top(w.app.preview) - bottom(w.app.lbl_preview), 6);
    QCOMPARE(top(w.app.actions) - bottom(w.app.preview), 10);
    QCOMPARE(top(w.app.status) - bottom(w.app.actions), 10);
    QCOMPARE(w.app.root->width() - (left_edge(w.app.right) + w.app.right->width()), 12);
    // Each action link is followed by an 18-pixel gap.
    for (size_t i = 3; i < w.app._action_links.size(); ++i) {
      // Counting starts at 3 because links 0 and 1 stand under the list and link 2 is the first in
      // the horizontal row. The first pair compared is therefore links 2 and 3.
      QWidget* before = w.app._action_links[i - 1];
      QCOMPARE(left_edge(w.app._action_links[i]) - (left_edge(before) + before->width()), 18);
    }
  }

  void long_card_text_does_not_grow_the_window() {
    Window w;
    QVERIFY(QTest::qWaitForWindowExposed(&w.root));
    // Replacing one character at index 7 leaves 7 letters, a space and 1992 more letters. Word
    // wrap can break at the space, but the long remainder has no break point and would push the
    // layout wider if nothing limited it.
    w.app.title_label->setText(QString(2000, QLatin1Char('W')).replace(7, 1, ' '));
    w.app.desc_label->setText(QStringLiteral("word ").repeated(800));
    // A label asks for a new layout through posted events, so the loop must run for a moment
    // before an unchanged size means anything.
    QTest::qWait(50);
    QCOMPARE(w.root.size(), QSize(980, 750));
    QVERIFY(w.app.title_label->width() <= 640);
  }

  void action_link_hover_and_buttons() {
    Window w;
    QVERIFY(QTest::qWaitForWindowExposed(&w.root));
    int calls = 0;
    // The probe link is made by the same function as the real ones, so its handler can count calls
    // without opening dialogs or fetching pages. It is also appended to _action_links, as the next
    // check shows.
    QLabel* link = w.app.make_action_link(w.app.actions, QStringLiteral("Probe"), [&] { ++calls; });
    QCOMPARE(w.app._action_links.back(), link);
    // A child added to a parent that is already visible stays hidden until it is shown explicitly.
    link->show();

    QEnterEvent enter(QPointF(1, 1), QPointF(1, 1), QPointF(1, 1));
    // The enter and leave events are sent directly to the label, so the result does not depend on
    // where the real pointer happens to be.
    QApplication::sendEvent(link, &enter);
    QVERIFY(link->font().bold());
    QVERIFY(link->font().underline());
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(link, &leave);
    QVERIFY(!link->font().bold());

    QTest::mousePress(link, Qt::RightButton);
    QTest::mousePress(link, Qt::MiddleButton);
    QCOMPARE(calls, 0);
    QTest::mousePress(link, Qt::LeftButton);
    QCOMPARE(calls, 1);  // on the press, before any release
    QTest::mouseRelease(link, Qt::LeftButton);
    QCOMPARE(calls, 1);
  }

  void exception_in_a_handler_is_reported_and_the_program_goes_on() {
    Window w;
    QLabel* link = w.app.make_action_link(w.app.actions, QStringLiteral("Boom"),
                                          [] { throw std::runtime_error("handler exploded"); });
    // Capture standard error around the press.
    std::fflush(stderr);
    // The redirection works on descriptor 2 itself, so it catches output however it is written.
    // Flushing before it keeps older buffered text out of the capture, flushing after the press
    // pushes the message into it, and the saved duplicate is what brings the real standard error
    // back.
    const int saved = dup(2);
    FILE* capture = std::tmpfile();
    dup2(fileno(capture), 2);
    QTest::mousePress(link, Qt::LeftButton);
    std::fflush(stderr);
    dup2(saved, 2);
    close(saved);
    std::rewind(capture);
    // Reading one byte less than the zeroed buffer holds leaves room for a terminator. Output
    // beyond 511 bytes is cut off, so the message has to come within that length.
    char buffer[512] = {};
    const size_t n = std::fread(buffer, 1, sizeof buffer - 1, capture);
    std::fclose(capture);
    // The checks start only after standard error is restored. A failing check returns from the
    // function, and doing that earlier would leave the rest of the run writing into the temporary
    // file.
    QVERIFY(QByteArray(buffer, qsizetype(n)).contains("handler exploded"));
    QCOMPARE(w.app.status->text(), QStringLiteral("Ready."));
    // The program goes on: the next press reaches its handler as usual.
    DialogCatcher dialogs;
    QTest::mousePress(w.app.lnk_share, Qt::LeftButton);
    QCOMPARE(dialogs.titles(), QStringList{QStringLiteral("No Selection")});
  }

  void list_reports_every_press_move_and_double_click() {
    test_support::write_file("config.json", kQuietLinks);
    Window w;
    QVERIFY(QTest::qWaitForWindowExposed(&w.root));
    app::LinkListBox* list = w.app.link_list;
    // Both spies are connected before the first press, so their counts cover the whole test. The
    // expected totals below build on each other, and inserting a step shifts all the later ones.
    QSignalSpy selections(list, &app::LinkListBox::selection_event);
    QSignalSpy doubles(list, &app::LinkListBox::double_click_event);

    QTest::mousePress(list->viewport(), Qt::LeftButton, {}, centre_of_row(list, 1));
    QTest::mouseRelease(list->viewport(), Qt::LeftButton, {}, centre_of_row(list, 1));
    QCOMPARE(selections.count(), 1);
    QCOMPARE(list->currentRow(), 1);

    // The row that is already selected reports again.
    QTest::mousePress(list->viewport(), Qt::LeftButton, {}, centre_of_row(list, 1));
    QTest::mouseRelease(list->viewport(), Qt::LeftButton, {}, centre_of_row(list, 1));
    QCOMPARE(selections.count(), 2);

    // Below the last row: the last row is selected and reported.
    const QPoint below(10, list->height() - 5);
    QTest::mousePress(list->viewport(), Qt::LeftButton, {}, below);
    QTest::mouseRelease(list->viewport(), Qt::LeftButton, {}, below);
    QCOMPARE(selections.count(), 3);
    QCOMPARE(list->currentRow(), 2);

    // Right and middle buttons do nothing.
    QTest::mousePress(list->viewport(), Qt::RightButton, {}, centre_of_row(list, 0));
    QTest::mousePress(list->viewport(), Qt::MiddleButton, {}, centre_of_row(list, 0));
    QCOMPARE(selections.count(), 3);
    QCOMPARE(list->currentRow(), 2);

    // Keyboard moves: each one reports.
    list->setFocus();
    struct KeyCase {
      Qt::Key key;
      int row;
    };
    // The walk starts on row 2, where the previous press left it. Space stays on row 2 and still
    // has to report, so the signal follows the key and not a change of row. Six keys raise the
    // count from 3 to 9.
    const KeyCase keys[] = {{Qt::Key_Home, 0}, {Qt::Key_Down, 1}, {Qt::Key_Down, 2},
                            {Qt::Key_Up, 1},   {Qt::Key_End, 2},  {Qt::Key_Space, 2}};
    int expected = 3;
    for (const KeyCase& k : keys) {
      const test_support::CaseTrace trace(QKeySequence(k.key).toString());
      QTest::keyClick(list, k.key);
      QCOMPARE(list->currentRow(), k.row);
      QCOMPARE(selections.count(), ++expected);
    }

    // Dragging with the button held onto another row reports that row once.
    QTest::mousePress(list->viewport(), Qt::LeftButton, {}, centre_of_row(list, 0));
    ++expected;
    // A move event names no button as its cause but lists the left one as held, which is what
    // makes it a drag. It is sent twice to the same row: the press brings the total to 10, the
    // first move to 11, and the second must add nothing.
    QMouseEvent move(QEvent::MouseMove, centre_of_row(list, 1),
                     list->viewport()->mapToGlobal(centre_of_row(list, 1)), Qt::NoButton,
                     Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(list->viewport(), &move);
    QApplication::sendEvent(list->viewport(), &move);
    ++expected;
    QCOMPARE(list->currentRow(), 1);
    QCOMPARE(selections.count(), expected);
    QTest::mouseRelease(list->viewport(), Qt::LeftButton, {}, centre_of_row(list, 1));

    // A double-click, delivered as the window system does (press, release, press, double-click,
    // release): one report for its first press, then the double-click, nothing more.
    QWindow* window = w.root.windowHandle();
    const QPoint in_window = list->viewport()->mapTo(&w.root, centre_of_row(list, 0));
    // The double-click goes to the window and not to the viewport, so Qt works out the target
    // widget and the kind of press itself. That is why the position is mapped to root first. The
    // selection total ends at 12.
    QTest::mouseDClick(window, Qt::LeftButton, {}, in_window);
    QCOMPARE(selections.count(), expected + 1);
    QCOMPARE(doubles.count(), 1);
    QCOMPARE(list->currentRow(), 0);
    QCOMPARE(list->selectedItems().size(), 1);
  }

  void double_click_moves_the_focus_to_the_post_text() {
    Window w;
    QVERIFY(QTest::qWaitForWindowExposed(&w.root));
    w.app.link_list->setFocus();
    // An empty list: nothing is fetched, the focus still moves.
    QTest::mouseDClick(w.app.link_list->viewport(), Qt::LeftButton, {}, QPoint(5, 5));
    // Retrying allows for a focus change made after the event handler has returned. The cast gives
    // both sides the same pointer type, which QCOMPARE needs.
    QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget*>(w.app.post_text));
  }

  void list_selection_survives_selecting_post_text() {
    test_support::write_file("config.json", kQuietLinks);
    Window w;
    QVERIFY(QTest::qWaitForWindowExposed(&w.root));
    QTest::mouseClick(w.app.link_list->viewport(), Qt::LeftButton, {},
                      centre_of_row(w.app.link_list, 2));
    w.app.post_text->setPlainText(QStringLiteral("some post text"));
    w.app.post_text->setFocus();
    // A selection in the text field must not take the one in the list away, because the
    // highlighted row has to stay visible while the user edits.
    w.app.post_text->selectAll();
    QCOMPARE(w.app.link_list->currentRow(), 2);
    QCOMPARE(w.app.link_list->selectedItems().size(), 1);
  }

  void shortcuts_act_from_every_focus_place() {
    Window w;
    QVERIFY(QTest::qWaitForWindowExposed(&w.root));
    // The same window is reused for all three places, so each pass also shows that the one before
    // left the status and the missing page as they were.
    QWidget* places[] = {w.app.post_text, w.app.link_list, &w.root};
    for (QWidget* place : places) {
      const test_support::CaseTrace trace(place->objectName());
      place->setFocus();
      // Ctrl+r without a current page: the "No Selection" notice, status untouched.
      {
        // A fresh catcher in each block keeps its list to the one dialog that this shortcut
        // opened.
        DialogCatcher dialogs;
        QTest::keyClick(place, Qt::Key_R, Qt::ControlModifier);
        QCOMPARE(dialogs.titles(), QStringList{QStringLiteral("No Selection")});
        QCOMPARE(dialogs.texts(), QStringList{QStringLiteral("Select a URL first.")});
      }
      // Ctrl+Return reaches share: with no current page it says so too.
      {
        DialogCatcher dialogs;
        QTest::keyClick(place, Qt::Key_Return, Qt::ControlModifier);
        QCOMPARE(dialogs.titles(), QStringList{QStringLiteral("No Selection")});
      }
      QCOMPARE(w.app.status->text(), QStringLiteral("Ready."));
    }
  }

  void shortcuts_that_must_not_act() {
    Window w;
    QVERIFY(QTest::qWaitForWindowExposed(&w.root));
    w.app.post_text->setFocus();
    DialogCatcher dialogs;
    // None of these combinations may count as a shortcut: an added Shift, and the keypad's Enter
    // with and without Ctrl. One catcher watches all the presses, so a single dialog from any of
    // them fails the test.
    QTest::keyClick(w.app.post_text, Qt::Key_R, Qt::ControlModifier | Qt::ShiftModifier);
    QTest::keyClick(w.app.post_text, Qt::Key_Enter, Qt::ControlModifier | Qt::KeypadModifier);
    QTest::keyClick(w.app.post_text, Qt::Key_Enter, Qt::KeypadModifier);
    // Ctrl+r with Caps Lock on: X reports the Lock bit in the native state.
    QKeyEvent caps_press(QEvent::KeyPress, Qt::Key_R, Qt::ControlModifier, 27, 0x52, 0x4 | 0x2,
                         QStringLiteral("\x12"));
    QApplication::sendEvent(w.app.post_text, &caps_press);
    QTest::qWait(30);
    QVERIFY(dialogs.titles().isEmpty());
  }

  void escape_takes_the_focus_to_the_window() {
    test_support::write_file("config.json", kQuietLinks);
    Window w;
    QVERIFY(QTest::qWaitForWindowExposed(&w.root));
    QTest::mouseClick(w.app.link_list->viewport(), Qt::LeftButton, {},
                      centre_of_row(w.app.link_list, 1));
    w.app.post_text->setFocus();
    QTest::keyClicks(w.app.post_text, QStringLiteral("draft"));
    QTest::keyClick(w.app.post_text, Qt::Key_Escape);
    QCOMPARE(QApplication::focusWidget(), &w.root);
    // These letters go to the window itself. If it passed them on to the text field, the field
    // would read more than "draft".
    QTest::keyClicks(&w.root, QStringLiteral("lost"));
    QCOMPARE(w.app.post_text->toPlainText(), QStringLiteral("draft"));
    QCOMPARE(w.app.link_list->currentRow(), 1);
  }
};

// The class is declared in this source file, so its moc output must be included after it; without
// that the Q_OBJECT members would have no definition at link time.
QP_QTEST_MAIN(MainWindowTest)
#include "test_main_window.moc"
