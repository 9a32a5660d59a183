/*
 * Runs panel products and Cholesky factorisations on the plain, AVX2 or AVX-512 kernels, after
 * checking that this processor can run the chosen path; otherwise it throws logic_error. pack lays
 * a matrix out in panels of kPanelWidth columns and skips the leading rows known to be zero, while
 * KernelLanes holds kernel vectors in tiles of kLaneTile lanes. quadraticFormPlan builds a
 * PackedColumns from A and w. applyPlan then runs that plan over a filled KernelLanes to get k'Ak
 * and w'k for each lane. fixedOrderProduct multiplies two square matrices through the same
 * kernels, so the order of every sum is fixed.
 */
#include "models/gaussian_process/GaussianProcessProducts.h"

#include <algorithm>
#include <stdexcept>

#include "models/gaussian_process/GaussianProcessProductKernels.h"

namespace qsm {
namespace gp {

using kernels::kLaneTile;
using kernels::kPanelWidth;

namespace {

// For example, roundUp(7, 32) is 32 and roundUp(64, 32) is 64.
std::size_t roundUp(std::size_t value, std::size_t multiple) { return (value + multiple - 1) / multiple * multiple; }

// Off x86-64 or without GCC builtins, only the plain path counts as runnable.
bool runs(ProductPath path) {
#if defined(__GNUC__) && defined(__x86_64__)
    switch (path) {
        case ProductPath::Plain: return true;
        case ProductPath::Avx2: return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
        case ProductPath::Avx512:
            return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx2") &&
                   __builtin_cpu_supports("fma");
    }
    // This line is reached only for a value outside the three enumerators.
    return false;
#else
    return path == ProductPath::Plain;
#endif
}

// Every product and factorisation passes through this check, so asking for an unsupported path
// fails loudly instead of running the wrong instructions.
void require(ProductPath path) {
    if (!runs(path))
        throw std::logic_error(std::string("Gaussian process products: this processor cannot run the ") +
                               productPathName(path) + " path");
}

void panelProduct(ProductPath path, const kernels::PanelProduct& job) {
    require(path);
    switch (path) {
        case ProductPath::Plain: kernels::panelProductScalar(job); return;
#if defined(__GNUC__) && defined(__x86_64__)
        case ProductPath::Avx2: kernels::panelProductAvx2(job); return;
        case ProductPath::Avx512: kernels::panelProductAvx512(job); return;
#else
        // On these platforms require has already rejected every path except Plain.
        default: return;
#endif
    }
}

bool cholesky(ProductPath path, double* a, std::size_t n, std::size_t lda) {
    require(path);
    switch (path) {
        case ProductPath::Plain: return kernels::choleskyScalar(a, n, lda);
#if defined(__GNUC__) && defined(__x86_64__)
        case ProductPath::Avx2: return kernels::choleskyAvx2(a, n, lda);
        case ProductPath::Avx512: return kernels::choleskyAvx512(a, n, lda);
#else
        default: return false;
#endif
    }
    return false;
}

// Packs `columns` columns of an n-row matrix, column c's value in row i being
// value(i, c); `firstRow(c)` is the first row that may be non-zero in column c.
template <class Value, class FirstRow>
PackedColumns pack(std::size_t n, std::size_t columns, Value value, FirstRow firstRow) {
    PackedColumns packed;
    packed.n = n;
    packed.columns = columns;
    // With n = 20 and 21 columns whose first rows are 0 to 19, and 0 for the last column, there
    // are four panels. Their starts are 0, 6, 12 and 0, because the last column pulls panel 3 back
    // to row 0. They hold 120, 84, 48 and 120 doubles.
    const std::size_t panelCount = (columns + kPanelWidth - 1) / kPanelWidth;
    packed.offsets.resize(panelCount);
    packed.starts.resize(panelCount);
    std::size_t size = 0;
    for (std::size_t p = 0; p < panelCount; ++p) {
        std::size_t start = n;
        for (std::size_t c = p * kPanelWidth; c < std::min(columns, (p + 1) * kPanelWidth); ++c)
            start = std::min(start, firstRow(c));
        packed.starts[p] = start;
        packed.offsets[p] = size;
        size += (n - start) * kPanelWidth;
    }
    // The zero fill leaves the spare columns of the last panel as zero. It does the same for any
    // entry above its own column's first row that falls inside the panel's span.
    packed.panels.assign(size, 0.0);
    for (std::size_t p = 0; p < panelCount; ++p) {
        double* out = packed.panels.data() + packed.offsets[p];
        for (std::size_t i = packed.starts[p]; i < n; ++i, out += kPanelWidth)
            for (std::size_t b = 0; b < kPanelWidth; ++b) {
                const std::size_t c = p * kPanelWidth + b;
                if (c < columns && i >= firstRow(c)) out[b] = value(i, c);
            }
    }
    return packed;
}

// Runs the panel product of `plan` over `lanes` lanes of `k`, laid out as
// KernelLanes holds them.
void product(const PackedColumns& plan, const double* k, std::size_t lanes, std::size_t activeLanes,
             ProductPath path, double* q, double* linear) {
    kernels::PanelProduct job;
    job.panels = plan.panels.data();
    job.offsets = plan.offsets.data();
    job.starts = plan.starts.data();
    // Each panel has one offset, so the size of offsets is the panel count.
    job.panelCount = plan.offsets.size();
    job.n = plan.n;
    job.columns = plan.columns;
    job.quadratic = plan.quadratic;
    job.squares = plan.squares;
    job.k = k;
    job.lanes = lanes;
    job.activeLanes = activeLanes;
    job.q = q;
    job.linear = linear;
    panelProduct(path, job);
}

}  // namespace

const char* productPathName(ProductPath path) {
    switch (path) {
        case ProductPath::Plain: return "plain";
        case ProductPath::Avx2: return "AVX2";
        case ProductPath::Avx512: return "AVX-512";
    }
    return "unknown";
}

std::vector<ProductPath> availableProductPaths() {
    std::vector<ProductPath> paths;
    // Paths are listed from plain to widest, and only those this processor runs are included.
    for (ProductPath path : {ProductPath::Plain, ProductPath::Avx2, ProductPath::Avx512})
        if (runs(path)) paths.push_back(path);
    return paths;
}

ProductPath fastestProductPath() {
    // The widest runnable path is chosen. Each path gives the same bits, so the choice only
    // affects speed.
    if (runs(ProductPath::Avx512)) return ProductPath::Avx512;
    if (runs(ProductPath::Avx2)) return ProductPath::Avx2;
    return ProductPath::Plain;
}

namespace {

// The factor of (A + A') / 2 in `work`, column-major with leading dimension
// `lda` (lower triangle; the rest is scratch), or false.
bool factorInto(const Eigen::MatrixXd& a, ProductPath path, std::vector<double>& work, std::size_t& lda) {
    const std::size_t n = static_cast<std::size_t>(a.rows());
    // A non-square or empty matrix reports failure instead of being factorised.
    if (a.rows() != a.cols() || n == 0) return false;
    // Padded rows and kPanelWidth spare columns, all zero, so that the kernels'
    // whole tiles stay inside the buffer.
    lda = roundUp(n + kPanelWidth, kLaneTile);
    work.assign(lda * (n + kPanelWidth), 0.0);
    for (std::size_t j = 0; j < n; ++j)
        for (std::size_t i = j; i < n; ++i) {
            const Eigen::Index r = static_cast<Eigen::Index>(i), c = static_cast<Eigen::Index>(j);
            // Only the lower triangle is filled, with the average of a and its transpose, so A
            // itself need not be symmetric.
            work[j * lda + i] = 0.5 * (a(r, c) + a(c, r));
        }
    return cholesky(path, work.data(), n, lda);
}

}  // namespace

bool symmetricPartFactor(const Eigen::MatrixXd& a, Eigen::MatrixXd& factor, ProductPath path) {
    const std::size_t n = static_cast<std::size_t>(a.rows());
    std::vector<double> work;
    std::size_t lda = 0;
    if (!factorInto(a, path, work, lda)) return false;
    // The upper triangle of the factor is left at zero.
    factor.setZero(a.rows(), a.cols());
    for (std::size_t j = 0; j < n; ++j)
        for (std::size_t i = j; i < n; ++i)
            factor(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j)) = work[j * lda + i];
    return true;
}

PackedColumns quadraticFormPlan(const Eigen::MatrixXd& a, const Eigen::VectorXd& w, ProductPath path) {
    const std::size_t n = static_cast<std::size_t>(a.rows());
    if (a.cols() != a.rows() || w.size() != a.rows())
        throw std::logic_error("Gaussian process products of mismatched shapes");
    std::vector<double> work;
    std::size_t lda = 0;
    PackedColumns plan;
    // If the symmetric part S = LL' factorises, the plan uses M = [L, w] and squares the columns:
    // q = |L'k|^2 = k'Sk, which equals k'Ak. If it does not, the plan uses M = A' with k: q = sum
    // over c of (Ak)_c k_c = k'Ak.
    if (factorInto(a, path, work, lda)) {
        // Column c of the factor is zero above row c; w is full.
        plan = pack(
            n, n + 1,
            [&](std::size_t i, std::size_t c) { return c < n ? work[c * lda + i] : w[static_cast<Eigen::Index>(i)]; },
            [n](std::size_t c) { return c < n ? c : 0; });
        plan.squares = true;
    } else {
        // M = A': t_c = sum_i A_ci k_i = (A k)_c.
        plan = pack(
            n, n + 1,
            [&](std::size_t i, std::size_t c) {
                return c < n ? a(static_cast<Eigen::Index>(c), static_cast<Eigen::Index>(i))
                             : w[static_cast<Eigen::Index>(i)];
            },
            [](std::size_t) { return std::size_t(0); });
        plan.squares = false;
    }
    // Columns 0 to n-1 feed q. Column n, the vector w, is stored as the one linear value per lane.
    plan.quadratic = n;
    return plan;
}

Eigen::MatrixXd fixedOrderProduct(const Eigen::MatrixXd& a, const Eigen::MatrixXd& b, ProductPath path) {
    const std::size_t n = static_cast<std::size_t>(a.rows());
    if (a.cols() != a.rows() || b.rows() != a.rows() || b.cols() != a.rows())
        throw std::logic_error("Gaussian process products of mismatched shapes");
    Eigen::MatrixXd result(a.rows(), a.cols());
    // With n = 0 the empty result is returned without touching the kernels.
    if (n == 0) return result;
    // The columns of B are the lanes: lane r of inner row i is B_ir. M = A'
    // (M_ic = A_ci), so t_cr = sum_i A_ci B_ir = (A B)_cr.
    KernelLanes k;
    k.reset(n, n);
    for (std::size_t r = 0; r < n; ++r) k.setLane(r, b.col(static_cast<Eigen::Index>(r)).data());
    const std::size_t lanes = k.lanes();
    const PackedColumns plan = pack(
        n, n, [&](std::size_t i, std::size_t c) { return a(static_cast<Eigen::Index>(c), static_cast<Eigen::Index>(i)); },
        [](std::size_t) { return std::size_t(0); });
    std::vector<double> linear(n * lanes);
    // Passing a null q relies on plan.quadratic being 0, because the kernel writes q only when
    // quadratic is above 0.
    product(plan, k.data(), lanes, k.activeLanes(), path, nullptr, linear.data());
    for (std::size_t c = 0; c < n; ++c)
        for (std::size_t r = 0; r < n; ++r)
            result(static_cast<Eigen::Index>(c), static_cast<Eigen::Index>(r)) = linear[c * lanes + r];
    return result;
}

void KernelLanes::reset(std::size_t n, std::size_t count) {
    n_ = n;
    // For count = 10 there are 32 lanes, of which 16 are active. A count of 0 is treated as 1.
    lanes_ = roundUp(std::max<std::size_t>(count, 1), kLaneTile);
    activeLanes_ = roundUp(std::max<std::size_t>(count, 1), kernels::kLaneGroup);
    // The zero fill makes every unused lane, past count, compute zeros.
    values_.assign(n * lanes_, 0.0);
}

void KernelLanes::setLane(std::size_t s, const double* k) {
    // For example, with n = 5 and s = 40, lane 40 lies in tile 1, so its values start at offset
    // 160 + 8 and step by 32.
    double* out = values_.data() + (s / kLaneTile) * n_ * kLaneTile + s % kLaneTile;
    for (std::size_t i = 0; i < n_; ++i, out += kLaneTile) *out = k[i];
}

void KernelLanes::setLanes(std::size_t s, std::size_t count, const double* k) {
    // A group may hold at most kLaneGroup lanes and must stay within one tile. kernelLanes starts
    // each group of 8 at a multiple of 8, so it always meets this rule.
    if (count > kernels::kLaneGroup || s % kLaneTile + count > kLaneTile)
        throw std::logic_error("Gaussian process kernel lanes across a tile");
    double* out = values_.data() + (s / kLaneTile) * n_ * kLaneTile + s % kLaneTile;
    for (std::size_t i = 0; i < n_; ++i, out += kLaneTile)
        for (std::size_t t = 0; t < count; ++t) out[t] = k[t * n_ + i];
}

double KernelLanes::at(std::size_t i, std::size_t s) const {
    return values_[(s / kLaneTile) * n_ * kLaneTile + i * kLaneTile + s % kLaneTile];
}

void applyPlan(const PackedColumns& plan, const KernelLanes& k, ProductPath path, std::vector<double>& q,
               std::vector<double>& linear) {
    // The lane data must have as many rows as the plan, or the product would read past the panels.
    if (k.n() != plan.n) throw std::logic_error("Gaussian process products of mismatched shapes");
    q.resize(k.lanes());
    // For a quadraticFormPlan this leaves one linear value per lane, from column n.
    linear.resize((plan.columns - plan.quadratic) * k.lanes());
    product(plan, k.data(), k.lanes(), k.activeLanes(), path, q.data(), linear.data());
}

}  // namespace gp
}  // namespace qsm
