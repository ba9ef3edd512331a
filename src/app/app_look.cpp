// Colour themes and the help window.
#include "app/app.h"

void App::toggle_theme() {}

void App::apply_theme() {}

void App::show_help() {}
