#include "card/preview_card.h"

#include "look/qt_text.h"
#include "look/widget_parts.h"
#include "preview/preview_size.h"
#include "text/unicode_text.h"

#include <QCoreApplication>
#include <QEvent>
#include <QFont>
#include <QLabel>
#include <QVBoxLayout>

namespace {

void wrap(QLabel* label) {
  label->setWordWrap(true);
  label->setMaximumWidth(PREVIEW_WIDTH);
  label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
}

QString shown(const std::string& s) {
  const std::string trimmed = text::trim(s);
  // Converting only what can be shown keeps a huge field cheap; +1 so that the cut is seen.
  const std::size_t bytes =
      std::min(trimmed.size(), static_cast<std::size_t>(MAX_CARD_TEXT_CHARS + 1) * 4);
  // A longer field gives more than MAX_CARD_TEXT_CHARS characters here, so the cut shows.
  return card_text(QString::fromUtf8(trimmed.data(), static_cast<qsizetype>(bytes)));
}

}  // namespace

QString card_text(const QString& text, qsizetype max_chars) {
  if (text.size() <= max_chars)
    return text;
  qsizetype keep = max_chars - 1;
  if (keep > 0 && text.at(keep - 1).isHighSurrogate())
    --keep;
  return text.left(keep) + QChar(0x2026);
}

PreviewCard::PreviewCard(QWidget* parent) : QFrame(parent) {
  setObjectName(QStringLiteral("card"));
  setFrameShape(QFrame::NoFrame);
  auto* card_layout = column(this);
  // The style sheet gives the card its 1-pixel border, and with it the frame's own 1-pixel
  // contents margin: the layout adds none.
  card_layout->setContentsMargins(0, 0, 0, 0);

  image_label = make_label(this, "image_label");
  image_label->setAccessibleName(QStringLiteral("Preview image"));
  image_label->setAlignment(Qt::AlignCenter);
  card_layout->addWidget(image_label);

  card_body = make_frame(this, "card_body");
  card_layout->addWidget(card_body);
  auto* body_layout = column(card_body);
  body_layout->setContentsMargins(12, 10, 12, 10);

  title_label = make_label(card_body, "title_label");
  title_label->setFont(arial(14, true));
  wrap(title_label);
  // No alignment: a wrapped label must get the body's width (up to its maximum), not the narrow
  // width the toolkit guesses for text that wraps.
  body_layout->addWidget(title_label);

  desc_label = make_label(card_body, "desc_label");
  wrap(desc_label);
  body_layout->addSpacing(6);
  body_layout->addWidget(desc_label);

  url_label = make_label(card_body, "url_label");
  url_label->setFont(arial(10));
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

void PreviewCard::set_colours(const ThemeColours& c) {
  const ThemeExtras extras = theme_extras(c.is_dark);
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
