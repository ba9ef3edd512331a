#include "share/browser.h"

#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QStringList>

namespace share {

namespace {

constexpr const char* LAUNCHER = "xdg-open";

// Linux copies at most 32 pages (MAX_ARG_STRLEN, 131072 bytes with the closing NUL) of any one
// argument into a new program; a longer one fails the exec with E2BIG.
constexpr std::size_t MAX_ARGUMENT_BYTES = 131072 - 1;

// Qt 6.4 tells only that a detached start failed, not why: name the likely cause from what can be
// checked afterwards.
std::string failure_reason(const std::string& address, const QProcess& process) {
  if (address.size() > MAX_ARGUMENT_BYTES) {
    return "the address is " + std::to_string(address.size()) +
           " bytes long, and the system passes at most " + std::to_string(MAX_ARGUMENT_BYTES) +
           " bytes to the browser";
  }
  if (QStandardPaths::findExecutable(QString::fromLatin1(LAUNCHER)).isEmpty())
    return std::string(LAUNCHER) + ", the desktop's browser launcher, was not found";
  return std::string(LAUNCHER) + " could not be started (" + process.errorString().toStdString() +
         ")";
}

}  // namespace

std::optional<std::string> open_in_browser(const std::string& address) {
  // No URL class on the way: QUrl would re-encode or normalise the address.
  QProcess process;
  process.setProgram(QString::fromLatin1(LAUNCHER));
  process.setArguments(QStringList{QString::fromStdString(address)});
  if (process.startDetached())
    return std::nullopt;
  return failure_reason(address, process);
}

}  // namespace share
