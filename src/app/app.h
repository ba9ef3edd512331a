#pragma once
// The application object: every piece of state and every widget of the main window, and the
// operations that the window's links, list events and shortcuts call.

#include "links/link_entry.h"
#include "links/link_store.h"
#include "preview/card/preview_card.h"
#include "preview/html/page_meta.h"
#include "preview/net/fetch_limits.h"
#include "quorvane_version.h"

#include <QPixmap>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QFrame;
class QLabel;
class QObject;
class QPlainTextEdit;
class QWidget;

namespace app {

class LinkListBox;

inline constexpr const char* APP_NAME = "Quorvane Pilot";
inline constexpr const char* APP_VERSION = QP_VERSION;

class App {
 public:
  explicit App(QWidget* root);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  void load_config();
  void save_config();
  void build_ui();
  QLabel* make_action_link(QWidget* parent, const QString& text, std::function<void()> fn);
  void set_status(const QString& msg);
  void populate_links();
  void _double_click_load();
  void select_link();
  void render_preview(const preview::PageMeta& og);
  void share();
  void open_url();
  void refresh();
  void add_url();
  void remove_url();
  void toggle_theme();
  void apply_theme();
  void show_help();

  // Ends the program as the window manager's close button does; during a fetch the transfer is
  // abandoned at once instead of waiting for it.
  void request_close();

  QWidget* root;

  QString title_color;
  QString dark_bg;
  QString dark_fg;
  QString light_bg;
  QString light_fg;
  QString link_color_dark;
  QString link_color_light;
  bool is_dark;
  QString bg;
  QString fg;
  QString link_color;

  std::vector<links::LinkEntry> links;
  std::optional<preview::PageMeta> current;
  std::optional<QPixmap> photo;
  std::vector<QLabel*> _action_links;

  QFrame* main = nullptr;
  QFrame* left = nullptr;
  QLabel* lbl_links = nullptr;
  LinkListBox* link_list = nullptr;
  QLabel* lnk_add = nullptr;
  QLabel* lnk_remove = nullptr;
  QFrame* right = nullptr;
  QLabel* lbl_post = nullptr;
  QPlainTextEdit* post_text = nullptr;
  QLabel* lbl_preview = nullptr;
  QFrame* preview = nullptr;
  preview::PreviewCard* card = nullptr;  // the fields below point into it
  QLabel* image_label = nullptr;
  QFrame* card_body = nullptr;
  QLabel* title_label = nullptr;
  QLabel* desc_label = nullptr;
  QLabel* url_label = nullptr;
  QFrame* actions = nullptr;
  QLabel* lnk_share = nullptr;
  QLabel* lnk_open = nullptr;
  QLabel* lnk_refresh = nullptr;
  QLabel* lnk_theme = nullptr;
  QLabel* lnk_help = nullptr;
  QLabel* status = nullptr;

  // How page and image fetches are bounded; tests shorten the time-outs and add a private CA.
  preview::FetchOptions fetch_options;

 private:
  // Runs work on a worker thread while the window keeps repainting; user input waits until it
  // is done and is then handled in order. Rethrows what work threw; Cancelled when the
  // window was closed meanwhile.
  template <class Result>
  Result wait_for_network(const std::function<Result()>& work);
  // The fetch of select_link and refresh: status, flush, fetch, card, closing status or error.
  void fetch_and_show(const QString& address, const QString& progress, const QString& done,
                      const QString& failed, const QString& error_title,
                      const QString& error_intro);
  // The pieces of build_ui, top-left to bottom-right.
  void build_links_column(QWidget* parent);
  void build_post_text(QWidget* parent);
  void build_preview(QWidget* parent);
  void build_actions(QWidget* parent);
  void install_shortcuts();
  void show_save_error(const std::exception& e);
  // Reads the settings file again when another program changed it since it was last read or
  // written here, and makes the changes not yet saved again on top of it.
  void take_outside_edit();
  // save_config, telling the user when it fails; false then.
  bool save_or_report();
  // Index into links of the list box's selected row, if any.
  std::optional<std::size_t> selected_index() const;
  // The notice of share, open_url and refresh when no page has been fetched.
  void show_no_selection();

  links::LinkStore config_;
  // The additions and removals made since the last successful save, oldest first.
  std::vector<links::LinkChange> unsaved_;
  std::atomic<bool> cancel_fetch_{false};
  bool closing_ = false;
  std::unique_ptr<QObject> key_filter_;
  std::unique_ptr<class InputHold> input_hold_;
};

}  // namespace app
