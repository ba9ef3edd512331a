#pragma once
// How a run's addresses flow from where they are read to the checks: one at a time, as read.

#include "preview/net/http_client.h"

#include <functional>
#include <string>

namespace check {

// Receives the addresses of a run one by one; false when the run stops (the source then returns).
using Deliver = std::function<bool(std::string address)>;
// Hands every address of a run to deliver, in order; options carry the run's cancel flag for what
// the source fetches or waits for. Throws to end the run once the reports of the addresses it
// gave before are written.
using AddressSource =
    std::function<void(const preview::FetchOptions& options, const Deliver& deliver)>;

}  // namespace check
