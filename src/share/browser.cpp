#include "share/browser.h"

#include <QProcess>
#include <QString>
#include <QStringList>

void open_in_browser(const std::string& address) {
  // No URL class on the way: QUrl would re-encode or normalise the address. The launcher's
  // result is deliberately ignored (a missing browser is not reported).
  QProcess::startDetached(QStringLiteral("xdg-open"), QStringList{QString::fromStdString(address)});
}
