/*
 * Builds the main window and routes its input to App's operations. The constructor sets the
 * colours and state, loads the links, creates the widgets from the left column to the status line,
 * and applies the theme. Action links, list signals and the Ctrl shortcuts all reach App through
 * dispatch, while Escape is handled directly in the event filter. Widgets belong to their Qt
 * parents, so App's widget fields are plain pointers; the shortcut filter and the input hold are
 * owned by App itself. Closing takes one of two paths, depending on whether input is being held.
 */
#include "app/app.h"

#include "app/action_link.h"
#include "app/dispatch.h"
#include "app/input_hold.h"
#include "app/link_list_box.h"
#include "look/qt_text.h"
#include "look/theme.h"
#include "look/widget_parts.h"
#include "preview/card/preview_card.h"

#include <QApplication>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QVBoxLayout>

namespace app {

namespace {

// The main window's shortcuts: Ctrl+Return, Ctrl+r (lower-case r only) and Escape, wherever the
// focus is inside the main window, and nowhere else (help windows, dialogs).
class ShortcutFilter : public QObject {
 public:
  ShortcutFilter(QWidget* root, std::function<void()> share, std::function<void()> refresh)
      : root_(root), share_(std::move(share)), refresh_(std::move(refresh)) {}

  // Installed on the application, this runs before the receiver of each event, so it first
  // discards by event type. Returning true keeps the key from the focused widget; returning false
  // lets it be typed or handled as usual.
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::KeyPress && event->type() != QEvent::ShortcutOverride) {
      return false;
    }
    // Qt also delivers key events to the native window object, which is not a QWidget. Letting
    // that delivery pass means the shortcut acts once, when the focused widget gets the key.
    auto* widget = qobject_cast<QWidget*>(watched);
    if (!widget || widget->window() != root_)
      return false;
    auto* key = static_cast<QKeyEvent*>(event);
    const Action action = match(*key);
    if (action == Action::none)
      return false;
    if (event->type() == QEvent::ShortcutOverride) {
      // Claim the key so that no widget treats it as its own shortcut; act on the press.
      event->accept();
      return true;
    }
    // A held Escape acts on its first press and its repeats are swallowed; repeats of the other
    // two shortcuts reach dispatch again.
    if (key->isAutoRepeat() && action == Action::escape)
      return true;
    switch (action) {
      case Action::share:
        dispatch(share_);
        break;
      case Action::refresh:
        dispatch(refresh_);
        break;
      case Action::escape:
        // Takes the focus out of a child such as the post text box and gives it to the window.
        root_->setFocus(Qt::ShortcutFocusReason);
        break;
      case Action::none:
        break;
    }
    return true;
  }

 private:
  enum class Action { none, share, refresh, escape };

  // Modifiers are compared for equality, so an extra one, as in Ctrl+Shift+Return, gives none and
  // the key goes on to its widget.
  static Action match(const QKeyEvent& key) {
    // The keypad's Enter carries KeypadModifier and so matches nothing.
    const Qt::KeyboardModifiers mods = key.modifiers();
    if (key.key() == Qt::Key_Return && mods == Qt::ControlModifier)
      return Action::share;
    if (key.key() == Qt::Key_Escape && mods == Qt::NoModifier)
      return Action::escape;
    // Qt reports Key_R for both cases of the letter, so Caps Lock has to be tested separately.
    if (key.key() == Qt::Key_R && mods == Qt::ControlModifier && !caps_lock(key)) {
      return Action::refresh;
    }
    return Action::none;
  }

  // Ctrl+r must give a lower-case r: with Caps Lock on, X reports the Lock state bit.
  static bool caps_lock(const QKeyEvent& key) {
    // With Ctrl (0x4) and Caps Lock (0x2) both on, the state is 0x6, and 0x6 & 0x2 leaves 0x2, so
    // the result is true; Ctrl alone leaves 0.
    constexpr quint32 x11_lock_mask = 0x2;
    return (key.nativeModifiers() & x11_lock_mask) != 0;
  }

  // Borrowed, not owned: it is compared with the window of each key's receiver and takes the focus
  // on Escape.
  QWidget* root_;
  std::function<void()> share_;
  std::function<void()> refresh_;
};

}  // namespace

App::App(QWidget* root_window) : root(root_window), config_(links::CONFIG_FILE) {
  root->setWindowTitle(
      QStringLiteral("%1 %2").arg(QLatin1String(APP_NAME), QLatin1String(APP_VERSION)));
  root->resize(980, 750);
  root->setMinimumSize(980, 750);

  const look::ThemeColours dark = look::theme_colours(true);
  const look::ThemeColours light = look::theme_colours(false);
  title_color = QString::fromStdString(dark.title_color);
  dark_bg = QString::fromStdString(dark.bg);
  dark_fg = QString::fromStdString(dark.fg);
  light_bg = QString::fromStdString(light.bg);
  light_fg = QString::fromStdString(light.fg);
  link_color_dark = QString::fromStdString(dark.link_color);
  link_color_light = QString::fromStdString(light.link_color);

  // The current colours must match is_dark, so these four fields are set together, before
  // apply_theme runs.
  is_dark = true;
  bg = dark_bg;
  fg = dark_fg;
  link_color = link_color_dark;

  links.clear();
  current.reset();
  photo.reset();
  _action_links.clear();

  // The order matters: build_ui ends by filling the list box from the links read here, and the
  // theme needs widgets to apply to.
  load_config();
  build_ui();
  apply_theme();

  input_hold_ = std::make_unique<InputHold>(root, [this] { request_close(); });
}

// Defined here because the header only forward-declares InputHold, and unique_ptr needs the
// complete type to delete it.
App::~App() = default;

void App::build_ui() {
  auto* root_layout = look::column(root);
  root_layout->setContentsMargins(12, 12, 12, 12);
  // The window keeps its size when the card's content changes: the layout never imposes one.
  root_layout->setSizeConstraint(QLayout::SetNoConstraint);

  main = look::make_frame(root, "main");
  root_layout->addWidget(main);
  auto* main_layout = new QHBoxLayout(main);
  main_layout->setContentsMargins(0, 0, 0, 0);
  main_layout->setSpacing(0);

  left = look::make_frame(main, "left");
  main_layout->addWidget(left, 0);
  build_links_column(left);

  // Right column: post text, preview card, actions, status. It takes all spare width.
  main_layout->addSpacing(18);
  right = look::make_frame(main, "right");
  main_layout->addWidget(right, 1);
  // Gives the frame its layout before the three builders below, which fetch it through
  // parent->layout() and append to it in call order.
  look::column(right);
  build_post_text(right);
  build_preview(right);
  build_actions(right);

  install_shortcuts();
  // Needs the list box from build_links_column and the links loaded earlier.
  populate_links();
}

// The saved links, with the links that add and remove one.
void App::build_links_column(QWidget* parent) {
  auto* left_layout = look::column(parent);

  lbl_links = look::make_label(parent, "lbl_links", QStringLiteral("Links"));
  lbl_links->setFont(look::arial(12, true));
  left_layout->addWidget(lbl_links, 0, Qt::AlignLeft);

  link_list = new LinkListBox(parent);
  link_list->setObjectName(QStringLiteral("link_list"));
  link_list->setAccessibleName(QStringLiteral("Links"));
  link_list->set_size_in_chars(32, 26);
  left_layout->addSpacing(6);
  left_layout->addWidget(link_list, 0, Qt::AlignHCenter);
  left_layout->addSpacing(8);
  // With root as the context object, Qt drops the connection when the window is destroyed.
  QObject::connect(link_list, &LinkListBox::selection_event, root,
                   [this] { dispatch([this] { select_link(); }); });
  QObject::connect(link_list, &LinkListBox::double_click_event, root,
                   [this] { dispatch([this] { _double_click_load(); }); });

  lnk_add = make_action_link(parent, QStringLiteral("+ Add URL"), [this] { add_url(); });
  lnk_add->setObjectName(QStringLiteral("lnk_add"));
  left_layout->addSpacing(2);
  left_layout->addWidget(lnk_add, 0, Qt::AlignLeft);
  left_layout->addSpacing(2);

  lnk_remove =
      make_action_link(parent, QStringLiteral("- Remove Selected"), [this] { remove_url(); });
  lnk_remove->setObjectName(QStringLiteral("lnk_remove"));
  left_layout->addWidget(lnk_remove, 0, Qt::AlignLeft);
  left_layout->addStretch(1);
}

// The heading and the box of seven lines for the text of the post.
void App::build_post_text(QWidget* parent) {
  // The cast is unchecked and relies on build_ui having already given parent its column layout.
  auto* layout = static_cast<QVBoxLayout*>(parent->layout());
  lbl_post = look::make_label(parent, "lbl_post", QStringLiteral("Post Text"));
  lbl_post->setFont(look::arial(12, true));
  layout->addWidget(lbl_post, 0, Qt::AlignLeft);

  post_text = new QPlainTextEdit(parent);
  post_text->setObjectName(QStringLiteral("post_text"));
  post_text->setAccessibleName(QStringLiteral("Post Text"));
  post_text->setFrameShape(QFrame::NoFrame);
  // Tab types a tab character in the post; Escape is the key that moves the focus out.
  post_text->setTabChangesFocus(false);
  {
    const QFontMetrics metrics(post_text->font());
    const int ring = 1;
    // Seven lines, the document margin and a one-pixel ring, each of the last two counted at top
    // and bottom. With a line spacing of 16 and a margin of 4 that is 112 + 8 + 2 = 122 pixels.
    // The height is fixed from the font in use now and does not follow a later font change.
    post_text->setFixedHeight(7 * metrics.lineSpacing() +
                              2 * static_cast<int>(post_text->document()->documentMargin()) +
                              2 * ring);
  }
  layout->addSpacing(6);
  layout->addWidget(post_text);
  layout->addSpacing(10);
}

// The heading and the card, whose labels App keeps as its own fields.
void App::build_preview(QWidget* parent) {
  auto* layout = static_cast<QVBoxLayout*>(parent->layout());
  lbl_preview = look::make_label(parent, "lbl_preview", QStringLiteral("Preview"));
  lbl_preview->setFont(look::arial(12, true));
  layout->addSpacing(4);
  layout->addWidget(lbl_preview, 0, Qt::AlignLeft);
  layout->addSpacing(6);

  preview = look::make_frame(parent, "preview");
  layout->addWidget(preview);
  auto* preview_layout = look::column(preview);

  card = new preview::PreviewCard(preview);
  preview_layout->addWidget(card, 0, Qt::AlignTop);
  // These are the card's own widgets, so the pointers are valid only as long as the card lives.
  image_label = card->image_label;
  card_body = card->card_body;
  title_label = card->title_label;
  desc_label = card->desc_label;
  url_label = card->url_label;
}

// The row of action links and the status line below it.
void App::build_actions(QWidget* parent) {
  auto* layout = static_cast<QVBoxLayout*>(parent->layout());
  actions = look::make_frame(parent, "actions");
  layout->addSpacing(10);
  layout->addWidget(actions, 0, Qt::AlignLeft);
  auto* actions_layout = new QHBoxLayout(actions);
  actions_layout->setContentsMargins(0, 0, 0, 0);
  actions_layout->setSpacing(0);
  // The field is taken by reference, so each call stores the new label in the App member passed to
  // it.
  auto add_action = [&](QLabel*& field, const char* name, const char* text,
                        std::function<void()> fn) {
    field = make_action_link(actions, QString::fromUtf8(text), std::move(fn));
    field->setObjectName(QLatin1String(name));
    actions_layout->addWidget(field);
    actions_layout->addSpacing(18);
  };
  add_action(lnk_share, "lnk_share", "Share to Facebook", [this] { share(); });
  add_action(lnk_open, "lnk_open", "Open URL", [this] { open_url(); });
  add_action(lnk_refresh, "lnk_refresh", "Refresh Metadata", [this] { refresh(); });
  add_action(lnk_theme, "lnk_theme", "Toggle Theme", [this] { toggle_theme(); });
  add_action(lnk_help, "lnk_help", "Help", [this] { show_help(); });

  status = look::make_label(parent, "status", QStringLiteral("Ready."));
  status->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  layout->addSpacing(10);
  layout->addWidget(status);
  layout->addStretch(1);
}

// The parent owns the link; _action_links only records it, so both the left column's links and the
// action row's are found there.
QLabel* App::make_action_link(QWidget* parent, const QString& text, std::function<void()> fn) {
  auto* link = new ActionLink(text, parent, std::move(fn));
  _action_links.push_back(link);
  return link;
}

void App::show_no_selection() {
  QMessageBox::information(root, QStringLiteral("No Selection"),
                           QStringLiteral("Select a URL first."));
}

void App::set_status(const QString& msg) {
  status->setText(msg);
}

void App::install_shortcuts() {
  // Main window focus for Escape: the window itself must be able to hold it.
  root->setFocusPolicy(Qt::StrongFocus);
  // The filter goes on the application because a key press is sent to the focused child, where a
  // filter on root alone would not see it. Qt does not take ownership, so key_filter_ keeps the
  // object alive.
  key_filter_ = std::make_unique<ShortcutFilter>(
      root, [this] { share(); }, [this] { refresh(); });
  qApp->installEventFilter(key_filter_.get());
}

void App::request_close() {
  // The hold is created last in the constructor, so the pointer is tested before use.
  if (input_hold_ && input_hold_->holding()) {
    // Abandon the transfer now rather than waiting for a time-out; the program ends when the
    // worker has noticed.
    closing_ = true;
    // Atomic because the fetch runs on a worker thread while this is set from the window's side.
    cancel_fetch_ = true;
    // Hiding each top-level window makes the program disappear at once, even though the worker may
    // still be finishing.
    for (QWidget* w : QApplication::topLevelWidgets())
      w->hide();
    QCoreApplication::exit(0);
    return;
  }
  // With no input held, the window gets an ordinary close event.
  root->close();
}

}  // namespace app
