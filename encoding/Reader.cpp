#include "encoding/Reader.h"

#include <cstring>
#include <stdexcept>

#include "encoding/ByteOrder.h"

namespace qsm {

Reader Reader::fromFile(std::FILE* file) {
    if (file == nullptr) throw std::logic_error("No model file to read");
    const long start = std::ftell(file);
    if (start < 0 || std::fseek(file, 0, SEEK_END) != 0)
        throw std::logic_error("Unable to read model file: it is not seekable");
    const long end = std::ftell(file);
    if (end < start || std::fseek(file, start, SEEK_SET) != 0)
        throw std::logic_error("Unable to read model file: it is not seekable");
    return Reader(file, start, nullptr, static_cast<std::size_t>(end - start));
}

Reader Reader::fromBuffer(const char* data, std::size_t length) {
    if (data == nullptr) length = 0;
    return Reader(nullptr, 0, data, length);
}

Reader Reader::forSection(const char* stream, int length, int offset) {
    const std::size_t rest = length > offset ? static_cast<std::size_t>(length - offset) : 0;
    return fromBuffer(stream + offset, rest);
}

void Reader::truncated() const {
    throw std::logic_error(file_ ? "Truncated model file" : "Truncated model stream");
}

void Reader::corrupt(const std::string& what) const {
    throw std::logic_error(std::string(file_ ? "Corrupt model file: " : "Corrupt model stream: ") + what);
}

void Reader::require(std::size_t bytes) const {
    if (bytes > remaining()) truncated();
}

std::size_t Reader::checkCount(std::int64_t count, std::size_t minBytesEach) const {
    if (count <= 0) return 0;
    const std::uint64_t n = static_cast<std::uint64_t>(count);
    if (minBytesEach > 0 && n > remaining() / minBytesEach)
        corrupt("count " + std::to_string(count) + " exceeds the remaining data");
    return static_cast<std::size_t>(n);
}

void Reader::getBytes(void* out, std::size_t size) {
    require(size);
    if (size == 0) return;
    if (file_) {
        if (std::fread(out, 1, size, file_) != size) truncated();
    } else {
        std::memcpy(out, data_ + position_, size);
    }
    position_ += size;
}

void Reader::rewindTo(std::size_t position) {
    if (file_ && std::fseek(file_, fileStart_ + static_cast<long>(position), SEEK_SET) != 0) truncated();
    position_ = position;
}

bool Reader::peekByte(unsigned char& byte) {
    if (remaining() == 0) return false;
    if (file_) {
        const int c = std::getc(file_);
        if (c == EOF) return false;
        std::ungetc(c, file_);
        byte = static_cast<unsigned char>(c);
    } else {
        byte = static_cast<unsigned char>(data_[position_]);
    }
    return true;
}

std::uint32_t Reader::getUInt32() {
    unsigned char bytes[4];
    getBytes(bytes, 4);
    return byteorder::decode32(bytes);
}

std::uint32_t Reader::peekUInt32() {
    const std::size_t start = position_;
    const std::uint32_t value = getUInt32();
    rewindTo(start);
    return value;
}

std::int32_t Reader::getInt32() { return static_cast<std::int32_t>(getUInt32()); }

float Reader::getFloat() { return byteorder::bitsToFloat(getUInt32()); }

double Reader::getDouble() {
    unsigned char bytes[8];
    getBytes(bytes, 8);
    return byteorder::bitsToDouble(byteorder::decode64(bytes));
}

bool Reader::getFlag() {
    unsigned char byte;
    getBytes(&byte, 1);
    return byte != 0;
}

void Reader::getFloats(float* out, std::size_t count) {
    if (count > remaining() / sizeof(float)) truncated();
    if (byteorder::hostIsLittleEndian) {
        getBytes(out, count * sizeof(float));
        return;
    }
    for (std::size_t i = 0; i < count; ++i) out[i] = getFloat();
}

void Reader::getDoubles(double* out, std::size_t count) {
    if (count > remaining() / sizeof(double)) truncated();
    if (byteorder::hostIsLittleEndian) {
        getBytes(out, count * sizeof(double));
        return;
    }
    for (std::size_t i = 0; i < count; ++i) out[i] = getDouble();
}

void Reader::appendFloats(std::vector<float>& out, std::size_t count) {
    if (count > remaining() / sizeof(float)) truncated();
    const std::size_t start = out.size();
    out.resize(start + count);
    getFloats(out.data() + start, count);
}

std::string Reader::getLine() {
    std::string line;
    if (file_) {
        for (;;) {
            if (remaining() == 0) truncated();
            const int c = std::getc(file_);
            if (c == EOF) truncated();
            ++position_;
            if (c == '\n') break;
            line.push_back(static_cast<char>(c));
        }
    } else {
        const void* end = std::memchr(data_ + position_, '\n', remaining());
        if (end == nullptr) truncated();
        const std::size_t length = static_cast<const char*>(end) - (data_ + position_);
        line.assign(data_ + position_, length);
        position_ += length + 1;
    }
    return line;
}

std::string Reader::getCString() {
    if (file_) {
        std::string text;
        for (;;) {
            if (remaining() == 0) truncated();
            const int c = std::getc(file_);
            if (c == EOF) truncated();
            ++position_;
            if (c == 0) return text;
            text.push_back(static_cast<char>(c));
        }
    }
    const void* end = std::memchr(data_ + position_, 0, remaining());
    if (end == nullptr) truncated();
    const std::size_t length = static_cast<const char*>(end) - (data_ + position_);
    std::string text(data_ + position_, length);
    position_ += length + 1;
    return text;
}

// Lines of a multi-line text are joined with CR LF. A writer counts line feeds
// and writes the text unchanged, so a text that was read with CR LF breaks
// reaches the file with a CR ending each inner line; that CR is dropped here so
// a text does not grow by one CR per line on every round trip. The last line
// keeps its bytes as they are.
std::string Reader::readLinesJoined(std::int32_t lines) {
    checkCount(lines, 1);
    std::string text;
    for (std::int32_t i = 0; i < lines; ++i) {
        std::string line = getLine();
        if (i + 1 < lines) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            text += line;
            text += "\r\n";
        } else {
            text += line;
        }
    }
    return text;
}

// Older readers skip any line feeds before the count. That skip also swallows
// the low byte of a count such as 10 or 266 (low byte 0x0A), so a text of ten
// lines could not be read back. Where line feeds precede the count, each
// reading is tried from "skip them all" (the traditional reading) down to
// "skip none", and the first that yields a positive count whose lines are all
// present is taken. If none does, the traditional reading decides.
std::string Reader::getMultiLineText() {
    const std::size_t start = position_;
    std::size_t feeds = 0;
    unsigned char byte = 0;
    while (peekByte(byte) && byte == '\n') {
        getBytes(&byte, 1);
        ++feeds;
    }
    if (feeds == 0) {
        const std::int32_t lines = getInt32();
        return lines < 1 ? std::string() : readLinesJoined(lines);
    }
    for (std::size_t skip = feeds + 1; skip-- > 0;) {
        rewindTo(start + skip);
        if (remaining() < 4) continue;
        const std::int32_t lines = getInt32();
        if (lines < 1) continue;
        try {
            return readLinesJoined(lines);
        } catch (const std::logic_error&) {
        }
    }
    rewindTo(start + feeds);
    const std::int32_t lines = getInt32();
    return lines < 1 ? std::string() : readLinesJoined(lines);
}

}  // namespace qsm
