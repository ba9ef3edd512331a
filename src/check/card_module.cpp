// The module side: the window's own card widget, drawn offscreen.
#include "check/card_module.h"
#include "check/card.h"

#include <QApplication>
#include <QString>

#include <exception>
#include <memory>

namespace {

// The members are destroyed in reverse order, so the renderer and its widgets go before the
// QApplication they need; keep application declared first.
struct CardSession {
  std::unique_ptr<QApplication> application;
  std::unique_ptr<CardRenderer> renderer;
};

// QApplication keeps a reference to *argc and the argv pointer, so both must outlive the session.
// A std::exception thrown during setup becomes a null result, and the unique_ptr frees the
// half-built session.
void* open_card(int* argc, char** argv, bool light) {
  try {
    auto session = std::make_unique<CardSession>();
    session->application = std::make_unique<QApplication>(*argc, argv);
    session->renderer = std::make_unique<CardRenderer>(light);
    return session.release();
  } catch (const std::exception&) {
    return nullptr;
  }
}

bool render_to_file(void* card, const PageMeta* meta, const QImage* image, const char* path) {
  auto* session = static_cast<CardSession*>(card);
  return session->renderer->render(*meta, *image).save(QString::fromUtf8(path), "PNG");
}

// Takes back the ownership that open_card released; a null card is harmless, since deleting null
// does nothing.
void close_card(void* card) {
  delete static_cast<CardSession*>(card);
}

constexpr CardModuleApi API{open_card, render_to_file, close_card};

}  // namespace

extern "C" __attribute__((visibility("default"))) const CardModuleApi quorvane_pilot_card_module =
    API;
