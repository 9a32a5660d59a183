#include "numerics/HotellingsBuilder.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <vector>

#include "numerics/FDistribution.h"
#include "numerics/Lapack.h"

bool computePCA(const double* const* rows, unsigned N, HOTI* record) {
    const std::size_t n = record->dimension;
    double* means = record->means;
    double* c = record->loadings;
    for (std::size_t i = 0; i < n; ++i) {
        double sum = 0.0;
        for (unsigned r = 0; r < N; ++r) sum += rows[r][i];
        means[i] = sum / N;
    }
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = i; j < n; ++j) {
            double sum = 0.0;
            for (unsigned r = 0; r < N; ++r) sum += rows[r][i] * rows[r][j];
            c[i * n + j] = sum / N - means[j] * means[i];
            c[j * n + i] = c[i * n + j];
        }
    }
    if (n == 0) return true;

    // The covariance is symmetric, so its column-major reading is the same
    // matrix. JOBVT 'O' overwrites it with the rows of Vᵀ, which read row-major
    // put the weight of variable i in component j at (i, j).
    const int dim = static_cast<int>(n);
    const char jobu = 'N';
    const char jobvt = 'O';
    double unusedU = 0.0, unusedVt = 0.0;
    const int one = 1;
    int info = 0;
    int lwork = -1;
    double workSize = 0.0;
    dgesvd_(&jobu, &jobvt, &dim, &dim, c, &dim, record->eigenvalues, &unusedU, &one, &unusedVt, &one, &workSize,
            &lwork, &info);
    if (info != 0) {
        std::fprintf(stderr, "Error from dgesvd when determining lwork.\n");
        return false;
    }
    lwork = std::max(1, static_cast<int>(workSize));
    std::vector<double> work(static_cast<std::size_t>(lwork));
    dgesvd_(&jobu, &jobvt, &dim, &dim, c, &dim, record->eigenvalues, &unusedU, &one, &unusedVt, &one, work.data(),
            &lwork, &info);
    return true;
}

float generateHotellingsData(const double* const* rows, unsigned N, HOTI* record, double probability) {
    record->sampleCount = N;
    if (!computePCA(rows, N, record))
        throw std::logic_error("Failed to compute PCA when generating hotellings data");
    const std::size_t n = record->dimension;
    double total = 0.0;
    for (std::size_t j = 0; j < n; ++j) total += record->eigenvalues[j];
    unsigned components = 0;
    // A NaN share fails the comparison and ends the count.
    while (components < n && record->eigenvalues[components] / total > 1e-6) ++components;
    if (components > 0.9 * N) components = static_cast<unsigned>(std::floor(0.9 * N));
    record->componentCount = components;
    return fQuantile(static_cast<float>(components), static_cast<float>(N - components), probability);
}
