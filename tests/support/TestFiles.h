#ifndef QSM_TESTS_SUPPORT_TESTFILES_H
#define QSM_TESTS_SUPPORT_TESTFILES_H

// Helpers for tests that write and read model files through FILE*.

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace testing_support {

struct FileCloser {
    void operator()(std::FILE* f) const {
        if (f) std::fclose(f);
    }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// An anonymous temporary file holding `bytes`, positioned at its start.
inline File fileWithBytes(const std::string& bytes) {
    File f(std::tmpfile());
    std::fwrite(bytes.data(), 1, bytes.size(), f.get());
    std::rewind(f.get());
    return f;
}

// All bytes of a file, from its start; the position is left at the start.
inline std::string allBytes(std::FILE* f) {
    std::rewind(f);
    std::string bytes;
    char chunk[4096];
    std::size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, f)) > 0) bytes.append(chunk, got);
    std::rewind(f);
    return bytes;
}

// What `write(FILE*)` puts into a fresh file.
template <class WriteFn>
std::string bytesWrittenBy(WriteFn write) {
    File f(std::tmpfile());
    write(f.get());
    std::fflush(f.get());
    return allBytes(f.get());
}

// Little-endian byte strings for building expected layouts.
inline std::string le32(std::uint32_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) s[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    return s;
}
inline std::string leFloat(float f) {
    std::uint32_t bits;
    std::memcpy(&bits, &f, 4);
    return le32(bits);
}
inline std::string leDouble(double d) {
    std::uint64_t bits;
    std::memcpy(&bits, &d, 8);
    return le32(static_cast<std::uint32_t>(bits)) + le32(static_cast<std::uint32_t>(bits >> 32));
}

}  // namespace testing_support

#endif  // QSM_TESTS_SUPPORT_TESTFILES_H
