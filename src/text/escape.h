#pragma once
// Text from pages, servers and command lines made safe for each output the checker writes: the
// terminal, JSON lines, XML (JUnit), GitHub workflow commands, Markdown and HTML. Every output
// shares one rule for what is not text: bytes that are not UTF-8, control characters (C0, DEL
// and C1) and the two code points that are no characters anywhere (U+FFFE, U+FFFF). Each output
// then shows or replaces them its own way, and escapes its own syntax.

#include <string>
#include <string_view>

namespace text {

// Valid text: each maximal run of bytes that are not UTF-8 becomes one U+FFFD, as does each
// control character but tab, LF and CR, and U+FFFE and U+FFFF. What every output below starts
// from, except the terminal's and JSON's, which show what they replace.
std::string valid_text(std::string_view s);

// For a terminal: tab, LF and CR as \t \n \r, other C0 controls and DEL as \xNN, C1 controls and
// U+FFFE/U+FFFF as \uNNNN, and each byte that is not UTF-8 as \xNN, so that a page or a server
// cannot move the cursor, retitle the terminal or hide lines.
std::string terminal_text(std::string_view s);

// A serialised JSON line with DEL, each C1 control and U+FFFE/U+FFFF (which JSON may carry as
// they are) written as \u escapes, so that a terminal shown the line obeys none of them. Outside
// strings a JSON line holds only printable ASCII, so they are replaced wherever they are; the
// serialiser already escaped the C0 controls and replaced what is not UTF-8.
std::string json_line_text(std::string json);

// Character data or an attribute value any XML 1.0 parser accepts once the writer has escaped its
// markup: valid_text (which also drops the C1 controls XML discourages).
std::string xml_text(std::string_view s);

// A GitHub workflow command's message: valid text with % CR LF escaped; a property value escapes
// : and , too.
std::string github_data(std::string_view s);
std::string github_property(std::string_view s);

// Page text for a Markdown table cell: valid text, every ASCII punctuation character
// backslash-escaped (so nothing becomes a link, an image, HTML, emphasis or a column break), and
// each line break (CR LF counted once) or tab as a space.
std::string markdown_text(std::string_view s);

// An address in a Markdown table cell as a link: an http(s) address as an autolink <...> in which
// what an autolink cannot hold or would end it (space, < >, controls, bytes that are not UTF-8),
// and the cell's | and \, are percent-encoded; anything else as markdown_text.
std::string markdown_link(std::string_view address);

// HTML character data and quoted attribute values: valid text with & < > " ' as references.
std::string html_text(std::string_view s);

// A relative file path as the path of a relative URL: every byte but the unreserved characters
// (A-Z a-z 0-9 - . _ ~) and the separator / percent-encoded, so that # ? % : and spaces in a file
// name stay part of the path.
std::string url_path(std::string_view path);

}  // namespace text
