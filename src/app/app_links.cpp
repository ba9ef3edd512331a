// The link list handlers: reading and writing the settings file, the list box, add and remove.
#include "app/app.h"
#include "app/link_list_box.h"
#include "look/qt_text.h"
#include "text/unicode_text.h"

#include <QInputDialog>
#include <QLabel>
#include <QMessageBox>
#include <QStringList>

#include <filesystem>
#include <iostream>
#include <string>

namespace app {

namespace {

// A message box whose text is shown as typed: names and addresses are never read as markup.
QMessageBox::StandardButton show_message(QWidget* parent, QMessageBox::Icon icon,
                                         const QString& title, const QString& text,
                                         QMessageBox::StandardButtons buttons) {
  QMessageBox box(icon, title, text, buttons, parent);
  box.setTextFormat(Qt::PlainText);
  return static_cast<QMessageBox::StandardButton>(box.exec());
}

}  // namespace

void App::load_config() {
  links = config_.load();
}

void App::save_config() {
  const links::SaveResult saved = config_.save(links);
  unsaved_.clear();
  if (!saved.backup.empty()) {
    std::cerr << "quorvane-pilot: " << std::filesystem::absolute(config_.file()).string()
              << " could not be read (" << saved.unreadable_reason
              << "); its old content is kept as "
              << std::filesystem::absolute(saved.backup).string() << '\n';
  }
}

void App::take_outside_edit() {
  std::optional<std::vector<links::LinkEntry>> edited = config_.reload_if_changed();
  // A file that can no longer be read keeps the list as last read or written here: a half-done
  // edit is no reason to drop every link, and its bytes are kept aside by the next save.
  if (!edited)
    return;
  for (const links::LinkChange& change : unsaved_)
    (void)links::apply_change(*edited, change);
  links = std::move(*edited);
  populate_links();
}

void App::populate_links() {
  link_list->clear();
  QStringList names;
  names.reserve(static_cast<qsizetype>(links.size()));
  for (const links::LinkEntry& entry : links)
    names.append(look::qstr(entry.name()));
  link_list->addItems(names);
}

void App::add_url() {
  bool ok = false;
  const QString typed_name =
      QInputDialog::getText(root, QStringLiteral("Name"), QStringLiteral("Enter name:"),
                            QLineEdit::Normal, QString(), &ok);
  if (!ok || typed_name.isEmpty())
    return;
  const QString typed_url = QInputDialog::getText(
      root, QStringLiteral("URL"), QStringLiteral("Enter URL:"), QLineEdit::Normal, QString(), &ok);
  if (!ok || typed_url.isEmpty())
    return;

  const std::string name = text::trim(typed_name.toStdString());
  const std::string url = text::trim(typed_url.toStdString());
  // The user's own entry: exactly the lower-case prefix the message names. Addresses that come
  // from pages go through text::is_web_address instead (any scheme case, a host, no controls).
  if (!url.starts_with("http://") && !url.starts_with("https://")) {
    QMessageBox::warning(root, QStringLiteral("URL"),
                         QStringLiteral("URL should start with http:// or https://"));
    return;
  }
  // The dialogs left time for another program to change the file: the new entry goes on top of
  // that, and is checked against it.
  take_outside_edit();
  if (links::has_url(links, url)) {
    QMessageBox::information(root, QStringLiteral("Duplicate"),
                             QStringLiteral("That URL already exists in the list."));
    return;
  }

  links::LinkChange change{links::LinkChange::Kind::add, links::LinkEntry(name, url)};
  (void)links::apply_change(links, change);
  unsaved_.push_back(std::move(change));
  populate_links();
  if (!save_or_report())
    return;
  set_status(QStringLiteral("URL added."));
}

void App::remove_url() {
  const std::optional<std::size_t> row = selected_index();
  if (!row)
    return;

  links::LinkChange change = links::removal_of(links, *row);
  const links::LinkEntry& entry = change.entry;
  const QString question = QStringLiteral("Remove this entry?\n\n") + look::qstr(entry.name()) +
                           QStringLiteral("\n") + look::qstr(entry.url());
  if (show_message(root, QMessageBox::Question, QStringLiteral("Remove"), question,
                   QMessageBox::Yes | QMessageBox::No) != QMessageBox::Yes) {
    return;
  }

  // The entry goes from the file as it is now, which another program may have changed meanwhile,
  // even removing the entry itself.
  take_outside_edit();
  if (links::apply_change(links, change))
    unsaved_.push_back(std::move(change));
  populate_links();
  if (!save_or_report())
    return;
  current.reset();
  image_label->clear();
  title_label->clear();
  desc_label->clear();
  url_label->clear();
  set_status(QStringLiteral("URL removed."));
}

bool App::save_or_report() {
  try {
    save_config();
    return true;
  } catch (const std::exception& e) {
    show_save_error(e);
    return false;
  }
}

std::optional<std::size_t> App::selected_index() const {
  const QList<QListWidgetItem*> selected = link_list->selectedItems();
  if (selected.isEmpty())
    return std::nullopt;
  const int row = link_list->row(selected.first());
  if (row < 0 || static_cast<std::size_t>(row) >= links.size())
    return std::nullopt;
  return static_cast<std::size_t>(row);
}

void App::show_save_error(const std::exception& e) {
  // The change stays in memory and in the list; the user must know that it is not on disk.
  std::cerr << "quorvane-pilot: " << e.what() << '\n';
  show_message(root, QMessageBox::Critical, QStringLiteral("Save Error"),
               QString::fromStdString(e.what()), QMessageBox::Ok);
}

}  // namespace app
