#include "text/escape.h"

#include "text/utf8.h"
#include "text/web_address.h"

#include <cstdio>

namespace text {

namespace {

// What one step through a text meets.
enum class Kind {
  text,           // a character any output may carry
  control,        // C0, DEL or C1
  not_character,  // U+FFFE or U+FFFF
  invalid,        // the longest run of bytes that starts a UTF-8 sequence but is none
};

struct Piece {
  Kind kind;
  std::string_view bytes;
};

// The piece of s that starts at i. The one rule of what is not text, for every output.
Piece piece_at(std::string_view s, std::size_t i) {
  std::size_t prefix = 1;
  const std::size_t length = utf8_sequence_length(s, i, &prefix);
  if (length == 0)
    return {Kind::invalid, s.substr(i, prefix == 0 ? 1 : prefix)};
  const std::string_view bytes = s.substr(i, length);
  const auto first = static_cast<unsigned char>(bytes[0]);
  if ((length == 1 && (first < 0x20 || first == 0x7F)) ||
      (length == 2 && first == 0xC2 && static_cast<unsigned char>(bytes[1]) <= 0x9F))
    return {Kind::control, bytes};
  if (length == 3 && bytes[0] == '\xEF' && bytes[1] == '\xBF' &&
      (bytes[2] == '\xBE' || bytes[2] == '\xBF'))
    return {Kind::not_character, bytes};
  return {Kind::text, bytes};
}

// Calls visit(piece) for each piece of s, in order.
template <class Visit>
void for_each_piece(std::string_view s, Visit&& visit) {
  for (std::size_t i = 0; i < s.size();) {
    const Piece piece = piece_at(s, i);
    visit(piece);
    i += piece.bytes.size();
  }
}

bool is_line_break_or_tab(std::string_view bytes) {
  return bytes == "\t" || bytes == "\n" || bytes == "\r";
}

// The code point of a well-formed sequence of up to three bytes (the controls and
// non-characters are no longer).
unsigned code_point(std::string_view bytes) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  switch (bytes.size()) {
    case 1:
      return b(0);
    case 2:
      return ((b(0) & 0x1Fu) << 6) | (b(1) & 0x3Fu);
    default:
      return ((b(0) & 0x0Fu) << 12) | ((b(1) & 0x3Fu) << 6) | (b(2) & 0x3Fu);
  }
}

void append_format(std::string& out, const char* format, unsigned value) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, format, value);
  out += buffer;
}

void append_percent(std::string& out, std::string_view bytes) {
  for (const char c : bytes)
    append_format(out, "%%%02X", static_cast<unsigned char>(c));
}

bool is_ascii_punctuation(char c) {
  return (c >= '!' && c <= '/') || (c >= ':' && c <= '@') || (c >= '[' && c <= '`') ||
         (c >= '{' && c <= '~');
}

bool is_unreserved(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

}  // namespace

std::string valid_text(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for_each_piece(s, [&out](const Piece& piece) {
    if (piece.kind == Kind::text || is_line_break_or_tab(piece.bytes))
      out.append(piece.bytes);
    else
      out += REPLACEMENT_CHARACTER;
  });
  return out;
}

std::string terminal_text(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for_each_piece(s, [&out](const Piece& piece) {
    switch (piece.kind) {
      case Kind::text:
        out.append(piece.bytes);
        break;
      case Kind::control:
        if (piece.bytes == "\t")
          out += "\\t";
        else if (piece.bytes == "\n")
          out += "\\n";
        else if (piece.bytes == "\r")
          out += "\\r";
        else if (piece.bytes.size() == 1)
          append_format(out, "\\x%02X", code_point(piece.bytes));
        else
          append_format(out, "\\u%04X", code_point(piece.bytes));
        break;
      case Kind::not_character:
        append_format(out, "\\u%04X", code_point(piece.bytes));
        break;
      case Kind::invalid:
        for (const char c : piece.bytes)
          append_format(out, "\\x%02X", static_cast<unsigned char>(c));
        break;
    }
  });
  return out;
}

std::string json_line_text(std::string json) {
  std::string out;
  out.reserve(json.size());
  for_each_piece(json, [&out](const Piece& piece) {
    // C0 controls never stand bare in serialised JSON; what is not UTF-8 was replaced already.
    const bool escaped = (piece.kind == Kind::control && piece.bytes.size() == 2) ||
                         piece.bytes == "\x7F" || piece.kind == Kind::not_character;
    if (escaped)
      append_format(out, "\\u%04x", code_point(piece.bytes));
    else
      out.append(piece.bytes);
  });
  return out;
}

std::string xml_text(std::string_view s) {
  return valid_text(s);
}

std::string github_data(std::string_view s) {
  const std::string valid = valid_text(s);
  std::string out;
  out.reserve(valid.size());
  for (const char c : valid) {
    if (c == '%')
      out += "%25";
    else if (c == '\r')
      out += "%0D";
    else if (c == '\n')
      out += "%0A";
    else
      out += c;
  }
  return out;
}

std::string github_property(std::string_view s) {
  std::string out;
  for (const char c : github_data(s)) {
    if (c == ':')
      out += "%3A";
    else if (c == ',')
      out += "%2C";
    else
      out += c;
  }
  return out;
}

std::string markdown_text(std::string_view s) {
  const std::string valid = valid_text(s);
  std::string out;
  out.reserve(valid.size() + valid.size() / 4);
  for (std::size_t i = 0; i < valid.size(); ++i) {
    const char c = valid[i];
    if (c == '\r' || c == '\n' || c == '\t') {
      // One space for a CR LF pair, as for any other line break.
      if (!(c == '\n' && i > 0 && valid[i - 1] == '\r'))
        out += ' ';
    } else if (is_ascii_punctuation(c)) {
      out += '\\';
      out += c;
    } else {
      out += c;
    }
  }
  return out;
}

std::string markdown_link(std::string_view address) {
  if (!is_web_address(address))
    return markdown_text(address);
  // Inside an autolink no backslash escape works: what could end it or the cell is
  // percent-encoded instead, which leaves the address the same for a browser.
  std::string out = "<";
  for_each_piece(address, [&out](const Piece& piece) {
    if (piece.kind != Kind::text || piece.bytes == " " || piece.bytes == "<" ||
        piece.bytes == ">" || piece.bytes == "|" || piece.bytes == "\\")
      append_percent(out, piece.bytes);
    else
      out.append(piece.bytes);
  });
  return out + ">";
}

std::string html_text(std::string_view s) {
  const std::string valid = valid_text(s);
  std::string out;
  out.reserve(valid.size() + valid.size() / 8);
  for (const char c : valid) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string url_path(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (const char c : path) {
    if (is_unreserved(c) || c == '/')
      out += c;
    else
      append_percent(out, std::string_view(&c, 1));
  }
  return out;
}

}  // namespace text
