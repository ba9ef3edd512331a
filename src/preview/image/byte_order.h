#pragma once
// Unsigned integers read from a file held in memory, in either byte order. Callers check the
// bounds first: these read exactly the bytes they name.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace preview::byte_order {

inline std::uint32_t u8(std::string_view b, std::size_t at) {
  return static_cast<unsigned char>(b[at]);
}
inline std::uint32_t le16(std::string_view b, std::size_t at) {
  return u8(b, at) | u8(b, at + 1) << 8;
}
inline std::uint32_t le32(std::string_view b, std::size_t at) {
  return le16(b, at) | le16(b, at + 2) << 16;
}
inline std::uint32_t be16(std::string_view b, std::size_t at) {
  return u8(b, at) << 8 | u8(b, at + 1);
}
inline std::uint32_t be32(std::string_view b, std::size_t at) {
  return be16(b, at) << 16 | be16(b, at + 2);
}

}  // namespace preview::byte_order
