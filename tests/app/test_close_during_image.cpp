// Closing the window while the card image is being decoded: the program ends at once instead of
// waiting for the decode and the resample to finish.
#include "app/app.h"
#include "app/link_list_box.h"
#include "preview/image/decode_budget.h"
#include "preview/image/decode_limits.h"
#include "support/dialog_catcher.h"
#include "support/image_writers.h"
#include "support/local_server.h"
#include "support/qt_test_main.h"
#include "support/test_support.h"

#include <qpa/qwindowsysteminterface.h>
#include <QLabel>
#include <QTimer>
#include <QWindow>

#include <atomic>
#include <chrono>
#include <optional>

using test_support::DialogCatcher;
using test_support::LocalServer;

namespace {

using Clock = std::chrono::steady_clock;

// A legal image that takes seconds to decode: 7000 x 7000 (49 of the 50 allowed megapixels),
// progressive with as many scans as are allowed, each of them a pass over every block.
std::string slow_jpeg() {
  constexpr int SIDE = 7000;
  std::vector<image_writers::JpegScan> scans = {{{0}, 0, 0, 0, 1}, {{0}, 0, 0, 1, 0}};
  for (int k = 1; k <= 63; ++k)
    scans.push_back({{0}, k, k, 0, 1});
  for (int k = 1; k <= preview::decode_limits::MAX_JPEG_SCANS - 65; ++k)
    scans.push_back({{0}, k, k, 1, 0});
  return image_writers::make_jpeg(
      SIDE, SIDE, 1,
      [](int x, int y) {
        const auto v = static_cast<std::uint8_t>((x ^ y) & 0xF0);
        return std::array<std::uint8_t, 3>{v, v, v};
      },
      75, true, scans);
}

}  // namespace

class CloseDuringImageTest : public QObject {
  Q_OBJECT
 private slots:
  void closing_during_a_slow_decode_ends_at_once() {
    const std::string jpeg = slow_jpeg();
    LocalServer server;
    server.route("/slow.jpg", [&](const httplib::Request&, httplib::Response& res) {
      res.set_content(jpeg, "image/jpeg");
    });
    const std::string html =
        "<html><head><meta property=\"og:title\" content=\"Slow\">"
        "<meta property=\"og:image\" content=\"" +
        server.base_url() + "/slow.jpg\"></head></html>";
    server.serve("/", html);
    test_support::write_file("config.json", "{\"links\": [{\"name\": \"slow\", \"url\": \"" +
                                                server.base_url() + "/\"}]}");
    QWidget root;
    app::App app(&root);
    app.fetch_options = test_support::local_fetch_options();
    root.show();
    QVERIFY(QTest::qWaitForWindowExposed(&root));

    // The window manager's close request arrives once the decode has begun: a picture this
    // large takes its share of the process's decode budget as soon as its header is read, which
    // is after the whole body has arrived. Closing earlier would stop the download instead, and
    // let a decode that ignores the close pass.
    preview::DecodeBudget& budget = preview::DecodeBudget::process();
    QCOMPARE(budget.in_use(), 0LL);
    std::optional<Clock::time_point> closed_at;
    QTimer watch;
    watch.setInterval(10);
    QObject::connect(&watch, &QTimer::timeout, [&] {
      if (closed_at || budget.in_use() == 0)
        return;
      watch.stop();
      closed_at = Clock::now();
      QWindowSystemInterface::handleCloseEvent<QWindowSystemInterface::SynchronousDelivery>(
          root.windowHandle());
    });
    watch.start();
    DialogCatcher dialogs;
    const QPoint at = app.link_list->visualItemRect(app.link_list->item(0)).center();
    QTest::mousePress(app.link_list->viewport(), Qt::LeftButton, {}, at);
    const auto ended = Clock::now();
    QVERIFY(closed_at.has_value());
    QVERIFY(dialogs.titles().isEmpty());
    QVERIFY(!root.isVisible());
    QVERIFY(app.image_label->pixmap().isNull());
    // The decode gave its budget back on the way out.
    QCOMPARE(budget.in_use(), 0LL);
    // The decode alone takes several seconds; abandoned, the wait ends well within one.
    QVERIFY(ended - *closed_at < std::chrono::seconds(1));
  }
};

QP_QTEST_MAIN(CloseDuringImageTest)
#include "test_close_during_image.moc"
