#include "check/sources/address_set.h"

#include <QByteArrayView>
#include <QCryptographicHash>

#include <cstring>

namespace check {

bool AddressSet::insert(std::string_view address) {
  const QByteArray hash = QCryptographicHash::hash(
      QByteArrayView(address.data(), static_cast<qsizetype>(address.size())),
      QCryptographicHash::Md5);
  Digest digest;
  std::memcpy(&digest.high, hash.constData(), 8);
  std::memcpy(&digest.low, hash.constData() + 8, 8);
  digest.low |= 1;  // one bit of 128 given up so that no digest looks like a free slot
  // At most half full: probes stay short.
  if ((size_ + 1) * 2 > slots_.size())
    grow();
  if (!place(digest))
    return false;
  ++size_;
  return true;
}

bool AddressSet::place(const Digest& digest) {
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = static_cast<std::size_t>(digest.high) & mask;; i = (i + 1) & mask) {
    if (slots_[i] == digest)
      return false;
    if (slots_[i] == Digest{}) {
      slots_[i] = digest;
      return true;
    }
  }
}

void AddressSet::grow() {
  std::vector<Digest> old(slots_.empty() ? 64 : slots_.size() * 2);
  old.swap(slots_);
  for (const Digest& digest : old)
    if (!(digest == Digest{}))
      place(digest);
}

}  // namespace check
