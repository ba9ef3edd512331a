// The preview card as a widget of its own, and inside the real window.
#include "app/app.h"
#include "app/link_list_box.h"
#include "card/preview_card.h"
#include "support/local_server.h"
#include "support/qt_test_main.h"
#include "support/test_support.h"

#include <QLabel>
#include <QTest>

using test_support::LocalServer;

namespace {

const QChar ELLIPSIS(0x2026);

}  // namespace

class CardUiTest : public QObject {
  Q_OBJECT
 private slots:
  void init() { QFile::remove(QStringLiteral("config.json")); }

  void long_texts_are_cut_at_the_limit_and_never_inside_a_character() {
    const QString smile = QString::fromUtf8("\xF0\x9F\x98\x80");  // two UTF-16 units
    struct Case {
      QString text;
      qsizetype limit;
      QString expected;
    };
    const Case cases[] = {
        {QStringLiteral("abcdef"), 6, QStringLiteral("abcdef")},
        {QStringLiteral("abcdefg"), 6, QStringLiteral("abcde") + ELLIPSIS},
        // The cut would fall between the two halves of a surrogate pair: the pair goes whole.
        {QStringLiteral("abcd") + smile + QStringLiteral("xyz"), 6,
         QStringLiteral("abcd") + ELLIPSIS},
        {QStringLiteral("abc") + smile + QStringLiteral("xyz"), 6,
         QStringLiteral("abc") + smile + ELLIPSIS},
    };
    for (const Case& c : cases)
      QCOMPARE(card_text(c.text, c.limit), c.expected);
  }

  void a_huge_title_shows_cut_while_the_record_stays_whole() {
    LocalServer server;
    // Under the 10 MiB page limit, with one word of 9 MB: the worst case for wrapping.
    const std::string title(9'000'000, 'T');
    const std::string description = std::string(5000, 'd') + " end";
    const std::string html = "<meta property=\"og:title\" content=\"" + title +
                             "\"><meta property=\"og:description\" content=\"" + description +
                             "\">";
    server.route("/huge", [html](const httplib::Request&, httplib::Response& res) {
      res.set_content(html, "text/html; charset=utf-8");
    });
    test_support::write_file("config.json", "{\"links\": [{\"name\": \"huge\", \"url\": \"" +
                                                server.base_url() + "/huge\"}]}");
    QWidget root;
    App app(&root);
    root.show();
    QVERIFY(QTest::qWaitForWindowExposed(&root));
    const QPoint at = app.link_list->visualItemRect(app.link_list->item(0)).center();
    QTest::mouseClick(app.link_list->viewport(), Qt::LeftButton, {}, at);

    QCOMPARE(app.status->text(), QStringLiteral("Preview updated."));
    QVERIFY(app.current.has_value());
    QCOMPARE(app.current->title.size(), title.size());
    // A few thousand characters: far more than a card shows, little enough to lay out at once.
    QCOMPARE(app.title_label->text().size(), qsizetype(3000));
    QCOMPARE(app.title_label->text(), QString(2999, QLatin1Char('T')) + ELLIPSIS);
    QCOMPARE(app.desc_label->text().size(), qsizetype(3000));
    QVERIFY(app.desc_label->text().endsWith(ELLIPSIS));
    // The card still fits the window's width: the cut text wraps inside it.
    QVERIFY(app.card->width() <= root.width());
  }

  void the_window_keeps_its_card_fields_pointing_into_the_card() {
    QWidget root;
    App app(&root);
    for (QWidget* part :
         {static_cast<QWidget*>(app.image_label), static_cast<QWidget*>(app.card_body),
          static_cast<QWidget*>(app.title_label), static_cast<QWidget*>(app.desc_label),
          static_cast<QWidget*>(app.url_label)})
      QVERIFY(app.card->isAncestorOf(part));
    QCOMPARE(app.card->objectName(), QStringLiteral("card"));
    QCOMPARE(app.title_label->objectName(), QStringLiteral("title_label"));
    QCOMPARE(app.title_label->font().pointSize(), 14);
    QVERIFY(app.title_label->font().bold());
    QCOMPARE(app.url_label->font().pointSize(), 10);
    QVERIFY(app.title_label->wordWrap() && app.desc_label->wordWrap());
    QVERIFY(!app.url_label->wordWrap());
  }
};

QP_QTEST_MAIN(CardUiTest)
#include "test_card_ui.moc"
