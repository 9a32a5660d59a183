/*
 * Computes, for every training row, the squared distance to one input with each descriptor divided
 * by its length scale, and derives and prints the length scales. For the distances,
 * scaledDistances goes to dispatch, which picks the AVX2 build when the processor has it.
 * distances then zeroes the caller's sums and adds one descriptor column after another through
 * addColumn, so each row's sum runs over the columns in ascending order. normalisedScales and
 * writeScaleDescription are separate helpers that read the training descriptors and the model's
 * descriptor names.
 */
#include "models/gaussian_process/GaussianProcessKernel.h"

#include <cmath>
#include <cstring>
#include <iomanip>
#include <limits>
#include <stdexcept>

#include "model/Model.h"
#include "numerics/Matrix.h"

namespace qsm {
namespace gp {

// A function-local static outlives every InputColumns, so the one-vector constructor can bind b_
// to it, and size() and operator[] then see only a.
const std::vector<float>& InputColumns::empty() {
    static const std::vector<float> none;
    return none;
}

namespace {

#if defined(__GNUC__)
// Forcing the templates inline lets each call inside distancesAvx2 be compiled with that
// function's AVX2 target rather than as a shared generic body.
#define QSM_GP_INLINE inline __attribute__((always_inline))
#else
#define QSM_GP_INLINE inline
#endif

// Adds the terms of one descriptor column to the running sums of all rows:
// sums[i] = sums[i] + (column[i] - xj)^2 / s2, the term in double and the sum
// rounded to the accumulator's type. Four rows at a time where the compiler
// offers vector types; each lane performs exactly the scalar operations, so the
// results do not depend on the path taken.
template <class Sum>
QSM_GP_INLINE void addColumn(const double* column, std::size_t n, double xj, double s2,
                           Sum* sums) {
    // With n = 10 the vector loop handles rows 0 to 7 and the scalar loop handles rows 8 and 9.
    std::size_t i = 0;
#if defined(__GNUC__)
    typedef double Doubles __attribute__((vector_size(32)));
    typedef float Floats __attribute__((vector_size(16)));
    const Doubles x = {xj, xj, xj, xj};
    const Doubles s = {s2, s2, s2, s2};
    for (; i + 4 <= n; i += 4) {
        Doubles values;
        // memcpy loads and stores four values without needing column or sums to be aligned.
        std::memcpy(&values, column + i, sizeof values);
        const Doubles diff = values - x;
        const Doubles term = diff * diff / s;
        if constexpr (sizeof(Sum) == sizeof(float)) {
            Floats sum;
            std::memcpy(&sum, sums + i, sizeof sum);
            // Each float lane is widened to double, gets the term added and is rounded back to
            // float. This matches the scalar line, where sums[i] + term is evaluated in double
            // before the cast.
            const Floats next = __builtin_convertvector(__builtin_convertvector(sum, Doubles) + term, Floats);
            std::memcpy(sums + i, &next, sizeof next);
        } else {
            Doubles sum;
            std::memcpy(&sum, sums + i, sizeof sum);
            sum = sum + term;
            std::memcpy(sums + i, &sum, sizeof sum);
        }
    }
#endif
    for (; i < n; ++i) {
        const double diff = column[i] - xj;
        sums[i] = static_cast<Sum>(sums[i] + diff * diff / s2);
    }
}

template <class Sum>
QSM_GP_INLINE void distances(const Eigen::MatrixXd& columns, const std::vector<float>& scales,
                           const InputColumns& x, Sum* sums) {
    const std::size_t n = static_cast<std::size_t>(columns.rows());
    const std::size_t d = static_cast<std::size_t>(columns.cols());
    // addColumn only adds to the sums, so they must start at zero on every call.
    std::fill(sums, sums + n, Sum(0));
    for (std::size_t j = 0; j < d; ++j) {
        // The scale is squared in double. scales and x must hold at least d values, one per column
        // of the table.
        const double s = scales[j];
        addColumn(columns.col(static_cast<Eigen::Index>(j)).data(), n, static_cast<double>(x[j]), s * s, sums);
    }
}

#if defined(__GNUC__) && defined(__x86_64__)
// The same code built for AVX2 processors (four doubles per instruction instead
// of two), chosen at run time. Division dominates the kernel, and these are the
// only per-descriptor loops of a prediction.
#define QSM_GP_AVX2 1
__attribute__((target("avx2"))) void distancesAvx2(const Eigen::MatrixXd& columns, const std::vector<float>& scales,
                                                   const InputColumns& x, float* sums) {
    distances(columns, scales, x, sums);
}
__attribute__((target("avx2"))) void distancesAvx2(const Eigen::MatrixXd& columns, const std::vector<float>& scales,
                                                   const InputColumns& x, double* sums) {
    distances(columns, scales, x, sums);
}
#endif

template <class Sum>
void dispatch(const Eigen::MatrixXd& columns, const std::vector<float>& scales, const InputColumns& x, Sum* sums) {
#ifdef QSM_GP_AVX2
    // The check runs on every call, so a build with the AVX2 copy still runs on processors without
    // AVX2.
    if (__builtin_cpu_supports("avx2")) {
        distancesAvx2(columns, scales, x, sums);
        return;
    }
#endif
    distances(columns, scales, x, sums);
}

}  // namespace

void scaledDistances(const Eigen::MatrixXd& columns, const std::vector<float>& scales, const InputColumns& x,
                     float* sums) {
    dispatch(columns, scales, x, sums);
}

void scaledDistances(const Eigen::MatrixXd& columns, const std::vector<float>& scales, const InputColumns& x,
                     double* sums) {
    dispatch(columns, scales, x, sums);
}

std::vector<float> normalisedScales(const std::vector<float>& scales, const Matrix& descriptors, int origDescs) {
    std::vector<float> result(scales.size(), 0.0f);
    // When origDescs is 10000, every value stays 0 and the descriptors are not read.
    if (origDescs == 10000) return result;
    const unsigned n = descriptors.rows();
    // For example, with origDescs 100 the pool is 10. A scale of 2 on a column with sd 0.5 then
    // gives |2 / (10 * 4 * 0.5)| = 0.1.
    const double pool = std::sqrt(static_cast<double>(origDescs));
    for (std::size_t j = 0; j < scales.size(); ++j) {
        // Scales beyond the columns of the descriptor matrix get NaN instead of a value.
        if (j >= descriptors.cols()) {
            result[j] = std::numeric_limits<float>::quiet_NaN();
            continue;
        }
        const unsigned c = static_cast<unsigned>(j);
        float sum = 0;
        // The running sum is rounded to float after each row is added.
        for (unsigned i = 0; i < n; ++i) sum = descriptors(i, c) + sum;
        const float mean = sum / static_cast<float>(n);
        float squares = 0;
        for (unsigned i = 0; i < n; ++i) {
            const double diff = descriptors(i, c) - mean;
            // The difference and its square are computed in double, and the sum is rounded to
            // float after each step.
            squares = diff * diff + squares;
        }
        // The divisor is n - 1, so this is the sample standard deviation.
        const float sd = std::sqrt(squares / (static_cast<float>(n) - 1.0f));
        result[j] = static_cast<float>(std::fabs(scales[j] / (pool * 4.0 * sd)));
    }
    return result;
}

namespace {

void writeScaleRow(std::ostream& out, const std::string& name, std::size_t c, const std::vector<float>& scales,
                   const std::vector<float>* normalised) {
    // A row with the normalised column splits the width 40/30/30, and a row without it splits
    // 70/30.
    out << (normalised ? "<tr><td width=40%>" : "<tr><td width=70%>") << name << "</td><td width=30%>";
    // When scales has no entry for index c, the cell is left empty.
    if (c < scales.size()) out << std::setw(10) << scales[c];
    if (normalised) {
        out << "</td><td width=30%>";
        if (c < normalised->size()) out << std::setw(10) << (*normalised)[c];
    }
    out << "</td></tr>";
}

void writeScaleHeader(std::ostream& out, const char* label, bool three) {
    if (three)
        out << "<tr><th width=40% align=left>" << label
            << "</th><th width=30% align=left>Length scale</th><th width=30% align=left>Normalised scale</th></tr>";
    else
        out << "<tr><th width=70% align=left>" << label << "</th><th width=30% align=left>Length scale</th></tr>";
}

}  // namespace

void writeScaleDescription(std::ostream& out, const Model& model, float theta1, float theta2, float theta3,
                           const std::vector<float>& scales, const std::vector<float>* normalised) {
    out.precision(10);
    out << "<p>Theta1: " << std::setw(10) << theta1 << "</p>";
    out << "<p>Theta2: " << std::setw(10) << theta2 << "</p>";
    out << "<p>Theta3: " << std::setw(10) << theta3 << "</p>";
    out.precision(7);
    // External descriptors take the first scale indices, and the ordinary descriptors follow at
    // offset external.size().
    const std::vector<std::string>& external = model.getExternalDescriptors();
    if (!external.empty()) {
        out << "<table width=100%>";
        writeScaleHeader(out, "External Descriptor", normalised != nullptr);
        for (std::size_t c = 0; c < external.size(); ++c) writeScaleRow(out, external[c], c, scales, normalised);
        // The open paragraph separates the external table from the descriptor table that follows.
        out << "</table>" << "<p>";
    }
    out << "<table width=100%>";
    writeScaleHeader(out, "Descriptor", normalised != nullptr);
    const auto& descriptors = model.getDescriptors();
    for (std::size_t i = 0; i < descriptors.size(); ++i)
        writeScaleRow(out, descriptors[i].first, external.size() + i, scales, normalised);
    out << "</table>";
}

}  // namespace gp
}  // namespace qsm
