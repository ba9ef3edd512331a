#pragma once

#include <string>

// Hands address, byte for byte, to the desktop's default browser: xdg-open with the address as
// its single argument, started detached and without a shell. Does not wait for the browser and
// reports nothing; the address must be UTF-8 text (as every text of this program is).
void open_in_browser(const std::string& address);
