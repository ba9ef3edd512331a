#pragma once
// Judging a page's link preview the way the social network will see it: the same fetch and
// extraction as the window, the same image path, and rules for what degrades the preview.

#include "check/judge/problems.h"
#include "preview/html/charset.h"
#include "preview/html/page_meta.h"
#include "preview/net/fetch_limits.h"
#include "preview/net/http_client.h"
#include "preview/net/retry.h"

#include <QImage>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace check {

struct Problem {
  std::string code;
  std::string message;  // one sentence for people

  Severity severity() const { return severity_of(code); }
  bool operator==(const Problem&) const = default;
};

// What of a request shaped its answer besides the address: the User-Agent and the caller's
// headers sent with it. A kept answer is reused only for a request of the same shape.
struct RequestShape {
  std::string user_agent;
  std::vector<std::string> headers;  // "Name: value", those sent to the address's host

  bool operator==(const RequestShape&) const = default;
};

// The shape of a request for url made with options (the headers go to their host only).
RequestShape request_shape(const std::string& url, const preview::FetchOptions& options);

// The value a request of that shape sends for header name (any case); "" when it sends none.
std::string header_value(const RequestShape& shape, std::string_view name);

// How an HTTP response was reached: what a site owner checks first.
struct FetchFacts {
  long status = 0;  // final HTTP status; 0 when no response came
  std::string final_url;
  std::vector<preview::RedirectHop> redirects;
  long long elapsed_ms = 0;
  std::string content_type;
  // Validators of the answer the report was read from ("" when not sent); braced so that the
  // facts can still be listed without them.
  std::string etag{};
  std::string last_modified{};
  bool revalidated = false;  // the server answered 304: the report is the stored one's
  std::string vary{};        // the answer's Vary header
  RequestShape request{};    // what was sent for it
};

// What became of the page's og:image.
struct ImageStatus {
  enum class State {
    none,    // no og:image, or the page itself failed
    loaded,  // fetched and decoded as the window does
    failed,  // not fetched (not absolute) or the fetch or decode failed
  };
  State state = State::none;
  int width = 0;  // of the source image, when loaded
  int height = 0;
  std::size_t bytes = 0;  // body bytes as received (content codings undone), when loaded
  std::string error;      // why it failed, when failed
  std::string final_url;  // where the image was found, once fetched
  std::string content_type;
  std::string format;  // "png", "jpeg", ... recognised from the bytes, when loaded
  std::string etag{};  // validators of the answer the facts were read from, once fetched
  std::string last_modified{};
  bool revalidated = false;  // the server answered 304: the facts are the stored ones
  // How long the body took to arrive when it was last downloaded whole (a 304 says nothing of
  // that, so a revalidated image keeps the stored time).
  long long elapsed_ms = 0;
  std::string vary{};
  RequestShape request{};

  bool operator==(const ImageStatus&) const = default;
};

// The image state as the JSON report names it: "loaded", "failed" or "none".
const char* state_name(ImageStatus::State state);

// What the rules read from a page's body besides its record. With the record and the fetch facts
// it is all that judging a page needs, so a page that has not changed is judged without its body.
struct BodyFacts {
  std::vector<std::string> og_names;  // og:* properties in order of first appearance
  bool declares_title = false;
  std::string og_title;  // content of the last og:title: that one wins, as in the extraction
  int image_count = 0;   // og:image elements
  bool declares_url = false;
  bool has_description = false;   // a non-blank og:description
  std::vector<std::string> late;  // og:* names only found past CRAWLED_BYTES
  // The contents of the last og:image:width, og:image:height and og:image:secure_url, as written.
  std::string declared_width{};
  std::string declared_height{};
  std::string secure_url{};

  bool operator==(const BodyFacts&) const = default;
};

// The record and body facts of a page body, read in one pass: decoded once and tokenized once,
// each og:* name placed by where its first element ends, against the first `crawled` bytes.
struct BodyRead {
  preview::PageMeta meta;
  BodyFacts facts;
  preview::CharsetUsed charset;
};
BodyRead read_body(std::string_view body, std::string_view content_type,
                   const std::string& requested_url, std::size_t crawled = CRAWLED_BYTES);

// What the fetch of the declared og:url answered.
struct DeclaredAddressAnswer {
  enum class Outcome {
    not_asked,   // not an address, or the page fetch already proved it
    answered,    // answered without a redirect
    redirected,  // redirected: status and address
    failed,      // failed: error
  };
  Outcome outcome = Outcome::not_asked;
  long status = 0;
  std::string location;
  std::string error;

  bool operator==(const DeclaredAddressAnswer&) const = default;
};

// Everything the rules read about one page, as its fetches gathered it.
struct PageFacts {
  std::string requested_url;
  std::optional<std::string> fetch_error;  // set when the page could not be fetched
  preview::PageMeta meta;                  // empty fields when the fetch failed
  FetchFacts page;                         // status and final_url also when the status failed
  std::string charset;                     // the encoding the page was read in
  std::string charset_source;              // "header", "bom", "meta" or "default"
  ImageStatus image;
  BodyFacts body;                     // empty when the fetch failed
  DeclaredAddressAnswer og_url = {};  // what the declared og:url answered
};

// The rules: the problems of a page, from its facts alone (no fetch, no input or output), in the
// order of PROBLEM_KINDS. A page read now and one whose kept answer the server confirmed are
// judged by this same function.
std::vector<Problem> judge(const PageFacts& facts);

// One page's facts with what a run adds: its place, the tries it took and its problems.
struct PageReport : PageFacts {
  std::size_t index = 0;          // the address's place in the run's whole list, from 1
  int attempts = 0;               // tries at the page fetch (1: the first answered)
  std::vector<Problem> problems;  // judge(*this)
};

// Answers of earlier runs that a check may revalidate instead of downloading again (--cache).
// Called from worker threads at once.
class Recall {
 public:
  virtual ~Recall() = default;
  // The report last judged from the page's body (its problems aside), with the validators of
  // that answer, when it was asked for with a request of this shape; nullopt when none is kept,
  // it is too old, or its Vary names a header the request now sends otherwise.
  virtual std::optional<PageReport> page(const std::string& url,
                                         const RequestShape& request) const = 0;
  // The same for an image: its facts and validators.
  virtual std::optional<ImageStatus> image(const std::string& url,
                                           const RequestShape& request) const = 0;
};

// Fetches and judges one page; never throws for network or content failures (they are
// reported in the result), only Cancelled once options.cancel is raised. options bound the page
// fetch; the image gets the image body limit, and options.headers go to options.header_hosts only.
// Each fetch is tried again as retry allows.
// When card_image is given, it receives the og:image from the same one fetch, resampled to the
// card's PREVIEW_WIDTH x PREVIEW_HEIGHT (Format_RGB888), or a null image. The page, its image
// and its og:url all go through fetch; the runner's keeps to a number of connections per host.
// With recall, the page, its image and its og:url are requested conditionally when an earlier
// answer is kept for a request of the same shape, the validators going only to the address that
// answer came from, and a 304 reuses what that answer said (the image is fetched whole when
// card_image needs its pixels). A 304 to a request that carried no validator is a failure.
// The facts gathered, fresh or kept, are judged by judge().
PageReport check_page(const std::string& url, const preview::FetchOptions& options,
                      const preview::HttpFetch& fetch = preview::http_get,
                      QImage* card_image = nullptr, const preview::RetryPolicy& retry = {},
                      const Recall* recall = nullptr);

}  // namespace check
