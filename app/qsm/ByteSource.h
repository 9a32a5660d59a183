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
    // The damage a decoder underneath has met (see GzipSource), else empty.
    virtual std::string damage() const { return std::string(); }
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
    std::string damage() const override { return damage_; }

private:
    struct State;
    std::size_t decode(char* buffer, std::size_t size);
    std::unique_ptr<ByteSource> compressed_;
    std::string damage_;
    std::unique_ptr<State> state_;
};

// UTF-16 text (little- or big-endian, after its byte-order mark) as UTF-8.
// An unpaired surrogate becomes U+FFFD; an odd last byte is an error.
class Utf16Source : public ByteSource {
public:
    Utf16Source(std::unique_ptr<ByteSource> in, bool bigEndian) : in_(std::move(in)), bigEndian_(bigEndian) {}
    std::size_t read(char* buffer, std::size_t size) override;
    std::string damage() const override { return in_->damage(); }

private:
    std::unique_ptr<ByteSource> in_;
    bool bigEndian_;
    std::string pending_;      // encoded bytes not yet handed out
    std::string raw_;          // input bytes not yet decoded (an odd byte, a lone high surrogate)
    bool ended_ = false;
};

// `raw`, decoded when it is gzip (when `gzipByName`, the input's name ends in
// ".gz", or when it starts with the gzip magic bytes), then as text: UTF-16
// with a byte-order mark becomes UTF-8; UTF-32, UTF-16 without a mark and
// other binary data (a model file given as the table) throw std::runtime_error
// saying what was found and how to save the table instead.
std::unique_ptr<ByteSource> decodedInput(std::unique_ptr<ByteSource> raw, bool gzipByName);

// The table at `path` ("-": standard input), decoded as decodedInput() does,
// gzip by name or by its first bytes. Throws std::runtime_error naming the
// path when it cannot be opened.
std::unique_ptr<ByteSource> openInput(const std::string& path);

// True when `name` ends in ".gz".
bool hasGzipSuffix(const std::string& name);

#endif  // QSM_APP_QSM_BYTESOURCE_H
