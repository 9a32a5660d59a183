#ifndef QSM_ENCODING_WRITER_H
#define QSM_ENCODING_WRITER_H

// Encoding of model files and memory streams.
//
// Fixed-width integers are 32-bit two's complement, little-endian; reals are
// IEEE 754 floats (4 bytes) or doubles (8 bytes), little-endian; a flag is one
// byte, 0 or 1. Fields follow one another with no alignment or padding.
// Texts have three encodings:
//   line string      the text's bytes, then one line feed (model files)
//   multi-line text  a 32-bit line count (1 + number of line feeds), the text's
//                    bytes, then one line feed (model files)
//   C string         the text's bytes, then one NUL byte (memory streams)
//
// Every section writes through a Writer, so a section is written once and
// serves model files, memory streams and size measurement alike.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace qsm {

// A byte count as the int that the size functions and stream writers return.
// A count above INT_MAX would come back wrapped (negative, or huge once a
// caller widens it to size a buffer), so it throws std::length_error naming
// `what` instead.
int sizeAsInt(std::uint64_t bytes, const std::string& what);

class Writer {
public:
    // Appends at the current position of an open file.
    static Writer toFile(std::FILE* file);
    // Writes from the start of a caller's buffer, which must be large enough.
    static Writer toBuffer(char* buffer);
    // Writes nothing and only counts: measures what the other back ends write.
    static Writer counter();

    // A running count past what a size_t holds (reachable only when counting
    // the encoding of records larger than memory) throws std::length_error.
    void putBytes(const void* data, std::size_t size);
    void putInt32(std::int32_t value);
    void putUInt32(std::uint32_t value);
    void putFloat(float value);
    void putDouble(double value);
    void putFlag(bool value);
    void putFloats(const float* values, std::size_t count);
    void putDoubles(const double* values, std::size_t count);

    // Line string. A text holding a line feed cannot be carried: the reader would
    // split it and every later field would shift. "Problem" is printed and each
    // line feed is written as a blank, so the file stays readable.
    void putLine(const std::string& text);
    // Multi-line text: count of lines, the bytes unchanged, a closing line feed.
    void putMultiLineText(const std::string& text);
    // Zero-terminated string; a text is written up to its first NUL, as that is
    // all a reader can get back.
    void putCString(const std::string& text);

    std::size_t bytesWritten() const { return written_; }
    // Whether this writes a model file; buffers and counters take the stream form.
    bool isFile() const { return sink_ == Sink::File; }

private:
    enum class Sink { File, Buffer, Count };
    Writer(Sink sink, std::FILE* file, char* buffer) : sink_(sink), file_(file), buffer_(buffer) {}

    Sink sink_;
    std::FILE* file_;
    char* buffer_;
    std::size_t written_ = 0;
};

}  // namespace qsm

#endif  // QSM_ENCODING_WRITER_H
