// The product loops one double at a time: the reference the vector builds must
// match bit for bit, and the path of processors without fused multiply-add
// (std::fma rounds once there too, in software).

#include "models/gaussian_process/GaussianProcessProductKernels.h"

namespace qsm {
namespace gp {
namespace kernels {

namespace {

struct ScalarOps {
    typedef double V;
    static const std::size_t W = 1;
    static V load(const double* p) { return *p; }
    static void store(double* p, V v) { *p = v; }
    static V broadcast(double x) { return x; }
    static V zero() { return 0.0; }
    static V fma(V a, V b, V c) { return std::fma(a, b, c); }
};

}  // namespace

void panelProductScalar(const PanelProduct& job) { detail::panelProduct<ScalarOps, 1>(job); }

bool choleskyScalar(double* a, std::size_t n, std::size_t lda) { return detail::cholesky<ScalarOps, 1>(a, n, lda); }

}  // namespace kernels
}  // namespace gp
}  // namespace qsm
