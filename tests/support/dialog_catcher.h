#pragma once
// Answers the modal dialogs that a handler opens, as a user would, recording what each showed.

#include <QAbstractButton>
#include <QApplication>
#include <QDebug>
#include <QDialog>
#include <QInputDialog>
#include <QMessageBox>
#include <QStringList>
#include <QTimer>

#include <functional>
#include <utility>
#include <vector>

namespace test_support {

// What a dialog showed: its kind ("input", the message box icon, or "other"), title and text.
struct SeenDialog {
  QString kind;
  QString title;
  QString text;
  bool operator==(const SeenDialog&) const = default;
};

inline QDebug operator<<(QDebug d, const SeenDialog& s) {
  return d << s.kind << s.title << s.text;
}

// One answer: acts on the open dialog (types, clicks a button, ...).
using DialogAnswer = std::function<void(QWidget*)>;

// Presses button on a message box, or ends any other dialog with it as the result.
inline DialogAnswer press(QMessageBox::StandardButton button) {
  return [button](QWidget* w) {
    auto* box = qobject_cast<QMessageBox*>(w);
    if (QAbstractButton* b = box ? box->button(button) : nullptr)
      b->click();
    else if (auto* dialog = qobject_cast<QDialog*>(w))
      dialog->done(button);
  };
}

class DialogCatcher {
 public:
  // Answers every dialog by pressing answer (OK by default).
  explicit DialogCatcher(QMessageBox::StandardButton answer = QMessageBox::Ok)
      : DialogCatcher(std::vector<DialogAnswer>{}, press(answer)) {}
  // Answers the dialogs in order with answers; one beyond them is rejected (and recorded, so
  // that an unexpected dialog fails the test that looks at seen).
  explicit DialogCatcher(std::vector<DialogAnswer> answers)
      : DialogCatcher(std::move(answers), [](QWidget* w) {
          if (auto* dialog = qobject_cast<QDialog*>(w))
            dialog->reject();
        }) {}

  std::vector<SeenDialog> seen;
  // Runs while a message box is open, before it is answered.
  std::function<void(QMessageBox*)> on_dialog;

  QStringList titles() const {
    QStringList out;
    for (const SeenDialog& s : seen)
      out << s.title;
    return out;
  }
  QStringList texts() const {
    QStringList out;
    for (const SeenDialog& s : seen)
      out << s.text;
    return out;
  }
  // How many of the scripted answers were used.
  std::size_t answered() const { return next_; }

 private:
  DialogCatcher(std::vector<DialogAnswer> answers, DialogAnswer otherwise)
      : answers_(std::move(answers)), otherwise_(std::move(otherwise)) {
    QObject::connect(&timer_, &QTimer::timeout, [this] { poll(); });
    timer_.start(5);
  }

  void poll() {
    QWidget* w = QApplication::activeModalWidget();
    if (!w || !w->isVisible() || w->property("qp_answered").toBool())
      return;
    w->setProperty("qp_answered", true);
    auto* box = qobject_cast<QMessageBox*>(w);
    if (auto* input = qobject_cast<QInputDialog*>(w)) {
      seen.push_back({QStringLiteral("input"), input->windowTitle(), input->labelText()});
    } else if (box) {
      static const char* const icons[] = {"none", "information", "warning", "critical", "question"};
      seen.push_back({QLatin1String(icons[box->icon()]), box->windowTitle(), box->text()});
      if (on_dialog)
        on_dialog(box);
    } else {
      seen.push_back({QStringLiteral("other"), w->windowTitle(), {}});
    }
    if (next_ < answers_.size())
      answers_[next_++](w);
    else
      otherwise_(w);
  }

  std::vector<DialogAnswer> answers_;
  DialogAnswer otherwise_;
  std::size_t next_ = 0;
  QTimer timer_;
};

}  // namespace test_support
