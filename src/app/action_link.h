#pragma once

#include <QLabel>

#include <functional>

namespace app {

// An underlined text that runs its action on the press of the left button and turns bold while
// the pointer is over it. It takes no keyboard focus.
class ActionLink : public QLabel {
  Q_OBJECT
 public:
  ActionLink(const QString& text, QWidget* parent, std::function<void()> action);

 protected:
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;

 private:
  void set_bold(bool bold);
  std::function<void()> action_;
};

}  // namespace app
