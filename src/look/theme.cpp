#include "look/theme.h"

namespace look {

ThemeExtras theme_extras(bool is_dark) {
  if (is_dark)
    return {"#333", "#AAA", ""};
  return {"#CCC", "#555", "#222"};
}

ThemeColours theme_colours(bool is_dark) {
  if (is_dark)
    return {"#000", "#FFF", "gold", "#990000", true};
  return {"#FFF", "#000", "#996600", "#990000", false};
}

std::string main_style_sheet(const ThemeColours& c,
                             const std::vector<std::string>& action_link_names) {
  const ThemeExtras extras = theme_extras(c.is_dark);
  const std::string status = extras.status_text.empty() ? c.fg : extras.status_text;
  const auto bg = "background-color: " + c.bg + ";";
  const auto colour = [](const std::string& value) { return " color: " + value + ";"; };

  std::string sheet;
  const auto rule = [&sheet](const std::string& selectors, const std::string& body) {
    sheet += selectors + " { " + body + " }\n";
  };
  // The preview card colours itself (PreviewCard::set_colours).
  rule("#main, #left, #right, #preview, #actions", bg);
  rule("#lbl_links, #lbl_post, #lbl_preview", bg + colour(c.title_color));
  // outline: 0 drops the focus rectangle; the rows keep the list's font and height.
  rule("#link_list", bg + colour(c.link_color) + " border: none; outline: 0;");
  rule("#link_list::item", colour(c.link_color));
  rule(
      "#link_list::item:selected, #link_list::item:selected:active, "
      "#link_list::item:selected:!active",
      "background-color: " + c.title_color + ";" + colour(SELECTED_ROW_TEXT));
  // The ring is the same with and without focus; selection colours stay the toolkit's.
  rule("#post_text", bg + colour(c.fg) + " border: 1px solid " + extras.card_border + ";");
  std::string links;
  for (const std::string& name : action_link_names)
    links += (links.empty() ? "#" : ", #") + name;
  if (!links.empty())
    rule(links, bg + colour(c.link_color));
  rule("#status", bg + colour(status));
  return sheet;
}

}  // namespace look
