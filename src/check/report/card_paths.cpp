/*
 * Maps a place and a zero-based index to a file path; the cases are tried in order and the first
 * that fits wins.
 */
#include "check/report/card_paths.h"

#include <filesystem>
#include <system_error>

namespace check {

std::string card_path(const CardPlace& place, std::size_t index) {
  const std::string number = "-" + std::to_string(index + 1);
  const std::string& file = place.file;
  if (place.report)
    return file + "-cards/card" + number + ".png";
  std::error_code ignored;
  if (!file.empty() && (file.back() == '/' || std::filesystem::is_directory(file, ignored)))
    return file + (file.back() == '/' ? "" : "/") + "card" + number + ".png";
  if (!place.several)
    return file;
  const std::size_t slash = file.find_last_of('/');
  const std::size_t dot = file.find_last_of('.');
  // A dot that starts the name begins no extension: out/.card gives out/.card-1, while
  // out/card.png gives out/card-1.png.
  if (dot != std::string::npos && dot > 0 && (slash == std::string::npos || dot > slash + 1))
    return file.substr(0, dot) + number + file.substr(dot);
  return file + number;
}

}  // namespace check
