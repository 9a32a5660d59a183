/*
 * Keeps the squared-exponential kernel's parameters and training table, and trades all of it
 * between two objects for the models' copy-and-swap. setDescMatrix keeps the given table together
 * with a column-ordered double copy of it, and getNormScales passes the scales, that table and the
 * pool size to the shared scale normalisation.
 */
#include "models/gaussian_process/SquaredExponentialKernel.h"

#include "model/Model.h"
#include "models/gaussian_process/GaussianProcessKernel.h"

void SquaredExponentialKernel::setScales(const std::vector<double>& values) {
    scales.assign(values.size(), 0.0f);
    for (std::size_t j = 0; j < values.size(); ++j) scales[j] = static_cast<float>(values[j]);
}

void SquaredExponentialKernel::setDescMatrix(const Matrix& matrix) {
    // The column copy is built before either member is assigned, so a failing copy leaves both
    // descMatrix and descColumns as they were.
    Eigen::MatrixXd columns(matrix.rows(), matrix.cols());
    Model::copy(columns, matrix);
    descMatrix = matrix;
    descColumns = std::move(columns);
}

std::vector<float> SquaredExponentialKernel::getNormScales() const {
    return qsm::gp::normalisedScales(scales, descMatrix, origDescs);
}

void SquaredExponentialKernel::swapKernel(SquaredExponentialKernel& other) noexcept {
    using std::swap;
    swap(theta1, other.theta1);
    swap(theta2, other.theta2);
    swap(theta3, other.theta3);
    swap(scales, other.scales);
    swap(origDescs, other.origDescs);
    swap(descMatrix, other.descMatrix);
    swap(descColumns, other.descColumns);
}
