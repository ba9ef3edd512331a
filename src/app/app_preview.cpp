// Fetching the selected or current page and drawing it into the card.
#include "app/app.h"

#include "app/input_hold.h"
#include "app/link_list_box.h"
#include "look/qt_text.h"
#include "preview/card/preview_card.h"
#include "preview/net/http_client.h"
#include "preview/preview_image.h"
#include "preview/scrape.h"
#include "text/unicode_text.h"

#include <QApplication>
#include <QEventLoop>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>

#include <cmath>
#include <exception>
#include <optional>
#include <thread>

namespace app {

template <class Result>
Result App::wait_for_network(const std::function<Result()>& work) {
  std::optional<Result> result;
  std::exception_ptr error;
  QEventLoop loop;
  cancel_fetch_ = false;
  input_hold_->begin();
  QGuiApplication::setOverrideCursor(Qt::BusyCursor);
  std::thread worker([&] {
    try {
      result.emplace(work());
    } catch (...) {
      error = std::current_exception();
    }
    // Posted to the loop object itself, so a loop that is already gone drops it.
    QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
  });
  // Repaints and window-manager traffic go on; user input is held and handled afterwards.
  loop.exec();
  if (worker.joinable())
    worker.join();
  QGuiApplication::restoreOverrideCursor();
  input_hold_->end();
  if (closing_)
    throw base::Cancelled{};
  if (error)
    std::rethrow_exception(error);
  return std::move(*result);
}

void App::select_link() {
  const std::optional<std::size_t> row = selected_index();
  if (!row)
    return;
  const QString address = look::qstr(text::trim(links[*row].url()));
  if (address.isEmpty())
    return;
  fetch_and_show(address, QStringLiteral("Scraping: "), QStringLiteral("Preview updated."),
                 QStringLiteral("Scrape failed."), QStringLiteral("Scrape Error"),
                 QStringLiteral("Failed to scrape URL:"));
}

void App::_double_click_load() {
  select_link();
  post_text->setFocus(Qt::OtherFocusReason);
}

void App::refresh() {
  if (!current) {
    show_no_selection();
    return;
  }
  const QString address = look::qstr(text::trim(current->url));
  if (address.isEmpty())
    return;
  fetch_and_show(address, QStringLiteral("Refreshing: "), QStringLiteral("Metadata refreshed."),
                 QStringLiteral("Refresh failed."), QStringLiteral("Refresh Error"),
                 QStringLiteral("Failed to refresh URL:"));
}

void App::fetch_and_show(const QString& address, const QString& progress, const QString& done,
                         const QString& failed, const QString& error_title,
                         const QString& error_intro) {
  set_status(progress + address);
  // Put the progress text on screen before the wait; input stays queued.
  QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);

  try {
    preview::FetchOptions options = fetch_options;
    options.cancel = &cancel_fetch_;
    const std::string url = address.toStdString();
    preview::PageMeta page = wait_for_network<preview::PageMeta>(
        [url, options] { return preview::scrape_og(url, options); });
    current = page;
    render_preview(page);
    set_status(done);
  } catch (const base::Cancelled&) {
    // The window was closed during the fetch: the program is ending, say nothing.
  } catch (const std::exception& e) {
    set_status(failed);
    QMessageBox::critical(root, error_title,
                          error_intro + QStringLiteral("\n\n") + address + QStringLiteral("\n\n") +
                              QString::fromUtf8(e.what()));
  }
}

void App::render_preview(const preview::PageMeta& og) {
  // The texts and the picture reach the screen together: the window repaints while the image
  // downloads, so the card keeps the previous page whole until the image is in or has failed.
  std::optional<QPixmap> picture;
  const std::string image_address = text::trim(og.image);
  if (!image_address.empty()) {
    try {
      // On a high-density screen the image is made with as many device pixels, so it stays sharp.
      const qreal ratio = root->devicePixelRatioF();
      const int width = static_cast<int>(std::lround(preview::PREVIEW_WIDTH * ratio));
      const int height = static_cast<int>(std::lround(preview::PREVIEW_HEIGHT * ratio));
      preview::FetchOptions options = fetch_options;
      options.cancel = &cancel_fetch_;
      QImage image = wait_for_network<QImage>([image_address, options, width, height] {
        return preview::fetch_preview_image(image_address, options, width, height);
      });
      picture = QPixmap::fromImage(std::move(image));
      picture->setDevicePixelRatio(ratio);
    } catch (const base::Cancelled&) {
      card->clear_image();
      throw;
    } catch (const std::exception&) {
      // A missing or broken image is not worth a message: the card simply shows none.
      if (closing_)
        throw base::Cancelled{};
    }
  }

  card->set_texts(og);
  if (picture) {
    photo = std::move(*picture);
    card->set_image(*photo);
  } else {
    card->clear_image();
  }
}

}  // namespace app
