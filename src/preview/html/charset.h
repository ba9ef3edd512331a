#pragma once
// Turning a response body into UTF-8 text.

#include <cstddef>
#include <string>
#include <string_view>

namespace preview {

// The charset parameter of a Content-Type value ("" when there is none).
std::string charset_from_content_type(std::string_view content_type);

// The encoding a byte-order mark at the start of bytes names ("utf-8", "utf-16le", "utf-16be"),
// or "" when there is none.
std::string bom_encoding(std::string_view bytes);

// The encoding the WHATWG prescan finds in bytes (<meta charset>, http-equiv),
// as a canonical lower-case name ("" when none). Reads all of bytes; decode_body passes 1024.
std::string prescan_meta_charset(std::string_view bytes);

// Which encoding decode_body used and what named it.
struct CharsetUsed {
  std::string encoding;  // lower-case name ("utf-8", "windows-1252", "shift_jis", ...)
  std::string source;    // "header", "bom", "meta" or "default"
};

// Decodes body to UTF-8, choosing the encoding as browsers do: a byte-order mark first, then the
// Content-Type charset if it is a WHATWG label (any other counts as none), then the markup
// prescan, then UTF-8 when the bytes are valid UTF-8, else windows-1252. Invalid sequences become
// U+FFFD. Never throws for bad input. When used is given it receives the encoding chosen and
// where it came from.
// With mark, an offset into body on entry, it receives the offset in the text where the
// characters from that byte on begin (a character the mark cuts counts as after it): the text a
// reader of only the bytes before the mark has whole.
std::string decode_body(std::string_view body, std::string_view content_type,
                        CharsetUsed* used = nullptr, std::size_t* mark = nullptr);
// The same, taking the body over: a body that needs no decoding (valid UTF-8 without a
// byte-order mark, the common case) becomes the text without a copy.
std::string decode_body(std::string&& body, std::string_view content_type,
                        CharsetUsed* used = nullptr, std::size_t* mark = nullptr);

}  // namespace preview
