#pragma once

#include <optional>
#include <string>

namespace share {

// Hands address, byte for byte, to the desktop's default browser: xdg-open with the address as
// its single argument, started detached and without a shell. Does not wait for the browser.
// Returns why the launcher could not be started (not found, not executable, an argument longer
// than the system passes to a program, ...), or nothing when it started. What the browser does
// with the address afterwards is not known here. The address must be UTF-8 text.
[[nodiscard]] std::optional<std::string> open_in_browser(const std::string& address);

}  // namespace share
