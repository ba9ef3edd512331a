#pragma once
// The report as one self-contained HTML page for people: a summary by severity, then each address
// with its card, its fetch facts and its problems. Page text is escaped everywhere and a content
// security policy allows nothing from the network and only the page's own style and script.

#include "check/judge/check.h"
#include "check/report/report_formats.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace check {

// The start of the document up to and including the summary and the filters, in the card's
// light or dark theme. Rows follow it as html_section writes them; html_tail ends it.
std::string html_head(const RunTotals& totals, bool light);

// One address: card is the PNG's file path relative to the report's folder (written into the
// page as a percent-encoded relative URL), if one was drawn, and card_height its
// height in pixels when known (the browser then places it before it is loaded).
std::string html_section(std::size_t index, const PageReport& report,
                         const std::optional<std::string>& card, const Fresh& fresh = {},
                         int card_height = 0);

std::string html_tail();

}  // namespace check
