/*
 * Joins a fixed prefix and two values that each pass through percent_encode, so a '&', '#' or '%'
 * inside either value cannot be read as part of the address around it.
 */
#include "share/share_link.h"

#include <array>

namespace share {

namespace {

bool is_kept(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~' || c == '/';
}

}  // namespace

std::string percent_encode(std::string_view text) {
  static constexpr std::array<char, 16> hex = {'0', '1', '2', '3', '4', '5', '6', '7',
                                               '8', '9', 'A', 'B', 'C', 'D', 'E', 'F'};
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto byte = static_cast<unsigned char>(ch);
    if (is_kept(byte)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      // High four bits first, then the low four, so byte 0xC3 gives %C3; taken as unsigned, bytes
      // past 0x7F still index within hex.
      out.push_back(hex[byte >> 4]);
      out.push_back(hex[byte & 0x0F]);
    }
  }
  return out;
}

std::string share_address(std::string_view page_url, std::string_view post_text) {
  std::string address = "https://";
  address += SHARE_HOST;
  address += "/sharer/sharer.php?u=";
  address += percent_encode(page_url);
  address += "&quote=";
  address += percent_encode(post_text);
  return address;
}

}  // namespace share
