#ifndef QSM_APP_QSM_OUTPUT_H
#define QSM_APP_QSM_OUTPUT_H

// Where `qsm` writes: byte sinks (an std::ostream, a FILE*, a gzip encoder over
// another sink), and OutputFile, which replaces an output path safely.

#include <sys/types.h>

#include <cstddef>
#include <cstdio>
#include <memory>
#include <ostream>
#include <string>

class ByteSink {
public:
    virtual ~ByteSink() = default;
    // Throws std::runtime_error when the bytes cannot be written.
    virtual void write(const char* data, std::size_t size) = 0;
    // Writes what is still held back (the end of a gzip stream); call once.
    virtual void finish() {}
    void write(const std::string& text) { write(text.data(), text.size()); }
};

class OstreamSink : public ByteSink {
public:
    explicit OstreamSink(std::ostream& out) : out_(out) {}
    using ByteSink::write;
    void write(const char* data, std::size_t size) override;
    void finish() override;

private:
    std::ostream& out_;
};

class FileSink : public ByteSink {
public:
    FileSink(std::FILE* file, std::string name) : file_(file), name_(std::move(name)) {}
    using ByteSink::write;
    void write(const char* data, std::size_t size) override;
    void finish() override;

private:
    std::FILE* file_;
    std::string name_;
};

// Compresses everything written into one gzip member on `out`. The header
// carries no time stamp, so the same input gives the same bytes.
class GzipSink : public ByteSink {
public:
    explicit GzipSink(ByteSink& out);
    ~GzipSink() override;
    GzipSink(const GzipSink&) = delete;
    GzipSink& operator=(const GzipSink&) = delete;
    using ByteSink::write;
    void write(const char* data, std::size_t size) override;
    void finish() override;

private:
    struct State;
    void deflateAll(int flush);
    ByteSink& out_;
    std::unique_ptr<State> state_;
};

// An output path opened for writing without harming what is there:
// - a path naming one of this process's open descriptors (/dev/stdout,
//   /dev/stderr, /dev/fd/N, /proc/self/fd/N) is written through that
//   descriptor, so output appended to by the shell (`>> log`) stays appended;
//   such a path under another process is opened and written in place;
// - a device, a FIFO or a socket is written in place;
// - a regular file (or a new path) is written to a temporary file created with
//   a unique name in the same folder, which replaces it only on commit(), with
//   the mode (and, for root, the owner) of the file it replaces; nothing is left
//   behind when the output is abandoned;
// - a symbolic link is followed and its target replaced that way, so the link
//   stays a link.
// An existing file is written only when the user could open it for writing,
// as a shell redirection would: a read-only file is refused, except for root,
// whom the system lets write any file, as it lets a root shell. When the
// file's folder does not let the user create the temporary there, it is made
// in $TMPDIR (else /tmp) instead and copied into the file on commit(), so the
// file keeps its inode, owner and mode, and is untouched by a failure before
// commit().
class OutputFile {
public:
    explicit OutputFile(const std::string& path);
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    std::FILE* file() { return file_; }
    const std::string& path() const { return path_; }
    // Closes the output and puts it in place; throws std::runtime_error naming
    // the path when any write failed (the temporary is then removed).
    void commit();

private:
    void openTemporary(const std::string& folder, bool exists, mode_t mode, uid_t uid, gid_t gid);

    std::string path_;       // as the user gave it, for messages
    std::string target_;     // the file replaced (links followed)
    std::string temporary_;  // empty when written in place
    int copyInto_ = -1;      // the file the temporary is copied into on commit, when not renamed
    std::FILE* file_ = nullptr;
};

#endif  // QSM_APP_QSM_OUTPUT_H
