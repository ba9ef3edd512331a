#include "check/card.h"

#include "app/app.h"

#include <QCoreApplication>
#include <QDir>
#include <QFrame>
#include <QLayout>
#include <QPixmap>
#include <QTemporaryDir>

#include <stdexcept>

CardRenderer::CardRenderer(bool light) {
  // The window reads config.json from the working directory; the user's links must not matter
  // (nor be touched), so it starts in an empty folder.
  QTemporaryDir empty;
  if (!empty.isValid())
    throw std::runtime_error("Cannot create a temporary folder for the card window.");
  const QString previous = QDir::currentPath();
  QDir::setCurrent(empty.path());
  try {
    app_ = std::make_unique<App>(&root_);
  } catch (...) {
    QDir::setCurrent(previous);
    throw;
  }
  QDir::setCurrent(previous);
  if (light)
    app_->toggle_theme();
  root_.show();
  QCoreApplication::processEvents();
}

CardRenderer::~CardRenderer() = default;

QImage CardRenderer::render(const PageMeta& meta) {
  app_->render_preview(meta);
  // New texts and a new image change the card's size. Each nested layout passes its request up
  // with a posted event, so settle them until nothing is pending any more (bounded for safety).
  for (int round = 0; round < 16; ++round) {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    if (root_.layout() != nullptr)
      root_.layout()->activate();
    QCoreApplication::processEvents();
  }
  return app_->card->grab().toImage();
}
