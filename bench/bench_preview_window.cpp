// A whole preview through the real window over loopback, beside the Python script a user would
// write for the same work (requests + BeautifulSoup + Pillow, bench/py_preview.py), in one run
// against the same server: a 1 MB page, then its og:image. Ours is timed from the selection to
// "Preview updated." with the card image shown.
// Usage: bench_preview_window IMAGE REPEATS PY_PREVIEW_SCRIPT
#include "app/app.h"
#include "app/link_list_box.h"
#include "bench_pages.h"
#include "support/local_server.h"

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QMouseEvent>
#include <QTemporaryDir>
#include <QWidget>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace {

// A left click on the first row, as the mouse delivers it. Clicks are spaced out by more than
// the double-click interval, so each one is a single selection.
void press_row(app::App& app) {
  QWidget* viewport = app.link_list->viewport();
  const QPoint at = app.link_list->visualItemRect(app.link_list->item(0)).center();
  const QPoint global = viewport->mapToGlobal(at);
  QMouseEvent press(QEvent::MouseButtonPress, at, global, Qt::LeftButton, Qt::LeftButton, {});
  QApplication::sendEvent(viewport, &press);
  QMouseEvent release(QEvent::MouseButtonRelease, at, global, Qt::LeftButton, Qt::NoButton, {});
  QApplication::sendEvent(viewport, &release);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr,
                 "usage: bench_preview_window IMAGE REPEATS PY_PREVIEW_SCRIPT [PAGE_MIB]\n");
    return 64;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::ostringstream buffer;
  buffer << in.rdbuf();
  const std::string image = buffer.str();
  const int repeats = std::max(1, std::atoi(argv[2]));
  const std::string script = argv[3];

  std::string page;
  test_support::RawServer server([&](test_support::RawServer::Connection& c) {
    const bool is_image = c.target().rfind("/image", 0) == 0;
    const std::string& body = is_image ? image : page;
    c.send("HTTP/1.1 200 OK\r\nContent-Type: " +
           std::string(is_image ? "image/jpeg" : "text/html; charset=utf-8") +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n");
    c.send(body);
  });
  // An optional fourth argument gives the page's size in MiB.
  const std::size_t page_mib =
      argc > 4 ? static_cast<std::size_t>(std::max(1, std::atoi(argv[4]))) : 1;
  page = big_page(server.base_url() + "/image.jpg", page_mib << 20);
  const std::string page_url = server.base_url() + "/page";

  int toolkit_argc = 1;
  QApplication toolkit(toolkit_argc, argv);
  QTemporaryDir folder;
  QDir::setCurrent(folder.path());
  std::ofstream(folder.filePath("config.json").toStdString())
      << "{\"links\": [{\"name\": \"big\", \"url\": \"" << page_url << "\"}]}";
  QWidget root;
  app::App app(&root);
  root.show();
  QApplication::processEvents();

  double ours = 1e300;
  for (int i = 0; i < repeats; ++i) {
    app.link_list->clearSelection();
    app.image_label->clear();
    app.set_status(QStringLiteral("Ready."));
    QApplication::processEvents();
    std::this_thread::sleep_for(
        std::chrono::milliseconds(QApplication::doubleClickInterval() + 100));
    const auto start = std::chrono::steady_clock::now();
    press_row(app);
    if (app.status->text() != QStringLiteral("Preview updated.") ||
        app.image_label->pixmap().isNull()) {
      std::fprintf(stderr, "the preview did not complete: %s\n",
                   app.status->text().toStdString().c_str());
      return 1;
    }
    ours = std::min(
        ours, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                  .count());
  }

  const std::string command =
      "/usr/bin/python3 '" + script + "' '" + page_url + "' " + std::to_string(repeats);
  FILE* peer = popen(command.c_str(), "r");
  double theirs = 0;
  if (peer == nullptr || std::fscanf(peer, "%lf", &theirs) != 1 || pclose(peer) != 0) {
    std::fprintf(stderr, "the Python script failed\n");
    return 1;
  }
  std::printf("whole preview, page %.2f MB + image %.2f MB, best of %d\n", page.size() / 1e6,
              image.size() / 1e6, repeats);
  std::printf("  quorvane-pilot window         %9.1f ms\n", ours);
  std::printf("  requests+BeautifulSoup+Pillow %9.1f ms\n", theirs);
  std::printf("  ratio                         %9.3f x (aim <= 0.06)\n", ours / theirs);
  return 0;
}
