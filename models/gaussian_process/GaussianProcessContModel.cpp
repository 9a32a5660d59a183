#include "models/gaussian_process/GaussianProcessContModel.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "encoding/Reader.h"
#include "encoding/Writer.h"

using qsm::Reader;
using qsm::Writer;
using qsm::gp::InputColumns;

GaussianProcessContModel::GaussianProcessContModel() { modelMethod = METHOD_GAUSSIAN_PROCESS; }

GaussianProcessContModel::GaussianProcessContModel(const std::string& name, const std::string& header)
    : GaussianProcessContModel() {
    modelName = name;
    modelHeader = header;
}

GaussianProcessContModel::GaussianProcessContModel(std::FILE* file) : ModelEntryPoints(file) { readFileSection(file); }

GaussianProcessContModel::GaussianProcessContModel(const GaussianProcessContModel& other)
    : ModelEntryPoints(other),
      SquaredExponentialKernel(other),
      scaleFactor(other.scaleFactor),
      shiftAmount(other.shiftAmount),
      invCovMatrix(other.invCovMatrix),
      yVector(other.yVector),
      alphaVector(other.alphaVector),
      batchPlan(other.batchPlan) {
    hotellingsData = cloneHOTI(other.hotellingsData);
}

// Copy first (the only step that can fail), swap, and let the copy release
// what this model held.
GaussianProcessContModel& GaussianProcessContModel::operator=(const GaussianProcessContModel& other) {
    if (this == &other) return *this;
    GaussianProcessContModel copy(other);
    swap(copy);
    return *this;
}

void GaussianProcessContModel::swap(GaussianProcessContModel& other) noexcept {
    using std::swap;
    ContModel::swap(other);
    swapKernel(other);
    swap(scaleFactor, other.scaleFactor);
    swap(shiftAmount, other.shiftAmount);
    swap(invCovMatrix, other.invCovMatrix);
    swap(yVector, other.yVector);
    swap(alphaVector, other.alphaVector);
    batchPlan.swap(other.batchPlan);
}

GaussianProcessContModel::~GaussianProcessContModel() {
    freeHOTI(hotellingsData);
    hotellingsData = nullptr;
}

void GaussianProcessContModel::setInvCovMatrix(const Matrix& matrix) {
    EigenMatrix copy(matrix.rows(), matrix.cols());
    Model::copy(copy, matrix);
    invCovMatrix = std::move(copy);
    batchPlan.reset();
    updateAlpha();
}

void GaussianProcessContModel::setInvCovMatrix(const EigenMatrix& matrix) {
    invCovMatrix = matrix;
    batchPlan.reset();
    updateAlpha();
}

void GaussianProcessContModel::setYMatrix(const Matrix& matrix) {
    EigenVector copy(matrix.rows());
    Model::copy(copy, matrix);
    yVector = std::move(copy);
    updateAlpha();
}

void GaussianProcessContModel::setYMatrix(const EigenVector& vector) {
    yVector = vector;
    updateAlpha();
}

// The batch plan holds alphaVector as well as the factor of invCovMatrix.
void GaussianProcessContModel::updateAlpha() {
    batchPlan.reset();
    if (invCovMatrix.cols() == yVector.size()) alphaVector.noalias() = invCovMatrix * yVector;
}

void GaussianProcessContModel::checkConsistent() const {
    const Eigen::Index n = descColumns.rows();
    const std::size_t d = static_cast<std::size_t>(descColumns.cols());
    if (scales.size() != d || invCovMatrix.rows() != n || invCovMatrix.cols() != n || yVector.size() != n ||
        alphaVector.size() != n)
        throw std::logic_error("Gaussian process model is incomplete: " + std::to_string(n) +
                               " training rows of " + std::to_string(d) + " columns, " +
                               std::to_string(scales.size()) + " length scales, a " +
                               std::to_string(invCovMatrix.rows()) + " x " + std::to_string(invCovMatrix.cols()) +
                               " inverse covariance and " + std::to_string(yVector.size()) + " targets");
}

void GaussianProcessContModel::kernel(const InputColumns& x, double* k) const {
    const Eigen::Index n = descColumns.rows();
    Eigen::VectorXf sums(n);
    qsm::gp::scaledDistances(descColumns, scales, x, sums.data());
    for (Eigen::Index i = 0; i < n; ++i) {
        const float exponent = -0.5f * sums[i];
        const float e = static_cast<float>(std::exp(static_cast<double>(exponent)));
        const float ki = theta1 * e + theta2;
        k[i] = ki;
    }
}

std::pair<float, float> GaussianProcessContModel::posterior(double kAlpha, double q) const {
    const double mean = kAlpha * scaleFactor / 10.0 + shiftAmount;
    // theta1 + theta2 is the kernel of an input with itself, rounded as k is.
    const float prior = theta1 + theta2;
    const double deviation = std::sqrt(prior - q) * scaleFactor / 10.0;
    return {static_cast<float>(mean), static_cast<float>(deviation)};
}

std::pair<float, float> GaussianProcessContModel::predict(const InputColumns& x, EigenVector& k) const {
    checkConsistent();
    const Eigen::Index n = descColumns.rows();
    k.resize(n);
    kernel(x, k.data());
    EigenVector covK(n);
    covK.noalias() = invCovMatrix * k;
    return posterior(k.dot(alphaVector), k.dot(covK));
}

// The variances need k' invCov k for every row. With invCov's symmetric part
// S = L L' (its quadratic form is invCov's, whatever the two triangles hold)
// that is the squared norm of L' k: half the work of invCov k. The products run
// in the library's own fixed order (see GaussianProcessProducts.h), so a row's
// result is the same in any block, on any thread and on any processor. An
// inverse covariance whose symmetric part is not positive definite takes the
// full product.
void GaussianProcessContModel::predictBatch(const RowBlock& block, float* values, float* uncertainties,
                                            DomainResult* domain) const {
    checkBlock(block);
    // Rows of another length than the training table get (0, 0), as single rows do.
    if (block.columns != descMatrix.cols()) {
        ContModel::predictBatch(block, values, uncertainties, domain);
        return;
    }
    if (block.rows == 0) return;
    checkConsistent();
    const std::size_t n = static_cast<std::size_t>(descColumns.rows());
    const qsm::gp::ProductPath path = qsm::gp::fastestProductPath();
    const std::shared_ptr<const qsm::gp::PackedColumns> plan =
        batchPlan.get([this, path] { return qsm::gp::quadraticFormPlan(invCovMatrix, alphaVector, path); });
    qsm::gp::KernelLanes k;
    std::vector<double> q, kAlpha;
    for (std::size_t first = 0; first < block.rows; first += qsm::gp::kBatchRows) {
        const std::size_t count = std::min(qsm::gp::kBatchRows, block.rows - first);
        qsm::gp::kernelLanes(block.data + first * block.stride, count, block.stride, block.columns, n, k,
                             [this](const InputColumns& x, double* column) { kernel(x, column); });
        qsm::gp::applyPlan(*plan, k, path, q, kAlpha);
        for (std::size_t s = 0; s < count; ++s) {
            const std::pair<float, float> p = posterior(kAlpha[s], q[s]);
            values[first + s] = p.first;
            uncertainties[first + s] = p.second;
            if (domain != nullptr) domain[first + s] = DomainResult{};
        }
    }
}

std::pair<float, float> GaussianProcessContModel::operator()(const std::vector<float>& x) const {
    if (x.size() != descMatrix.cols()) return {0.0f, 0.0f};
    EigenVector k;
    return predict(InputColumns(x), k);
}

std::pair<float, float> GaussianProcessContModel::operator()(const std::vector<float>& a,
                                                             const std::vector<float>& b) const {
    if (a.size() + b.size() != descMatrix.cols()) return {0.0f, 0.0f};
    EigenVector k;
    return predict(InputColumns(a, b), k);
}

std::pair<float, float> GaussianProcessContModel::runGlowing(const std::vector<float>& x,
                                                             const std::vector<std::vector<float>>& atomWeights,
                                                             std::vector<float>& atomContributions) const {
    if (x.size() != descMatrix.cols()) return {0.0f, 0.0f};
    checkAtomWeights(atomWeights, 1, x.size());
    EigenVector k;
    const std::pair<float, float> result = predict(InputColumns(x), k);

    // g_j = sum_i G(j, i) alpha_i with G(j, i) = (X_ij - x_j) (theta2 - k_i) / s_j^2;
    // -g_j is the derivative of the unscaled mean with respect to x_j. Only the
    // columns that carry atom weights are needed.
    const Eigen::ArrayXd slope = static_cast<double>(theta2) - k.array();
    std::vector<double> g(atomWeights.size());
    for (std::size_t j = 0; j < atomWeights.size(); ++j) {
        const double s = scales[j];
        const double s2 = s * s;
        const auto column = descColumns.col(static_cast<Eigen::Index>(j)).array();
        g[j] = ((column - static_cast<double>(x[j])) * slope / s2 * alphaVector.array()).sum();
    }

    atomContributions.assign(atomWeights.front().size(), 0.0f);
    for (std::size_t j = 0; j < atomWeights.size(); ++j)
        for (std::size_t a = 0; a < atomWeights[j].size(); ++a)
            atomContributions[a] = -g[j] * atomWeights[j][a] + atomContributions[a];
    const double factor = scaleFactor / 10.0;
    for (float& contribution : atomContributions) contribution = static_cast<float>(contribution * factor);
    return result;
}

namespace {

Matrix denseRecord(const EigenMatrix& source) {
    Matrix record(static_cast<unsigned>(source.rows()), static_cast<unsigned>(source.cols()), Matrix::General);
    Model::copy(record, source);
    return record;
}

void requireShape(const Reader& in, const Matrix& m, unsigned rows, unsigned cols, const char* what) {
    if (m.rows() != rows || m.cols() != cols)
        in.corrupt(std::string(what) + " is " + std::to_string(m.rows()) + " x " + std::to_string(m.cols()) +
                   ", expected " + std::to_string(rows) + " x " + std::to_string(cols));
}

struct HOTIDeleter {
    void operator()(HOTI* record) const { freeHOTI(record); }
};

}  // namespace

// Section (after the ContModel section):
//   theta1, theta2, theta3, scaleFactor, shiftAmount (floats); d length scales
//   (floats, no count: d is the column count of the base section); origDescs
//   (int32); invCovMatrix (n x n), descMatrix (n x d), yVector (n x 1) as Matrix
//   records; in version-4 files only, Hotelling 95% and 99% coefficients,
//   dimension and record.
// Older files lack fields: theta3 before version 5 (0), origDescs before
// version 6 (10000), scaleFactor and shiftAmount before version 8 (10, 0).
// Streams always hold theta3 and origDescs; scaleFactor and shiftAmount from
// version 8 on; never the Hotelling block.
void GaussianProcessContModel::readSection(Reader& in) {
    const bool file = in.isFile();
    const std::int32_t version = modelVersion;
    theta1 = in.getFloat();
    theta2 = in.getFloat();
    theta3 = (!file || version > 4) ? in.getFloat() : 0.0f;
    if (version >= 8) {
        scaleFactor = in.getFloat();
        shiftAmount = in.getFloat();
    }
    const std::size_t d = getColumnCount();
    std::vector<float> readScales;
    in.appendFloats(readScales, d);
    if (!file || version > 5) origDescs = in.getInt32();

    Matrix invCov;
    invCov.readFrom(in, file, version);
    Matrix descriptors;
    descriptors.readFrom(in, file, version);
    Matrix targets;
    targets.readFrom(in, file, version);
    // Predictions need every array to agree with the training table; data that
    // does not is refused here rather than read out of bounds later.
    const unsigned n = descriptors.rows();
    requireShape(in, descriptors, n, static_cast<unsigned>(d), "descriptor matrix");
    requireShape(in, invCov, n, n, "inverse covariance matrix");
    requireShape(in, targets, n, 1, "target matrix");

    std::unique_ptr<HOTI, HOTIDeleter> record;
    const bool hotellingsBlock = file && version == 4;
    if (hotellingsBlock) {
        hotellings95Coeff = in.getFloat();
        hotellings99Coeff = in.getFloat();
        record.reset(readHOTIWithDimension(in));
    }

    scales = std::move(readScales);
    setDescMatrix(descriptors);
    invCovMatrix.resize(n, n);
    Model::copy(invCovMatrix, invCov);
    batchPlan.reset();
    yVector.resize(n);
    Model::copy(yVector, targets);
    alphaVector.noalias() = invCovMatrix * yVector;
    if (file) {
        freeHOTI(hotellingsData);
        hotellingsData = record.release();
    }
}

void GaussianProcessContModel::writeSection(Writer& out) const {
    out.putFloat(theta1);
    out.putFloat(theta2);
    out.putFloat(theta3);
    out.putFloat(scaleFactor);
    out.putFloat(shiftAmount);
    out.putFloats(scales.data(), scales.size());
    out.putInt32(origDescs);
    denseRecord(invCovMatrix).writeTo(out);
    descMatrix.writeTo(out);
    denseRecord(yVector).writeTo(out);
}

// The reader takes the number of scales from the descriptor lists and checks
// the matrices against each other; a model that would not read back is refused
// before anything is written.
void GaussianProcessContModel::checkWritable() const {
    const std::size_t d = getColumnCount();
    const Matrix& desc = descMatrix;
    const unsigned n = desc.rows();
    if (scales.size() != d || desc.cols() != d || invCovMatrix.rows() != n ||
        invCovMatrix.cols() != n || yVector.size() != n)
        throw std::logic_error("Cannot write Gaussian process model: " + std::to_string(scales.size()) +
                               " length scales and a " + std::to_string(n) + " x " + std::to_string(desc.cols()) +
                               " descriptor matrix for " + std::to_string(d) + " columns, a " +
                               std::to_string(invCovMatrix.rows()) + " x " +
                               std::to_string(invCovMatrix.cols()) + " inverse covariance and " +
                               std::to_string(yVector.size()) + " targets");
}

std::string GaussianProcessContModel::getAsString() {
    std::ostringstream s;
    s << ContModel::getAsString() << std::endl;
    s << "Theta 1: " << theta1 << std::endl;
    s << "Theta 2: " << theta2 << std::endl;
    s << "Theta 3: " << theta3 << std::endl;
    const std::size_t d = getColumnCount();
    s << "Descriptors & Scales used: (" << d << ")" << std::endl;
    for (std::size_t c = 0; c < d; ++c) {
        s << "   " << getColumnName(c) << " ";
        if (c < scales.size()) s << scales[c];
        s << std::endl;
    }
    return s.str();
}

const std::string GaussianProcessContModel::getDescriptionHTML() const {
    std::ostringstream s;
    const bool normalised =
        modelName.find("GPOPT") != std::string::npos || modelName.find("GPNEST") != std::string::npos;
    const std::vector<float> norm = normalised ? getNormScales() : std::vector<float>();
    qsm::gp::writeScaleDescription(s, *this, theta1, theta2, theta3, scales, normalised ? &norm : nullptr);
    return s.str();
}
