#pragma once
// Which addresses a run has already met, in memory that grows by 16 bytes a slot however long
// the addresses are.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace check {

// A set of addresses kept as 128-bit digests (MD5) in an open-addressing table. Two different
// addresses share a digest with odds near n^2 / 2^128 (n = 10^6 gives about 10^-27), so a page
// is never skipped in practice for another; nothing adversarial is at stake, as the sitemap's
// owner could as well leave the page out.
class AddressSet {
 public:
  // True when address was not in the set (it is now).
  bool insert(std::string_view address);
  std::size_t size() const { return size_; }

 private:
  struct Digest {
    std::uint64_t high = 0, low = 0;  // all-zero marks a free slot: real digests get low bit 1
    bool operator==(const Digest&) const = default;
  };
  void grow();
  bool place(const Digest& digest);

  std::vector<Digest> slots_;
  std::size_t size_ = 0;
};

}  // namespace check
