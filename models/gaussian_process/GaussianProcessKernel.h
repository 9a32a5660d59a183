#ifndef QSM_MODELS_GAUSSIAN_PROCESS_GAUSSIANPROCESSKERNEL_H
#define QSM_MODELS_GAUSSIAN_PROCESS_GAUSSIANPROCESSKERNEL_H

// Pieces shared by the two Gaussian process models: the scaled squared
// distances of the squared-exponential kernel, the normalised length scales,
// the check of per-atom weights and the length-scale tables of the HTML
// descriptions.

#include <Eigen/Core>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "models/gaussian_process/GaussianProcessProducts.h"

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

// Batch predictions work a chunk of rows at a time: the kernel vectors of a
// chunk (n training rows x kBatchRows doubles) and the products formed from
// them stay bounded whatever the number of rows. Each row's result does not
// depend on the chunk it falls in.
const std::size_t kBatchRows = 256;

// The kernel vectors of `count` input rows (row s at rows + s * stride, d
// values) into the lanes of `lanes`, each computed exactly as the single-row
// path computes it: `kernelOf(x, k)` is the model's own kernel function, given
// the row as InputColumns and n values to fill.
template <class KernelOf>
void kernelLanes(const float* rows, std::size_t count, std::size_t stride, std::size_t d, std::size_t n,
                 KernelLanes& lanes, KernelOf kernelOf) {
    lanes.reset(n, count);
    std::vector<float> x(d);
    // A group of rows at a time, so that their values go into the lanes side
    // by side.
    const std::size_t group = 8;
    std::vector<double> k(group * n);
    for (std::size_t s0 = 0; s0 < count; s0 += group) {
        const std::size_t size = std::min(group, count - s0);
        for (std::size_t t = 0; t < size; ++t) {
            const float* row = rows + (s0 + t) * stride;
            x.assign(row, row + d);
            kernelOf(InputColumns(x), k.data() + t * n);
        }
        lanes.setLanes(s0, size, k.data());
    }
}

// What the batch predictions derive from a model's arrays (the packed factor
// of the variance term), made by the first batch that needs it and immutable
// from then on. It is published atomically, so concurrent batches on one const
// model stay safe; batches that arrive while it is being made wait for it
// rather than make it again (it is the costliest step of a first batch).
// Copies share it. The model resets it whenever an array it derives from
// changes.
template <class T>
class Derived {
public:
    Derived() = default;
    Derived(const Derived& other) : value_(std::atomic_load(&other.value_)) {}
    Derived& operator=(const Derived& other) {
        std::atomic_store(&value_, std::atomic_load(&other.value_));
        return *this;
    }
    void reset() { std::atomic_store(&value_, std::shared_ptr<const T>()); }
    // For assignment by copy and swap: neither side is being read meanwhile.
    void swap(Derived& other) noexcept {
        std::shared_ptr<const T> mine = std::atomic_load(&value_);
        std::atomic_store(&value_, std::atomic_load(&other.value_));
        std::atomic_store(&other.value_, std::move(mine));
    }
    template <class Make>
    std::shared_ptr<const T> get(Make make) const {
        std::shared_ptr<const T> value = std::atomic_load(&value_);
        if (value) return value;
        std::lock_guard<std::mutex> making(making_);
        value = std::atomic_load(&value_);
        if (!value) {
            value = std::make_shared<const T>(make());
            std::atomic_store(&value_, value);
        }
        return value;
    }

private:
    mutable std::shared_ptr<const T> value_;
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
