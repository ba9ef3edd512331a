#include "check/run/cache.h"

#include "check/judge/report_fields.h"
#include "text/ascii.h"
#include "text/unicode_text.h"

#include <QByteArrayView>
#include <QCryptographicHash>

#include <nlohmann/json.hpp>

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <vector>

// SQLite's C interface directly rather than Qt's SQL module: a QSqlDatabase connection may only be
// used on the thread that made it, while checks look answers up from every worker; and the checks
// on a file we did not make (its application id, its format number, its integrity) are pragmas
// that need no driver in between.

namespace check {

namespace {

using nlohmann::json;

// One prepared statement, finalised however the scope is left.
class Statement {
 public:
  Statement(sqlite3* db, std::string_view sql) : db_(db) {
    if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr) !=
        SQLITE_OK)
      fail();
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  Statement& bind(int index, std::string_view text) {
    if (sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()),
                          SQLITE_TRANSIENT) != SQLITE_OK)
      fail();
    return *this;
  }
  Statement& bind(int index, std::int64_t value) {
    if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK)
      fail();
    return *this;
  }

  // True while a row is there to read.
  bool step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW)
      return true;
    if (rc != SQLITE_DONE)
      fail();
    return false;
  }

  std::string text(int column) const {
    const auto* data = sqlite3_column_text(stmt_, column);
    return data == nullptr
               ? std::string()
               : std::string(reinterpret_cast<const char*>(data),
                             static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
  }
  std::int64_t integer(int column) const { return sqlite3_column_int64(stmt_, column); }

 private:
  [[noreturn]] void fail() const { throw CacheError(sqlite3_errmsg(db_)); }

  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

void execute(sqlite3* db, const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
    const std::string text = message != nullptr ? message : sqlite3_errmsg(db);
    sqlite3_free(message);
    throw CacheError(text);
  }
}

std::int64_t pragma_number(sqlite3* db, const char* sql) {
  Statement statement(db, sql);
  return statement.step() ? statement.integer(0) : 0;
}

// BEGIN IMMEDIATE ... COMMIT, rolled back unless committed: the write lock is taken at the start
// (waiting for another writer), so no transaction fails half-way for want of it.
class Transaction {
 public:
  explicit Transaction(sqlite3* db) : db_(db) { execute(db_, "BEGIN IMMEDIATE"); }
  ~Transaction() {
    if (!done_)
      sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  void commit() {
    execute(db_, "COMMIT");
    done_ = true;
  }

 private:
  sqlite3* db_;
  bool done_ = false;
};

constexpr const char* SCHEMA = R"(
CREATE TABLE pages (
  url TEXT NOT NULL,
  request TEXT NOT NULL,       -- digest of what shaped the answer: User-Agent and headers sent
  etag TEXT NOT NULL,
  last_modified TEXT NOT NULL,
  stored_at INTEGER NOT NULL,  -- seconds since 1970 when the body was read
  vary TEXT NOT NULL,          -- the answer's Vary header
  varied TEXT NOT NULL,        -- digest of what the request sent for the headers Vary names
  report TEXT NOT NULL,        -- JSON: the record, fetch facts and body facts
  PRIMARY KEY (url, request)
) WITHOUT ROWID;
CREATE TABLE images (
  url TEXT NOT NULL,
  request TEXT NOT NULL,
  etag TEXT NOT NULL,
  last_modified TEXT NOT NULL,
  stored_at INTEGER NOT NULL,
  vary TEXT NOT NULL,
  varied TEXT NOT NULL,
  facts TEXT NOT NULL,         -- JSON: what the image is, or why it would not decode
  PRIMARY KEY (url, request)
) WITHOUT ROWID;
)";

// A digest of texts, each length-prefixed so that no two lists read alike.
std::string digest(const std::vector<std::string>& parts) {
  QCryptographicHash hash(QCryptographicHash::Sha256);
  for (const std::string& part : parts) {
    const std::string length = std::to_string(part.size()) + ":";
    hash.addData(QByteArrayView(length.data(), static_cast<qsizetype>(length.size())));
    hash.addData(QByteArrayView(part.data(), static_cast<qsizetype>(part.size())));
  }
  return hash.result().toHex().toStdString();
}

std::string request_digest(const RequestShape& shape) {
  std::vector<std::string> parts = {shape.user_agent};
  parts.insert(parts.end(), shape.headers.begin(), shape.headers.end());
  return digest(parts);
}

// The header names a Vary value lists, lower-cased; nullopt for "*" (the answer depends on
// more than headers, so it is never reused).
std::optional<std::vector<std::string>> varied_names(std::string_view vary) {
  std::vector<std::string> names;
  for (std::size_t at = 0; at <= vary.size();) {
    std::size_t comma = vary.find(',', at);
    if (comma == std::string_view::npos)
      comma = vary.size();
    const std::string_view name = text::ascii::trim(vary.substr(at, comma - at));
    if (name == "*")
      return std::nullopt;
    if (!name.empty()) {
      std::string lower(name);
      for (char& c : lower)
        c = text::ascii::to_lower(c);
      names.push_back(std::move(lower));
    }
    at = comma + 1;
  }
  return names;
}

// What a request of this shape sends for the headers vary names; nullopt for "Vary: *".
std::optional<std::string> varied_digest(std::string_view vary, const RequestShape& shape) {
  const std::optional<std::vector<std::string>> names = varied_names(vary);
  if (!names)
    return std::nullopt;
  std::vector<std::string> parts;
  for (const std::string& name : *names) {
    parts.push_back(name);
    parts.push_back(header_value(shape, name));
  }
  return digest(parts);
}

// The report's fields a page's entry keeps, written and read as the report writes them (the
// JSON field table), addresses whole.
constexpr const char* PAGE_FIELDS[] = {"title",     "description",  "image",
                                       "url",       "status",       "final_url",
                                       "redirects", "content_type", "charset"};

constexpr FieldContext KEEP = {.mask_passwords = false};

json image_json(const ImageStatus& image) {
  PageReport holder;
  holder.image = image;
  json facts = json::object();
  for (const ReportField& field : image_status_fields())
    facts[field.name] = field.write(holder, KEEP);
  facts["elapsed_ms"] = image.elapsed_ms;
  return facts;
}

ImageStatus image_from(const json& j) {
  PageReport holder;
  for (const ReportField& field : image_status_fields())
    field.read(j.at(field.name), holder);
  holder.image.elapsed_ms = j.at("elapsed_ms").get<long long>();
  return std::move(holder.image);
}

json page_json(const PageReport& report) {
  json out = json::object();
  for (const char* name : PAGE_FIELDS)
    out[name] = report_field(name).write(report, KEEP);
  const BodyFacts& body = report.body;
  out["body"] = {{"og_names", body.og_names},
                 {"declares_title", body.declares_title},
                 {"og_title", body.og_title},
                 {"image_count", body.image_count},
                 {"declares_url", body.declares_url},
                 {"has_description", body.has_description},
                 {"late", body.late},
                 {"declared_width", body.declared_width},
                 {"declared_height", body.declared_height},
                 {"secure_url", body.secure_url}};
  return out;
}

PageReport page_from(const json& j) {
  PageReport report;
  for (const char* name : PAGE_FIELDS)
    report_field(name).read(j.at(name), report);
  const json& facts = j.at("body");
  BodyFacts& body = report.body;
  body.og_names = facts.at("og_names").get<std::vector<std::string>>();
  body.declares_title = facts.at("declares_title").get<bool>();
  body.og_title = facts.at("og_title").get<std::string>();
  body.image_count = facts.at("image_count").get<int>();
  body.declares_url = facts.at("declares_url").get<bool>();
  body.has_description = facts.at("has_description").get<bool>();
  body.late = facts.at("late").get<std::vector<std::string>>();
  body.declared_width = facts.at("declared_width").get<std::string>();
  body.declared_height = facts.at("declared_height").get<std::string>();
  body.secure_url = facts.at("secure_url").get<std::string>();
  return report;
}

}  // namespace

std::optional<std::chrono::seconds> parse_age(std::string_view text) {
  if (text.size() < 2)
    return std::nullopt;
  long long unit = 0;
  switch (text.back()) {
    case 's':
      unit = 1;
      break;
    case 'm':
      unit = 60;
      break;
    case 'h':
      unit = 3600;
      break;
    case 'd':
      unit = 86400;
      break;
    default:
      return std::nullopt;
  }
  const std::optional<std::uint64_t> count = text::ascii::decimal(text.substr(0, text.size() - 1));
  if (!count ||
      *count > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / 4 / unit))
    return std::nullopt;
  return std::chrono::seconds(static_cast<long long>(*count) * unit);
}

Cache::Cache(const std::string& path, std::optional<std::chrono::seconds> max_age, Clock now)
    : path_(path), max_age_(max_age), now_(std::move(now)) {
  std::error_code ignored;
  if (std::filesystem::is_directory(path, ignored))
    throw CacheError("cannot use the cache " + path + ": it is a folder");
  const int rc =
      sqlite3_open_v2(path.c_str(), &db_,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    const std::string why = db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    sqlite3_close(db_);
    db_ = nullptr;
    throw CacheError("cannot open the cache " + path + ": " + why);
  }
  try {
    sqlite3_extended_result_codes(db_, 1);
    sqlite3_busy_timeout(db_, static_cast<int>(CACHE_BUSY_TIMEOUT.count() * 1000));
    adopt();
  } catch (const CacheError& e) {
    sqlite3_close(db_);
    db_ = nullptr;
    throw CacheError("cannot use the cache " + path + ": " + e.what() +
                     "; the file was left as it is");
  }
}

std::int64_t Cache::system_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Cache::~Cache() {
  sqlite3_close(db_);
}

void Cache::adopt() {
  // Read before anything is written: a file that turns out not to be ours stays byte for byte.
  const auto ours = [this] {
    return pragma_number(db_, "PRAGMA application_id") == CACHE_APPLICATION_ID &&
           pragma_number(db_, "PRAGMA user_version") == CACHE_FORMAT;
  };
  const auto blank = [this] {
    return pragma_number(db_, "PRAGMA application_id") == 0 &&
           pragma_number(db_, "PRAGMA user_version") == 0 &&
           pragma_number(db_, "SELECT count(*) FROM sqlite_master") == 0;
  };
  // An older checker's cache of ours holds what this one would read otherwise: it is started
  // anew (after the integrity check, so a damaged file is still refused as it is).
  const auto older_of_ours = [this] {
    const std::int64_t format = pragma_number(db_, "PRAGMA user_version");
    return pragma_number(db_, "PRAGMA application_id") == CACHE_APPLICATION_ID && format >= 1 &&
           format < CACHE_FORMAT;
  };
  const auto refuse_unless_ours = [&] {
    if (ours())
      return;
    const std::int64_t application = pragma_number(db_, "PRAGMA application_id");
    if (application != CACHE_APPLICATION_ID)
      throw CacheError("it is an SQLite database of something else, not a checker's cache");
    throw CacheError("it is a checker's cache of another format (" +
                     std::to_string(pragma_number(db_, "PRAGMA user_version")) +
                     "; this checker reads " + std::to_string(CACHE_FORMAT) +
                     "): remove it to start a new one");
  };
  if (!blank()) {
    if (!older_of_ours())
      refuse_unless_ours();
    // A damaged page would otherwise surface half-way through a run.
    std::string verdict;
    try {
      Statement check(db_, "PRAGMA quick_check(1)");
      verdict = check.step() ? check.text(0) : "no verdict";
    } catch (const CacheError& e) {
      verdict = e.what();
    }
    if (verdict != "ok")
      throw CacheError("the database is damaged (" + verdict + ")");
    if (older_of_ours()) {
      Transaction transaction(db_);
      if (older_of_ours()) {
        execute(db_, "DROP TABLE IF EXISTS pages; DROP TABLE IF EXISTS images");
        execute(db_, SCHEMA);
        execute(db_, ("PRAGMA user_version = " + std::to_string(CACHE_FORMAT)).c_str());
      }
      refuse_unless_ours();
      transaction.commit();
    }
  } else {
    // Another checker may be making the same new file: the write lock decides who does.
    Transaction transaction(db_);
    if (blank()) {
      execute(db_, SCHEMA);
      execute(db_, ("PRAGMA application_id = " + std::to_string(CACHE_APPLICATION_ID)).c_str());
      execute(db_, ("PRAGMA user_version = " + std::to_string(CACHE_FORMAT)).c_str());
    }
    refuse_unless_ours();
    transaction.commit();
  }
  // Readers then never wait for the writer, and a killed writer leaves the last commit.
  Statement wal(db_, "PRAGMA journal_mode = WAL");
  if (!wal.step() || wal.text(0) != "wal")
    throw CacheError("the database cannot be switched to write-ahead logging");
  execute(db_, "PRAGMA synchronous = NORMAL");
}

namespace {

// One kept answer: its validators and what its body said, when the request may reuse it.
struct Kept {
  std::string etag;
  std::string last_modified;
  std::string vary;
  json facts;
};

// The entry for url asked with this shape, unless it is older than the limit or its Vary names
// a header the request now sends otherwise. An entry exactly as old as the limit is still used.
std::optional<Kept> recall_entry(sqlite3* db, const char* table, const std::string& url,
                                 const RequestShape& request,
                                 const std::optional<std::chrono::seconds>& max_age,
                                 std::int64_t now) {
  Statement select(db, std::string("SELECT etag, last_modified, stored_at, vary, varied, ") +
                           (std::string_view(table) == "pages" ? "report" : "facts") + " FROM " +
                           table + " WHERE url = ? AND request = ?");
  select.bind(1, url).bind(2, request_digest(request));
  if (!select.step())
    return std::nullopt;
  if (max_age && now - select.integer(2) > max_age->count())
    return std::nullopt;
  const std::string vary = select.text(3);
  const std::optional<std::string> varied = varied_digest(vary, request);
  if (!varied || *varied != select.text(4))
    return std::nullopt;
  return Kept{select.text(0), select.text(1), vary, json::parse(select.text(5))};
}

}  // namespace

std::optional<PageReport> Cache::page(const std::string& url, const RequestShape& request) const {
  const std::lock_guard lock(mutex_);
  try {
    std::optional<Kept> kept = recall_entry(db_, "pages", url, request, max_age_, now_());
    if (!kept)
      return std::nullopt;
    PageReport report = page_from(kept->facts);
    report.page.etag = std::move(kept->etag);
    report.page.last_modified = std::move(kept->last_modified);
    report.page.vary = std::move(kept->vary);
    report.page.request = request;
    return report;
  } catch (const std::exception&) {
    // An entry that cannot be read is one not kept: the page is fetched whole.
    return std::nullopt;
  }
}

std::optional<ImageStatus> Cache::image(const std::string& url, const RequestShape& request) const {
  const std::lock_guard lock(mutex_);
  try {
    std::optional<Kept> kept = recall_entry(db_, "images", url, request, max_age_, now_());
    if (!kept)
      return std::nullopt;
    ImageStatus image = image_from(kept->facts);
    image.etag = std::move(kept->etag);
    image.last_modified = std::move(kept->last_modified);
    image.vary = std::move(kept->vary);
    image.request = request;
    return image;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void Cache::store(const PageReport& report) {
  if (report.fetch_error)
    return;
  const std::int64_t now = now_();
  const std::lock_guard lock(mutex_);
  try {
    Transaction transaction(db_);
    const auto keep = [&](const char* table, const std::string& url, const std::string& etag,
                          const std::string& last_modified, const std::string& vary,
                          const RequestShape& request, const json& facts) {
      const std::string shape = request_digest(request);
      const std::optional<std::string> varied = varied_digest(vary, request);
      // Without validators it cannot be asked about, and with "Vary: *" never reused.
      if ((etag.empty() && last_modified.empty()) || !varied) {
        Statement(db_, std::string("DELETE FROM ") + table + " WHERE url = ? AND request = ?")
            .bind(1, url)
            .bind(2, shape)
            .step();
        return;
      }
      Statement(db_,
                std::string("INSERT OR REPLACE INTO ") + table + " VALUES (?, ?, ?, ?, ?, ?, ?, ?)")
          .bind(1, url)
          .bind(2, shape)
          .bind(3, etag)
          .bind(4, last_modified)
          .bind(5, now)
          .bind(6, vary)
          .bind(7, *varied)
          .bind(8, facts.dump())
          .step();
    };
    // A revalidated answer is not stored again: it keeps the time its body was read, so that
    // --max-cache-age still has it downloaded whole once that is long enough ago.
    if (!report.page.revalidated)
      keep("pages", report.requested_url, report.page.etag, report.page.last_modified,
           report.page.vary, report.page.request, page_json(report));
    const ImageStatus& image = report.image;
    // An image whose fetch failed or never began keeps what an earlier answer said. It is kept
    // under the address the page names; its validators go to the address that answered.
    if (!image.final_url.empty() && !image.revalidated)
      keep("images", text::trim(report.meta.image), image.etag, image.last_modified, image.vary,
           image.request, image_json(image));
    transaction.commit();
  } catch (const CacheError& e) {
    throw CacheError("cannot store in the cache " + path_ + ": " + e.what());
  } catch (const nlohmann::json::exception& e) {
    throw CacheError("cannot store in the cache " + path_ + ": " + e.what());
  }
}

}  // namespace check
