// The product loops eight doubles at a time with AVX-512 fused multiply-add.
// Built with -mavx512f -mfma and called only on processors that have them.

#include <immintrin.h>

#include "models/gaussian_process/GaussianProcessProductKernels.h"

namespace qsm {
namespace gp {
namespace kernels {

namespace {

struct Avx512Ops {
    typedef __m512d V;
    static const std::size_t W = 8;
    static V load(const double* p) { return _mm512_loadu_pd(p); }
    static void store(double* p, V v) { _mm512_storeu_pd(p, v); }
    static V broadcast(double x) { return _mm512_set1_pd(x); }
    static V zero() { return _mm512_setzero_pd(); }
    static V fma(V a, V b, V c) { return _mm512_fmadd_pd(a, b, c); }
};

}  // namespace

// Four vectors of rows (a whole lane tile) by six panel columns: 24 sums in
// registers.
void panelProductAvx512(const PanelProduct& job) { detail::panelProduct<Avx512Ops, 4>(job); }

bool choleskyAvx512(double* a, std::size_t n, std::size_t lda) { return detail::cholesky<Avx512Ops, 4>(a, n, lda); }

}  // namespace kernels
}  // namespace gp
}  // namespace qsm
