#pragma once
// The link preview card: a framed image area above a body with title, description and address,
// in the fonts, wraps and colours of the social network's card. The window shows one; the
// checker draws one offscreen for --card.

#include "look/theme.h"
#include "preview/html/page_meta.h"

#include <QFrame>
#include <QPixmap>
#include <QString>

class QLabel;

namespace preview {

// Text beyond this many characters is cut and ends in "…": a label lays out all of its text
// however little shows, and a 9 MB title would hold the GUI thread for most of a minute.
inline constexpr qsizetype MAX_CARD_TEXT_CHARS = 3000;

// text cut to at most max_chars characters (code points, whatever their UTF-8 or UTF-16 length),
// the last of them "…" when anything was cut. The cut never splits a character or a grapheme
// cluster (a flag, a letter with its accents, an emoji sequence): such a cluster goes whole.
QString card_text(const QString& text, qsizetype max_chars = MAX_CARD_TEXT_CHARS);

class PreviewCard : public QFrame {
 public:
  // Object names (card, image_label, card_body, title_label, desc_label, url_label) are what the
  // style sheets and the tests address.
  explicit PreviewCard(QWidget* parent = nullptr);

  // Title, description and address, each trimmed and cut to what the labels can display. The
  // record itself stays with the caller, whole.
  void set_texts(const PageMeta& meta);
  void set_image(const QPixmap& image);
  void clear_image();

  // Colours the card for a theme; the card carries its own style sheet so that it looks the same
  // inside the window and alone.
  void set_colours(const look::ThemeColours& colours);

  // Settles pending layout requests so that the card has the size its content asks for.
  void settle_layout();

  QLabel* image_label = nullptr;
  QFrame* card_body = nullptr;
  QLabel* title_label = nullptr;
  QLabel* desc_label = nullptr;
  QLabel* url_label = nullptr;
};

}  // namespace preview
