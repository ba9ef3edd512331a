/*
 * A list widget that replaces the toolkit's mouse and key handling with its own. Presses, drags
 * and keys are turned into a row number, by row_at for the mouse and by arithmetic on the current
 * row for keys, and go through select_and_report, which selects and then signals. dragging_ links
 * a left press to the moves that follow until the release.
 */
#include "app/link_list_box.h"

#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QStyleHints>
#include <QStyledItemDelegate>

namespace app {

namespace {

// Draws rows without the focus rectangle of the active row.
class NoFocusDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  void paint(QPainter* painter, const QStyleOptionViewItem& option,
             const QModelIndex& index) const override {
    QStyleOptionViewItem plain(option);
    // Cleared on a copy, since the option passed in is const; the selected state stays, so the
    // selection is still drawn.
    plain.state &= ~QStyle::State_HasFocus;
    QStyledItemDelegate::paint(painter, plain, index);
  }
};

}  // namespace

LinkListBox::LinkListBox(QWidget* parent) : QListWidget(parent) {
  setSelectionMode(QAbstractItemView::SingleSelection);
  setFrameShape(QFrame::NoFrame);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setUniformItemSizes(true);
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  setDragEnabled(false);
  setItemDelegate(new NoFocusDelegate(this));
  setAttribute(Qt::WA_MacShowFocusRect, false);
}

void LinkListBox::set_size_in_chars(int columns, int rows) {
  const QFontMetrics metrics(font());
  const int row_height = metrics.height();
  const int frame = 2 * frameWidth();
  setFixedSize(columns * metrics.horizontalAdvance(QLatin1Char('0')) + frame,
               rows * row_height + frame);
}

int LinkListBox::row_at(int y) const {
  if (count() == 0)
    return -1;
  // x is fixed at 1, so only the height of the pointer counts, even when a drag leaves the list
  // sideways.
  const QModelIndex index = indexAt(QPoint(1, y));
  if (index.isValid())
    return index.row();
  // Above the first row cannot happen without scrolling; anything else is below the last row.
  const QRect first = visualRect(model()->index(0, 0));
  // With 5 rows, a y below them gives 4, and a drag to y = -5 in an unscrolled list gives 0.
  return y < first.top() ? 0 : count() - 1;
}

void LinkListBox::select_and_report(int row) {
  if (row < 0)
    return;
  // Selection comes first, so that slots reading the current row see the new one. The signal is
  // sent even if the row is unchanged.
  setCurrentRow(row, QItemSelectionModel::ClearAndSelect);
  emit selection_event();
}

void LinkListBox::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton)
    return;
  setFocus(Qt::MouseFocusReason);
  dragging_ = true;
  select_and_report(row_at(event->position().toPoint().y()));
}

void LinkListBox::mouseMoveEvent(QMouseEvent* event) {
  // After a double-click dragging_ is still false from the first release, so moving with the
  // button held down selects nothing.
  if (!dragging_ || !(event->buttons() & Qt::LeftButton))
    return;
  const int row = row_at(event->position().toPoint().y());
  if (row >= 0 && row != currentRow())
    select_and_report(row);
}

void LinkListBox::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton)
    dragging_ = false;
}

void LinkListBox::mouseDoubleClickEvent(QMouseEvent* event) {
  // The press of this double-click already selected and reported its row.
  if (event->button() == Qt::LeftButton)
    emit double_click_event();
}

void LinkListBox::keyPressEvent(QKeyEvent* event) {
  // Shift is let through but extends nothing; Ctrl, Alt and Meta combinations are left to the
  // parent.
  if (event->modifiers() & ~(Qt::KeypadModifier | Qt::ShiftModifier)) {
    event->ignore();
    return;
  }
  if (count() == 0)
    return;
  const int last = count() - 1;
  const int at = currentRow() < 0 ? 0 : currentRow();
  // Both minimums matter: the inner one prevents division by zero, the outer one keeps a page key
  // moving in a very low list. 200 pixels with 18-pixel rows make a page of 11.
  const int page = qMax(1, viewport()->height() / qMax(1, sizeHintForRow(0)));
  switch (event->key()) {
    case Qt::Key_Up:
      select_and_report(qMax(0, at - 1));
      break;
    case Qt::Key_Down:
      // Without a current row, at is already 0, and at + 1 would skip the first row.
      select_and_report(currentRow() < 0 ? 0 : qMin(last, at + 1));
      break;
    case Qt::Key_Home:
      select_and_report(0);
      break;
    case Qt::Key_End:
      select_and_report(last);
      break;
    case Qt::Key_PageUp:
      select_and_report(qMax(0, at - page));
      break;
    case Qt::Key_PageDown:
      select_and_report(qMin(last, at + page));
      break;
    case Qt::Key_Space:
      select_and_report(at);
      break;
    default:
      event->ignore();
  }
}

}  // namespace app
