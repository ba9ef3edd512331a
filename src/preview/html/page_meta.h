#pragma once

#include <string>

namespace preview {

// What a page says about itself. Values from OpenGraph elements are kept untrimmed; consumers trim.
struct PageMeta {
  std::string title;
  std::string description;
  std::string image;  // address of the preview image, as written by the page
  std::string url;    // the page's og:url when declared (even empty), else the requested address

  bool operator==(const PageMeta&) const = default;
};

}  // namespace preview
