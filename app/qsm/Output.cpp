#include "app/qsm/Output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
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

// The descriptor folder of a process (/proc/PID/fd or /proc/PID/task/TID/fd)
// that `folder` resolves to, or empty.
std::string descriptorFolder(const std::string& folder) {
    char resolved[PATH_MAX];
    if (realpath(folder.c_str(), resolved) == nullptr) return std::string();
    const std::string real = resolved;
    std::size_t at = 0;
    auto number = [&] {
        const std::size_t from = at;
        while (at < real.size() && real[at] >= '0' && real[at] <= '9') ++at;
        return at > from;
    };
    auto word = [&](const char* w) {
        const std::size_t n = std::strlen(w);
        if (real.compare(at, n, w) != 0) return false;
        at += n;
        return true;
    };
    if (!word("/proc/") || !number()) return std::string();
    if (word("/task/") && !number()) return std::string();
    return word("/fd") && at == real.size() ? real : std::string();
}

// The descriptor of this process that `path` (or a link on its way) names,
// as /dev/stdout, /dev/fd/N or /proc/self/fd/N do; -1 when it names none,
// -2 when it names a descriptor of another process.
int namedDescriptor(std::string path) {
    std::string own[2];
    char resolved[PATH_MAX];
    if (realpath("/proc/self/fd", resolved) != nullptr) own[0] = resolved;
    if (realpath("/proc/thread-self/fd", resolved) != nullptr) own[1] = resolved;
    for (int hops = 0; hops < 40; ++hops) {
        const std::string folder = descriptorFolder(folderOf(path));
        if (!folder.empty()) {
            if (folder != own[0] && folder != own[1]) return -2;
            const std::string name = nameOf(path);
            if (name.empty() || name.size() > 9 || name.find_first_not_of("0123456789") != std::string::npos)
                return -1;
            return std::stoi(name);
        }
        struct stat st;
        if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return -1;
        std::vector<char> target(PATH_MAX + 1);
        const ssize_t n = readlink(path.c_str(), target.data(), PATH_MAX);
        if (n < 0) return -1;
        const std::string next(target.data(), static_cast<std::size_t>(n));
        path = !next.empty() && next[0] == '/' ? next : folderOf(path) + "/" + next;
    }
    return -1;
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
    int fd = -1;
    const int named = namedDescriptor(path);
    struct stat st {};
    const bool exists = stat(path.c_str(), &st) == 0;
    if (named >= 0) {
        // The descriptor the shell set up: its offset and append mode are
        // shared, so `-o /dev/stdout >> log` appends like any other output.
        const int flags = fcntl(named, F_GETFL);
        if (flags < 0) throw cannot("write", path, errno);
        if ((flags & O_ACCMODE) == O_RDONLY) throw cannot("write", path, EBADF);
        fd = fcntl(named, F_DUPFD_CLOEXEC, 0);
        if (fd < 0) throw cannot("write", path, errno);
        target_ = path;
    } else if (named == -2 || (exists && !S_ISREG(st.st_mode))) {
        // Devices, FIFOs, terminals and other processes' descriptors cannot
        // be replaced: write to them.
        fd = open(path.c_str(), O_WRONLY | O_CLOEXEC | (named == -2 ? O_TRUNC : 0));
        if (fd < 0) throw cannot("write", path, errno);
        target_ = path;
    } else {
        try {
            target_ = followLinks(path);
        } catch (const std::exception& e) {
            throw std::runtime_error("cannot write " + path + ": " + e.what());
        }
        mode_t mode;
        if (exists) {
            // The user must be allowed to write the file itself, not only its
            // folder: the system decides, as for a shell redirection.
            copyInto_ = open(target_.c_str(), O_WRONLY | O_CLOEXEC);
            if (copyInto_ < 0) throw cannot("write", path, errno);
            mode = st.st_mode & 07777;
        } else {
            const mode_t mask = umask(0);
            umask(mask);
            mode = 0666 & ~mask;
        }
        try {
            openTemporary(folderOf(target_), exists, mode, st.st_uid, st.st_gid);
        } catch (...) {
            if (copyInto_ >= 0) close(copyInto_);
            copyInto_ = -1;
            throw;
        }
        return;
    }
    file_ = fdopen(fd, "wb");
    if (file_ == nullptr) {
        const int error = errno;
        close(fd);
        throw cannot("write", path, error);
    }
}

void OutputFile::openTemporary(const std::string& folder, bool exists, mode_t mode, uid_t uid, gid_t gid) {
    std::string name = folder + "/." + nameOf(target_) + ".XXXXXX";
    int fd = mkstemp(&name[0]);
    const bool renamed = fd >= 0;
    if (fd < 0 && exists && (errno == EACCES || errno == EPERM || errno == EROFS)) {
        // The folder refuses new files but the file itself may be written:
        // stage the output elsewhere and copy it in on commit.
        const char* tmp = std::getenv("TMPDIR");
        name = std::string(tmp && *tmp ? tmp : "/tmp") + "/qsm-output.XXXXXX";
        fd = mkstemp(&name[0]);
    }
    if (fd < 0) throw cannot("create", path_, errno);
    temporary_ = name;
    if (renamed) {
        close(copyInto_);
        copyInto_ = -1;
        // Only root can give a file away; for anyone else this is a no-op or
        // refused, and the file keeps its writer as owner like any new file.
        if (exists && geteuid() == 0 && fchown(fd, uid, gid) != 0) {
        }
        if (fchmod(fd, mode) != 0) {
            const int error = errno;
            close(fd);
            unlink(temporary_.c_str());
            temporary_.clear();
            throw cannot("create", path_, error);
        }
    }
    file_ = fdopen(fd, renamed ? "wb" : "w+b");
    if (file_ == nullptr) {
        const int error = errno;
        close(fd);
        unlink(temporary_.c_str());
        temporary_.clear();
        throw cannot("write", path_, error);
    }
}

OutputFile::~OutputFile() {
    if (file_ != nullptr) std::fclose(file_);
    if (copyInto_ >= 0) close(copyInto_);
    if (!temporary_.empty()) unlink(temporary_.c_str());
}

namespace {

// Copies what `from` holds, from its start, over the contents of `to`.
int copyOver(std::FILE* from, int to) {
    if (std::fseek(from, 0, SEEK_SET) != 0 || ftruncate(to, 0) != 0) return errno;
    std::vector<char> block(1u << 16);
    for (std::size_t got; (got = std::fread(block.data(), 1, block.size(), from)) > 0;) {
        for (std::size_t done = 0; done < got;) {
            const ssize_t n = ::write(to, block.data() + done, got - done);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return errno;
            done += static_cast<std::size_t>(n);
        }
    }
    return std::ferror(from) ? EIO : 0;
}

}  // namespace

void OutputFile::commit() {
    std::FILE* file = file_;
    file_ = nullptr;
    const bool staged = copyInto_ >= 0;
    int error = std::fflush(file) == 0 && !std::ferror(file) ? 0 : (errno ? errno : EIO);
    if (staged) {
        if (error == 0) error = copyOver(file, copyInto_);
        if (close(copyInto_) != 0 && error == 0) error = errno;
        copyInto_ = -1;
    }
    if (std::fclose(file) != 0 && error == 0) error = errno;
    if (error == 0 && !staged && !temporary_.empty() && std::rename(temporary_.c_str(), target_.c_str()) != 0)
        error = errno;
    if (staged) unlink(temporary_.c_str());
    if (error != 0) throw cannot("write", path_, error);
    temporary_.clear();
}
