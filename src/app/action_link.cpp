/*
 * Makes a label behave as a link: the constructor sets the normal look, entering and leaving the
 * widget swap the font, and a left press hands the stored action to dispatch.
 */
#include "app/action_link.h"

#include "app/dispatch.h"

#include <QMouseEvent>

namespace app {

ActionLink::ActionLink(const QString& text, QWidget* parent, std::function<void()> action)
    : QLabel(text, parent), action_(std::move(action)) {
  set_bold(false);
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::NoFocus);
  setTextInteractionFlags(Qt::NoTextInteraction);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void ActionLink::set_bold(bool bold) {
  QFont f(QStringLiteral("Arial"), 11);
  f.setUnderline(true);
  f.setBold(bold);
  setFont(f);
}

void ActionLink::enterEvent(QEnterEvent* event) {
  set_bold(true);
  QLabel::enterEvent(event);
}

void ActionLink::leaveEvent(QEvent* event) {
  set_bold(false);
  QLabel::leaveEvent(event);
}

// A left press returns before QLabel sees it and stays accepted, so it does not travel on to the
// parent.
void ActionLink::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) {
    dispatch(action_);
    return;
  }
  QLabel::mousePressEvent(event);
}

}  // namespace app
