// The batch paths of the Gaussian process models against their single-row
// paths. The kernel is the same element for element; the products that follow
// sum in another order, so the results agree to the tolerances stated by the
// models: the mean to a few float ulps, the standard deviation and the
// probability to 1e-6 relative.

#include <gtest/gtest.h>

#include <Eigen/Dense>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <vector>

#include "models/gaussian_process/GaussianProcessCatModel.h"
#include "models/gaussian_process/GaussianProcessContModel.h"
#include "support/SampleModels.h"

using namespace testing_support;

namespace {

double noise(std::uint32_t& state) {
    state = state * 1664525u + 1013904223u;
    return static_cast<double>(state >> 8) / static_cast<double>(1u << 23) - 1.0;
}

// Training rows, their squared-exponential covariance (with a little noise on
// the diagonal) and its inverse: what a trained model of that size holds.
struct Training {
    Matrix descriptors;
    EigenMatrix inverse;
    std::vector<double> scales;
};

Training training(unsigned n, unsigned d, float theta1, float theta2, std::uint32_t& state) {
    Training t;
    t.descriptors = Matrix(n, d);
    for (unsigned i = 0; i < n; ++i)
        for (unsigned j = 0; j < d; ++j) t.descriptors(i, j) = 2.0 * noise(state) + 0.1 * j;
    for (unsigned j = 0; j < d; ++j) t.scales.push_back(1.5 + noise(state));
    EigenMatrix cov(n, n);
    for (unsigned a = 0; a < n; ++a)
        for (unsigned b = 0; b < n; ++b) {
            double sum = 0.0;
            for (unsigned j = 0; j < d; ++j) {
                const double diff = (t.descriptors(a, j) - t.descriptors(b, j)) / t.scales[j];
                sum += diff * diff;
            }
            cov(a, b) = theta1 * std::exp(-0.5 * sum) + theta2 + (a == b ? 0.05 : 0.0);
        }
    t.inverse = cov.inverse();
    return t;
}

std::shared_ptr<GaussianProcessContModel> regression(unsigned n, unsigned d) {
    std::uint32_t state = 3;
    auto m = std::make_shared<GaussianProcessContModel>("GP", "y");
    std::vector<std::pair<std::string, std::string>> names;
    for (unsigned j = 0; j < d; ++j) names.emplace_back("d" + std::to_string(j), "");
    m->setDescriptors(names);
    m->setTheta1(1.2f);
    m->setTheta2(0.05f);
    m->setScaleFactor(20.0f);
    m->setShiftAmount(0.5f);
    const Training t = training(n, d, 1.2f, 0.05f, state);
    m->setScales(t.scales);
    m->setDescMatrix(t.descriptors);
    m->setInvCovMatrix(t.inverse);
    EigenVector y(n);
    for (unsigned i = 0; i < n; ++i) y[i] = 2.0 * noise(state);
    m->setYMatrix(y);
    return m;
}

std::shared_ptr<GaussianProcessCatModel> classification(unsigned n, unsigned d) {
    std::uint32_t state = 9;
    auto m = std::make_shared<GaussianProcessCatModel>("GPC", "class");
    std::vector<std::pair<std::string, std::string>> names;
    for (unsigned j = 0; j < d; ++j) names.emplace_back("d" + std::to_string(j), "");
    m->setDescriptors(names);
    m->setModelCategories({"no", "yes"});
    m->setModelThresholds({0.5f});
    m->setTheta1(1.0f);
    m->setTheta2(0.1f);
    const Training t = training(n, d, 1.0f, 0.1f, state);
    m->setScales(t.scales);
    m->setDescMatrix(t.descriptors);
    EigenMatrix lambda = EigenMatrix::Zero(n, n);
    EigenVector dv(n);
    for (unsigned i = 0; i < n; ++i) {
        lambda(i, i) = 0.2 + 0.05 * noise(state);
        dv[i] = 3.0 * noise(state);
    }
    m->setLambdaMatrix(lambda);
    m->setInvHMatrix(0.5 * t.inverse);
    m->setVectordMatrix(dv);
    return m;
}

// Rows on and near training rows (small variance), far from them (the prior),
// random rows, rows with NaN and infinite values; `count` rows in all, so that
// blocks span more than one chunk of the batch path.
std::vector<std::vector<float>> rows(const Matrix& descriptors, std::size_t count) {
    std::uint32_t state = 17;
    const unsigned n = descriptors.rows(), d = descriptors.cols();
    std::vector<std::vector<float>> out;
    const float inf = std::numeric_limits<float>::infinity();
    while (out.size() < count) {
        const std::size_t kind = out.size() % 6;
        std::vector<float> x(d);
        const unsigned base = static_cast<unsigned>(out.size() * 7 % (n == 0 ? 1 : n));
        for (unsigned j = 0; j < d; ++j) {
            const double near = n > 0 ? descriptors(base, j) : 0.0;
            switch (kind) {
                case 0: x[j] = static_cast<float>(near); break;
                case 1: x[j] = static_cast<float>(near + 0.1 * noise(state)); break;
                case 2: x[j] = static_cast<float>(3.0 * noise(state)); break;
                case 3: x[j] = static_cast<float>(near + 30.0 * noise(state)); break;
                default: x[j] = static_cast<float>(near + noise(state)); break;
            }
        }
        if (kind == 5) x[out.size() % d] = (out.size() / 6) % 2 ? NAN : (out.size() % 4 ? inf : -inf);
        out.push_back(x);
    }
    return out;
}

std::vector<float> flatten(const std::vector<std::vector<float>>& rows, std::size_t stride) {
    std::vector<float> block(rows.size() * stride, -1.0f);
    for (std::size_t r = 0; r < rows.size(); ++r) std::copy(rows[r].begin(), rows[r].end(), &block[r * stride]);
    return block;
}

// Equal, both NaN, or within `relative` of the larger magnitude.
::testing::AssertionResult close(float batch, float single, double relative) {
    if (std::isnan(batch) && std::isnan(single)) return ::testing::AssertionSuccess();
    if (batch == single) return ::testing::AssertionSuccess();
    const double scale = std::max(std::fabs(batch), std::fabs(single));
    if (std::fabs(static_cast<double>(batch) - single) <= relative * scale) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << batch << " (batch) against " << single << " (single row)";
}

}  // namespace

TEST(GaussianProcessBatch, RegressionAgreesWithSingleRows) {
    std::vector<std::shared_ptr<const GaussianProcessContModel>> models;
    models.push_back(regression(300, 7));
    for (SampleModel& s : allSampleModels())
        if (s.name == "GaussianProcessContModel")
            models.emplace_back(dynamic_cast<GaussianProcessContModel*>(s.model.release()));
    for (const auto& model : models) {
        const std::vector<std::vector<float>> inputs = rows(model->getDescMatrix(), 600);
        const std::size_t d = model->getColumnCount();
        const std::vector<float> block = flatten(inputs, d + 1);
        std::vector<float> values(inputs.size()), deviations(inputs.size());
        std::vector<DomainResult> domain(inputs.size());
        model->predictBatch(RowBlock{block.data(), inputs.size(), d, d + 1}, values.data(), deviations.data(),
                            domain.data());
        const float ulp = std::numeric_limits<float>::epsilon();
        for (std::size_t r = 0; r < inputs.size(); ++r) {
            SCOPED_TRACE(testing::Message() << "row " << r);
            const std::pair<float, float> single = (*model)(inputs[r]);
            EXPECT_TRUE(close(values[r], single.first, 4 * ulp));
            EXPECT_TRUE(close(deviations[r], single.second, 1e-6));
            EXPECT_EQ(domain[r].verdict, DomainVerdict::NotTested);
        }
    }
}

TEST(GaussianProcessBatch, ClassificationAgreesWithSingleRows) {
    std::vector<std::shared_ptr<const GaussianProcessCatModel>> models;
    models.push_back(classification(300, 7));
    for (SampleModel& s : allSampleModels())
        if (s.name == "GaussianProcessCatModel")
            models.emplace_back(dynamic_cast<GaussianProcessCatModel*>(s.model.release()));
    for (const auto& model : models) {
        const std::vector<std::vector<float>> inputs = rows(model->getDescMatrix(), 600);
        const std::size_t d = model->getColumnCount();
        const std::vector<float> block = flatten(inputs, d);
        std::vector<std::int32_t> chosen(inputs.size());
        std::vector<float> scores(inputs.size() * 2);
        model->predictBatch(RowBlock{block.data(), inputs.size(), d, d}, chosen.data(), scores.data());
        int second = 0;
        for (std::size_t r = 0; r < inputs.size(); ++r) {
            SCOPED_TRACE(testing::Message() << "row " << r);
            const auto single = (*model)(inputs[r]);
            const float p = single.second[1].second;
            EXPECT_TRUE(close(scores[2 * r + 1], p, 1e-6));
            EXPECT_TRUE(close(scores[2 * r], single.second[0].second, 1e-6));
            if (std::fabs(p - 0.5f) > 1e-5f) {
                EXPECT_EQ(chosen[r], static_cast<std::int32_t>(single.first));
            }
            second += chosen[r];
        }
        // Both categories occur among the rows.
        EXPECT_GT(second, 0);
        EXPECT_LT(second, static_cast<int>(inputs.size()));
    }
}

TEST(GaussianProcessBatch, ShapesAndIncompleteModels) {
    const auto reg = regression(20, 3);
    const auto cls = classification(20, 3);
    std::vector<float> block(8, 0.5f);
    float values[2] = {7.0f, 7.0f}, deviations[2] = {7.0f, 7.0f};
    std::int32_t chosen[2] = {7, 7};
    float scores[4] = {7.0f, 7.0f, 7.0f, 7.0f};
    EXPECT_THROW(reg->predictBatch(RowBlock{block.data(), 2, 4, 4}, values, deviations), std::invalid_argument);
    EXPECT_THROW(cls->predictBatch(RowBlock{block.data(), 2, 2, 4}, chosen, scores), std::invalid_argument);
    EXPECT_TRUE(values[0] == 7.0f && deviations[1] == 7.0f && chosen[0] == 7 && scores[3] == 7.0f);
    // A model whose arrays disagree cannot predict a block, as it cannot a row.
    GaussianProcessContModel broken(*reg);
    broken.setScales(std::vector<float>{1.0f});
    EXPECT_THROW(broken.predictBatch(RowBlock{block.data(), 2, 3, 4}, values, deviations), std::logic_error);
    // A training table narrower than the descriptor list: single rows give
    // (0, 0), and so does the batch.
    GaussianProcessContModel narrow(*reg);
    std::vector<std::pair<std::string, std::string>> names = narrow.getDescriptors();
    names.emplace_back("extra", "");
    narrow.setDescriptors(names);
    narrow.predictBatch(RowBlock{block.data(), 2, 4, 4}, values, deviations);
    EXPECT_TRUE(values[0] == 0.0f && deviations[0] == 0.0f && values[1] == 0.0f && deviations[1] == 0.0f);
}
