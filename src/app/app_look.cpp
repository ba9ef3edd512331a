// Colour themes and the help window.
#include "app/app.h"

#include "look/help_window.h"
#include "look/theme.h"
#include "preview/card/preview_card.h"

#include <QFrame>
#include <QLabel>
#include <QPalette>

namespace app {

void App::toggle_theme() {
  is_dark = !is_dark;
  if (is_dark) {
    bg = dark_bg;
    fg = dark_fg;
    link_color = link_color_dark;
  } else {
    bg = light_bg;
    fg = light_fg;
    link_color = link_color_light;
  }
  apply_theme();
  set_status(QStringLiteral("Theme updated."));
}

void App::apply_theme() {
  // The main window's own background: through its palette, because a style sheet on root would
  // reach every dialog and help window parented to it. Child windows do not inherit a palette.
  QPalette palette = root->palette();
  palette.setColor(QPalette::Window, QColor(bg));
  root->setPalette(palette);
  root->setAutoFillBackground(true);

  // Everything inside the window: one style sheet on the outer frame, one rule per widget.
  std::vector<std::string> link_names;
  for (const QLabel* link : _action_links)
    link_names.push_back(link->objectName().toStdString());
  const look::ThemeColours colours{bg.toStdString(), fg.toStdString(), link_color.toStdString(),
                                   title_color.toStdString(), is_dark};
  main->setStyleSheet(QString::fromStdString(look::main_style_sheet(colours, link_names)));
  card->set_colours(colours);
}

void App::show_help() {
  auto* window = new look::HelpWindow(root, QColor(bg), QColor(fg), QColor(title_color));
  window->show();
}

}  // namespace app
