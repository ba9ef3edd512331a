#pragma once
// Unicode helpers shared by every subsystem. Text is UTF-8 in std::string throughout.

#include <string>
#include <string_view>

namespace text {

// Removes characters with the Unicode White_Space property from both ends; nothing else changes.
// Invalid UTF-8 at either end is kept as it is.
std::string trim(std::string_view s);

// Full Unicode lower-case mapping in the root locale (special mappings included: U+0130 becomes
// "i" + U+0307; no case folding, so "ß" stays). Invalid UTF-8 sequences become U+FFFD.
std::string to_lower(std::string_view s);

}  // namespace text
