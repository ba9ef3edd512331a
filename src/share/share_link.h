#pragma once
// The address of the network's web share dialog, built from a page address and the post text.

#include <string>
#include <string_view>

namespace share {

// Host of the network's web share dialog.
inline constexpr const char* SHARE_HOST = "www.facebook.com";

// Percent-encodes UTF-8 bytes, keeping only A-Z a-z 0-9 - . _ ~ / (upper-case hex digits).
// Works on bytes: any input, valid UTF-8 or not, has exactly one encoding.
std::string percent_encode(std::string_view text);

// https://SHARE_HOST/sharer/sharer.php?u=<encoded page>&quote=<encoded text>; both parameters are
// always present, in that order, and nothing is trimmed or shortened here.
std::string share_address(std::string_view page_url, std::string_view post_text);

}  // namespace share
