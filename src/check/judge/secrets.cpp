#include "check/judge/secrets.h"

#include "text/ascii.h"
#include "text/web_address.h"

#include <QByteArray>

#include <algorithm>
#include <mutex>
#include <utility>

namespace check {

namespace {

// Where needle starts in haystack, each occurrence after the end of the one before (Knuth,
// Morris and Pratt: time linear in both lengths, whatever repeats in them).
std::vector<std::size_t> occurrences(std::string_view haystack, std::string_view needle) {
  std::vector<std::size_t> found;
  if (needle.empty() || needle.size() > haystack.size())
    return found;
  std::vector<std::size_t> border(needle.size(), 0);
  for (std::size_t i = 1, k = 0; i < needle.size(); ++i) {
    while (k > 0 && needle[i] != needle[k])
      k = border[k - 1];
    if (needle[i] == needle[k])
      ++k;
    border[i] = k;
  }
  for (std::size_t i = 0, k = 0; i < haystack.size(); ++i) {
    while (k > 0 && haystack[i] != needle[k])
      k = border[k - 1];
    if (haystack[i] == needle[k])
      ++k;
    if (k == needle.size()) {
      found.push_back(i + 1 - k);
      k = 0;
    }
  }
  return found;
}

// A byte as a form decoder leaves it: '+' and ' ' are one.
char form_byte(char c) {
  return c == '+' ? ' ' : c;
}

// text with the spans [begin, begin + length) replaced by MASK; the spans are in order and apart.
std::string with_masks(std::string_view text,
                       const std::vector<std::pair<std::size_t, std::size_t>>& spans) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  for (const auto& [begin, length] : spans) {
    out.append(text.substr(at, begin - at));
    out.append(MASK);
    at = begin + length;
  }
  out.append(text.substr(at));
  return out;
}

// text with secret masked where it stands as written, then where it stands once escapes are
// decoded and '+' read as a space (so "%2b", "%2B", "+" and a raw byte all match theirs, in any
// mix). The first pass keeps a secret that itself holds "%41" from being missed by the second.
std::string mask_one(std::string_view text, std::string_view secret) {
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  for (const std::size_t at : occurrences(text, secret))
    spans.emplace_back(at, secret.size());
  std::string raw_masked = spans.empty() ? std::string(text) : with_masks(text, spans);

  std::string decoded;
  std::vector<std::size_t> from;  // where each decoded byte starts in raw_masked, and its end
  decoded.reserve(raw_masked.size());
  from.reserve(raw_masked.size() + 1);
  for (std::size_t i = 0; i < raw_masked.size();) {
    from.push_back(i);
    if (raw_masked[i] == '%' && i + 2 < raw_masked.size() &&
        text::ascii::hex_value(raw_masked[i + 1]) >= 0 &&
        text::ascii::hex_value(raw_masked[i + 2]) >= 0) {
      decoded += form_byte(static_cast<char>(text::ascii::hex_value(raw_masked[i + 1]) * 16 +
                                             text::ascii::hex_value(raw_masked[i + 2])));
      i += 3;
    } else {
      decoded += form_byte(raw_masked[i]);
      ++i;
    }
  }
  from.push_back(raw_masked.size());
  std::string wanted(secret);
  std::transform(wanted.begin(), wanted.end(), wanted.begin(), form_byte);
  spans.clear();
  for (const std::size_t at : occurrences(decoded, wanted))
    spans.emplace_back(from[at], from[at + wanted.size()] - from[at]);
  return spans.empty() ? raw_masked : with_masks(raw_masked, spans);
}

// An authentication scheme's name is a token (RFC 9110): "Bearer", "Basic", never
// "session=abc;", the first word of a cookie list.
bool is_token(std::string_view word) {
  return !word.empty() && std::all_of(word.begin(), word.end(), [](char c) {
    return text::ascii::is_alpha(c) || (c >= '0' && c <= '9') ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  });
}

void mask_in(const Secrets& secrets, std::string& text) {
  if (!text.empty())
    text = secrets.masked(text);
}

}  // namespace

void Secrets::add(std::string value) {
  if (value.size() < MIN_SECRET_LENGTH)
    return;
  const std::unique_lock lock(mutex_);
  if (std::find(values_.begin(), values_.end(), value) != values_.end())
    return;
  const auto place = std::find_if(values_.begin(), values_.end(), [&](const std::string& kept) {
    return kept.size() < value.size();
  });
  values_.insert(place, std::move(value));
}

void Secrets::add_header(std::string_view line) {
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos)
    return;
  const std::string_view name = text::ascii::trim(line.substr(0, colon));
  const std::string_view value = text::ascii::trim(line.substr(colon + 1));
  add(std::string(value));
  // "Bearer TOKEN", "Basic dXNlcjpwYXNz", "Token token=...": a page may echo the credentials only.
  const std::size_t space = value.find_first_of(" \t");
  const std::string_view scheme = value.substr(0, space);
  if (space != std::string_view::npos && is_token(scheme)) {
    const std::string_view credentials = text::ascii::trim(value.substr(space));
    add(std::string(credentials));
    if (text::ascii::equals_ignoring_case(scheme, "Basic")) {
      const QByteArray::FromBase64Result decoded = QByteArray::fromBase64Encoding(
          QByteArray(credentials.data(), static_cast<qsizetype>(credentials.size())),
          QByteArray::AbortOnBase64DecodingErrors);
      if (decoded) {
        const std::string pair = decoded.decoded.toStdString();
        add(pair);
        if (const std::size_t separator = pair.find(':'); separator != std::string::npos) {
          add(pair.substr(0, separator));
          add(pair.substr(separator + 1));
        }
      }
    }
  }
  if (text::ascii::equals_ignoring_case(name, "Cookie")) {
    for (std::size_t start = 0; start < value.size();) {
      const std::size_t end = std::min(value.find(';', start), value.size());
      const std::string_view cookie = value.substr(start, end - start);
      if (const std::size_t equals = cookie.find('='); equals != std::string_view::npos)
        add(std::string(text::ascii::trim(cookie.substr(equals + 1))));
      start = end + 1;
    }
  }
}

void Secrets::add_password_of(std::string_view address) {
  const std::string_view password = text::password_of(address);
  if (password.empty())
    return;
  add(std::string(password));
  add(text::percent_decoded(password));
}

std::string Secrets::masked(std::string_view text) const {
  const std::shared_lock lock(mutex_);
  return masked_locked(text);
}

std::string Secrets::masked_locked(std::string_view text) const {
  std::string out(text);
  for (const std::string& secret : values_)
    out = mask_one(out, secret);
  return out;
}

void Secrets::mask(PageReport& report) const {
  {
    const std::shared_lock lock(mutex_);
    if (values_.empty())
      return;
  }
  for (std::string* text :
       {&report.requested_url, &report.meta.title, &report.meta.description, &report.meta.image,
        &report.meta.url, &report.page.final_url, &report.page.content_type, &report.page.etag,
        &report.page.last_modified, &report.charset, &report.charset_source, &report.image.error,
        &report.image.final_url, &report.image.content_type, &report.image.format,
        &report.image.etag, &report.image.last_modified, &report.body.og_title})
    mask_in(*this, *text);
  if (report.fetch_error)
    mask_in(*this, *report.fetch_error);
  for (preview::RedirectHop& hop : report.page.redirects)
    mask_in(*this, hop.url);
  for (std::string& name : report.body.og_names)
    mask_in(*this, name);
  for (std::string& name : report.body.late)
    mask_in(*this, name);
  for (Problem& problem : report.problems)
    mask_in(*this, problem.message);
}

}  // namespace check
