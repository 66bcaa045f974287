// Byte order on the wire: every binary word is a 32-bit little-endian
// integer. The one reader of such a word, for the frame reader, the wire
// format and whatever checks their bytes.
#pragma once

#include <cstdint>

// The little-endian 32-bit word in the four bytes at bytes.
inline std::uint32_t read_word(const unsigned char *bytes)
{
    return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
           static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}
