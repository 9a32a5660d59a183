// Gzip reading and writing of `qsm predict`: round trips, concatenated members,
// detection by magic bytes or by name, and damaged streams.

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>

#include "app/qsm/ByteSource.h"
#include "app/qsm/Output.h"

namespace {

std::string gzipped(const std::string& text) {
    std::ostringstream bytes;
    OstreamSink out(bytes);
    GzipSink gzip(out);
    // In pieces, to go through more than one deflate call.
    for (std::size_t at = 0; at < text.size(); at += 70000) gzip.write(text.substr(at, 70000));
    gzip.finish();
    return bytes.str();
}

std::string readAll(const std::string& bytes, bool byName) {
    std::unique_ptr<ByteSource> in =
        decodedInput(std::unique_ptr<ByteSource>(new MemorySource(bytes.data(), bytes.size())), byName);
    std::string text;
    char buffer[1000];
    for (std::size_t n; (n = in->read(buffer, sizeof buffer)) > 0;) text.append(buffer, n);
    return text;
}

std::string errorOf(const std::string& bytes, bool byName) {
    try {
        readAll(bytes, byName);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "no error";
}

std::string sampleText() {
    std::string text = "id,a,b\n";
    for (int i = 0; i < 50000; ++i) text += "r" + std::to_string(i) + "," + std::to_string(i * 7 % 1000) + ",0.5\n";
    return text;
}

}  // namespace

TEST(GzipInput, RoundTripsAndDetection) {
    const std::string text = sampleText();
    const std::string packed = gzipped(text);
    ASSERT_LT(packed.size(), text.size());
    EXPECT_EQ(readAll(packed, false), text);  // magic bytes
    EXPECT_EQ(readAll(packed, true), text);
    EXPECT_EQ(readAll(text, false), text);  // plain input passes through
    EXPECT_EQ(readAll("", false), "");
    EXPECT_EQ(readAll("x", false), "x");
    // Concatenated members read as one input, as gzip itself reads them.
    EXPECT_EQ(readAll(gzipped("a,b\n") + gzipped("1,2\n"), false), "a,b\n1,2\n");
    // The same text gives the same bytes (no time stamp in the header).
    EXPECT_EQ(gzipped(text), packed);
    EXPECT_EQ(readAll(gzipped(""), true), "");
}

TEST(GzipInput, DamagedStreamsNameTheByteOffset) {
    const std::string packed = gzipped(sampleText());
    EXPECT_EQ(errorOf(packed.substr(0, packed.size() / 2), false),
              "the gzip input is truncated: it ends at byte " + std::to_string(packed.size() / 2) +
                  " inside a compressed member");
    EXPECT_EQ(errorOf(packed.substr(0, packed.size() - 4), false),
              "the gzip input is truncated: it ends at byte " + std::to_string(packed.size() - 4) +
                  " inside a compressed member");
    EXPECT_EQ(errorOf("", true), "the gzip input is truncated: it ends at byte 0 inside a compressed member");

    // A damaged header, a damaged checksum, damaged data.
    std::string bad = packed;
    bad[2] = 9;  // compression method
    EXPECT_EQ(errorOf(bad, false).rfind("the gzip input is damaged at byte ", 0), 0u) << errorOf(bad, false);
    bad = packed;
    bad[bad.size() - 6] ^= 0x55;  // CRC-32
    const std::string crc = errorOf(bad, false);
    EXPECT_NE(crc.find("damaged at byte "), std::string::npos) << crc;
    EXPECT_NE(crc.find("incorrect data check"), std::string::npos) << crc;
    bad = packed;
    for (std::size_t i = 100; i < 140; ++i) bad[i] = static_cast<char>(0xFF);
    const std::string data = errorOf(bad, false);
    EXPECT_NE(data.find("damaged at byte "), std::string::npos) << data;
    // The decoder keeps what it met: damage() tells it without reading on,
    // and reading on repeats it.
    GzipSource source(std::unique_ptr<ByteSource>(new MemorySource(bad.data(), bad.size())));
    EXPECT_EQ(source.damage(), "");
    char buffer[1000];
    EXPECT_THROW(
        {
            while (source.read(buffer, sizeof buffer) > 0) {
            }
        },
        std::runtime_error);
    EXPECT_EQ(source.damage(), data);
    try {
        source.read(buffer, sizeof buffer);
        ADD_FAILURE() << "read on after the damage";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(e.what(), data);
    }
    // A name ending in .gz on something that is not gzip.
    EXPECT_EQ(errorOf("id,a\n1,2\n", true), "the gzip input is damaged at byte 2: incorrect header check");
}
