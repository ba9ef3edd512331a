#pragma once
// The colours of the main window's two themes and the style sheet that carries them.

#include <string>
#include <vector>

namespace look {

// Colours that depend on the theme but live in no field of App.
struct ThemeExtras {
  std::string card_border;   // also the post text box's ring
  std::string address_text;  // the card's address line
  std::string status_text;   // empty: the theme's text colour
};

ThemeExtras theme_extras(bool is_dark);

// Everything that colours the main window, in the toolkit's colour syntax ("#333", "gold").
struct ThemeColours {
  std::string bg;
  std::string fg;
  std::string link_color;
  std::string title_color;
  bool is_dark = true;
};

// The colours of the dark (the start-up theme) and the light theme.
ThemeColours theme_colours(bool is_dark);

// Text colour of the selected list row, the same in both themes.
inline constexpr const char* SELECTED_ROW_TEXT = "#FFF";

// A Qt style sheet for the main window's frame: every rule selects one widget by its object name
// (main, left, ..., status, and the action links named), so it reaches nothing else (no dialog,
// no help window) and leaves the text box's selection highlight at the toolkit's default.
std::string main_style_sheet(const ThemeColours& colours,
                             const std::vector<std::string>& action_link_names);

}  // namespace look
