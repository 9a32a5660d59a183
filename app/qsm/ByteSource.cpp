#include "app/qsm/ByteSource.h"

#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

std::size_t FdSource::read(char* buffer, std::size_t size) {
    for (;;) {
        const ssize_t n = ::read(fd_, buffer, size);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) throw std::runtime_error("cannot read " + name_ + ": " + std::strerror(errno));
    }
}

std::size_t IstreamSource::read(char* buffer, std::size_t size) {
    in_.read(buffer, static_cast<std::streamsize>(size));
    const std::streamsize n = in_.gcount();
    if (n == 0 && in_.bad()) throw std::runtime_error("cannot read the input");
    return static_cast<std::size_t>(n);
}

std::size_t MemorySource::read(char* buffer, std::size_t size) {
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
        if (position_ < prefix_.size()) {
            const std::size_t n = std::min(size, prefix_.size() - position_);
            std::memcpy(buffer, prefix_.data() + position_, n);
            position_ += n;
            return n;
        }
        return rest_->read(buffer, size);
    }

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
    if (s.finished || size == 0) return 0;
    s.stream.next_out = reinterpret_cast<Bytef*>(buffer);
    s.stream.avail_out = static_cast<uInt>(std::min<std::size_t>(size, 1u << 30));
    const uInt wanted = s.stream.avail_out;
    while (s.stream.avail_out == wanted) {
        if (s.stream.avail_in == 0 && !s.inputEnded) {
            const std::size_t n = compressed_->read(reinterpret_cast<char*>(s.input.data()), s.input.size());
            if (n == 0) {
                s.inputEnded = true;
            } else {
                s.stream.next_in = s.input.data();
                s.stream.avail_in = static_cast<uInt>(n);
                s.fed += n;
            }
        }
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
    return name.size() > 3 && name.compare(name.size() - 3, 3, ".gz") == 0;
}

std::unique_ptr<ByteSource> decodedInput(std::unique_ptr<ByteSource> raw, bool gzipByName) {
    std::string start(2, '\0');
    std::size_t have = 0;
    while (have < start.size()) {
        const std::size_t n = raw->read(&start[have], start.size() - have);
        if (n == 0) break;
        have += n;
    }
    start.resize(have);
    const bool magic = have == 2 && static_cast<unsigned char>(start[0]) == 0x1f &&
                       static_cast<unsigned char>(start[1]) == 0x8b;
    std::unique_ptr<ByteSource> whole(new PrefixedSource(std::move(start), std::move(raw)));
    if (magic || gzipByName) return std::unique_ptr<ByteSource>(new GzipSource(std::move(whole)));
    return whole;
}
