#pragma once
// The built-in user guide and the rules that turn its plain lines into styled ones.

#include <string>
#include <string_view>
#include <vector>

extern const std::string HELP_TEXT;

enum class HelpStyle { none, title, section, body, bullet };

// One insertion into the help view: text (line breaks included) in a style.
struct HelpPiece {
  std::string text;
  HelpStyle style;
};

// What one line of the guide turns into (possibly nothing, for a rule line).
std::vector<HelpPiece> help_pieces_for_line(std::string_view line);

// Upper-cases each letter that starts the text or follows a non-letter; lower-cases the rest.
std::string title_case(std::string_view line);
