/*
 * Checks AlertModel, which counts the input columns whose value reaches that column's threshold
 * and returns that count with a zero second value. The tests cover the one-vector and split
 * two-vector call forms, averaged atom contributions, the serialized threshold section and refusal
 * of damaged input. Expected bytes are built by serializing an ExactContModel that holds only the
 * ContModel part of the same model, then appending the threshold section by hand. The file form
 * carries a count before the floats and the stream form does not, so stream writing needs exactly
 * one threshold per column.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "models/linear/AlertModel.h"
#include "models/linear/ExactContModel.h"
#include "support/Corruption.h"
#include "support/TestFiles.h"

using namespace testing_support;

namespace {

// Used both as an input value and as a threshold; a comparison with NaN is false, so neither
// fires.
const float NaN = std::numeric_limits<float>::quiet_NaN();

AlertModel modelWithThresholds(std::vector<float> thresholds) {
    AlertModel m;
    m.setThresholds(thresholds);
    return m;
}

// Two external descriptors and one descriptor: three columns.
AlertModel sampleModel() {
    // Three thresholds match the three columns: two external descriptors plus one descriptor.
    AlertModel m = modelWithThresholds({0.5f, -1.25f, 3.0f});
    m.setModelName("Reactive groups");
    m.setExternalDescriptors({"nitro", "azide"});
    m.setDescriptors({{"michael_acceptor", "smarts"}});
    m.setRange({0.0f, 3.0f});
    return m;
}

std::string fileBytes(Model& m) {
    return bytesWrittenBy([&](std::FILE* f) { m.writeToFile(f); });
}

std::string streamBytes(Model& m) {
    // The buffer is sized by getModelSize, so the write must fill it exactly, which the next check
    // confirms.
    std::string bytes(static_cast<std::size_t>(m.getModelSize()), '\0');
    EXPECT_EQ(m.writeToStream(&bytes[0]), static_cast<int>(bytes.size()));
    return bytes;
}

// The base and continuous sections of `m`, written by a model class that adds
// nothing after them.
ExactContModel sectionsBeforeThresholds(const AlertModel& m) {
    ExactContModel base;
    // Copies only the ContModel slice of `m`, so this model's bytes are exactly the part an
    // AlertModel writes before its thresholds.
    static_cast<ContModel&>(base) = m;
    return base;
}

}  // namespace

TEST(AlertModel, CountsValuesThatReachTheirThreshold) {
    const AlertModel m = modelWithThresholds({0.5f, 0.5f, 0.5f});
    EXPECT_EQ(m.getModelMethod(), METHOD_ALERT);
    struct Case {
        std::vector<float> x;
        float count;
    };
    const Case cases[] = {
        {{1.0f, 0.5f, 0.0f}, 2.0f},  // equal to the threshold fires
        {{}, 0.0f},
        {{0.7f}, 1.0f},  // shorter inputs: missing columns never fire
        {{NaN, 0.5f, std::numeric_limits<float>::infinity()}, 2.0f},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(m(c.x), std::make_pair(c.count, 0.0f));
        if (c.x.empty()) continue;
        // Splits each input after its first value; the two-vector form treats `a` followed by `b`
        // as one row and must give the same count.
        const std::vector<float> a(c.x.begin(), c.x.begin() + 1), b(c.x.begin() + 1, c.x.end());
        EXPECT_EQ(m(a, b), std::make_pair(c.count, 0.0f));
    }
    EXPECT_EQ(modelWithThresholds({NaN, 0.0f})({5.0f, 5.0f}), std::make_pair(1.0f, 0.0f));
    // Four values against three thresholds are refused, whether in one vector or split two and
    // two.
    EXPECT_THROW(m(std::vector<float>(4, 1.0f)), std::invalid_argument);
    EXPECT_THROW(m({1.0f, 1.0f}, {1.0f, 1.0f}), std::invalid_argument);
}

TEST(AlertModel, ContributionsAverageTheWeightsOfFiredAlerts) {
    const AlertModel m = modelWithThresholds({0.5f, 0.5f});
    std::vector<float> contributions{7.0f};
    EXPECT_EQ(m.runGlowing({1.0f, 1.0f}, {{1.0f, 0.0f}, {0.0f, 1.0f}}, contributions), std::make_pair(2.0f, 0.0f));
    // Both alerts fire: ({1,0} + {0,1}) / 2 gives {0.5, 0.5}, replacing the old single 7.
    EXPECT_EQ(contributions, (std::vector<float>{0.5f, 0.5f}));
    EXPECT_EQ(m.runGlowing({0.0f, 0.0f}, {{1.0f, 0.0f}, {0.0f, 1.0f}}, contributions), std::make_pair(0.0f, 0.0f));
    EXPECT_EQ(contributions, (std::vector<float>{0.0f, 0.0f}));
    // Only the second alert fires: its own row, unchanged.
    EXPECT_EQ(m.runGlowing({0.0f, 2.0f}, {{9.0f, 9.0f, 9.0f}, {1.0f, 2.0f, 3.0f}}, contributions).first, 1.0f);
    EXPECT_EQ(contributions, (std::vector<float>{1.0f, 2.0f, 3.0f}));
    // Three alerts fire: the average is rounded to float.
    const AlertModel three = modelWithThresholds({0.0f, 0.0f, 0.0f});
    // The float result must equal the float 1/3, so the average is not kept in a wider type.
    three.runGlowing({1.0f, 1.0f, 1.0f}, {{1.0f}, {0.0f}, {0.0f}}, contributions);
    EXPECT_EQ(contributions, std::vector<float>{1.0f / 3.0f});
}

TEST(AlertModel, ContributionsRefuseUnusableAtomWeights) {
    const AlertModel m = modelWithThresholds({0.5f, 0.5f});
    std::vector<float> contributions{7.0f};
    EXPECT_THROW(m.runGlowing({1.0f}, {}, contributions), std::invalid_argument);
    EXPECT_THROW(m.runGlowing({}, {}, contributions), std::invalid_argument);
    EXPECT_THROW(m.runGlowing({1.0f, 1.0f}, {{1.0f, 2.0f}}, contributions), std::invalid_argument);
    EXPECT_THROW(m.runGlowing({1.0f, 1.0f}, {{1.0f, 2.0f}, {1.0f}}, contributions), std::invalid_argument);
    EXPECT_THROW(m.runGlowing({1.0f, 1.0f, 1.0f}, {{1.0f}, {1.0f}, {1.0f}}, contributions), std::invalid_argument);
    // All five calls threw and none touched the output vector: rows missing, rows of unequal
    // length, or more inputs than thresholds.
    EXPECT_EQ(contributions, std::vector<float>{7.0f});
    // Empty input: nothing fires, one zero per atom of the first row.
    EXPECT_EQ(m.runGlowing({}, {{4.0f, 4.0f}}, contributions), std::make_pair(0.0f, 0.0f));
    EXPECT_EQ(contributions, (std::vector<float>{0.0f, 0.0f}));
}

TEST(AlertModel, FileSectionIsCountedAndStreamSectionIsNot) {
    AlertModel m = sampleModel();
    ExactContModel base = sectionsBeforeThresholds(m);
    const std::string thresholds = leFloat(0.5f) + leFloat(-1.25f) + leFloat(3.0f);
    // The file section is the base bytes, a 32-bit count of 3, then the three floats.
    EXPECT_EQ(fileBytes(m), fileBytes(base) + le32(3) + thresholds);
    EXPECT_EQ(streamBytes(m), streamBytes(base) + thresholds);
    // The size counts only the stream section: 3 floats × 4 bytes = 12, with no count field.
    EXPECT_EQ(m.getModelSize(), base.getModelSize() + 12);
}

TEST(AlertModel, RoundTripsThroughFileAndStream) {
    AlertModel m = sampleModel();
    const std::string file = fileBytes(m);
    File f = fileWithBytes(file);
    AlertModel fromFile(f.get());
    // The reader must stop exactly at the end of what the writer produced.
    EXPECT_EQ(std::ftell(f.get()), static_cast<long>(file.size()));

    std::string stream = streamBytes(m);
    AlertModel fromStream;
    EXPECT_EQ(fromStream.readFromStream(&stream[0], static_cast<int>(stream.size())), static_cast<int>(stream.size()));

    const std::vector<float> x{0.5f, -2.0f, 3.5f};
    for (const AlertModel* back : {&fromFile, &fromStream}) {
        EXPECT_EQ(back->getThresholds(), m.getThresholds());
        EXPECT_EQ(back->getExternalDescriptors(), m.getExternalDescriptors());
        EXPECT_EQ(back->getRange(), m.getRange());
        EXPECT_EQ((*back)(x), m(x));
        // 0.5 reaches 0.5, -2 is below -1.25 and 3.5 exceeds 3.0, so two alerts fire.
        EXPECT_EQ((*back)(x), std::make_pair(2.0f, 0.0f));
    }
    AlertModel copy(fromStream);
    AlertModel assigned;
    assigned = copy;
    EXPECT_EQ(assigned.getThresholds(), m.getThresholds());
    EXPECT_EQ(assigned.getAsString(), m.getAsString());
}

TEST(AlertModel, FileCountBelowOneMeansNoThresholds) {
    AlertModel m;
    ExactContModel base = sectionsBeforeThresholds(m);
    for (std::int32_t count : {0, -1, -1000}) {
        // Negative counts are written as their 32-bit two's-complement pattern.
        File f = fileWithBytes(fileBytes(base) + le32(static_cast<std::uint32_t>(count)));
        AlertModel back(f.get());
        EXPECT_TRUE(back.getThresholds().empty()) << count;
    }
}

TEST(AlertModel, StreamNeedsOneThresholdPerColumn) {
    AlertModel m = sampleModel();
    // Two thresholds against three columns.
    m.setThresholds({1.0f, 2.0f});
    // Files carry their count and take any number of thresholds.
    File f = fileWithBytes(fileBytes(m));
    EXPECT_EQ(AlertModel(f.get()).getThresholds(), m.getThresholds());
    std::vector<char> buffer(1024, '\x5A');
    EXPECT_THROW(m.writeToStream(buffer.data()), std::logic_error);
    // The throwing stream write must not touch the buffer.
    EXPECT_EQ(buffer, std::vector<char>(1024, '\x5A'));
    // A null buffer writes nothing and returns 0; a null file is also expected not to throw.
    EXPECT_EQ(m.writeToStream(nullptr), 0);
    m.writeToFile(nullptr);
}

TEST(AlertModel, DamagedOrForeignDataIsRefused) {
    AlertModel m = sampleModel();
    const std::string file = fileBytes(m);
    const std::string stream = streamBytes(m);
    expectEveryFilePrefixRefused(file, [](std::FILE* f) { AlertModel back(f); });
    auto readStream = [](char* buffer, int length) {
        AlertModel back;
        back.readFromStream(buffer, length);
    };
    expectEveryStreamPrefixRefused(stream, readStream);
    expectFlippedBytesHandled(stream, readStream);
    EXPECT_EQ(AlertModel().readFromStream(nullptr, 10), 0);

    // A count larger than the rest of the file is refused before any allocation.
    ExactContModel base = sectionsBeforeThresholds(m);
    // The maximum positive 32-bit count followed by a single float.
    File huge = fileWithBytes(fileBytes(base) + le32(0x7FFFFFFF) + leFloat(1.0f));
    EXPECT_THROW(AlertModel back(huge.get()), std::logic_error);

    std::string foreign = stream;
    // Replaces the leading method tag with another model's method, which must be refused.
    foreign.replace(0, 4, le32(METHOD_EXACT));
    AlertModel back;
    EXPECT_THROW(back.readFromStream(&foreign[0], static_cast<int>(foreign.size())), std::logic_error);
}
