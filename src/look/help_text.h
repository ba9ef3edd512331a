#pragma once
// The built-in user guide and the rules that turn its plain lines into styled ones.

#include <string>
#include <string_view>
#include <vector>

namespace look {

// The guide: 102 lines, each ended by a line break, the first one empty.
extern const std::string HELP_TEXT;

enum class HelpStyle { none, title, section, body, bullet };

// One insertion into the help view: text (line breaks included) in a style.
struct HelpPiece {
  std::string text;
  HelpStyle style;

  bool operator==(const HelpPiece&) const = default;
};

// What one line of the guide turns into: white space at its end is dropped, then the first rule
// that holds decides (empty, "---" rule, "Quorvane Pilot" title, heading, bullet, digit, body).
// A rule line gives nothing.
std::vector<HelpPiece> help_pieces_for_line(std::string_view line);

// Upper-cases each letter that starts the text or follows a non-letter; lower-cases the rest.
std::string title_case(std::string_view line);

// The lines of a document split at its line breaks; the break that ends the last line yields no
// further, empty line.
std::vector<std::string_view> help_lines(std::string_view document);

}  // namespace look
