// Matrix product and record reading. The product keeps each element's sum in
// ascending k; BM_ProductElementByElement computes the same sums one element
// at a time through the checked access (column-outer loops), for comparison.

#include <benchmark/benchmark.h>

#include <string>

#include "numerics/Matrix.h"

namespace {

Matrix filled(unsigned n, Matrix::Type type, double seed) {
    Matrix m(n, n, type);
    for (unsigned i = 0; i < n; ++i)
        for (unsigned j = i; j < n; ++j) m(i, j) = m(j, i) = seed + 0.001 * i - 0.002 * j;
    return m;
}

void BM_Product(benchmark::State& state) {
    const unsigned n = static_cast<unsigned>(state.range(0));
    const Matrix a = filled(n, Matrix::General, 1.0);
    const Matrix b = filled(n, Matrix::General, 2.0);
    for (auto _ : state) benchmark::DoNotOptimize(a * b);
}
BENCHMARK(BM_Product)->Arg(64)->Arg(256);

void BM_ProductSymmetricOperands(benchmark::State& state) {
    const unsigned n = static_cast<unsigned>(state.range(0));
    const Matrix a = filled(n, Matrix::Symmetric, 1.0);
    const Matrix b = filled(n, Matrix::Symmetric, 2.0);
    for (auto _ : state) benchmark::DoNotOptimize(a * b);
}
BENCHMARK(BM_ProductSymmetricOperands)->Arg(64)->Arg(256);

void BM_ProductElementByElement(benchmark::State& state) {
    const unsigned n = static_cast<unsigned>(state.range(0));
    const Matrix a = filled(n, Matrix::General, 1.0);
    const Matrix b = filled(n, Matrix::General, 2.0);
    for (auto _ : state) {
        Matrix r(n, n);
        for (unsigned j = 0; j < n; ++j)
            for (unsigned i = 0; i < n; ++i) {
                double sum = 0.0;
                for (unsigned k = 0; k < n; ++k) sum = sum + a(i, k) * b(k, j);
                r(i, j) = sum;
            }
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_ProductElementByElement)->Arg(64)->Arg(256);

// An 8 MB stream record (1000 x 1000), as a Gaussian process model stores it.
void BM_ReadStreamRecord(benchmark::State& state) {
    const Matrix m = filled(1000, Matrix::General, 0.5);
    std::string bytes(m.getObjectSize(), '\0');
    m.writeToStream(&bytes[0]);
    for (auto _ : state) {
        Matrix back;
        benchmark::DoNotOptimize(back.readFromStream(&bytes[0], static_cast<int>(bytes.size())));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes.size()));
}
BENCHMARK(BM_ReadStreamRecord);

}  // namespace
