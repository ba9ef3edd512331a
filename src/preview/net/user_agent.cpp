#include "preview/net/fetch_limits.h"

namespace preview {

// The crawler's information page is fixed when we build (QP_CRAWLER_INFO_URL).
const std::string USER_AGENT =
    std::string("Quorvane Browser/1.0 (Preview Engine; +") + QP_CRAWLER_INFO_URL + ")";

}  // namespace preview
