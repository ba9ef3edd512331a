#pragma once
// Text at the widget boundary: the program's UTF-8 strings as Qt strings, and its one font family.

#include <QFont>
#include <QString>

#include <string_view>

namespace look {

// UTF-8 text as a QString (invalid bytes become U+FFFD). With the size given, text holding U+0000
// is shown whole.
inline QString qstr(std::string_view s) {
  return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

// "Arial" at points (fontconfig serves its metric-compatible substitute), bold or regular.
inline QFont arial(int points, bool bold = false) {
  QFont font(QStringLiteral("Arial"), points);
  font.setBold(bold);
  return font;
}

}  // namespace look
