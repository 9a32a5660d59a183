// The batch paths of the Gaussian process models against their single-row
// paths. The kernel is the same element for element; the products that follow
// sum in another order, so the results agree to the tolerances stated by the
// models: the mean to a few float ulps, the standard deviation and the
// probability to 1e-6 relative. Among batches the results are the same bits
// however the rows are grouped, whichever thread runs them and whichever
// instruction set the products use.

#include <gtest/gtest.h>

#include <Eigen/Dense>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <limits>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "models/gaussian_process/GaussianProcessCatModel.h"
#include "models/gaussian_process/GaussianProcessContModel.h"
#include "models/gaussian_process/GaussianProcessProducts.h"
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
    // An inverse covariance that is not positive definite takes the full
    // product; one replaced after a batch must not leave its factor behind.
    auto indefinite = regression(40, 3);
    EigenMatrix flipped = indefinite->getInvCovMatrix();
    flipped(0, 0) = -flipped(0, 0);
    indefinite->setInvCovMatrix(flipped);
    models.push_back(indefinite);
    auto replaced = regression(40, 3);
    const std::vector<float> one(3, 0.25f);
    float value, deviation;
    replaced->predictBatch(RowBlock{one.data(), 1, 3, 3}, &value, &deviation);
    replaced->setInvCovMatrix(EigenMatrix(0.5 * replaced->getInvCovMatrix()));
    models.push_back(replaced);
    models.push_back(std::make_shared<GaussianProcessContModel>(*replaced));
    // A non-symmetric inverse covariance: the single-row path uses the whole
    // matrix, k' A k, and so must the batch (not one triangle of it).
    auto lopsided = regression(60, 3);
    EigenMatrix skewed = 0.02 * EigenMatrix::Identity(60, 60);
    skewed.triangularView<Eigen::StrictlyLower>().setConstant(0.004);
    lopsided->setInvCovMatrix(skewed);
    models.push_back(lopsided);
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
    // invH L with an indefinite symmetric part takes the full products; a
    // lambda replaced after a batch must not leave the factor of the old one.
    for (bool batchFirst : {false, true}) {
        auto changed = classification(40, 3);
        if (batchFirst) {
            const std::vector<float> one(3, 0.25f);
            std::int32_t chosen;
            float scores[2];
            changed->predictBatch(RowBlock{one.data(), 1, 3, 3}, &chosen, scores);
        }
        EigenMatrix lambda = changed->getLambdaMatrix();
        lambda(3, 3) = -2.0;
        changed->setLambdaMatrix(lambda);
        models.push_back(changed);
    }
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

// The first batches of a model make its factor; several of them side by side,
// with copies taken meanwhile, give what one batch gives alone. Run under
// ThreadSanitizer by `make tsan`.
TEST(ConcurrentReadsGaussianProcessBatch, FirstBatchesSideBySide) {
    const auto reference = regression(120, 4);
    const auto classifier = classification(120, 4);
    const std::vector<std::vector<float>> inputs = rows(reference->getDescMatrix(), 300);
    const std::vector<float> block = flatten(inputs, 4);
    const RowBlock view{block.data(), inputs.size(), 4, 4};
    std::vector<float> expectedValues(inputs.size()), expectedDeviations(inputs.size());
    std::vector<float> expectedScores(2 * inputs.size());
    std::vector<std::int32_t> expectedChosen(inputs.size());
    reference->predictBatch(view, expectedValues.data(), expectedDeviations.data());
    classifier->predictBatch(view, expectedChosen.data(), expectedScores.data());

    const GaussianProcessContModel fresh(*regression(120, 4));
    const GaussianProcessCatModel freshClassifier(*classification(120, 4));
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            std::vector<float> values(inputs.size()), deviations(inputs.size()), scores(2 * inputs.size());
            std::vector<std::int32_t> chosen(inputs.size());
            if (t == 3) {
                const GaussianProcessContModel copy(fresh);
                const GaussianProcessCatModel classifierCopy(freshClassifier);
                copy.predictBatch(view, values.data(), deviations.data());
                classifierCopy.predictBatch(view, chosen.data(), scores.data());
            } else {
                fresh.predictBatch(view, values.data(), deviations.data());
                freshClassifier.predictBatch(view, chosen.data(), scores.data());
            }
            // Bit for bit (rows with NaN give NaN, which compares unequal).
            auto same = [](const auto& a, const auto& b) {
                return std::memcmp(a.data(), b.data(), a.size() * sizeof(a[0])) == 0;
            };
            if (!same(values, expectedValues) || !same(deviations, expectedDeviations) ||
                !same(scores, expectedScores) || !same(chosen, expectedChosen))
                ++mismatches;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(mismatches.load(), 0);
}

namespace {

// Every way the batch results of a model are compared: one value per row, the
// category (classification) stored in `second`, bit patterns compared.
struct Scored {
    std::vector<float> first;
    std::vector<float> second;
};

// Scores rows [begin, end) of `block` (row-major, d columns) into `out` as one
// predictBatch call.
template <class Model>
void scoreRange(const Model& model, const std::vector<float>& block, std::size_t d, std::size_t begin,
                std::size_t end, Scored& out);

template <>
void scoreRange(const GaussianProcessContModel& model, const std::vector<float>& block, std::size_t d,
                std::size_t begin, std::size_t end, Scored& out) {
    model.predictBatch(RowBlock{block.data() + begin * d, end - begin, d, d}, out.first.data() + begin,
                       out.second.data() + begin);
}

template <>
void scoreRange(const GaussianProcessCatModel& model, const std::vector<float>& block, std::size_t d,
                std::size_t begin, std::size_t end, Scored& out) {
    std::vector<std::int32_t> chosen(end - begin);
    std::vector<float> scores(2 * (end - begin));
    model.predictBatch(RowBlock{block.data() + begin * d, end - begin, d, d}, chosen.data(), scores.data());
    for (std::size_t r = begin; r < end; ++r) {
        out.first[r] = scores[2 * (r - begin) + 1];
        out.second[r] = static_cast<float>(chosen[r - begin]);
    }
}

::testing::AssertionResult sameBits(const Scored& a, const Scored& b) {
    for (std::size_t r = 0; r < a.first.size(); ++r)
        if (std::memcmp(&a.first[r], &b.first[r], sizeof(float)) != 0 ||
            std::memcmp(&a.second[r], &b.second[r], sizeof(float)) != 0)
            return ::testing::AssertionFailure() << "row " << r << ": " << a.first[r] << ", " << a.second[r]
                                                 << " against " << b.first[r] << ", " << b.second[r];
    return ::testing::AssertionSuccess();
}

// 1,024 rows scored as one block, then each row alone, in blocks of 7, at every
// position of a 64-row block (the first 64 rows, rotated once per position),
// and split over 1, 2 and 3 threads sharing the model: every result the same
// bits as the one block gives.
template <class Model>
void checkGroupings(const Model& model) {
    const std::size_t count = 1024;
    const std::vector<std::vector<float>> inputs = rows(model.getDescMatrix(), count);
    const std::size_t d = model.getColumnCount();
    const std::vector<float> block = flatten(inputs, d);
    auto fresh = [&] { return Scored{std::vector<float>(count, -7.0f), std::vector<float>(count, -7.0f)}; };

    Scored whole = fresh();
    scoreRange(model, block, d, 0, count, whole);

    Scored alone = fresh();
    for (std::size_t r = 0; r < count; ++r) scoreRange(model, block, d, r, r + 1, alone);
    EXPECT_TRUE(sameBits(alone, whole)) << "each row alone";

    Scored sevens = fresh();
    for (std::size_t r = 0; r < count; r += 7) scoreRange(model, block, d, r, std::min(count, r + 7), sevens);
    EXPECT_TRUE(sameBits(sevens, whole)) << "blocks of 7";

    const std::size_t span = 64;
    for (std::size_t shift = 0; shift < span; ++shift) {
        std::vector<float> rotated(span * d);
        for (std::size_t p = 0; p < span; ++p)
            std::copy(inputs[(p + shift) % span].begin(), inputs[(p + shift) % span].end(), &rotated[p * d]);
        Scored out{std::vector<float>(span), std::vector<float>(span)};
        scoreRange(model, rotated, d, 0, span, out);
        Scored expected{std::vector<float>(span), std::vector<float>(span)};
        for (std::size_t p = 0; p < span; ++p) {
            expected.first[p] = whole.first[(p + shift) % span];
            expected.second[p] = whole.second[(p + shift) % span];
        }
        EXPECT_TRUE(sameBits(out, expected)) << "64-row block rotated by " << shift;
    }

    for (std::size_t threads : {1u, 2u, 3u}) {
        Scored split = fresh();
        // Uneven shares, each thread in blocks of its own size.
        std::vector<std::thread> workers;
        const std::size_t share = count / threads + 5;
        for (std::size_t t = 0; t < threads; ++t)
            workers.emplace_back([&, t] {
                const std::size_t begin = std::min(count, t * share);
                const std::size_t end = t + 1 == threads ? count : std::min(count, begin + share);
                for (std::size_t r = begin; r < end; r += 100 + 31 * t)
                    scoreRange(model, block, d, r, std::min(end, r + 100 + 31 * t), split);
            });
        for (auto& w : workers) w.join();
        EXPECT_TRUE(sameBits(split, whole)) << threads << " threads";
    }
}

}  // namespace

TEST(GaussianProcessBatch, RegressionRowsDoNotDependOnTheirBlock) {
    auto nonSymmetric = regression(70, 5);
    EigenMatrix skewed = nonSymmetric->getInvCovMatrix();
    for (Eigen::Index c = 0; c < skewed.cols(); ++c)
        for (Eigen::Index r = c + 1; r < skewed.rows(); ++r) skewed(r, c) += 0.003;
    nonSymmetric->setInvCovMatrix(skewed);
    auto indefinite = regression(70, 5);
    EigenMatrix flipped = indefinite->getInvCovMatrix();
    flipped(2, 2) = -flipped(2, 2);
    indefinite->setInvCovMatrix(flipped);
    for (const auto& model : {regression(300, 7), nonSymmetric, indefinite}) {
        SCOPED_TRACE(testing::Message() << model->getDescMatrix().rows() << " training rows");
        checkGroupings(*model);
    }
}

TEST(GaussianProcessBatch, ClassificationRowsDoNotDependOnTheirBlock) {
    auto indefinite = classification(70, 5);
    EigenMatrix lambda = indefinite->getLambdaMatrix();
    lambda(3, 3) = -2.0;
    indefinite->setLambdaMatrix(lambda);
    for (const auto& model : {classification(300, 7), indefinite}) {
        SCOPED_TRACE(testing::Message() << model->getDescMatrix().rows() << " training rows");
        checkGroupings(*model);
    }
}

// The products give the same bits on every instruction set the processor runs
// (the plain build rounds the same fused operations in software), for sizes
// that leave partial panels and lane tiles, non-symmetric and indefinite
// matrices. What is not run here is said.
TEST(GaussianProcessProducts, EveryPathGivesTheSameBits) {
    using namespace qsm::gp;
    const std::vector<ProductPath> paths = availableProductPaths();
    for (ProductPath path : {ProductPath::Avx2, ProductPath::Avx512})
        if (std::find(paths.begin(), paths.end(), path) == paths.end())
            std::cout << "[ SKIPPED  ] the " << productPathName(path) << " path: this processor cannot run it\n";
    auto same = [](const auto& a, const auto& b) {
        return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(a.data()[0])) == 0;
    };
    std::uint32_t state = 5;
    for (int n : {1, 7, 37, 100}) {
        SCOPED_TRACE(testing::Message() << "n = " << n);
        EigenMatrix a(n, n), b(n, n);
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < n; ++j) {
                a(i, j) = noise(state);
                b(i, j) = noise(state) / n;
            }
        const EigenMatrix positive = a * a.transpose() + n * EigenMatrix::Identity(n, n);
        EigenMatrix lopsided = positive;
        lopsided.triangularView<Eigen::StrictlyUpper>().setZero();
        EigenVector w(n);
        for (int i = 0; i < n; ++i) w[i] = noise(state);
        KernelLanes k;
        const std::size_t rowCount = 45;
        k.reset(static_cast<std::size_t>(n), rowCount);
        std::vector<double> column(static_cast<std::size_t>(n));
        for (std::size_t r = 0; r < rowCount; ++r) {
            for (double& v : column) v = noise(state);
            k.setLane(r, column.data());
        }

        EigenMatrix referenceFactor;
        ASSERT_TRUE(symmetricPartFactor(lopsided, referenceFactor, ProductPath::Plain));
        // The factor of the symmetric part: F F' = (A + A') / 2 = positive / 2
        // off the diagonal.
        const EigenMatrix half = 0.5 * (lopsided + lopsided.transpose());
        EXPECT_LT((referenceFactor * referenceFactor.transpose() - half).norm(), 1e-10 * half.norm());
        const EigenMatrix referenceProduct = fixedOrderProduct(a, b, ProductPath::Plain);
        EXPECT_LT((referenceProduct - a * b).norm(), 1e-12 * (a.norm() * b.norm() + 1.0));
        std::vector<std::vector<double>> referenceQ, referenceLinear;
        for (const EigenMatrix& m : {positive, lopsided, a}) {
            std::vector<double> q, linear;
            applyPlan(quadraticFormPlan(m, w, ProductPath::Plain), k, ProductPath::Plain, q, linear);
            referenceQ.push_back(q);
            referenceLinear.push_back(linear);
            // q is the quadratic form of the matrix itself, linear the dot with w.
            for (std::size_t r = 0; r < rowCount; ++r) {
                Eigen::VectorXd kr(n);
                for (int i = 0; i < n; ++i) kr[i] = k.at(static_cast<std::size_t>(i), r);
                const double expected = kr.dot(m * kr);
                EXPECT_NEAR(q[r], expected, 1e-9 * (std::fabs(expected) + m.norm() * kr.squaredNorm()));
                EXPECT_NEAR(linear[r], kr.dot(w), 1e-12 * (w.norm() * kr.norm() + 1.0));
            }
        }
        for (ProductPath path : paths) {
            SCOPED_TRACE(productPathName(path));
            EigenMatrix factor;
            ASSERT_TRUE(symmetricPartFactor(lopsided, factor, path));
            EXPECT_TRUE(same(factor.reshaped(), referenceFactor.reshaped()));
            EXPECT_TRUE(same(fixedOrderProduct(a, b, path).reshaped(), referenceProduct.reshaped()));
            int index = 0;
            for (const EigenMatrix& m : {positive, lopsided, a}) {
                std::vector<double> q, linear;
                applyPlan(quadraticFormPlan(m, w, path), k, path, q, linear);
                EXPECT_TRUE(same(q, referenceQ[index]));
                EXPECT_TRUE(same(linear, referenceLinear[index]));
                ++index;
            }
            // Not positive definite: no factor.
            EXPECT_FALSE(symmetricPartFactor(-positive, factor, path));
        }
    }
}
