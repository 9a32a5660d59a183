// The product loops four doubles at a time with AVX2 fused multiply-add. Built
// with -mavx2 -mfma and called only on processors that have both.

#include <immintrin.h>

#include "models/gaussian_process/GaussianProcessProductKernels.h"

namespace qsm {
namespace gp {
namespace kernels {

namespace {

struct Avx2Ops {
    typedef __m256d V;
    static const std::size_t W = 4;
    static V load(const double* p) { return _mm256_loadu_pd(p); }
    static void store(double* p, V v) { _mm256_storeu_pd(p, v); }
    static V broadcast(double x) { return _mm256_set1_pd(x); }
    static V zero() { return _mm256_setzero_pd(); }
    static V fma(V a, V b, V c) { return _mm256_fmadd_pd(a, b, c); }
};

}  // namespace

// Two vectors of rows by six panel columns: twelve sums in registers.
void panelProductAvx2(const PanelProduct& job) { detail::panelProduct<Avx2Ops, 2>(job); }

bool choleskyAvx2(double* a, std::size_t n, std::size_t lda) { return detail::cholesky<Avx2Ops, 2>(a, n, lda); }

}  // namespace kernels
}  // namespace gp
}  // namespace qsm
