#include "check/run/cache.h"

#include "text/ascii.h"
#include "text/unicode_text.h"

#include <nlohmann/json.hpp>

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <limits>

// SQLite's C interface directly rather than Qt's SQL module: a QSqlDatabase connection may only be
// used on the thread that made it, while checks look answers up from every worker; and the checks
// on a file we did not make (its application id, its format number, its integrity) are pragmas
// that need no driver in between.

namespace check {

namespace {

using nlohmann::json;

std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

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
  url TEXT PRIMARY KEY,
  etag TEXT NOT NULL,
  last_modified TEXT NOT NULL,
  stored_at INTEGER NOT NULL,  -- seconds since 1970 when the body was read
  report TEXT NOT NULL         -- JSON: the record, fetch facts and body facts
) WITHOUT ROWID;
CREATE TABLE images (
  url TEXT PRIMARY KEY,
  etag TEXT NOT NULL,
  last_modified TEXT NOT NULL,
  stored_at INTEGER NOT NULL,
  facts TEXT NOT NULL          -- JSON: what the image is, or why it would not decode
) WITHOUT ROWID;
)";

json image_json(const ImageStatus& image) {
  return {{"state", state_name(image.state)},
          {"width", image.width},
          {"height", image.height},
          {"bytes", image.bytes},
          {"error", image.error},
          {"final_url", image.final_url},
          {"content_type", image.content_type},
          {"format", image.format}};
}

ImageStatus image_from(const json& j) {
  ImageStatus image;
  const std::string state = j.at("state").get<std::string>();
  for (const auto kind :
       {ImageStatus::State::none, ImageStatus::State::loaded, ImageStatus::State::failed})
    if (state == state_name(kind))
      image.state = kind;
  image.width = j.at("width").get<int>();
  image.height = j.at("height").get<int>();
  image.bytes = j.at("bytes").get<std::size_t>();
  image.error = j.at("error").get<std::string>();
  image.final_url = j.at("final_url").get<std::string>();
  image.content_type = j.at("content_type").get<std::string>();
  image.format = j.at("format").get<std::string>();
  return image;
}

json page_json(const PageReport& report) {
  json redirects = json::array();
  for (const preview::RedirectHop& hop : report.page.redirects)
    redirects.push_back({{"url", hop.url}, {"status", hop.status}});
  const BodyFacts& body = report.body;
  return {{"title", report.meta.title},
          {"description", report.meta.description},
          {"image", report.meta.image},
          {"url", report.meta.url},
          {"status", report.page.status},
          {"final_url", report.page.final_url},
          {"redirects", std::move(redirects)},
          {"content_type", report.page.content_type},
          {"charset", report.charset},
          {"charset_source", report.charset_source},
          {"og_names", body.og_names},
          {"declares_title", body.declares_title},
          {"og_title", body.og_title},
          {"image_count", body.image_count},
          {"declares_url", body.declares_url},
          {"has_description", body.has_description},
          {"late", body.late}};
}

PageReport page_from(const json& j) {
  PageReport report;
  report.meta.title = j.at("title").get<std::string>();
  report.meta.description = j.at("description").get<std::string>();
  report.meta.image = j.at("image").get<std::string>();
  report.meta.url = j.at("url").get<std::string>();
  report.page.status = j.at("status").get<long>();
  report.page.final_url = j.at("final_url").get<std::string>();
  for (const json& hop : j.at("redirects"))
    report.page.redirects.push_back(
        {hop.at("url").get<std::string>(), hop.at("status").get<long>()});
  report.page.content_type = j.at("content_type").get<std::string>();
  report.charset = j.at("charset").get<std::string>();
  report.charset_source = j.at("charset_source").get<std::string>();
  BodyFacts& body = report.body;
  body.og_names = j.at("og_names").get<std::vector<std::string>>();
  body.declares_title = j.at("declares_title").get<bool>();
  body.og_title = j.at("og_title").get<std::string>();
  body.image_count = j.at("image_count").get<int>();
  body.declares_url = j.at("declares_url").get<bool>();
  body.has_description = j.at("has_description").get<bool>();
  body.late = j.at("late").get<std::vector<std::string>>();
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

Cache::Cache(const std::string& path, std::optional<std::chrono::seconds> max_age)
    : path_(path), max_age_(max_age) {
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

std::optional<PageReport> Cache::page(const std::string& url) const {
  const std::lock_guard lock(mutex_);
  try {
    Statement select(db_, "SELECT etag, last_modified, stored_at, report FROM pages WHERE url = ?");
    select.bind(1, url);
    if (!select.step())
      return std::nullopt;
    if (max_age_ && now_seconds() - select.integer(2) > max_age_->count())
      return std::nullopt;
    PageReport report = page_from(json::parse(select.text(3)));
    report.page.etag = select.text(0);
    report.page.last_modified = select.text(1);
    return report;
  } catch (const std::exception&) {
    // An entry that cannot be read is one not kept: the page is fetched whole.
    return std::nullopt;
  }
}

std::optional<ImageStatus> Cache::image(const std::string& url) const {
  const std::lock_guard lock(mutex_);
  try {
    Statement select(db_, "SELECT etag, last_modified, stored_at, facts FROM images WHERE url = ?");
    select.bind(1, url);
    if (!select.step())
      return std::nullopt;
    if (max_age_ && now_seconds() - select.integer(2) > max_age_->count())
      return std::nullopt;
    ImageStatus image = image_from(json::parse(select.text(3)));
    image.etag = select.text(0);
    image.last_modified = select.text(1);
    return image;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void Cache::store(const PageReport& report) {
  if (report.fetch_error)
    return;
  const std::int64_t now = now_seconds();
  const std::lock_guard lock(mutex_);
  try {
    Transaction transaction(db_);
    const auto keep = [&](const char* table, const std::string& url, const std::string& etag,
                          const std::string& last_modified, const json& facts) {
      if (etag.empty() && last_modified.empty()) {
        Statement(db_, std::string("DELETE FROM ") + table + " WHERE url = ?").bind(1, url).step();
        return;
      }
      Statement(db_, std::string("INSERT OR REPLACE INTO ") + table + " VALUES (?, ?, ?, ?, ?)")
          .bind(1, url)
          .bind(2, etag)
          .bind(3, last_modified)
          .bind(4, now)
          .bind(5, facts.dump())
          .step();
    };
    if (!report.page.revalidated)
      keep("pages", report.requested_url, report.page.etag, report.page.last_modified,
           page_json(report));
    const ImageStatus& image = report.image;
    // An image whose fetch failed or never began keeps what an earlier answer said.
    if (!image.final_url.empty() && !image.revalidated)
      keep("images", text::trim(report.meta.image), image.etag, image.last_modified,
           image_json(image));
    transaction.commit();
  } catch (const CacheError& e) {
    throw CacheError("cannot store in the cache " + path_ + ": " + e.what());
  }
}

}  // namespace check
