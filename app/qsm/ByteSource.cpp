/*
 * Implements the byte sources and the chain that openInput builds. The chain is a file or standard
 * input, then a PrefixedSource replaying bytes already peeked, then an optional GzipSource, then a
 * text check on the first 512 decoded bytes, then a Utf16Source when a UTF-16 byte-order mark is
 * found. Each layer owns the one beneath it through a unique_ptr, so destroying the outermost
 * source releases the whole chain and closes the file. Peeking loses no bytes, because each
 * readStart result is wrapped in a PrefixedSource placed ahead of the stream it came from.
 */
#include "app/qsm/ByteSource.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

std::size_t FdSource::read(char* buffer, std::size_t size) {
    for (;;) {
        const ssize_t n = ::read(fd_, buffer, size);
        // A read interrupted by a signal is retried; any other failure throws with the system's
        // message.
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) throw std::runtime_error("cannot read " + name_ + ": " + std::strerror(errno));
    }
}

std::size_t IstreamSource::read(char* buffer, std::size_t size) {
    in_.read(buffer, static_cast<std::streamsize>(size));
    const std::streamsize n = in_.gcount();
    // A short count with bad() unset is the end of the stream; bytes read before a failure are
    // still returned.
    if (n == 0 && in_.bad()) throw std::runtime_error("cannot read the input");
    return static_cast<std::size_t>(n);
}

std::size_t MemorySource::read(char* buffer, std::size_t size) {
    // position_ never passes size_, so the subtraction cannot wrap, and at the end the call
    // returns 0.
    const std::size_t n = std::min(size, size_ - position_);
    if (n > 0) std::memcpy(buffer, data_ + position_, n);
    position_ += n;
    return n;
}

namespace {

// The bytes already taken from a source to look at its start, then the rest.
class PrefixedSource : public ByteSource {
public:
    PrefixedSource(std::string prefix, std::unique_ptr<ByteSource> rest)
        : prefix_(std::move(prefix)), rest_(std::move(rest)) {}
    std::size_t read(char* buffer, std::size_t size) override {
        // The prefix is handed out first, possibly in pieces smaller than asked; only after it is
        // used up does reading go on to rest_, and no single call mixes the two.
        if (position_ < prefix_.size()) {
            const std::size_t n = std::min(size, prefix_.size() - position_);
            std::memcpy(buffer, prefix_.data() + position_, n);
            position_ += n;
            return n;
        }
        return rest_->read(buffer, size);
    }
    // Forwarding keeps a GzipSource's damage visible through the wrapper.
    std::string damage() const override { return rest_->damage(); }

private:
    std::string prefix_;
    std::size_t position_ = 0;
    std::unique_ptr<ByteSource> rest_;
};

const std::size_t GZIP_INPUT_BYTES = 1u << 16;

}  // namespace

struct GzipSource::State {
    z_stream stream{};
    std::vector<unsigned char> input = std::vector<unsigned char>(GZIP_INPUT_BYTES);
    std::uint64_t fed = 0;     // compressed bytes handed to zlib so far
    bool inputEnded = false;   // the compressed source is exhausted
    bool memberEnded = false;  // the last member decoded completely
    bool finished = false;

    // Bytes still in avail_in were fed but not consumed: with 65536 bytes fed and 100 left,
    // decoding stopped at compressed byte 65436.
    std::uint64_t offset() const { return fed - stream.avail_in; }
};

GzipSource::GzipSource(std::unique_ptr<ByteSource> compressed)
    : compressed_(std::move(compressed)), state_(new State) {
    // 16 + MAX_WBITS: a gzip wrapper, not zlib's own.
    if (inflateInit2(&state_->stream, 16 + MAX_WBITS) != Z_OK)
        throw std::runtime_error("cannot start the gzip decoder");
}

GzipSource::~GzipSource() { inflateEnd(&state_->stream); }

std::size_t GzipSource::read(char* buffer, std::size_t size) {
    // Once an error has been met, every later read throws the same message instead of decoding
    // further.
    if (!damage_.empty()) throw std::runtime_error(damage_);
    try {
        return decode(buffer, size);
    } catch (const std::runtime_error& e) {
        damage_ = e.what();
        throw;
    }
}

std::size_t GzipSource::decode(char* buffer, std::size_t size) {
    State& s = *state_;
    // A zero-size request returns 0 without touching the stream.
    if (s.finished || size == 0) return 0;
    s.stream.next_out = reinterpret_cast<Bytef*>(buffer);
    // avail_out is a uInt, so one call produces at most 2^30 bytes.
    s.stream.avail_out = static_cast<uInt>(std::min<std::size_t>(size, 1u << 30));
    const uInt wanted = s.stream.avail_out;
    // The loop runs until inflate writes at least one byte, so a call returns 0 only when the
    // input ends right after a complete member.
    while (s.stream.avail_out == wanted) {
        if (s.stream.avail_in == 0 && !s.inputEnded) {
            // New compressed bytes are read only after zlib has used all it was given.
            const std::size_t n = compressed_->read(reinterpret_cast<char*>(s.input.data()), s.input.size());
            if (n == 0) {
                s.inputEnded = true;
            } else {
                s.stream.next_in = s.input.data();
                s.stream.avail_in = static_cast<uInt>(n);
                s.fed += n;
            }
        }
        // When the input runs out, this is the normal end after a complete member; inside a member
        // it is truncation, and fed is then the total compressed length.
        if (s.stream.avail_in == 0 && s.inputEnded) {
            if (s.memberEnded) {
                s.finished = true;
                break;
            }
            throw std::runtime_error("the gzip input is truncated: it ends at byte " + std::to_string(s.fed) +
                                     " inside a compressed member");
        }
        if (s.memberEnded) {
            // More bytes after a complete member: the next member of a
            // concatenated gzip file.
            inflateReset(&s.stream);
            s.memberEnded = false;
        }
        const int status = inflate(&s.stream, Z_NO_FLUSH);
        if (status == Z_STREAM_END) {
            s.memberEnded = true;
        } else if (status != Z_OK && status != Z_BUF_ERROR) {
            const char* why = s.stream.msg ? s.stream.msg : "invalid data";
            throw std::runtime_error("the gzip input is damaged at byte " + std::to_string(s.offset()) + ": " + why);
        }
    }
    return wanted - s.stream.avail_out;
}

bool hasGzipSuffix(const std::string& name) {
    // The name must be longer than the suffix, so ".gz" alone does not count.
    return name.size() > 3 && name.compare(name.size() - 3, 3, ".gz") == 0;
}

namespace {

// Up to `size` bytes from the start of `in`, fewer only at its end.
std::string readStart(ByteSource& in, std::size_t size) {
    std::string start(size, '\0');
    std::size_t have = 0;
    // A source may return fewer bytes than asked, so reading repeats until size bytes or the end.
    while (have < size) {
        const std::size_t n = in.read(&start[have], size - have);
        if (n == 0) break;
        have += n;
    }
    start.resize(have);
    return start;
}

bool startsWith(const std::string& text, const char* bytes, std::size_t size) {
    return text.size() >= size && std::memcmp(text.data(), bytes, size) == 0;
}

const char SAVE_AS_UTF8[] = "; save the table as UTF-8 (\"CSV UTF-8\" in a spreadsheet's Save As) and try again";

// Refuses what a table cannot be, before any of it is read as rows.
void checkText(const std::string& start) {
    // UTF-32 marks are tested before UTF-16 ones, because the first UTF-32 mark begins with the
    // same two bytes as the little-endian UTF-16 mark.
    if (startsWith(start, "\xFF\xFE\x00\x00", 4) || startsWith(start, "\x00\x00\xFE\xFF", 4))
        throw std::runtime_error(std::string("the input is UTF-32 text, which is not read") + SAVE_AS_UTF8);
    if (startsWith(start, "\xFF\xFE", 2) || startsWith(start, "\xFE\xFF", 2)) return;  // UTF-16, decoded
    if (startsWith(start, "\x07\x21\x08\x28", 4))
        throw std::runtime_error("this looks like a model file, not a table");
    const std::size_t nul = start.find('\0');
    if (nul == std::string::npos) return;
    // Zeros are counted separately at even and odd positions within the sample.
    std::size_t evenZeros = 0, oddZeros = 0;
    for (std::size_t i = 0; i < start.size(); ++i)
        if (start[i] == '\0') ++(i % 2 ? oddZeros : evenZeros);
    // ASCII text in UTF-16 has a zero in every other byte.
    if (start.size() >= 4 && (evenZeros == 0 || oddZeros == 0) && 4 * (evenZeros + oddZeros) >= start.size())
        throw std::runtime_error(std::string("the input looks like UTF-16 text without a byte-order mark") +
                                 SAVE_AS_UTF8);
    throw std::runtime_error("the input holds a zero byte at byte " + std::to_string(nul) +
                             ": it is binary data, not a table" + SAVE_AS_UTF8);
}

// Encodes one code point as 1 to 4 bytes; 0xFFFD takes three. Utf16Source passes values of at most
// 0x10FFFF.
void appendUtf8(std::string& out, std::uint32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

}  // namespace

std::size_t Utf16Source::read(char* buffer, std::size_t size) {
    // A block at a time is decoded into pending_, which then serves calls until it is empty, so a
    // call may return fewer bytes than size before the end.
    while (pending_.empty() && !ended_) {
        char block[1 << 15];
        const std::size_t n = in_->read(block, sizeof block);
        if (n == 0) {
            ended_ = true;
            // At the end an odd leftover byte is an error, and an even leftover can only be a lone
            // high surrogate, which becomes U+FFFD.
            if (raw_.size() % 2) throw std::runtime_error("the UTF-16 input ends in the middle of a character");
            if (!raw_.empty()) appendUtf8(pending_, 0xFFFD);  // a high surrogate without its pair
            raw_.clear();
            break;
        }
        raw_.append(block, n);
        std::size_t i = 0;
        auto unit = [&](std::size_t at) -> std::uint32_t {
            const unsigned char a = static_cast<unsigned char>(raw_[at]), b = static_cast<unsigned char>(raw_[at + 1]);
            // bigEndian_ sets the byte order: the bytes 0x41 0x00 give 0x0041 little-endian and
            // 0x4100 big-endian.
            return bigEndian_ ? (a << 8 | b) : (b << 8 | a);
        };
        while (i + 2 <= raw_.size()) {
            const std::uint32_t u = unit(i);
            // A high surrogate needs the next unit: D83D followed by DE00 gives 0x10000 + (0x3D <<
            // 10) + 0x200 = 0x1F600.
            if (u >= 0xD800 && u < 0xDC00) {
                if (i + 4 > raw_.size()) break;  // its pair comes with the next block
                const std::uint32_t low = unit(i + 2);
                if (low >= 0xDC00 && low < 0xE000) {
                    appendUtf8(pending_, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
                    i += 4;
                    continue;
                }
                // A high surrogate followed by anything else becomes U+FFFD, and that next unit is
                // decoded on its own.
                appendUtf8(pending_, 0xFFFD);
            } else if (u >= 0xDC00 && u < 0xE000) {
                appendUtf8(pending_, 0xFFFD);
            } else {
                appendUtf8(pending_, u);
            }
            i += 2;
        }
        // Only decoded bytes are dropped; an odd byte or a waiting high surrogate stays in raw_
        // for the next block.
        raw_.erase(0, i);
    }
    const std::size_t n = std::min(size, pending_.size());
    std::memcpy(buffer, pending_.data(), n);
    pending_.erase(0, n);
    return n;
}

std::unique_ptr<ByteSource> decodedInput(std::unique_ptr<ByteSource> raw, bool gzipByName) {
    // Two bytes are peeked to detect gzip by content, then put back in front through a
    // PrefixedSource.
    std::string start = readStart(*raw, 2);
    const bool magic = startsWith(start, "\x1f\x8b", 2);
    std::unique_ptr<ByteSource> whole(new PrefixedSource(std::move(start), std::move(raw)));
    // Either the magic bytes or the name selects gzip, so a ".gz" name on plain data fails in the
    // decoder.
    if (magic || gzipByName) whole.reset(new GzipSource(std::move(whole)));
    // The first 512 bytes after any gzip decoding are checked; a shorter input is checked whole.
    start = readStart(*whole, 512);
    checkText(start);
    const bool little = startsWith(start, "\xFF\xFE", 2), big = startsWith(start, "\xFE\xFF", 2);
    if (little || big) {
        // The mark is dropped before decoding, so it never reaches the UTF-8 output.
        start.erase(0, 2);
        return std::unique_ptr<ByteSource>(
            new Utf16Source(std::unique_ptr<ByteSource>(new PrefixedSource(std::move(start), std::move(whole))), big));
    }
    // Any other text passes through unchanged, with the peeked bytes first.
    return std::unique_ptr<ByteSource>(new PrefixedSource(std::move(start), std::move(whole)));
}

namespace {

// A file opened for reading, closed with the source.
class FileInput : public FdSource {
public:
    FileInput(int fd, const std::string& name) : FdSource(fd, name), fd_(fd) {}
    // FdSource does not close its descriptor, so this subclass keeps its own copy and closes it.
    ~FileInput() override { ::close(fd_); }

private:
    int fd_;
};

}  // namespace

std::unique_ptr<ByteSource> openInput(const std::string& path) {
    if (path == "-")
        return decodedInput(std::unique_ptr<ByteSource>(new FdSource(STDIN_FILENO, "standard input")), false);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
    std::unique_ptr<ByteSource> file(new FileInput(fd, path));
    // A failed fstat is not an error here; reading goes on. If the path is a folder, the
    // unique_ptr closes the descriptor when the exception is thrown.
    struct stat status {};
    if (fstat(fd, &status) == 0 && S_ISDIR(status.st_mode))
        throw std::runtime_error("cannot read " + path + ": it is a folder, not a table");
    try {
        return decodedInput(std::move(file), hasGzipSuffix(path));
    } catch (const std::runtime_error& e) {
        // Errors met while peeking and checking the start get the path in front, for example
        // "t.csv.gz: the gzip input is truncated: ...".
        throw std::runtime_error(path + ": " + e.what());
    }
}
