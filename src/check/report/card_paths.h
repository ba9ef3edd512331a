#pragma once
// Where the checker writes each address's card: for --card, and beside an HTML --report.

#include <cstddef>
#include <string>
#include <utility>

namespace check {

// Where a run's cards go.
struct CardPlace {
  // --card FILE: FILE itself when only one address can come (several false), FILE-N.png (the
  // extension kept when there is one) otherwise, and FOLDER/card-N.png when FILE names a folder.
  static CardPlace card_option(std::string file, bool several) {
    return {std::move(file), false, several};
  }
  // --report FILE: FILE-cards/card-N.png beside it, the folder named after the whole file name,
  // so that reports whose names differ only in their extension never share cards.
  static CardPlace beside_report(std::string report) { return {std::move(report), true, true}; }

  std::string file;
  bool report = false;
  bool several = true;
};

// The card of address number index (from 0).
std::string card_path(const CardPlace& place, std::size_t index);

}  // namespace check
