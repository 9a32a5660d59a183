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

namespace {

// `text` (ASCII, plus the code points given as \u escapes by the caller's
// UTF-8) as UTF-16 with a byte-order mark.
std::string utf16(const std::u16string& text, bool bigEndian) {
    std::string out = bigEndian ? "\xFE\xFF" : "\xFF\xFE";
    for (char16_t u : text) {
        const char high = static_cast<char>(u >> 8), low = static_cast<char>(u & 0xFF);
        out += bigEndian ? high : low;
        out += bigEndian ? low : high;
    }
    return out;
}

}  // namespace

TEST(TextInput, Utf16WithAMarkIsReadAsUtf8) {
    // Accents, a character beyond the basic plane (a surrogate pair) and the
    // tab-separated lines a spreadsheet's "Unicode text" holds.
    const std::u16string text = u"name\tlogP\r\nCaf\u00e9\t1.5\r\n\U0001F600\t2\r\n";
    const std::string utf8 = "name\tlogP\r\nCaf\xC3\xA9\t1.5\r\n\xF0\x9F\x98\x80\t2\r\n";
    for (bool big : {false, true}) {
        EXPECT_EQ(readAll(utf16(text, big), false), utf8) << big;
        EXPECT_EQ(readAll(gzipped(utf16(text, big)), false), utf8) << big;
    }
    // Long enough to split pairs of units and surrogate pairs across blocks.
    std::u16string longText;
    std::string longUtf8;
    for (int i = 0; i < 30000; ++i) {
        longText += u"a\U0001F600";
        longUtf8 += "a\xF0\x9F\x98\x80";
    }
    EXPECT_EQ(readAll(utf16(longText, false), false), longUtf8);
    // A lone surrogate is replaced, not passed on as invalid UTF-8.
    EXPECT_EQ(readAll(utf16(std::u16string(1, char16_t(0xD800)) + u"x", false), false), "\xEF\xBF\xBDx");
    EXPECT_EQ(errorOf(utf16(u"ab", false) + "c", false), "the UTF-16 input ends in the middle of a character");
}

TEST(TextInput, WhatCannotBeATableSaysWhatItIsAndWhatToDo) {
    const std::string saveAs = "; save the table as UTF-8 (\"CSV UTF-8\" in a spreadsheet's Save As) and try again";
    const struct {
        std::string bytes;
        std::string error;
    } cases[] = {
        {std::string("\xFF\xFE\0\0i\0\0\0", 8), "the input is UTF-32 text, which is not read" + saveAs},
        {std::string("i\0d\0,\0x\0\n\0", 10), "the input looks like UTF-16 text without a byte-order mark" + saveAs},
        {std::string("\x07\x21\x08\x28\x09\0\0\0", 8), "this looks like a model file, not a table"},
        {std::string("id,x\n1,\0\x01\x02\x03", 11),
         "the input holds a zero byte at byte 7: it is binary data, not a table" + saveAs},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(errorOf(c.bytes, false), c.error);
        EXPECT_EQ(errorOf(gzipped(c.bytes), false), c.error);
    }
}
