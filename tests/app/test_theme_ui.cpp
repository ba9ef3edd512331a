// The two colour themes as they are drawn: every widget of the main window is grabbed and its
// pixels are compared with the colours of each theme.
#include "app/app.h"
#include "app/link_list_box.h"
#include "support/case_trace.h"
#include "support/qt_test_main.h"

#include <QApplication>
#include <QFrame>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QStyleHints>
#include <QTextCursor>

namespace {

struct Expected {
  const char* name;
  QColor bg, fg, link, title, border, address, status;
};

const Expected DARK{"dark",
                    QColor("#000000"),
                    QColor("#FFFFFF"),
                    QColor("#FFD700"),
                    QColor("#990000"),
                    QColor("#333333"),
                    QColor("#AAAAAA"),
                    QColor("#FFFFFF")};
const Expected LIGHT{"light",           QColor("#FFFFFF"), QColor("#000000"), QColor("#996600"),
                     QColor("#990000"), QColor("#CCCCCC"), QColor("#555555"), QColor("#222222")};
const QColor SELECTED_TEXT("#FFFFFF");

QImage shot(QWidget* w) {
  return w->grab().toImage().convertToFormat(QImage::Format_RGB32);
}

QColor pixel(const QImage& image, int x, int y) {
  return QColor(image.pixel(x, y));
}

QColor pixel(QWidget* w, QPoint p) {
  return pixel(shot(w), p.x(), p.y());
}

// True when at least one pixel of the rectangle has exactly this colour (glyph cores are drawn
// in the pure text colour; their edges are blended).
bool has_colour(const QImage& image, const QColor& colour, QRect area = {}) {
  if (area.isNull())
    area = image.rect();
  for (int y = area.top(); y <= area.bottom(); ++y) {
    for (int x = area.left(); x <= area.right(); ++x) {
      if (QColor(image.pixel(x, y)) == colour)
        return true;
    }
  }
  return false;
}

bool has_colour(QWidget* w, const QColor& colour) {
  return has_colour(shot(w), colour);
}

// Every pixel on the outermost one-pixel ring of the image.
bool ring_is(const QImage& image, const QColor& colour) {
  for (int x = 0; x < image.width(); ++x) {
    if (pixel(image, x, 0) != colour || pixel(image, x, image.height() - 1) != colour)
      return false;
  }
  for (int y = 0; y < image.height(); ++y) {
    if (pixel(image, 0, y) != colour || pixel(image, image.width() - 1, y) != colour)
      return false;
  }
  return true;
}

struct Window {
  QWidget root;
  app::App app{&root};

  Window() {
    app.link_list->addItems(
        {QStringLiteral("Alpha"), QStringLiteral("Beta"), QStringLiteral("Gamma")});
    app.link_list->setCurrentRow(1);
    app.title_label->setText(QStringLiteral("Card title"));
    app.desc_label->setText(QStringLiteral("Description of the page"));
    app.url_label->setText(QStringLiteral("https://example.com/page"));
    app.image_label->setMinimumHeight(12);
    root.show();
  }
};

void activate(QWidget* w) {
  w->activateWindow();
  QVERIFY(QTest::qWaitForWindowActive(w));
}

}  // namespace

class ThemeUiTest : public QObject {
  Q_OBJECT

  // Checks every coloured element of the main window against one theme.
  void check_theme(Window& w, const Expected& e) {
    app::App& app = w.app;
    QVERIFY(QTest::qWaitForWindowExposed(&w.root));
    const QImage root = shot(&w.root);
    QCOMPARE(pixel(root, 3, 3), e.bg);                                   // root margin
    QCOMPARE(pixel(root, root.width() - 4, root.height() - 4), e.bg);    // below the status
    QCOMPARE(pixel(app.left, QPoint(2, app.left->height() - 3)), e.bg);  // below the links
    QCOMPARE(pixel(app.card_body, QPoint(2, 2)), e.bg);
    QCOMPARE(pixel(app.actions, QPoint(app.actions->width() - 3, 2)), e.bg);
    QCOMPARE(pixel(app.image_label, QPoint(app.image_label->width() / 2, 5)), e.bg);

    const QImage card = shot(app.card);
    QVERIFY2(ring_is(card, e.border), e.name);
    QCOMPARE(pixel(card, 1, 1), e.bg);  // the border is one pixel wide
    QCOMPARE(pixel(card, card.width() - 2, card.height() - 2), e.bg);
    // The border sits in the card's 1-pixel margin: the contents start right inside it.
    QCOMPARE(app.image_label->geometry().topLeft(), QPoint(1, 1));
    QCOMPARE(app.card_body->geometry().right(), app.card->width() - 2);
    QCOMPARE(app.card_body->geometry().bottom(), app.card->height() - 2);

    for (QLabel* heading : {app.lbl_links, app.lbl_post, app.lbl_preview, app.title_label}) {
      const test_support::CaseTrace trace(heading->objectName());
      QVERIFY(has_colour(heading, e.title));
      QCOMPARE(pixel(heading, QPoint(0, 0)), e.bg);
    }
    QVERIFY(has_colour(app.desc_label, e.fg));
    QCOMPARE(pixel(app.desc_label, QPoint(0, 0)), e.bg);
    QVERIFY(has_colour(app.url_label, e.address));
    QVERIFY(!has_colour(app.url_label, e.fg));
    QCOMPARE(pixel(app.url_label, QPoint(0, 0)), e.bg);
    QCOMPARE(app._action_links.size(), std::size_t{7});
    for (QLabel* link : app._action_links) {
      const test_support::CaseTrace trace(link->text());
      QVERIFY(has_colour(link, e.link));
      QCOMPARE(pixel(link, QPoint(0, 0)), e.bg);
    }
    QVERIFY(has_colour(app.status, e.status));
    QVERIFY(e.status == e.fg || !has_colour(app.status, e.fg));
    QCOMPARE(pixel(app.status, QPoint(app.status->width() - 2, 1)), e.bg);

    // The post text box: background, text and the ring, without the focus.
    const QImage post = shot(app.post_text);
    QVERIFY(ring_is(post, e.border));
    QCOMPARE(pixel(post, post.width() / 2, post.height() - 3), e.bg);
    // The ring is exactly one pixel: the text area fills the rest.
    QCOMPARE(app.post_text->viewport()->geometry(), app.post_text->rect().adjusted(1, 1, -1, -1));
  }

  // The list box: entries in the link colour, the selected row in the title colour with white
  // text, no focus ring, the same whether the window is active or not.
  void check_list(app::App& app, const Expected& e) {
    const QImage list = shot(app.link_list);
    const QRect first = app.link_list->visualItemRect(app.link_list->item(0));
    const QRect selected = app.link_list->visualItemRect(app.link_list->item(1));
    QVERIFY(has_colour(list, e.link, first));
    QVERIFY(!has_colour(list, e.fg, first));
    QCOMPARE(pixel(list, first.right() - 2, first.center().y()), e.bg);
    QCOMPARE(pixel(list, selected.right() - 2, selected.center().y()), e.title);
    QVERIFY(has_colour(list, SELECTED_TEXT, selected));
    // No focus rectangle: the selected row's edges are all title colour, the list has no frame.
    QVERIFY(ring_is(list.copy(selected), e.title));
    for (int x = 0; x < list.width(); ++x) {
      QCOMPARE(pixel(list, x, 0), e.bg);
      QCOMPARE(pixel(list, x, list.height() - 1), e.bg);
    }
  }

  void check_focused_widgets(Window& w, const Expected& e) {
    app::App& app = w.app;
    activate(&w.root);
    app.link_list->setFocus();
    QTRY_VERIFY(app.link_list->hasFocus());
    check_list(app, e);

    // Focused post text box: the ring keeps its colour; the insertion cursor is drawn in fg.
    app.post_text->setPlainText(QString());
    app.post_text->setFocus();
    QTRY_VERIFY(app.post_text->hasFocus());
    const QImage post = shot(app.post_text);
    QVERIFY(ring_is(post, e.border));
    const QRect cursor = app.post_text->cursorRect().translated(
        app.post_text->viewport()->mapTo(app.post_text, QPoint(0, 0)));
    QVERIFY(has_colour(post, e.fg, cursor));
    QVERIFY(!has_colour(post, e.fg, QRect(cursor.right() + 4, 2, 40, post.height() - 4)));

    // Typed text in fg; the selection keeps the toolkit's highlight.
    QTest::keyClicks(app.post_text, QStringLiteral("Hello world"));
    QVERIFY(has_colour(app.post_text, e.fg));
    app.post_text->selectAll();
    const QColor highlight = QApplication::palette().color(QPalette::Active, QPalette::Highlight);
    QVERIFY(highlight != e.bg && highlight != e.title);
    QVERIFY(has_colour(app.post_text, highlight));
    app.post_text->clear();

    // Another window active: the list's selected row looks the same.
    QWidget other;
    other.resize(100, 100);
    other.show();
    activate(&other);
    QVERIFY(!w.root.isActiveWindow());
    check_list(app, e);
  }

 private slots:
  void initTestCase() {
    // A steady insertion cursor, so that a grab always shows it.
    QApplication::styleHints()->setCursorFlashTime(0);
  }

  void starts_dark_and_toggles_every_colour() {
    Window w;
    QCOMPARE(w.app.status->text(), QStringLiteral("Ready."));
    QVERIFY(w.app.is_dark);
    check_theme(w, DARK);
    check_focused_widgets(w, DARK);

    w.app.toggle_theme();
    QVERIFY(!w.app.is_dark);
    QCOMPARE(w.app.status->text(), QStringLiteral("Theme updated."));
    check_theme(w, LIGHT);
    check_focused_widgets(w, LIGHT);

    w.app.toggle_theme();
    QVERIFY(w.app.is_dark);
    QCOMPARE(w.app.status->text(), QStringLiteral("Theme updated."));
    check_theme(w, DARK);
  }

  void two_toggles_give_back_the_same_picture() {
    Window w;
    w.app.set_status(QStringLiteral("Theme updated."));
    QVERIFY(QTest::qWaitForWindowExposed(&w.root));
    const QImage before = shot(&w.root);
    w.app.toggle_theme();
    QVERIFY(shot(&w.root) != before);
    w.app.toggle_theme();
    QCOMPARE(shot(&w.root), before);
  }

  void a_toggle_changes_nothing_but_colours() {
    Window w;
    app::App& app = w.app;
    app.current = preview::PageMeta{"t", "d", "i", "https://example.com/"};
    app.post_text->setPlainText(QStringLiteral("first line\nsecond line"));
    QTextCursor cursor = app.post_text->textCursor();
    cursor.setPosition(4);
    cursor.setPosition(9, QTextCursor::KeepAnchor);
    app.post_text->setTextCursor(cursor);
    QVERIFY(QTest::qWaitForWindowExposed(&w.root));

    auto geometry = [&] {
      QList<QRect> rects;
      for (QWidget* child : w.root.findChildren<QWidget*>())
        rects.append(QRect(child->mapTo(&w.root, QPoint(0, 0)), child->size()));
      return rects;
    };
    const QList<QRect> layout_before = geometry();
    const auto fonts_before = [&] {
      QStringList fonts;
      for (QLabel* label : w.root.findChildren<QLabel*>())
        fonts.append(label->font().toString());
      return fonts;
    };
    const QStringList label_fonts = fonts_before();

    app.toggle_theme();
    QCOMPARE(app.post_text->toPlainText(), QStringLiteral("first line\nsecond line"));
    QCOMPARE(app.post_text->textCursor().anchor(), 4);
    QCOMPARE(app.post_text->textCursor().position(), 9);
    QCOMPARE(app.link_list->currentRow(), 1);
    QCOMPARE(app.link_list->count(), 3);
    QCOMPARE(app.title_label->text(), QStringLiteral("Card title"));
    QCOMPARE(app.desc_label->text(), QStringLiteral("Description of the page"));
    QCOMPARE(app.url_label->text(), QStringLiteral("https://example.com/page"));
    QVERIFY(app.current && app.current->url == "https://example.com/");
    QCOMPARE(fonts_before(), label_fonts);
    QCoreApplication::processEvents();
    QCOMPARE(geometry(), layout_before);
  }

  // Message boxes parented to the main window look exactly like ones parented to a plain window,
  // in both themes.
  void dialogs_keep_the_toolkit_look() {
    Window w;
    QWidget plain;
    for (int round = 0; round < 2; ++round) {
      QMessageBox themed(QMessageBox::Information, QStringLiteral("No Selection"),
                         QStringLiteral("Select a URL first."), QMessageBox::Ok, &w.root);
      QMessageBox reference(QMessageBox::Information, QStringLiteral("No Selection"),
                            QStringLiteral("Select a URL first."), QMessageBox::Ok, &plain);
      themed.show();
      reference.show();
      QVERIFY(QTest::qWaitForWindowExposed(&themed));
      QVERIFY(QTest::qWaitForWindowExposed(&reference));
      QCOMPARE(themed.size(), reference.size());
      QCOMPARE(shot(&themed), shot(&reference));
      w.app.toggle_theme();
    }
  }
};

QP_QTEST_MAIN(ThemeUiTest)
#include "test_theme_ui.moc"
