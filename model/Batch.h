#ifndef QSM_MODEL_BATCH_H
#define QSM_MODEL_BATCH_H

// Blocks of rows for the batch scoring entry points of the model classes
// (ContModel::predictBatch, CatModel::predictBatch).

#include <cstddef>
#include <cstdint>
#include <limits>

// A row-major block of input rows in the caller's memory: value c of row r is
// data[r * stride + c], for c < columns. The block is only read.
struct RowBlock {
    const float* data = nullptr;
    std::size_t rows = 0;
    std::size_t columns = 0;
    std::size_t stride = 0;  // floats from one row to the next, >= columns
};

// Where a row stands against the model's Hotelling's T² data. A verdict names
// only regions the model can test: a level whose coefficient is 0 has no limit,
// and no row is ever inside it.
enum class DomainVerdict : std::int8_t {
    NotTested = 0,  // the model tests no region: its prediction makes no
                    // Hotelling test, or every level's coefficient is 0
    Inside95 = 1,   // inside the 95% region
    Inside99 = 2,   // outside the 95% region, inside the 99% region
    Outside = 3     // outside every region the model tests
};

// The T² statistic of a row and the limits it was held against. Limits the
// model does not test (and everything, for NotTested) are NaN.
struct DomainResult {
    float statistic = std::numeric_limits<float>::quiet_NaN();
    float limit95 = std::numeric_limits<float>::quiet_NaN();
    float limit99 = std::numeric_limits<float>::quiet_NaN();
    DomainVerdict verdict = DomainVerdict::NotTested;
};

// "inside95", "inside99", "outside", or "" for NotTested.
const char* domainVerdictName(DomainVerdict verdict);

#endif  // QSM_MODEL_BATCH_H
