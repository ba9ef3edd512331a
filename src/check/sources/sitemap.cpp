#include "check/sources/sitemap.h"

#include "check/sources/address_set.h"
#include "check/sources/addresses.h"
#include "base/cancelled.h"
#include "text/ascii.h"
#include "text/unicode_text.h"
#include "text/web_address.h"

#include <QByteArray>
#include <QLatin1StringView>
#include <QUrl>
#include <QXmlStreamReader>

#include <zlib.h>

#include <algorithm>
#include <exception>
#include <optional>
#include <stdexcept>
#include <utility>

namespace check {

namespace {

// The protocol's namespace, its https spelling that generators often write, and the one Google
// used before sitemaps.org, which old generators still declare.
constexpr QLatin1StringView SITEMAP_NAMESPACES[] = {
    QLatin1StringView("http://www.sitemaps.org/schemas/sitemap/0.9"),
    QLatin1StringView("https://www.sitemaps.org/schemas/sitemap/0.9"),
    QLatin1StringView("http://www.google.com/schemas/sitemap/0.84"),
};

constexpr QLatin1StringView RDF_NAMESPACE("http://www.w3.org/1999/02/22-rdf-syntax-ns#");
// The items of an RDF feed: RSS 1.0's, RSS 0.90's, or none declared.
constexpr QLatin1StringView RDF_FEED_NAMESPACES[] = {
    QLatin1StringView("http://purl.org/rss/1.0/"),
    QLatin1StringView("http://my.netscape.com/rdf/simple/0.9/"),
};
// Atom 1.0 and the Atom 0.3 draft that older blogs still publish.
constexpr QLatin1StringView ATOM_NAMESPACES[] = {
    QLatin1StringView("http://www.w3.org/2005/Atom"),
    QLatin1StringView("http://purl.org/atom/ns#"),
};
constexpr QLatin1StringView XML_NAMESPACE("http://www.w3.org/XML/1998/namespace");

// The fields of robots.txt (the standard's and the common extensions) that tell its first line
// from an address: an address's colon ends its scheme, which none of these is.
constexpr std::string_view ROBOTS_FIELDS[] = {
    "user-agent", "allow",       "disallow",     "sitemap",    "crawl-delay",
    "host",       "clean-param", "request-rate", "visit-time", "noindex",
};

constexpr std::string_view UTF8_BOM = "\xEF\xBB\xBF";

// Bytes handed to a reader at a time: the XML reader's buffers stay this small however large the
// file.
constexpr std::size_t CHUNK_BYTES = 64 * 1024;

// An error that already names what it concerns and passes the readers of listing files unchanged.
class SitemapError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

bool in_any(QStringView uri, const auto& namespaces) {
  return std::any_of(std::begin(namespaces), std::end(namespaces),
                     [&](QLatin1StringView known) { return uri == known; });
}

// The element the reader is on is `name` of the sitemap protocol: in one of its namespaces, or in
// none when the file declares none.
bool is_sitemap_element(const QXmlStreamReader& xml, QLatin1StringView name) {
  if (xml.name() != name)
    return false;
  const QStringView uri = xml.namespaceUri();
  return uri.isEmpty() || in_any(uri, SITEMAP_NAMESPACES);
}

std::string trimmed(QStringView text) {
  return text::trim(text.toUtf8().toStdString());
}

// Hands on a file's locations, at most MAX_SITEMAP_ADDRESSES of them.
class Locations {
 public:
  explicit Locations(const SitemapLocation& on_location) : on_location_(on_location) {}

  void add(SitemapKind kind, std::string location) {
    if (location.empty())
      return;
    if (count_ == MAX_SITEMAP_ADDRESSES)
      throw std::runtime_error("more than " + std::to_string(MAX_SITEMAP_ADDRESSES) +
                               " addresses in one sitemap file, the protocol's limit");
    ++count_;
    on_location_(kind, std::move(location));
  }

 private:
  const SitemapLocation& on_location_;
  std::size_t count_ = 0;
};

// Reads one file's XML as its bytes arrive, keeping only the location of each entry: the chain
// root > entry > location of the file's kind (root > channel > item > link for RSS), each
// element directly inside the one before and in the kind's namespace.
class XmlParser {
 public:
  XmlParser(Locations& out, const std::string& address)
      : out_(out), base_(QUrl(QString::fromStdString(address))) {}

  // False once the rest of the file would not be read anyway (a fault, or the document ended).
  bool wants_more() const { return fault_.empty() && !ended_; }

  void feed(std::string_view bytes) {
    if (!wants_more())
      return;
    xml_.addData(QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size())));
    drain();
  }

  // The fault's description, or "" when the document was whole.
  std::string finish() {
    if (fault_.empty() && !ended_) {
      if (!kind_)
        throw std::runtime_error("not a sitemap: the file ends before any XML element");
      fault_ = "cut short: the file ends at line " + std::to_string(xml_.lineNumber()) +
               " before the document does; the addresses before it are read";
    }
    return fault_;
  }

  SitemapKind kind() const { return *kind_; }

 private:
  bool is_feed() const {
    return kind_ == SitemapKind::rss || kind_ == SitemapKind::rdf || kind_ == SitemapKind::atom;
  }
  int entry_depth() const { return kind_ == SitemapKind::rss ? 3 : 2; }
  int location_depth() const { return entry_depth() + 1; }

  void drain() {
    while (!xml_.atEnd()) {
      switch (xml_.readNext()) {
        case QXmlStreamReader::DTD:
          // Sitemaps and feeds never need a document type, and one could declare entities that
          // expand into gigabytes or name files to load: no file that has one is read.
          throw std::runtime_error(
              "a sitemap with a document type declaration (<!DOCTYPE>) is refused");
        case QXmlStreamReader::StartElement:
          start_element();
          break;
        case QXmlStreamReader::Characters:
          if (in_text_ && depth_ == matched_)
            text_ += xml_.text().toUtf8().toStdString();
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
    if (!kind_)
      throw std::runtime_error("not a sitemap: not well-formed XML at line " +
                               std::to_string(xml_.lineNumber()) + ": " + reason);
    fault_ = "not well-formed XML at line " + std::to_string(xml_.lineNumber()) + ", column " +
             std::to_string(xml_.columnNumber()) + " (" + reason +
             "); the addresses before it are read, the rest of the file is not";
  }

  void root_element() {
    const QStringView uri = xml_.namespaceUri();
    root_namespace_ = uri.toString();
    if (is_sitemap_element(xml_, QLatin1StringView("urlset")))
      kind_ = SitemapKind::urlset;
    else if (is_sitemap_element(xml_, QLatin1StringView("sitemapindex")))
      kind_ = SitemapKind::index;
    else if (xml_.name() == QLatin1StringView("rss"))
      kind_ = SitemapKind::rss;
    else if (xml_.name() == QLatin1StringView("RDF") && uri == RDF_NAMESPACE)
      kind_ = SitemapKind::rdf;
    else if (xml_.name() == QLatin1StringView("feed") &&
             (uri.isEmpty() || in_any(uri, ATOM_NAMESPACES)))
      kind_ = SitemapKind::atom;
    else
      throw std::runtime_error(
          "not a sitemap: the root element <" + xml_.qualifiedName().toUtf8().toStdString() +
          "> is none of <urlset>, <sitemapindex>, <rss>, <rdf:RDF> and <feed>");
  }

  // The element the reader is on is `name` of the file's vocabulary.
  bool is_element(QLatin1StringView name) const {
    switch (*kind_) {
      case SitemapKind::urlset:
      case SitemapKind::index:
        return is_sitemap_element(xml_, name);
      case SitemapKind::rdf:
        return xml_.name() == name &&
               (xml_.namespaceUri().isEmpty() || in_any(xml_.namespaceUri(), RDF_FEED_NAMESPACES));
      default:
        return xml_.name() == name && xml_.namespaceUri() == root_namespace_;
    }
  }

  // The element at depth_ is the next link of the kind's chain.
  bool continues_chain() const {
    switch (*kind_) {
      case SitemapKind::urlset:
        return is_element(QLatin1StringView(depth_ == 2 ? "url" : "loc"));
      case SitemapKind::index:
        return is_element(QLatin1StringView(depth_ == 2 ? "sitemap" : "loc"));
      case SitemapKind::rss:
        if (depth_ == 2)
          return is_element(QLatin1StringView("channel"));
        if (depth_ == 3)
          return is_element(QLatin1StringView("item"));
        return is_element(QLatin1StringView("link")) || is_element(QLatin1StringView("guid"));
      case SitemapKind::rdf:
        return is_element(QLatin1StringView(depth_ == 2 ? "item" : "link"));
      case SitemapKind::atom:
        return is_element(QLatin1StringView(depth_ == 2 ? "entry" : "link"));
      default:
        return false;
    }
  }

  void start_element() {
    ++depth_;
    if (depth_ == 1)
      root_element();
    if (is_feed()) {
      // xml:base applies to the element that carries it, its attributes included.
      const QXmlStreamAttributes attributes = xml_.attributes();
      const QStringView base = attributes.value(XML_NAMESPACE, QLatin1StringView("base"));
      if (attributes.hasAttribute(XML_NAMESPACE, QLatin1StringView("base")))
        bases_.emplace_back(depth_, current_base().resolved(QUrl(base.toString())));
    }
    if (depth_ == 1) {
      matched_ = 1;
      return;
    }
    if (matched_ != depth_ - 1 || depth_ > location_depth() || !continues_chain())
      return;
    matched_ = depth_;
    if (depth_ == entry_depth()) {
      entry_done_ = false;
      fallback_.clear();
      if (kind_ == SitemapKind::rdf)
        fallback_ = trimmed(xml_.attributes().value(RDF_NAMESPACE, QLatin1StringView("about")));
    } else if (depth_ == location_depth()) {
      if (kind_ == SitemapKind::atom) {
        atom_link();
        return;
      }
      in_text_ = true;
      text_.clear();
      // An RSS <guid> is the item's address unless it says it is not (isPermaLink="false").
      is_guid_ = kind_ == SitemapKind::rss && xml_.name() == QLatin1StringView("guid");
      guid_is_address_ =
          is_guid_ &&
          !text::ascii::equals_ignoring_case(
              trimmed(xml_.attributes().value(QLatin1StringView("isPermaLink"))), "false");
    }
  }

  // An entry's page is the href of its first alternate link; a link without rel is one.
  void atom_link() {
    if (entry_done_)
      return;
    const QXmlStreamAttributes attributes = xml_.attributes();
    const std::string rel = trimmed(attributes.value(QLatin1StringView("rel")));
    if (!rel.empty() && !text::ascii::equals_ignoring_case(rel, "alternate") &&
        !text::ascii::equals_ignoring_case(rel,
                                           "http://www.iana.org/assignments/relation/alternate"))
      return;
    std::string href = trimmed(attributes.value(QLatin1StringView("href")));
    if (href.empty())
      return;
    entry_done_ = true;
    out_.add(*kind_, resolved(std::move(href)));
  }

  void end_element() {
    if (depth_ == matched_ && depth_ > 1) {
      if (depth_ == location_depth() && in_text_) {
        in_text_ = false;
        std::string location = text::trim(text_);
        text_.clear();
        if (!is_feed()) {
          out_.add(*kind_, std::move(location));
        } else if (is_guid_) {
          if (guid_is_address_ && fallback_.empty())
            fallback_ = std::move(location);
        } else if (!entry_done_ && !location.empty()) {
          entry_done_ = true;
          out_.add(*kind_, resolved(std::move(location)));
        }
      } else if (depth_ == entry_depth() && is_feed() && !entry_done_ && !fallback_.empty()) {
        out_.add(*kind_, resolved(std::move(fallback_)));
      }
      --matched_;
    }
    if (!bases_.empty() && bases_.back().first == depth_)
      bases_.pop_back();
    --depth_;
  }

  const QUrl& current_base() const { return bases_.empty() ? base_ : bases_.back().second; }

  // A link as written when it is absolute (or there is no absolute base to resolve it against),
  // else resolved against the base in force.
  std::string resolved(std::string link) const {
    const QUrl reference(QString::fromStdString(link));
    const QUrl& base = current_base();
    if (!reference.isRelative() || base.isRelative())
      return link;
    return base.resolved(reference).toEncoded().toStdString();
  }

  Locations& out_;
  const QUrl base_;  // the file's own address
  QXmlStreamReader xml_;
  std::optional<SitemapKind> kind_;
  QString root_namespace_;
  int depth_ = 0;
  int matched_ = 0;  // how many of the open elements, from the root, are the kind's chain
  bool in_text_ = false;
  std::string text_;
  bool entry_done_ = false;  // the entry's page was handed on
  bool is_guid_ = false;
  bool guid_is_address_ = false;
  std::string fallback_;  // the entry's address when it has no link: a permalink guid, rdf:about
  std::vector<std::pair<int, QUrl>> bases_;  // xml:base in force from each depth that set one
  bool ended_ = false;
  std::string fault_;
};

// Reads a file of lines as its bytes arrive: addresses, or the fields of a robots.txt.
class LineParser {
 public:
  explicit LineParser(Locations& out) : out_(out) {}

  void feed(std::string_view bytes) {
    // CR, LF and CR LF all end a line; the blank lines between them are skipped anyway.
    for (std::size_t end; (end = bytes.find_first_of("\r\n")) != std::string_view::npos;) {
      if (pending_.empty()) {
        line(bytes.substr(0, end));
      } else {
        pending_.append(bytes.substr(0, end));
        line(pending_);
        pending_.clear();
      }
      bytes.remove_prefix(end + 1);
    }
    pending_.append(bytes);
  }

  void finish() {
    if (!pending_.empty())
      line(pending_);
    pending_.clear();
  }

  // A file of nothing but blank and comment lines lists no address either way.
  SitemapKind kind() const { return kind_.value_or(SitemapKind::text); }

 private:
  static bool is_robots_field(std::string_view line) {
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos)
      return false;
    const std::string_view name = text::ascii::trim(line.substr(0, colon));
    return std::any_of(
        std::begin(ROBOTS_FIELDS), std::end(ROBOTS_FIELDS),
        [&](std::string_view field) { return text::ascii::equals_ignoring_case(name, field); });
  }

  void line(std::string_view text) {
    if (!kind_) {
      const std::string_view significant = text::ascii::trim(text);
      if (significant.empty() || significant[0] == '#')
        return;
      kind_ = is_robots_field(significant) ? SitemapKind::robots : SitemapKind::text;
    }
    if (kind_ == SitemapKind::text) {
      out_.add(SitemapKind::text, address_in_line(text));
      return;
    }
    // robots.txt: "Sitemap: address", the field's name in any case, white space around the
    // colon, a comment from # on.
    const std::string_view field = text.substr(0, text.find('#'));
    const std::size_t colon = field.find(':');
    if (colon != std::string_view::npos &&
        text::ascii::equals_ignoring_case(text::ascii::trim(field.substr(0, colon)), "sitemap"))
      out_.add(SitemapKind::robots, text::trim(field.substr(colon + 1)));
  }

  Locations& out_;
  std::optional<SitemapKind> kind_;
  std::string pending_;  // the start of a line whose end has not arrived
};

// Tells a file's kind from its first bytes, then hands them to the XML or the line reader: XML
// starts with '<' after white space (and a UTF-8 byte-order mark), or is UTF-16 or UTF-32.
class Reader {
 public:
  Reader(const SitemapLocation& on_location, const std::string& address)
      : out_(on_location), address_(address) {}

  bool wants_more() const { return !xml_ || xml_->wants_more(); }

  void feed(const char* data, std::size_t size) {
    const std::string_view bytes(data, size);
    if (xml_)
      xml_->feed(bytes);
    else if (lines_)
      lines_->feed(bytes);
    else
      sniff(bytes);
  }

  SitemapRead finish() {
    if (xml_) {
      std::string fault = xml_->finish();
      return {xml_->kind(), std::move(fault)};
    }
    if (lines_) {
      lines_->finish();
      return {lines_->kind(), ""};
    }
    throw std::runtime_error("not a sitemap: the file is empty or only white space");
  }

 private:
  void sniff(std::string_view bytes) {
    while (!bytes.empty()) {
      const auto c = static_cast<unsigned char>(bytes[0]);
      if (!started_) {
        if (bom_ < UTF8_BOM.size() && bytes[0] == UTF8_BOM[bom_]) {
          bytes.remove_prefix(1);
          started_ = ++bom_ == UTF8_BOM.size();
          continue;
        }
        started_ = true;
        if (bom_ > 0) {
          // The start of a byte-order mark, broken off: its bytes are the first line's.
          lines_.emplace(out_);
          lines_->feed(UTF8_BOM.substr(0, bom_));
          lines_->feed(bytes);
          return;
        }
      }
      if (text::ascii::is_space(static_cast<char>(c))) {
        bytes.remove_prefix(1);
        continue;
      }
      if (c == '<' || c == 0x00 || c == 0xFE || c == 0xFF) {
        // White space before the XML declaration is a common slip of generators: dropped, so
        // that the declaration comes first, as the XML reader wants.
        xml_.emplace(out_, address_);
        if (bom_ == UTF8_BOM.size())
          xml_->feed(UTF8_BOM);
        xml_->feed(bytes);
      } else {
        lines_.emplace(out_);
        lines_->feed(bytes);
      }
      return;
    }
  }

  Locations out_;
  const std::string& address_;
  std::size_t bom_ = 0;   // bytes of a UTF-8 byte-order mark read at the start
  bool started_ = false;  // past where a byte-order mark may be
  std::optional<XmlParser> xml_;
  std::optional<LineParser> lines_;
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

// Where a file was found: given itself, or listed by a robots.txt or a sitemap index.
enum class Listed { given, by_robots, by_index };

// Reads the files one given address leads to, each listed sitemap once.
class SitemapTree {
 public:
  SitemapTree(const preview::FetchOptions& options, const preview::HttpFetch& fetch,
              const std::function<void(std::string)>& page, const SitemapWarn& warn)
      : options_(options), fetch_(fetch), page_(page), warn_(warn) {}

  // Fetches and reads one file. Every error but cancellation names the file; that of a listed
  // file goes to warn and the reading of its list goes on.
  void read(const std::string& address, Listed listed, const std::string& list) {
    SitemapRead result;
    try {
      const preview::HttpResponse response = fetch_(address, options_);
      result = read_sitemap(
          response.body,
          [&](SitemapKind kind, std::string location) {
            followed(kind, listed);
            if (!lists_sitemaps(kind))
              return page_(std::move(location));
            if (!read_.insert(location))
              return;
            if (read_.size() > MAX_SITEMAP_FILES)
              throw SitemapError("more than " + std::to_string(MAX_SITEMAP_FILES) +
                                 " sitemaps from one --sitemap, the checker's limit");
            read(location, kind == SitemapKind::robots ? Listed::by_robots : Listed::by_index,
                 address);
          },
          response.effective_url.empty() ? address : response.effective_url);
      followed(result.kind, listed);
    } catch (const SitemapError&) {
      throw;
    } catch (const std::exception& e) {
      const std::string shown = text::without_password(address);
      if (listed == Listed::given)
        throw SitemapError("cannot read the sitemap " + shown + ": " + e.what());
      warn_(SitemapLoss::whole_file, "cannot read the sitemap " + shown + " (listed in " +
                                         text::without_password(list) + "): " + e.what() +
                                         "; the other sitemaps are read");
      return;
    }
    if (!result.fault.empty())
      warn_(SitemapLoss::rest_of_file,
            "the sitemap " + text::without_password(address) + " is " + result.fault);
  }

 private:
  // Refuses what a listed file may not be: only a given file may list sitemaps through a
  // robots.txt, and an index only when it is not itself listed by one (the protocol allows
  // one level).
  static void followed(SitemapKind kind, Listed listed) {
    if (kind == SitemapKind::robots && listed != Listed::given)
      throw std::runtime_error("a robots.txt listed as a sitemap is not followed");
    if (kind == SitemapKind::index && listed == Listed::by_index)
      throw std::runtime_error("a sitemap index inside a sitemap index is not followed");
  }

  const preview::FetchOptions& options_;
  const preview::HttpFetch& fetch_;
  const std::function<void(std::string)>& page_;
  const SitemapWarn& warn_;
  AddressSet read_;  // every sitemap a file listed, so that each is read once
};

}  // namespace

SitemapRead read_sitemap(std::string_view body, const SitemapLocation& on_location,
                         const std::string& address) {
  Reader reader(on_location, address);
  if (body.size() >= 2 && static_cast<unsigned char>(body[0]) == 0x1F &&
      static_cast<unsigned char>(body[1]) == 0x8B) {
    Inflater inflater(body);
    std::string buffer(CHUNK_BYTES, '\0');
    std::size_t total = 0;
    while (reader.wants_more()) {
      const std::size_t produced = inflater.next(buffer.data(), buffer.size());
      if (produced == 0)
        break;
      total += produced;
      if (total > MAX_SITEMAP_BYTES)
        too_large();
      reader.feed(buffer.data(), produced);
    }
  } else {
    if (body.size() > MAX_SITEMAP_BYTES)
      too_large();
    for (std::size_t at = 0; at < body.size() && reader.wants_more(); at += CHUNK_BYTES)
      reader.feed(body.data() + at, std::min(CHUNK_BYTES, body.size() - at));
  }
  return reader.finish();
}

SitemapFile parse_sitemap(std::string_view body, const std::string& address) {
  SitemapFile file;
  const SitemapRead read = read_sitemap(
      body,
      [&](SitemapKind, std::string location) { file.locations.push_back(std::move(location)); },
      address);
  file.kind = read.kind;
  file.fault = read.fault;
  return file;
}

void sitemap_addresses(const std::string& url, const preview::FetchOptions& options, const preview::HttpFetch& fetch,
                       const std::function<bool(std::string)>& deliver, const SitemapWarn& warn) {
  preview::FetchOptions sitemap_options = options;
  sitemap_options.max_body_bytes = MAX_SITEMAP_BYTES;
  // What deliver throws passes the readers unchanged: it is the run's, not the sitemap's, fault.
  std::exception_ptr delivery_failure;
  const std::function<void(std::string)> page = [&](std::string address) {
    bool more = false;
    try {
      more = deliver(std::move(address));
    } catch (...) {
      delivery_failure = std::current_exception();
    }
    if (!more)
      throw base::Cancelled{};
  };
  SitemapTree tree(sitemap_options, fetch, page, warn);
  try {
    tree.read(url, Listed::given, "");
  } catch (const base::Cancelled&) {
    if (delivery_failure)
      std::rethrow_exception(delivery_failure);
    throw;
  }
}

}  // namespace check
