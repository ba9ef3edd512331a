#pragma once
// The colours that depend on the theme but live in no field of App.

#include <string>

struct ThemeExtras {
  std::string card_border;   // also the post text box's ring
  std::string address_text;  // the card's address line
  std::string status_text;   // empty: the theme's text colour
};

ThemeExtras theme_extras(bool is_dark);
