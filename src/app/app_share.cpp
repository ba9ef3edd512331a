// Sharing the current page and opening it in the browser.
#include "app/app.h"

void App::share() {}

void App::open_url() {}
