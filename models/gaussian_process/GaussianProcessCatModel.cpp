#include "models/gaussian_process/GaussianProcessCatModel.h"

#include <boost/math/policies/policy.hpp>
#include <boost/math/special_functions/powm1.hpp>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <limits>
#include <sstream>
#include <stdexcept>

#include "encoding/Reader.h"
#include "encoding/Writer.h"

using qsm::Reader;
using qsm::Writer;
using qsm::gp::InputColumns;

namespace {

const double kPi = 3.141592653589793;
// -pi / 16: the factor of the derivative of kappa with respect to v.
const double kMinusPiOver16 = -0.19634954084936207;

// Outside its domain powm1 gives NaN (or infinity at the pole) instead of
// throwing: a negative latent variance already makes kappa and p NaN.
typedef boost::math::policies::policy<
    boost::math::policies::domain_error<boost::math::policies::ignore_error>,
    boost::math::policies::pole_error<boost::math::policies::ignore_error>,
    boost::math::policies::overflow_error<boost::math::policies::ignore_error>,
    boost::math::policies::evaluation_error<boost::math::policies::ignore_error>>
    QuietPolicy;

// Columns of an n x n matrix taken together when one pass forms two products:
// 32 columns of a few thousand rows stay in the processor's cache between them.
const Eigen::Index kBlockColumns = 32;

}  // namespace

GaussianProcessCatModel::GaussianProcessCatModel() { modelMethod = METHOD_GAUSSIAN_PROCESS_CAT; }

GaussianProcessCatModel::GaussianProcessCatModel(const std::string& name, const std::string& header)
    : GaussianProcessCatModel() {
    modelName = name;
    modelHeader = header;
}

GaussianProcessCatModel::GaussianProcessCatModel(std::FILE* file) : ModelEntryPoints(file) { readFileSection(file); }

GaussianProcessCatModel::GaussianProcessCatModel(const GaussianProcessCatModel& other) = default;

// Copy first (the only step that can fail), swap, and let the copy release
// what this model held.
GaussianProcessCatModel& GaussianProcessCatModel::operator=(const GaussianProcessCatModel& other) {
    if (this == &other) return *this;
    GaussianProcessCatModel copy(other);
    swap(copy);
    return *this;
}

void GaussianProcessCatModel::swap(GaussianProcessCatModel& other) noexcept {
    using std::swap;
    CatModel::swap(other);
    swapKernel(other);
    swap(lambdaMatrix, other.lambdaMatrix);
    swap(invHMatrix, other.invHMatrix);
    swap(dVector, other.dVector);
    swap(invHTimesD, other.invHTimesD);
    batchPlan.swap(other.batchPlan);
}

GaussianProcessCatModel::~GaussianProcessCatModel() = default;

void GaussianProcessCatModel::setLambdaMatrix(const EigenMatrix& matrix) {
    lambdaMatrix = matrix;
    batchPlan.reset();
}

void GaussianProcessCatModel::setInvHMatrix(const EigenMatrix& matrix) {
    invHMatrix = matrix;
    batchPlan.reset();
    updateInvHTimesD();
}

void GaussianProcessCatModel::setVectordMatrix(const EigenVector& vector) {
    dVector = vector;
    updateInvHTimesD();
}

// The batch plan holds invH d as well as the factor of invH L.
void GaussianProcessCatModel::updateInvHTimesD() {
    batchPlan.reset();
    if (invHMatrix.cols() == dVector.size()) invHTimesD.noalias() = invHMatrix * dVector;
}

void GaussianProcessCatModel::checkConsistent() const {
    if (categories.size() < 2)
        throw std::logic_error("Gaussian process classification needs two categories; the model has " +
                               std::to_string(categories.size()));
    const Eigen::Index n = descColumns.rows();
    const std::size_t d = static_cast<std::size_t>(descColumns.cols());
    if (scales.size() != d || lambdaMatrix.rows() != n || lambdaMatrix.cols() != n || invHMatrix.rows() != n ||
        invHMatrix.cols() != n || dVector.size() != n || invHTimesD.size() != n)
        throw std::logic_error("Gaussian process model is incomplete: " + std::to_string(n) +
                               " training rows of " + std::to_string(d) + " columns, " +
                               std::to_string(scales.size()) + " length scales, a " +
                               std::to_string(lambdaMatrix.rows()) + " x " + std::to_string(lambdaMatrix.cols()) +
                               " lambda matrix, a " + std::to_string(invHMatrix.rows()) + " x " +
                               std::to_string(invHMatrix.cols()) + " invH matrix and a d vector of " +
                               std::to_string(dVector.size()));
}

void GaussianProcessCatModel::kernel(const InputColumns& x, double* k) const {
    const Eigen::Index n = descColumns.rows();
    qsm::gp::scaledDistances(descColumns, scales, x, k);
    for (Eigen::Index i = 0; i < n; ++i)
        k[i] = static_cast<double>(theta1) * std::exp(-0.5 * k[i]) + static_cast<double>(theta2);
}

void GaussianProcessCatModel::probability(double q, Latent& out) const {
    out.v = static_cast<double>(theta1) + static_cast<double>(theta2) - 2.0 * q;
    out.kappa = 1.0 / std::sqrt(out.v * kPi * 0.125 + 1.0);
    out.p = static_cast<float>(1.0 / (std::exp(-out.kappa * out.f) + 1.0));
}

void GaussianProcessCatModel::latent(const std::vector<float>& x, Latent& out, EigenVector* lambdaK) const {
    checkConsistent();
    const Eigen::Index n = descColumns.rows();
    out.k.resize(n);
    kernel(InputColumns(x), out.k.data());
    // k' invH first; it serves the mean and the variance.
    out.r.noalias() = invHMatrix.transpose() * out.k;
    out.f = out.r.dot(dVector);
    lambdaPass(out, lambdaK);
    probability(out.s.dot(out.k), out);
}

void GaussianProcessCatModel::predictBatch(const RowBlock& block, std::int32_t* chosen, float* scores,
                                           DomainResult* domain) const {
    checkBlock(block);
    // Rows of another length than the training table get the default result
    // (and its message), as single rows do.
    if (block.columns != descMatrix.cols()) {
        CatModel::predictBatch(block, chosen, scores, domain);
        return;
    }
    if (block.rows == 0) return;
    checkConsistent();
    const Eigen::Index n = descColumns.rows();
    const std::size_t categoryCount = categories.size();
    // q = k' invH L k is the quadratic form of P = invH L; the plan holds the
    // factor of P's symmetric part (or P itself) and invH d for the latent means.
    // Every product runs in the library's own fixed order (see
    // GaussianProcessProducts.h), P included, so a row's result does not depend
    // on the block, the thread or the processor.
    const qsm::gp::ProductPath path = qsm::gp::fastestProductPath();
    const std::shared_ptr<const qsm::gp::PackedColumns> plan = batchPlan.get([this, path] {
        const EigenMatrix product = qsm::gp::fixedOrderProduct(invHMatrix, lambdaMatrix, path);
        return qsm::gp::quadraticFormPlan(product, invHTimesD, path);
    });
    qsm::gp::KernelLanes k;
    std::vector<double> q, f;
    Latent state;
    for (std::size_t first = 0; first < block.rows; first += qsm::gp::kBatchRows) {
        const std::size_t count = std::min(qsm::gp::kBatchRows, block.rows - first);
        qsm::gp::kernelLanes(block.data + first * block.stride, count, block.stride, block.columns,
                             static_cast<std::size_t>(n), k,
                             [this](const InputColumns& x, double* column) { kernel(x, column); });
        qsm::gp::applyPlan(*plan, k, path, q, f);
        for (std::size_t i = 0; i < count; ++i) {
            const std::size_t row = first + i;
            state.f = f[i];
            probability(q[i], state);
            const Result result = resultFor(state.p);
            chosen[row] = static_cast<std::int32_t>(result.first);
            float* rowScores = scores + row * categoryCount;
            for (std::size_t j = 0; j < categoryCount; ++j)
                rowScores[j] = j < result.second.size() ? result.second[j].second
                                                        : std::numeric_limits<float>::quiet_NaN();
            if (domain != nullptr) domain[row] = DomainResult{};
        }
    }
}

// s = lambda' r; when `lambdaK` is given, the same pass also forms lambda k for
// the contributions. Lambda is taken a block of columns at a time so that each
// block, once read, serves both products from the cache. Predictions and
// contributions share this code, so runGlowing returns exactly the prediction.
void GaussianProcessCatModel::lambdaPass(Latent& state, EigenVector* lambdaK) const {
    const Eigen::Index n = lambdaMatrix.cols();
    state.s.resize(n);
    if (lambdaK) lambdaK->setZero(n);
    for (Eigen::Index c = 0; c < n; c += kBlockColumns) {
        const Eigen::Index width = std::min(kBlockColumns, n - c);
        const auto block = lambdaMatrix.middleCols(c, width);
        state.s.segment(c, width).noalias() = block.transpose() * state.r;
        if (lambdaK) lambdaK->noalias() += block * state.k.segment(c, width);
    }
}

GaussianProcessCatModel::Result GaussianProcessCatModel::resultFor(float p) const {
    Result result;
    // A NaN probability chooses the second category, as p >= 0.5 does.
    result.first = p < 0.5f ? 0u : 1u;
    result.second = {{categories[0], 1.0f - p}, {categories[1], p}};
    return result;
}

GaussianProcessCatModel::Result GaussianProcessCatModel::defaultResult() const {
    Result result;
    result.first = 0;
    for (std::size_t c = 0; c < categories.size(); ++c)
        result.second.emplace_back(categories[c], c == 0 ? 1.0f : 0.0f);
    return result;
}

GaussianProcessCatModel::Result GaussianProcessCatModel::operator()(const std::vector<float>& x) const {
    if (x.size() != descMatrix.cols()) {
        std::cout << "Error: DS=" << x.size() << "   but DMcols=" << descMatrix.cols() << std::endl;
        return defaultResult();
    }
    Latent state;
    latent(x, state);
    return resultFor(state.p);
}

GaussianProcessCatModel::Result GaussianProcessCatModel::operator()(const std::vector<float>& a,
                                                                   const std::vector<float>& b) const {
    std::vector<float> x;
    x.reserve(a.size() + b.size());
    x.insert(x.end(), a.begin(), a.end());
    x.insert(x.end(), b.begin(), b.end());
    return (*this)(x);
}

GaussianProcessCatModel::Result GaussianProcessCatModel::runGlowing(
    const std::vector<float>& x, const std::vector<std::vector<float>>& atomWeights,
    std::vector<float>& atomContributions) const {
    if (x.size() != descMatrix.cols()) return defaultResult();
    checkAtomWeights(atomWeights, 1, x.size());

    // With M = invH L, the derivative of k' M k along dk is dk' (M k + M' k):
    // M' k = L' invH' k is state.s and M k = invH (L k). The prediction's pass
    // over L also forms L k, and one more product forms invH (L k): three passes
    // over the n x n matrices plus O(n d) for all columns, instead of a
    // quadratic form per column. The mean's derivative uses the cached invH d.
    Latent state;
    EigenVector lambdaK;
    latent(x, state, &lambdaK);
    const Eigen::Index n = state.k.size();
    EigenVector mk(n);
    mk.noalias() = invHMatrix * lambdaK;
    const Eigen::ArrayXd w = mk.array() + state.s.array();  // M k + M' k
    const auto h = invHTimesD.array();

    const double p = state.p;
    const double kappaSlope =
        kMinusPiOver16 * (boost::math::powm1(1.0 + kPi * state.v / 8.0, -1.5, QuietPolicy()) + 1.0);
    const Eigen::ArrayXd slope = state.k.array() - static_cast<double>(theta2);
    Eigen::ArrayXd dk(n);
    std::vector<double> g(atomWeights.size());
    for (std::size_t j = 0; j < atomWeights.size(); ++j) {
        const double s = scales[j];
        const double s2 = s * s;
        // dk_i: derivative of k_i with respect to x_j.
        dk = slope * (descColumns.col(static_cast<Eigen::Index>(j)).array() - static_cast<double>(x[j])) / s2;
        const double df = (dk * h).sum();
        const double dv = -2.0 * (dk * w).sum();
        g[j] = p * (1.0 - p) * (state.kappa * df + state.f * kappaSlope * dv);
    }

    atomContributions.assign(atomWeights.front().size(), 0.0f);
    for (std::size_t a = 0; a < atomContributions.size(); ++a)
        for (std::size_t j = 0; j < atomWeights.size(); ++j)
            atomContributions[a] = atomWeights[j][a] * g[j] + atomContributions[a];
    return resultFor(state.p);
}

// Section (after the CatModel section):
//   theta1, theta2, theta3 (floats); d length scales (floats, no count: d is the
//   column count of the base section); origDescs (int32); descMatrix (n x d),
//   lambdaMatrix (n x n), invHMatrix (n x n), dVector (n x 1) as Matrix records.
// Files before version 5 lack theta3 (0), before version 6 origDescs (10000);
// streams always hold both.
void GaussianProcessCatModel::readSection(Reader& in) {
    const bool file = in.isFile();
    const std::int32_t version = modelVersion;
    theta1 = in.getFloat();
    theta2 = in.getFloat();
    theta3 = (!file || version > 4) ? in.getFloat() : 0.0f;
    const std::size_t d = getColumnCount();
    std::vector<float> readScales;
    in.appendFloats(readScales, d);
    if (!file || version > 5) origDescs = in.getInt32();

    Matrix descriptors;
    descriptors.readFrom(in, file, version);
    Matrix lambda;
    lambda.readFrom(in, file, version);
    Matrix invH;
    invH.readFrom(in, file, version);
    Matrix dMatrix;
    dMatrix.readFrom(in, file, version);
    // Predictions need every array to agree with the training table; data that
    // does not is refused here rather than read out of bounds later.
    const unsigned n = descriptors.rows();
    auto requireShape = [&in](const Matrix& m, unsigned rows, unsigned cols, const char* what) {
        if (m.rows() != rows || m.cols() != cols)
            in.corrupt(std::string(what) + " is " + std::to_string(m.rows()) + " x " + std::to_string(m.cols()) +
                       ", expected " + std::to_string(rows) + " x " + std::to_string(cols));
    };
    requireShape(descriptors, n, static_cast<unsigned>(d), "descriptor matrix");
    requireShape(lambda, n, n, "lambda matrix");
    requireShape(invH, n, n, "invH matrix");
    requireShape(dMatrix, n, 1, "d vector");

    scales = std::move(readScales);
    setDescMatrix(descriptors);
    lambdaMatrix.resize(n, n);
    Model::copy(lambdaMatrix, lambda);
    invHMatrix.resize(n, n);
    Model::copy(invHMatrix, invH);
    batchPlan.reset();
    dVector.resize(n);
    Model::copy(dVector, dMatrix);
    updateInvHTimesD();
}

namespace {

Matrix denseRecord(const EigenMatrix& source) {
    Matrix record(static_cast<unsigned>(source.rows()), static_cast<unsigned>(source.cols()), Matrix::General);
    Model::copy(record, source);
    return record;
}

}  // namespace

// The reader takes the number of scales from the descriptor lists and checks
// the arrays against each other; a model that would not read back is refused
// before anything is written.
void GaussianProcessCatModel::checkWritable() const {
    const std::size_t d = getColumnCount();
    const Matrix& desc = descMatrix;
    const Eigen::Index n = desc.rows();
    if (scales.size() != d || desc.cols() != d || lambdaMatrix.rows() != n ||
        lambdaMatrix.cols() != n || invHMatrix.rows() != n || invHMatrix.cols() != n ||
        dVector.size() != n)
        throw std::logic_error("Cannot write Gaussian process model: " + std::to_string(scales.size()) +
                               " length scales and a " + std::to_string(n) + " x " + std::to_string(desc.cols()) +
                               " descriptor matrix for " + std::to_string(d) +
                               " columns, or n x n matrices and d vector of other sizes");
}

void GaussianProcessCatModel::writeSection(Writer& out) const {
    out.putFloat(theta1);
    out.putFloat(theta2);
    out.putFloat(theta3);
    out.putFloats(scales.data(), scales.size());
    out.putInt32(origDescs);
    descMatrix.writeTo(out);
    denseRecord(lambdaMatrix).writeTo(out);
    denseRecord(invHMatrix).writeTo(out);
    denseRecord(dVector).writeTo(out);
}

const std::string GaussianProcessCatModel::getDescriptionHTML() const {
    std::ostringstream s;
    const bool normalised = modelName.find("GPOPT") != std::string::npos;
    const std::vector<float> norm = normalised ? getNormScales() : std::vector<float>();
    qsm::gp::writeScaleDescription(s, *this, theta1, theta2, theta3, scales, normalised ? &norm : nullptr);

    const std::size_t c = categories.size();
    s << "<p>Data was classified into " << c << " classes</p><ul>";
    if (classified || c < 2) {
        // A single category has no threshold to show: it is listed by name.
        for (const std::string& name : categories) s << "<li>class " << name << "</li>";
    } else {
        auto threshold = [this](std::size_t i) {
            std::ostringstream t;
            t.precision(7);
            if (i < thresholds.size()) t << thresholds[i];
            return t.str();
        };
        s << "<li>Y &lt;= " << threshold(0) << ", class " << categories[0] << "</li>";
        for (std::size_t i = 1; i + 1 < c; ++i)
            s << "<li>" << threshold(i - 1) << "&lt; Y &lt;= " << threshold(i) << ", class " << categories[i]
              << "</li>";
        s << "<li>" << threshold(c - 2) << "&lt; Y, class " << categories[c - 1] << "</li>";
    }
    s << "</ul>" << "<p></p>";

    s << "<p><h4>Confusion matrices</h4></p>" << "<p></p>";
    s << "<p><h4>Training set</h4></p>" << formatMatrix(trainingConfusionMatrix, categories) << "<p></p>";
    s << "<p><h4>Validation set</h4></p>" << formatMatrix(validationConfusionMatrix, categories) << "<p></p>";
    if (testConfusionMatrix.rows() >= 1)
        s << "<p><h4>Test set</h4></p>" << formatMatrix(testConfusionMatrix, categories);
    return s.str();
}
