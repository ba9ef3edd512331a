#pragma once

#include "preview/fetch_limits.h"
#include "preview/page_meta.h"

#include <string>

// Fetches the page at url (used as given) and reads its OpenGraph record. Throws
// std::runtime_error with a readable description on every failure; never a partial record.
PageMeta scrape_og(const std::string& url);
PageMeta scrape_og(const std::string& url, const FetchOptions& options);
