/*
 * Splits 32- and 64-bit integers into bytes, lowest first, and joins them back. The bits helpers
 * move a float's or double's bit pattern into an integer of the same width, so reals are encoded
 * as those integers. The host flag lets bulk array copies skip per-value conversion.
 */
#ifndef QSM_ENCODING_BYTEORDER_H
#define QSM_ENCODING_BYTEORDER_H

// Little-endian encoding of fixed-width values; used only by Writer and Reader.

#include <cstdint>
#include <cstring>

namespace qsm {
namespace byteorder {

constexpr bool hostIsLittleEndian = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;

inline void encode32(unsigned char* out, std::uint32_t v) {
    out[0] = static_cast<unsigned char>(v);
    out[1] = static_cast<unsigned char>(v >> 8);
    out[2] = static_cast<unsigned char>(v >> 16);
    out[3] = static_cast<unsigned char>(v >> 24);
}

inline void encode64(unsigned char* out, std::uint64_t v) {
    encode32(out, static_cast<std::uint32_t>(v));
    encode32(out + 4, static_cast<std::uint32_t>(v >> 32));
}

inline std::uint32_t decode32(const unsigned char* in) {
    // Bytes 0x01 0x02 0x00 0x00 decode to 0x0201, that is 513, on any host.
    return static_cast<std::uint32_t>(in[0]) | (static_cast<std::uint32_t>(in[1]) << 8) |
           (static_cast<std::uint32_t>(in[2]) << 16) | (static_cast<std::uint32_t>(in[3]) << 24);
}

inline std::uint64_t decode64(const unsigned char* in) {
    return static_cast<std::uint64_t>(decode32(in)) | (static_cast<std::uint64_t>(decode32(in + 4)) << 32);
}

inline std::uint32_t floatBits(float f) {
    std::uint32_t bits;
    // memcpy copies the bit pattern without breaking aliasing rules, unlike a pointer cast.
    std::memcpy(&bits, &f, 4);
    return bits;
}

inline float bitsToFloat(std::uint32_t bits) {
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
}

inline std::uint64_t doubleBits(double d) {
    std::uint64_t bits;
    std::memcpy(&bits, &d, 8);
    return bits;
}

inline double bitsToDouble(std::uint64_t bits) {
    double d;
    std::memcpy(&d, &bits, 8);
    return d;
}

}  // namespace byteorder
}  // namespace qsm

#endif  // QSM_ENCODING_BYTEORDER_H
