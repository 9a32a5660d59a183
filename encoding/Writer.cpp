/*
 * Implements the three Writer back ends behind one putBytes: a file gets fwrite, a buffer gets
 * memcpy at the running offset, and a counter only advances the count. Every typed put turns its
 * value into little-endian bytes and funnels through putBytes. So bytesWritten agrees across back
 * ends, and a counting pass can size the buffer a later buffer pass fills.
 */
#include "encoding/Writer.h"

#include <climits>
#include <cstring>
#include <iostream>
#include <stdexcept>

#include "encoding/ByteOrder.h"

namespace qsm {

int sizeAsInt(std::uint64_t bytes, const std::string& what) {
    // 2147483648 bytes is one past INT_MAX and throws; 2147483647 comes back unchanged.
    if (bytes > static_cast<std::uint64_t>(INT_MAX))
        throw std::length_error(what + " takes " + std::to_string(bytes) + " bytes, more than the " +
                                std::to_string(INT_MAX) + " a size can count");
    return static_cast<int>(bytes);
}

namespace {

// The bytes of `count` values of `width` bytes each, refused when the product
// does not fit (a counting writer may be asked to measure such a block).
std::size_t blockBytes(std::size_t count, std::size_t width) {
    // Dividing instead of multiplying tests for overflow without overflowing: with 4-byte floats,
    // any count above SIZE_MAX / 4 is refused.
    if (count > SIZE_MAX / width)
        throw std::length_error("Block of " + std::to_string(count) + " values takes more bytes than a size can count");
    return count * width;
}

}  // namespace

Writer Writer::toFile(std::FILE* file) { return Writer(Sink::File, file, nullptr); }
Writer Writer::toBuffer(char* buffer) { return Writer(Sink::Buffer, nullptr, buffer); }
Writer Writer::counter() { return Writer(Sink::Count, nullptr, nullptr); }

void Writer::putBytes(const void* data, std::size_t size) {
    if (size == 0) return;
    // Checked before any output, so a refused call leaves both the sink and written_ untouched.
    if (size > SIZE_MAX - written_) throw std::length_error("Encoding takes more bytes than a size can count");
    switch (sink_) {
        case Sink::File:
            std::fwrite(data, 1, size, file_);
            break;
        case Sink::Buffer:
            // written_ is the next free offset, so successive calls fill the buffer contiguously
            // from its start.
            std::memcpy(buffer_ + written_, data, size);
            break;
        case Sink::Count:
            break;
    }
    written_ += size;
}

void Writer::putUInt32(std::uint32_t value) {
    unsigned char bytes[4];
    byteorder::encode32(bytes, value);
    putBytes(bytes, 4);
}

void Writer::putInt32(std::int32_t value) { putUInt32(static_cast<std::uint32_t>(value)); }

void Writer::putFloat(float value) { putUInt32(byteorder::floatBits(value)); }

void Writer::putDouble(double value) {
    unsigned char bytes[8];
    byteorder::encode64(bytes, byteorder::doubleBits(value));
    putBytes(bytes, 8);
}

void Writer::putFlag(bool value) {
    const unsigned char byte = value ? 1 : 0;
    putBytes(&byte, 1);
}

void Writer::putFloats(const float* values, std::size_t count) {
    // Counting reads no values, whatever the host's byte order.
    if (byteorder::hostIsLittleEndian || sink_ == Sink::Count) {
        putBytes(values, blockBytes(count, sizeof(float)));
        return;
    }
    // On a big-endian host each value goes through putFloat, so its bytes are reordered one at a
    // time.
    for (std::size_t i = 0; i < count; ++i) putFloat(values[i]);
}

void Writer::putDoubles(const double* values, std::size_t count) {
    // Counting reads no values, whatever the host's byte order.
    if (byteorder::hostIsLittleEndian || sink_ == Sink::Count) {
        putBytes(values, blockBytes(count, sizeof(double)));
        return;
    }
    for (std::size_t i = 0; i < count; ++i) putDouble(values[i]);
}

void Writer::putLine(const std::string& text) {
    if (text.find('\n') == std::string::npos) {
        putBytes(text.data(), text.size());
    } else {
        std::cout << "Problem" << std::endl;
        std::string flattened = text;
        for (char& c : flattened)
            if (c == '\n') c = ' ';
        putBytes(flattened.data(), flattened.size());
    }
    putBytes("\n", 1);
}

void Writer::putMultiLineText(const std::string& text) {
    // The count is one more than the line feeds: "a\nb" gives 2, and an empty text still counts as
    // 1.
    std::int32_t lines = 1;
    for (char c : text)
        if (c == '\n') ++lines;
    putInt32(lines);
    putBytes(text.data(), text.size());
    // This closing line feed terminates the last line for the reader's getLine and is not counted.
    putBytes("\n", 1);
}

void Writer::putCString(const std::string& text) {
    // The +1 includes the terminating NUL that c_str supplies.
    putBytes(text.c_str(), std::strlen(text.c_str()) + 1);
}

}  // namespace qsm
