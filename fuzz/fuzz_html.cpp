// The tokenizer and extract_og on any bytes: never an exception or crash, names lower-cased,
// each attribute name once per tag, and valid UTF-8 in gives valid UTF-8 out.
#include "preview/html/html_tokenizer.h"
#include "preview/html/og_extract.h"
#include "text/utf8.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

bool has_ascii_capital(std::string_view s) {
  for (const char c : s)
    if (c >= 'A' && c <= 'Z')
      return true;
  return false;
}

class CheckingSink final : public preview::html::TokenSink {
 public:
  explicit CheckingSink(bool utf8_input) : utf8_input_(utf8_input) {}

  void on_text(std::string_view text) override { check_utf8(text); }
  void on_start_tag(const preview::html::StartTag& tag) override {
    check_name(tag.name);
    for (std::size_t i = 0; i < tag.attribute_count; ++i) {
      const preview::html::Attribute& a = tag.attributes[i];
      check_name(a.name);
      check_utf8(a.value);
      if (tag.find(a.name) != &a)  // a second attribute with this name
        std::abort();
    }
  }
  void on_end_tag(std::string_view name) override { check_name(name); }
  void on_comment(std::string_view data) override { check_utf8(data); }
  void on_doctype(const preview::html::Doctype& d) override {
    if (has_ascii_capital(d.name))
      std::abort();
  }

 private:
  void check_name(std::string_view name) {
    if (name.empty() || has_ascii_capital(name))
      std::abort();
    check_utf8(name);
  }
  // Pieces end at ASCII bytes or hold whole replacements, so each one is valid on its own.
  void check_utf8(std::string_view s) {
    if (utf8_input_ && !text::is_valid_utf8(s))
      std::abort();
  }
  bool utf8_input_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const bool utf8_input = text::is_valid_utf8(input);

  CheckingSink sink(utf8_input);
  preview::html::tokenize(input, sink);

  // The bare tokenizer from every content state, as the conformance cases start it.
  const preview::html::ContentState states[] = {
      preview::html::ContentState::rcdata, preview::html::ContentState::rawtext,
      preview::html::ContentState::script_data, preview::html::ContentState::plaintext,
      preview::html::ContentState::cdata_section};
  preview::html::TokenizerOptions options;
  options.follow_content_model = false;
  options.last_start_tag = "script";
  options.initial_state = states[size % 5];
  preview::html::tokenize(input, sink, options);

  const preview::PageMeta meta = preview::extract_og(input, "https://example.test/page");
  if (utf8_input && !(text::is_valid_utf8(meta.title) && text::is_valid_utf8(meta.description) &&
                      text::is_valid_utf8(meta.image) && text::is_valid_utf8(meta.url)))
    std::abort();
  return 0;
}
