/*
 * Checks the HOTI record behind Hotelling's T² applicability tests. Covered are its size and its
 * byte encodings for FILE, for a raw cursor, and for the Reader/Writer with a dimension prefix.
 * The centred, projected and split statistic functions must match a plain column-wise reference
 * bit for bit, and the limit B * c * (N - 1) / (N - B) is paired with the strict
 * statistic-below-limit test. The builder fills a record from data rows by principal components
 * and returns an F quantile. Loadings are variable-major, entry i * n + j being variable i on
 * component j, and HotiPtr pairs createHOTI with freeHOTI so records are released on every path.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <vector>

#include "encoding/Reader.h"
#include "encoding/Writer.h"
#include "numerics/FDistribution.h"
#include "numerics/HOTI.h"
#include "numerics/HotellingsBuilder.h"
#include "support/TestFiles.h"

using namespace testing_support;

namespace {

struct HotiDeleter {
    void operator()(HOTI* h) const { freeHOTI(h); }
};
using HotiPtr = std::unique_ptr<HOTI, HotiDeleter>;

// A 2-variable record: means (1, 2), identity loadings, variances (4, 1), both
// components retained, 11 samples.
HotiPtr axisRecord() {
    HotiPtr h(createHOTI(2));
    h->sampleCount = 11;
    h->componentCount = 2;
    h->eigenvalues[0] = 4.0;
    h->eigenvalues[1] = 1.0;
    h->means[0] = 1.0;
    h->means[1] = 2.0;
    // Entries 0 and 3 form the diagonal of the 2 x 2 loadings.
    h->loadings[0] = 1.0;
    h->loadings[3] = 1.0;
    return h;
}

HotiPtr build(const std::vector<std::vector<double>>& rows, float* quantile = nullptr, double p = 0.95) {
    // The dimension comes from the first row, so rows must be non-empty. The builder fills the
    // record and returns the F quantile at level p, which is handed back through quantile when one
    // is given.
    HotiPtr h(createHOTI(static_cast<unsigned>(rows.front().size())));
    std::vector<const double*> pointers;
    // The builder takes an array of row pointers.
    for (const auto& r : rows) pointers.push_back(r.data());
    const float q = generateHotellingsData(pointers.data(), static_cast<unsigned>(rows.size()), h.get(), p);
    if (quantile) *quantile = q;
    return h;
}

}  // namespace

TEST(HOTI, CreateSizeAndEncoding) {
    // Four 32-bit words plus 3 + 3 + 9 doubles give 16 + 15 * 8 = 136; two variables give 16 + 8 *
    // 8 = 80.
    EXPECT_EQ(getHOTISize(3), 136);
    HotiPtr h = axisRecord();
    EXPECT_EQ(h->ownsArrays, 1);
    // The words are dimension, samples, components and a word 1, followed by eigenvalues, means
    // and the loadings row by row.
    const std::string expected = le32(2) + le32(11) + le32(2) + le32(1) + leDouble(4) + leDouble(1) + leDouble(1) +
                                 leDouble(2) + leDouble(1) + leDouble(0) + leDouble(0) + leDouble(1);
    EXPECT_EQ(bytesWrittenBy([&](std::FILE* f) { writeHOTI(h.get(), f); }), expected);
    std::string buffer(getHOTISize(2), '\0');
    char* cursor = &buffer[0];
    // The stream writer advances the cursor by the number of bytes written.
    EXPECT_EQ(writeHOTIToStream(h.get(), cursor), 80);
    EXPECT_EQ(cursor - buffer.data(), 80);
    EXPECT_EQ(buffer, expected);

    HotiPtr back(createHOTI(2));
    char* readCursor = &buffer[0];
    EXPECT_EQ(readHOTIFromStream(back.get(), readCursor), 80);
    EXPECT_EQ(back->sampleCount, 11u);
    EXPECT_EQ(back->componentCount, 2u);
    EXPECT_EQ(back->loadings[3], 1.0);
    File f = fileWithBytes(expected);
    HotiPtr fromFile(createHOTI(2));
    readHOTI(fromFile.get(), f.get());
    EXPECT_EQ(fromFile->means[1], 2.0);

    HotiPtr clone(cloneHOTI(h.get()));
    // A clone gets its own arrays.
    EXPECT_NE(clone->means, h->means);
    EXPECT_EQ(clone->eigenvalues[0], 4.0);
}

TEST(HOTI, CorruptBlocksAreRefused) {
    HotiPtr h = axisRecord();
    // This encoding puts the dimension before the record so that the reader can size it.
    const std::string good = bytesWrittenBy([&](std::FILE* f) {
        qsm::Writer out = qsm::Writer::toFile(f);
        writeHOTIWithDimension(h.get(), out);
    });
    auto read = [](const std::string& bytes) {
        qsm::Reader in = qsm::Reader::fromBuffer(bytes.data(), bytes.size());
        freeHOTI(readHOTIWithDimension(in));
    };
    EXPECT_NO_THROW(read(good));
    // Every truncation throws rather than yielding a partial record.
    for (std::size_t cut = 0; cut < good.size(); ++cut) EXPECT_THROW(read(good.substr(0, cut)), std::logic_error);
    EXPECT_THROW(read(le32(0x7FFFFFFF) + good.substr(4)), std::logic_error);          // huge dimension
    EXPECT_THROW(read(le32(2) + le32(3) + good.substr(8)), std::logic_error);         // block disagrees
    // Bytes 12 to 15 are the record's component count; 3 exceeds the dimension 2.
    EXPECT_THROW(read(good.substr(0, 12) + le32(3) + good.substr(16)), std::logic_error);  // B > n
}

TEST(HOTI, CentredAndProjectedTests) {
    HotiPtr h = axisRecord();
    // Critical value 2 x F x 10 / 9; with F = 0.9 it is 2.
    EXPECT_TRUE(isInsideHotellings(0.9f, {1.0f, 2.0f}, h.get()));    // at the means: T² = 0
    EXPECT_FALSE(isInsideHotellings(0.0f, {1.0f, 2.0f}, h.get()));   // critical 0: nothing is inside
    EXPECT_TRUE(isInsideHotellings(0.9f, {3.0f, 2.5f}, h.get()));    // 4/4 + 0.25 = 1.25
    EXPECT_FALSE(isInsideHotellings(0.9f, {3.0f, 3.0f}, h.get()));   // 1 + 1 = 2, not strictly below
    // The split form joins (3) and (2.5) into one row.
    EXPECT_TRUE(isInsideHotellings(0.9f, {3.0f}, {2.5f}, h.get()));
    EXPECT_FALSE(isInsideHotellings(0.9f, {3.0f}, h.get()));         // too short: outside
    // A NaN entry gives a NaN statistic, which never compares below the limit.
    EXPECT_FALSE(isInsideHotellings(0.9f, {NAN, 2.0f}, h.get()));
    EXPECT_FALSE(isInsideHotellings(0.9f, {1.0f, 2.0f}, nullptr));
    // Projected: no mean subtraction.
    EXPECT_TRUE(isInsideHotellingsProjected(0.9f, std::vector<float>{2.0f, 0.5f}, h.get()));
    EXPECT_FALSE(isInsideHotellingsProjected(0.9f, std::vector<float>{1.0f, 2.0f}, h.get()));  // 0.25 + 4
    EXPECT_TRUE(isInsideHotellingsProjected(0.9f, std::vector<double>{2.0, 0.5}, h.get()));
}

namespace {

// The tests as first written: every score walks a column of the loadings, all n
// scores are computed, and each level projects the row again. The statistic
// functions must reproduce them bit for bit.
template <class Acc, class Value>
float referenceStatistic(const std::vector<Value>& x, const HOTI* record, bool centred) {
    // Acc sets the type in which scores are accumulated; all n scores are computed, although only
    // the first componentCount are used.
    const std::size_t n = record->dimension;
    std::vector<Acc> t(n);
    for (std::size_t j = 0; j < n; ++j) {
        Acc sum = 0;
        for (std::size_t i = 0; i < n; ++i)
            sum += (centred ? x[i] - record->means[i] : x[i]) * record->loadings[i * n + j];
        t[j] = sum;
    }
    float t2 = 0.0f;
    // Each retained score is squared, divided by its eigenvalue and accumulated in float.
    for (std::uint32_t j = 0; j < record->componentCount; ++j) t2 += t[j] * t[j] / record->eigenvalues[j];
    return t2;
}

float referenceLimit(float coefficient, const HOTI* record) {
    const std::uint32_t N = record->sampleCount;
    const std::uint32_t B = record->componentCount;
    // The arithmetic is unsigned: N = 0 wraps N - 1, and N = B divides by zero. The reference
    // keeps these results, so the library must produce the same bits.
    return static_cast<float>(static_cast<double>(B) * coefficient * static_cast<double>(N - 1u) /
                              static_cast<double>(N - B));
}

// Comparing bit patterns makes NaN results and signed zeros compare exactly.
std::uint32_t bitsOf(float v) {
    std::uint32_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

// Deterministic values in [-1, 1).
float noise(std::uint32_t& state) {
    // Linear congruential step; the top 24 bits divided by 2^23 span [0, 2), which is then shifted
    // to [-1, 1).
    state = state * 1664525u + 1013904223u;
    return static_cast<float>(state >> 8) / static_cast<float>(1u << 23) - 1.0f;
}

HotiPtr randomRecord(std::uint32_t n, std::uint32_t B, std::uint32_t N, std::uint32_t& state) {
    HotiPtr h(createHOTI(n));
    h->componentCount = B;
    h->sampleCount = N;
    for (std::uint32_t i = 0; i < n; ++i) {
        // Eigenvalues stay at least 0.01, so every division is by a positive value.
        h->eigenvalues[i] = 0.01 + (1.0 + noise(state)) * (n - i);
        h->means[i] = 3.0 * noise(state);
        for (std::uint32_t j = 0; j < n; ++j) h->loadings[i * n + j] = noise(state) / 7.0;
    }
    return h;
}

}  // namespace

TEST(HOTI, StatisticAndLimitReproduceTheColumnWiseTests) {
    std::uint32_t state = 11;
    std::vector<HotiPtr> records;
    records.push_back(axisRecord());
    records.push_back(randomRecord(37, 23, 200, state));
    records.push_back(randomRecord(200, 170, 400, state));  // more variables than the stack buffer
    records.push_back(randomRecord(5, 0, 10, state));       // no component: T² = 0, limit 0
    records.push_back(randomRecord(4, 4, 0, state));        // no samples: the counts wrap as unsigned
    records.push_back(randomRecord(6, 6, 6, state));        // N = B: division by zero
    const float coefficients[] = {0.0f, 0.9f, 2.5f, 4.1028f, 1e30f, -1.0f, NAN};
    const float inf = std::numeric_limits<float>::infinity();

    for (const HotiPtr& h : records) {
        const std::size_t n = h->dimension;
        std::vector<std::vector<float>> rows;
        for (int k = 0; k < 40; ++k) {
            std::vector<float> x(n);
            for (float& v : x) v = 4.0f * noise(state);
            rows.push_back(x);
        }
        rows.push_back(std::vector<float>(h->means, h->means + n));  // T² = 0 (floats of the means)
        std::vector<float> awkward = rows.front();
        awkward[n / 2] = NAN;
        rows.push_back(awkward);
        awkward = rows.front();
        awkward[0] = 3e38f;  // projections overflow to infinity
        rows.push_back(awkward);
        // Adds a negative infinite entry on top of the overflowing row.
        awkward[n - 1] = -inf;
        rows.push_back(awkward);

        for (const auto& x : rows) {
            const float statistic = hotellingsStatistic(x.data(), x.size(), h.get());
            EXPECT_EQ(bitsOf(statistic), bitsOf(referenceStatistic<float>(x, h.get(), true)));
            std::vector<double> xd(x.begin(), x.end());
            EXPECT_EQ(bitsOf(hotellingsStatisticProjected(x.data(), x.size(), h.get())),
                      bitsOf(referenceStatistic<float>(x, h.get(), false)));
            EXPECT_EQ(bitsOf(hotellingsStatisticProjected(xd.data(), xd.size(), h.get())),
                      bitsOf(referenceStatistic<double>(xd, h.get(), false)));
            // The two-vector form splits the same row anywhere.
            for (std::size_t cut : {std::size_t(0), n / 3, n}) {
                const std::vector<float> a(x.begin(), x.begin() + cut), b(x.begin() + cut, x.end());
                EXPECT_EQ(bitsOf(hotellingsStatistic(a.data(), a.size(), b.data(), b.size(), h.get())),
                          bitsOf(statistic));
                EXPECT_EQ(isInsideHotellings(2.5f, a, b, h.get()), isInsideHotellings(2.5f, x, h.get()));
            }
            for (float c : coefficients) {
                const float limit = hotellingsLimit(c, h.get());
                EXPECT_EQ(bitsOf(limit), bitsOf(referenceLimit(c, h.get())));
                // The inside test must be exactly the strict comparison of these two values, for
                // every coefficient including the negative and NaN ones.
                EXPECT_EQ(isInsideHotellings(c, x, h.get()), statistic < limit);
            }
        }
        // A block with a row stride gives each row's own statistic.
        const std::size_t stride = n + 3;
        // The padding of 99 between rows must not change any statistic.
        std::vector<float> block(rows.size() * stride, 99.0f);
        for (std::size_t r = 0; r < rows.size(); ++r) std::copy(rows[r].begin(), rows[r].end(), &block[r * stride]);
        std::vector<float> statistics(rows.size());
        hotellingsStatistics(block.data(), rows.size(), n, stride, h.get(), statistics.data());
        for (std::size_t r = 0; r < rows.size(); ++r)
            EXPECT_EQ(bitsOf(statistics[r]), bitsOf(referenceStatistic<float>(rows[r], h.get(), true)));
    }
}

TEST(HOTI, StatisticAtTheLimitAndForUntestableRows) {
    HotiPtr h = axisRecord();
    const float x[] = {3.0f, 3.0f};
    // T² = 1 + 1 = 2 equals the limit 2 x 0.9 x 10 / 9: not strictly below, outside.
    EXPECT_EQ(hotellingsStatistic(x, 2, h.get()), 2.0f);
    EXPECT_EQ(hotellingsLimit(0.9f, h.get()), 2.0f);
    EXPECT_FALSE(isInsideHotellings(0.9f, {3.0f, 3.0f}, h.get()));
    // Too short a row and a missing record: NaN statistic, so outside at every level.
    EXPECT_TRUE(std::isnan(hotellingsStatistic(x, 1, h.get())));
    EXPECT_TRUE(std::isnan(hotellingsStatistic(x, 2, nullptr)));
    EXPECT_TRUE(std::isnan(hotellingsLimit(0.9f, nullptr)));
    std::vector<float> statistics(3, 0.0f);
    // Three rows of one column each against a two-variable record: every row is too short, so
    // every statistic is NaN.
    hotellingsStatistics(x, 3, 1, 1, h.get(), statistics.data());
    for (float s : statistics) EXPECT_TRUE(std::isnan(s));
}

TEST(HOTI, BuilderFindsPrincipalComponents) {
    // Variances 2 and 0.5 along the axes (divisor N), means (1, 2).
    HotiPtr h = build({{-1, 2}, {3, 2}, {1, 1}, {1, 3}});
    EXPECT_EQ(h->sampleCount, 4u);
    EXPECT_EQ(h->componentCount, 2u);
    EXPECT_DOUBLE_EQ(h->means[0], 1.0);
    EXPECT_DOUBLE_EQ(h->means[1], 2.0);
    EXPECT_NEAR(h->eigenvalues[0], 2.0, 1e-12);
    EXPECT_NEAR(h->eigenvalues[1], 0.5, 1e-12);
    // Component 0 is variable 0, component 1 variable 1 (up to sign).
    EXPECT_NEAR(std::fabs(h->loadings[0 * 2 + 0]), 1.0, 1e-12);
    EXPECT_NEAR(std::fabs(h->loadings[1 * 2 + 1]), 1.0, 1e-12);
    // The off-diagonal loading vanishes because the axes are already uncorrelated.
    EXPECT_NEAR(h->loadings[0 * 2 + 1], 0.0, 1e-12);
}

TEST(HOTI, BuilderOnLineKeepsOneComponentAndCapsByRows) {
    // The synthetic rows of the command: one direction of variance.
    float q = 0.0f;
    // The rows step by (0, 1, 2), so the data has rank one, and the returned quantile equals
    // fQuantile(1, 2, 0.95), with 2 = N - B.
    HotiPtr line = build({{100, 100, 100}, {100, 101, 102}, {100, 102, 104}}, &q);
    EXPECT_EQ(line->componentCount, 1u);
    EXPECT_NEAR(q, fQuantile(1, 2, 0.95), 0.0f);
    // Three rows in general position span two directions; the cap is floor(2.7).
    HotiPtr plane = build({{0, 0, 0}, {1, 0, 5}, {0, 2, 1}});
    EXPECT_EQ(plane->componentCount, 2u);
    // All rows equal: no component, and the quantile search still ends.
    HotiPtr flat = build({{100}, {100}, {100}}, &q);
    EXPECT_EQ(flat->componentCount, 0u);
    EXPECT_EQ(q, 0.0f);
}

TEST(FDistribution, QuantilesMatchTables) {
    EXPECT_NEAR(fQuantile(1, 10, 0.95), 4.964603, 1e-5);
    EXPECT_NEAR(fQuantile(2, 10, 0.95), 4.102821, 1e-5);
    EXPECT_NEAR(fQuantile(5, 20, 0.99), 4.1027, 1e-4);
    EXPECT_EQ(fQuantile(0, 10, 0.95), 0.0f);
    // I_0.5(2, 3) = (C(4,2) + C(4,3) + C(4,4)) / 16 = 11 / 16.
    EXPECT_NEAR(incompleteBeta(2, 3, 0.5), 0.6875, 1e-7);
    // Below the support the regularized incomplete beta is 0.
    EXPECT_EQ(incompleteBeta(2, 3, -0.1), 0.0);
    // Gamma(5) = 4! = 24.
    EXPECT_NEAR(logGamma(5.0), std::log(24.0), 1e-9);
}
