#ifndef QSM_MODELS_GAUSSIAN_PROCESS_GAUSSIANPROCESSPRODUCTKERNELS_H
#define QSM_MODELS_GAUSSIAN_PROCESS_GAUSSIANPROCESSPRODUCTKERNELS_H

// The loops behind GaussianProcessProducts, written once over a small set of
// vector operations and compiled once per instruction set (plain, AVX2 with FMA,
// AVX-512), each in a source file of its own built with that set's flags.
//
// Every element these loops produce is one fixed chain of fused multiply-adds
// over the summed index in ascending order, whatever the vector width: lanes
// run across independent elements (input rows, or rows of a factor), never
// across the terms of one sum. So every path gives the same bits, and a row's
// result does not depend on the rows beside it.
//
// Only plain pointers and sizes cross these functions: the files built with
// wider instruction sets include nothing that the rest of the library could
// pick up compiled for a processor it does not run on.

#include <cmath>
#include <cstddef>

// The sums of a tile live in registers only if the loops over them are
// unrolled completely.
#define QSM_GP_UNROLL _Pragma("GCC unroll 32")

namespace qsm {
namespace gp {
namespace kernels {

// Columns of a packed panel: the panel product keeps this many sums of one row
// tile in registers at once.
const std::size_t kPanelWidth = 6;
// Input rows are stored in tiles of this many lanes...
const std::size_t kLaneTile = 32;
// ... and computed in groups of this many (a multiple of every vector width),
// so that a block of few rows does not pay for a whole tile.
const std::size_t kLaneGroup = 8;

// T = M' K for a matrix M of n rows and `columns` columns, stored as panels of
// kPanelWidth columns: panel p holds, for rows starts[p] .. n-1 (rows above
// start are zero in every column of the panel), the kPanelWidth values of each
// row in sequence, at panels + offsets[p]. K holds `lanes` lanes (lane r: input
// row r) in tiles of kLaneTile lanes, each tile n rows of kLaneTile values in
// sequence, so that a tile streams through the cache in address order: K_ir is
// at k + (r / kLaneTile) * n * kLaneTile + i * kLaneTile + r % kLaneTile. For
// every lane r below activeLanes:
//   T_cr = sum over i = starts[p] .. n-1 of M_ic K_ir   (fma, i ascending)
// Columns c < quadratic are reduced at once to
//   q_r = sum over c of T_cr * (squares ? T_cr : K_cr)   (fma, c ascending),
// the others are stored: linear[(c - quadratic) * lanes + r] = T_cr.
struct PanelProduct {
    const double* panels;
    const std::size_t* offsets;
    const std::size_t* starts;
    std::size_t panelCount;
    std::size_t n;
    std::size_t columns;
    std::size_t quadratic;
    bool squares;
    const double* k;
    std::size_t lanes;
    std::size_t activeLanes;  // a multiple of kLaneGroup, at most lanes
    double* q;
    double* linear;
};

// In place, the lower Cholesky factor of the symmetric matrix whose lower
// triangle is held column-major in `a` (leading dimension lda, a multiple of
// kLaneTile, rows n .. lda-1 zero; at least kPanelWidth columns beyond n-1 may
// be touched). Element (i, j), i >= j:
//   acc = a_ij; acc = fma(-l_ik, l_jk, acc) for k = 0 .. j-1 ascending;
//   l_jj = sqrt(acc), l_ij = acc / l_jj.
// Returns false (leaving `a` undefined) when a pivot is not positive.
//
// One definition of each per instruction set.
void panelProductScalar(const PanelProduct& job);
void panelProductAvx2(const PanelProduct& job);
void panelProductAvx512(const PanelProduct& job);
bool choleskyScalar(double* a, std::size_t n, std::size_t lda);
bool choleskyAvx2(double* a, std::size_t n, std::size_t lda);
bool choleskyAvx512(double* a, std::size_t n, std::size_t lda);

// The templates each of those files instantiates. `Ops` supplies a vector type
// V of W doubles and load, store, broadcast, zero and fma (a * b + c, rounded
// once).
namespace detail {

template <class Ops, std::size_t Vectors>
inline void panelTile(const PanelProduct& job, std::size_t r0) {
    typedef typename Ops::V V;
    const std::size_t W = Ops::W;
    const std::size_t lanes = job.lanes;
    // Lanes r0 .. r0 + W * Vectors - 1 lie within one tile of K.
    const double* tile = job.k + (r0 / kLaneTile) * job.n * kLaneTile + r0 % kLaneTile;
    V q[Vectors];
    QSM_GP_UNROLL
    for (std::size_t v = 0; v < Vectors; ++v) q[v] = Ops::zero();
    for (std::size_t p = 0; p < job.panelCount; ++p) {
        V acc[kPanelWidth][Vectors];
        QSM_GP_UNROLL
        for (std::size_t b = 0; b < kPanelWidth; ++b)
            QSM_GP_UNROLL
            for (std::size_t v = 0; v < Vectors; ++v) acc[b][v] = Ops::zero();
        const std::size_t start = job.starts[p];
        const double* m = job.panels + job.offsets[p];
        const double* kr = tile + start * kLaneTile;
        for (std::size_t i = start; i < job.n; ++i, m += kPanelWidth, kr += kLaneTile) {
            V x[Vectors];
            QSM_GP_UNROLL
            for (std::size_t v = 0; v < Vectors; ++v) x[v] = Ops::load(kr + v * W);
            QSM_GP_UNROLL
            for (std::size_t b = 0; b < kPanelWidth; ++b) {
                const V y = Ops::broadcast(m[b]);
                QSM_GP_UNROLL
                for (std::size_t v = 0; v < Vectors; ++v) acc[b][v] = Ops::fma(y, x[v], acc[b][v]);
            }
        }
        QSM_GP_UNROLL
        for (std::size_t b = 0; b < kPanelWidth; ++b) {
            const std::size_t c = p * kPanelWidth + b;
            if (c < job.quadratic) {
                QSM_GP_UNROLL
                for (std::size_t v = 0; v < Vectors; ++v) {
                    const V other = job.squares ? acc[b][v] : Ops::load(tile + c * kLaneTile + v * W);
                    q[v] = Ops::fma(acc[b][v], other, q[v]);
                }
            } else if (c < job.columns) {
                double* out = job.linear + (c - job.quadratic) * lanes + r0;
                QSM_GP_UNROLL
                for (std::size_t v = 0; v < Vectors; ++v) Ops::store(out + v * W, acc[b][v]);
            }
        }
    }
    if (job.quadratic > 0)
        QSM_GP_UNROLL
        for (std::size_t v = 0; v < Vectors; ++v) Ops::store(job.q + r0 + v * W, q[v]);
}

// Whole tiles of W * Vectors lanes, then the lanes left one vector at a time:
// each lane's sums are the same either way.
template <class Ops, std::size_t Vectors>
inline void panelProduct(const PanelProduct& job) {
    const std::size_t step = Ops::W * Vectors;
    std::size_t r0 = 0;
    for (; r0 + step <= job.activeLanes; r0 += step) panelTile<Ops, Vectors>(job, r0);
    for (; r0 < job.activeLanes; r0 += Ops::W) panelTile<Ops, 1>(job, r0);
}

// Columns j0 .. j0 + Columns - 1, rows i0 .. i0 + W * Vectors - 1: the terms
// k = 0 .. j0 - 1 of every element, from the columns already final.
template <class Ops, std::size_t Columns, std::size_t Vectors>
inline void choleskyTile(double* a, std::size_t lda, std::size_t j0, std::size_t i0) {
    typedef typename Ops::V V;
    const std::size_t W = Ops::W;
    V acc[Columns][Vectors];
    QSM_GP_UNROLL
    for (std::size_t b = 0; b < Columns; ++b)
        QSM_GP_UNROLL
        for (std::size_t v = 0; v < Vectors; ++v) acc[b][v] = Ops::load(a + (j0 + b) * lda + i0 + v * W);
    const double* column = a + i0;
    for (std::size_t k = 0; k < j0; ++k, column += lda) {
        V x[Vectors];
        QSM_GP_UNROLL
        for (std::size_t v = 0; v < Vectors; ++v) x[v] = Ops::load(column + v * W);
        QSM_GP_UNROLL
        for (std::size_t b = 0; b < Columns; ++b) {
            const V y = Ops::broadcast(-a[k * lda + j0 + b]);
            QSM_GP_UNROLL
            for (std::size_t v = 0; v < Vectors; ++v) acc[b][v] = Ops::fma(y, x[v], acc[b][v]);
        }
    }
    QSM_GP_UNROLL
    for (std::size_t b = 0; b < Columns; ++b)
        QSM_GP_UNROLL
        for (std::size_t v = 0; v < Vectors; ++v) Ops::store(a + (j0 + b) * lda + i0 + v * W, acc[b][v]);
}

template <class Ops, std::size_t Vectors>
inline bool cholesky(double* a, std::size_t n, std::size_t lda) {
    const std::size_t step = Ops::W * Vectors;
    for (std::size_t j0 = 0; j0 < n; j0 += kPanelWidth) {
        const std::size_t width = n - j0 < kPanelWidth ? n - j0 : kPanelWidth;
        // Rows from the tile holding row j0 down; rows above j0 in these
        // columns are the unused upper triangle.
        for (std::size_t i0 = j0 / step * step; i0 < n; i0 += step)
            choleskyTile<Ops, kPanelWidth, Vectors>(a, lda, j0, i0);
        // The terms k = j0 .. j-1 of each column, in ascending k, then the
        // pivot and the division.
        for (std::size_t b = 0; b < width; ++b) {
            const std::size_t j = j0 + b;
            double* cj = a + j * lda;
            for (std::size_t k = j0; k < j; ++k) {
                const double ljk = -a[k * lda + j];
                const double* ck = a + k * lda;
                for (std::size_t i = j; i < n; ++i) cj[i] = std::fma(ljk, ck[i], cj[i]);
            }
            const double pivot = cj[j];
            if (!(pivot > 0.0) || !(pivot < HUGE_VAL)) return false;
            const double root = std::sqrt(pivot);
            cj[j] = root;
            for (std::size_t i = j + 1; i < n; ++i) cj[i] = cj[i] / root;
        }
    }
    return true;
}

}  // namespace detail
}  // namespace kernels
}  // namespace gp
}  // namespace qsm

#endif  // QSM_MODELS_GAUSSIAN_PROCESS_GAUSSIANPROCESSPRODUCTKERNELS_H
