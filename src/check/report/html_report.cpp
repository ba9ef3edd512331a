/*
 * Builds the report as strings meant to be joined in order: html_head once, html_section for each
 * address, html_tail last. The head leaves body and main open, each section closes what it opens,
 * and the tail closes the rest, so sections can be written as they come. The parts depend on each
 * other through names and bytes: ids and classes in the markup must match the selectors of the
 * stylesheet, and the policy in the head holds hashes of the style and script, so both must be
 * emitted exactly as they were hashed.
 */
#include "check/report/html_report.h"

#include "look/theme.h"
#include "preview/card/preview_size.h"
#include "text/escape.h"
#include "text/web_address.h"

#include <QByteArray>
#include <QCryptographicHash>

#include <cstdio>

namespace check {

namespace {

// Filters by the worst severity of a page are pure CSS (they work without script); the search
// is the only script, and the page reads fine without it.
constexpr std::string_view SCRIPT = R"(
(function () {
  var search = document.getElementById('search');
  var pages = document.querySelectorAll('section.page');
  search.disabled = false;
  search.addEventListener('input', function () {
    var words = search.value.toLowerCase().split(/\s+/).filter(Boolean);
    for (var i = 0; i < pages.length; i++) {
      var text = pages[i].textContent.toLowerCase();
      var hit = words.every(function (w) { return text.indexOf(w) >= 0; });
      pages[i].hidden = !hit;
    }
  });
})();
)";

// Returns the whole stylesheet. The look functions are asked with the flag turned round, and only
// the variables in :root depend on the theme.
std::string style(bool light) {
  const look::ThemeColours colours = look::theme_colours(!light);
  const look::ThemeExtras extras = look::theme_extras(!light);
  std::string css = ":root{--bg:" + colours.bg + ";--fg:" + colours.fg +
                    ";--link:" + colours.link_color + ";--title:" + colours.title_color +
                    ";--border:" + extras.card_border + ";--muted:" + extras.address_text + "}";
  // The ~ selectors at the end reach only later siblings, so the checkboxes must stand before both
  // the filter bar and main, under the same parent. The [hidden] rule is marked !important so that
  // no display value set elsewhere can show a page that the search has hidden. Sections out of
  // view are not laid out; 420px is the height assumed for one until it has been drawn.
  css += R"(
body{background:var(--bg);color:var(--fg);font:15px/1.45 system-ui,sans-serif;margin:0 auto;
max-width:1100px;padding:16px}
h1{font-size:22px;margin:0 0 8px}
a{color:var(--link)}
.summary{display:flex;gap:12px;flex-wrap:wrap;margin:8px 0 12px}
.summary span{border:1px solid var(--border);border-radius:6px;padding:6px 12px}
.filters{position:sticky;top:0;background:var(--bg);padding:8px 0;border-bottom:1px solid var(--border);
display:flex;gap:16px;flex-wrap:wrap;align-items:center;z-index:1}
.filters input[type=search]{flex:1;min-width:200px;padding:6px;background:var(--bg);color:var(--fg);
border:1px solid var(--border);border-radius:4px}
section.page{border:1px solid var(--border);border-radius:8px;margin:14px 0;padding:12px;
content-visibility:auto;contain-intrinsic-size:auto 420px}
section.page h2{font-size:16px;margin:0 0 8px;overflow-wrap:anywhere;font-weight:600}
.n{color:var(--muted);margin-right:6px}
.row{display:flex;gap:16px;flex-wrap:wrap}
.row img{display:block;width:400px;height:auto;border:1px solid var(--border);background:var(--border)}
dl{display:grid;grid-template-columns:auto 1fr;gap:2px 12px;margin:0;min-width:260px;flex:1}
dt{color:var(--muted)}dd{margin:0;overflow-wrap:anywhere}
ul.problems{margin:8px 0 0;padding:0;list-style:none}
ul.problems li{margin:3px 0;overflow-wrap:anywhere}
.sev{display:inline-block;min-width:62px;text-align:center;border-radius:4px;padding:0 6px;
margin-right:6px;font-size:12px;font-weight:700;color:#fff}
.sev.error{background:#B00020}.sev.warning{background:#B36200}.sev.notice{background:#3A5A99}
.sev.fine{background:#2E7D32}
.known{opacity:.6}
.summary .error{border-left:5px solid #B00020}.summary .warning{border-left:5px solid #B36200}
.summary .notice{border-left:5px solid #3A5A99}
section.worst-error{border-left:5px solid #B00020}section.worst-warning{border-left:5px solid #B36200}
section.worst-notice{border-left:5px solid #3A5A99}section.worst-fine{border-left:5px solid #2E7D32}
code{font-family:ui-monospace,monospace;font-size:13px}
[hidden]{display:none!important}
.toggle{position:absolute;opacity:0;width:1px;height:1px}
.filters label{cursor:pointer;border:1px solid var(--border);border-radius:12px;padding:2px 10px;
user-select:none}
.filters label:hover{border-color:var(--fg)}
#show-error:not(:checked)~.filters label[for=show-error],
#show-warning:not(:checked)~.filters label[for=show-warning],
#show-notice:not(:checked)~.filters label[for=show-notice],
#show-fine:not(:checked)~.filters label[for=show-fine]{opacity:.45;text-decoration:line-through}
#show-error:not(:checked)~main .worst-error,#show-warning:not(:checked)~main .worst-warning,
#show-notice:not(:checked)~main .worst-notice,#show-fine:not(:checked)~main .worst-fine{display:none}
)";
  return css;
}

// The report's own icon, inside it: a browser that opens it asks no server for /favicon.ico.
// A card: a picture over two lines of text.
const std::string ICON =
    "data:image/svg+xml," + text::url_path(
                                "<svg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 16 16'>"
                                "<rect width='16' height='16' rx='3' fill='#1877F2'/>"
                                "<rect x='3' y='3' width='10' height='6' rx='1' fill='#fff'/>"
                                "<rect x='3' y='10.5' width='10' height='1.5' fill='#fff'/>"
                                "<rect x='3' y='13' width='6' height='1' fill='#fff'/></svg>");

// Gives a content security policy source for an inline block: the base64 SHA-256 of its text, in
// the single quotes the policy syntax requires. The browser hashes everything between the tags, so
// even one added line break there would make it refuse the block.
std::string hash_source(std::string_view text) {
  const QByteArray digest = QCryptographicHash::hash(
      QByteArray(text.data(), static_cast<qsizetype>(text.size())), QCryptographicHash::Sha256);
  return "'sha256-" + digest.toBase64().toStdString() + "'";
}

std::string number(std::size_t n) {
  return std::to_string(n);
}

// The link to a page, only for an http or https address (never javascript: or data:).
std::string address_html(const std::string& address) {
  // The password is masked before the text is escaped, and the link target below uses this same
  // text, so a masked address is also what a click opens; the password reaches neither the page
  // nor its source.
  const std::string shown = text::html_text(text::without_password(address));
  if (!text::is_web_address(address))
    return shown;
  return "<a href=\"" + shown + "\" rel=\"noreferrer noopener\">" + shown + "</a>";
}

// "page" or "pages" after a count.
std::string plural(std::size_t n, const std::string& one) {
  // Zero takes the plural: "0 pages", "1 page", "2 pages".
  return n == 1 ? one : one + "s";
}

}  // namespace

std::string html_head(const RunTotals& totals, bool light) {
  // Kept in one variable because the policy hashes it and the style element repeats it; the two
  // must be the same bytes.
  const std::string css = style(light);
  // With a baseline the counts read "3 new errors" rather than "3 errors".
  const std::string fresh = totals.baseline ? "new " : "";
  // The policy starts from nothing allowed and then admits pictures from the report's own origin,
  // from files and from data: addresses, which the cards and the icon need, plus the one style and
  // the one script by hash. An inline style attribute or event handler added to the markup would
  // therefore be blocked.
  std::string out =
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; img-src 'self' "
      "file: data:; style-src " +
      hash_source(css) + "; script-src " + hash_source(SCRIPT) +
      "; base-uri 'none'; form-action 'none'\">\n"
      "<meta name=\"viewport\" content=\"width=device-width\">\n"
      "<meta name=\"referrer\" content=\"no-referrer\">\n"
      "<link rel=\"icon\" href=\"" +
      ICON +
      "\">\n"
      "<title>Link previews: " +
      text::html_text(summary_sentence(totals)) + "</title>\n<style>" + css +
      "</style>\n</head>\n<body>\n<h1>Link previews</h1>\n<p id=\"summary-text\">" +
      text::html_text(summary_sentence(totals)) +
      "</p>\n<div class=\"summary\">"
      "<span><b>" +
      number(totals.pages) + "</b> " + plural(totals.pages, "page") +
      "</span>"
      "<span class=\"error\"><b>" +
      number(totals.errors) + "</b> " + fresh + plural(totals.errors, "error") +
      "</span>"
      "<span class=\"warning\"><b>" +
      number(totals.warnings) + "</b> " + fresh + plural(totals.warnings, "warning") +
      "</span>"
      "<span class=\"notice\"><b>" +
      number(totals.notices) + "</b> " + fresh + plural(totals.notices, "notice") + "</span>";
  if (totals.baseline)
    out += "<span><b>" + number(totals.fixed) + "</b> fixed since the baseline</span>";
  // The severity filters are checkboxes before the list, so that plain sibling selectors hide
  // pages without script (a :has() rule made the browser restyle everything as rows arrived).
  out += "</div>\n";
  // These words become the ids show-error and so on, which the stylesheet spells out, and they
  // pair with the worst- classes that html_section writes. A changed or added word needs its
  // selectors changed too.
  const char* severities[] = {"error", "warning", "notice", "fine"};
  // Each box starts checked, so every page shows until the reader clears one. The boxes are made
  // invisible by the toggle class rather than by display:none, which keeps them reachable by
  // keyboard.
  for (const char* severity : severities)
    out += std::string("<input type=\"checkbox\" class=\"toggle\" id=\"show-") + severity +
           "\" checked>";
  // A label's for attribute names its checkbox, so a click here switches a box that stands outside
  // the bar.
  out += "\n<div class=\"filters\" id=\"filters\">Show pages whose worst is";
  for (const char* severity : severities)
    out += std::string("<label for=\"show-") + severity + "\" class=\"sev-filter\">" + severity +
           "</label>";
  // The search field starts disabled and the script enables it, so without script nobody types
  // into a dead field. Search and filters work independently: a page shows only when its severity
  // box is checked and its text contains every word typed. The main element opened here is closed
  // by html_tail.
  out +=
      "<input type=\"search\" id=\"search\" disabled placeholder=\"Search addresses, titles, "
      "problems\" aria-label=\"Search\"></div>\n<main>\n";
  return out;
}

std::string html_section(std::size_t index, const PageReport& report,
                         const std::optional<std::string>& card, const Fresh& fresh,
                         int card_height) {
  // Only fresh problems count towards the class that colours and filters the page, so one whose
  // problems are all in the baseline stays "fine" although they are still listed below. A lower
  // rank is worse; starting at 3 lets any rank from 0 to 2 take over.
  std::string worst = "fine";
  int worst_rank = 3;
  for (std::size_t i = 0; i < report.problems.size(); ++i) {
    const int rank = static_cast<int>(report.problems[i].severity());
    if (is_fresh(fresh, i) && rank < worst_rank) {
      worst_rank = rank;
      worst = severity_name(report.problems[i].severity());
    }
  }
  const FetchFacts& page = report.page;
  // Numbers start at 1 for the reader: index 0 becomes the id page-1 and the heading number 1.
  std::string out = "<section class=\"page worst-" + worst + "\" id=\"page-" + number(index + 1) +
                    "\">\n<h2><span class=\"n\">" + number(index + 1) + "</span>" +
                    address_html(report.requested_url) + "</h2>\n<div class=\"row\">";
  // A path is no URL: # ? % and spaces in a file name must not end or change it.
  const std::string card_url = card ? text::html_text(text::url_path(*card)) : std::string();
  // The stylesheet fixes the width at 400px and leaves the height automatic, so the two attributes
  // serve as a ratio from which the browser reserves room before a lazy picture arrives. Without a
  // known height the attribute is left out, since a false one would reserve the wrong space.
  if (card)
    out += "<a href=\"" + card_url + "\"><img src=\"" + card_url + "\" loading=\"lazy\" width=\"" +
           number(preview::PREVIEW_WIDTH) + "\"" +
           (card_height > 0 ? " height=\"" + number(static_cast<std::size_t>(card_height)) + "\""
                            : std::string()) +
           " alt=\"The preview card\"></a>";
  out += "<dl>";
  // The value goes into the page as it is, so a caller must escape any text first; numbers need no
  // escaping.
  const auto fact = [&out](const char* name, const std::string& value_html) {
    out += std::string("<dt>") + name + "</dt><dd>" + value_html + "</dd>";
  };
  // A status of 0 gets no row.
  if (page.status != 0)
    fact("status", number(static_cast<std::size_t>(page.status)));
  // One row for each hop, in the order of the list, with the status before the address. Passwords
  // are masked here as well, since a redirect can carry one of its own.
  for (const preview::RedirectHop& hop : page.redirects)
    fact("redirect", number(static_cast<std::size_t>(hop.status)) + " " +
                         text::html_text(text::without_password(hop.url)));
  if (!page.final_url.empty())
    fact("final address", text::html_text(text::without_password(page.final_url)));
  if (report.fetch_error)
    fact("error", text::html_text(*report.fetch_error));
  // Written in every case, so the list is never empty even for a page that could not be fetched.
  fact("time", number(static_cast<std::size_t>(page.elapsed_ms)) + " ms");
  if (!page.content_type.empty())
    fact("content type", text::html_text(page.content_type));
  if (!report.charset.empty())
    fact("charset", text::html_text(report.charset) + " (from " +
                        text::html_text(report.charset_source) + ")");
  // After a failed fetch the title, description and image rows are dropped, and the error row
  // above stands in their place. Otherwise title and description appear even when empty, which
  // shows the reader that they are.
  if (!report.fetch_error) {
    fact("title", text::html_text(report.meta.title));
    fact("description", text::html_text(report.meta.description));
    // An image in any state other than loaded or failed gets no row.
    if (report.image.state == ImageStatus::State::loaded)
      fact("image", number(static_cast<std::size_t>(report.image.width)) + "×" +
                        number(static_cast<std::size_t>(report.image.height)) + ", " +
                        number(report.image.bytes) + " bytes, " +
                        text::html_text(report.image.format));
    else if (report.image.state == ImageStatus::State::failed)
      fact("image", "failed: " + text::html_text(report.image.error));
  }
  out += "</dl></div>\n<ul class=\"problems\">";
  // Depends on the list itself, not on freshness: a page with only known problems does not claim
  // to have none.
  if (report.problems.empty())
    out += "<li><span class=\"sev fine\">fine</span>no problems</li>";
  // Known problems stay in the list, dimmed and marked in words, so the indices of fresh must
  // match those of report.problems.
  for (std::size_t i = 0; i < report.problems.size(); ++i) {
    const Problem& problem = report.problems[i];
    const char* severity = severity_name(problem.severity());
    out += std::string("<li") + (is_fresh(fresh, i) ? "" : " class=\"known\"") +
           "><span class=\"sev " + severity + "\">" + severity + "</span><code>" +
           text::html_text(problem.code) + "</code> " + text::html_text(problem.message) +
           (is_fresh(fresh, i) ? "" : " (already in the baseline)") + "</li>";
  }
  out += "</ul>\n</section>\n";
  return out;
}

// The script comes after the last section because it collects the sections once, as it runs; any
// that followed it would not be searched. SCRIPT is written with nothing added around it, as its
// hash in the head requires.
std::string html_tail() {
  return "</main>\n<script>" + std::string(SCRIPT) + "</script>\n</body>\n</html>\n";
}

}  // namespace check
