// Fetching the selected or current page and drawing it into the card.
#include "app/app.h"

void App::select_link() {}

void App::_double_click_load() {}

void App::refresh() {}

void App::render_preview(const PageMeta&) {}
