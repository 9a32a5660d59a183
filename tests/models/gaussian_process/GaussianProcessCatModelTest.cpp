/*
 * Tests GaussianProcessCatModel, a two-class Gaussian process classifier, by comparing it with a
 * Laplace approximation computed here in double precision with Eigen. The tests also cover edge
 * cases, input-gradient contributions, the HTML report, and the binary file and stream formats.
 * fittedModel loads the model's arrays from a Laplace instance, so each prediction can be checked
 * directly against Laplace::probability. tinyModel and kTinySection fix the byte layout of the
 * model's own section. ReadsEveryFileVersion rebuilds older layouts from them by replacing the
 * 32-bit version after the first four bytes. Support helpers turn models into bytes and feed
 * truncated or altered bytes back to the readers.
 */
#include <gtest/gtest.h>

#include <Eigen/Dense>

#include <cmath>
#include <iomanip>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "models/gaussian_process/GaussianProcessCatModel.h"
#include "support/Corruption.h"
#include "support/TestFiles.h"

using namespace testing_support;

namespace {

using Rows = std::vector<std::vector<double>>;
using Result = GaussianProcessCatModel::Result;
// Used in the probit scaling kappa = 1 / sqrt(1 + pi v / 8), which turns the latent mean and
// variance into a class probability.
const double kPi = 3.141592653589793;

// Takes the column count from the first row, so every row must be that long; an empty list gives a
// 0 x 0 matrix.
Matrix matrixOf(const Rows& rows) {
    Matrix m(static_cast<unsigned>(rows.size()), rows.empty() ? 0u : static_cast<unsigned>(rows[0].size()));
    for (unsigned i = 0; i < m.rows(); ++i)
        for (unsigned j = 0; j < m.cols(); ++j) m(i, j) = rows[i][j];
    return m;
}

// The model takes float inputs while the reference computations use double; this widens an input
// without changing its values.
std::vector<double> widen(const std::vector<float>& x) { return std::vector<double>(x.begin(), x.end()); }

// A two-class Laplace approximation set up independently of the model: kernel
// matrix K, a latent mode fHat and its logistic weights W. The model's arrays
// follow from them: invH = K^-1, d = fHat, lambda = K (K + W^-1)^-1 / 2, so that
// the model's f = k' K^-1 fHat and v = k(x, x) - k' (K + W^-1)^-1 k, the textbook
// latent mean and variance.
struct Laplace {
    // Six training rows of three columns; the model treats column 0 as the external descriptor and
    // columns 1 and 2 as the descriptors a and b.
    Rows x = {{0.1, 1.0, -0.5}, {0.7, 0.2, 0.3}, {1.5, -0.4, 0.9},
              {-0.3, 0.8, 1.1}, {0.9, 1.3, -1.0}, {2.0, 0.0, 0.0}};
    std::vector<double> fHat = {1.4, -0.8, 0.6, 2.2, -1.5, -0.4};
    std::vector<float> scales = {0.8f, 1.3f, 0.6f};
    float theta1 = 2.5f;
    float theta2 = 0.1f;

    // Squared-exponential kernel with one length scale per column, plus the constant theta2. At
    // zero distance it equals theta1 + theta2, which latentVariance uses as k(x, x).
    double kernel(const std::vector<double>& a, const std::vector<double>& b) const {
        double s = 0;
        for (std::size_t j = 0; j < a.size(); ++j) s += (a[j] - b[j]) * (a[j] - b[j]) / (scales[j] * (double)scales[j]);
        return theta1 * std::exp(-0.5 * s) + theta2;
    }
    int n() const { return static_cast<int>(x.size()); }
    // Adds 1e-3 to the diagonal so that K stays invertible when inverted for invH and latentMean.
    Eigen::MatrixXd K() const {
        Eigen::MatrixXd k(n(), n());
        for (int i = 0; i < n(); ++i)
            for (int j = 0; j < n(); ++j) k(i, j) = kernel(x[i], x[j]) + (i == j ? 1e-3 : 0.0);
        return k;
    }
    Eigen::MatrixXd inverseNoisyK() const {  // (K + W^-1)^-1
        Eigen::MatrixXd m = K();
        for (int i = 0; i < n(); ++i) {
            // W_ii = pi (1 - pi) for the logistic likelihood, so W^-1 grows as |fHat| grows; for
            // example, fHat = 0 gives pi = 0.5 and adds 4 to the diagonal.
            const double pi = 1.0 / (1.0 + std::exp(-fHat[i]));
            m(i, i) += 1.0 / (pi * (1.0 - pi));
        }
        return m.inverse();
    }
    Eigen::VectorXd kernelVector(const std::vector<double>& input) const {
        Eigen::VectorXd k(n());
        for (int i = 0; i < n(); ++i) k[i] = kernel(x[i], input);
        return k;
    }
    double latentMean(const std::vector<double>& input) const {
        return kernelVector(input).dot(K().inverse() * Eigen::Map<const Eigen::VectorXd>(fHat.data(), n()));
    }
    double latentVariance(const std::vector<double>& input) const {
        const Eigen::VectorXd k = kernelVector(input);
        return theta1 + theta2 - k.dot(inverseNoisyK() * k);
    }
    double probability(const std::vector<double>& input) const {
        // With zero variance kappa = 1 and p is the plain logistic of the mean; a larger variance
        // pulls kappa below 1 and p towards 0.5.
        const double kappa = 1.0 / std::sqrt(1.0 + kPi * latentVariance(input) / 8.0);
        return 1.0 / (1.0 + std::exp(-kappa * latentMean(input)));
    }
};

// Theta3 (0.75) plays no part in the reference probability; it is set only so that the round-trip
// test can check that it is read back.
GaussianProcessCatModel fittedModel(const Laplace& fit = Laplace()) {
    GaussianProcessCatModel m("gpc", "class");
    m.setExternalDescriptors({"ext"});
    m.setDescriptors({{"a", ""}, {"b", ""}});
    m.setModelCategories({"inactive", "active"});
    m.setModelThresholds({0.5f});
    m.setTheta1(fit.theta1);
    m.setTheta2(fit.theta2);
    m.setTheta3(0.75f);
    m.setScales(fit.scales);
    m.setDescMatrix(matrixOf(fit.x));
    m.setInvHMatrix(fit.K().inverse());
    // invH * lambda then equals (K + W^-1)^-1 / 2, and the model's variance takes twice k' invH
    // lambda k, as the probability lambda in the gradient test spells out.
    m.setLambdaMatrix(0.5 * fit.K() * fit.inverseNoisyK());
    m.setVectordMatrix(Eigen::Map<const Eigen::VectorXd>(fit.fHat.data(), fit.n()));
    return m;
}

// The first input equals training row 1; the last lies so far from every row that each kernel
// value is close to theta2.
const std::vector<std::vector<float>> kInputs = {
    {0.7f, 0.2f, 0.3f}, {0.4f, 0.6f, -0.1f}, {1.1f, 0.1f, 0.5f}, {-0.2f, 0.9f, 1.0f}, {9.0f, 9.0f, 9.0f}};

std::string fileBytes(GaussianProcessCatModel& m) {
    return bytesWrittenBy([&](std::FILE* f) { m.writeToFile(f); });
}

std::string streamBytes(GaussianProcessCatModel& m) {
    // The buffer is sized from getModelSize, and writeToStream must report exactly that many bytes
    // or the EXPECT fails.
    std::string buffer(m.getModelSize(), '\0');
    EXPECT_EQ(m.writeToStream(&buffer[0]), static_cast<int>(buffer.size()));
    return buffer;
}

std::string matrixRecord(unsigned rows, unsigned cols, const std::vector<double>& values, bool narrow = false) {
    // Header of rows, columns and a zero word, then the values as doubles, or as floats when
    // narrow is set, which older file versions use.
    std::string s = le32(rows) + le32(cols) + le32(0);
    for (double v : values) s += narrow ? leFloat(static_cast<float>(v)) : leDouble(v);
    return s;
}

// One training row, one column.
GaussianProcessCatModel tinyModel() {
    GaussianProcessCatModel m("tiny", "class");
    m.setDescriptors({{"a", ""}});
    m.setModelCategories({"no", "yes"});
    m.setModelThresholds({0.5f});
    m.setTheta1(1.0f);
    m.setTheta2(0.0f);
    m.setTheta3(0.5f);
    m.setOrigDescs(40);
    // With one row and one column, the layout of every stored value can be written out by hand in
    // kTinySection.
    m.setScales(std::vector<double>{2.0});
    m.setDescMatrix(matrixOf({{1.0}}));
    m.setLambdaMatrix(EigenMatrix::Constant(1, 1, 0.5));
    m.setInvHMatrix(EigenMatrix::Constant(1, 1, 0.25));
    m.setVectordMatrix(EigenVector::Constant(1, 4.0));
    return m;
}

// Expected tail of the serialised model: theta1, theta2, theta3, the one scale, origDescs, then
// the descriptor, lambda, invH and d matrices in that order.
const std::string kTinySection = leFloat(1.0f) + leFloat(0.0f) + leFloat(0.5f) + leFloat(2.0f) + le32(40) +
                                 matrixRecord(1, 1, {1.0}) + matrixRecord(1, 1, {0.5}) + matrixRecord(1, 1, {0.25}) +
                                 matrixRecord(1, 1, {4.0});

}  // namespace

TEST(GaussianProcessCatModel, ProbabilityMatchesIndependentComputation) {
    const Laplace fit;
    GaussianProcessCatModel m = fittedModel(fit);
    for (const auto& x : kInputs) {
        const double p = fit.probability(widen(x));
        // The second score is the probability of the second category; the first is its complement,
        // computed in float.
        const Result r = m(x);
        ASSERT_EQ(r.second.size(), 2u);
        EXPECT_EQ(r.second[0].first, "inactive");
        EXPECT_EQ(r.second[1].first, "active");
        // p is rounded to float; the rest is double arithmetic in another order.
        EXPECT_NEAR(r.second[1].second, p, 1e-7);
        EXPECT_EQ(r.second[0].second, 1.0f - r.second[1].second);
        // The chosen index is 1 when p reaches the single threshold 0.5, and 0 otherwise.
        EXPECT_EQ(r.first, p >= 0.5 ? 1u : 0u);
    }
    // The inputs cover both classes.
    EXPECT_EQ(m(kInputs[3]).first, 1u);
    EXPECT_EQ(m(kInputs[0]).first, 0u);
}

TEST(GaussianProcessCatModel, TwoVectorFormEqualsJoinedInput) {
    GaussianProcessCatModel m = fittedModel();
    // Splitting the input into an external part and a descriptor part must give the same result as
    // the joined vector.
    for (const auto& x : kInputs) EXPECT_EQ(m({x[0]}, {x[1], x[2]}), m(x));
}

TEST(GaussianProcessCatModel, LatentEdgeCases) {
    GaussianProcessCatModel m = fittedModel();
    // f = 0: p = 0.5 exactly, which chooses the second category.
    m.setVectordMatrix(EigenVector::Zero(6));
    const Result even = m(kInputs[0]);
    EXPECT_EQ(even.first, 1u);
    EXPECT_EQ(even.second[0].second, 0.5f);
    EXPECT_EQ(even.second[1].second, 0.5f);

    // A very large latent variance flattens p towards 0.5 whatever f is.
    m.setVectordMatrix(EigenVector::Constant(6, 50.0));
    m.setInvHMatrix(EigenMatrix::Identity(6, 6));
    m.setLambdaMatrix(EigenMatrix::Identity(6, 6) * -1e12);
    const Result flat = m(kInputs[0]);
    EXPECT_NEAR(flat.second[1].second, 0.5, 1e-3);
    EXPECT_GT(flat.second[1].second, 0.5f);

    // A negative variance makes p NaN, which chooses the second category.
    m.setLambdaMatrix(EigenMatrix::Identity(6, 6) * 1e12);
    const Result nan = m(kInputs[0]);
    EXPECT_TRUE(std::isnan(nan.second[1].second));
    EXPECT_EQ(nan.first, 1u);

    // More than two categories: still two scores.
    m = fittedModel();
    m.setModelCategories({"a", "b", "c"});
    EXPECT_EQ(m(kInputs[0]).second.size(), 2u);
    // Fewer than two categories: the model cannot predict.
    m.setModelCategories({"a"});
    // A single category leaves no second score to report, so prediction throws.
    EXPECT_THROW(m(kInputs[0]), std::logic_error);
}

TEST(GaussianProcessCatModel, WrongInputLength) {
    GaussianProcessCatModel m = fittedModel();
    m.setModelCategories({"a", "b", "c"});
    // On a length mismatch, the model returns category 0 with score 1 and every other category 0,
    // and prints the two sizes.
    const Result expected(0u, {{"a", 1.0f}, {"b", 0.0f}, {"c", 0.0f}});
    testing::internal::CaptureStdout();
    EXPECT_EQ(m({1.0f, 2.0f}), expected);
    EXPECT_EQ(m({1.0f, 2.0f}, {3.0f, 4.0f}), expected);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Error: DS=2   but DMcols=3\nError: DS=4   but DMcols=3\n");

    std::vector<float> contributions = {7.0f};
    testing::internal::CaptureStdout();
    // runGlowing rejects the wrong length silently: nothing is printed and the contributions
    // vector keeps its old contents.
    EXPECT_EQ(m.runGlowing({1.0f}, {{1.0f}}, contributions), expected);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(contributions, std::vector<float>{7.0f});
}

TEST(GaussianProcessCatModel, RunGlowingFollowsTheGradientOfTheProbability) {
    const Laplace fit;
    GaussianProcessCatModel m = fittedModel(fit);
    // The fitted invH lambda is symmetric; a skewed lambda makes M k and M' k
    // differ, so that both terms of the variance derivative are checked.
    Eigen::MatrixXd skew(6, 6);
    for (int i = 0; i < 6; ++i)
        for (int j = 0; j < 6; ++j) skew(i, j) = 0.02 * (i - 2 * j) + (i == j ? 0.05 : 0.0);
    m.setLambdaMatrix(m.getLambdaMatrix() + skew);
    // Rows match the three input columns and columns match the atoms; each atom's contribution is
    // the sum over columns of dp/dx_j times weights[j][atom].
    const std::vector<std::vector<float>> weights = {{1.0f, 0.0f, 0.5f}, {0.0f, 1.0f, 0.5f}, {0.25f, 0.0f, -2.0f}};
    const Eigen::MatrixXd M = m.getInvHMatrix() * m.getLambdaMatrix();
    ASSERT_GT((M - M.transpose()).norm(), 0.1);
    // p from the model's arrays, in double.
    auto probability = [&](const std::vector<double>& x) {
        const Eigen::VectorXd k = fit.kernelVector(x);
        const double f = k.dot(m.getInvHMatrix() * m.getVectordMatrix());
        const double v = fit.theta1 + fit.theta2 - 2.0 * k.dot(M * k);
        return 1.0 / (1.0 + std::exp(-f / std::sqrt(1.0 + kPi * v / 8.0)));
    };
    for (const auto& x : kInputs) {
        std::vector<float> contributions;
        // runGlowing must return the same prediction as the plain call, as well as filling the
        // contributions.
        EXPECT_EQ(m.runGlowing(x, weights, contributions), m(x));
        ASSERT_EQ(contributions.size(), 3u);
        // Central differences of the double-precision probability (step 1e-5,
        // truncation error near 1e-10), and the derivative formula evaluated
        // directly with M = invH lambda. The model rounds p and the sums to
        // float (relative error near 1e-7), so 1e-6 is a safe bound; a wrong
        // term of the variance derivative would be off by far more.
        std::vector<double> numeric(3), direct(3);
        const Eigen::VectorXd k = fit.kernelVector(widen(x));
        const double f = k.dot(m.getInvHMatrix() * m.getVectordMatrix());
        const double v = fit.theta1 + fit.theta2 - 2.0 * k.dot(M * k);
        const double kappa = 1.0 / std::sqrt(v * kPi * 0.125 + 1.0);
        const double p = 1.0 / (std::exp(-kappa * f) + 1.0);
        for (int j = 0; j < 3; ++j) {
            std::vector<double> up = widen(x), down = widen(x);
            up[j] += 1e-5;
            down[j] -= 1e-5;
            numeric[j] = (probability(up) - probability(down)) / 2e-5;
            Eigen::VectorXd dk(6);
            for (int i = 0; i < 6; ++i)
                dk[i] = (k[i] - fit.theta2) * (fit.x[i][j] - x[j]) / (fit.scales[j] * (double)fit.scales[j]);
            const double df = dk.dot(m.getInvHMatrix() * m.getVectordMatrix());
            // Differentiating v = theta1 + theta2 - 2 k'M k gives two terms, dk'M k and k'M dk;
            // they differ only when M is not symmetric.
            const double dv = -2.0 * (dk.dot(M * k) + k.dot(M * dk));
            // d/dv of (1 + pi v / 8)^-1/2 is -(pi/16)(1 + pi v / 8)^-3/2.
            const double kappaSlope = -kPi / 16.0 * std::pow(1.0 + kPi * v / 8.0, -1.5);
            // Chain rule through the logistic: dp = p (1 - p) d(kappa f) = p (1 - p)(kappa df + f
            // dkappa).
            direct[j] = p * (1.0 - p) * (kappa * df + f * kappaSlope * dv);
        }
        for (std::size_t a = 0; a < 3; ++a) {
            double fromNumeric = 0, fromDirect = 0;
            for (int j = 0; j < 3; ++j) {
                fromNumeric += numeric[j] * weights[j][a];
                fromDirect += direct[j] * weights[j][a];
            }
            EXPECT_NEAR(contributions[a], fromNumeric, 1e-6) << "atom " << a;
            EXPECT_NEAR(contributions[a], fromDirect, 1e-6) << "atom " << a;
        }
    }
    // Malformed weights are refused before anything is written.
    std::vector<float> contributions = {3.0f};
    // Three malformed cases follow: no rows, rows of unequal length, and more rows than the three
    // input columns.
    EXPECT_THROW(m.runGlowing(kInputs[0], {}, contributions), std::invalid_argument);
    EXPECT_THROW(m.runGlowing(kInputs[0], {{1}, {1, 2}}, contributions), std::invalid_argument);
    EXPECT_THROW(m.runGlowing(kInputs[0], {{1}, {1}, {1}, {1}}, contributions), std::invalid_argument);
    EXPECT_EQ(contributions, std::vector<float>{3.0f});
}

TEST(GaussianProcessCatModel, HtmlDescription) {
    GaussianProcessCatModel m = fittedModel();
    m.setScales(std::vector<float>{0.5f, 1.25f, 3.0f});
    m.setTheta1(1.5f);
    m.setTheta2(0.25f);
    m.setTheta3(0.125f);
    // Right-aligns a value in a field of ten characters, as the report prints numbers.
    auto cell = [](const std::string& v) { return std::string(10 - v.size(), ' ') + v; };
    const std::string scales =
        "<p>Theta1: " + cell("1.5") + "</p><p>Theta2: " + cell("0.25") + "</p><p>Theta3: " + cell("0.125") +
        "</p><table width=100%><tr><th width=70% align=left>External Descriptor</th>"
        "<th width=30% align=left>Length scale</th></tr>"
        "<tr><td width=70%>ext</td><td width=30%>" + cell("0.5") + "</td></tr></table><p>"
        "<table width=100%><tr><th width=70% align=left>Descriptor</th>"
        "<th width=30% align=left>Length scale</th></tr>"
        "<tr><td width=70%>a</td><td width=30%>" + cell("1.25") + "</td></tr>"
        "<tr><td width=70%>b</td><td width=30%>" + cell("3") + "</td></tr></table>";
    const std::string confusion =
        "<p><h4>Confusion matrices</h4></p><p></p><p><h4>Training set</h4></p><p></p>"
        "<p><h4>Validation set</h4></p><p></p>";
    // Two categories, not classified: the first and the last item only.
    EXPECT_EQ(m.getDescriptionHTML(), scales +
                                          "<p>Data was classified into 2 classes</p><ul>"
                                          "<li>Y &lt;= 0.5, class inactive</li><li>0.5&lt; Y, class active</li>"
                                          "</ul><p></p>" + confusion);

    m.setModelCategories({"low", "mid", "high"});
    m.setModelThresholds({0.5f, 1.123456789f});
    // Thresholds print with six decimal places here, so 1.123456789 appears as 1.123457.
    EXPECT_NE(m.getDescriptionHTML().find("<p>Data was classified into 3 classes</p><ul>"
                                          "<li>Y &lt;= 0.5, class low</li><li>0.5&lt; Y &lt;= 1.123457, class mid</li>"
                                          "<li>1.123457&lt; Y, class high</li></ul><p></p>"),
              std::string::npos);
    m.setClassified(true);
    // A classified model lists the class names without thresholds.
    EXPECT_NE(m.getDescriptionHTML().find("<p>Data was classified into 3 classes</p><ul><li>class low</li>"
                                          "<li>class mid</li><li>class high</li></ul><p></p>"),
              std::string::npos);

    // The test set appears only when its confusion matrix has rows.
    Matrix counts(3, 3);
    counts.fill(1.0);
    m.setTrainingConfusionMatrix(counts);
    EXPECT_NE(m.getDescriptionHTML().find("<p><h4>Training set</h4></p><table width=500>"), std::string::npos);
    EXPECT_EQ(m.getDescriptionHTML().find("Test set"), std::string::npos);
    m.setTestConfusionMatrix(counts);
    EXPECT_NE(m.getDescriptionHTML().find("<p><h4>Test set</h4></p><table width=500>"), std::string::npos);

    // GPOPT adds the normalised scales; GPNEST does not here.
    m.setModelName("GPNEST");
    EXPECT_EQ(m.getDescriptionHTML().find("Normalised scale"), std::string::npos);
    // A model name containing GPOPT anywhere adds the normalised-scale column; origDescs is set so
    // that getNormScales gives a nonzero value.
    m.setModelName("myGPOPT");
    m.setOrigDescs(100);
    const std::vector<float> norm = m.getNormScales();
    std::ostringstream row;
    row.precision(7);
    // Built with the same seven-digit precision and width of ten that the report uses, so the
    // expected row matches byte for byte.
    row << "<tr><td width=40%>a</td><td width=30%>" << cell("1.25") << "</td><td width=30%>" << std::setw(10)
        << norm[1] << "</td></tr>";
    EXPECT_NE(m.getDescriptionHTML().find(row.str()), std::string::npos);
    EXPECT_GT(norm[1], 0.0f);
}

TEST(GaussianProcessCatModel, SectionLayoutAndRoundTrips) {
    GaussianProcessCatModel tiny = tinyModel();
    const std::string file = fileBytes(tiny);
    ASSERT_GT(file.size(), kTinySection.size());
    // The model's section is the last part of the file, so only the tail is compared.
    EXPECT_EQ(file.substr(file.size() - kTinySection.size()), kTinySection);
    const std::string tinyStream = streamBytes(tiny);
    EXPECT_EQ(tinyStream.substr(tinyStream.size() - kTinySection.size()), kTinySection);

    GaussianProcessCatModel m = fittedModel();
    m.setOrigDescs(77);
    File f = fileWithBytes(fileBytes(m));
    GaussianProcessCatModel fromFile(f.get());
    std::string stream = streamBytes(m);
    GaussianProcessCatModel fromStream;
    // readFromStream returns the number of bytes consumed, which must be the whole buffer.
    EXPECT_EQ(fromStream.readFromStream(&stream[0], static_cast<int>(stream.size())),
              static_cast<int>(stream.size()));
    for (const GaussianProcessCatModel* back : {&fromFile, &fromStream}) {
        EXPECT_EQ(back->getTheta3(), 0.75f);
        EXPECT_EQ(back->getOrigDescs(), 77);
        EXPECT_EQ(back->getScales(), m.getScales());
        EXPECT_EQ(back->getModelCategories(), m.getModelCategories());
        for (const auto& x : kInputs) {
            EXPECT_EQ((*back)(x), m(x));
            std::vector<float> a, b;
            // The weights cover only two of the three columns and two atoms; the two models must
            // still agree exactly.
            back->runGlowing(x, {{1.0f, 2.0f}, {0.5f, 0.0f}}, a);
            m.runGlowing(x, {{1.0f, 2.0f}, {0.5f, 0.0f}}, b);
            EXPECT_EQ(a, b);
        }
    }
    // Writing the read-back model again must reproduce the original bytes.
    EXPECT_EQ(fileBytes(fromFile), fileBytes(m));
    GaussianProcessCatModel assigned;
    assigned = fromFile;
    EXPECT_EQ(assigned(kInputs[2]), m(kInputs[2]));
}

TEST(GaussianProcessCatModel, ReadsEveryFileVersion) {
    GaussianProcessCatModel m = tinyModel();
    const std::string current = fileBytes(m);
    // Everything before the model's own section, which stays the same across the versions tried
    // here.
    const std::string base = current.substr(0, current.size() - kTinySection.size());
    auto matrices = [](bool narrow) {
        return matrixRecord(1, 1, {1.0}, narrow) + matrixRecord(1, 1, {0.5}, narrow) +
               matrixRecord(1, 1, {0.25}, narrow) + matrixRecord(1, 1, {4.0}, narrow);
    };
    const std::string thetas = leFloat(1.0f) + leFloat(0.0f);
    struct Case {
        int version;
        std::string section;
        float theta3;
        int origDescs;
    };
    // Version 4 has no theta3 (read as 0) or origDescs (read as 10000) and stores float matrices.
    // Version 5 adds theta3, version 6 adds origDescs, and the current layout uses doubles.
    const std::vector<Case> cases = {
        {4, thetas + leFloat(2.0f) + matrices(true), 0.0f, 10000},
        {5, thetas + leFloat(0.5f) + leFloat(2.0f) + matrices(true), 0.5f, 10000},
        {6, thetas + leFloat(0.5f) + leFloat(2.0f) + le32(40) + matrices(true), 0.5f, 40},
        {9, kTinySection, 0.5f, 40},
    };
    // The tiny model's confusion matrices are empty, so the categorical section
    // reads the same in every version.
    for (const Case& c : cases) {
        SCOPED_TRACE("version " + std::to_string(c.version));
        // Bytes 4 to 8 hold the version; everything else before the section is kept.
        const std::string bytes = base.substr(0, 4) + le32(c.version) + base.substr(8) + c.section;
        File f = fileWithBytes(bytes);
        GaussianProcessCatModel back(f.get());
        // The reader must consume exactly the section of its version, no more and no less.
        EXPECT_EQ(std::ftell(f.get()), static_cast<long>(bytes.size()));
        EXPECT_EQ(back.getTheta1(), 1.0f);
        EXPECT_EQ(back.getTheta3(), c.theta3);
        EXPECT_EQ(back.getOrigDescs(), c.origDescs);
        EXPECT_EQ(back.getScales(), std::vector<float>{2.0f});
        // The tiny model's values are exact in float, so narrow and double matrices predict the
        // same.
        EXPECT_EQ(back({1.0f}), m({1.0f}));
    }
}

TEST(GaussianProcessCatModel, InconsistentArraysAreRefused) {
    GaussianProcessCatModel m = tinyModel();
    std::string bytes = fileBytes(m);
    // The last 20 bytes are the 1 x 1 d record (12 header bytes and one double); a 1 x 2 record
    // there disagrees with the single training row.
    bytes = bytes.substr(0, bytes.size() - 20) + matrixRecord(1, 2, {4.0, 5.0});
    File f = fileWithBytes(bytes);
    EXPECT_THROW(GaussianProcessCatModel back(f.get()), std::logic_error);

    // invH then has two rows for one training row, so both prediction and writing refuse the
    // model.
    m.setInvHMatrix(EigenMatrix::Identity(2, 2));
    EXPECT_THROW(m({1.0f}), std::logic_error);
    File out(std::tmpfile());
    EXPECT_THROW(m.writeToFile(out.get()), std::logic_error);
    // The check happens before any byte is written, so the file position stays at 0.
    EXPECT_EQ(std::ftell(out.get()), 0);
}

TEST(GaussianProcessCatModel, DamagedInputsAreRefused) {
    Laplace fit;
    // Two training rows keep the byte string short, which limits how many prefixes and flipped
    // bytes must be tried.
    fit.x.resize(2);
    fit.fHat.resize(2);
    GaussianProcessCatModel m = fittedModel(fit);
    expectEveryFilePrefixRefused(fileBytes(m), [](std::FILE* f) { GaussianProcessCatModel back(f); });
    const std::string stream = streamBytes(m);
    expectEveryStreamPrefixRefused(stream, [](char* buffer, int length) {
        GaussianProcessCatModel back;
        back.readFromStream(buffer, length);
    });
    expectFlippedBytesHandled(stream, [](char* buffer, int length) {
        GaussianProcessCatModel back;
        back.readFromStream(buffer, length);
    });
}
