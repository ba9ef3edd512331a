#pragma once

#include <QListWidget>

#include <optional>

namespace app {

// The link list: single selection that reports every press on a row (the selected one too),
// every keyboard move and every drag onto another row; a double-click reports its press once and
// then the double-click, nothing more. No focus ring and no marked active row.
class LinkListBox : public QListWidget {
  Q_OBJECT
 public:
  explicit LinkListBox(QWidget* parent = nullptr);

  // Size in characters of the font's "0" and in rows, fixed whatever the window does.
  void set_size_in_chars(int columns, int rows);

 signals:
  void selection_event();
  void double_click_event();

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  // The row under y, or the last row for a press below it; -1 in an empty list.
  int row_at(int y) const;
  void select_and_report(int row);
  bool is_second_press_of_double_click(const QMouseEvent& event);
  bool dragging_ = false;
  std::optional<quint64> last_press_time_;
  QPoint last_press_at_;
};

}  // namespace app
