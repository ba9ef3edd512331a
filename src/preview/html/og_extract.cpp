/*
 * Builds a page's preview record by listening to the tokenizer rather than keeping a document
 * tree. During tokenization, OgSink writes recognised meta properties straight into the PageMeta
 * and sets the title text and the named description aside. Only finish() can choose between them,
 * because an overriding property may come after the title, so it must run once tokenize returns.
 * TeeSink lets a second sink watch the same pass.
 */
#include "preview/html/og_extract.h"

#include "preview/html/html_tokenizer.h"
#include "text/unicode_text.h"

namespace preview {

namespace {

class OgSink final : public html::TokenSink {
 public:
  explicit OgSink(PageMeta& meta) : meta_(meta) {}

  void on_start_tag(const html::StartTag& tag) override {
    if (tag.name == "meta") {
      visit_meta(tag);
    } else if (tag.name == "title" && !title_seen_) {
      // The tokenizer reads a title's content as RCDATA, so everything up to </title> is text.
      title_seen_ = true;
      in_title_ = true;
    }
  }

  void on_end_tag(std::string_view name) override {
    // A title that is never closed stays open to the end of input; finish() still uses what was
    // collected.
    if (in_title_ && name == "title")
      in_title_ = false;
  }

  void on_text(std::string_view text) override {
    if (in_title_)
      title_text_.append(text);
  }

  // Applies the fallbacks once the whole document has been seen.
  void finish() {
    // Empty covers both a missing og:title and one with empty content, so either falls back to the
    // title element.
    if (meta_.title.empty())
      meta_.title = text::trim(title_text_);
    if (meta_.description.empty() && description_fallback_)
      meta_.description = text::trim(description_text_);
  }

 private:
  void visit_meta(const html::StartTag& tag) {
    const html::Attribute* property = tag.find("property");
    if (property != nullptr) {
      std::string* field = field_for(property->value);
      if (field != nullptr) {
        const html::Attribute* content = tag.find("content");
        // A repeated property overwrites the earlier value, and one without content clears it:
        // og:title "A" followed by a bare og:title leaves the field empty, and the fallback then
        // applies.
        field->assign(content != nullptr ? content->value : std::string_view());
      }
    }
    // Checked separately from property, since one element may carry both attributes and serve both
    // purposes.
    if (!description_seen_) {
      const html::Attribute* name = tag.find("name");
      if (name != nullptr && name->value == "description") {
        // Only the first such element counts, even when it has no content.
        description_seen_ = true;
        const html::Attribute* content = tag.find("content");
        if (content != nullptr && !content->value.empty()) {
          description_fallback_ = true;
          // Copied because the attribute's view dies when this sink call returns, while finish()
          // runs much later.
          description_text_.assign(content->value);
        }
      }
    }
  }

  std::string* field_for(std::string_view property) {
    if (property == "og:title")
      return &meta_.title;
    if (property == "og:description")
      return &meta_.description;
    if (property == "og:image")
      return &meta_.image;
    if (property == "og:url")
      return &meta_.url;
    // Null tells visit_meta to ignore the property.
    return nullptr;
  }

  // Refers to the caller's record, which must outlive the sink.
  PageMeta& meta_;
  bool title_seen_ = false;
  bool in_title_ = false;
  std::string title_text_;
  bool description_seen_ = false;
  bool description_fallback_ = false;
  std::string description_text_;
};

// Hands each token to two sinks, the extraction first.
class TeeSink final : public html::TokenSink {
 public:
  TeeSink(html::TokenSink& a, html::TokenSink& b) : a_(a), b_(b) {}
  void on_text(std::string_view text) override {
    a_.on_text(text);
    b_.on_text(text);
  }
  void on_start_tag(const html::StartTag& tag) override {
    a_.on_start_tag(tag);
    b_.on_start_tag(tag);
  }
  void on_end_tag(std::string_view name) override {
    a_.on_end_tag(name);
    b_.on_end_tag(name);
  }
  void on_comment(std::string_view data) override {
    a_.on_comment(data);
    b_.on_comment(data);
  }
  void on_doctype(const html::Doctype& doctype) override {
    a_.on_doctype(doctype);
    b_.on_doctype(doctype);
  }

 private:
  html::TokenSink& a_;
  html::TokenSink& b_;
};

}  // namespace

PageMeta extract_og(std::string_view html, const std::string& requested_url,
                    html::TokenSink& also) {
  PageMeta meta;
  // Set before tokenizing so that a declared og:url replaces it, even with an empty value;
  // finish() leaves url alone.
  meta.url = requested_url;
  OgSink sink(meta);
  TeeSink both(sink, also);
  html::tokenize(html, both);
  sink.finish();
  return meta;
}

PageMeta extract_og(std::string_view html, const std::string& requested_url) {
  PageMeta meta;
  meta.url = requested_url;
  OgSink sink(meta);
  html::tokenize(html, sink);
  sink.finish();
  return meta;
}

}  // namespace preview
