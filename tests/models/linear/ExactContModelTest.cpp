/*
 * Tests an exact continuous model that returns one input value as its prediction with zero
 * uncertainty. It also checks that the model's file and stream encodings round-trip and reject
 * damaged or foreign data. sampleModel sets every base field so that restored values can be
 * compared. fileBytes and streamBytes capture the two encodings, and streamBytes also checks that
 * writeToStream reports exactly getModelSize bytes. The same captured bytes feed the layout,
 * round-trip and corruption tests, so a change to either writer shows up in all three.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "models/linear/ExactContModel.h"
#include "support/Corruption.h"
#include "support/TestFiles.h"

using namespace testing_support;

namespace {

// Every base field is set here, and the range -3..8 and the 95% uncertainty 0.25 reappear as the
// last floats of the encoding.
ExactContModel sampleModel() {
    ExactContModel m;
    m.setModelName("logP passthrough");
    m.setDescriptors({{"logP", "computed"}});
    m.setExternalDescriptors({"MeasuredLogP"});
    m.setModelUnits(ContModelUnits::LOG_RATIO);
    m.setRange({-3.0f, 8.0f});
    m.setModel95Uncertainty(0.25f);
    return m;
}

std::string fileBytes(ExactContModel& m) {
    return bytesWrittenBy([&](std::FILE* f) { m.writeToFile(f); });
}

std::string streamBytes(ExactContModel& m) {
    // The buffer has exactly getModelSize bytes, so the writer must report that count. A mismatch
    // fails the expectation but the buffer is still returned.
    std::string bytes(static_cast<std::size_t>(m.getModelSize()), '\0');
    EXPECT_EQ(m.writeToStream(&bytes[0]), m.getModelSize());
    return bytes;
}

}  // namespace

TEST(ExactContModel, PassesOnTheFirstValue) {
    ExactContModel m;
    EXPECT_EQ(m.getModelMethod(), METHOD_EXACT);
    // The single-vector form returns its first element (2.5 from {2.5, 7}). The two-vector form
    // returns the first element of the second vector, whether or not the first vector is empty
    // ({1},{9} gives 9).
    EXPECT_EQ(m(std::vector<float>{2.5f, 7.0f}), std::make_pair(2.5f, 0.0f));
    EXPECT_EQ(m({1.0f}, {9.0f}), std::make_pair(9.0f, 0.0f));
    EXPECT_EQ(m(std::vector<float>{}, {4.0f, 5.0f}), std::make_pair(4.0f, 0.0f));

    std::vector<float> contributions{99.0f};
    // runGlowing returns the first input with zero uncertainty and replaces the earlier 99 with
    // the first contribution row.
    EXPECT_EQ(m.runGlowing({2.5f, 7.0f}, {{0.1f, 0.2f, 0.7f}, {5.0f, 5.0f, 5.0f}}, contributions),
              std::make_pair(2.5f, 0.0f));
    EXPECT_EQ(contributions, (std::vector<float>{0.1f, 0.2f, 0.7f}));
}

TEST(ExactContModel, EmptyInputsAreRefused) {
    ExactContModel m;
    std::vector<float> contributions{1.0f};
    // Each empty input throws, and a refused runGlowing leaves the contributions as they were
    // ({1}).
    EXPECT_THROW(m(std::vector<float>{}), std::invalid_argument);
    EXPECT_THROW(m({1.0f}, std::vector<float>{}), std::invalid_argument);
    EXPECT_THROW(m.runGlowing({}, {{1.0f}}, contributions), std::invalid_argument);
    EXPECT_THROW(m.runGlowing({1.0f}, {}, contributions), std::invalid_argument);
    EXPECT_EQ(contributions, std::vector<float>{1.0f});
}

TEST(ExactContModel, Reports) {
    ExactContModel m = sampleModel();
    // The HTML description is just "<br>". Only the method and units lines of the text report are
    // checked.
    EXPECT_EQ(m.getDescriptionHTML(), "<br>");
    const std::string text = m.getAsString();
    EXPECT_NE(text.find("Modeling Method: Exact Continuous\n"), std::string::npos);
    EXPECT_NE(text.find("Model Units: log(Ratio)\n"), std::string::npos);
}

TEST(ExactContModel, FileAndStreamEndWithTheContinuousSection) {
    ExactContModel m = sampleModel();
    // The expected tail is the units as a little-endian 32-bit integer, the 95% uncertainty 0.25,
    // a -1.0 float, then the range low -3 and high 8.
    const std::string tail =
        le32(ContModelUnits::LOG_RATIO) + leFloat(0.25f) + leFloat(-1.0f) + leFloat(-3.0f) + leFloat(8.0f);
    for (const std::string& bytes : {fileBytes(m), streamBytes(m)}) {
        // The assertion keeps substr in range and requires other bytes before the section.
        ASSERT_GT(bytes.size(), tail.size());
        EXPECT_EQ(bytes.substr(bytes.size() - tail.size()), tail);
    }
}

TEST(ExactContModel, RoundTripsThroughFileAndStream) {
    ExactContModel m = sampleModel();
    const std::string file = fileBytes(m);
    File f = fileWithBytes(file);
    ExactContModel fromFile(f.get());
    // The file constructor consumes exactly the bytes written, no fewer and no more.
    EXPECT_EQ(std::ftell(f.get()), static_cast<long>(file.size()));

    std::string stream = streamBytes(m);
    ExactContModel fromStream;
    // readFromStream returns the count of bytes it consumed, which must be the whole stream.
    EXPECT_EQ(fromStream.readFromStream(&stream[0], static_cast<int>(stream.size())), static_cast<int>(stream.size()));

    for (ExactContModel* back : {&fromFile, &fromStream}) {
        EXPECT_EQ(back->getModelMethod(), METHOD_EXACT);
        EXPECT_EQ(back->getDescriptors(), m.getDescriptors());
        EXPECT_EQ(back->getExternalDescriptors(), m.getExternalDescriptors());
        EXPECT_EQ(back->getRange(), m.getRange());
        EXPECT_EQ(back->getAsString(), m.getAsString());
        // Restored models predict like the original: {1.5},{3} gives 3 either way.
        EXPECT_EQ((*back)({1.5f}, {3.0f}), m({1.5f}, {3.0f}));
    }
    ExactContModel copy(fromFile);
    EXPECT_EQ(copy.getAsString(), m.getAsString());
}

TEST(ExactContModel, DamagedOrForeignDataIsRefused) {
    ExactContModel m = sampleModel();
    // Every truncated prefix of either encoding must be refused.
    expectEveryFilePrefixRefused(fileBytes(m), [](std::FILE* f) { ExactContModel back(f); });
    expectEveryStreamPrefixRefused(streamBytes(m), [](char* buffer, int length) {
        ExactContModel back;
        back.readFromStream(buffer, length);
    });
    // A null buffer reads nothing and returns 0.
    EXPECT_EQ(ExactContModel().readFromStream(nullptr, 10), 0);

    // A model of another method: byte 0 of a stream, and the method field of a
    // file (after magic, version and the empty model ID line).
    std::string stream = streamBytes(m);
    // The stream's first four bytes are overwritten with the PLS method number, and reading it as
    // exact throws logic_error.
    stream.replace(0, 4, le32(METHOD_PLS));
    ExactContModel fromStream;
    EXPECT_THROW(fromStream.readFromStream(&stream[0], static_cast<int>(stream.size())), std::logic_error);
    std::string file = fileBytes(m);
    // Byte 8 must be the newline, so that offset 9 lands on the method field and not some other
    // field.
    ASSERT_EQ(file.substr(8, 1), "\n");
    file.replace(9, 4, le32(METHOD_ALERT));
    File f = fileWithBytes(file);
    EXPECT_THROW(ExactContModel back(f.get()), std::logic_error);
}
