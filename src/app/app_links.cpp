// The link list handlers: reading and writing the settings file, the list box, add and remove.
#include "app/app.h"
#include "app/link_list_box.h"

void App::load_config() {
  links = config_.load();
}

void App::save_config() {
  config_.save(links);
}

void App::populate_links() {
  link_list->clear();
  for (const LinkEntry& entry : links)
    link_list->addItem(QString::fromStdString(entry.name()));
}

void App::add_url() {}

void App::remove_url() {}

void App::show_save_error(const std::exception&) {}
