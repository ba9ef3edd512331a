// The help window as the user meets it: its document, styles, scrolling, colours and lifetime.
#include "app/app.h"
#include "look/help_window.h"
#include "support/case_trace.h"
#include "support/qt_test_main.h"

#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextEdit>
#include <QTextLayout>
#include <QTimer>
#include <QWheelEvent>

namespace {

enum class Style { none, title, section, body, bullet };

const char* style_name(Style s) {
  switch (s) {
    case Style::none:
      return "none";
    case Style::title:
      return "title";
    case Style::section:
      return "section";
    case Style::body:
      return "body";
    case Style::bullet:
      return "bullet";
  }
  return "?";
}

// The character format that decides how a line looks: its text's, or for an empty line the
// format of its line break.
QTextCharFormat line_format(const QTextBlock& block) {
  const QTextBlock::iterator it = block.begin();
  return it.atEnd() ? block.charFormat() : it.fragment().charFormat();
}

// Which of the styles a rendered line carries, told from its formats alone; "?" when it matches
// none exactly.
QString style_of(const QTextBlock& block, const QColor& title_color) {
  const QTextBlockFormat b = block.blockFormat();
  const QTextCharFormat c = line_format(block);
  const bool view_font =
      !c.hasProperty(QTextFormat::FontPointSize) && !c.hasProperty(QTextFormat::FontWeight) &&
      !c.hasProperty(QTextFormat::ForegroundBrush) && !c.hasProperty(QTextFormat::FontFamilies);
  auto margins = [&](int top, int bottom, int left, int indent) {
    return b.topMargin() == top && b.bottomMargin() == bottom && b.leftMargin() == left &&
           b.textIndent() == indent && b.rightMargin() == 0;
  };
  auto heading_font = [&](int points) {
    return c.fontPointSize() == points && c.fontWeight() == QFont::Bold &&
           c.fontFamilies().toStringList() == QStringList{QStringLiteral("Arial")} &&
           c.foreground().color() == title_color;
  };
  if (view_font && margins(0, 0, 0, 0))
    return style_name(Style::none);
  if (heading_font(16) && margins(0, 12, 0, 0))
    return style_name(Style::title);
  if (heading_font(13) && margins(12, 6, 0, 0))
    return style_name(Style::section);
  if (view_font && margins(2, 6, 0, 0))
    return style_name(Style::body);
  if (view_font && margins(0, 4, 40, -20))
    return style_name(Style::bullet);
  return QStringLiteral("?");
}

struct Line {
  QString text;
  Style style;
};

QImage shot(QWidget* w) {
  return w->grab().toImage().convertToFormat(QImage::Format_RGB32);
}

bool has_colour(const QImage& image, const QColor& colour) {
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      if (QColor(image.pixel(x, y)) == colour)
        return true;
    }
  }
  return false;
}

struct Window {
  QWidget root;
  app::App app{&root};
  Window() { root.show(); }

  look::HelpWindow* open_help() {
    const int before = root.findChildren<look::HelpWindow*>(Qt::FindDirectChildrenOnly).size();
    app.show_help();
    const QList<look::HelpWindow*> windows =
        root.findChildren<look::HelpWindow*>(Qt::FindDirectChildrenOnly);
    return windows.size() == before + 1 ? windows.last() : nullptr;
  }
};

QWheelEvent wheel(QWidget* target, int delta) {
  const QPointF at(target->width() / 2.0, target->height() / 2.0);
  return QWheelEvent(at, target->mapToGlobal(at), QPoint(), QPoint(0, delta), Qt::NoButton,
                     Qt::NoModifier, Qt::NoScrollPhase, false);
}

// Keeps the view's own wheel handling from moving it, so that only the extra lines remain.
class SwallowWheel : public QObject {
 public:
  bool eventFilter(QObject*, QEvent* event) override { return event->type() == QEvent::Wheel; }
};

int block_top(QTextEdit* view, int block_number) {
  const QTextBlock block = view->document()->findBlockByNumber(block_number);
  return qRound(view->document()->documentLayout()->blockBoundingRect(block).top());
}

}  // namespace

class HelpUiTest : public QObject {
  Q_OBJECT

 private slots:
  void opens_an_independent_window_and_leaves_the_status() {
    Window w;
    w.app.set_status(QStringLiteral("Before."));
    look::HelpWindow* help = w.open_help();
    QVERIFY(help);
    QVERIFY(QTest::qWaitForWindowExposed(help));
    QCOMPARE(help->windowTitle(), QStringLiteral("Quorvane Pilot Help"));
    QCOMPARE(help->size(), QSize(760, 620));
    QVERIFY(help->isWindow());
    QCOMPARE(help->windowType(), Qt::Window);  // no dialog or tool window the WM keeps above
    QVERIFY(!(help->windowFlags() & Qt::WindowStaysOnTopHint));
    QCOMPARE(help->windowModality(), Qt::NonModal);
    QVERIFY(!QApplication::activeModalWidget());
    QCOMPARE(help->parentWidget(), &w.root);
    QVERIFY(help->testAttribute(Qt::WA_DeleteOnClose));
    QCOMPARE(w.app.status->text(), QStringLiteral("Before."));
    QVERIFY(w.root.isEnabled());
    // It opens at the top of the guide.
    QCOMPARE(help->scroll_bar()->value(), 0);
    QCOMPARE(help->view()->verticalScrollBar()->value(), 0);
  }

  void renders_the_guide_with_its_styles() {
    Window w;
    look::HelpWindow* help = w.open_help();
    QVERIFY(help);
    const QColor title("#990000");
    QTextDocument* doc = help->view()->document();

    const QList<Line> start = {
        {"", Style::none},
        {"Quorvane Pilot " QP_VERSION, Style::title},
        {"Facebook Preview Generation Utility", Style::body},
        {"", Style::none},
        {"", Style::section},
        {"Introduction", Style::section},
        {"", Style::none},
        {"Quorvane Pilot helps you preview how a website link will appear", Style::title},
        {"when shared on Facebook.", Style::body},
        {"", Style::none},
        {"Facebook reads OpenGraph metadata from webpages to generate", Style::body},
        {"the title, description, and preview image shown in posts.", Style::body},
        {"", Style::none},
        {"Quorvane Pilot lets you verify that information before posting", Style::title},
        {"links publicly.", Style::body},
        {"", Style::none},
        {"", Style::none},
        {"", Style::section},
        {"Basic Workflow", Style::section},
        {"", Style::none},
        {"1) Add URLs you want to promote", Style::bullet},
    };
    for (int i = 0; i < start.size(); ++i) {
      const QTextBlock block = doc->findBlockByNumber(i);
      QCOMPARE(block.text(), start[i].text);
      QCOMPARE(style_of(block, title), QString(style_name(start[i].style)));
    }

    // The nine headings, each after an empty line in its own style; bullets and workflow steps.
    QStringList headings;
    QStringList bullets;
    QStringList unknown;
    for (QTextBlock block = doc->begin(); block.isValid(); block = block.next()) {
      const QString style = style_of(block, title);
      if (style == "section" && !block.text().isEmpty()) {
        headings.append(block.text());
        QCOMPARE(block.previous().text(), QString());
        QCOMPARE(style_of(block.previous(), title), QStringLiteral("section"));
      }
      if (style == "bullet")
        bullets.append(block.text());
      if (style == "?")
        unknown.append(block.text());
      QVERIFY2(!block.text().contains(QStringLiteral("---")), qPrintable(block.text()));
    }
    QCOMPARE(headings, (QStringList{"Introduction", "Basic Workflow", "Adding Urls",
                                    "Removing Urls", "Checking Preview Results", "When To Refresh",
                                    "Facebook Caching Note", "Posting", "End"}));
    QCOMPARE(bullets.size(), 16);
    QCOMPARE(bullets.first(), QStringLiteral("1) Add URLs you want to promote"));
    QCOMPARE(bullets[5], QString::fromUtf8("\u2022 Name"));
    QVERIFY(unknown.isEmpty());
    // It ends with the heading End and its line break.
    const QTextBlock last = doc->lastBlock();
    QCOMPARE(last.text(), QString());
    QCOMPARE(last.previous().text(), QStringLiteral("End"));
    QCOMPARE(doc->blockCount(), 102 - 18 + 9 + 1);  // no rules, 9 extra heading lines, end

    // The view: Arial 11, the text read-only, no frame, its own bar hidden.
    QTextEdit* view = help->view();
    QCOMPARE(view->font().family(), QStringLiteral("Arial"));
    QCOMPARE(view->font().pointSize(), 11);
    QCOMPARE(doc->defaultFont().pointSize(), 11);
    QVERIFY(view->isReadOnly());
    QCOMPARE(view->frameWidth(), 0);
    QCOMPARE(view->lineWrapMode(), QTextEdit::WidgetWidth);
  }

  void margins_and_bullet_indents_as_drawn() {
    Window w;
    look::HelpWindow* help = w.open_help();
    QVERIFY(help);
    QVERIFY(QTest::qWaitForWindowExposed(help));
    QTextEdit* view = help->view();
    QTextDocument* doc = view->document();
    auto left_of = [&](int position) {
      QTextCursor cursor(doc);
      cursor.setPosition(position);
      return view->cursorRect(cursor).left();
    };
    const int text_left = left_of(doc->findBlockByNumber(1).position());  // the title
    QCOMPARE(text_left, left_of(doc->findBlockByNumber(2).position()));
    QCOMPARE(block_top(view, 0), 30);  // the inner margin above the document
    // 40 pixels inside the view's left edge (a cursor is drawn one pixel left of its place).
    QVERIFY2(qAbs(text_left - 40) <= 1, qPrintable(QString::number(text_left)));
    const int right_margin = view->viewport()->width() - qRound(doc->textWidth());
    QCOMPARE(qRound(doc->rootFrame()->frameFormat().toFrameFormat().rightMargin()), 40);
    QCOMPARE(right_margin, 0);

    // A narrow window wraps "• Full URL (including http:// or https://)": the first display line
    // starts 20 pixels in, the wrapped one 40.
    help->resize(260, 400);
    QTRY_VERIFY(view->viewport()->width() < 260);
    QTextBlock bullet;
    for (QTextBlock b = doc->begin(); b.isValid(); b = b.next()) {
      if (b.text().contains(QStringLiteral("Full URL")))
        bullet = b;
    }
    QVERIFY(bullet.isValid());
    QTRY_VERIFY(bullet.layout()->lineCount() >= 2);
    QCOMPARE(left_of(bullet.position()) - text_left, 20);
    QCOMPARE(left_of(bullet.position() + bullet.layout()->lineAt(1).textStart()) - text_left, 40);
    // A body line that wraps keeps the text edge.
    const QTextBlock body = doc->findBlockByNumber(7);
    QVERIFY(body.layout()->lineCount() >= 2);
    QCOMPARE(left_of(body.position() + body.layout()->lineAt(1).textStart()), text_left);
  }

  void typing_changes_nothing() {
    Window w;
    look::HelpWindow* help = w.open_help();
    QVERIFY(help);
    help->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(help));
    QTextEdit* view = help->view();
    view->setFocus();
    QTRY_VERIFY(view->hasFocus());
    const QString before = view->document()->toRawText();
    QApplication::clipboard()->setText(QStringLiteral("pasted"));
    QTest::keyClicks(view, QStringLiteral("typed text"));
    QTest::keyClick(view, Qt::Key_Return);
    QTest::keyClick(view, Qt::Key_Backspace);
    QTest::keyClick(view, Qt::Key_Delete);
    QTest::keyClick(view, Qt::Key_V, Qt::ControlModifier);
    QTest::keyClick(view, Qt::Key_X, Qt::ControlModifier);
    QCOMPARE(view->document()->toRawText(), before);
  }

  void colours_are_read_once_at_opening() {
    Window w;
    look::HelpWindow* dark = w.open_help();
    QVERIFY(dark);
    w.app.toggle_theme();
    look::HelpWindow* light = w.open_help();
    QVERIFY(light);
    QVERIFY(QTest::qWaitForWindowExposed(dark));
    QVERIFY(QTest::qWaitForWindowExposed(light));

    struct Case {
      const char* name;
      look::HelpWindow* window;
      QColor bg, fg;
    };
    for (const Case& c : {Case{"dark", dark, QColor("#000000"), QColor("#FFFFFF")},
                          Case{"light", light, QColor("#FFFFFF"), QColor("#000000")}}) {
      const test_support::CaseTrace trace(QString::fromLatin1(c.name));
      const QImage view = shot(c.window->view());
      QCOMPARE(QColor(view.pixel(2, 2)), c.bg);
      QVERIFY(has_colour(view, c.fg));
      QVERIFY(has_colour(view, QColor("#990000")));  // the title and the headings
      QCOMPARE(c.window->view()->palette().color(QPalette::Text), c.fg);  // insertion cursor
      QWidget* frame = c.window->findChild<QWidget*>(QStringLiteral("help_frame"));
      QVERIFY(frame);
      QCOMPARE(QColor(shot(frame).pixel(2, frame->height() - 2)), c.bg);
    }
    // The scroll bar is the toolkit's, the same in both windows.
    QCOMPARE(shot(dark->scroll_bar()).copy(0, 0, 10, 10),
             shot(light->scroll_bar()).copy(0, 0, 10, 10));
  }

  void scroll_bar_is_wired_both_ways() {
    Window w;
    look::HelpWindow* help = w.open_help();
    QVERIFY(help);
    QVERIFY(QTest::qWaitForWindowExposed(help));
    QScrollBar* shown = help->scroll_bar();
    QScrollBar* own = help->view()->verticalScrollBar();
    QVERIFY(shown->isVisible());
    QVERIFY(!own->isVisible());
    QVERIFY(shown->maximum() > 0);
    QCOMPARE(shown->maximum(), own->maximum());
    QCOMPARE(shown->pageStep(), own->pageStep());
    QWidget* frame = help->findChild<QWidget*>(QStringLiteral("help_frame"));
    QCOMPARE(shown->geometry().right(), frame->width() - 1);
    QCOMPARE(shown->height(), frame->height());

    shown->setValue(200);
    QCOMPARE(own->value(), 200);
    own->setValue(120);
    QCOMPARE(shown->value(), 120);
    QTest::keyClick(help->view(), Qt::Key_End, Qt::ControlModifier);
    QCOMPARE(shown->value(), own->value());

    // A narrower window makes the document longer; the bar follows.
    help->resize(400, 620);
    QTRY_COMPARE(shown->maximum(), own->maximum());
    QCOMPARE(shown->pageStep(), own->pageStep());
  }

  // n = -delta / 120 cut toward zero, in display lines, on top of the view's own scrolling.
  void wheel_adds_whole_lines_data() {
    QTest::addColumn<int>("delta");
    QTest::addColumn<int>("top_block");  // from block 10 at the top of the view
    QTest::newRow("120: one up") << 120 << 9;
    QTest::newRow("-240: two down") << -240 << 12;
    QTest::newRow("250: two up") << 250 << 8;
    QTest::newRow("-360: three down") << -360 << 13;
    QTest::newRow("119: nothing extra") << 119 << 10;
    QTest::newRow("-119: nothing extra") << -119 << 10;
    QTest::newRow("60: nothing extra") << 60 << 10;
  }
  void wheel_adds_whole_lines() {
    QFETCH(int, delta);
    QFETCH(int, top_block);
    Window w;
    look::HelpWindow* help = w.open_help();
    QVERIFY(help);
    QVERIFY(QTest::qWaitForWindowExposed(help));
    QTextEdit* view = help->view();
    SwallowWheel swallow;
    view->verticalScrollBar()->installEventFilter(&swallow);
    view->verticalScrollBar()->setValue(block_top(view, 10));
    QWheelEvent event = wheel(view->viewport(), delta);
    QApplication::sendEvent(view->viewport(), &event);
    QCOMPARE(view->verticalScrollBar()->value(), block_top(view, top_block));
    QCOMPARE(help->scroll_bar()->value(), block_top(view, top_block));
  }

  // The event goes on to the view: its own scrolling (measured on a twin window by handing the
  // same event straight to the view's scroll bar, as the view does) comes on top of the lines.
  void wheel_keeps_the_views_own_scrolling_data() {
    QTest::addColumn<int>("delta");
    QTest::addColumn<int>("lines_block");
    QTest::newRow("-120") << -120 << 11;
    QTest::newRow("-60") << -60 << 10;
    QTest::newRow("240") << 240 << 8;
  }
  void wheel_keeps_the_views_own_scrolling() {
    QFETCH(int, delta);
    QFETCH(int, lines_block);
    Window w;
    look::HelpWindow* help = w.open_help();
    look::HelpWindow* twin = w.open_help();
    QVERIFY(help && twin);
    QVERIFY(QTest::qWaitForWindowExposed(help));
    QVERIFY(QTest::qWaitForWindowExposed(twin));
    const int start = block_top(help->view(), 10);
    help->view()->verticalScrollBar()->setValue(start);
    twin->view()->verticalScrollBar()->setValue(start);

    QWheelEvent event = wheel(help->view()->viewport(), delta);
    QApplication::sendEvent(help->view()->viewport(), &event);
    QWheelEvent own_only = wheel(twin->view()->viewport(), delta);
    QApplication::sendEvent(twin->view()->verticalScrollBar(), &own_only);
    const int own = twin->view()->verticalScrollBar()->value() - start;
    QVERIFY(own != 0);
    QCOMPARE(help->view()->verticalScrollBar()->value(),
             block_top(help->view(), lines_block) + own);
  }

  void main_window_shortcuts_do_nothing_in_a_help_window() {
    Window w;
    w.app.current = preview::PageMeta{"", "", "", "http://127.0.0.1:1/"};
    w.app.post_text->setPlainText(QStringLiteral("text"));
    w.app.set_status(QStringLiteral("Before."));
    look::HelpWindow* help = w.open_help();
    QVERIFY(help);
    help->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(help));
    int dialogs = 0;
    QString last_dialog;
    QTimer closer;
    QObject::connect(&closer, &QTimer::timeout, [&] {
      if (QWidget* modal = QApplication::activeModalWidget()) {
        ++dialogs;
        last_dialog = modal->windowTitle();
        modal->close();
      }
    });
    closer.start(10);
    const QByteArray path = qgetenv("PATH");
    qputenv("PATH", QFile::encodeName(QDir::currentPath()));  // no browser, whatever happens
    QTest::keyClick(help->view(), Qt::Key_Return, Qt::ControlModifier);
    QTest::keyClick(help->view(), Qt::Key_R, Qt::ControlModifier);
    QCOMPARE(w.app.status->text(), QStringLiteral("Before."));
    QCOMPARE(dialogs, 0);
    // The same key in the main window does share: with no browser to start, it says so.
    QTest::keyClick(w.app.post_text, Qt::Key_Return, Qt::ControlModifier);
    qputenv("PATH", path);
    QCOMPARE(dialogs, 1);
    QCOMPARE(last_dialog, QStringLiteral("Share Error"));
    QCOMPARE(w.app.status->text(), QStringLiteral("Before."));
  }

  void windows_live_and_close_on_their_own() {
    auto w = std::make_unique<Window>();
    w->app.set_status(QStringLiteral("Before."));
    QPointer<look::HelpWindow> first = w->open_help();
    QPointer<look::HelpWindow> second = w->open_help();
    QVERIFY(first && second && first != second);
    QVERIFY(QTest::qWaitForWindowExposed(second));
    QVERIFY(first->close());
    QTRY_VERIFY(first.isNull());  // deleted on close
    QVERIFY(second->isVisible());
    QVERIFY(w->root.isVisible());
    QCOMPARE(w->app.status->text(), QStringLiteral("Before."));
    QCOMPARE(second->view()->document()->findBlockByNumber(1).text(),
             QStringLiteral("Quorvane Pilot " QP_VERSION));

    // Closing the main window ends the program even with help windows open, and they go with
    // it.
    QPointer<look::HelpWindow> third = w->open_help();
    QTimer::singleShot(0, &w->root, [&] { w->root.close(); });
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(1); });
    guard.start(10000);
    QCOMPARE(QCoreApplication::exec(), 0);
    w.reset();
    QVERIFY(second.isNull());
    QVERIFY(third.isNull());
  }
};

QP_QTEST_MAIN(HelpUiTest)
#include "test_help_ui.moc"
