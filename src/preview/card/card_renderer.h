#pragma once
// The preview card drawn offscreen by the window's own card widget, for saving as an image.

#include "preview/html/page_meta.h"

#include <QImage>

#include <memory>

namespace preview {

class PreviewCard;

class CardRenderer {
 public:
  // One card in the given theme. Needs a QApplication; reads and changes nothing of the user.
  explicit CardRenderer(bool light);
  ~CardRenderer();
  CardRenderer(const CardRenderer&) = delete;
  CardRenderer& operator=(const CardRenderer&) = delete;

  // The card for meta with image (already resampled to the card's image size, or null for none);
  // the card's pixels at device pixel ratio 1.
  QImage render(const PageMeta& meta, const QImage& image);

 private:
  std::unique_ptr<PreviewCard> card_;
};

}  // namespace preview
