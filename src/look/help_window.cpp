#include "look/help_window.h"

#include "look/help_text.h"
#include "look/qt_text.h"

#include <QAbstractTextDocumentLayout>
#include <QHBoxLayout>
#include <QPainter>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextEdit>
#include <QTextFrame>
#include <QTextLayout>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <algorithm>
#include <vector>

namespace look {

namespace {

constexpr int MARGIN_LEFT_RIGHT = 40;
constexpr int MARGIN_TOP_BOTTOM = 30;
constexpr int WHEEL_NOTCH = 120;

// The container: paints its own background so that no palette reaches the scroll bar, which
// keeps the toolkit's look.
class BackgroundFrame : public QWidget {
 public:
  BackgroundFrame(QWidget* parent, const QColor& colour) : QWidget(parent), colour_(colour) {}

 protected:
  void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), colour_); }

 private:
  QColor colour_;
};

// The view's own (hidden) vertical scroll bar: every change of its range, steps or position is
// passed on to the bar that is shown.
class MirroredScrollBar : public QScrollBar {
 public:
  explicit MirroredScrollBar(QScrollBar* shown) : QScrollBar(Qt::Vertical), shown_(shown) {}

 protected:
  void sliderChange(SliderChange change) override {
    QScrollBar::sliderChange(change);
    shown_->setRange(minimum(), maximum());
    shown_->setPageStep(pageStep());
    shown_->setSingleStep(singleStep());
    shown_->setValue(value());
  }

 private:
  QScrollBar* shown_;
};

struct HelpFormat {
  QTextBlockFormat block;
  QTextCharFormat chars;
};

HelpFormat format_for(HelpStyle style, const QColor& title_color) {
  HelpFormat f;
  switch (style) {
    case HelpStyle::none:
      break;
    case HelpStyle::title:
      f.chars.setFont(arial(16, true));
      f.chars.setForeground(title_color);
      f.block.setTopMargin(0);
      f.block.setBottomMargin(12);
      break;
    case HelpStyle::section:
      f.chars.setFont(arial(13, true));
      f.chars.setForeground(title_color);
      f.block.setTopMargin(12);
      f.block.setBottomMargin(6);
      break;
    case HelpStyle::body:
      f.block.setTopMargin(2);
      f.block.setBottomMargin(6);
      break;
    case HelpStyle::bullet:
      // Wrapped display lines start at 40, the first one 20 further left.
      f.block.setTopMargin(0);
      f.block.setBottomMargin(4);
      f.block.setLeftMargin(40);
      f.block.setTextIndent(-20);
      break;
  }
  return f;
}

}  // namespace

HelpWindow::HelpWindow(QWidget* parent, const QColor& bg, const QColor& fg,
                       const QColor& title_color)
    : QWidget(parent, Qt::Window) {
  setAttribute(Qt::WA_DeleteOnClose);
  setWindowTitle(QStringLiteral("Quorvane Pilot Help"));
  resize(760, 620);

  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* frame = new BackgroundFrame(this, bg);
  frame->setObjectName(QStringLiteral("help_frame"));
  outer->addWidget(frame);

  auto* row = new QHBoxLayout(frame);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  scroll_bar_ = new QScrollBar(Qt::Vertical, frame);
  scroll_bar_->setObjectName(QStringLiteral("help_scroll_bar"));

  view_ = new QTextEdit(frame);
  view_->setObjectName(QStringLiteral("help_view"));
  view_->setAcceptRichText(false);
  view_->setLineWrapMode(QTextEdit::WidgetWidth);
  view_->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  view_->setFrameShape(QFrame::NoFrame);
  view_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  view_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  view_->setFont(arial(11));
  QPalette palette = view_->palette();
  palette.setColor(QPalette::Base, bg);
  palette.setColor(QPalette::Window, bg);
  palette.setColor(QPalette::Text, fg);  // also the insertion cursor
  view_->setPalette(palette);
  QTextFrameFormat margins = view_->document()->rootFrame()->frameFormat();
  margins.setLeftMargin(MARGIN_LEFT_RIGHT);
  margins.setRightMargin(MARGIN_LEFT_RIGHT);
  margins.setTopMargin(MARGIN_TOP_BOTTOM);
  margins.setBottomMargin(MARGIN_TOP_BOTTOM);
  view_->document()->rootFrame()->setFrameFormat(margins);

  row->addWidget(view_, 1);
  row->addWidget(scroll_bar_, 0);

  // Both ways: the view moves the bar (through its hidden own bar), the bar moves the view.
  view_->setVerticalScrollBar(new MirroredScrollBar(scroll_bar_));
  QScrollBar* own = view_->verticalScrollBar();
  connect(scroll_bar_, &QScrollBar::valueChanged, own, &QScrollBar::setValue);

  insert_document(title_color);
  // The insertions carried the view's own cursor to the end; the guide opens at its top.
  view_->setTextCursor(QTextCursor(view_->document()));
  view_->setReadOnly(true);
  view_->viewport()->installEventFilter(this);
}

void HelpWindow::insert_document(const QColor& title_color) {
  QTextCursor cursor(view_->document());
  for (const std::string_view line : help_lines(HELP_TEXT)) {
    for (const HelpPiece& piece : help_pieces_for_line(line)) {
      const HelpFormat format = format_for(piece.style, title_color);
      // One block per line: the block carries the style's spacing and margins, and its character
      // format gives an empty line the style's height.
      std::string_view rest = piece.text;
      while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        const std::string_view text = rest.substr(0, end);
        cursor.setBlockFormat(format.block);
        cursor.setBlockCharFormat(format.chars);
        if (!text.empty()) {
          cursor.insertText(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())),
                            format.chars);
        }
        if (end == std::string_view::npos)
          break;
        cursor.insertBlock();
        rest.remove_prefix(end + 1);
      }
    }
  }
  // The line after the last break carries no style.
  cursor.setBlockFormat(QTextBlockFormat());
  cursor.setBlockCharFormat(QTextCharFormat());
}

void HelpWindow::scroll_lines(int n) {
  if (n == 0)
    return;
  // Top of every display line in document coordinates; a block's first line includes the space
  // above it, as that space belongs to the line.
  QTextDocument* document = view_->document();
  QAbstractTextDocumentLayout* layout = document->documentLayout();
  std::vector<int> tops;
  for (QTextBlock block = document->begin(); block.isValid(); block = block.next()) {
    const QTextLayout* lines = block.layout();
    const qreal block_top = layout->blockBoundingRect(block).top();
    tops.push_back(qRound(block_top));
    for (int i = 1; i < lines->lineCount(); ++i)
      tops.push_back(qRound(block_top + lines->lineAt(i).y()));
  }
  if (tops.empty())
    return;
  QScrollBar* own = view_->verticalScrollBar();
  const auto after = std::upper_bound(tops.begin(), tops.end(), own->value());
  const long top_line = after == tops.begin() ? 0 : (after - tops.begin()) - 1;
  const long target = std::clamp<long>(top_line + n, 0, static_cast<long>(tops.size()) - 1);
  own->setValue(tops[static_cast<std::size_t>(target)]);
}

bool HelpWindow::eventFilter(QObject* watched, QEvent* event) {
  if (watched == view_->viewport() && event->type() == QEvent::Wheel) {
    // n = -delta / 120, cut toward zero (C++ integer division), on top of the view's own
    // scrolling: the event goes on to the view.
    const int delta = static_cast<QWheelEvent*>(event)->angleDelta().y();
    scroll_lines(-delta / WHEEL_NOTCH);
  }
  return QWidget::eventFilter(watched, event);
}

}  // namespace look
