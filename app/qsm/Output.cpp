#include "app/qsm/Output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <stdexcept>
#include <vector>

void OstreamSink::write(const char* data, std::size_t size) {
    out_.write(data, static_cast<std::streamsize>(size));
    if (!out_) throw std::runtime_error("cannot write the results");
}

void OstreamSink::finish() {
    out_.flush();
    if (!out_) throw std::runtime_error("cannot write the results");
}

void FileSink::write(const char* data, std::size_t size) {
    if (size > 0 && std::fwrite(data, 1, size, file_) != size)
        throw std::runtime_error("cannot write " + name_ + ": " + std::strerror(errno));
}

void FileSink::finish() {
    if (std::fflush(file_) != 0) throw std::runtime_error("cannot write " + name_ + ": " + std::strerror(errno));
}

struct GzipSink::State {
    z_stream stream{};
    std::vector<unsigned char> output = std::vector<unsigned char>(1u << 16);
};

GzipSink::GzipSink(ByteSink& out) : out_(out), state_(new State) {
    // 16 + MAX_WBITS: a gzip wrapper; zlib writes a zero time stamp.
    if (deflateInit2(&state_->stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) !=
        Z_OK)
        throw std::runtime_error("cannot start the gzip encoder");
}

GzipSink::~GzipSink() { deflateEnd(&state_->stream); }

void GzipSink::deflateAll(int flush) {
    z_stream& s = state_->stream;
    for (;;) {
        s.next_out = state_->output.data();
        s.avail_out = static_cast<uInt>(state_->output.size());
        const int status = deflate(&s, flush);
        if (status == Z_STREAM_ERROR) throw std::runtime_error("gzip encoding failed");
        const std::size_t produced = state_->output.size() - s.avail_out;
        if (produced > 0) out_.write(reinterpret_cast<const char*>(state_->output.data()), produced);
        if (flush == Z_FINISH ? status == Z_STREAM_END : (s.avail_in == 0 && s.avail_out != 0)) return;
    }
}

void GzipSink::write(const char* data, std::size_t size) {
    z_stream& s = state_->stream;
    while (size > 0) {
        const std::size_t part = std::min<std::size_t>(size, 1u << 30);
        s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
        s.avail_in = static_cast<uInt>(part);
        deflateAll(Z_NO_FLUSH);
        data += part;
        size -= part;
    }
}

void GzipSink::finish() {
    state_->stream.avail_in = 0;
    deflateAll(Z_FINISH);
    out_.finish();
}

namespace {

std::string folderOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string nameOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// `path` with its chain of symbolic links followed to the last name, which may
// not exist yet (a link to a file still to be written).
std::string followLinks(std::string path) {
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st;
        if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
        std::vector<char> target(PATH_MAX + 1);
        const ssize_t n = readlink(path.c_str(), target.data(), PATH_MAX);
        if (n < 0) return path;
        const std::string next(target.data(), static_cast<std::size_t>(n));
        path = !next.empty() && next[0] == '/' ? next : folderOf(path) + "/" + next;
    }
    throw std::runtime_error("too many levels of symbolic links");
}

std::runtime_error cannot(const std::string& what, const std::string& path, int error) {
    return std::runtime_error("cannot " + what + " " + path + ": " + std::strerror(error));
}

}  // namespace

OutputFile::OutputFile(const std::string& path) : path_(path) {
    struct stat st;
    const bool exists = stat(path.c_str(), &st) == 0;
    int fd = -1;
    if (exists && !S_ISREG(st.st_mode)) {
        // Devices, FIFOs and terminals cannot be replaced: write to them.
        fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) throw cannot("write", path, errno);
        target_ = path;
    } else {
        try {
            target_ = followLinks(path);
        } catch (const std::exception& e) {
            throw std::runtime_error("cannot write " + path + ": " + e.what());
        }
        std::string name = folderOf(target_) + "/." + nameOf(target_) + ".XXXXXX";
        fd = mkstemp(&name[0]);
        if (fd < 0) throw cannot("create", path, errno);
        temporary_ = name;
        mode_t mode;
        if (exists) {
            mode = st.st_mode & 07777;
            // Only root can give a file away; for anyone else this is a no-op or
            // refused, and the file keeps its writer as owner like any new file.
            if (geteuid() == 0 && fchown(fd, st.st_uid, st.st_gid) != 0) {
            }
        } else {
            const mode_t mask = umask(0);
            umask(mask);
            mode = 0666 & ~mask;
        }
        if (fchmod(fd, mode) != 0) {
            const int error = errno;
            close(fd);
            unlink(temporary_.c_str());
            throw cannot("create", path, error);
        }
    }
    file_ = fdopen(fd, "wb");
    if (file_ == nullptr) {
        const int error = errno;
        close(fd);
        if (!temporary_.empty()) unlink(temporary_.c_str());
        throw cannot("write", path, error);
    }
}

OutputFile::~OutputFile() {
    if (file_ != nullptr) std::fclose(file_);
    if (!temporary_.empty()) unlink(temporary_.c_str());
}

void OutputFile::commit() {
    std::FILE* file = file_;
    file_ = nullptr;
    bool ok = std::fflush(file) == 0 && !std::ferror(file);
    int error = ok ? 0 : errno;
    if (std::fclose(file) != 0 && ok) {
        ok = false;
        error = errno;
    }
    if (ok && !temporary_.empty() && std::rename(temporary_.c_str(), target_.c_str()) != 0) {
        ok = false;
        error = errno;
    }
    if (!ok) throw cannot("write", path_, error ? error : EIO);
    temporary_.clear();
}
