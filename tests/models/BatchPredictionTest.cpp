// The batch paths of the continuous models against their single-row paths: bit
// for bit, on rows near and far from the training data, NaN, infinities, values
// at split thresholds, and blocks with a row stride.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "model/ContModel.h"
#include "models/linear/DTPLSModel.h"
#include "models/rbf/RBFModel.h"
#include "support/SampleModels.h"

using namespace testing_support;

namespace {

// One model under test, with the label that failure traces print. levels also decides which
// verdict checks and which minimum verdict counts apply further down.
struct Case {
    std::string name;
    std::shared_ptr<const ContModel> model;
    int levels;  // Hotelling levels the prediction tests: 0, 1 (DTPLS) or 2
};

// Finds the named entry among the sample models and takes ownership of its model by releasing it
// from that entry. An unknown name throws logic_error.
std::shared_ptr<const ContModel> sample(const std::string& name) {
    for (SampleModel& s : allSampleModels())
        if (s.name == name) return std::shared_ptr<const ContModel>(dynamic_cast<ContModel*>(s.model.release()));
    throw std::logic_error("no sample model " + name);
}

// Copies the sample RBF model under a new name, so the name-dependent paths run on the same fitted
// parameters. With symmetricCentres, the training data is also replaced by a 3×3 matrix in
// symmetric storage.
std::shared_ptr<const ContModel> renamedRbf(const std::string& name, bool symmetricCentres) {
    auto base = std::dynamic_pointer_cast<const RBFModel>(sample("RBFModel"));
    auto m = std::make_shared<RBFModel>(*base);
    m->setModelName(name);
    if (symmetricCentres) {
        Matrix centres(3, 3, Matrix::Symmetric);
        // Only entries with j >= i are set. For example, centres(1, 2) = 0.3 - 1.4 + 0.1 = -1.0.
        for (unsigned i = 0; i < 3; ++i)
            for (unsigned j = i; j < 3; ++j) centres(i, j) = 0.3 * i - 0.7 * j + 0.1;
        m->setTrainingData(centres);
    }
    return m;
}

std::vector<Case> cases() {
    // Levels per model: the PLS and RBF variants are tested at two Hotelling levels, DTPLS at one,
    // and the exact and alert models at none.
    return {{"PLSModel", sample("PLSModel"), 2},
            {"DTPLSModel", sample("DTPLSModel"), 1},
            {"ExactContModel", sample("ExactContModel"), 0},
            {"AlertModel", sample("AlertModel"), 0},
            {"RBFModel", sample("RBFModel"), 2},
            {"RBFModel symmetric centres", renamedRbf("RBF", true), 2},
            {"RBFModel scaled float test", renamedRbf("__QUORVANE__logS", false), 2},
            {"RBFModel scaled float test, brain", renamedRbf("__QUORVANE__BBB_log$$brain$$$blood$$", false), 2},
            {"RBFModel scaled double test", renamedRbf("__QUORVANE__logD", true), 2}};
}

// Linear congruential step on a 32-bit state that wraps mod 2^32. The top 24 bits divided by 2^23
// give [0, 2), so the result lies in [-1, 1). A fixed seed gives the same rows on every run.
float noise(std::uint32_t& state) {
    state = state * 1664525u + 1013904223u;
    return static_cast<float>(state >> 8) / static_cast<float>(1u << 23) - 1.0f;
}

// Rows around the training means at growing distances (inside, between and
// outside the Hotelling regions), the sample inputs, values at the model's
// thresholds, and rows with NaN, infinities and huge values.
std::vector<std::vector<float>> awkwardRows(const Model& m) {
    const std::size_t d = m.getColumnCount();
    std::vector<float> centre(d, 0.0f);
    // Without Hotelling data, or past its dimension, a column of the centre stays 0.
    if (const HOTI* h = m.getHotellingsData())
        for (std::size_t c = 0; c < d && c < h->dimension; ++c) centre[c] = static_cast<float>(h->means[c]);
    std::vector<std::vector<float>> rows = sampleInputs(m);
    std::uint32_t state = 5;
    // Spreads run from 0 (the means themselves) up to 1e4, so rows fall inside the 95% region,
    // between the regions and far outside. There are six rows per spread, all drawn from one noise
    // state.
    for (float spread : {0.0f, 0.05f, 0.3f, 1.0f, 2.0f, 5.0f, 40.0f, 1e4f}) {
        for (int k = 0; k < 6; ++k) {
            std::vector<float> x(centre);
            for (float& v : x) v += spread * noise(state);
            rows.push_back(x);
        }
    }
    const float inf = std::numeric_limits<float>::infinity();
    // Each special value replaces one column of the centre at a time, then fills a whole row. 0.5,
    // 1, 2, 0 and -0.0 can sit on thresholds, and ±3e38 lie near the float limit.
    for (float special : {NAN, inf, -inf, 3e38f, -3e38f, 0.5f, 1.0f, 2.0f, 0.0f, -0.0f}) {
        for (std::size_t c = 0; c < d; ++c) {
            std::vector<float> x(centre);
            x[c] = special;
            rows.push_back(x);
        }
        rows.push_back(std::vector<float>(d, special));
    }
    return rows;
}

// Compares raw bit patterns, so 0 and -0 differ, and NaNs with the same pattern count as equal.
std::uint32_t bits(float v) {
    std::uint32_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

}  // namespace

TEST(BatchPrediction, EveryRowAsTheSingleRowPath) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        const ContModel& m = *c.model;
        const std::vector<std::vector<float>> rows = awkwardRows(m);
        const std::size_t d = m.getColumnCount();
        // Two NaN padding columns follow each row, so any read of them would show up in the
        // results.
        const std::size_t stride = d + 2;  // the padding must be ignored
        std::vector<float> block(rows.size() * stride, std::numeric_limits<float>::quiet_NaN());
        for (std::size_t r = 0; r < rows.size(); ++r) std::copy(rows[r].begin(), rows[r].end(), &block[r * stride]);
        const RowBlock view{block.data(), rows.size(), d, stride};

        std::vector<float> values(rows.size()), uncertainties(rows.size());
        std::vector<DomainResult> domain(rows.size());
        // Runs the batch first with domain results and then without them. The two outputs must be
        // byte-identical, so asking for domain output must not change values or uncertainties.
        m.predictBatch(view, values.data(), uncertainties.data(), domain.data());
        std::vector<float> values2(rows.size()), uncertainties2(rows.size());
        m.predictBatch(view, values2.data(), uncertainties2.data());
        EXPECT_EQ(std::memcmp(values.data(), values2.data(), values.size() * sizeof(float)), 0);
        EXPECT_EQ(std::memcmp(uncertainties.data(), uncertainties2.data(), values.size() * sizeof(float)), 0);

        int verdicts[4] = {0, 0, 0, 0};
        for (std::size_t r = 0; r < rows.size(); ++r) {
            SCOPED_TRACE(testing::Message() << "row " << r);
            // The single-row call operator returns (value, uncertainty), and both must match the
            // batch output bit for bit.
            const std::pair<float, float> single = m(rows[r]);
            EXPECT_EQ(bits(values[r]), bits(single.first));
            EXPECT_EQ(bits(uncertainties[r]), bits(single.second));
            const DomainResult& result = domain[r];
            // Indexes by the enum's integer value, so every verdict is expected to lie in 0..3.
            ++verdicts[static_cast<int>(result.verdict)];
            if (c.levels == 0) {
                EXPECT_EQ(result.verdict, DomainVerdict::NotTested);
                EXPECT_TRUE(std::isnan(result.statistic) && std::isnan(result.limit95) && std::isnan(result.limit99));
                continue;
            }
            // The verdict names the uncertainty the row received and follows
            // from the statistic and the limits reported beside it.
            const bool inside95 = result.statistic < result.limit95;
            if (c.levels == 1) {
                EXPECT_TRUE(std::isnan(result.limit99));
                EXPECT_EQ(result.verdict, inside95 ? DomainVerdict::Inside95 : DomainVerdict::Outside);
                EXPECT_EQ(single.second == ContModel::OUTSIDE_UNCERTAINTY, !inside95);
                continue;
            }
            // With two levels, the uncertainty is the model's 95% value, its 99% value or
            // OUTSIDE_UNCERTAINTY, chosen by the verdict.
            const float expected = result.verdict == DomainVerdict::Inside95   ? m.getModel95Uncertainty()
                                   : result.verdict == DomainVerdict::Inside99 ? m.getModel99Uncertainty()
                                                                               : ContModel::OUTSIDE_UNCERTAINTY;
            EXPECT_EQ(single.second, expected);
            EXPECT_EQ(result.verdict == DomainVerdict::Inside95, inside95);
            // A row is checked against limit99 only once it is already outside the 95% limit.
            if (!inside95) {
                EXPECT_EQ(result.verdict == DomainVerdict::Inside99, result.statistic < result.limit99);
            }
        }
        // The rows reach every verdict the model can give.
        if (c.levels > 0) {
            // Fails if the awkward rows never land in one of the regions.
            EXPECT_GT(verdicts[static_cast<int>(DomainVerdict::Inside95)], 0);
            EXPECT_GT(verdicts[static_cast<int>(DomainVerdict::Outside)], 0);
        }
        if (c.levels == 2) {
            EXPECT_GT(verdicts[static_cast<int>(DomainVerdict::Inside99)], 0);
        }
    }
}

TEST(BatchPrediction, WrongColumnCountIsRefusedBeforeAnythingIsWritten) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        const std::size_t d = c.model->getColumnCount();
        // Every view below uses rows of d + 1 floats, so only the stated column count changes.
        std::vector<float> block(4 * (d + 1), 1.0f);
        float values[4] = {7.0f, 7.0f, 7.0f, 7.0f}, uncertainties[4] = {7.0f, 7.0f, 7.0f, 7.0f};
        // One column too few and one too many must both throw invalid_argument, with the outputs
        // still holding the 7.0 sentinel.
        for (std::size_t columns : {d - 1, d + 1}) {
            const RowBlock view{block.data(), 4, columns, d + 1};
            EXPECT_THROW(c.model->predictBatch(view, values, uncertainties), std::invalid_argument);
        }
        for (int r = 0; r < 4; ++r) EXPECT_TRUE(values[r] == 7.0f && uncertainties[r] == 7.0f);
        // An empty block writes nothing and is no error.
        EXPECT_NO_THROW(c.model->predictBatch(RowBlock{nullptr, 0, d, d}, values, uncertainties));
    }
}
