/*
 * Tests the byte writer and reader pair. Each value is written through a counting, a buffer and a
 * file back end, which must agree byte for byte, and is read back through buffer and file readers.
 * The helpers run one writing function against all three back ends, so every write-side check
 * covers each of them. Read-side tests cover line, C string and multi-line text framing,
 * truncation and count checks, and where a file reader starts and stops.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>

#include "encoding/Reader.h"
#include "encoding/Writer.h"
#include "support/TestFiles.h"

using qsm::Reader;
using qsm::Writer;
using namespace testing_support;

namespace {

// Runs fn three times: first on a counting writer to learn the size, then into a buffer of exactly
// that size, then into a file whose bytes must match the buffer. The buffer is prefilled with 0xEE
// so a byte the buffer writer skips shows up in the result. fn must write the same bytes on every
// call.
template <class Fn>
std::string written(Fn fn) {
    Writer counter = Writer::counter();
    fn(counter);
    std::string buffer(counter.bytesWritten(), '\xEE');
    Writer out = Writer::toBuffer(&buffer[0]);
    fn(out);
    EXPECT_EQ(out.bytesWritten(), buffer.size());
    // The file back end writes the same bytes.
    EXPECT_EQ(bytesWrittenBy([&](std::FILE* f) {
                  Writer w = Writer::toFile(f);
                  fn(w);
              }),
              buffer);
    return buffer;
}

std::string multiLineRoundTrip(const std::string& text) {
    const std::string bytes = written([&](Writer& w) { w.putMultiLineText(text); });
    Reader in = Reader::fromBuffer(bytes.data(), bytes.size());
    const std::string back = in.getMultiLineText();
    EXPECT_EQ(in.remaining(), 0u);
    return back;
}

}  // namespace

TEST(Writer, FixedWidthValuesAreLittleEndian) {
    const std::string bytes = written([](Writer& w) {
        w.putInt32(-2);
        w.putUInt32(0x28082107u);
        w.putFloat(1.0f);
        w.putDouble(-2.0);
        w.putFlag(true);
        w.putFlag(false);
    });
    EXPECT_EQ(bytes, std::string("\xFE\xFF\xFF\xFF\x07\x21\x08\x28\x00\x00\x80\x3F", 12) +
                         std::string("\x00\x00\x00\x00\x00\x00\x00\xC0\x01\x00", 10));
    Reader in = Reader::fromBuffer(bytes.data(), bytes.size());
    EXPECT_EQ(in.getInt32(), -2);
    EXPECT_EQ(in.getUInt32(), 0x28082107u);
    EXPECT_EQ(in.getFloat(), 1.0f);
    EXPECT_EQ(in.getDouble(), -2.0);
    EXPECT_TRUE(in.getFlag());
    EXPECT_FALSE(in.getFlag());
    EXPECT_THROW(in.getFlag(), std::logic_error);
}

TEST(Writer, TextEncodings) {
    EXPECT_EQ(written([](Writer& w) { w.putLine("abc"); }), "abc\n");
    EXPECT_EQ(written([](Writer& w) { w.putCString("abc"); }), std::string("abc\0", 4));
    // A multi-line text is written as a 4-byte line count followed by its lines, each ended by a
    // line feed; the expected bytes show that the empty text still counts as one line.
    EXPECT_EQ(written([](Writer& w) { w.putMultiLineText(""); }), std::string("\x01\x00\x00\x00\n", 5));
    EXPECT_EQ(written([](Writer& w) { w.putMultiLineText("a\nb"); }), std::string("\x02\x00\x00\x00" "a\nb\n", 8));
}

TEST(Writer, LineStringWithLineFeedStaysInStep) {
    testing::internal::CaptureStdout();
    const std::string bytes = written([](Writer& w) {
        w.putLine("two\nlines");
        w.putLine("next");
    });
    // Each back end prints one message for the embedded line feed, which comes back as a space, so
    // the next line still starts where the reader expects.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Problem\nProblem\nProblem\n");  // three back ends
    Reader in = Reader::fromBuffer(bytes.data(), bytes.size());
    EXPECT_EQ(in.getLine(), "two lines");
    EXPECT_EQ(in.getLine(), "next");
}

// Sizes reach callers as ints; a count beyond INT_MAX, or beyond what a
// counting writer can add up, is an error rather than a wrapped number.
TEST(Writer, SizesBeyondWhatAnIntCountsAreRefused) {
    EXPECT_EQ(qsm::sizeAsInt(0, "x"), 0);
    EXPECT_EQ(qsm::sizeAsInt(2147483647u, "x"), 2147483647);
    // 2147483648 is one past INT_MAX, and 4294967296 and UINT64_MAX are further past it; each must
    // throw length_error naming the record and the byte count.
    for (std::uint64_t bytes : {std::uint64_t{2147483648u}, std::uint64_t{4294967296u}, UINT64_MAX}) {
        try {
            qsm::sizeAsInt(bytes, "Record");
            ADD_FAILURE() << bytes;
        } catch (const std::length_error& e) {
            EXPECT_EQ(std::string(e.what()),
                      "Record takes " + std::to_string(bytes) + " bytes, more than the 2147483647 a size can count");
        }
    }

    // Counting never touches the data, so blocks larger than memory can be
    // measured, and refused once their byte count no longer fits.
    qsm::Writer counter = qsm::Writer::counter();
    // SIZE_MAX / 8 doubles add up to SIZE_MAX / 8 * 8 bytes, which still fits in size_t. A second
    // such call, or SIZE_MAX / 4 + 1 floats, would overflow the total, and a refused call leaves
    // the total unchanged.
    counter.putDoubles(nullptr, SIZE_MAX / 8);
    EXPECT_EQ(counter.bytesWritten(), SIZE_MAX / 8 * 8);
    EXPECT_THROW(counter.putDoubles(nullptr, SIZE_MAX / 8), std::length_error);
    EXPECT_THROW(counter.putFloats(nullptr, SIZE_MAX / 4 + 1), std::length_error);
    EXPECT_EQ(counter.bytesWritten(), SIZE_MAX / 8 * 8);
}

TEST(Reader, MultiLineTexts) {
    struct Case {
        std::string text, expected;
    };
    // Nine line feeds make ten lines and 265 make 266; 266 is 0x10A, so both counts have 0x0A as
    // their low byte.
    const Case cases[] = {
        {"", ""},
        {"one", "one"},
        {"a\nb", "a\r\nb"},
        // Read texts carry CR LF; they must not grow a CR per round trip.
        {"a\r\nb\r\nc", "a\r\nb\r\nc"},
        // 10 and 266 lines: the low byte of the count is a line feed.
        {std::string(9, '\n'), "\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n"},
        {"x" + std::string(265, '\n') + "y", ""},
    };
    for (const Case& c : cases) {
        const std::string back = multiLineRoundTrip(c.text);
        if (c.expected.empty() && !c.text.empty()) {
            // Compare line structure only.
            std::string normal = back;
            std::string::size_type p;
            while ((p = normal.find("\r\n")) != std::string::npos) normal.replace(p, 2, "\n");
            EXPECT_EQ(normal, c.text);
        } else {
            EXPECT_EQ(back, c.expected) << "text of " << c.text.size() << " bytes";
        }
        // A text that has already been read must come back unchanged from a second round trip.
        EXPECT_EQ(multiLineRoundTrip(back), back);
    }
}

TEST(Reader, MultiLineSkipsStrayLineFeedBeforeCount) {
    // Two stray line feeds precede a count of 1; the reader skips them, reads "abc", and leaves
    // the following line intact.
    const std::string bytes = std::string("\n\n\x01\x00\x00\x00" "abc\n", 10) + "after\n";
    Reader in = Reader::fromBuffer(bytes.data(), bytes.size());
    EXPECT_EQ(in.getMultiLineText(), "abc");
    EXPECT_EQ(in.getLine(), "after");
    // A stray line feed before a count of 10 is told apart too.
    const std::string ten = "\n" + std::string("\x0A\x00\x00\x00", 4) + std::string(9, '\n') + "z\n";
    Reader in2 = Reader::fromBuffer(ten.data(), ten.size());
    // Ten lines, nine of them empty, are joined by nine CR LF pairs: 9 * 2 bytes plus "z" gives
    // 19.
    EXPECT_EQ(in2.getMultiLineText().size(), 9u * 2 + 1);
    EXPECT_EQ(in2.remaining(), 0u);
}

TEST(Reader, LongLinesAreReadWhole) {
    const std::string line(5000, 'q');
    const std::string bytes = written([&](Writer& w) {
        w.putLine(line);
        w.putInt32(7);
    });
    Reader in = Reader::fromBuffer(bytes.data(), bytes.size());
    // The line must come back whole and the int after it must still line up, so the reader took
    // exactly the 5000 bytes and their line feed.
    EXPECT_EQ(in.getLine(), line);
    EXPECT_EQ(in.getInt32(), 7);
}

TEST(Reader, TruncationAndCountsAreErrors) {
    const std::string bytes = "abc";
    Reader in = Reader::fromBuffer(bytes.data(), bytes.size());
    // "abc" has no line feed, no terminating NUL and fewer than 4 bytes, so each of the three
    // reads fails.
    EXPECT_THROW(in.getLine(), std::logic_error);
    Reader in2 = Reader::fromBuffer(bytes.data(), bytes.size());
    EXPECT_THROW(in2.getCString(), std::logic_error);
    Reader in3 = Reader::fromBuffer(bytes.data(), bytes.size());
    EXPECT_THROW(in3.getInt32(), std::logic_error);
    // The failed getInt32 consumed nothing, so 3 bytes remain. A count of 3 one-byte items fits, a
    // negative count yields 0, and neither 4 items nor 0x7FFFFFFF eight-byte items fit.
    EXPECT_EQ(in3.checkCount(3, 1), 3u);
    EXPECT_EQ(in3.checkCount(-5, 1), 0u);
    EXPECT_THROW(in3.checkCount(4, 1), std::logic_error);
    EXPECT_THROW(in3.checkCount(0x7FFFFFFF, 8), std::logic_error);
    try {
        Reader f = Reader::fromBuffer(bytes.data(), 2);
        f.getInt32();
        FAIL();
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "Truncated model stream");
    }
    File file = fileWithBytes("ab");
    Reader fr = Reader::fromFile(file.get());
    try {
        fr.getInt32();
        FAIL();
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "Truncated model file");
    }
}

TEST(Reader, FileReaderStartsAtCurrentPositionAndLeavesItAfterTheData) {
    File file = fileWithBytes(std::string("XX\x05\x00\x00\x00line\nrest", 15));
    std::fseek(file.get(), 2, SEEK_SET);
    Reader in = Reader::fromFile(file.get());
    // The file reader starts at the current offset 2, so 13 of the 15 bytes remain.
    EXPECT_EQ(in.remaining(), 13u);
    EXPECT_EQ(in.getInt32(), 5);
    EXPECT_EQ(in.getLine(), "line");
    // After 4 bytes of int and 5 of "line\n", the position is 2 + 4 + 5 = 11: the reader leaves it
    // just past what it consumed, not at the end of the file.
    EXPECT_EQ(std::ftell(file.get()), 11);
}
