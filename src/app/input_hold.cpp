#include "app/input_hold.h"

#include <QApplication>
#include <QTimer>
#include <QWidget>
#include <QWindow>

namespace app {

InputHold::InputHold(QWidget* main_window, std::function<void()> on_close_request)
    : main_window_(main_window), on_close_request_(std::move(on_close_request)) {
  qApp->installEventFilter(this);
}

InputHold::~InputHold() {
  if (qApp)
    qApp->removeEventFilter(this);
}

void InputHold::begin() {
  ++depth_;
}

void InputHold::end() {
  if (depth_ > 0)
    --depth_;
  if (depth_ == 0 && !held_.empty())
    schedule_replay();
}

bool InputHold::is_user_input(const QEvent& event) {
  switch (event.type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseMove:
    case QEvent::Wheel:
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate:
    case QEvent::TouchEnd:
    case QEvent::TouchCancel:
    case QEvent::TabletPress:
    case QEvent::TabletMove:
    case QEvent::TabletRelease:
    case QEvent::ContextMenu:
    case QEvent::Close:
      return true;
    default:
      return false;
  }
}

bool InputHold::eventFilter(QObject* watched, QEvent* event) {
  if (!watched->isWindowType())
    return false;
  // Held input was made before the dialog that now blocks its window: the toolkit would have
  // handed it over inside that dialog and dropped it, so it goes now, even when a replayed event
  // opened the dialog and more input waits behind it.
  if (event->type() == QEvent::WindowBlocked) {
    std::erase_if(held_, [watched](const Held& h) { return h.receiver == watched; });
    return false;
  }
  if (!is_user_input(*event))
    return false;
  // Input that arrives while earlier input waits for its turn queues behind it; input that a
  // replayed event's own dialog needs is not held.
  const bool hold = depth_ > 0 || (!held_.empty() && !replaying_);
  if (!hold)
    return false;
  if (event->type() == QEvent::Close && depth_ > 0 && main_window_ &&
      watched == main_window_->windowHandle()) {
    event->ignore();
    on_close_request_();
    return true;
  }
  held_.push_back({watched, std::unique_ptr<QEvent>(event->clone())});
  return true;
}

void InputHold::schedule_replay() {
  if (replay_scheduled_)
    return;
  replay_scheduled_ = true;
  // Runs once the event loop is reached again, that is after the handler that waited returns
  // (or inside the dialog it opens, where the main window takes no input anyway).
  QTimer::singleShot(0, this, [this] {
    replay_scheduled_ = false;
    replay();
  });
}

void InputHold::replay() {
  if (replaying_ || depth_ > 0)
    return;  // resumed by the outer replay or by end()
  replaying_ = true;
  while (!held_.empty()) {
    Held next = std::move(held_.front());
    held_.pop_front();
    if (!next.receiver)
      continue;
    // As the toolkit does for input that reaches a window behind a modal dialog: it is dropped.
    if (QWidget* modal = QApplication::activeModalWidget()) {
      auto* window = qobject_cast<QWindow*>(next.receiver.data());
      if (!window || window != modal->window()->windowHandle())
        continue;
    }
    // notify() rather than sendEvent(), so the event stays marked as coming from the user.
    qApp->notify(next.receiver, next.event.get());
  }
  replaying_ = false;
}

}  // namespace app
