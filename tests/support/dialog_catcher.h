#pragma once
// Answers the modal message boxes that a handler opens, recording what they said.

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QStringList>
#include <QTimer>

#include <functional>

namespace test_support {

class DialogCatcher {
 public:
  // answer: the button pressed on each box (OK for information/warning/error boxes).
  explicit DialogCatcher(QMessageBox::StandardButton answer = QMessageBox::Ok) {
    timer_.setInterval(5);
    QObject::connect(&timer_, &QTimer::timeout, [this, answer] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (!box || box->property("qp_answered").toBool())
        return;
      box->setProperty("qp_answered", true);
      titles.append(box->windowTitle());
      texts.append(box->text());
      if (on_dialog)
        on_dialog(box);
      QAbstractButton* button = box->button(answer);
      if (button) {
        button->click();
      } else {
        box->done(answer);
      }
    });
    timer_.start();
  }

  QStringList titles;
  QStringList texts;
  // Runs while the box is open, before it is answered.
  std::function<void(QMessageBox*)> on_dialog;

 private:
  QTimer timer_;
};

}  // namespace test_support
