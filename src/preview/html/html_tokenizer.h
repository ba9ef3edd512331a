#pragma once
// A lenient HTML tokenizer that follows the WHATWG tokenization states. There is no tree builder:
// tokens go to a TokenSink as they are found. It never fails: every input yields some tokens.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace preview::html {

// Views stay valid only during the sink call that receives them.
struct Attribute {
  std::string_view name;   // ASCII lower-cased
  std::string_view value;  // character references resolved
};

// A start tag as the sink sees it.
struct StartTag {
  std::string_view name;  // ASCII lower-cased
  const Attribute* attributes = nullptr;
  std::size_t attribute_count = 0;
  bool self_closing = false;
  // Where the tag ends: the offset just past its '>' in the text tokenized, in which CR LF counts
  // as one character (tools that judge what a truncated read of the page would see).
  std::size_t end_offset = 0;

  // The attribute with this (lower-case) name, or nullptr. Each name occurs at most once: of two
  // attributes with one name the later value is kept.
  const Attribute* find(std::string_view attribute_name) const;
  const Attribute* begin() const { return attributes; }
  const Attribute* end() const { return attributes + attribute_count; }
};

struct Doctype {
  std::string_view name;
  bool has_name = false;
  std::string_view public_id;
  bool has_public_id = false;
  std::string_view system_id;
  bool has_system_id = false;
  bool force_quirks = false;
};

// Receives the tokens in document order. Text may arrive split into several adjacent pieces;
// a piece never ends inside a UTF-8 sequence of the input.
class TokenSink {
 public:
  virtual ~TokenSink() = default;
  virtual void on_text(std::string_view text) { (void)text; }
  virtual void on_start_tag(const StartTag& tag) { (void)tag; }
  virtual void on_end_tag(std::string_view name) { (void)name; }
  virtual void on_comment(std::string_view data) { (void)data; }
  virtual void on_doctype(const Doctype& doctype) { (void)doctype; }
};

enum class ContentState { data, rcdata, rawtext, script_data, plaintext, cdata_section };

struct TokenizerOptions {
  ContentState initial_state = ContentState::data;
  // Name of the start tag taken as already emitted (decides which end tag closes RCDATA etc.).
  std::string last_start_tag;
  // Switch to RCDATA/RAWTEXT/script data/PLAINTEXT after title, textarea, style, script, ... the
  // way a tree builder would. Off only where tokens are compared with the bare tokenizer's.
  bool follow_content_model = true;
};

// Tokenizes input (UTF-8 or any ASCII-compatible bytes; CR and CR LF read as LF). Never throws
// for any input; only the sink's own exceptions leave it.
void tokenize(std::string_view input, TokenSink& sink, const TokenizerOptions& options = {});

}  // namespace preview::html
