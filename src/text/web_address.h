#pragma once
// What counts as a web address when an address comes from a page or a server.

#include <string>
#include <string_view>

namespace text {

// True for an absolute http:// or https:// address (scheme in any case) with a non-empty host,
// holding no white space and no control character anywhere: the only kind of address taken from a
// page that may be handed to the browser or reported as the page's own. Callers trim first.
// The "Add URL" prompt deliberately keeps its own, stricter rule (a lower-case prefix only).
bool is_web_address(std::string_view address);

// address without the "user:password@" part of its authority; everything else stays byte for
// byte. An address with no "://" or no userinfo comes back unchanged.
std::string without_userinfo(std::string_view address);

}  // namespace text
