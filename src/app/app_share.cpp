// Sharing the current page and opening it in the browser.
#include "app/app.h"

#include "share/browser.h"
#include "share/share_link.h"
#include "text/unicode_text.h"
#include "text/web_address.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QTextDocument>

namespace app {

namespace {

// The post text exactly as typed: toPlainText() would turn no-break spaces into plain ones.
std::string post_text_as_typed(const QPlainTextEdit& box) {
  QString raw = box.document()->toRawText();
  raw.replace(QChar::ParagraphSeparator, QLatin1Char('\n'));
  raw.replace(QChar::LineSeparator, QLatin1Char('\n'));
  return raw.toStdString();
}

}  // namespace

void App::share() {
  if (!current) {
    show_no_selection();
    return;
  }
  const std::string text = text::trim(post_text_as_typed(*post_text));
  const std::string page = text::trim(current->url);
  if (page.empty()) {
    QMessageBox::critical(root, QStringLiteral("Share Error"),
                          QStringLiteral("Current URL is empty."));
    return;
  }
  // A relative or non-web og:url would give the share dialog an address it cannot fetch.
  if (!text::is_web_address(page)) {
    QMessageBox::critical(root, QStringLiteral("Share Error"),
                          QStringLiteral("This page declares no usable address to share: only "
                                         "http:// and https:// addresses can be shared."));
    return;
  }
  // The share dialog does not always take the pre-filled text; on the clipboard it can be pasted.
  if (!text.empty())
    QGuiApplication::clipboard()->setText(QString::fromStdString(text));
  // A password saved in the address is the user's own business, never the share site's.
  if (const auto failure =
          share::open_in_browser(share::share_address(text::without_userinfo(page), text))) {
    QString message = QStringLiteral("The share dialog could not be opened: %1.")
                          .arg(QString::fromStdString(*failure));
    if (!text.empty())
      message += QStringLiteral("\n\nYour post text is on the clipboard.");
    QMessageBox::critical(root, QStringLiteral("Share Error"), message);
    return;
  }
  set_status(QStringLiteral("Share dialog opened."));
}

void App::open_url() {
  if (!current) {
    show_no_selection();
    return;
  }
  const std::string page = text::trim(current->url);
  if (page.empty())
    return;
  // The address comes from the page itself: never hand a file:, javascript: or other scheme on,
  // nor white space or control characters a launcher could read as more than one address.
  if (!text::is_web_address(page)) {
    QMessageBox::warning(root, QStringLiteral("Open URL"),
                         QStringLiteral("Only http:// and https:// addresses can be opened."));
    return;
  }
  if (const auto failure = share::open_in_browser(page)) {
    QMessageBox::critical(root, QStringLiteral("Open URL"),
                          QStringLiteral("The browser could not be opened: %1.")
                              .arg(QString::fromStdString(*failure)));
  }
}

}  // namespace app
