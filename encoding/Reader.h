#ifndef QSM_ENCODING_READER_H
#define QSM_ENCODING_READER_H

// Bounded decoding of model files and memory streams (encoding rules in Writer.h).
//
// A Reader knows how many bytes remain: the rest of a file, or the length a
// caller gave for a buffer. Nothing is read past that end, and a count read
// from the data is checked against the remaining bytes before it drives a loop
// or an allocation. Truncated or corrupt data raises std::logic_error.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace qsm {

class Reader {
public:
    // Reads from the current position of an open, seekable file up to its end.
    static Reader fromFile(std::FILE* file);
    // Reads the first `length` bytes of a buffer.
    static Reader fromBuffer(const char* data, std::size_t length);
    // The part of a memory stream of `length` bytes that starts at `offset`: how
    // a class reads its own section after its parents have read theirs.
    static Reader forSection(const char* stream, int length, int offset);

    void getBytes(void* out, std::size_t size);
    std::int32_t getInt32();
    std::uint32_t getUInt32();
    // The next 32-bit value, left unread.
    std::uint32_t peekUInt32();
    float getFloat();
    double getDouble();
    bool getFlag();
    void getFloats(float* out, std::size_t count);
    void getDoubles(double* out, std::size_t count);
    // Reads `count` values, appending them; the count is checked first.
    void appendFloats(std::vector<float>& out, std::size_t count);

    // Line string: the bytes up to the next line feed, which is consumed. The
    // whole line is kept however long it is, so a long text never puts the
    // reader out of step with the fields that follow.
    std::string getLine();
    // Multi-line text: lines joined with CR LF (see Reader.cpp for the details).
    std::string getMultiLineText();
    // Zero-terminated string.
    std::string getCString();

    // Turns a count read from the data into a number of items that each take at
    // least `minBytesEach` bytes; a count of 0 or less means no items. A count
    // that the remaining bytes cannot hold is corrupt data.
    std::size_t checkCount(std::int64_t count, std::size_t minBytesEach) const;
    // Fails unless `bytes` more bytes are available.
    void require(std::size_t bytes) const;

    std::size_t consumed() const { return position_; }
    std::size_t remaining() const { return size_ - position_; }
    bool isFile() const { return file_ != nullptr; }

    [[noreturn]] void truncated() const;
    [[noreturn]] void corrupt(const std::string& what) const;

private:
    Reader(std::FILE* file, long fileStart, const char* data, std::size_t size)
        : file_(file), fileStart_(fileStart), data_(data), size_(size) {}

    // Moves back to an earlier position (used to try the readings of an
    // ambiguous multi-line count).
    void rewindTo(std::size_t position);
    bool peekByte(unsigned char& byte);
    std::string readLinesJoined(std::int32_t lines);

    std::FILE* file_;
    long fileStart_;
    const char* data_;
    std::size_t size_;
    std::size_t position_ = 0;
};

}  // namespace qsm

#endif  // QSM_ENCODING_READER_H
