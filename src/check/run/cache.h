#pragma once
// The answers of earlier runs on disk (--cache FILE): for each page its validators and what its
// body said, for each image its validators and facts, so that a later run asks "changed since?"
// and judges an unchanged page without downloading it again. One SQLite file in WAL mode; every
// store is one transaction, so a run that is killed leaves the file as its last store did.

#include "check/judge/check.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

struct sqlite3;

namespace check {

// Written into the file's header: a file without them was not made by us and is never touched.
inline constexpr int CACHE_APPLICATION_ID = 0x51504348;  // "QPCH"
// The layout of the tables; a file with another one is refused rather than converted.
inline constexpr int CACHE_FORMAT = 2;
// How long a store waits for another checker that is writing the same file.
inline constexpr std::chrono::seconds CACHE_BUSY_TIMEOUT{30};

// The file cannot serve as the cache: what() says why, naming the file.
class CacheError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// "90s", "30m", "12h" or "7d" as seconds; nullopt for anything else (a sign, a space, no unit, a
// value that does not fit).
std::optional<std::chrono::seconds> parse_age(std::string_view text);

class Cache final : public Recall {
 public:
  // Seconds since 1970: when an answer is stored, and how old it is when recalled.
  using Clock = std::function<std::int64_t()>;
  static std::int64_t system_seconds();

  // Opens path, creating it (and its tables) when it does not exist or is empty. Throws
  // CacheError, leaving the file as it was, when it is not an SQLite database, is damaged, or is
  // a database of something else or of another format (an older checker's cache is one: remove
  // it to start anew). Answers stored longer ago than max_age are not recalled; one exactly that
  // old still is.
  Cache(const std::string& path, std::optional<std::chrono::seconds> max_age,
        Clock now = system_seconds);
  ~Cache() override;
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  // Each answer is kept for its address and the shape of the request that got it (User-Agent
  // and headers sent), with the values that request sent for the headers its Vary names.
  std::optional<PageReport> page(const std::string& url,
                                 const RequestShape& request) const override;
  std::optional<ImageStatus> image(const std::string& url,
                                   const RequestShape& request) const override;

  // Keeps what report learnt from bodies read now (a revalidated answer keeps its first date:
  // a 304 does not make it younger), and forgets an earlier answer for an address that now came
  // without validators or with "Vary: *". One
  // transaction; throws CacheError when the file cannot be written (e.g. another checker holds
  // it beyond CACHE_BUSY_TIMEOUT).
  void store(const PageReport& report);

 private:
  // The schema is made when the file holds nothing yet; otherwise it must be ours.
  void adopt();

  std::string path_;
  std::optional<std::chrono::seconds> max_age_;
  Clock now_;
  sqlite3* db_ = nullptr;
  mutable std::mutex mutex_;  // one statement at a time on the one connection
};

}  // namespace check
