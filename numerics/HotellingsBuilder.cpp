/*
 * Builds a record's Hotelling data in two stages. computePCA fills the means and uses the loadings
 * array first for the covariance, then overwrites it with the decomposition's vectors.
 * generateHotellingsData then chooses how many components to retain and returns the F quantile for
 * them. The record must already be created for n variables.
 */
#include "numerics/HotellingsBuilder.h"

#include <Eigen/Core>
#include <Eigen/SVD>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <vector>

#include "numerics/FDistribution.h"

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
            // Only the upper triangle is summed and then mirrored. With N = 0 the means are 0/0 =
            // NaN, so the finiteness check below rejects the input whenever n > 0.
            c[i * n + j] = sum / N - means[j] * means[i];
            c[j * n + i] = c[i * n + j];
        }
    }
    // An empty record skips the decomposition and counts as success.
    if (n == 0) return true;

    // Singular values in descending order become the eigenvalues; the right
    // singular vectors the loadings, the weight of variable i in component j at
    // (i, j) row-major. Eigen's own decomposition: the library calls no BLAS or
    // LAPACK.
    const Eigen::Map<const Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>> covariance(
        c, static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(n));
    if (!covariance.allFinite()) return false;
    // The decomposition runs on a copy of the covariance. That makes overwriting the loadings
    // array afterwards harmless. For this symmetric positive semidefinite matrix the singular
    // values are its eigenvalues.
    const Eigen::BDCSVD<Eigen::MatrixXd> svd(Eigen::MatrixXd(covariance), Eigen::ComputeFullV);
    if (svd.info() != Eigen::Success) return false;
    for (std::size_t j = 0; j < n; ++j) record->eigenvalues[j] = svd.singularValues()[static_cast<Eigen::Index>(j)];
    const Eigen::MatrixXd& v = svd.matrixV();
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j)
            c[i * n + j] = v(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j));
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
    // The cap keeps N − B positive. For N = 3 and 3 components, 3 > 2.7, so B becomes 2.
    if (components > 0.9 * N) components = static_cast<unsigned>(std::floor(0.9 * N));
    record->componentCount = components;
    // With B = 0 the quantile guard returns 0.
    return fQuantile(static_cast<float>(components), static_cast<float>(N - components), probability);
}
