#pragma once
// One saved link. Entries read from the settings file keep every member they had, in order, with
// its value; entries made by the program hold exactly "name" then "url".

#include <nlohmann/json.hpp>

#include <string>

namespace links {

class LinkEntry {
 public:
  // An entry made by the program: exactly {"name": name, "url": url}.
  LinkEntry(const std::string& name, const std::string& url);
  // An entry as read from the file. Any JSON value is kept as it is, so that entries of an
  // unexpected shape survive the next save unchanged.
  explicit LinkEntry(nlohmann::ordered_json value);

  // The "name" / "url" member as text; empty when it is missing or not a string.
  std::string name() const;
  std::string url() const;

  const nlohmann::ordered_json& json() const { return value_; }

 private:
  std::string text_member(const char* key) const;
  nlohmann::ordered_json value_;
};

}  // namespace links
