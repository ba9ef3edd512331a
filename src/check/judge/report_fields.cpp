/*
 * Converts a PageReport to JSON and back through two constexpr tables, whose entries pair a
 * field's name and help text with a write and a read function. report_object runs the writers in
 * table order, and the image_status entry runs the second table's writers and readers for its
 * nested object. Absent values are written as null and read back as empty or zero, by small
 * helpers that mirror each other. report_schema prints the same tables as help text, so adding or
 * moving an entry changes the JSON and the help together.
 */
#include "check/judge/report_fields.h"

#include "preview/image/image_format.h"
#include "text/web_address.h"

#include <algorithm>
#include <array>
#include <stdexcept>

namespace check {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Masking works in one direction: a report read back from masked output holds the masked address,
// so a caller that needs the real one must write with mask_passwords off.
std::string address(const std::string& a, const FieldContext& context) {
  return context.mask_passwords ? text::without_password(a) : a;
}

// The counterpart of text_of: an empty string goes out as null and null comes back as an empty
// string, so the round trip loses nothing.
ordered_json text_or_null(const std::string& s) {
  return s.empty() ? ordered_json(nullptr) : ordered_json(s);
}

std::string text_of(const json& value) {
  return value.is_null() ? std::string() : value.get<std::string>();
}

// Null becomes zero, the value that the status writer in turn treats as absent. A value that is
// not a number still throws.
template <typename Number>
Number number_of(const json& value) {
  return value.is_null() ? Number{} : value.get<Number>();
}

// The image's measurements count only in this state; in the others the writers give null whatever
// the members hold.
bool loaded(const PageReport& r) {
  return r.image.state == ImageStatus::State::loaded;
}

// The array size must match the number of entries. With too few, the rest would be filled with
// null pointers, which the loops over the table would then use as names and functions. This table
// comes before REPORT_FIELDS because the image_status entry there loops over it.
constexpr std::array<ReportField, 8> IMAGE_STATUS_FIELDS = {{
    {"state", "\"loaded\" | \"failed\" | \"none\"", "none: no og:image or no page",
     [](const PageReport& r, const FieldContext&) {
       return ordered_json(state_name(r.image.state));
     },
     [](const json& v, PageReport& r) {
       const std::string state = v.get<std::string>();
       // Starting from none means that a text matching neither of the other two names is read as
       // none instead of throwing.
       r.image.state = ImageStatus::State::none;
       for (const auto kind : {ImageStatus::State::loaded, ImageStatus::State::failed})
         if (state == state_name(kind))
           r.image.state = kind;
     }},
    {"width", "int | null", "the source image's pixels",
     [](const PageReport& r, const FieldContext&) {
       return loaded(r) ? ordered_json(r.image.width) : ordered_json(nullptr);
     },
     [](const json& v, PageReport& r) { r.image.width = number_of<int>(v); }},
    {"height", "int | null", "",
     [](const PageReport& r, const FieldContext&) {
       return loaded(r) ? ordered_json(r.image.height) : ordered_json(nullptr);
     },
     [](const json& v, PageReport& r) { r.image.height = number_of<int>(v); }},
    {"bytes", "int | null", "its body size",
     [](const PageReport& r, const FieldContext&) {
       return loaded(r) ? ordered_json(r.image.bytes) : ordered_json(nullptr);
     },
     [](const json& v, PageReport& r) { r.image.bytes = number_of<std::size_t>(v); }},
    {"error", "str | null", "why it failed",
     [](const PageReport& r, const FieldContext&) {
       // A failed image gives its error even when the text is empty, so null here means that the
       // image did not fail.
       return r.image.state == ImageStatus::State::failed ? ordered_json(r.image.error)
                                                          : ordered_json(nullptr);
     },
     [](const json& v, PageReport& r) { r.image.error = text_of(v); }},
    {"url", "str | null", "where the image was found, after redirects",
     [](const PageReport& r, const FieldContext& c) {
       return text_or_null(address(r.image.final_url, c));
     },
     [](const json& v, PageReport& r) { r.image.final_url = text_of(v); }},
    // The formats' names come from the decoders' table (see report_schema).
    {"format", "str | null", "{FORMATS}",
     [](const PageReport& r, const FieldContext&) { return text_or_null(r.image.format); },
     [](const json& v, PageReport& r) { r.image.format = text_of(v); }},
    {"content_type", "str | null", "its Content-Type header",
     [](const PageReport& r, const FieldContext&) { return text_or_null(r.image.content_type); },
     [](const json& v, PageReport& r) { r.image.content_type = text_of(v); }},
}};

// Similar names hold different things: image and url are what the page's meta data declares,
// requested_url is the address asked for, and final_url belongs to the page fetch. The entry
// image_status must stay between others, neither first nor last, because report_schema splits the
// table around it and leaves the outer braces to its neighbours.
constexpr std::array<ReportField, 17> REPORT_FIELDS = {{
    {"index", "int", "the address's place in the whole list, from 1, also with --shard",
     [](const PageReport& r, const FieldContext&) { return ordered_json(r.index); },
     [](const json& v, PageReport& r) { r.index = v.get<std::size_t>(); }},
    {"title", "str", "",
     [](const PageReport& r, const FieldContext&) { return ordered_json(r.meta.title); },
     [](const json& v, PageReport& r) { r.meta.title = v.get<std::string>(); }},
    {"description", "str", "",
     [](const PageReport& r, const FieldContext&) { return ordered_json(r.meta.description); },
     [](const json& v, PageReport& r) { r.meta.description = v.get<std::string>(); }},
    {"image", "str", "",
     [](const PageReport& r, const FieldContext& c) {
       return ordered_json(address(r.meta.image, c));
     },
     [](const json& v, PageReport& r) { r.meta.image = v.get<std::string>(); }},
    {"url", "str", "",
     [](const PageReport& r, const FieldContext& c) {
       return ordered_json(address(r.meta.url, c));
     },
     [](const json& v, PageReport& r) { r.meta.url = v.get<std::string>(); }},
    {"requested_url", "str", "",
     [](const PageReport& r, const FieldContext& c) {
       return ordered_json(address(r.requested_url, c));
     },
     [](const json& v, PageReport& r) { r.requested_url = v.get<std::string>(); }},
    {"image_status", "{...}", "",
     [](const PageReport& r, const FieldContext& c) {
       ordered_json image = ordered_json::object();
       for (const ReportField& field : IMAGE_STATUS_FIELDS)
         image[field.name] = field.write(r, c);
       return image;
     },
     [](const json& v, PageReport& r) {
       // All the nested names must be present, as at throws for a missing key. Fields read before
       // the throw keep their new values, so a report whose reading failed is only partly filled.
       for (const ReportField& field : IMAGE_STATUS_FIELDS)
         field.read(v.at(field.name), r);
     }},
    {"problems",
     "[{\"code\": str, \"severity\": \"error\" | \"warning\" | \"notice\", \"message\": str,\n"
     "                 \"new\": bool (only with --baseline)}, ...]",
     "",
     [](const PageReport& r, const FieldContext& c) {
       ordered_json problems = ordered_json::array();
       for (std::size_t i = 0; i < r.problems.size(); ++i) {
         const Problem& problem = r.problems[i];
         problems.push_back({{"code", problem.code},
                             {"severity", severity_name(problem.severity())},
                             {"message", problem.message}});
         // Without a baseline the key is left out altogether. A problem past the end of the flags
         // counts as new: three problems with the flags false, true are written as false, true,
         // true.
         if (c.fresh)
           problems.back()["new"] = i >= c.fresh->size() || (*c.fresh)[i];
       }
       return problems;
     },
     [](const json& v, PageReport& r) {
       // The old list is dropped first so that reading into a used report does not append to it.
       // Only code and message are taken: severity is asked of the Problem when written, and new
       // comes from the context.
       r.problems.clear();
       for (const json& problem : v)
         r.problems.push_back(
             {problem.at("code").get<std::string>(), problem.at("message").get<std::string>()});
     }},
    {"error", "str | null", "why the page could not be fetched",
     [](const PageReport& r, const FieldContext&) {
       return r.fetch_error ? ordered_json(*r.fetch_error) : ordered_json(nullptr);
     },
     [](const json& v, PageReport& r) {
       r.fetch_error = v.is_null() ? std::nullopt : std::optional(v.get<std::string>());
     }},
    {"card", "str | null", "the PNG written for this address",
     [](const PageReport&, const FieldContext& c) {
       // Two things can be absent: the pointer, when the caller passes no card, and the optional
       // it points to. The path lives in the context and not in the report, hence the null reader
       // below, which callers must test for before calling.
       return c.card != nullptr && *c.card ? ordered_json(**c.card) : ordered_json(nullptr);
     },
     nullptr},
    {"status", "int | null", "the final HTTP status; null when no response came",
     [](const PageReport& r, const FieldContext&) {
       // Zero stands for no response in the report, and number_of turns the null back into zero.
       return r.page.status != 0 ? ordered_json(r.page.status) : ordered_json(nullptr);
     },
     [](const json& v, PageReport& r) { r.page.status = number_of<long>(v); }},
    {"final_url", "str | null", "",
     [](const PageReport& r, const FieldContext& c) {
       return text_or_null(address(r.page.final_url, c));
     },
     [](const json& v, PageReport& r) { r.page.final_url = text_of(v); }},
    {"redirects", "[{\"url\": str, \"status\": int}, ...]", "each hop followed, in order",
     [](const PageReport& r, const FieldContext& c) {
       ordered_json redirects = ordered_json::array();
       for (const preview::RedirectHop& hop : r.page.redirects)
         redirects.push_back({{"url", address(hop.url, c)}, {"status", hop.status}});
       return redirects;
     },
     [](const json& v, PageReport& r) {
       r.page.redirects.clear();
       for (const json& hop : v)
         r.page.redirects.push_back(
             {hop.at("url").get<std::string>(), hop.at("status").get<long>()});
     }},
    {"elapsed_ms", "int", "the page fetch",
     [](const PageReport& r, const FieldContext&) { return ordered_json(r.page.elapsed_ms); },
     [](const json& v, PageReport& r) { r.page.elapsed_ms = v.get<long long>(); }},
    {"attempts", "int", "tries at the page fetch: 1 when the first answered",
     [](const PageReport& r, const FieldContext&) { return ordered_json(r.attempts); },
     [](const json& v, PageReport& r) { r.attempts = v.get<int>(); }},
    {"content_type", "str | null", "",
     [](const PageReport& r, const FieldContext&) { return text_or_null(r.page.content_type); },
     [](const json& v, PageReport& r) { r.page.content_type = text_of(v); }},
    {"charset", "{\"name\": str, \"source\": \"header\" | \"bom\" | \"meta\" | \"default\"} | null",
     "",
     [](const PageReport& r, const FieldContext&) {
       // The name decides for both: with no charset the whole value is null and any source is left
       // out, and the reader then clears the two together.
       return r.charset.empty() ? ordered_json(nullptr)
                                : ordered_json{{"name", r.charset}, {"source", r.charset_source}};
     },
     [](const json& v, PageReport& r) {
       r.charset = v.is_null() ? std::string() : v.at("name").get<std::string>();
       r.charset_source = v.is_null() ? std::string() : v.at("source").get<std::string>();
     }},
}};

// The decoders' format names for --help: "png, jpeg, gif, ...".
std::string format_names() {
  std::string out;
  for (const preview::ImageFormat& format : preview::image_formats())
    out += (out.empty() ? "" : ", ") + std::string(format.name);
  return out;
}

// The schema's lines for fields, each "name": shape, with its note in parentheses after it,
// the notes of one block in one column where the lines allow it.
void schema_block(std::string& out, const std::string& first_indent, const std::string& indent,
                  std::span<const ReportField> fields, const char* close) {
  // Lines too long for this column do not push the notes of the others to the right. In the
  // image_status block "format" is 27 characters long and sets the column to 29, while "state", at
  // 44, is passed over.
  constexpr std::size_t MAX_NOTE_AT = 32;
  std::vector<std::string> lines;
  std::size_t note_at = 0;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    std::string line = (i == 0 ? first_indent : indent) + "\"" + fields[i].name +
                       "\": " + fields[i].shape + (i + 1 == fields.size() ? close : ",");
    // A shape may hold a line break, as that of problems does, so the column counts from the last
    // one. With no break rfind gives npos, and adding 1 wraps it to 0, which leaves the whole
    // length.
    const std::size_t column = line.size() - (line.rfind('\n') + 1);
    if (*fields[i].note != '\0' && column + 2 <= MAX_NOTE_AT)
      note_at = std::max(note_at, column + 2);
    lines.push_back(std::move(line));
  }
  for (std::size_t i = 0; i < fields.size(); ++i) {
    std::string note = fields[i].note;
    // The table is built at compile time and the names come from a call, so the note holds a
    // placeholder until here. It must be the whole note, as no search is made inside longer text.
    if (note == "{FORMATS}")
      note = format_names();
    std::string& line = lines[i];
    if (!note.empty()) {
      const std::size_t column = line.size() - (line.rfind('\n') + 1);
      // A line that reaches past the common column gets two spaces before its note. With the
      // column at 29, "width" ends at 26 and gets three, "state" ends at 44 and gets two.
      line += std::string(column + 2 > note_at ? 2 : note_at - column, ' ') + "(" + note + ")";
    }
    out += line + "\n";
  }
}

}  // namespace

std::span<const ReportField> report_fields() {
  return REPORT_FIELDS;
}

std::span<const ReportField> image_status_fields() {
  return IMAGE_STATUS_FIELDS;
}

const ReportField& report_field(std::string_view name) {
  for (const ReportField& field : REPORT_FIELDS)
    if (name == field.name)
      return field;
  // A logic_error, since the names asked for are expected to be fixed in the code and not to come
  // from input.
  throw std::logic_error("not a field of the report: " + std::string(name));
}

ordered_json report_object(const PageReport& report, const FieldContext& context) {
  ordered_json out = ordered_json::object();
  // ordered_json keeps the order of insertion, where plain json would sort the names.
  for (const ReportField& field : REPORT_FIELDS)
    out[field.name] = field.write(report, context);
  return out;
}

std::string report_schema() {
  std::string out;
  // The entry has to exist: if it were missing, at would be the table's size and the subspan after
  // it would start out of range.
  const auto image_status =
      std::find_if(REPORT_FIELDS.begin(), REPORT_FIELDS.end(),
                   [](const ReportField& f) { return std::string_view(f.name) == "image_status"; });
  const std::span<const ReportField> fields(REPORT_FIELDS);
  const auto at = static_cast<std::size_t>(image_status - REPORT_FIELDS.begin());
  // The first line's indent carries the opening brace of the whole object, and this block ends
  // with a comma because image_status follows.
  schema_block(out, "  {", "   ", fields.subspan(0, at), ",");
  out += "   \"image_status\": {\n";
  // Its lines are laid out from the nested table, so the shape "{...}" in the entry itself is not
  // printed. The closing text ends both the last field's line and the nested object.
  schema_block(out, "      ", "      ", IMAGE_STATUS_FIELDS, "},");
  schema_block(out, "   ", "   ", fields.subspan(at + 1), "}");
  return out;
}

}  // namespace check
