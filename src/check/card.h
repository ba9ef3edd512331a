#pragma once
// The preview card drawn by the window's own widgets, offscreen, for saving as an image.

#include "preview/page_meta.h"

#include <QImage>
#include <QWidget>

#include <memory>

class App;

class CardRenderer {
 public:
  // Builds the real main window (hidden from any display when the platform is offscreen) in the
  // given theme. Needs a QApplication. Reads no settings of the user: the window is made while
  // the working directory is an empty temporary folder.
  explicit CardRenderer(bool light);
  ~CardRenderer();
  CardRenderer(const CardRenderer&) = delete;
  CardRenderer& operator=(const CardRenderer&) = delete;

  // Fills the card from meta exactly as the window does (fetching the image itself) and returns
  // the card's pixels at the screen's device pixel ratio.
  QImage render(const PageMeta& meta);

 private:
  QWidget root_;
  std::unique_ptr<App> app_;
};
