/*
 * Tests GaussianProcessContModel, a Gaussian process regressor that returns a posterior mean and
 * standard deviation. Its results are compared with Fit, a reference fit in double precision built
 * here with Eigen, and fittedModel loads the model's arrays from Fit. The tests also cover float
 * rounding of kernel values, input-gradient contributions, rescaling by scaleFactor and
 * shiftAmount, normalised scales, and the text and HTML reports. tinyModel and kTinySection fix
 * the byte layout of the model's section. The version tests rebuild older file and stream layouts
 * from them, including the Hotelling record that version 4 carried. Support helpers feed truncated
 * or altered bytes to the readers.
 */
#include <gtest/gtest.h>

#include <Eigen/Dense>

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "models/gaussian_process/GaussianProcessContModel.h"
#include "support/Corruption.h"
#include "support/TestFiles.h"

using namespace testing_support;

namespace {

using Rows = std::vector<std::vector<double>>;

// Takes the column count from the first row; an empty list gives a 0 x 0 matrix.
Matrix matrixOf(const Rows& rows) {
    Matrix m(static_cast<unsigned>(rows.size()), rows.empty() ? 0u : static_cast<unsigned>(rows[0].size()));
    for (unsigned i = 0; i < m.rows(); ++i)
        for (unsigned j = 0; j < m.cols(); ++j) m(i, j) = rows[i][j];
    return m;
}

// A small Gaussian process fitted in double precision, independently of the
// model: training inputs, kernel hyperparameters, noise and targets.
struct Fit {
    // Six rows of three columns: column 0 is the external descriptor, columns 1 and 2 the
    // descriptors a and b.
    Rows x = {{0.1, 1.0, -0.5}, {0.7, 0.2, 0.3}, {1.5, -0.4, 0.9},
              {-0.3, 0.8, 1.1}, {0.9, 1.3, -1.0}, {2.0, 0.0, 0.0}};
    std::vector<double> y = {1.2, -0.3, 0.8, 2.1, 0.0, -1.1};
    std::vector<float> scales = {0.8f, 1.3f, 0.6f};
    float theta1 = 1.7f;
    float theta2 = 0.2f;
    double noise = 0.1;

    // Squared-exponential kernel with a length scale per column, plus the constant theta2; at zero
    // distance it is theta1 + theta2.
    double kernel(const std::vector<double>& a, const std::vector<double>& b) const {
        double s = 0;
        for (std::size_t j = 0; j < a.size(); ++j) s += (a[j] - b[j]) * (a[j] - b[j]) / (scales[j] * (double)scales[j]);
        return theta1 * std::exp(-0.5 * s) + theta2;
    }
    // Inverts K + noise I. The model receives this matrix as invCov, so the reference and the
    // model share the noise term.
    Eigen::MatrixXd inverseCovariance() const {
        const int n = static_cast<int>(x.size());
        Eigen::MatrixXd k(n, n);
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < n; ++j) k(i, j) = kernel(x[i], x[j]) + (i == j ? noise : 0.0);
        return k.inverse();
    }
    Eigen::VectorXd kernelVector(const std::vector<double>& input) const {
        Eigen::VectorXd k(x.size());
        for (std::size_t i = 0; i < x.size(); ++i) k[i] = kernel(x[i], input);
        return k;
    }
    // Posterior mean and variance at `input`.
    double mean(const std::vector<double>& input) const {
        return kernelVector(input).dot(inverseCovariance() * Eigen::Map<const Eigen::VectorXd>(y.data(), y.size()));
    }
    double variance(const std::vector<double>& input) const {
        const Eigen::VectorXd k = kernelVector(input);
        // theta1 + theta2 is k(x, x); the model reports the square root of this as its second
        // value.
        return theta1 + theta2 - k.dot(inverseCovariance() * k);
    }
};

GaussianProcessContModel fittedModel(const Fit& fit = Fit()) {
    GaussianProcessContModel m("gp", "value");
    m.setExternalDescriptors({"ext"});
    m.setDescriptors({{"a", ""}, {"b", "second"}});
    m.setTheta1(fit.theta1);
    m.setTheta2(fit.theta2);
    // Theta3 takes no part in prediction here; the round-trip test checks only that it is read
    // back.
    m.setTheta3(0.05f);
    m.setScales(fit.scales);
    m.setDescMatrix(matrixOf(fit.x));
    m.setInvCovMatrix(fit.inverseCovariance());
    // The targets are passed as a vector; AlphaFollowsWhicheverIsSetLast also passes them as a
    // one-column Matrix.
    m.setYMatrix(Eigen::VectorXd(Eigen::Map<const Eigen::VectorXd>(fit.y.data(), fit.y.size())));
    return m;
}

std::vector<double> widen(const std::vector<float>& x) { return std::vector<double>(x.begin(), x.end()); }

const std::vector<std::vector<float>> kInputs = {
    {0.7f, 0.2f, 0.3f}, {0.4f, 0.6f, -0.1f}, {1.1f, 0.1f, 0.5f}, {-2.0f, 3.0f, 1.0f}, {9.0f, 9.0f, 9.0f}};

std::string fileBytes(GaussianProcessContModel& m) {
    return bytesWrittenBy([&](std::FILE* f) { m.writeToFile(f); });
}

std::string streamBytes(GaussianProcessContModel& m) {
    // getModelSize must match what writeToStream reports, or the EXPECT fails.
    std::string buffer(m.getModelSize(), '\0');
    EXPECT_EQ(m.writeToStream(&buffer[0]), static_cast<int>(buffer.size()));
    return buffer;
}

std::string matrixRecord(unsigned rows, unsigned cols, const std::vector<double>& values, bool narrow = false) {
    // Rows, columns and a zero word, then the values as doubles, or as floats when narrow is set
    // for older versions.
    std::string s = le32(rows) + le32(cols) + le32(0);
    for (double v : values) s += narrow ? leFloat(static_cast<float>(v)) : leDouble(v);
    return s;
}

// One training row (2), one column: the smallest complete model, for byte layouts.
GaussianProcessContModel tinyModel() {
    GaussianProcessContModel m("tiny", "value");
    m.setDescriptors({{"a", ""}});
    m.setTheta1(1.5f);
    m.setTheta2(0.5f);
    m.setTheta3(0.25f);
    m.setScaleFactor(20.0f);
    m.setShiftAmount(1.0f);
    m.setOrigDescs(50);
    m.setScales(std::vector<double>{0.5});
    m.setDescMatrix(matrixOf({{2.0}}));
    m.setInvCovMatrix(matrixOf({{0.25}}));
    m.setYMatrix(matrixOf({{3.0}}));
    return m;
}

// Expected section tail: theta1, theta2, theta3, scaleFactor, shiftAmount, the one scale,
// origDescs, then the invCov, descriptor and target matrices in that order.
const std::string kTinySection = leFloat(1.5f) + leFloat(0.5f) + leFloat(0.25f) + leFloat(20.0f) + leFloat(1.0f) +
                                 leFloat(0.5f) + le32(50) + matrixRecord(1, 1, {0.25}) + matrixRecord(1, 1, {2.0}) +
                                 matrixRecord(1, 1, {3.0});

}  // namespace

TEST(GaussianProcessContModel, PosteriorMatchesIndependentComputation) {
    const Fit fit;
    GaussianProcessContModel m = fittedModel(fit);
    // The model rounds each kernel value to float (relative error 2^-24), which
    // moves mean and variance by well under 1e-5 for this well-conditioned fit.
    for (const auto& x : kInputs) {
        const std::pair<float, float> result = m(x);
        EXPECT_NEAR(result.first, fit.mean(widen(x)), 1e-5);
        // The second value is the standard deviation, so it is compared with the square root of
        // the reference variance.
        EXPECT_NEAR(result.second, std::sqrt(fit.variance(widen(x))), 1e-4);
    }
    // scaleFactor / 10 scales both, shiftAmount moves the mean.
    m.setScaleFactor(25.0f);
    m.setShiftAmount(-3.0f);
    for (const auto& x : kInputs) {
        EXPECT_NEAR(m(x).first, fit.mean(widen(x)) * 2.5 - 3.0, 3e-5);
        EXPECT_NEAR(m(x).second, std::sqrt(fit.variance(widen(x))) * 2.5, 3e-4);
    }
}

TEST(GaussianProcessContModel, KernelRoundingPoints) {
    // Five equal training rows (rows are computed four at a time, the fifth
    // alone); with invCov = I and y = e_i the mean is the kernel value k_i.
    GaussianProcessContModel m;
    m.setTheta1(1.0f);
    m.setTheta2(0.0f);
    m.setScales(std::vector<float>(5, 1.0f));
    const double tiny = std::ldexp(1.0, -10);  // squared: 2^-20
    // Five identical rows, so each row's kernel value must come out the same whether it is
    // computed in a group of four or alone.
    m.setDescMatrix(matrixOf(Rows(5, {6.0, 2.0, tiny, tiny, tiny})));
    m.setInvCovMatrix(EigenMatrix::Identity(5, 5));
    // The terms 36, 4, 2^-20, 2^-20, 2^-20 summed in float in that order stay at
    // 40; a double sum (or the reverse order) gives 40 + 2^-18 once rounded.
    const float expected = static_cast<float>(std::exp(-20.0));
    const float other = static_cast<float>(std::exp(-0.5 * (40.0 + std::ldexp(1.0, -18))));
    ASSERT_NE(expected, other);
    const std::vector<float> row = {6.0f, 2.0f, static_cast<float>(tiny), static_cast<float>(tiny),
                                    static_cast<float>(tiny)};
    for (int i = 0; i < 5; ++i) {
        m.setYMatrix(EigenVector::Unit(5, i));
        // For input 0, the squared distance is 36 + 4 + 3 * 2^-20, summed in float to 40, so k =
        // exp(-20) rounded to float.
        EXPECT_EQ(m(std::vector<float>(5, 0.0f)).first, expected) << "row " << i;
        // An input equal to a training row gives k = theta1 + theta2 (in float).
        m.setTheta1(1.7f);
        m.setTheta2(0.3f);
        // The expected value is the float sum of the two thetas, as the model adds them in float.
        EXPECT_EQ(m(row).first, 1.7f + 0.3f) << "row " << i;
        m.setTheta1(1.0f);
        m.setTheta2(0.0f);
    }
}

TEST(GaussianProcessContModel, TwoVectorFormEqualsJoinedInput) {
    GaussianProcessContModel m = fittedModel();
    for (const auto& x : kInputs) {
        EXPECT_EQ(m({x[0]}, {x[1], x[2]}), m(x));
        // An empty external part with all three values as descriptors is the same input as the
        // joined vector.
        EXPECT_EQ(m({}, x), m(x));
    }
}

TEST(GaussianProcessContModel, WrongInputLengthGivesZero) {
    GaussianProcessContModel m = fittedModel();
    const std::pair<float, float> zero(0.0f, 0.0f);
    // Too few and too many values both give (0, 0), as does a split whose total length is wrong.
    EXPECT_EQ(m({1.0f, 2.0f}), zero);
    EXPECT_EQ(m({1.0f, 2.0f, 3.0f, 4.0f}), zero);
    EXPECT_EQ(m({1.0f}, {2.0f, 3.0f, 4.0f}), zero);
    std::vector<float> contributions = {7.0f};
    EXPECT_EQ(m.runGlowing({1.0f, 2.0f}, {{1.0f}}, contributions), zero);
    // A rejected input leaves the contributions vector as it was.
    EXPECT_EQ(contributions, std::vector<float>{7.0f});
}

TEST(GaussianProcessContModel, AlphaFollowsWhicheverIsSetLast) {
    const Fit fit;
    const GaussianProcessContModel reference = fittedModel(fit);
    const Eigen::VectorXd y = Eigen::Map<const Eigen::VectorXd>(fit.y.data(), fit.y.size());

    GaussianProcessContModel targetsFirst = fittedModel(fit);
    // A 0 x 0 invCov disagrees with six targets; the setter accepts it, but prediction throws.
    targetsFirst.setInvCovMatrix(EigenMatrix(0, 0));  // sizes disagree: no prediction
    EXPECT_THROW(targetsFirst(kInputs[0]), std::logic_error);
    targetsFirst.setInvCovMatrix(fit.inverseCovariance());
    // Setting a matching invCov again recomputes alpha from the stored targets, giving results
    // equal to the reference model.
    EXPECT_EQ(targetsFirst(kInputs[1]), reference(kInputs[1]));

    GaussianProcessContModel inverseFirst = fittedModel(fit);
    // Two targets for six training rows: prediction throws until six targets are given.
    inverseFirst.setYMatrix(matrixOf({{1.0}, {2.0}}));
    EXPECT_THROW(inverseFirst(kInputs[0]), std::logic_error);
    Rows column;
    for (double v : fit.y) column.push_back({v});
    inverseFirst.setYMatrix(matrixOf(column));
    EXPECT_EQ(inverseFirst(kInputs[1]), reference(kInputs[1]));

    // Changing the targets changes the mean through alpha.
    inverseFirst.setYMatrix(Eigen::VectorXd(2.0 * y));
    // The mean is linear in the targets, so doubling y doubles the mean.
    EXPECT_NEAR(inverseFirst(kInputs[1]).first, 2.0 * fit.mean(widen(kInputs[1])), 2e-5);
    // Too few scales: the model cannot predict.
    inverseFirst.setScales(std::vector<float>{1.0f, 1.0f});
    EXPECT_THROW(inverseFirst(kInputs[0]), std::logic_error);
}

TEST(GaussianProcessContModel, RunGlowingFollowsTheGradientOfTheMean) {
    const Fit fit;
    GaussianProcessContModel m = fittedModel(fit);
    m.setScaleFactor(15.0f);
    m.setShiftAmount(2.0f);
    const std::vector<std::vector<float>> weights = {{1.0f, 0.0f, 0.5f, -1.0f},
                                                     {0.0f, 1.0f, 0.5f, 2.0f},
                                                     {0.25f, 0.0f, -0.5f, 1.0f}};
    for (const auto& x : kInputs) {
        std::vector<float> contributions = {99.0f};
        // The initial 99 must be replaced by one value per atom, four here.
        const std::pair<float, float> result = m.runGlowing(x, weights, contributions);
        EXPECT_EQ(result, m(x));
        ASSERT_EQ(contributions.size(), 4u);
        // Central differences of the double-precision posterior mean (step 1e-4:
        // truncation error near 1e-9 here). The model rounds kernel values and
        // contributions to float, a relative error near 1e-7 of the gradient, so
        // 1e-5 leaves a wide margin while a wrong sign, scale or column would be
        // off by order one.
        std::vector<double> gradient(3);
        for (int j = 0; j < 3; ++j) {
            std::vector<double> up = widen(x), down = widen(x);
            up[j] += 1e-4;
            down[j] -= 1e-4;
            // The factor 1.5 is scaleFactor / 10 = 15 / 10; shiftAmount adds a constant and drops
            // out of the gradient.
            gradient[j] = (fit.mean(up) - fit.mean(down)) / 2e-4 * 1.5;
        }
        for (std::size_t a = 0; a < 4; ++a) {
            double expected = 0;
            for (int j = 0; j < 3; ++j) expected += gradient[j] * weights[j][a];
            EXPECT_NEAR(contributions[a], expected, 1e-5) << "atom " << a;
        }
    }
    // Fewer weight rows than columns: only those columns contribute.
    std::vector<float> partial;
    std::vector<float> full;
    // One weight row covers only the first column, so it must match a full matrix whose other rows
    // are zero.
    m.runGlowing(kInputs[1], {{1.0f}}, partial);
    m.runGlowing(kInputs[1], {{1.0f}, {0.0f}, {0.0f}}, full);
    EXPECT_EQ(partial, full);
}

TEST(GaussianProcessContModel, MalformedAtomWeightsAreRefused) {
    GaussianProcessContModel m = fittedModel();
    std::vector<float> contributions = {5.0f};
    const std::vector<std::vector<std::vector<float>>> cases = {
        {}, {{1}, {1}, {1}, {1}}, {{1, 2}, {1}}, {{1}, {1, 2}}};
    for (const auto& weights : cases) {
        EXPECT_THROW(m.runGlowing(kInputs[0], weights, contributions), std::invalid_argument);
        EXPECT_EQ(contributions, std::vector<float>{5.0f});
    }
}

TEST(GaussianProcessContModel, NormalisedScales) {
    GaussianProcessContModel m = fittedModel();
    // Without origDescs, every normalised scale is 0.
    EXPECT_EQ(m.getNormScales(), std::vector<float>(3, 0.0f));  // pool size unrecorded
    m.setOrigDescs(25);
    const Fit fit;
    const std::vector<float> scales = m.getNormScales();
    ASSERT_EQ(scales.size(), 3u);
    for (int j = 0; j < 3; ++j) {
        double mean = 0, squares = 0;
        for (const auto& row : fit.x) mean += row[j] / 6.0;
        for (const auto& row : fit.x) squares += (row[j] - mean) * (row[j] - mean);
        const double sd = std::sqrt(squares / 5.0);
        // The expected value, with origDescs = 25, is |scale| / (5 * 4 * sd), where sd is the
        // sample standard deviation (divided by n - 1) of that training column.
        EXPECT_NEAR(scales[j], std::fabs(fit.scales[j] / (5.0 * 4.0 * sd)), 1e-6);
    }
}

TEST(GaussianProcessContModel, TextReport) {
    GaussianProcessContModel m = fittedModel();
    m.setScales(std::vector<float>{0.5f, 1.25f, 3.0f});
    m.setTheta1(1.5f);
    m.setTheta2(0.25f);
    m.setTheta3(0.125f);
    // The base class's report comes first, then the thetas and every scale, the external
    // descriptor before the descriptors.
    EXPECT_EQ(m.getAsString(), m.ContModel::getAsString() + "\nTheta 1: 1.5\nTheta 2: 0.25\nTheta 3: 0.125\n"
                                                            "Descriptors & Scales used: (3)\n"
                                                            "   ext 0.5\n   a 1.25\n   b 3\n");
}

TEST(GaussianProcessContModel, HtmlDescription) {
    GaussianProcessContModel m = fittedModel();
    m.setScales(std::vector<float>{0.5f, 1.25f, 3.0f});
    m.setTheta1(1.5f);
    m.setTheta2(0.25f);
    m.setTheta3(0.125f);
    // Each theta is right-aligned in a field of ten characters, for example seven spaces before
    // 1.5.
    const std::string thetas = "<p>Theta1: " + std::string(7, ' ') + "1.5</p><p>Theta2: " + std::string(6, ' ') +
                               "0.25</p><p>Theta3: " + std::string(5, ' ') + "0.125</p>";
    auto cell = [](const std::string& v) { return std::string(10 - v.size(), ' ') + v; };
    EXPECT_EQ(m.getDescriptionHTML(),
              thetas +
                  "<table width=100%><tr><th width=70% align=left>External Descriptor</th>"
                  "<th width=30% align=left>Length scale</th></tr>"
                  "<tr><td width=70%>ext</td><td width=30%>" + cell("0.5") + "</td></tr></table><p>"
                  "<table width=100%><tr><th width=70% align=left>Descriptor</th>"
                  "<th width=30% align=left>Length scale</th></tr>"
                  "<tr><td width=70%>a</td><td width=30%>" + cell("1.25") + "</td></tr>"
                  "<tr><td width=70%>b</td><td width=30%>" + cell("3") + "</td></tr></table>");

    // A GPNEST (or GPOPT) model adds the normalised scales; without external
    // descriptors only the descriptor table is shown.
    m.setModelName("xGPNESTx");
    m.setExternalDescriptors({});
    m.setDescriptors({{"a", ""}, {"b", ""}, {"c", ""}});
    // origDescs is unset in fittedModel, so every normalised scale prints as 0.
    EXPECT_EQ(m.getDescriptionHTML(),
              thetas +
                  "<table width=100%><tr><th width=40% align=left>Descriptor</th>"
                  "<th width=30% align=left>Length scale</th><th width=30% align=left>Normalised scale</th></tr>"
                  "<tr><td width=40%>a</td><td width=30%>" + cell("0.5") + "</td><td width=30%>" + cell("0") +
                  "</td></tr>"
                  "<tr><td width=40%>b</td><td width=30%>" + cell("1.25") + "</td><td width=30%>" + cell("0") +
                  "</td></tr>"
                  "<tr><td width=40%>c</td><td width=30%>" + cell("3") + "</td><td width=30%>" + cell("0") +
                  "</td></tr></table>");
    m.setModelName("GPOPT");
    // GPOPT in the name also adds the normalised-scale column.
    EXPECT_NE(m.getDescriptionHTML().find("Normalised scale"), std::string::npos);
}

TEST(GaussianProcessContModel, SectionLayout) {
    GaussianProcessContModel m = tinyModel();
    const std::string file = fileBytes(m);
    ASSERT_GT(file.size(), kTinySection.size());
    EXPECT_EQ(file.substr(file.size() - kTinySection.size()), kTinySection);
    const std::string stream = streamBytes(m);
    EXPECT_EQ(stream.substr(stream.size() - kTinySection.size()), kTinySection);
    // k = theta1 + theta2 = 2 at the training row, alpha = 0.75: mean 1.5, then
    // scaled by 20 / 10 and shifted by 1.
    EXPECT_EQ(m({2.0f}).first, 4.0f);
}

TEST(GaussianProcessContModel, RoundTripsThroughFileAndStream) {
    GaussianProcessContModel m = fittedModel();
    m.setScaleFactor(12.0f);
    m.setShiftAmount(0.5f);
    // The nonzero origDescs gives nonzero normalised scales, which must survive the round trip.
    m.setOrigDescs(300);
    File f = fileWithBytes(fileBytes(m));
    GaussianProcessContModel fromFile(f.get());
    std::string stream = streamBytes(m);
    GaussianProcessContModel fromStream;
    EXPECT_EQ(fromStream.readFromStream(&stream[0], static_cast<int>(stream.size())),
              static_cast<int>(stream.size()));
    for (const GaussianProcessContModel* back : {&fromFile, &fromStream}) {
        EXPECT_EQ(back->getTheta3(), 0.05f);
        EXPECT_EQ(back->getScales(), m.getScales());
        EXPECT_EQ(back->getNormScales(), m.getNormScales());
        EXPECT_EQ(back->getInvCovMatrix(), m.getInvCovMatrix());
        // The current format has no Hotelling record, so none is created on reading.
        EXPECT_EQ(back->getHotellingsData(), nullptr);
        for (const auto& x : kInputs) EXPECT_EQ((*back)(x), m(x));
    }
    EXPECT_EQ(fileBytes(fromFile), fileBytes(m));
}

// Older files: the section of the tiny model as each version laid it out.
TEST(GaussianProcessContModel, ReadsEveryFileVersion) {
    GaussianProcessContModel m = tinyModel();
    const std::string current = fileBytes(m);
    const std::string base = current.substr(0, current.size() - kTinySection.size());
    auto withVersion = [&base](int version, const std::string& section) {
        return base.substr(0, 4) + le32(version) + base.substr(8) + section;
    };
    auto matrices = [](bool narrow) {
        return matrixRecord(1, 1, {0.25}, narrow) + matrixRecord(1, 1, {2.0}, narrow) +
               matrixRecord(1, 1, {3.0}, narrow);
    };
    // A Hotelling record as version 4 stored it; the test checks only its sample count of 5 and
    // its second mean of 0.5.
    const std::string hoti = le32(2) + le32(2) + le32(5) + le32(1) + le32(1) + leDouble(2.0) + leDouble(1.0) +
                             leDouble(0.5) + leDouble(0.5) + leDouble(1.0) + leDouble(0.0) + leDouble(0.0) +
                             leDouble(1.0);
    struct Case {
        int version;
        std::string section;
        float theta3, scaleFactor, shiftAmount;
        int origDescs;
        bool hotellings;
    };
    const std::string thetas = leFloat(1.5f) + leFloat(0.5f);
    const std::vector<Case> cases = {
        {4, thetas + leFloat(0.5f) + matrices(true) + leFloat(4.5f) + leFloat(7.5f) + hoti, 0.0f, 10.0f, 0.0f, 10000,
         true},
        {5, thetas + leFloat(0.25f) + leFloat(0.5f) + matrices(true), 0.25f, 10.0f, 0.0f, 10000, false},
        {6, thetas + leFloat(0.25f) + leFloat(0.5f) + le32(50) + matrices(true), 0.25f, 10.0f, 0.0f, 50, false},
        {7, thetas + leFloat(0.25f) + leFloat(0.5f) + le32(50) + matrices(false), 0.25f, 10.0f, 0.0f, 50, false},
        {8, kTinySection, 0.25f, 20.0f, 1.0f, 50, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("version " + std::to_string(c.version));
        const std::string bytes = withVersion(c.version, c.section);
        File f = fileWithBytes(bytes);
        GaussianProcessContModel back(f.get());
        EXPECT_EQ(std::ftell(f.get()), static_cast<long>(bytes.size()));
        EXPECT_EQ(back.getTheta1(), 1.5f);
        EXPECT_EQ(back.getTheta3(), c.theta3);
        EXPECT_EQ(back.getScaleFactor(), c.scaleFactor);
        EXPECT_EQ(back.getShiftAmount(), c.shiftAmount);
        EXPECT_EQ(back.getOrigDescs(), c.origDescs);
        EXPECT_EQ(back.getScales(), std::vector<float>{0.5f});
        // At the training row k = 2 and alpha = 0.75, giving a raw mean of 1.5, which is then
        // rescaled by that version's factor and shift.
        EXPECT_EQ(back({2.0f}).first, 1.5f * c.scaleFactor / 10.0f + c.shiftAmount);
        ASSERT_EQ(back.getHotellingsData() != nullptr, c.hotellings);
        if (c.hotellings) {
            EXPECT_EQ(back.getHotellings95Coeff(), 4.5f);
            EXPECT_EQ(back.getHotellings99Coeff(), 7.5f);
            EXPECT_EQ(back.getHotellingsData()->sampleCount, 5u);
            EXPECT_EQ(back.getHotellingsData()->means[1], 0.5);
            // Copies own their record (the sanitizers catch a double release).
            GaussianProcessContModel copy(back);
            EXPECT_NE(copy.getHotellingsData(), back.getHotellingsData());
            GaussianProcessContModel assigned;
            assigned = copy;
            assigned = back;
            EXPECT_NE(assigned.getHotellingsData(), back.getHotellingsData());
            EXPECT_EQ(assigned({2.0f}), back({2.0f}));
        }
    }
}

TEST(GaussianProcessContModel, OlderStreamHasNoOutputScale) {
    GaussianProcessContModel m = tinyModel();
    const std::string stream = streamBytes(m);
    // The older stream layout has no magic and version (read as version 7), and
    // its section has no scaleFactor and shiftAmount.
    const std::size_t section = stream.size() - kTinySection.size();
    // Drops stream bytes 4 to 12 and the eight section bytes after theta1, theta2 and theta3,
    // which hold scaleFactor and shiftAmount.
    std::string old = stream.substr(0, 4) + stream.substr(12, section - 12) + kTinySection.substr(0, 12) +
                      kTinySection.substr(20);
    GaussianProcessContModel back;
    EXPECT_EQ(back.readFromStream(&old[0], static_cast<int>(old.size())), static_cast<int>(old.size()));
    EXPECT_EQ(back.getTheta3(), 0.25f);
    EXPECT_EQ(back.getScaleFactor(), 10.0f);
    EXPECT_EQ(back.getOrigDescs(), 50);
    // With the default factor 10 and no shift, the raw mean of 1.5 is returned unchanged.
    EXPECT_EQ(back({2.0f}).first, 1.5f);
}

TEST(GaussianProcessContModel, InconsistentArraysAreRefused) {
    GaussianProcessContModel m = tinyModel();
    // A target matrix of two rows for one training row.
    std::string bytes = fileBytes(m);
    // The last 20 bytes are the 1 x 1 target record (12 header bytes and one double); two rows
    // disagree with the single training row.
    bytes = bytes.substr(0, bytes.size() - 20) + matrixRecord(2, 1, {3.0, 4.0});
    File f = fileWithBytes(bytes);
    EXPECT_THROW(GaussianProcessContModel back(f.get()), std::logic_error);
    // A model that would not read back is not written.
    m.setScales(std::vector<float>{1.0f, 2.0f});
    File out(std::tmpfile());
    EXPECT_THROW(m.writeToFile(out.get()), std::logic_error);
    // Validation happens before writing, so the file stays empty.
    EXPECT_EQ(std::ftell(out.get()), 0);
    std::string buffer(4096, '\0');
    EXPECT_THROW(m.writeToStream(&buffer[0]), std::logic_error);
}

TEST(GaussianProcessContModel, EmptyModelRoundTrips) {
    GaussianProcessContModel m;
    File f = fileWithBytes(fileBytes(m));
    GaussianProcessContModel back(f.get());
    EXPECT_EQ(back.getScaleFactor(), 10.0f);
    // No training rows: the mean is the shift, the deviation the prior one.
    back.setTheta1(3.0f);
    back.setTheta2(1.0f);
    // No training rows gives a mean of 0 (the default shift) and a deviation of sqrt(theta1 +
    // theta2) = sqrt(4) = 2.
    EXPECT_EQ(back(std::vector<float>{}), std::make_pair(0.0f, 2.0f));
}

TEST(GaussianProcessContModel, DamagedInputsAreRefused) {
    Fit fit;
    // Two training rows keep the byte string short for the prefix and flipped-byte sweeps.
    fit.x.resize(2);
    fit.y.resize(2);
    GaussianProcessContModel m = fittedModel(fit);
    expectEveryFilePrefixRefused(fileBytes(m), [](std::FILE* f) { GaussianProcessContModel back(f); });
    const std::string stream = streamBytes(m);
    expectEveryStreamPrefixRefused(stream, [](char* buffer, int length) {
        GaussianProcessContModel back;
        back.readFromStream(buffer, length);
    });
    expectFlippedBytesHandled(stream, [](char* buffer, int length) {
        GaussianProcessContModel back;
        back.readFromStream(buffer, length);
    });
}
