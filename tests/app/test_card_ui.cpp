// The preview card as a widget of its own, and inside the real window.
#include "app/app.h"
#include "app/link_list_box.h"
#include "preview/card/preview_card.h"
#include "support/local_server.h"
#include "support/qt_test_main.h"
#include "support/test_support.h"

#include <QGlyphRun>
#include <QLabel>
#include <QRawFont>
#include <QTest>
#include <QTextLayout>

using test_support::LocalServer;

namespace {

const QChar ELLIPSIS(0x2026);

}  // namespace

class CardUiTest : public QObject {
  Q_OBJECT
 private slots:
  void init() { QFile::remove(QStringLiteral("config.json")); }

  void long_texts_are_cut_at_the_limit_and_never_inside_a_character_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<qsizetype>("limit");
    QTest::addColumn<QString>("expected");
    const QString e_acute = QString::fromUtf8("\xC3\xA9");        // 2 bytes in UTF-8
    const QString han = QString::fromUtf8("\xE6\x97\xA5");        // 3 bytes
    const QString smile = QString::fromUtf8("\xF0\x9F\x98\x80");  // 4 bytes, 2 UTF-16 units
    // Two regional indicators (4 bytes each) make one flag.
    const QString flag = QString::fromUtf8("\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7");
    const QString combining_acute = QString::fromUtf8("\xCC\x81");
    QTest::newRow("ASCII at the limit")
        << QStringLiteral("abcdef") << qsizetype(6) << QStringLiteral("abcdef");
    QTest::newRow("ASCII one over")
        << QStringLiteral("abcdefg") << qsizetype(6) << QStringLiteral("abcde") + ELLIPSIS;
    QTest::newRow("2-byte letters at the limit, over it in bytes")
        << e_acute.repeated(6) << qsizetype(6) << e_acute.repeated(6);
    QTest::newRow("2-byte letters one over")
        << e_acute.repeated(7) << qsizetype(6) << e_acute.repeated(5) + ELLIPSIS;
    QTest::newRow("3-byte characters at the limit")
        << han.repeated(6) << qsizetype(6) << han.repeated(6);
    QTest::newRow("3-byte characters one over")
        << han.repeated(7) << qsizetype(6) << han.repeated(5) + ELLIPSIS;
    // Twice the limit in UTF-16 units, four times in bytes: still six characters.
    QTest::newRow("4-byte characters at the limit")
        << smile.repeated(6) << qsizetype(6) << smile.repeated(6);
    QTest::newRow("4-byte characters one over")
        << smile.repeated(7) << qsizetype(6) << smile.repeated(5) + ELLIPSIS;
    QTest::newRow("a 4-byte character as the last one kept")
        << QStringLiteral("abcd") + smile + QStringLiteral("xyz") << qsizetype(6)
        << QStringLiteral("abcd") + smile + ELLIPSIS;
    QTest::newRow("a flag across the cut goes whole")
        << QStringLiteral("abcd") + flag + QStringLiteral("xyz") << qsizetype(6)
        << QStringLiteral("abcd") + ELLIPSIS;
    QTest::newRow("a flag just before the cut stays")
        << QStringLiteral("abc") + flag + QStringLiteral("xyz") << qsizetype(6)
        << QStringLiteral("abc") + flag + ELLIPSIS;
    QTest::newRow("an accent across the cut goes with its letter")
        << QStringLiteral("abcde") + combining_acute + QStringLiteral("xyz") << qsizetype(6)
        << QStringLiteral("abcd") + ELLIPSIS;
  }
  void long_texts_are_cut_at_the_limit_and_never_inside_a_character() {
    QFETCH(QString, text);
    QFETCH(qsizetype, limit);
    QFETCH(QString, expected);
    QCOMPARE(preview::card_text(text, limit), expected);
  }

  // The card's labels get the fields through the same limit, from UTF-8 of any width.
  void the_card_counts_characters_not_bytes_data() {
    QTest::addColumn<QByteArray>("unit");
    QTest::addColumn<int>("count");
    QTest::addColumn<bool>("cut");
    const qsizetype limit = preview::MAX_CARD_TEXT_CHARS;
    for (const auto& [name, unit] :
         {std::pair{"1-byte", QByteArray("a")}, std::pair{"2-byte", QByteArray("\xC3\xA9")},
          std::pair{"3-byte", QByteArray("\xE6\x97\xA5")},
          std::pair{"4-byte", QByteArray("\xF0\x9F\x98\x80")}}) {
      QTest::addRow("%s, at the limit", name) << unit << int(limit) << false;
      QTest::addRow("%s, one over", name) << unit << int(limit + 1) << true;
    }
  }
  void the_card_counts_characters_not_bytes() {
    QFETCH(QByteArray, unit);
    QFETCH(int, count);
    QFETCH(bool, cut);
    const QByteArray title = unit.repeated(count);
    preview::PreviewCard card;
    card.set_texts(preview::PageMeta{title.toStdString(), "", "", ""});
    const QString shown = card.title_label->text();
    const QString whole = QString::fromUtf8(title);
    if (cut)
      QCOMPARE(shown,
               whole.left(whole.size() / count * (preview::MAX_CARD_TEXT_CHARS - 1)) + ELLIPSIS);
    else
      QCOMPARE(shown, whole);
  }

  // Only the first bytes of a huge field are decoded: a 4-byte character split there must not
  // show as U+FFFD, nor push the cut into the middle of another.
  void a_character_split_where_decoding_stops_never_shows() {
    const std::string smile = "\xF0\x9F\x98\x80";
    std::string title = "a";
    for (int i = 0; i < preview::MAX_CARD_TEXT_CHARS + 1; ++i)
      title += smile;
    preview::PreviewCard card;
    card.set_texts(preview::PageMeta{title, "", "", ""});
    const QString shown = card.title_label->text();
    QCOMPARE(shown, QStringLiteral("a") +
                        QString::fromUtf8(smile).repeated(preview::MAX_CARD_TEXT_CHARS - 2) +
                        ELLIPSIS);
    QVERIFY(!shown.contains(QChar(0xFFFD)));
  }

  void a_huge_title_shows_cut_while_the_record_stays_whole() {
    LocalServer server;
    // Under the 10 MiB page limit, with one word of 9 MB: the worst case for wrapping.
    const std::string title(9'000'000, 'T');
    const std::string description = std::string(5000, 'd') + " end";
    const std::string html = "<meta property=\"og:title\" content=\"" + title +
                             "\"><meta property=\"og:description\" content=\"" + description +
                             "\">";
    server.serve("/huge", html);
    test_support::write_file("config.json", "{\"links\": [{\"name\": \"huge\", \"url\": \"" +
                                                server.base_url() + "/huge\"}]}");
    QWidget root;
    app::App app(&root);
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

  void every_script_is_drawn_with_a_font_that_has_its_glyphs_data() {
    QTest::addColumn<QString>("text");
    QTest::newRow("Chinese") << QString::fromUtf8("中文标题：链接预览");
    QTest::newRow("Japanese") << QString::fromUtf8("日本語のタイトル、カタカナ");
    QTest::newRow("Korean") << QString::fromUtf8("한국어 제목 미리보기");
    QTest::newRow("Arabic") << QString::fromUtf8("عنوان باللغة العربية");
    QTest::newRow("Hebrew") << QString::fromUtf8("כותרת בעברית");
    QTest::newRow("Devanagari") << QString::fromUtf8("हिन्दी में शीर्षक");
    QTest::newRow("emoji") << QString::fromUtf8("😀 🎉 🚀");
  }

  // The card is set in Arial; a title in another script must come out in real glyphs of a font
  // that has them (fontconfig's fallback), never in the missing-glyph box of one that has not.
  void every_script_is_drawn_with_a_font_that_has_its_glyphs() {
    QFETCH(QString, text);
    preview::PreviewCard card;
    card.set_texts(
        preview::PageMeta{text.toStdString(), text.toStdString(), "", "https://x.example/"});
    card.show();
    QVERIFY(QTest::qWaitForWindowExposed(&card));
    for (QLabel* label : {card.title_label, card.desc_label}) {
      QCOMPARE(label->text(), text);
      QTextLayout layout(label->text(), label->font());
      layout.beginLayout();
      while (layout.createLine().isValid()) {
      }
      layout.endLayout();
      const QList<QGlyphRun> runs = layout.glyphRuns();
      QVERIFY(!runs.isEmpty());
      for (const QGlyphRun& run : runs) {
        const QRawFont font = run.rawFont();
        for (const quint32 glyph : run.glyphIndexes())
          QVERIFY2(glyph != 0, qPrintable(font.familyName() + QStringLiteral(" has no glyph")));
      }
      for (const uint code_point : text.toUcs4()) {
        if (QChar::isSpace(code_point) || QChar::category(code_point) == QChar::Mark_NonSpacing)
          continue;
        bool covered = false;
        for (const QGlyphRun& run : runs)
          covered = covered || run.rawFont().supportsCharacter(code_point);
        QVERIFY2(covered,
                 qPrintable(QStringLiteral("U+%1").arg(code_point, 4, 16, QLatin1Char('0'))));
      }
    }
  }

  void the_window_keeps_its_card_fields_pointing_into_the_card() {
    QWidget root;
    app::App app(&root);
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
