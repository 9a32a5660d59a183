#ifndef QSM_APP_QSM_BYTESOURCE_H
#define QSM_APP_QSM_BYTESOURCE_H

// Sources of input bytes for `qsm predict`: a file descriptor (files and
// standard input, read in blocks), an std::istream, memory, and a gzip decoder
// over any of them. Every source is read in bounded memory, whatever its size.

#include <cstddef>
#include <cstdint>
#include <istream>
#include <memory>
#include <string>
#include <vector>

class ByteSource {
public:
    virtual ~ByteSource() = default;
    // Reads up to `size` bytes; 0 only at the end of the input. Throws
    // std::runtime_error when the input cannot be read or decoded.
    virtual std::size_t read(char* buffer, std::size_t size) = 0;
};

// Reads an open file descriptor, which it does not close.
class FdSource : public ByteSource {
public:
    FdSource(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
    std::size_t read(char* buffer, std::size_t size) override;

private:
    int fd_;
    std::string name_;
};

class IstreamSource : public ByteSource {
public:
    explicit IstreamSource(std::istream& in) : in_(in) {}
    std::size_t read(char* buffer, std::size_t size) override;

private:
    std::istream& in_;
};

class MemorySource : public ByteSource {
public:
    MemorySource(const char* data, std::size_t size) : data_(data), size_(size) {}
    std::size_t read(char* buffer, std::size_t size) override;

private:
    const char* data_;
    std::size_t size_;
    std::size_t position_ = 0;
};

// The gzip members (one or several, concatenated) held in `compressed`,
// decoded as they are read. A damaged or truncated stream is an error naming
// the offset of the compressed byte where decoding stopped.
class GzipSource : public ByteSource {
public:
    explicit GzipSource(std::unique_ptr<ByteSource> compressed);
    ~GzipSource() override;
    GzipSource(const GzipSource&) = delete;
    GzipSource& operator=(const GzipSource&) = delete;
    std::size_t read(char* buffer, std::size_t size) override;
    // The error decoding has met (damage or truncation), empty while none has
    // been seen. Reading on after it repeats the error.
    const std::string& damage() const { return damage_; }

private:
    struct State;
    std::size_t decode(char* buffer, std::size_t size);
    std::unique_ptr<ByteSource> compressed_;
    std::string damage_;
    std::unique_ptr<State> state_;
};

// `raw`, decoded when it is gzip: when `gzipByName` (the input's name ends in
// ".gz") or when it starts with the gzip magic bytes.
std::unique_ptr<ByteSource> decodedInput(std::unique_ptr<ByteSource> raw, bool gzipByName);

// True when `name` ends in ".gz".
bool hasGzipSuffix(const std::string& name);

#endif  // QSM_APP_QSM_BYTESOURCE_H
