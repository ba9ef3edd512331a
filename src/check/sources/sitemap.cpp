#include "check/sources/sitemap.h"

#include "base/cancelled.h"
#include "check/sources/address_set.h"
#include "text/unicode_text.h"
#include "text/web_address.h"

#include <QByteArray>
#include <QLatin1StringView>
#include <QXmlStreamReader>

#include <zlib.h>

#include <algorithm>
#include <exception>
#include <stdexcept>

namespace check {

namespace {

// The protocol's namespace, its https spelling that generators often write, and the one Google
// used before sitemaps.org, which old generators still declare.
constexpr QLatin1StringView SITEMAP_NAMESPACES[] = {
    QLatin1StringView("http://www.sitemaps.org/schemas/sitemap/0.9"),
    QLatin1StringView("https://www.sitemaps.org/schemas/sitemap/0.9"),
    QLatin1StringView("http://www.google.com/schemas/sitemap/0.84"),
};

// Bytes handed to the XML reader at a time: its buffers stay this small however large the file.
constexpr std::size_t CHUNK_BYTES = 64 * 1024;

// An error that already names the sitemap it concerns and passes the index's reader unchanged.
class SitemapError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The element the reader is on is `name` of the sitemap protocol: in one of its namespaces, or in
// none when the file declares none.
bool is_sitemap_element(const QXmlStreamReader& xml, QLatin1StringView name) {
  if (xml.name() != name)
    return false;
  const QStringView uri = xml.namespaceUri();
  return uri.isEmpty() || std::any_of(std::begin(SITEMAP_NAMESPACES), std::end(SITEMAP_NAMESPACES),
                                      [&](QLatin1StringView known) { return uri == known; });
}

// Reads one file's XML as its bytes arrive, keeping only the <loc> children of entries.
class Parser {
 public:
  explicit Parser(const SitemapLocation& on_location) : on_location_(on_location) {}

  // False once the rest of the file would not be read anyway (a fault, or the document ended).
  bool wants_more() const { return fault_.empty() && !ended_; }

  void feed(const char* data, std::size_t size) {
    if (!wants_more())
      return;
    xml_.addData(QByteArray(data, static_cast<qsizetype>(size)));
    drain();
  }

  // The fault's description, or "" when the document was whole.
  std::string finish() {
    if (fault_.empty() && !ended_) {
      if (root_ == Root::none)
        throw std::runtime_error("not a sitemap: the file ends before any XML element");
      fault_ = "cut short: the file ends at line " + std::to_string(xml_.lineNumber()) +
               " before the document does; the addresses before it are read";
    }
    return fault_;
  }

 private:
  enum class Root { none, urlset, index };

  void drain() {
    while (!xml_.atEnd()) {
      switch (xml_.readNext()) {
        case QXmlStreamReader::DTD:
          // Sitemaps never need a document type, and one could declare entities that expand
          // into gigabytes or name files to load: no file that has one is read.
          throw std::runtime_error(
              "a sitemap with a document type declaration (<!DOCTYPE>) is refused");
        case QXmlStreamReader::StartElement:
          start_element();
          break;
        case QXmlStreamReader::Characters:
          if (in_loc_ && depth_ == 3)
            location_ += xml_.text().toUtf8().toStdString();
          break;
        case QXmlStreamReader::EndElement:
          end_element();
          break;
        case QXmlStreamReader::EndDocument:
          ended_ = true;
          return;
        default:
          break;
      }
    }
    if (xml_.error() == QXmlStreamReader::PrematureEndOfDocumentError)
      return;  // waits for the next bytes
    const std::string reason = xml_.errorString().toStdString();
    if (root_ == Root::none)
      throw std::runtime_error("not a sitemap: not well-formed XML at line " +
                               std::to_string(xml_.lineNumber()) + ": " + reason);
    fault_ = "not well-formed XML at line " + std::to_string(xml_.lineNumber()) + ", column " +
             std::to_string(xml_.columnNumber()) + " (" + reason +
             "); the addresses before it are read, the rest of the file is not";
  }

  void start_element() {
    ++depth_;
    if (depth_ == 1) {
      if (is_sitemap_element(xml_, QLatin1StringView("urlset")))
        root_ = Root::urlset;
      else if (is_sitemap_element(xml_, QLatin1StringView("sitemapindex")))
        root_ = Root::index;
      else
        throw std::runtime_error(
            "not a sitemap: the document is neither a <urlset> nor a <sitemapindex> of the "
            "sitemap protocol");
    } else if (depth_ == 2) {
      in_entry_ =
          is_sitemap_element(xml_, QLatin1StringView(root_ == Root::index ? "sitemap" : "url"));
    } else if (depth_ == 3 && in_entry_ && is_sitemap_element(xml_, QLatin1StringView("loc"))) {
      in_loc_ = true;
      location_.clear();
    }
  }

  void end_element() {
    if (depth_ == 3 && in_loc_) {
      in_loc_ = false;
      std::string location = text::trim(location_);
      location_.clear();
      if (!location.empty()) {
        if (count_ == MAX_SITEMAP_ADDRESSES)
          throw std::runtime_error("more than " + std::to_string(MAX_SITEMAP_ADDRESSES) +
                                   " addresses in one sitemap file, the protocol's limit");
        ++count_;
        on_location_(root_ == Root::index, std::move(location));
      }
    } else if (depth_ == 2) {
      in_entry_ = false;
    }
    --depth_;
  }

  const SitemapLocation& on_location_;
  QXmlStreamReader xml_;
  Root root_ = Root::none;
  int depth_ = 0;
  bool in_entry_ = false;  // inside a <url> or <sitemap> of the protocol
  bool in_loc_ = false;    // inside its <loc>
  std::string location_;
  std::size_t count_ = 0;
  bool ended_ = false;
  std::string fault_;
};

// A gzip stream inflated a chunk at a time.
class Inflater {
 public:
  explicit Inflater(std::string_view body) {
    // 16 + MAX_WBITS: a gzip wrapper, as the sitemap protocol's .xml.gz files have.
    if (inflateInit2(&stream_, 16 + MAX_WBITS) != Z_OK)
      throw std::runtime_error("cannot start decompressing the sitemap");
    stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
    stream_.avail_in = static_cast<uInt>(body.size());
  }
  ~Inflater() { inflateEnd(&stream_); }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  // The next bytes into buffer; 0 once the stream has ended.
  std::size_t next(char* buffer, std::size_t size) {
    if (ended_)
      return 0;
    stream_.next_out = reinterpret_cast<Bytef*>(buffer);
    stream_.avail_out = static_cast<uInt>(size);
    const int rc = inflate(&stream_, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END)
      throw std::runtime_error("the gzip-compressed sitemap is damaged");
    const std::size_t produced = size - stream_.avail_out;
    ended_ = rc == Z_STREAM_END;
    if (!ended_ && stream_.avail_in == 0 && produced == 0)
      throw std::runtime_error("the gzip-compressed sitemap is cut short");
    return produced;
  }

 private:
  z_stream stream_{};
  bool ended_ = false;
};

[[noreturn]] void too_large() {
  throw std::runtime_error("the sitemap is larger than 50 MiB uncompressed, the protocol's limit");
}

// Fetches and reads one sitemap file; every error but cancellation names the file.
void read_one(const std::string& address, const preview::FetchOptions& options,
              const preview::HttpFetch& fetch, const SitemapLocation& on_location,
              const std::function<void(const std::string&)>& warn) {
  std::string fault;
  try {
    const preview::HttpResponse response = fetch(address, options);
    fault = read_sitemap(response.body, on_location);
  } catch (const SitemapError&) {
    throw;
  } catch (const std::exception& e) {
    throw SitemapError("cannot read the sitemap " + text::without_password(address) + ": " +
                       e.what());
  }
  if (!fault.empty())
    warn("the sitemap " + text::without_password(address) + " is " + fault);
}

}  // namespace

std::string read_sitemap(std::string_view body, const SitemapLocation& on_location) {
  Parser parser(on_location);
  if (body.size() >= 2 && static_cast<unsigned char>(body[0]) == 0x1F &&
      static_cast<unsigned char>(body[1]) == 0x8B) {
    Inflater inflater(body);
    std::string buffer(CHUNK_BYTES, '\0');
    std::size_t total = 0;
    while (parser.wants_more()) {
      const std::size_t produced = inflater.next(buffer.data(), buffer.size());
      if (produced == 0)
        break;
      total += produced;
      if (total > MAX_SITEMAP_BYTES)
        too_large();
      parser.feed(buffer.data(), produced);
    }
  } else {
    if (body.size() > MAX_SITEMAP_BYTES)
      too_large();
    for (std::size_t at = 0; at < body.size() && parser.wants_more(); at += CHUNK_BYTES)
      parser.feed(body.data() + at, std::min(CHUNK_BYTES, body.size() - at));
  }
  return parser.finish();
}

SitemapFile parse_sitemap(std::string_view body) {
  SitemapFile file;
  file.fault = read_sitemap(body, [&](bool is_index, std::string location) {
    file.is_index = is_index;
    file.locations.push_back(std::move(location));
  });
  return file;
}

void sitemap_addresses(const std::string& url, const preview::FetchOptions& options,
                       const preview::HttpFetch& fetch,
                       const std::function<bool(std::string)>& deliver,
                       const std::function<void(const std::string&)>& warn) {
  preview::FetchOptions sitemap_options = options;
  sitemap_options.max_body_bytes = MAX_SITEMAP_BYTES;
  // What deliver throws passes the readers unchanged: it is the run's, not the sitemap's, fault.
  std::exception_ptr delivery_failure;
  const auto page = [&](std::string address) {
    bool more = false;
    try {
      more = deliver(std::move(address));
    } catch (...) {
      delivery_failure = std::current_exception();
    }
    if (!more)
      throw base::Cancelled{};
  };
  AddressSet children;
  try {
    read_one(
        url, sitemap_options, fetch,
        [&](bool is_index, std::string location) {
          if (!is_index)
            return page(std::move(location));
          if (!children.insert(location))
            return;
          read_one(
              location, sitemap_options, fetch,
              [&](bool child_is_index, std::string address) {
                // One level only: an index inside an index is not followed, as the protocol
                // allows none.
                if (child_is_index)
                  throw SitemapError("cannot read the sitemap " + text::without_password(location) +
                                     ": a sitemap index inside a sitemap index is not followed");
                page(std::move(address));
              },
              warn);
        },
        warn);
  } catch (const base::Cancelled&) {
    if (delivery_failure)
      std::rethrow_exception(delivery_failure);
    throw;
  }
}

}  // namespace check
