// On a screen with twice the pixel density the window scales as a whole and the card's image is
// made with twice the pixels, so it is drawn sharp rather than enlarged.
#include "app/app.h"
#include "app/link_list_box.h"
#include "support/local_server.h"
#include "support/qt_test_main.h"
#include "support/test_support.h"

#include <QImage>
#include <QLabel>

using test_support::LocalServer;

class HighDpiTest : public QObject {
  Q_OBJECT
 private slots:
  void card_image_uses_the_device_pixels() {
    // A hard edge between two colours exactly in the middle of the 1280-pixel-wide image.
    QImage source(1280, 668, QImage::Format_RGB888);
    source.fill(QColor(220, 0, 0));
    for (int y = 0; y < source.height(); ++y) {
      for (int x = 640; x < source.width(); ++x)
        source.setPixelColor(x, y, QColor(0, 0, 220));
    }
    const std::string png = test_support::encode_image(source);

    LocalServer server;
    server.serve("/page",
                 "<meta property=\"og:image\" content=\"" + server.base_url() + "/i.png\">",
                 "text/html");
    server.serve("/i.png", png, "image/png");
    test_support::write_file("config.json", "{\"links\": [{\"name\": \"p\", \"url\": \"" +
                                                server.base_url() + "/page\"}]}");

    QWidget root;
    app::App app(&root);
    root.show();
    QVERIFY(QTest::qWaitForWindowExposed(&root));
    QCOMPARE(root.devicePixelRatioF(), 2.0);
    QCOMPARE(root.size(), QSize(980, 750));  // logical size: the window scales as a whole

    const QPoint row = app.link_list->visualItemRect(app.link_list->item(0)).center();
    QTest::mouseClick(app.link_list->viewport(), Qt::LeftButton, {}, row);
    QCOMPARE(app.status->text(), QStringLiteral("Preview updated."));

    QVERIFY(app.photo.has_value());
    QCOMPARE(app.photo->size(), QSize(1280, 668));
    QCOMPARE(app.photo->devicePixelRatio(), 2.0);
    QCOMPARE(app.photo->deviceIndependentSize(), QSizeF(640, 334));

    // On screen: the edge stays one device pixel sharp.
    const QImage shown = app.image_label->grab().toImage();
    QCOMPARE(shown.devicePixelRatio(), 2.0);
    const int left = (shown.width() - 1280) / 2;
    const int y = shown.height() / 2;
    QCOMPARE(shown.pixelColor(left + 639, y), QColor(220, 0, 0));
    QCOMPARE(shown.pixelColor(left + 640, y), QColor(0, 0, 220));
  }
};

QP_QTEST_MAIN(HighDpiTest)
#include "test_hidpi.moc"
