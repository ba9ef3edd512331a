#pragma once
// The report's JSON fields in one table: the name of each, the shape --help gives it, how it is
// written from a report and how it is read back. The JSON report, the baseline reader, the cache
// and the schema in --help all follow it, so a field is named and shaped the same everywhere.

#include "check/judge/check.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace check {

// What a field is written with besides the report.
struct FieldContext {
  // For the report, a password in an address is shown as ***; the cache keeps addresses whole.
  bool mask_passwords = true;
  const std::optional<std::string>* card = nullptr;  // the PNG written for the report
  const std::vector<bool>* fresh = nullptr;          // one flag per problem, from a baseline
};

struct ReportField {
  const char* name;
  const char* shape;  // the value as --help shows it ("str | null")
  const char* note;   // --help's explanation after it, "" for none
  nlohmann::ordered_json (*write)(const PageReport& report, const FieldContext& context);
  // Sets the report's part the field holds from its value; null for a field never read back
  // (the card, the page's place, the tries). Throws nlohmann::json::exception for another shape.
  void (*read)(const nlohmann::json& value, PageReport& report);
};

// The fields of a report object, in the order they are written.
std::span<const ReportField> report_fields();
// The fields of its "image_status" object, in order; written from and read into report.image.
std::span<const ReportField> image_status_fields();

// The field of report_fields() named name; throws std::logic_error for a name that is none.
const ReportField& report_field(std::string_view name);

// A report as one JSON object, field by field in the table's order.
nlohmann::ordered_json report_object(const PageReport& report, const FieldContext& context);

// The JSON object schema --help prints, made from the tables: one field a line.
std::string report_schema();

}  // namespace check
