/*
 * Tests a PLS linear model whose prediction is the free term plus the single-precision, in-order
 * sum of coefficient times input. Its uncertainty is chosen from the 95%, 99% or outside value by
 * Hotelling region tests. trainedModel builds a two-column model whose Hotelling record and 95%
 * coefficient come from seven training rows, with the 99% coefficient taken from an F quantile.
 * fileBytes and streamBytes capture the encodings, each of which ends with a PLS section followed
 * by the Hotelling record. Further tests cover input lengths, per-copy Hotelling records, 64-bit
 * size counting with hollow records, damaged input, and the text and HTML reports.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "models/linear/PLSModel.h"
#include "numerics/FDistribution.h"
#include "numerics/HotellingsBuilder.h"
#include "support/Corruption.h"
#include "support/TestFiles.h"

using namespace testing_support;

namespace {

// Two columns (x, y) with Hotelling data built from a small training set.
PLSModel trainedModel() {
    // With coefficients {1, 2} and free term 0.5, the prediction for (x, y) is x + 2y + 0.5.
    PLSModel m;
    m.setModelName("pls");
    m.setDescriptors({{"x", ""}, {"y", "second"}});
    m.setModelCoefficients({1.0f, 2.0f});
    m.setModelRawCoefficients({0.1f, 0.2f});
    m.setFreeTerm(0.5f);
    m.setQsqr(0.75f);
    m.setComponents(2);
    m.setModel95Uncertainty(0.3f);
    m.setModel99Uncertainty(0.6f);
    const std::vector<std::vector<double>> rows = {{0, 0}, {1, 0.5}, {2, 1.5}, {3, 3.5}, {4, 3.0}, {1, 1}, {2, 2}};
    std::vector<const double*> pointers;
    for (const auto& r : rows) pointers.push_back(r.data());
    // generateHotellingsData fills the two-variable record from the seven row pointers and returns
    // the 95% coefficient. The 99% coefficient is the F quantile with componentCount and 7 -
    // componentCount degrees of freedom.
    HOTI* h = createHOTI(2);
    m.setHotellingsData(h);
    m.setHotellings95Coeff(generateHotellingsData(pointers.data(), 7, h, 0.95));
    m.setHotellings99Coeff(fQuantile(static_cast<float>(h->componentCount),
                                     static_cast<float>(7 - h->componentCount), 0.99));
    return m;
}

std::string fileBytes(PLSModel& m) {
    return bytesWrittenBy([&](std::FILE* f) { m.writeToFile(f); });
}

std::string streamBytes(PLSModel& m) {
    // The buffer has getModelSize bytes, and the writer must report exactly that many.
    std::string buffer(m.getModelSize(), '\0');
    EXPECT_EQ(m.writeToStream(&buffer[0]), static_cast<int>(buffer.size()));
    return buffer;
}

// The inputs include (2, 1.5), treated below as the centre of the data, and (40, -30), far outside
// it, so both uncertainty branches run.
const std::vector<std::vector<float>> kInputs = {{2, 1.5f}, {3, 4}, {2.2f, 1.9f}, {40, -30}, {1, 0.6f}};

}  // namespace

TEST(PLSModel, PredictionAndUncertaintyRule) {
    PLSModel m = trainedModel();
    const float outside = ContModel::OUTSIDE_UNCERTAINTY;
    std::uint32_t bits;
    // The outside marker is compared bit for bit, not as a float.
    std::memcpy(&bits, &outside, 4);
    EXPECT_EQ(bits, 0x7F7FFFEEu);

    // 3*1 + 4*2 + 0.5 = 11.5.
    EXPECT_EQ(m({3.0f, 4.0f}).first, 11.5f);
    EXPECT_EQ(m({2.0f, 1.5f}).second, 0.3f);      // at the centre of the data
    EXPECT_EQ(m({40.0f, -30.0f}).second, outside);  // far outside both regions

    // With no 99% coefficient the 99% uncertainty is reported outside the 95% region.
    m.setHotellings99Coeff(0.0f);
    EXPECT_EQ(m({40.0f, -30.0f}).second, 0.6f);
    // With the 95% coefficient also zero, even the centre point falls back to the 99% uncertainty
    // 0.6.
    m.setHotellings95Coeff(0.0f);
    EXPECT_EQ(m({2.0f, 1.5f}).second, 0.6f);
}

TEST(PLSModel, SumsInSinglePrecisionInOrder) {
    PLSModel m;
    m.setDescriptors({{"a", ""}, {"b", ""}, {"c", ""}});
    m.setModelCoefficients({1.0f, 1.0f, 1.0f});
    // (1e8 + 1) rounds back to 1e8 in float, then - 1e8 gives 0; a double or
    // reordered sum would give 1.
    EXPECT_EQ(m({1e8f, 1.0f, -1e8f}).first, 0.0f);
    // The two-vector form sums {1e8} and then {1, -1e8} in that order, giving the same 0.
    EXPECT_EQ(m({1e8f}, {1.0f, -1e8f}).first, 0.0f);
}

TEST(PLSModel, TwoVectorFormEqualsJoinedInput) {
    PLSModel m = trainedModel();
    // Splitting after the first value gives the same prediction and uncertainty as the joined
    // vector for every input.
    for (const auto& x : kInputs) EXPECT_EQ(m({x[0]}, {x[1]}), m(x));
}

TEST(PLSModel, RunGlowingSpreadsCoefficients) {
    PLSModel m = trainedModel();
    std::vector<float> contributions = {9, 9, 9, 9, 9};
    // Contributions are replaced by the coefficient-weighted sum of the input rows: {1,0,1}*1 +
    // {0,1,1}*2 = {1,2,3}. The five 9s are discarded.
    const auto result = m.runGlowing({3, 4}, {{1, 0, 1}, {0, 1, 1}}, contributions);
    EXPECT_EQ(contributions, (std::vector<float>{1, 2, 3}));
    EXPECT_EQ(result, m({3, 4}));
}

TEST(PLSModel, WrongInputLengthsAreRefused) {
    PLSModel m = trainedModel();
    std::vector<float> contributions;
    // The input count must equal the two descriptors, counting both vectors of the two-vector form
    // together. runGlowing needs one contribution row per input, all of equal length.
    EXPECT_THROW(m({1.0f}), std::invalid_argument);
    EXPECT_THROW(m({1.0f, 2.0f, 3.0f}), std::invalid_argument);
    EXPECT_THROW(m({1.0f, 2.0f}, {3.0f}), std::invalid_argument);
    EXPECT_THROW(m.runGlowing({1, 2}, {}, contributions), std::invalid_argument);
    EXPECT_THROW(m.runGlowing({1, 2}, {{1, 2}}, contributions), std::invalid_argument);
    EXPECT_THROW(m.runGlowing({1, 2}, {{1, 2}, {1}}, contributions), std::invalid_argument);
    try {
        m({1.0f});
    } catch (const std::invalid_argument& e) {
        // The refusal message is pinned word for word.
        EXPECT_STREQ(e.what(), "Input has 1 values; the model expects 2");
    }
}

TEST(PLSModel, SectionLayout) {
    PLSModel m = trainedModel();
    const std::string bytes = fileBytes(m);
    const HOTI* h = m.getHotellingsData();
    // The expected Hotelling record is two 32-bit 2s, the sample count, the component count and a
    // 1, then the eigenvalues, means and 2x2 loadings as little-endian doubles.
    std::string hoti = le32(2) + le32(2) + le32(h->sampleCount) + le32(h->componentCount) + le32(1);
    for (int i = 0; i < 2; ++i) hoti += leDouble(h->eigenvalues[i]);
    for (int i = 0; i < 2; ++i) hoti += leDouble(h->means[i]);
    for (int i = 0; i < 4; ++i) hoti += leDouble(h->loadings[i]);
    // The PLS section holds the free term, the coefficients, the raw coefficients, Qsqr, the
    // component count and both Hotelling coefficients, then the record, and it forms the file's
    // tail.
    const std::string section = leFloat(0.5f) + leFloat(1) + leFloat(2) + leFloat(0.1f) + leFloat(0.2f) +
                                leFloat(0.75f) + le32(2) + leFloat(m.getHotellings95Coeff()) +
                                leFloat(m.getHotellings99Coeff()) + hoti;
    ASSERT_GT(bytes.size(), section.size());
    EXPECT_EQ(bytes.substr(bytes.size() - section.size()), section);
    // The stream carries the same section after its own base sections.
    const std::string stream = streamBytes(m);
    EXPECT_EQ(stream.substr(stream.size() - section.size()), section);
}

TEST(PLSModel, RoundTripsThroughFileAndStream) {
    PLSModel m = trainedModel();
    File f = fileWithBytes(fileBytes(m));
    PLSModel fromFile(f.get());
    std::string stream = streamBytes(m);
    PLSModel fromStream;
    EXPECT_EQ(fromStream.readFromStream(&stream[0], static_cast<int>(stream.size())),
              static_cast<int>(stream.size()));
    for (const PLSModel* back : {&fromFile, &fromStream}) {
        EXPECT_EQ(back->getModelCoefficients(), m.getModelCoefficients());
        EXPECT_EQ(back->getModelRawCoefficients(), m.getModelRawCoefficients());
        EXPECT_EQ(back->getFreeTerm(), 0.5f);
        EXPECT_EQ(back->getQsqr(), 0.75f);
        EXPECT_EQ(back->getComponents(), 2);
        EXPECT_EQ(back->getHotellings95Coeff(), m.getHotellings95Coeff());
        EXPECT_EQ(back->getHotellings99Coeff(), m.getHotellings99Coeff());
        for (const auto& x : kInputs) EXPECT_EQ((*back)(x), m(x));
    }
    // What was read writes the same bytes again.
    EXPECT_EQ(fileBytes(fromFile), fileBytes(m));
}

TEST(PLSModel, ModelWithoutColumnsRoundTrips) {
    // A model with no descriptors or coefficients still round-trips, and its report shows a count
    // of 0.
    PLSModel m;
    File f = fileWithBytes(fileBytes(m));
    PLSModel back(f.get());
    EXPECT_TRUE(back.getModelCoefficients().empty());
    EXPECT_NE(back.getAsString().find("Descriptors & Coefficients used: (0)\n"), std::string::npos);
}

TEST(PLSModel, WriterRefusesCoefficientsThatDisagreeWithColumns) {
    PLSModel m = trainedModel();
    // One raw coefficient for two descriptors makes both writers throw logic_error, and the file
    // writer leaves the position at 0.
    m.setModelRawCoefficients({1.0f});
    File f(std::tmpfile());
    EXPECT_THROW(m.writeToFile(f.get()), std::logic_error);
    EXPECT_EQ(std::ftell(f.get()), 0);
    std::string buffer(1000, '\0');
    EXPECT_THROW(m.writeToStream(&buffer[0]), std::logic_error);
}

TEST(PLSModel, CopiesOwnTheirHotellingData) {
    PLSModel m = trainedModel();
    // The copy holds a different record pointer yet predicts the same. Self-assignment must keep
    // the model usable, and it still predicts like m far outside the data.
    PLSModel copy(m);
    EXPECT_NE(copy.getHotellingsData(), m.getHotellingsData());
    EXPECT_EQ(copy({2, 1.5f}), m({2, 1.5f}));
    PLSModel assigned;
    assigned = copy;
    assigned = assigned;
    EXPECT_NE(assigned.getHotellingsData(), copy.getHotellingsData());
    EXPECT_EQ(assigned({40, -30}), m({40, -30}));
}

namespace {

// A Hotelling record that claims `dimension` variables but holds no arrays:
// measuring an encoding never reads them, so sizes in the gigabytes can be
// tested without the memory. The model releases only the record itself.
HOTI* hollowRecord(std::uint32_t dimension) {
    // The record is allocated with malloc and has dimension, 10, 2, 0 and three null array
    // pointers.
    HOTI* h = static_cast<HOTI*>(std::malloc(sizeof(HOTI)));
    *h = HOTI{dimension, 10, 2, 0, nullptr, nullptr, nullptr};
    return h;
}

void expectTooLarge(PLSModel& m, const std::string& message) {
    try {
        // Measuring alone must throw length_error naming the byte count.
        m.getModelSize();
        ADD_FAILURE() << "no exception";
    } catch (const std::length_error& e) {
        EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << e.what();
    }
    // The writer refuses before writing anything.
    std::string buffer(4096, 'z');
    EXPECT_THROW(m.writeToStream(&buffer[0]), std::length_error);
    EXPECT_EQ(buffer, std::string(4096, 'z'));
}

}  // namespace

// Sizes are counted in 64 bits and refused above INT_MAX instead of wrapping:
// a record too large by itself, and sections that fit alone but not together.
TEST(PLSModel, StreamSizesBeyondWhatAnIntCountsAreRefused) {
    PLSModel m;
    // A dimension-16382 record changes the size by the difference in getHOTISize, giving
    // 2147221647, just under INT_MAX 2147483647.
    const int empty = m.getModelSize();
    m.setHotellingsData(hollowRecord(16382));
    EXPECT_EQ(m.getModelSize(), empty - getHOTISize(0) + getHOTISize(16382));
    EXPECT_EQ(m.getModelSize(), 2147221647);
    // A 300000-character long name pushes the total to 2147521639, past INT_MAX, although each
    // part fits by itself.
    m.setModelLongName(std::string(300000, 'x'));
    expectTooLarge(m, "Model stream takes 2147521639 bytes, more than the 2147483647");

    m.setModelLongName("x");
    // The test frees each hollow record itself before installing the next one.
    freeHOTI(m.getHotellingsData());
    // A dimension-16400 record alone already exceeds INT_MAX.
    m.setHotellingsData(hollowRecord(16400));
    expectTooLarge(m, "Model stream takes 2151942536 bytes");
    freeHOTI(m.getHotellingsData());
    // Here even the byte count of the loadings exceeds 64 bits.
    m.setHotellingsData(hollowRecord(UINT32_MAX));
    expectTooLarge(m, "more bytes than a size can count");
}

TEST(PLSModel, DamagedInputsAreRefused) {
    PLSModel m = trainedModel();
    // Every prefix of both encodings must be refused, and streams with flipped bytes must be
    // handled.
    expectEveryFilePrefixRefused(fileBytes(m), [](std::FILE* f) { PLSModel back(f); });
    const std::string stream = streamBytes(m);
    expectEveryStreamPrefixRefused(stream, [](char* buffer, int length) {
        PLSModel back;
        back.readFromStream(buffer, length);
    });
    expectFlippedBytesHandled(stream, [](char* buffer, int length) {
        PLSModel back;
        back.readFromStream(buffer, length);
    });
}

TEST(PLSModel, TextReport) {
    PLSModel m = trainedModel();
    m.setExternalDescriptors({"ext"});
    m.setModelCoefficients({3.0f, 1.0f, 2.0f});
    m.setModelRawCoefficients({0.3f, 0.1f, 0.2f});
    const std::string text = m.getAsString();
    // Everything before the Hotelling lines is the base class report plus a newline.
    EXPECT_EQ(text.substr(0, text.find("Hotellings 95%")), m.ContModel::getAsString() + "\n");
    // External descriptors come first, then the descriptors, each followed by its coefficient and
    // raw coefficient. The three coefficients therefore cover one external descriptor and two
    // descriptors.
    EXPECT_NE(text.find("Descriptors & Coefficients used: (3)\n   ext 3 0.3\n   x 1 0.1\n   y 2 0.2\n"
                        "Free term: 0.5\nQSsqr from cross validation: 0.75\nNumber of components: 2\n"),
              std::string::npos);
}

TEST(PLSModel, HtmlDescription) {
    PLSModel m;
    m.setDescriptors({{"logP", ""}});
    m.setModelCoefficients({0.123456f});
    m.setModelRawCoefficients({2.0f});
    m.setFreeTerm(0.123456f);
    m.setComponents(3);
    m.setQsqr(0.5f);
    // The descriptor is right-aligned in 50 characters (46 spaces + "logP"). The coefficient takes
    // 20 characters with four decimals (0.123456 becomes 0.1235), and the raw coefficient takes 20
    // (19 spaces + "2"). The free term takes 10 characters.
    const std::string expected =
        "<p>Number of PLS components: 3</p><p>Cross-validation Qsqr: 0.5</p><p></p><table width=100%>"
        "<tr><th width=40% align=left>Descriptor</th><th width=30% align=left>Coefficient</th>"
        "<th width=30% align=left> Scaled Coefficient</th></tr>"
        "<tr><td width=40%>" + std::string(46, ' ') + "logP</td><td width=30%>" + std::string(14, ' ') +
        "0.1235</td><td width=30%>" + std::string(19, ' ') + "2</td></tr>"
        "<tr><td width=40%>Free term</td><td width=30%>    0.1235</td><td width=30%></td></tr></table>";
    EXPECT_EQ(m.getDescriptionHTML(), expected);
}
