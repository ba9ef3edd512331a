#pragma once

#include <QColor>
#include <QWidget>

class QScrollBar;
class QTextEdit;

namespace look {

// A stand-alone window with the styled, read-only user guide, in the colours given at opening.
// It is a top-level window of its own (not modal, not kept above its parent), deletes itself when
// closed and goes with its parent.
class HelpWindow : public QWidget {
  Q_OBJECT
 public:
  HelpWindow(QWidget* parent, const QColor& bg, const QColor& fg, const QColor& title_color);

  QTextEdit* view() const { return view_; }
  QScrollBar* scroll_bar() const { return scroll_bar_; }

  // Moves the view by n display lines: toward the end for positive n, toward the top for
  // negative n, aligning the new top line with the top of the view.
  void scroll_lines(int n);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void insert_document(const QColor& title_color);

  QTextEdit* view_ = nullptr;
  QScrollBar* scroll_bar_ = nullptr;
};

}  // namespace look
