#include "preview/card/card_renderer.h"

#include "look/theme.h"
#include "preview/card/preview_card.h"

#include <QLabel>
#include <QPixmap>

namespace preview {

CardRenderer::CardRenderer(bool light) : card_(std::make_unique<PreviewCard>()) {
  card_->set_colours(look::theme_colours(!light));
  // A card alone is its own window; its background is what the window around it would paint.
  card_->setAttribute(Qt::WA_DontShowOnScreen);
  card_->show();
}

CardRenderer::~CardRenderer() = default;

QImage CardRenderer::render(const PageMeta& meta, const QImage& image) {
  card_->set_texts(meta);
  if (image.isNull())
    card_->clear_image();
  else
    card_->set_image(QPixmap::fromImage(image));
  card_->settle_layout();
  return card_->grab().toImage();
}

}  // namespace preview
