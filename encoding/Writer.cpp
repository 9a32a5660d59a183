#include "encoding/Writer.h"

#include <cstring>
#include <iostream>

#include "encoding/ByteOrder.h"

namespace qsm {

Writer Writer::toFile(std::FILE* file) { return Writer(Sink::File, file, nullptr); }
Writer Writer::toBuffer(char* buffer) { return Writer(Sink::Buffer, nullptr, buffer); }
Writer Writer::counter() { return Writer(Sink::Count, nullptr, nullptr); }

void Writer::putBytes(const void* data, std::size_t size) {
    if (size == 0) return;
    switch (sink_) {
        case Sink::File:
            std::fwrite(data, 1, size, file_);
            break;
        case Sink::Buffer:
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
    if (byteorder::hostIsLittleEndian) {
        putBytes(values, count * sizeof(float));
        return;
    }
    for (std::size_t i = 0; i < count; ++i) putFloat(values[i]);
}

void Writer::putDoubles(const double* values, std::size_t count) {
    if (byteorder::hostIsLittleEndian) {
        putBytes(values, count * sizeof(double));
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
    std::int32_t lines = 1;
    for (char c : text)
        if (c == '\n') ++lines;
    putInt32(lines);
    putBytes(text.data(), text.size());
    putBytes("\n", 1);
}

void Writer::putCString(const std::string& text) {
    putBytes(text.c_str(), std::strlen(text.c_str()) + 1);
}

}  // namespace qsm
