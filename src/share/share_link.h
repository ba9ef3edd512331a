#pragma once

#include <string>
#include <string_view>

// Host of the network's web share dialog.
inline constexpr const char* SHARE_HOST = "www.facebook.com";

// Percent-encodes UTF-8 bytes, keeping only A-Z a-z 0-9 - . _ ~ / (upper-case hex digits).
std::string percent_encode(std::string_view text);

// https://SHARE_HOST/sharer/sharer.php?u=<encoded page>&quote=<encoded text>
std::string share_address(std::string_view page_url, std::string_view post_text);

// True for an absolute http:// or https:// address that may be handed to the browser.
bool is_openable_web_address(std::string_view address);
