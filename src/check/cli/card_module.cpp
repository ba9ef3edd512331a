// The module side: the window's own card widget, drawn offscreen.
#include "check/cli/card_module.h"
#include "base/whole_file.h"
#include "preview/card/card_renderer.h"

#include <QApplication>
#include <QBuffer>
#include <QByteArray>
#include <QString>

#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <string_view>

namespace {

struct CardSession {
  std::unique_ptr<QApplication> application;
  std::unique_ptr<preview::CardRenderer> renderer;
};

void* open_card(int* argc, char** argv, bool light) {
  try {
    auto session = std::make_unique<CardSession>();
    session->application = std::make_unique<QApplication>(*argc, argv);
    session->renderer = std::make_unique<preview::CardRenderer>(light);
    return session.release();
  } catch (const std::exception&) {
    return nullptr;
  }
}

bool render_to_file(void* card, const preview::PageMeta* meta, const QImage* image,
                    const char* path) {
  auto* session = static_cast<CardSession*>(card);
  const QImage pixels = session->renderer->render(*meta, *image);
  QByteArray png;
  QBuffer buffer(&png);
  buffer.open(QIODevice::WriteOnly);
  if (!pixels.save(&buffer, "PNG"))
    return false;
  // Written whole or not at all: a full disk or a file size limit leaves the earlier card.
  return base::write_file_whole(
             path, std::string_view(png.constData(), static_cast<std::size_t>(png.size()))) == 0;
}

void close_card(void* card) {
  delete static_cast<CardSession*>(card);
}

constexpr CardModuleApi API{open_card, render_to_file, close_card};

}  // namespace

extern "C" __attribute__((visibility("default"))) const CardModuleApi quorvane_pilot_card_module =
    API;
