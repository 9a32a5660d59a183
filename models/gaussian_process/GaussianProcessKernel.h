#ifndef QSM_MODELS_GAUSSIAN_PROCESS_GAUSSIANPROCESSKERNEL_H
#define QSM_MODELS_GAUSSIAN_PROCESS_GAUSSIANPROCESSKERNEL_H

// Pieces shared by the two Gaussian process models: the scaled squared
// distances of the squared-exponential kernel, the normalised length scales,
// the check of per-atom weights and the length-scale tables of the HTML
// descriptions.

#include <Eigen/Core>

#include <cstddef>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

class Matrix;
class Model;

namespace qsm {
namespace gp {

// An input vector given as one or two parts: column j is a[j] for j below the
// length of a, and b[j - |a|] after that. Lets the two-vector predictions work
// on the caller's vectors without joining them.
class InputColumns {
public:
    explicit InputColumns(const std::vector<float>& x) : a_(x), b_(empty()) {}
    InputColumns(const std::vector<float>& a, const std::vector<float>& b) : a_(a), b_(b) {}
    std::size_t size() const { return a_.size() + b_.size(); }
    float operator[](std::size_t j) const { return j < a_.size() ? a_[j] : b_[j - a_.size()]; }

private:
    static const std::vector<float>& empty();
    const std::vector<float>& a_;
    const std::vector<float>& b_;
};

// S_i = sum over j = 0 .. d-1 of (X_ij - x_j)^2 / (s_j * s_j) for every training
// row i, where `columns` is the n x d training table (Eigen stores it column by
// column, so each descriptor's values for all rows lie together), s the d length
// scales and x the input. Every term is computed in double. The float form
// rounds the running sum of each row to float after every term, the double form
// keeps it in double; either way each row's sum runs over j in ascending order,
// while the work itself runs across rows.
void scaledDistances(const Eigen::MatrixXd& columns, const std::vector<float>& scales, const InputColumns& x,
                     float* sums);
void scaledDistances(const Eigen::MatrixXd& columns, const std::vector<float>& scales, const InputColumns& x,
                     double* sums);

// Batch predictions work a chunk of rows at a time: the kernel block of a chunk
// (n training rows x kBatchRows doubles) and the products formed from it stay
// bounded whatever the number of rows.
const std::size_t kBatchRows = 256;

// The kernel block of `count` input rows (row s at rows + s * stride, d values):
// column s of `kernel` (n x count, resized as needed) holds row s's kernel
// vector, computed exactly as the single-row path computes it: `kernelOf(x, k)`
// is the model's own kernel function, given the row as InputColumns and column
// s as the destination.
template <class KernelOf>
void kernelBlock(const float* rows, std::size_t count, std::size_t stride, std::size_t d, Eigen::Index n,
                 Eigen::MatrixXd& kernel, KernelOf kernelOf) {
    kernel.resize(n, static_cast<Eigen::Index>(count));
    std::vector<float> x(d);
    for (std::size_t s = 0; s < count; ++s) {
        const float* row = rows + s * stride;
        x.assign(row, row + d);
        kernelOf(InputColumns(x), kernel.col(static_cast<Eigen::Index>(s)).data());
    }
}

// product = op(a) * b for a square n x n matrix `a` (op: the transpose when
// `transpose` is set) and an n x m block `b`, through the linked BLAS. The
// order of the sums is the library's; the Gaussian process batches accept that.
void blockProduct(const Eigen::MatrixXd& a, bool transpose, const Eigen::MatrixXd& b, Eigen::MatrixXd& product);

// The lower Cholesky factor L of a symmetric positive definite n x n matrix A
// (A = L L', upper triangle zero), or an empty matrix when A is not positive
// definite. With it the quadratic forms k' A k of a block are the squared
// column norms of L' K: half the work of forming A K.
Eigen::MatrixXd choleskyFactor(const Eigen::MatrixXd& a);

// In place: block = L' block, for the lower triangular n x n factor L.
void lowerTransposeProduct(const Eigen::MatrixXd& factor, Eigen::MatrixXd& block);

// A matrix the batch predictions derive from a model's arrays (a Cholesky
// factor), made by the first batch that needs it and immutable from then on.
// It is published atomically, so concurrent batches on one const model stay
// safe; batches that arrive while it is being made wait for it rather than
// make it again (it is the costliest step of a first batch). Copies share it.
// The model resets it whenever an array it derives from changes.
class DerivedMatrix {
public:
    DerivedMatrix() = default;
    DerivedMatrix(const DerivedMatrix& other) : matrix_(std::atomic_load(&other.matrix_)) {}
    DerivedMatrix& operator=(const DerivedMatrix& other) {
        std::atomic_store(&matrix_, std::atomic_load(&other.matrix_));
        return *this;
    }
    void reset() { std::atomic_store(&matrix_, std::shared_ptr<const Eigen::MatrixXd>()); }
    // For assignment by copy and swap: neither side is being read meanwhile.
    void swap(DerivedMatrix& other) noexcept {
        std::shared_ptr<const Eigen::MatrixXd> mine = std::atomic_load(&matrix_);
        std::atomic_store(&matrix_, std::atomic_load(&other.matrix_));
        std::atomic_store(&other.matrix_, std::move(mine));
    }
    template <class Make>
    std::shared_ptr<const Eigen::MatrixXd> get(Make make) const {
        std::shared_ptr<const Eigen::MatrixXd> matrix = std::atomic_load(&matrix_);
        if (matrix) return matrix;
        std::lock_guard<std::mutex> making(making_);
        matrix = std::atomic_load(&matrix_);
        if (!matrix) {
            matrix = std::make_shared<const Eigen::MatrixXd>(make());
            std::atomic_store(&matrix_, matrix);
        }
        return matrix;
    }

private:
    mutable std::shared_ptr<const Eigen::MatrixXd> matrix_;
    // Each object's own (copies and swaps leave it where it is).
    mutable std::mutex making_;
};

// One value per length scale: 0 when the descriptor pool size is unrecorded
// (origDescs 10000), otherwise |s_j / (sqrt(origDescs) * 4 * sd_j)| with sd_j the
// sample standard deviation of training column j, its sums held in float.
std::vector<float> normalisedScales(const std::vector<float>& scales, const Matrix& descriptors, int origDescs);

// The three theta paragraphs (precision 10, width 10), then, at precision 7, the
// length-scale tables: external descriptors (only when there are any) and
// descriptors, with a third column of normalised scales when `normalised` is
// given. A column without a scale leaves its cell empty.
void writeScaleDescription(std::ostream& out, const Model& model, float theta1, float theta2, float theta3,
                           const std::vector<float>& scales, const std::vector<float>* normalised);

}  // namespace gp
}  // namespace qsm

#endif  // QSM_MODELS_GAUSSIAN_PROCESS_GAUSSIANPROCESSKERNEL_H
