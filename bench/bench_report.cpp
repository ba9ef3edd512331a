// Writes the HTML report of a run of N made-up pages (default 5000) with a real card PNG per page,
// through the same writer the checker uses, to measure its size and how fast a browser opens it.
// Usage: bench_report OUT.html [N]
#include "check/report/card_paths.h"
#include "check/report/html_report.h"
#include "check/report/report_writer.h"

#include <QColor>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

// Returns 64 for wrong usage and 74 when the writer reports an error, whose text goes to stderr.
int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_report OUT.html [N]\n");
    return 64;
  }
  const std::string out = argv[1];
  const std::size_t n = argc > 2 ? std::stoul(argv[2]) : 5000;
  // Drawing text on a QImage needs Qt's fonts, and those need an application object.
  QGuiApplication app(argc, argv);

  check::ReportSettings settings;
  settings.format = check::Format::json;
  // The JSON output is thrown away; only the HTML file is kept and measured.
  settings.output = "/dev/null";
  settings.html = out;
  const auto start = std::chrono::steady_clock::now();
  double card_seconds = 0;
  {
    // The inner block ends the writer's life before the clock is read and the file sizes are
    // taken.
    check::ReportWriter writer(settings);
    for (std::size_t i = 0; i < n; ++i) {
      check::PageReport report;
      report.requested_url = "https://shop.example/products/item-" + std::to_string(i);
      // The tags in the title make the writer deal with markup characters on each page, and the
      // index keeps every title different.
      report.meta.title = "Item " + std::to_string(i) + " <b>on sale</b> | free shipping";
      report.meta.description = "A description of item " + std::to_string(i);
      report.meta.url = report.requested_url;
      report.page.status = 200;
      report.page.final_url = report.requested_url;
      report.page.elapsed_ms = static_cast<long long>(40 + i % 300);
      report.page.content_type = "text/html; charset=utf-8";
      report.charset = "utf-8";
      report.charset_source = "header";
      // The three divisors spread the problems unevenly: page 0 has all three, page 1 none, page 6
      // the first and the third. The pattern repeats every 42 pages.
      if (i % 3 == 0)
        report.problems.push_back({check::NO_OG_IMAGE, "The page has no og:image."});
      if (i % 7 == 0)
        report.problems.push_back({check::IMAGE_UNLOADABLE, "The og:image could not be fetched."});
      if (i % 2 == 0)
        report.problems.push_back({check::NO_OG_TYPE, "The page has no og:type."});
      // A card-sized PNG per page, of a different colour each, as --report draws them.
      const auto card_start = std::chrono::steady_clock::now();
      const std::string card = check::card_path(check::CardPlace::beside_report(out), i);
      check::make_parent_folder(card);
      QImage image(640, 420, QImage::Format_RGB888);
      // Moves the hue by 37 degrees per page. 37 and 360 share no factor, so 360 pages pass before
      // a hue returns; page 10 gets 370 % 360 = 10.
      image.fill(QColor::fromHsv(static_cast<int>(i * 37 % 360), 120, 200));
      // The painter is a temporary that ends with this statement, so drawing is finished before
      // the image is saved.
      QPainter(&image).drawText(20, 380, QString::fromStdString(report.meta.title));
      image.save(QString::fromStdString(card), "PNG");
      // Drawing and saving the cards is the benchmark's own work, so its time is summed here and
      // taken off the total when the results are printed.
      card_seconds +=
          std::chrono::duration<double>(std::chrono::steady_clock::now() - card_start).count();
      if (!writer.add(i, report, card)) {
        std::fprintf(stderr, "%s\n", writer.error().c_str());
        return 74;
      }
    }
    // finish() is called inside the block so that a failure at the end can still be reported
    // through writer.error().
    if (!writer.finish()) {
      std::fprintf(stderr, "%s\n", writer.error().c_str());
      return 74;
    }
  }
  const double total =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The cards' folder, wherever the report keeps it.
  std::uintmax_t card_bytes = 0;
  // Asking for the path of card 0 gives the folder without repeating its naming rule here. The sum
  // below takes in whatever lies in that folder, including cards from an earlier run with the same
  // output name.
  const std::filesystem::path cards =
      std::filesystem::path(check::card_path(check::CardPlace::beside_report(out), 0))
          .parent_path();
  for (const auto& entry : std::filesystem::directory_iterator(cards))
    card_bytes += entry.file_size();
  std::printf("pages %zu\nreport_bytes %ju\nwrite_seconds_without_cards %.3f\ncards_bytes %ju\n", n,
              static_cast<std::uintmax_t>(std::filesystem::file_size(out)), total - card_seconds,
              card_bytes);
  return 0;
}
