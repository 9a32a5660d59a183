#include "numerics/HOTI.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "encoding/Reader.h"
#include "encoding/Writer.h"

HOTI* createHOTI(std::uint32_t n) {
    HOTI* record = static_cast<HOTI*>(std::malloc(sizeof(HOTI)));
    if (record == nullptr) return nullptr;
    const std::size_t count = n;
    const bool overflow = count != 0 && count > SIZE_MAX / sizeof(double) / count;
    record->dimension = n;
    record->sampleCount = 0;
    record->componentCount = 0;
    record->ownsArrays = 1;
    // calloc of zero elements may return null; ask for at least one.
    record->eigenvalues = static_cast<double*>(std::calloc(count ? count : 1, sizeof(double)));
    record->means = static_cast<double*>(std::calloc(count ? count : 1, sizeof(double)));
    record->loadings = overflow ? nullptr : static_cast<double*>(std::calloc(count ? count * count : 1, sizeof(double)));
    if (record->eigenvalues == nullptr || record->means == nullptr || record->loadings == nullptr) {
        freeHOTI(record);
        return nullptr;
    }
    return record;
}

void freeHOTI(HOTI* record) {
    if (record == nullptr) return;
    if (record->ownsArrays) {
        std::free(record->eigenvalues);
        std::free(record->means);
        std::free(record->loadings);
    }
    std::free(record);
}

HOTI* cloneHOTI(const HOTI* record) {
    if (record == nullptr) return nullptr;
    HOTI* copy = createHOTI(record->dimension);
    if (copy == nullptr) throw std::bad_alloc();
    const std::size_t n = record->dimension;
    copy->sampleCount = record->sampleCount;
    copy->componentCount = record->componentCount;
    std::memcpy(copy->eigenvalues, record->eigenvalues, n * sizeof(double));
    std::memcpy(copy->means, record->means, n * sizeof(double));
    std::memcpy(copy->loadings, record->loadings, n * n * sizeof(double));
    return copy;
}

// (n + 2) x n stays below 2^64 for every 32-bit n; the bytes are bounded
// through it, so nothing wraps on the way to the check.
int getHOTISize(std::uint32_t n) {
    const std::uint64_t values = (static_cast<std::uint64_t>(n) + 2) * n;
    const std::string what = "Hotelling data of dimension " + std::to_string(n);
    if (values > static_cast<std::uint64_t>(INT_MAX) / 8)
        throw std::length_error(what + " takes more than the " + std::to_string(INT_MAX) + " bytes a size can count");
    return qsm::sizeAsInt(values * 8 + 16, what);
}

void writeHOTI(const HOTI* record, qsm::Writer& out) {
    const std::size_t n = record->dimension;
    out.putUInt32(record->dimension);
    out.putUInt32(record->sampleCount);
    out.putUInt32(record->componentCount);
    out.putInt32(record->ownsArrays);
    out.putDoubles(record->eigenvalues, n);
    out.putDoubles(record->means, n);
    out.putDoubles(record->loadings, n * n);
}

// The record was created for the dimension the owning section read; a block that
// claims another dimension or more components than variables would make the
// tests read past the arrays, so it is refused. The record keeps owning its
// arrays whatever the stored ownsArrays field says. The whole block is checked
// to be there before the record changes, so a truncated one leaves it as it was.
void readHOTI(HOTI* record, qsm::Reader& in) {
    const std::uint32_t dimension = in.getUInt32();
    const std::uint32_t samples = in.getUInt32();
    const std::uint32_t components = in.getUInt32();
    in.getInt32();
    if (dimension != record->dimension) in.corrupt("Hotelling data dimension does not match");
    if (components > dimension) in.corrupt("Hotelling data has more components than variables");
    const std::size_t n = dimension;
    in.require((n + 2) * n * sizeof(double));
    in.getDoubles(record->eigenvalues, n);
    in.getDoubles(record->means, n);
    in.getDoubles(record->loadings, n * n);
    record->sampleCount = samples;
    record->componentCount = components;
}

void writeHOTIWithDimension(const HOTI* record, qsm::Writer& out) {
    if (record == nullptr) {
        const HOTI empty{0, 0, 0, 1, nullptr, nullptr, nullptr};
        out.putUInt32(0);
        writeHOTI(&empty, out);
        return;
    }
    out.putUInt32(record->dimension);
    writeHOTI(record, out);
}

HOTI* readHOTIWithDimension(qsm::Reader& in) {
    const std::uint32_t n = in.getUInt32();
    // The block holds (n + 2) x n doubles and 16 header bytes: check before allocating.
    const std::size_t available = in.remaining() < 16 ? 0 : (in.remaining() - 16) / 8;
    if (n != 0 && (n > available || (static_cast<std::size_t>(n) + 2) > available / n))
        in.corrupt("Hotelling data of dimension " + std::to_string(n) + " exceeds the remaining data");
    HOTI* record = createHOTI(n);
    if (record == nullptr) throw std::bad_alloc();
    try {
        readHOTI(record, in);
    } catch (...) {
        freeHOTI(record);
        throw;
    }
    return record;
}

void writeHOTI(const HOTI* record, std::FILE* file) {
    if (record == nullptr || file == nullptr) return;
    qsm::Writer out = qsm::Writer::toFile(file);
    writeHOTI(record, out);
}

void readHOTI(HOTI* record, std::FILE* file) {
    qsm::Reader in = qsm::Reader::fromFile(file);
    readHOTI(record, in);
}

int writeHOTIToStream(const HOTI* record, char*& cursor) {
    // A record whose size an int cannot count is refused before anything is written.
    getHOTISize(record->dimension);
    qsm::Writer out = qsm::Writer::toBuffer(cursor);
    writeHOTI(record, out);
    cursor += out.bytesWritten();
    return static_cast<int>(out.bytesWritten());
}

// The caller's buffer is trusted to hold the record's full encoding.
int readHOTIFromStream(HOTI* record, char*& cursor) {
    qsm::Reader in = qsm::Reader::fromBuffer(cursor, static_cast<std::size_t>(getHOTISize(record->dimension)));
    readHOTI(record, in);
    cursor += in.consumed();
    return static_cast<int>(in.consumed());
}

namespace {

// Hotelling's limit B x F x (N - 1) / (N - B), in double from the unsigned
// counts, rounded to float.
float criticalValue(float coefficient, const HOTI* record) {
    const std::uint32_t N = record->sampleCount;
    const std::uint32_t B = record->componentCount;
    return static_cast<float>(static_cast<double>(B) * coefficient * static_cast<double>(N - 1u) /
                              static_cast<double>(N - B));
}

// T² = sum over the leading components of t_j² / eigenvalue_j, accumulated in
// float; `score(j)` gives t_j.
template <class Score>
bool insideT2(float coefficient, const HOTI* record, Score score) {
    const float critical = criticalValue(coefficient, record);
    float t2 = 0.0f;
    for (std::uint32_t j = 0; j < record->componentCount; ++j) {
        const auto t = score(j);
        t2 += t * t / record->eigenvalues[j];
    }
    return t2 < critical;
}

}  // namespace

bool isInsideHotellings(float coefficient, std::vector<float> x, const HOTI* record) {
    if (record == nullptr || x.size() < record->dimension) return false;
    const std::size_t n = record->dimension;
    return insideT2(coefficient, record, [&](std::size_t j) {
        float t = 0.0f;
        for (std::size_t i = 0; i < n; ++i) t += (x[i] - record->means[i]) * record->loadings[i * n + j];
        return t;
    });
}

bool isInsideHotellings(float coefficient, std::vector<float> a, std::vector<float> b, const HOTI* record) {
    a.insert(a.end(), b.begin(), b.end());
    return isInsideHotellings(coefficient, std::move(a), record);
}

bool isInsideHotellingsProjected(float coefficient, std::vector<float> x, const HOTI* record) {
    if (record == nullptr || x.size() < record->dimension) return false;
    const std::size_t n = record->dimension;
    return insideT2(coefficient, record, [&](std::size_t j) {
        float t = 0.0f;
        for (std::size_t i = 0; i < n; ++i) t += x[i] * record->loadings[i * n + j];
        return t;
    });
}

bool isInsideHotellingsProjected(float coefficient, std::vector<double> x, const HOTI* record) {
    if (record == nullptr || x.size() < record->dimension) return false;
    const std::size_t n = record->dimension;
    return insideT2(coefficient, record, [&](std::size_t j) {
        double t = 0.0;
        for (std::size_t i = 0; i < n; ++i) t += x[i] * record->loadings[i * n + j];
        return t;
    });
}
