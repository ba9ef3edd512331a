#pragma once

#include <QColor>
#include <QWidget>

// A stand-alone window with the styled, read-only user guide, in the colours given at opening.
class HelpWindow : public QWidget {
  Q_OBJECT
 public:
  HelpWindow(QWidget* parent, const QColor& bg, const QColor& fg, const QColor& title_color);
};
