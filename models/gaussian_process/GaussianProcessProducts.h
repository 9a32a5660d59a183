#ifndef QSM_MODELS_GAUSSIAN_PROCESS_GAUSSIANPROCESSPRODUCTS_H
#define QSM_MODELS_GAUSSIAN_PROCESS_GAUSSIANPROCESSPRODUCTS_H

// The dense products of the Gaussian process batches, owned by the library
// rather than handed to a BLAS: a BLAS picks its kernels by processor and, in
// its threaded builds, splits a product by the threads it has at that moment,
// so the last bits of a row would depend on the machine and on the rows beside
// it. Here every result is one fixed chain of fused multiply-adds, summed in
// ascending order, with vector lanes across rows: a row's result is a function
// of the row and the model alone, the same on every x86-64 processor with
// fused multiply-add (and on others, where the plain path rounds the same way
// in software).

#include <Eigen/Core>

#include <cstddef>
#include <memory>
#include <vector>

namespace qsm {
namespace gp {

// The builds of the product loops. They give the same bits; the fastest one the
// processor runs is used, the others serve the tests.
enum class ProductPath { Plain, Avx2, Avx512 };
const char* productPathName(ProductPath path);
// Every path this processor can run, the plain one first.
std::vector<ProductPath> availableProductPaths();
ProductPath fastestProductPath();

// An n-row matrix M packed for the panel product (see
// GaussianProcessProductKernels.h), with the reduction of its first
// `quadratic` columns: for an input row with kernel vector k,
//   t_c = sum_i M_ic k_i,   q = sum_{c < quadratic} t_c * (squares ? t_c : k_c),
// and the columns from `quadratic` on given back one by one.
struct PackedColumns {
    std::size_t n = 0;
    std::size_t columns = 0;
    std::size_t quadratic = 0;
    bool squares = false;
    std::vector<double> panels;
    std::vector<std::size_t> offsets;
    std::vector<std::size_t> starts;
};

// What a batch needs to form the quadratic form q = k' A k and the linear term
// k . w of every row: either the lower Cholesky factor F of the symmetric part
// (A + A') / 2 followed by w (q = |F' k|^2), when that part is positive
// definite, or A' itself followed by w (q = k . (A k)). Either way q is the
// quadratic form of A itself, whatever A's upper and lower triangles hold.
PackedColumns quadraticFormPlan(const Eigen::MatrixXd& a, const Eigen::VectorXd& w, ProductPath path);

// The lower Cholesky factor of (A + A') / 2 (upper triangle zero), or false when
// that is not positive definite. Deterministic: see the kernels.
bool symmetricPartFactor(const Eigen::MatrixXd& a, Eigen::MatrixXd& factor, ProductPath path);

// A B for square n x n matrices, each element summed over the inner index in
// ascending order with fused multiply-adds.
Eigen::MatrixXd fixedOrderProduct(const Eigen::MatrixXd& a, const Eigen::MatrixXd& b, ProductPath path);

// Kernel vectors of a block of input rows, laid out for the panel product: the
// input rows in tiles of a fixed number of lanes (padded with zeros), and in
// each tile, for every training row i, the values of the tile's input rows
// side by side.
class KernelLanes {
public:
    // Room for `count` input rows of an n-row training table.
    void reset(std::size_t n, std::size_t count);
    // Input row s's kernel vector (n values) into lane s.
    void setLane(std::size_t s, const double* k);
    // The kernel vectors of `count` consecutive input rows from s on (row s + t
    // at k + t * n; count at most kLaneGroup and within one tile), written
    // side by side.
    void setLanes(std::size_t s, std::size_t count, const double* k);
    // Element i of input row s's kernel vector.
    double at(std::size_t i, std::size_t s) const;
    const double* data() const { return values_.data(); }
    // Lanes stored (whole tiles) and lanes computed (whole groups).
    std::size_t lanes() const { return lanes_; }
    std::size_t activeLanes() const { return activeLanes_; }
    std::size_t n() const { return n_; }

private:
    std::vector<double> values_;
    std::size_t n_ = 0;
    std::size_t lanes_ = 0;
    std::size_t activeLanes_ = 0;
};

// For every lane of `k`: q (one value per lane) and the columns of `plan` after
// its quadratic ones (`linear`, lanes values each). q and linear are resized
// to whole lane tiles.
void applyPlan(const PackedColumns& plan, const KernelLanes& k, ProductPath path, std::vector<double>& q,
               std::vector<double>& linear);

}  // namespace gp
}  // namespace qsm

#endif  // QSM_MODELS_GAUSSIAN_PROCESS_GAUSSIANPROCESSPRODUCTS_H
