#ifndef QSM_NUMERICS_HOTI_H
#define QSM_NUMERICS_HOTI_H

// Hotelling's T² applicability data: a principal component description of a
// model's training descriptors, and the T² tests against it.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace qsm {
class Reader;
class Writer;
}  // namespace qsm

// Plain record, allocated by createHOTI and released by freeHOTI.
struct HOTI {
    std::uint32_t dimension;       // n, number of variables
    std::uint32_t sampleCount;     // N, training rows the record was built from
    std::uint32_t componentCount;  // B <= n, leading components used in T²
    std::int32_t ownsArrays;       // non-zero when the record owns its arrays
    double* eigenvalues;           // n component variances, descending
    double* means;                 // n training means
    double* loadings;              // n x n, row-major: (i, j) = weight of variable i in component j
};

// A record of dimension n with zero counts, owning three zero-filled arrays;
// null when an allocation fails (nothing is leaked then).
HOTI* createHOTI(std::uint32_t n);
void freeHOTI(HOTI* record);
// An independent copy of a record (null for null), for copies of models.
HOTI* cloneHOTI(const HOTI* record);
// Size of the encoding: (n + 2) x n x 8 + 16.
int getHOTISize(std::uint32_t n);

// Encoding (file and stream alike):
//   dimension, sampleCount, componentCount, ownsArrays (32-bit each),
//   n eigenvalues, n means, n x n loadings (doubles, row-major).
void writeHOTI(const HOTI* record, std::FILE* file);
void readHOTI(HOTI* record, std::FILE* file);
int writeHOTIToStream(const HOTI* record, char*& cursor);
int readHOTIFromStream(HOTI* record, char*& cursor);

// Shared by the entry points above and by the model sections.
void writeHOTI(const HOTI* record, qsm::Writer& out);
void readHOTI(HOTI* record, qsm::Reader& in);
// As a model stores it: the dimension n as its own field, then the record. A
// missing record is written as an empty one of dimension 0.
void writeHOTIWithDimension(const HOTI* record, qsm::Writer& out);
// Reads what writeHOTIWithDimension wrote into a new record owned by the caller.
HOTI* readHOTIWithDimension(qsm::Reader& in);

// Centred T² test: inside when T² of (x - means) over the leading components is
// strictly below B x coefficient x (N - 1) / (N - B). A vector shorter than the
// record's dimension, a missing record and a NaN statistic count as outside.
// Each test is hotellingsStatistic(...) < hotellingsLimit(coefficient, record).
bool isInsideHotellings(float coefficient, std::vector<float> x, const HOTI* record);
bool isInsideHotellings(float coefficient, std::vector<float> a, std::vector<float> b, const HOTI* record);
// The same test on x itself, without subtracting the means.
bool isInsideHotellingsProjected(float coefficient, std::vector<float> x, const HOTI* record);
bool isInsideHotellingsProjected(float coefficient, std::vector<double> x, const HOTI* record);

// The pieces of the tests, for callers that hold one row against both levels:
// the statistic is computed once and compared with each level's limit.
//
// Limit B x coefficient x (N - 1) / (N - B), in double from the unsigned counts,
// rounded to float; NaN for a missing record.
float hotellingsLimit(float coefficient, const HOTI* record);
// T² of the row x[0 .. length) over the B leading components: each score
// t_j = sum over i ascending of (x_i - means_i) x loadings(i, j), in a float
// rounded after every step, then T² = sum over j ascending of t_j² /
// eigenvalue_j in float. NaN for a missing record or a row shorter than the
// record's dimension (such rows are outside at every level).
float hotellingsStatistic(const float* x, std::size_t length, const HOTI* record);
// The same over the row formed by a[0 .. aLength) followed by b[0 .. bLength).
float hotellingsStatistic(const float* a, std::size_t aLength, const float* b, std::size_t bLength,
                          const HOTI* record);
// Without subtracting the means; the double form accumulates the scores in double.
float hotellingsStatisticProjected(const float* x, std::size_t length, const HOTI* record);
float hotellingsStatisticProjected(const double* x, std::size_t length, const HOTI* record);
// hotellingsStatistic of each row of a row-major block (row r at data + r x
// stride, `columns` values) into statistics[r].
void hotellingsStatistics(const float* data, std::size_t rows, std::size_t columns, std::size_t stride,
                          const HOTI* record, float* statistics);

#endif  // QSM_NUMERICS_HOTI_H
