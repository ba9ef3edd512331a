#pragma once
// The checker's own two shapes of one page report: a JSON line for programs and a block of text
// for people. Page text never reaches a terminal as controls, and no password is shown.

#include "check/judge/check.h"

#include <optional>
#include <string>
#include <vector>

namespace check {

// One line of JSON (no line break) for the report; card is the PNG written for it, if any. With
// fresh (one flag per problem, from a baseline), each problem also gets "new": true or false.
std::string to_json_line(const PageReport& report, const std::optional<std::string>& card = {},
                         const std::vector<bool>* fresh = nullptr);

// The report for people: the address, the record, the image outcome and the problems, one per
// line. Control characters from the page are shown escaped, never sent to the terminal.
std::string to_text(const PageReport& report, const std::optional<std::string>& card = {});

}  // namespace check
