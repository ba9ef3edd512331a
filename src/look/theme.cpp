#include "look/theme.h"

ThemeExtras theme_extras(bool is_dark) {
  if (is_dark)
    return {"#333", "#AAA", ""};
  return {"#CCC", "#555", "#222"};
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
  rule("#main, #left, #right, #preview, #card_body, #actions, #image_label", bg);
  // The card's layout keeps a 1-pixel margin for this border.
  rule("#card", bg + " border: 1px solid " + extras.card_border + ";");
  rule("#lbl_links, #lbl_post, #lbl_preview, #title_label", bg + colour(c.title_color));
  // outline: 0 drops the focus rectangle; the rows keep the list's font and height.
  rule("#link_list", bg + colour(c.link_color) + " border: none; outline: 0;");
  rule("#link_list::item", colour(c.link_color));
  rule(
      "#link_list::item:selected, #link_list::item:selected:active, "
      "#link_list::item:selected:!active",
      "background-color: " + c.title_color + ";" + colour(SELECTED_ROW_TEXT));
  // The ring is the same with and without focus; selection colours stay the toolkit's.
  rule("#post_text", bg + colour(c.fg) + " border: 1px solid " + extras.card_border + ";");
  rule("#desc_label", bg + colour(c.fg));
  rule("#url_label", bg + colour(extras.address_text));
  std::string links;
  for (const std::string& name : action_link_names)
    links += (links.empty() ? "#" : ", #") + name;
  if (!links.empty())
    rule(links, bg + colour(c.link_color));
  rule("#status", bg + colour(status));
  return sheet;
}
