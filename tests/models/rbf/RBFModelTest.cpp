/*
 * Checks the radial basis function model, whose prediction is a weighted sum of Euclidean
 * distances. Each row of the training matrix is a centre, and the input is first scaled as (x -
 * mean) * UV, all in float. The plain call, the split external/descriptor call, the masked call
 * and runGlowing must all give that same value; runGlowing also fills per-atom sums of the
 * gradient. The second member of each result is an uncertainty chosen by a Hotelling's T² test
 * against the 95% and 99% coefficients, and the model name selects the form of that test. Builders
 * make small fixed models, and byte helpers capture the file and stream encodings for the layout,
 * round-trip and corruption tests.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "models/rbf/RBFModel.h"
#include "support/Corruption.h"
#include "support/TestFiles.h"

using namespace testing_support;

namespace {

Matrix centres(const std::vector<std::vector<double>>& rows) {
    // The column count is taken from the first row, so every row is read to that width; an empty
    // list gives a 0 x 0 general matrix.
    Matrix m(static_cast<unsigned>(rows.size()), rows.empty() ? 0u : static_cast<unsigned>(rows[0].size()),
             Matrix::General);
    for (unsigned i = 0; i < m.rows(); ++i)
        for (unsigned j = 0; j < m.cols(); ++j) m(i, j) = rows[i][j];
    return m;
}

// Three columns (one external descriptor, two descriptors), five centres (so
// the distances are taken both four centres at a time and one at a time), no
// Hotelling data.
RBFModel networkModel() {
    RBFModel m;
    m.setModelName("solubility GA-RBF");
    m.setExternalDescriptors({"logP"});
    m.setDescriptors({{"TPSA", "polar surface"}, {"HBD", ""}});
    m.setTrainingData(
        centres({{0.5, -1.0, 0.25}, {-0.75, 0.3, 1.5}, {1.25, 0.8, -0.6}, {0.1, 0.1, 0.1}, {-0.4, 2.0, 0.9}}));
    // One weight per centre, in centre order.
    m.setWeights({0.8f, -1.3f, 0.45f, 2.1f, -0.6f});
    m.setMeans({2.0f, 60.0f, 1.5f});
    // Each scaled column is (x - mean) * UV, so the first entry of kInputs, which equals these
    // means, scales to the origin and its prediction is the weighted sum of the centres' norms.
    m.setUV({0.5f, 0.025f, 0.8f});
    // With no Hotelling data every input fails the 95% test; it gets 0.7 until a 99% coefficient
    // is set, as UncertaintyLevels shows.
    m.setModel95Uncertainty(0.4f);
    m.setModel99Uncertainty(0.7f);
    return m;
}

// The prediction of `m`, computed in double from its data.
double referencePrediction(const RBFModel& m, const std::vector<double>& x) {
    const Matrix& T = m.getTrainingData();
    double y = 0.0;
    for (unsigned i = 0; i < T.rows(); ++i) {
        double s = 0.0;
        for (unsigned t = 0; t < T.cols(); ++t) {
            // Mirrors the model's scaling and distance in double so it can serve as an oracle; the
            // tests compare against it within a relative tolerance because the model rounds each
            // step to float.
            const double e = (x[t] - m.getMeans()[t]) * m.getUV()[t] - T(i, t);
            s += e * e;
        }
        y += m.getWeights()[i] * std::sqrt(s);
    }
    return y;
}

// Hotelling data of three variables with one component along (1, 1, -1), unit
// variance, Hotelling means 0: with one component the critical value is the
// coefficient itself.
HOTI* oneComponentHotellings() {
    // Loadings are stored variable-major, with entry i * 3 + j holding variable i's weight on
    // component j, so these three writes fill only component 0. The limit is 1 * c * 19 / 19,
    // which is 0.5 for the coefficient applicabilityModel sets.
    HOTI* h = createHOTI(3);
    h->sampleCount = 20;
    h->componentCount = 1;
    for (int i = 0; i < 3; ++i) h->eigenvalues[i] = 1.0;
    h->loadings[0 * 3 + 0] = 1.0;
    h->loadings[1 * 3 + 0] = 1.0;
    h->loadings[2 * 3 + 0] = -1.0;
    return h;
}

RBFModel applicabilityModel(const std::string& name, std::vector<float> means) {
    RBFModel m;
    m.setModelName(name);
    m.setDescriptors({{"a", ""}, {"b", ""}, {"c", ""}});
    m.setTrainingData(centres({{0.0, 0.0, 0.0}}));
    m.setWeights({1.0f});
    m.setMeans(means);
    m.setUV({1.0f, 1.0f, 1.0f});
    m.setModel95Uncertainty(0.1f);
    m.setModel99Uncertainty(0.2f);
    m.setHotellings95Coeff(0.5f);
    m.setHotellings99Coeff(0.0f);
    // The record is handed to the model and not freed here; CopiesOwnTheirHotellingsData shows
    // that copies receive their own record.
    m.setHotellingsData(oneComponentHotellings());
    return m;
}

RBFModel storedModel() {
    RBFModel m = networkModel();
    HOTI* h = createHOTI(3);
    h->sampleCount = 12;
    h->componentCount = 2;
    // Hotelling means equal the model means and the loadings are the identity, so T² sums the
    // squared raw offsets of the first two variables divided by 1 and 100. The third variable is
    // ignored because only two components are kept. With N = 12 and B = 2 the limit is 2 * c * 11
    // / 10.
    const double eigen[] = {1.0, 100.0, 0.5};
    for (int i = 0; i < 3; ++i) {
        h->eigenvalues[i] = eigen[i];
        h->means[i] = m.getMeans()[i];
        h->loadings[i * 3 + i] = 1.0;
    }
    m.setHotellingsData(h);
    m.setHotellings95Coeff(4.1f);
    m.setHotellings99Coeff(7.2f);
    return m;
}

std::string fileBytes(RBFModel& m) {
    // Returns as a string every byte writeToFile puts into the FILE handed to it.
    return bytesWrittenBy([&](std::FILE* f) { m.writeToFile(f); });
}

std::string streamBytes(RBFModel& m) {
    // The buffer is sized by getModelSize, and writeToStream must report writing exactly that many
    // bytes; a mismatch is recorded as a failure, but the buffer is still returned.
    std::string bytes(static_cast<std::size_t>(m.getModelSize()), '\0');
    EXPECT_EQ(m.writeToStream(&bytes[0]), static_cast<int>(bytes.size()));
    return bytes;
}

// With storedModel these inputs reach the 95% level, the 99% level and the outside value; the
// first equals networkModel's means.
const std::vector<std::vector<float>> kInputs = {
    {2.0f, 60.0f, 1.5f}, {3.1f, 30.0f, 0.0f}, {-1.0f, 95.5f, 4.0f}, {2.6f, 52.0f, 1.0f}};

}  // namespace

TEST(RBFModel, DefaultState) {
    RBFModel m;
    EXPECT_EQ(m.getModelMethod(), METHOD_RBF);
    EXPECT_EQ(m.getTrainingData().rows(), 0u);
    EXPECT_TRUE(m.getWeights().empty() && m.getMeans().empty() && m.getUV().empty());
    EXPECT_EQ(m.getHotellingsData(), nullptr);
    EXPECT_EQ(m(std::vector<float>{}), std::make_pair(0.0f, -1.0f));  // no centres; outside, no 99% coefficient
}

TEST(RBFModel, PredictionIsTheWeightedSumOfDistances) {
    RBFModel m;
    m.setDescriptors({{"u", ""}, {"v", ""}});
    m.setTrainingData(centres({{0.0, 0.0}, {3.0, 4.0}}));
    m.setWeights({2.0f, 0.5f, 99.0f});  // weights past the centres are unused
    m.setMeans({1.0f, 1.0f});
    m.setUV({1.0f, 2.0f});
    // z = (x - 1) * (1, 2): x = (1, 1) is the first centre, 5 away from the second.
    EXPECT_EQ(m({1.0f, 1.0f}).first, 2.5f);
    // z = (3, 4) is the second centre and lies 5 from the first, so the result is 2 * 5 + 0.5 * 0.
    EXPECT_EQ(m({4.0f, 3.0f}).first, 10.0f);
    const std::vector<float> one = {1.0f};
    // The split form joins its two vectors into one input, here (1, 1).
    EXPECT_EQ(m(one, one).first, 2.5f);

    const RBFModel net = networkModel();
    for (const auto& x : kInputs) {
        const double expected = referencePrediction(net, std::vector<double>(x.begin(), x.end()));
        // The tolerance is relative, with a small absolute floor, because the model works in
        // float.
        EXPECT_NEAR(net(x).first, expected, 1e-5 * std::fabs(expected) + 1e-6);
        const std::vector<float> a = {x[0]}, b = {x[1], x[2]};
        // The split form must agree bit for bit, uncertainty included.
        EXPECT_EQ(net(a, b), net(x));
    }
}

TEST(RBFModel, DistancesAreTakenInSinglePrecision) {
    RBFModel m;
    m.setDescriptors({{"u", ""}, {"v", ""}, {"w", ""}});
    m.setTrainingData(centres({{0.0, 0.0, 0.0}}));
    m.setWeights({1.0f});
    m.setMeans({0.0f, 0.0f, 0.0f});
    m.setUV({1.0f, 1.0f, 1.0f});
    // 2^24 + 2.25 is 2^24 + 2 in float, whose root rounds to 4096; the sum in
    // double would give 4096.0005.
    EXPECT_EQ(m({4096.0f, 1.5f, 0.0f}).first, 4096.0f);

    // One column: the scaled value is rounded to float (both the difference and
    // the product) before the centre is subtracted.
    struct Case {
        float x, mean, factor;
        double centre;
        float distance;
    };
    const Case cases[] = {
        {16777216.0f, -1.0f, 1.0f, 16777216.0, 0.0f},                   // 2^24 + 1 rounds to 2^24
        {3.0f, 0.0f, 0.1f, 3.0 * static_cast<double>(0.1f), 0x1p-27f},  // 3 * 0.1f rounded to float
    };
    // Each case builds a one-centre, one-column model with weight 1, so the prediction is exactly
    // |z - centre| and exposes where rounding happens.
    for (const Case& c : cases) {
        RBFModel one;
        one.setDescriptors({{"u", ""}});
        one.setTrainingData(centres({{c.centre}}));
        one.setWeights({1.0f});
        one.setMeans({c.mean});
        one.setUV({c.factor});
        EXPECT_EQ(one({c.x}).first, c.distance) << c.x;
    }
}

TEST(RBFModel, WrongInputsAndInconsistentModelsAreRefused) {
    RBFModel m = networkModel();
    std::vector<float> contributions;
    // networkModel has three columns, so two values in the plain form, or four across the split
    // form, are the wrong width.
    EXPECT_THROW(m(std::vector<float>{1.0f, 2.0f}), std::invalid_argument);
    const std::vector<float> two = {1.0f, 2.0f};
    EXPECT_THROW(m(two, two), std::invalid_argument);
    // runGlowing takes one row of atom weights per column, all rows of the same length. A wrong
    // input width, no rows, more rows than the three columns, or rows of unequal length are
    // refused.
    EXPECT_THROW(m.runGlowing({1.0f, 2.0f}, {{1.0f}}, contributions), std::invalid_argument);
    const std::vector<float> x = kInputs[0];
    EXPECT_THROW(m.runGlowing(x, {}, contributions), std::invalid_argument);
    EXPECT_THROW(m.runGlowing(x, {{1.0f}, {1.0f}, {1.0f}, {1.0f}}, contributions), std::invalid_argument);
    EXPECT_THROW(m.runGlowing(x, {{1.0f}, {1.0f, 2.0f}}, contributions), std::invalid_argument);

    // Models whose parts disagree are a logic error at every entry point: fewer weights than the
    // five centres, fewer factors than the three columns, or centres narrower than the columns.
    // Extra weights are accepted, as the previous test shows.
    RBFModel fewWeights = networkModel();
    fewWeights.setWeights({1.0f, 2.0f, 3.0f});
    RBFModel fewFactors = networkModel();
    fewFactors.setUV({1.0f, 2.0f});
    RBFModel narrowCentres = networkModel();
    narrowCentres.setTrainingData(centres({{1.0, 2.0}}));
    for (const RBFModel* bad : {&fewWeights, &fewFactors, &narrowCentres}) {
        EXPECT_THROW((*bad)(x), std::logic_error);
        EXPECT_THROW(bad->runGlowing(x, {{1.0f}}, contributions), std::logic_error);
        EXPECT_THROW((*bad)(x, std::vector<bool>(3, true)), std::logic_error);
    }
}

TEST(RBFModel, GradientMatchesFiniteDifferences) {
    const RBFModel m = networkModel();
    // Identity atom weights make each atom's sum the derivative for one column.
    const std::vector<std::vector<float>> identity = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    for (const auto& x : kInputs) {
        std::vector<float> derivative;
        // The gradient call also returns the plain prediction and uncertainty as its result.
        EXPECT_EQ(m.runGlowing(x, identity, derivative), m(x));  // bit for bit
        ASSERT_EQ(derivative.size(), 3u);
        for (int t = 0; t < 3; ++t) {
            std::vector<double> up(x.begin(), x.end()), down(x.begin(), x.end());
            // Central difference with a step proportional to the value's size, so large entries
            // such as 95.5 get a step that still registers in double.
            const double h = 1e-4 * std::max(1.0, std::fabs(up[t]));
            up[t] += h;
            down[t] -= h;
            const double expected = (referencePrediction(m, up) - referencePrediction(m, down)) / (2 * h);
            EXPECT_NEAR(derivative[t], expected, 1e-3 * std::fabs(expected) + 1e-4) << "column " << t << " of input " << x[0] << "," << x[1] << "," << x[2];
        }
        // Atom weights combine the column derivatives; fewer rows than columns
        // leave the remaining columns out.
        std::vector<float> atoms;
        m.runGlowing(x, {{1.0f, 0.5f}, {0.0f, 2.0f}}, atoms);
        ASSERT_EQ(atoms.size(), 2u);
        // Atom a receives the sum over columns t of atomWeights[t][a] times derivative t. Row {1,
        // 0.5} sends column 0 wholly to atom 0 and half of it to atom 1; row {0, 2} sends twice
        // column 1 to atom 1.
        EXPECT_NEAR(atoms[0], derivative[0], 1e-5 * std::fabs(derivative[0]) + 1e-6);
        EXPECT_NEAR(atoms[1], 0.5f * derivative[0] + 2.0f * derivative[1], 1e-4);
    }
}

TEST(RBFModel, CentreAtZeroDistanceAddsNothingToTheGradient) {
    RBFModel m;
    m.setDescriptors({{"u", ""}, {"v", ""}});
    m.setTrainingData(centres({{0.0, 0.0}, {3.0, 4.0}}));
    m.setWeights({7.0f, 1.0f});
    m.setMeans({0.0f, 0.0f});
    m.setUV({1.0f, 2.0f});
    std::vector<float> contributions;
    // x scales to the first centre; the second lies at (-3, -4) / 5 from it.
    EXPECT_EQ(m.runGlowing({0.0f, 0.0f}, {{1.0f, 0.0f}, {0.0f, 1.0f}}, contributions).first, 5.0f);
    ASSERT_EQ(contributions.size(), 2u);
    // The first centre, at zero distance, contributes nothing. The second gives w * (z - c) / d *
    // UV: 1 * (0 - 3) / 5 * 1 = -0.6 for column 0 and 1 * (0 - 4) / 5 * 2 = -1.6 for column 1.
    EXPECT_FLOAT_EQ(contributions[0], -0.6f);
    EXPECT_FLOAT_EQ(contributions[1], -0.8f * 2.0f);
}

TEST(RBFModel, MaskedFormUsesTheSelectedEntriesAsColumns) {
    const RBFModel m = networkModel();
    for (const auto& x : kInputs) {
        const std::vector<float> spread = {-50.0f, x[0], 1e6f, x[1], x[2], 3.0f};
        // The selected entries, in order, are x[0], x[1] and x[2]; the other entries are far-off
        // values that would change the result if used. The mask is one longer than the input and
        // marks that extra position, yet the call still matches the plain prediction. The masked
        // form reports 0 as its uncertainty.
        const std::vector<bool> mask = {false, true, false, true, true, false, true};
        EXPECT_EQ(m(spread, mask), std::make_pair(m(x).first, 0.0f));
    }
    // Selecting the first two columns: the centres are compared on those only.
    RBFModel two = networkModel();
    // The same centres, means and factors, cut to the first two columns.
    two.setTrainingData(centres({{0.5, -1.0}, {-0.75, 0.3}, {1.25, 0.8}, {0.1, 0.1}, {-0.4, 2.0}}));
    two.setMeans({2.0f, 60.0f});
    two.setUV({0.5f, 0.025f});
    const std::vector<float> x = {3.1f, 20.0f, 0.0f};
    EXPECT_EQ(m(x, std::vector<bool>{true, true, false}).first, two({3.1f, 20.0f}).first);
    // The third column changes the distances, so selecting only two columns gives a different
    // prediction.
    EXPECT_NE(m(x, std::vector<bool>{true, true, false}).first, m(x).first);

    // Nothing selected gives (0, 0), as does an empty model with an empty mask.
    EXPECT_EQ(m(x, std::vector<bool>(3, false)), std::make_pair(0.0f, 0.0f));
    EXPECT_EQ(RBFModel()(x, std::vector<bool>{}), std::make_pair(0.0f, 0.0f));
    // A mask shorter than the input, or more selected entries than the model's three columns, is
    // refused.
    EXPECT_THROW(m(x, std::vector<bool>{true, true}), std::invalid_argument);
    EXPECT_THROW(m({1, 2, 3, 4}, std::vector<bool>(4, true)), std::invalid_argument);
}

TEST(RBFModel, ReservedNamesChooseTheApplicabilityTest) {
    // Case A: z = x. The scores of (2^24, 1, 2^24) along (1, 1, -1) are 0 in a
    // float sum and 1 in a double sum; the critical value is 0.5.
    // Case B: z = 0 while the raw input lies 3 from the Hotelling means.
    const std::vector<float> zero = {0.0f, 0.0f, 0.0f}, shifted = {3.0f, 0.0f, 0.0f};
    const std::vector<float> cancelling = {16777216.0f, 1.0f, 16777216.0f};
    struct Case {
        const char* name;
        std::vector<float> means;
        std::vector<float> x;
        float uncertainty;
    };
    // Reading the expectations: logS and BBB names test z with a float sum, so they are inside in
    // both A and B. logD tests z with a double sum, so it is outside in A and inside in B. Any
    // other name, including ones that merely contain or extend a reserved name, tests the raw
    // input against the Hotelling means. It is therefore outside in B, and inside for a raw zero
    // input when the means are shifted.
    const Case cases[] = {
        {"__QUORVANE__logS", zero, cancelling, 0.1f},
        {"__QUORVANE__BBB_log$$brain$$$blood$$", zero, cancelling, 0.1f},
        {"__QUORVANE__logD", zero, cancelling, 0.2f},
        {"__QUORVANE__logS", shifted, shifted, 0.1f},
        {"__QUORVANE__BBB_log$$brain$$$blood$$", shifted, shifted, 0.1f},
        {"__QUORVANE__logD", shifted, shifted, 0.1f},
        {"plain", shifted, shifted, 0.2f},
        {"__QUORVANE__", shifted, shifted, 0.2f},
        {"__QUORVANE__logSx", shifted, shifted, 0.2f},
        {"my __QUORVANE__logD", shifted, shifted, 0.2f},
        {"plain", shifted, zero, 0.1f},
    };
    // The plain, split and gradient forms must each make the same choice.
    for (const Case& c : cases) {
        const RBFModel m = applicabilityModel(c.name, c.means);
        EXPECT_EQ(m(c.x).second, c.uncertainty) << c.name;
        const std::vector<float> a = {c.x[0]}, b = {c.x[1], c.x[2]};
        EXPECT_EQ(m(a, b).second, c.uncertainty) << c.name;
        std::vector<float> contributions;
        EXPECT_EQ(m.runGlowing(c.x, {{1.0f}}, contributions).second, c.uncertainty) << c.name;
    }
}

TEST(RBFModel, UncertaintyLevels) {
    RBFModel m = applicabilityModel("plain", {0.0f, 0.0f, 0.0f});
    const std::vector<float> near = {0.25f, 0.0f, 0.0f}, middle = {1.0f, 0.0f, 0.0f}, far = {3.0f, 0.0f, 0.0f};
    // Score 0.25 along the component, so T² = 0.0625, below the limit 0.5.
    EXPECT_EQ(m(near).second, 0.1f);
    EXPECT_EQ(m(far).second, 0.2f);  // no 99% coefficient: no second test
    // With a 99% limit of 2 (one component, so the coefficient itself), middle's T² of 1 passes
    // only the second test and far's T² of 9 passes neither.
    m.setHotellings99Coeff(2.0f);
    EXPECT_EQ(m(middle).second, 0.2f);
    EXPECT_EQ(m(far).second, ContModel::OUTSIDE_UNCERTAINTY);

    // Without Hotelling data every input is outside both regions.
    RBFModel bare = networkModel();
    // Failing the 95% test with no 99% coefficient set yields the 99% uncertainty, 0.7.
    EXPECT_EQ(bare(kInputs[0]).second, 0.7f);
    bare.setHotellings99Coeff(1.0f);
    EXPECT_EQ(bare(kInputs[0]).second, ContModel::OUTSIDE_UNCERTAINTY);
}

TEST(RBFModel, SymmetricCentresReadAsTheFullMatrix) {
    RBFModel general = networkModel();
    // The centre values mirror across the diagonal, so a symmetric matrix built from the upper
    // triangle alone holds the same entries.
    general.setTrainingData(centres({{0.5, -1.0, 0.25}, {-1.0, 0.3, 1.5}, {0.25, 1.5, -0.6}}));
    general.setWeights({0.8f, -1.3f, 0.45f});
    RBFModel symmetric = general;
    Matrix packed(3, 3, Matrix::Symmetric);
    for (unsigned i = 0; i < 3; ++i)
        for (unsigned j = i; j < 3; ++j) packed(i, j) = general.getTrainingData()(i, j);
    symmetric.setTrainingData(packed);
    // Lower-triangle reads return the mirrored values, so the predictions match bit for bit.
    for (const auto& x : kInputs) EXPECT_EQ(symmetric(x), general(x));
}

TEST(RBFModel, Reports) {
    RBFModel m = networkModel();
    m.setHotellings95Coeff(4.5f);
    m.setHotellings99Coeff(0.0f);
    // These lengths disagree with the three descriptors; the report prints each list with its own
    // count.
    m.setWeights({0.8f, -1.25f});
    m.setMeans({2.0f});
    m.setUV({0.5f, 3.0f});
    // The report is the base report followed by the model's own lines. External descriptors are
    // listed before the others, and descriptor descriptions such as "polar surface" are not
    // printed.
    EXPECT_EQ(m.getAsString(), m.ContModel::getAsString() +
                                   "\n"
                                   "Hotellings 95% Coefficient: 4.5\n"
                                   "Hotellings 99% Coefficient: 0\n"
                                   "Descriptors used: (3)\n"
                                   "   logP\n   TPSA\n   HBD\n"
                                   "Weights: (2)\n   0.8\n   -1.25\n"
                                   "Means: (1)\n   2\n"
                                   "UV: (2)\n   0.5\n   3\n");
    EXPECT_NE(m.getAsString().find("Modeling Method: Radial Basis Function\n"), std::string::npos);

    // "GA used" follows from the model name containing GA-RBF, and the external section appears
    // while external descriptors exist.
    EXPECT_EQ(m.getDescriptionHTML(),
              "<p><h4>GA used</h4></p><br><p><h4>External Descriptors</h4></p>logP<br>"
              "<p><h4>Descriptors</h4></p>TPSA<br>HBD<br>");
    m.setModelName("GA-RBFX");
    EXPECT_EQ(m.getDescriptionHTML().rfind("<p><h4>GA used</h4></p><br>", 0), 0u);
    // Lowercase does not match, so the name check is case sensitive; an empty external list drops
    // its section.
    m.setModelName("ga-rbf");
    m.setExternalDescriptors({});
    EXPECT_EQ(m.getDescriptionHTML(), "<p>No GA performed</p><p><h4>Descriptors</h4></p>TPSA<br>HBD<br>");
}

TEST(RBFModel, SectionLayout) {
    RBFModel m;
    m.setDescriptors({{"u", ""}});
    m.setTrainingData(centres({{0.5}, {-2.0}}));
    m.setWeights({1.5f, -0.25f});
    m.setMeans({3.0f});
    m.setUV({0.125f});
    m.setHotellings95Coeff(4.0f);
    m.setHotellings99Coeff(8.0f);
    HOTI* h = createHOTI(1);
    h->sampleCount = 5;
    h->componentCount = 1;
    h->eigenvalues[0] = 2.0;
    h->means[0] = 3.0;
    h->loadings[0] = 1.0;
    m.setHotellingsData(h);

    // Expected tail: the weight count and floats, then the mean count and means, then the UV
    // floats with no count of their own. Next come the centre matrix as rows, columns, a word 0
    // and double values, and the two coefficients. Last is the Hotelling record, preceded by its
    // dimension (1): dimension, samples, components, a word 1, eigenvalues, means, loadings.
    const std::string section = le32(2) + leFloat(1.5f) + leFloat(-0.25f) + le32(1) + leFloat(3.0f) +
                                leFloat(0.125f) + le32(2) + le32(1) + le32(0) + leDouble(0.5) + leDouble(-2.0) +
                                leFloat(4.0f) + leFloat(8.0f) + le32(1) + le32(1) + le32(5) + le32(1) + le32(1) +
                                leDouble(2.0) + leDouble(3.0) + leDouble(1.0);
    const std::string file = fileBytes(m);
    const std::string stream = streamBytes(m);
    ASSERT_GT(file.size(), section.size());
    ASSERT_GT(stream.size(), section.size());
    EXPECT_EQ(file.substr(file.size() - section.size()), section);
    EXPECT_EQ(stream.substr(stream.size() - section.size()), section);
    // The stream size is the base model's size plus this section, so getModelSize accounts for
    // every added byte.
    EXPECT_EQ(static_cast<std::size_t>(m.ContModel::getModelSize()) + section.size(), stream.size());
}

TEST(RBFModel, RoundTripsThroughFileAndStream) {
    RBFModel m = storedModel();
    const std::string file = fileBytes(m);
    File f = fileWithBytes(file);
    RBFModel fromFile(f.get());
    // The constructor must stop exactly at the end of what was written.
    EXPECT_EQ(std::ftell(f.get()), static_cast<long>(file.size()));

    std::string stream = streamBytes(m);
    RBFModel fromStream;
    // readFromStream returns the number of bytes it consumed.
    EXPECT_EQ(fromStream.readFromStream(&stream[0], static_cast<int>(stream.size())), static_cast<int>(stream.size()));

    const std::vector<std::vector<float>> atomWeights = {{1.0f, 0.0f}, {0.5f, 0.5f}, {0.0f, 2.0f}};
    for (const RBFModel* back : {&fromFile, &fromStream}) {
        EXPECT_EQ(back->getWeights(), m.getWeights());
        EXPECT_EQ(back->getMeans(), m.getMeans());
        EXPECT_EQ(back->getUV(), m.getUV());
        EXPECT_EQ(back->getHotellings95Coeff(), 4.1f);
        EXPECT_EQ(back->getHotellings99Coeff(), 7.2f);
        ASSERT_NE(back->getHotellingsData(), nullptr);
        EXPECT_EQ(back->getHotellingsData()->componentCount, 2u);
        EXPECT_EQ(const_cast<RBFModel*>(back)->getAsString(), m.getAsString());
        for (const auto& x : kInputs) {
            EXPECT_EQ((*back)(x), m(x));
            std::vector<float> got, expected;
            // Both the returned pair and the per-atom sums must match the source model.
            EXPECT_EQ(back->runGlowing(x, atomWeights, got), m.runGlowing(x, atomWeights, expected));
            EXPECT_EQ(got, expected);
        }
    }
    // The inputs cover both uncertainty levels and the outside value (T² limits
    // 9.02 and 15.84 from the coefficients).
    EXPECT_EQ(m(kInputs[0]).second, 0.4f);
    // T² for (3.1, 30, 0) is 1.1² / 1 + 30² / 100 = 10.21, between the two limits.
    EXPECT_EQ(m(kInputs[1]).second, 0.7f);
    // T² for (-1, 95.5, 4) is (-3)² + 35.5² / 100 = 21.6, above both limits.
    EXPECT_EQ(m(kInputs[2]).second, ContModel::OUTSIDE_UNCERTAINTY);
}

TEST(RBFModel, ModelWithoutHotellingsDataIsWrittenWithAnEmptyRecord) {
    RBFModel m = networkModel();
    // The 99% coefficient is set so that the outside value, not 0.7, is expected when the tests
    // fail.
    m.setHotellings99Coeff(3.0f);
    std::string stream = streamBytes(m);
    RBFModel back;
    back.readFromStream(&stream[0], static_cast<int>(stream.size()));
    // A model without Hotelling data is written with a zero-dimension record, which reads back as
    // a present but empty record.
    ASSERT_NE(back.getHotellingsData(), nullptr);
    EXPECT_EQ(back.getHotellingsData()->dimension, 0u);
    for (const auto& x : kInputs) EXPECT_EQ(back(x), m(x));
    // No input passes the empty record's test, so both levels fail.
    EXPECT_EQ(back(kInputs[0]).second, ContModel::OUTSIDE_UNCERTAINTY);
}

TEST(RBFModel, OlderFilesHoldSinglePrecisionCentres) {
    RBFModel m;
    m.setDescriptors({{"u", ""}});
    m.setTrainingData(centres({{0.5}, {-2.0}}));
    m.setWeights({1.0f, 1.0f});
    m.setMeans({0.0f});
    m.setUV({1.0f});
    std::string file = fileBytes(m);
    // Version 6, and the two centre values as floats.
    file.replace(4, 4, le32(6));
    const std::string doubles = le32(2) + le32(1) + le32(0) + leDouble(0.5) + leDouble(-2.0);
    // Locates the centre matrix by its exact bytes: rows, columns, a word 0, then the two doubles.
    const std::size_t at = file.find(doubles);
    ASSERT_NE(at, std::string::npos);
    file.replace(at, doubles.size(), le32(2) + le32(1) + le32(0) + leFloat(0.5f) + leFloat(-2.0f));
    File f = fileWithBytes(file);
    RBFModel back(f.get());
    // 0.5 and -2.0 are exact in float, so the widened values equal the originals.
    EXPECT_EQ(back.getTrainingData()(1, 0), -2.0);
    EXPECT_EQ(back({1.0f}), m({1.0f}));
    // The reader consumed the shorter float section and no more.
    EXPECT_EQ(std::ftell(f.get()), static_cast<long>(file.size()));
}

TEST(RBFModel, CopiesOwnTheirHotellingsData) {
    RBFModel m = storedModel();
    RBFModel copy(m);
    // The copy holds its own record, not the source's pointer.
    EXPECT_NE(copy.getHotellingsData(), m.getHotellingsData());
    RBFModel assigned = networkModel();
    assigned = copy;
    const RBFModel& alias = assigned;
    // Self-assignment through a reference must leave the record distinct from the copy's.
    assigned = alias;
    EXPECT_NE(assigned.getHotellingsData(), copy.getHotellingsData());
    // Assigning a default model leaves no record.
    copy = RBFModel();
    EXPECT_EQ(copy.getHotellingsData(), nullptr);
    // After these steps the assigned model still predicts as the original.
    for (const auto& x : kInputs) EXPECT_EQ(assigned(x), m(x));
}

TEST(RBFModel, DamagedOrForeignDataIsRefused) {
    RBFModel m = storedModel();
    // The constructor must refuse every truncation of the file.
    expectEveryFilePrefixRefused(fileBytes(m), [](std::FILE* f) { RBFModel back(f); });
    const std::string stream = streamBytes(m);
    auto readStream = [](char* buffer, int length) {
        RBFModel back;
        back.readFromStream(buffer, length);
    };
    expectEveryStreamPrefixRefused(stream, readStream);
    expectFlippedBytesHandled(stream, readStream);
    // Null buffers read and write nothing and report 0.
    EXPECT_EQ(RBFModel().readFromStream(nullptr, 10), 0);
    EXPECT_EQ(m.writeToStream(nullptr), 0);

    std::string foreign = stream;
    // The first word holds the method tag, so a PLS tag must be refused.
    foreign.replace(0, 4, le32(METHOD_PLS));
    RBFModel back;
    EXPECT_THROW(back.readFromStream(&foreign[0], static_cast<int>(foreign.size())), std::logic_error);

    // Scaling factors share the mean count on the medium: a model whose counts
    // differ is not written at all.
    RBFModel uneven = storedModel();
    uneven.setUV({1.0f});
    std::vector<char> buffer(4096, '\x5A');
    // The count mismatch is detected before any byte is written: the pre-filled buffer stays
    // unchanged and the file stays empty.
    EXPECT_THROW(uneven.writeToStream(buffer.data()), std::logic_error);
    EXPECT_EQ(buffer, std::vector<char>(4096, '\x5A'));
    EXPECT_EQ(bytesWrittenBy([&](std::FILE* f) {
                  EXPECT_THROW(uneven.writeToFile(f), std::logic_error);
              }),
              "");
}
