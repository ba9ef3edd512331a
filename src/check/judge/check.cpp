/*
 * Fetches a page, reads its link-preview metadata in one pass over the body, then fetches the
 * image and the address the page declares, and turns all these facts into a list of problems.
 * check_page drives the network part and fills a PageReport; judge works from those facts alone,
 * so fresh and stored answers go through the same rules. With a Recall, requests carry the
 * validators of a kept answer, and a 304 brings back its facts in place of a body. Failures
 * derived from std::exception become text in the report instead of leaving check_page. The order
 * matters: the image and og:url addresses come from the page's body, and judge must run after both
 * have been asked.
 */
#include "check/judge/check.h"

#include "preview/html/charset.h"
#include "preview/html/html_tokenizer.h"
#include "preview/image/image_format.h"
#include "preview/net/http_client.h"
#include "preview/preview_image.h"
#include "preview/scrape.h"
#include "text/ascii.h"
#include "text/unicode_text.h"
#include "text/web_address.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <exception>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace check {

// There is no default case, and none leaves the switch for the final return, so a value outside
// the enumeration also reads "none" and every path returns a string.
const char* state_name(ImageStatus::State state) {
  switch (state) {
    case ImageStatus::State::loaded:
      return "loaded";
    case ImageStatus::State::failed:
      return "failed";
    case ImageStatus::State::none:
      break;
  }
  return "none";
}

RequestShape request_shape(const std::string& url, const preview::FetchOptions& options) {
  RequestShape shape;
  // An empty user agent is recorded as the default one, so a request that names the default
  // explicitly and one that leaves it empty have equal shapes and can share a kept answer.
  shape.user_agent = options.user_agent.empty() ? preview::USER_AGENT : options.user_agent;
  // The same rule as the client's: the caller's headers go only to the hosts it trusts.
  if (options.header_hosts && options.header_hosts->contains(url))
    shape.headers = options.headers;
  return shape;
}

// User-Agent is answered from its own field before the header list is looked at. Other names may
// occur more than once: "Accept-Language: en" and "accept-language: de" give "en, de" for either
// spelling.
std::string header_value(const RequestShape& shape, std::string_view name) {
  name = text::ascii::trim(name);
  if (text::ascii::equals_ignoring_case(name, "User-Agent"))
    return shape.user_agent;
  std::string value;
  for (const std::string& header : shape.headers) {
    // The first colon splits name from value, so "X-Ref: a:b" yields "a:b". An entry without a
    // colon is passed over.
    const std::size_t colon = header.find(':');
    if (colon != std::string::npos &&
        text::ascii::equals_ignoring_case(text::ascii::trim(header.substr(0, colon)), name))
      value.append(value.empty() ? "" : ", ")
          .append(text::ascii::trim(std::string_view(header).substr(colon + 1)));
  }
  return value;
}

namespace {

// Asks only whether the property was present, whatever its content was: an og:image:width of "abc"
// or with no content still counts as declared.
bool declares(const BodyFacts& facts, std::string_view name) {
  return std::find(facts.og_names.begin(), facts.og_names.end(), name) != facts.og_names.end();
}

// What the meta elements of a page declare, matched as the extraction matches them (exact,
// case-sensitive "property" values), each og:* name with where its first element ends.
class OgScanSink final : public preview::html::TokenSink {
 public:
  // Two rules run side by side here. For contents a later element overwrites an earlier one, so
  // the last wins; for names and their positions the first appearance counts and repeats are
  // dropped.
  void on_start_tag(const preview::html::StartTag& tag) override {
    if (tag.name != "meta")
      return;
    const preview::html::Attribute* property = tag.find("property");
    if (property == nullptr || property->value.substr(0, 3) != "og:")
      return;
    const preview::html::Attribute* content = tag.find("content");
    // A missing content attribute reads as empty text, so the element still counts as declared and
    // also wipes the content of an earlier one of the same name.
    const std::string_view value = content != nullptr ? content->value : std::string_view();
    if (property->value == "og:title") {
      facts.declares_title = true;
      facts.og_title.assign(value);
    } else if (property->value == "og:image") {
      ++facts.image_count;
    } else if (property->value == "og:url") {
      facts.declares_url = true;
    } else if (property->value == "og:description") {
      // Assigned, not accumulated: a blank og:description after a filled one turns this back to
      // false.
      facts.has_description = !text::trim(value).empty();
    } else if (property->value == "og:image:width") {
      facts.declared_width.assign(value);
    } else if (property->value == "og:image:height") {
      facts.declared_height.assign(value);
    } else if (property->value == "og:image:secure_url") {
      facts.secure_url.assign(value);
    }
    std::string name(property->value);
    // A name and its end offset are pushed together and only on first sight, which keeps og_names
    // and ends_ the same length; place relies on the shared index.
    if (seen_.insert(name).second) {
      facts.og_names.push_back(std::move(name));
      ends_.push_back(tag.end_offset);
    }
  }

  // The names whose first element ends past `seen` characters of the tokenized text.
  void place(std::size_t seen) {
    // An element ending exactly at the limit still counts as read: with 100 characters seen, an
    // end of 100 is in and 101 is late. Clearing first lets the list be rebuilt for another limit.
    facts.late.clear();
    for (std::size_t i = 0; i < ends_.size(); ++i)
      if (ends_[i] > seen)
        facts.late.push_back(facts.og_names[i]);
  }

  BodyFacts facts;

 private:
  std::set<std::string> seen_;
  std::vector<std::size_t> ends_;
};

// The tokenizer reads CR LF as one character: where text's offset `at` falls in what it reads.
std::size_t tokenized_offset(std::string_view text, std::size_t at) {
  // Counts the CR LF pairs lying wholly before the offset. In "a", CR, LF, "b" the offset 3
  // becomes 2. Offset 2, between CR and LF, stays 2, since the pair is one character to the
  // tokenizer and is then included. The test i + 1 < at also keeps text[i + 1] in range as long as
  // the offset is within the text.
  std::size_t pairs = 0;
  for (std::size_t i = text.find('\r'); i != std::string_view::npos && i + 1 < at;
       i = text.find('\r', i + 1))
    pairs += text[i + 1] == '\n' ? 1 : 0;
  return at - pairs;
}

// The one pass over a fetched page: the extraction's record and the rules' body facts.
BodyRead read_response(const std::string& url, preview::HttpResponse response,
                       std::size_t crawled) {
  // The sink watches the same tokens as the extraction. The lambda stands in for a network fetch
  // and gives away the response it holds, so it has a body to give only once.
  OgScanSink sink;
  preview::ScrapedPage page = preview::scrape_page(
      url, {}, &sink,
      [&response](const std::string&, const preview::FetchOptions&) { return std::move(response); },
      crawled);
  // This has to follow the scrape, because the mark is known only once the text is decoded. The
  // mark counts characters of the raw text while the sink's offsets count tokenized ones, hence
  // the conversion.
  sink.place(tokenized_offset(page.text, page.text_mark));
  return {std::move(page.meta), std::move(sink.facts), std::move(page.charset)};
}

// A 304 answers a conditional request only: to a request that sent no validator, or sent them
// for another address than the one that answered, it is no page at all.
void refuse_unasked_not_modified(const preview::HttpResponse& response,
                                 const preview::FetchOptions& asked) {
  if (response.status != 304)
    return;
  // Either validator is enough, but the address that answered must also be the one they were meant
  // for. If a redirect now leads elsewhere, a 304 from there says nothing about the kept answer.
  const bool validated = (!asked.if_none_match.empty() || !asked.if_modified_since.empty()) &&
                         text::same_page_address(response.effective_url, asked.validators_for);
  if (!validated)
    throw std::runtime_error(
        "The server answered 304 Not Modified to a request that carried no validator.");
}

// The address a kept page's validators belong to: the one that gave the answer, which is the
// address asked for, as asked, unless the answer came after redirects.
std::string validated_address(const std::string& asked, const PageFacts& kept) {
  // The kept report's own final_url is used only after redirects; otherwise the current spelling
  // of the address is taken, so validators_for matches what is about to be requested.
  return kept.page.redirects.empty() ? asked : kept.page.final_url;
}

// Decodes for the facts only when no card is drawn; else for the card, resampled while decoded.
void gather_image(const std::string& address, const preview::FetchOptions& options,
                  const preview::HttpFetch& fetch, ImageStatus& image, QImage* card_image,
                  const Recall* recall) {
  // This test comes before any request, so a relative address or another scheme is reported as
  // failed without touching the network.
  if (!text::is_web_address(address)) {
    image.state = ImageStatus::State::failed;
    image.error = "Not fetched: the address is not an absolute http or https address.";
    return;
  }
  preview::FetchOptions image_options = options;
  // Taken before validators are added, the shape serves both to look up a kept answer and, after a
  // full download, to be stored with the new facts.
  const RequestShape shape = request_shape(address, image_options);
  // The card needs the pixels, which are not kept: then the image comes whole.
  std::optional<ImageStatus> stored;
  // Asking for card pixels leaves stored empty, so no kept validators are added below and the 304
  // branch is not entered.
  if (recall != nullptr && card_image == nullptr)
    stored = recall->image(address, shape);
  try {
    // The window's image path: the image body limit, then decoding by content. The one fetch
    // gives both the facts and, when asked for, the card's pixels.
    if (stored) {
      image_options.if_none_match = stored->etag;
      image_options.if_modified_since = stored->last_modified;
      // Where the kept answer came from; the address itself, as asked, when it answered there.
      image_options.validators_for =
          text::same_page_address(stored->final_url, address) ? address : stored->final_url;
    }
    preview::HttpResponse response = preview::fetch_image(address, image_options, fetch);
    // Checked before the reuse below, so a 304 from an unexpected address throws and ends as a
    // failed image instead of bringing back facts that belong elsewhere.
    refuse_unasked_not_modified(response, image_options);
    if (stored && response.status == 304) {
      // The whole stored status is taken over, download time and request shape included, and only
      // the flag is changed. A kept failure therefore stays a failure, with its error text.
      image = std::move(*stored);
      image.revalidated = true;
      return;
    }
    // These facts are recorded before decoding starts. If decoding throws, the status is failed
    // but still holds the validators, size and type of the body that would not decode, so it can
    // be revalidated later.
    image.final_url = response.effective_url;
    image.content_type = response.content_type;
    image.etag = response.etag;
    image.last_modified = response.last_modified;
    image.vary = response.vary;
    image.request = shape;
    image.elapsed_ms = static_cast<long long>(response.elapsed.count());
    image.bytes = response.body.size();
    image.format = preview::image_format_name(response.body);
    // Rows are resampled as they are decoded, or only probed: the full-size picture is never
    // held, which with many pages in flight would be many large photos at once. The runner's
    // workers already fill the cores, so the filter stays on this thread.
    if (card_image != nullptr) {
      // The decoder reports the source dimensions here, separately from the resampled picture it
      // returns. The rules must judge the source size, not that of the card.
      QSize size;
      *card_image =
          preview::decode_resampled(response.body, preview::PREVIEW_WIDTH, preview::PREVIEW_HEIGHT,
                                    {.cancel = options.cancel, .threads = 1}, &size);
      image.width = size.width();
      image.height = size.height();
    } else {
      const preview::ImageFacts facts =
          preview::probe_image(response.body, {.cancel = options.cancel});
      image.width = facts.width;
      image.height = facts.height;
    }
    // Set last, after all steps that can throw, so loaded implies that the dimensions were read.
    image.state = ImageStatus::State::loaded;
  } catch (const std::exception& e) {
    // A body that would not decode is kept as such: the same bytes fail the same way.
    image.state = ImageStatus::State::failed;
    image.error = e.what();
  }
}

// The network fetches the declared og:url itself; it must answer without a redirect. Skipped when
// the page fetch already proved it. Only redirects and failures matter there, so a kept answer
// for that address makes the request conditional: a 304 proves it as well as a body would.
DeclaredAddressAnswer ask_declared_address(const std::string& declared,
                                           const std::string& requested,
                                           const std::vector<preview::RedirectHop>& page_redirects,
                                           const preview::FetchOptions& options,
                                           const preview::HttpFetch& fetch, const Recall* recall) {
  // The outcome starts as not_asked, which both early returns hand back unchanged; judge reports
  // no problem for it.
  DeclaredAddressAnswer answer;
  if (!text::is_web_address(declared))
    return answer;
  // Both conditions are needed. If the page was reached through redirects, the requested address
  // did not answer directly, so an equal og:url is still asked.
  if (page_redirects.empty() && text::same_page_address(declared, requested))
    return answer;
  try {
    preview::FetchOptions declared_options = options;
    if (recall != nullptr) {
      // The kept answer is looked up under the declared address with the shape a request to it
      // would have, because the caller's headers may go to the page's host and not to this one.
      if (const std::optional<PageReport> kept =
              recall->page(declared, request_shape(declared, options))) {
        declared_options.if_none_match = kept->page.etag;
        declared_options.if_modified_since = kept->page.last_modified;
        declared_options.validators_for = validated_address(declared, *kept);
      }
    }
    const preview::HttpResponse response = fetch(declared, declared_options);
    refuse_unasked_not_modified(response, declared_options);
    // Only the hops count, not the status: a 304 accepted just above, with no redirects, is as
    // good an answer as a 200.
    if (response.redirects.empty()) {
      answer.outcome = DeclaredAddressAnswer::Outcome::answered;
    } else {
      answer.outcome = DeclaredAddressAnswer::Outcome::redirected;
      // The status is that of the first hop and the location is where the chain ended: a 301
      // followed by a 302 is reported as 301 with the last address.
      answer.status = response.redirects.front().status;
      answer.location = response.effective_url;
    }
  } catch (const std::exception& e) {
    answer.outcome = DeclaredAddressAnswer::Outcome::failed;
    answer.error = e.what();
  }
  return answer;
}

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& item : items)
    out += (out.empty() ? "" : ", ") + item;
  return out;
}

// Two decimals, as the messages show ratios: 1200 by 630 is 1.9047..., printed as "1.90". The
// comparison with the limits uses the unrounded value, not this text.
std::string ratio_text(double ratio) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.2f", ratio);
  return buffer;
}

// A declared pixel count: digits only, as the network reads it; nullopt for anything else.
std::optional<int> declared_pixels(std::string_view text) {
  const std::string trimmed = text::trim(text);
  int value = 0;
  // Three ways to fail are told apart from a number: "630px" stops before the end, "99999999999"
  // overflows int and sets ec, and "-5" parses well, so the sign has to be tested separately.
  const auto [end, ec] = std::from_chars(trimmed.data(), trimmed.data() + trimmed.size(), value);
  if (trimmed.empty() || ec != std::errc() || end != trimmed.data() + trimmed.size() ||
      trimmed.front() == '-' || trimmed.front() == '+')
    return std::nullopt;
  return value;
}

// The whole part before the colon is compared, so "https" does not pass as "http", while "HTTP"
// does. An address without a colon has no scheme and matches nothing.
bool scheme_is(std::string_view address, std::string_view scheme) {
  const std::size_t colon = address.find(':');
  return colon != std::string_view::npos &&
         text::ascii::equals_ignoring_case(address.substr(0, colon), scheme);
}

// Called by judge only for a non-blank og:image. The first two checks return early because an
// image that was not loaded has no dimensions to measure; past them, several problems can be added
// for one image.
void judge_image(const PageFacts& facts, std::vector<Problem>& problems) {
  const ImageStatus& image = facts.image;
  const std::string address = text::trim(facts.meta.image);
  if (!text::is_web_address(address)) {
    problems.push_back({RELATIVE_OG_IMAGE, "og:image \"" + text::without_password(address) +
                                               "\" is not an absolute http or https address, "
                                               "so the network cannot fetch it."});
    return;
  }
  if (image.state != ImageStatus::State::loaded) {
    problems.push_back({IMAGE_UNLOADABLE, "The og:image could not be loaded: " + image.error});
    return;
  }
  const std::string size =
      std::to_string(image.width) + "x" + std::to_string(image.height) + " pixels";
  // Either side alone is enough to fall short. The second test is an else branch, so an image
  // below the minimum is not also reported as a small card.
  if (image.width < MIN_IMAGE_SIDE || image.height < MIN_IMAGE_SIDE) {
    problems.push_back({IMAGE_TOO_SMALL, "The image is " + size + ", smaller than the " +
                                             std::to_string(MIN_IMAGE_SIDE) + "x" +
                                             std::to_string(MIN_IMAGE_SIDE) +
                                             " that the network needs for a preview image."});
  } else if (image.width < LARGE_CARD_MIN_WIDTH || image.height < LARGE_CARD_MIN_HEIGHT) {
    problems.push_back({IMAGE_SMALL_CARD, "The image is " + size + ", under " +
                                              std::to_string(LARGE_CARD_MIN_WIDTH) + "x" +
                                              std::to_string(LARGE_CARD_MIN_HEIGHT) +
                                              ", so the feed shows it as a small square beside "
                                              "the text, not across the card."});
  }
  if (image.bytes > NETWORK_MAX_IMAGE_BYTES) {
    problems.push_back({IMAGE_TOO_LARGE, "The image is " + std::to_string(image.bytes) +
                                             " bytes, more than the network's limit of " +
                                             byte_limit_text(NETWORK_MAX_IMAGE_BYTES) + "."});
  }
  // The cast comes before the division: 1200 / 630 in integers would be 1 and lose the fraction
  // the limits are compared with.
  const double ratio = static_cast<double>(image.width) / image.height;
  if (ratio < MIN_ASPECT_RATIO || ratio > MAX_ASPECT_RATIO) {
    problems.push_back(
        {IMAGE_ASPECT_RATIO, "The image's aspect ratio is " + ratio_text(ratio) + ":1 (" + size +
                                 "), far from the card's 1.91:1 (accepted " +
                                 ratio_text(MIN_ASPECT_RATIO) + " to " +
                                 ratio_text(MAX_ASPECT_RATIO) + "), so the card distorts it."});
  }
  // A format name that is not in the table gives no pointer and adds no problem; only a known
  // format marked as not shown is reported.
  const preview::ImageFormat* format = preview::image_format_named(image.format);
  if (format != nullptr && !format->shown_by_network) {
    problems.push_back({IMAGE_FORMAT_UNSUPPORTED,
                        "The image is " + std::string(format->message_name) +
                            ", which the network does not show in link previews (JPEG, PNG, GIF "
                            "and WebP are shown)."});
  }
  // Only the sides declared as numbers are compared; a missing one is its own problem.
  const std::optional<int> width = declared_pixels(facts.body.declared_width);
  const std::optional<int> height = declared_pixels(facts.body.declared_height);
  // Each side is compared only if it parsed, and one difference is enough. With a declared width
  // of 1200, no height and an image of 1000x500, the message reads "1200x?" against "1000x500
  // pixels".
  if ((width && *width != image.width) || (height && *height != image.height)) {
    const auto side = [](const std::optional<int>& v) { return v ? std::to_string(*v) : "?"; };
    problems.push_back(
        {IMAGE_SIZE_MISMATCH, "The page declares the image as " + side(width) + "x" + side(height) +
                                  " (og:image:width x og:image:height), the image is " + size +
                                  ", so the first share is laid out for the wrong size."});
  }
  // For a revalidated image this is the stored time of its last full download, so a quick 304 does
  // not hide a slow image.
  if (image.elapsed_ms > IMAGE_SLOW_MS) {
    problems.push_back({IMAGE_SLOW, "The image took " + seconds_text(image.elapsed_ms) +
                                        " to arrive, more than " + seconds_text(IMAGE_SLOW_MS) +
                                        ": the network may give up and show no picture."});
  }
}

}  // namespace

// Wraps the given bytes as a response with just a body and a content type, so a body already at
// hand takes the same path as a fetched one, with no request made.
BodyRead read_body(std::string_view body, std::string_view content_type,
                   const std::string& requested_url, std::size_t crawled) {
  preview::HttpResponse response;
  response.body.assign(body);
  response.content_type.assign(content_type);
  return read_response(requested_url, std::move(response), crawled);
}

// The checks append in a fixed order that callers see in the result, so a new rule has to go at
// its place in that order. An unreachable page yields that single problem, as the empty facts
// would otherwise set off the missing-tag rules.
std::vector<Problem> judge(const PageFacts& facts) {
  std::vector<Problem> problems;
  if (facts.fetch_error) {
    problems.push_back({PAGE_UNREACHABLE, "The page could not be fetched: " + *facts.fetch_error});
    return problems;
  }
  const BodyFacts& scan = facts.body;
  // The title the window shows may come from <title>; the network's own preview wants og:title.
  if (!scan.declares_title || text::trim(scan.og_title).empty()) {
    problems.push_back(
        {NO_OG_TITLE, std::string(scan.declares_title ? "The page's og:title is empty"
                                                      : "The page declares no og:title") +
                          ", so the preview falls back to its <title> element, or shows none."});
  }

  // Trimmed once and used for the checks below, including the message about several images. It
  // comes from the extraction's record, not from the scan.
  const std::string image_address = text::trim(facts.meta.image);
  if (image_address.empty()) {
    problems.push_back({NO_OG_IMAGE,
                        "The page declares no og:image (or an empty one), so the preview has no "
                        "picture."});
  } else {
    judge_image(facts, problems);
    // One missing side is enough. This is checked even when the image failed to load, since it
    // depends on the page alone.
    if (!declares(scan, "og:image:width") || !declares(scan, "og:image:height")) {
      problems.push_back(
          {MISSING_IMAGE_DIMENSIONS,
           "The page declares no og:image:width and og:image:height, so the first share may "
           "show no image: the network fetches images only after it."});
    }
    // Mixed content: the image of an https page, unless an https secure_url stands in for it.
    const std::string secure = text::trim(scan.secure_url);
    // The page's scheme is taken from where it finally answered, so an http address that redirects
    // to https is held to this rule. The secure_url must be a full web address as well: "https:"
    // alone does not excuse the plain image.
    if (scheme_is(text::trim(facts.page.final_url), "https") && scheme_is(image_address, "http") &&
        !(scheme_is(secure, "https") && text::is_web_address(secure))) {
      problems.push_back({IMAGE_INSECURE, "The page is https but its og:image \"" +
                                              text::without_password(image_address) +
                                              "\" is plain http and no og:image:secure_url on "
                                              "https is declared."});
    }
  }
  // The count includes empty og:image elements, so the address quoted can be blank when the last
  // one was.
  if (scan.image_count > 1) {
    problems.push_back({SEVERAL_OG_IMAGES, "The page declares " + std::to_string(scan.image_count) +
                                               " og:image elements; the card shows the last one, "
                                               "\"" +
                                               text::without_password(image_address) + "\"."});
  }

  if (!scan.late.empty()) {
    problems.push_back(
        {OG_AFTER_CRAWLED_BYTES,
         "OpenGraph tags appear only after the first " + byte_size_text(CRAWLED_BYTES) +
             " of the page, which the network's crawler does not read: " + joined(scan.late) +
             "."});
  }

  const std::string page_address = text::trim(facts.meta.url);
  // A missing og:url and a differing one exclude each other. The comparison is with the address
  // requested, not the one reached, so a page whose og:url names its redirect target is reported
  // too.
  if (!scan.declares_url) {
    problems.push_back({NO_OG_URL,
                        "The page declares no og:url, so the network shares and counts the "
                        "address it was given, whichever spelling that is."});
  } else if (!text::same_page_address(page_address, text::trim(facts.requested_url))) {
    problems.push_back(
        {OG_URL_MISMATCH,
         page_address.empty()
             ? std::string("The page's og:url is empty, so the network has no address to share.")
             : "og:url \"" + text::without_password(page_address) +
                   "\" differs from the requested address, so the network shares and counts "
                   "that address instead."});
  }
  const DeclaredAddressAnswer& declared = facts.og_url;
  // Independent of the mismatch above: an og:url can both differ from the requested address and
  // fail to answer, and then both problems are listed.
  if (declared.outcome == DeclaredAddressAnswer::Outcome::redirected ||
      declared.outcome == DeclaredAddressAnswer::Outcome::failed) {
    const std::string outcome = declared.outcome == DeclaredAddressAnswer::Outcome::failed
                                    ? "fails: " + declared.error
                                    : "redirects (HTTP " + std::to_string(declared.status) +
                                          ") to \"" + text::without_password(declared.location) +
                                          "\"";
    problems.push_back({OG_URL_UNREACHABLE, "og:url \"" + text::without_password(page_address) +
                                                "\" " + outcome +
                                                ", so the network cannot read the page it "
                                                "names."});
  }
  if (!declares(scan, "og:type")) {
    problems.push_back(
        {NO_OG_TYPE, "The page declares no og:type; the network takes it as \"website\"."});
  }
  if (!scan.has_description) {
    problems.push_back({NO_OG_DESCRIPTION,
                        "The page declares no og:description (or an empty one); the network may "
                        "pick text from the page instead."});
  }
  return problems;
}

// The work runs in stages: look up a kept answer, fetch the page, take its facts from the body or
// from the kept report, follow the image and og:url, then judge. The two later fetches are skipped
// when the page itself fails.
PageReport check_page(const std::string& url, const preview::FetchOptions& given,
                      const preview::HttpFetch& given_fetch, QImage* card_image,
                      const preview::RetryPolicy& retry, const Recall* recall) {
  PageReport report;
  report.requested_url = url;
  preview::FetchOptions options = given;
  // The image and og:url requests go through this wrapper and so get the same retries. It holds
  // references to the parameters, so it must not outlive this call. The page fetch bypasses it
  // because it alone reports its attempts.
  const preview::HttpFetch fetch = [&](const std::string& address, const preview::FetchOptions& o) {
    return preview::fetch_with_retries(given_fetch, address, o, retry);
  };
  // Cleared before anything can fail, so a caller reusing one QImage for several pages does not
  // see the previous picture after an early return.
  if (card_image != nullptr)
    *card_image = QImage();
  const RequestShape shape = request_shape(url, options);
  std::optional<PageReport> kept = recall != nullptr ? recall->page(url, shape) : std::nullopt;
  // Used only for failures, where there is no response to give a time; it therefore covers all
  // tries together.
  const auto started = std::chrono::steady_clock::now();
  try {
    preview::FetchOptions page_options = options;
    if (kept) {
      page_options.if_none_match = kept->page.etag;
      page_options.if_modified_since = kept->page.last_modified;
      page_options.validators_for = validated_address(url, *kept);
    }
    preview::HttpResponse response =
        preview::fetch_with_retries(given_fetch, url, page_options, retry, &report.attempts);
    // An unasked 304 throws here and is reported as a fetch error; otherwise its response would go
    // on to be read as a page.
    refuse_unasked_not_modified(response, page_options);
    if (kept && response.status == 304) {
      // Unchanged since the kept answer: its record and body facts stand; how it was reached
      // and how long that took are today's.
      static_cast<PageFacts&>(report) = std::move(static_cast<PageFacts&>(*kept));
      // Only the PageFacts part was moved over, so the attempts just counted stay. The move also
      // brought the address of the kept report, and the one asked for now is put back.
      report.requested_url = url;
      report.page.final_url = response.effective_url;
      report.page.redirects = std::move(response.redirects);
      report.page.elapsed_ms = static_cast<long long>(response.elapsed.count());
      report.page.revalidated = true;
      // The kept image status is dropped because the image is asked for again below, with its own
      // validators; if the page names no image, the state stays none.
      report.image = ImageStatus();
    } else {
      // The values follow the field order of FetchFacts, with false for revalidated, so a field
      // added in the middle shifts them. This must come before the response is moved away in the
      // next statement.
      report.page = {response.status,        response.effective_url,
                     response.redirects,     static_cast<long long>(response.elapsed.count()),
                     response.content_type,  response.etag,
                     response.last_modified, false,
                     response.vary,          shape};
      BodyRead read = read_response(url, std::move(response), CRAWLED_BYTES);
      report.meta = std::move(read.meta);
      report.body = std::move(read.facts);
      report.charset = std::move(read.charset.encoding);
      report.charset_source = std::move(read.charset.source);
    }
  } catch (const std::exception& e) {
    // Only a status failure carries an address and redirects. For other errors these fields keep
    // what they had, which is status 0 when no response was recorded.
    if (const auto* status = dynamic_cast<const preview::HttpStatusError*>(&e)) {
      report.page.status = status->status;
      report.page.final_url = status->final_url;
      report.page.redirects = status->redirects;
    }
    report.page.elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now() - started)
                                 .count();
    report.fetch_error = e.what();
    report.problems = judge(report);
    return report;
  }
  // The facts the body points to: its image and its declared address.
  const std::string image_address = text::trim(report.meta.image);
  if (!image_address.empty())
    gather_image(image_address, options, fetch, report.image, card_image, recall);
  if (report.body.declares_url)
    report.og_url = ask_declared_address(text::trim(report.meta.url), text::trim(url),
                                         report.page.redirects, options, fetch, recall);
  // Judged last, once the image and og:url results are in the report; a rule run earlier would see
  // their initial states.
  report.problems = judge(report);
  return report;
}

}  // namespace check
