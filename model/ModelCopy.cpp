// Copies between the library's Matrix and the dense Eigen arrays held by the
// Gaussian process models.

#include <Eigen/Core>

#include <stdexcept>
#include <type_traits>

#include "model/Model.h"
#include "numerics/Matrix.h"

static_assert(std::is_same<EigenMatrix, Eigen::MatrixXd>::value, "EigenMatrix must be Eigen::MatrixXd");
static_assert(std::is_same<EigenVector, Eigen::VectorXd>::value, "EigenVector must be Eigen::VectorXd");

namespace {

// A destination smaller than the source would be written out of bounds.
void checkFits(Eigen::Index rows, Eigen::Index cols, unsigned sourceRows, unsigned sourceCols) {
    if (rows < static_cast<Eigen::Index>(sourceRows) || cols < static_cast<Eigen::Index>(sourceCols))
        throw std::logic_error("Invalid operation: incorrect matrix size");
}

}  // namespace

void Model::copy(EigenMatrix& destination, const Matrix& source) {
    const unsigned rows = source.rows();
    const unsigned cols = source.cols();
    checkFits(destination.rows(), destination.cols(), rows, cols);
    if (rows == 0 || cols == 0) return;
    if (source.type() == Matrix::General) {
        // A general matrix is stored row by row: copy the whole array at once
        // rather than element by element (inverse covariances of a few thousand
        // training rows hold millions of elements).
        using RowMajor = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
        destination.topLeftCorner(rows, cols) = Eigen::Map<const RowMajor>(source.getData(), rows, cols);
        return;
    }
    for (unsigned c = 0; c < cols; ++c)
        for (unsigned r = 0; r < rows; ++r) destination(r, c) = source(r, c);
}

void Model::copy(Matrix& destination, const EigenMatrix& source) {
    checkFits(destination.rows(), destination.cols(), static_cast<unsigned>(source.rows()),
              static_cast<unsigned>(source.cols()));
    const bool general = destination.type() == Matrix::General;
    for (Eigen::Index r = 0; r < source.rows(); ++r)
        for (Eigen::Index c = 0; c < source.cols(); ++c) {
            const unsigned i = static_cast<unsigned>(r);
            const unsigned j = static_cast<unsigned>(c);
            (general ? destination.unsafeGeneralAccess(i, j) : destination(i, j)) = source(r, c);
        }
}

void Model::copy(EigenVector& destination, const Matrix& source) {
    const unsigned rows = source.rows();
    if (destination.size() < static_cast<Eigen::Index>(rows))
        throw std::logic_error("Invalid operation: incorrect matrix size");
    for (unsigned r = 0; r < rows; ++r) destination(r) = source(r, 0);
}
