/*
 * Wraps one JSON value and reads its text members on demand through one lookup that accepts any
 * shape.
 */
#include "links/link_entry.h"

namespace links {

LinkEntry::LinkEntry(const std::string& name, const std::string& url)
    : value_(nlohmann::ordered_json::object()) {
  value_["name"] = name;
  value_["url"] = url;
}

// Parentheses matter: braces could wrap the value in a one-element array.
LinkEntry::LinkEntry(nlohmann::ordered_json value) : value_(std::move(value)) {}

std::string LinkEntry::text_member(const char* key) const {
  if (!value_.is_object())
    return {};
  const auto it = value_.find(key);
  // get<std::string>() throws on other types, so {"name": 5} has to end here as empty text.
  if (it == value_.end() || !it->is_string())
    return {};
  return it->get<std::string>();
}

std::string LinkEntry::name() const {
  return text_member("name");
}

std::string LinkEntry::url() const {
  return text_member("url");
}

}  // namespace links
