#pragma once
// The small building blocks the window and the card are laid out from.

#include <QFrame>
#include <QLabel>
#include <QString>
#include <QVBoxLayout>

namespace look {

// A frame without a border, named for style sheets and tests.
inline QFrame* make_frame(QWidget* parent, const char* name) {
  auto* frame = new QFrame(parent);
  frame->setObjectName(QLatin1String(name));
  frame->setFrameShape(QFrame::NoFrame);
  return frame;
}

// A named label that shows its text as plain text: page text must never be read as markup.
inline QLabel* make_label(QWidget* parent, const char* name, const QString& text = {}) {
  auto* label = new QLabel(text, parent);
  label->setObjectName(QLatin1String(name));
  label->setTextFormat(Qt::PlainText);
  return label;
}

// A vertical layout with no margins and no spacing; the paddings are set where they are meant.
inline QVBoxLayout* column(QWidget* w) {
  auto* layout = new QVBoxLayout(w);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  return layout;
}

}  // namespace look
