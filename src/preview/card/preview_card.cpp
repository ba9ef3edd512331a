#include "preview/card/preview_card.h"

#include "look/qt_text.h"
#include "look/widget_parts.h"
#include "preview/card/preview_size.h"
#include "text/unicode_text.h"

#include <QCoreApplication>
#include <QEvent>
#include <QFont>
#include <QLabel>
#include <QTextBoundaryFinder>
#include <QVBoxLayout>

namespace preview {

namespace {

void wrap(QLabel* label) {
  label->setWordWrap(true);
  label->setMaximumWidth(PREVIEW_WIDTH);
  label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
}

QString shown(const std::string& s) {
  const std::string trimmed = text::trim(s);
  // Converting only what can be shown keeps a huge field cheap: a character takes at most 4
  // bytes, so a longer field still gives more than MAX_CARD_TEXT_CHARS characters here and the
  // cut shows. A sequence split at the end of the bytes falls beyond the cut.
  const std::size_t bytes =
      std::min(trimmed.size(), static_cast<std::size_t>(MAX_CARD_TEXT_CHARS + 1) * 4);
  return card_text(QString::fromUtf8(trimmed.data(), static_cast<qsizetype>(bytes)));
}

}  // namespace

QString card_text(const QString& text, qsizetype max_chars) {
  if (max_chars < 1)
    return {};
  // Walks code points, not UTF-16 units: an emoji counts once, like a letter.
  const qsizetype size = text.size();
  qsizetype at = 0;
  qsizetype kept_end = 0;  // where the first max_chars - 1 characters end
  for (qsizetype count = 0; at < size; ++count) {
    if (count == max_chars)
      break;
    if (count == max_chars - 1)
      kept_end = at;
    at +=
        at + 1 < size && text.at(at).isHighSurrogate() && text.at(at + 1).isLowSurrogate() ? 2 : 1;
  }
  if (at == size)
    return text;
  // Back to the start of the cluster the cut falls in, so that a flag, an accented letter or an
  // emoji sequence is shown whole or not at all.
  QTextBoundaryFinder clusters(QTextBoundaryFinder::Grapheme, text.constData(), at);
  clusters.setPosition(kept_end);
  if (!clusters.isAtBoundary())
    kept_end = std::max<qsizetype>(clusters.toPreviousBoundary(), 0);
  return text.left(kept_end) + QChar(0x2026);
}

PreviewCard::PreviewCard(QWidget* parent) : QFrame(parent) {
  setObjectName(QStringLiteral("card"));
  setFrameShape(QFrame::NoFrame);
  auto* card_layout = look::column(this);
  // The style sheet gives the card its 1-pixel border, and with it the frame's own 1-pixel
  // contents margin: the layout adds none.
  card_layout->setContentsMargins(0, 0, 0, 0);

  image_label = look::make_label(this, "image_label");
  image_label->setAccessibleName(QStringLiteral("Preview image"));
  image_label->setAlignment(Qt::AlignCenter);
  card_layout->addWidget(image_label);

  card_body = look::make_frame(this, "card_body");
  card_layout->addWidget(card_body);
  auto* body_layout = look::column(card_body);
  body_layout->setContentsMargins(12, 10, 12, 10);

  title_label = look::make_label(card_body, "title_label");
  title_label->setFont(look::arial(14, true));
  wrap(title_label);
  // No alignment: a wrapped label must get the body's width (up to its maximum), not the narrow
  // width the toolkit guesses for text that wraps.
  body_layout->addWidget(title_label);

  desc_label = look::make_label(card_body, "desc_label");
  wrap(desc_label);
  body_layout->addSpacing(6);
  body_layout->addWidget(desc_label);

  url_label = look::make_label(card_body, "url_label");
  url_label->setFont(look::arial(10));
  body_layout->addSpacing(8);
  body_layout->addWidget(url_label, 0, Qt::AlignLeft);
}

void PreviewCard::set_texts(const PageMeta& meta) {
  title_label->setText(shown(meta.title));
  desc_label->setText(shown(meta.description));
  url_label->setText(shown(meta.url));
}

void PreviewCard::set_image(const QPixmap& image) {
  image_label->setPixmap(image);
}

void PreviewCard::clear_image() {
  image_label->clear();
}

void PreviewCard::set_colours(const look::ThemeColours& c) {
  const look::ThemeExtras extras = look::theme_extras(c.is_dark);
  const std::string bg = "background-color: " + c.bg + ";";
  std::string sheet;
  sheet += "#card_body, #image_label { " + bg + " }\n";
  // The card's layout keeps a 1-pixel margin for this border.
  sheet += "#card { " + bg + " border: 1px solid " + extras.card_border + "; }\n";
  sheet += "#title_label { " + bg + " color: " + c.title_color + "; }\n";
  sheet += "#desc_label { " + bg + " color: " + c.fg + "; }\n";
  sheet += "#url_label { " + bg + " color: " + extras.address_text + "; }\n";
  setStyleSheet(QString::fromStdString(sheet));
}

void PreviewCard::settle_layout() {
  // New texts and a new image change the card's size. Each nested layout passes its request up
  // with a posted event, one level per round: a fixed 16 rounds, far more than the card's two
  // levels of layouts need, settle every request however the content changed.
  for (int round = 0; round < 16; ++round) {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    if (layout() != nullptr)
      layout()->activate();
    adjustSize();
  }
}

}  // namespace preview
