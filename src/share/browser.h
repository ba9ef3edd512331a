#pragma once

#include <string>

// Hands address, byte for byte, to the desktop's default browser (xdg-open with the address as
// its single argument, no shell). Does not wait for the browser and reports nothing.
void open_in_browser(const std::string& address);
