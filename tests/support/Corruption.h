#ifndef QSM_TESTS_SUPPORT_CORRUPTION_H
#define QSM_TESTS_SUPPORT_CORRUPTION_H

// Damaged-input checks shared by the model tests: every prefix of a valid model
// file or stream must be refused with std::logic_error (never a crash, an
// out-of-bounds read or a silent success), and flipped bytes must never crash.

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/TestFiles.h"

namespace testing_support {

// `load(FILE*)` constructs a model from an open file (e.g. [](FILE* f) {
// PLSModel m(f); }). Each strict prefix of `bytes` must throw std::logic_error.
template <class LoadFile>
void expectEveryFilePrefixRefused(const std::string& bytes, LoadFile load) {
    for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
        File f = fileWithBytes(bytes.substr(0, cut));
        EXPECT_THROW(load(f.get()), std::logic_error) << "file cut at byte " << cut << " of " << bytes.size();
    }
}

// `load(char* buffer, int length)` reads a stream (e.g. model.readFromStream).
// The prefix is copied into a buffer of exactly its length, so a read past the
// end shows up under AddressSanitizer.
template <class LoadStream>
void expectEveryStreamPrefixRefused(const std::string& bytes, LoadStream load) {
    for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
        std::unique_ptr<char[]> buffer(new char[cut == 0 ? 1 : cut]);
        std::copy(bytes.begin(), bytes.begin() + cut, buffer.get());
        EXPECT_THROW(load(buffer.get(), static_cast<int>(cut)), std::logic_error)
            << "stream cut at byte " << cut << " of " << bytes.size();
    }
}

// Flips each byte in turn (xor 0xFF) and loads. Loading may succeed or throw
// std::logic_error; any other exception fails the test, and a crash or an
// out-of-bounds access shows up under the sanitizers.
template <class LoadStream>
void expectFlippedBytesHandled(const std::string& bytes, LoadStream load) {
    for (std::size_t at = 0; at < bytes.size(); ++at) {
        std::string damaged = bytes;
        damaged[at] = static_cast<char>(damaged[at] ^ 0xFF);
        std::unique_ptr<char[]> buffer(new char[damaged.size()]);
        std::copy(damaged.begin(), damaged.end(), buffer.get());
        try {
            load(buffer.get(), static_cast<int>(damaged.size()));
        } catch (const std::logic_error&) {
        }
    }
}

}  // namespace testing_support

#endif  // QSM_TESTS_SUPPORT_CORRUPTION_H
