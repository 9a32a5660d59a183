#include "numerics/HOTI.h"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>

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

int getHOTISize(std::uint32_t n) {
    return static_cast<int>((static_cast<std::size_t>(n) + 2) * n * 8 + 16);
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
// arrays whatever the stored ownsArrays field says.
void readHOTI(HOTI* record, qsm::Reader& in) {
    const std::uint32_t dimension = in.getUInt32();
    const std::uint32_t samples = in.getUInt32();
    const std::uint32_t components = in.getUInt32();
    in.getInt32();
    if (dimension != record->dimension) in.corrupt("Hotelling data dimension does not match");
    if (components > dimension) in.corrupt("Hotelling data has more components than variables");
    const std::size_t n = dimension;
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

#if defined(__GNUC__)
#define QSM_HOTI_INLINE inline __attribute__((always_inline))
#else
#define QSM_HOTI_INLINE inline
#endif

// The scores t_j, j < B, of one row from its (centred) values in double,
// terms[i] for variable i. The loadings are row-major, so the loop runs over the
// variables outside and the components inside: every step reads one contiguous
// run of B loadings, and each t_j still receives its terms in ascending variable
// order, rounded to Acc after every step, exactly as the column-wise sum would.
// The components beyond B do not enter T² and are not computed.
//
// Four components go side by side where the compiler offers vector types; each
// lane performs exactly the scalar operations (product in double, sum in double,
// rounded to Acc), so the path taken does not change a bit.
template <class Acc>
QSM_HOTI_INLINE void accumulateScores(const HOTI* record, const double* terms, Acc* t) {
    const std::size_t n = record->dimension;
    const std::size_t B = record->componentCount;
    for (std::size_t j = 0; j < B; ++j) t[j] = Acc(0);
    for (std::size_t i = 0; i < n; ++i) {
        const double* loadings = record->loadings + i * n;
        const double d = terms[i];
        std::size_t j = 0;
#if defined(__GNUC__)
        typedef double Doubles __attribute__((vector_size(32)));
        typedef float Floats __attribute__((vector_size(16)));
        const Doubles factor = {d, d, d, d};
        for (; j + 4 <= B; j += 4) {
            Doubles l;
            std::memcpy(&l, loadings + j, sizeof l);
            if constexpr (sizeof(Acc) == sizeof(float)) {
                Floats sum;
                std::memcpy(&sum, t + j, sizeof sum);
                const Floats next = __builtin_convertvector(__builtin_convertvector(sum, Doubles) + factor * l, Floats);
                std::memcpy(t + j, &next, sizeof next);
            } else {
                Doubles sum;
                std::memcpy(&sum, t + j, sizeof sum);
                sum = sum + factor * l;
                std::memcpy(t + j, &sum, sizeof sum);
            }
        }
#endif
        for (; j < B; ++j) t[j] += d * loadings[j];
    }
}

#if defined(__GNUC__) && defined(__x86_64__)
// The same loops built for AVX2 processors (four doubles per instruction
// instead of two), chosen at run time. No fused multiply-add is formed: the
// build forbids contraction.
#define QSM_HOTI_AVX2 1
__attribute__((target("avx2"))) void accumulateScoresAvx2(const HOTI* record, const double* terms, float* t) {
    accumulateScores(record, terms, t);
}
__attribute__((target("avx2"))) void accumulateScoresAvx2(const HOTI* record, const double* terms, double* t) {
    accumulateScores(record, terms, t);
}
#endif

template <class Acc>
void scores(const HOTI* record, const double* terms, Acc* t) {
#ifdef QSM_HOTI_AVX2
    if (__builtin_cpu_supports("avx2")) {
        accumulateScoresAvx2(record, terms, t);
        return;
    }
#endif
    accumulateScores(record, terms, t);
}

// T² = sum over the leading components of t_j² / eigenvalue_j, accumulated in
// float (t_j² is formed in the scores' own precision).
template <class Acc>
float statisticFromScores(const HOTI* record, const Acc* t) {
    float t2 = 0.0f;
    for (std::uint32_t j = 0; j < record->componentCount; ++j) t2 += t[j] * t[j] / record->eigenvalues[j];
    return t2;
}

// Room for one row's terms and scores: on the stack for the usual dimensions.
class Scratch {
public:
    explicit Scratch(std::size_t n) : large_(n > kLocal) {
        if (large_) {
            heapTerms_.resize(n);
            heapFloats_.resize(n);
            heapDoubles_.resize(n);
        }
    }
    double* terms() { return large_ ? heapTerms_.data() : terms_; }
    template <class Acc>
    Acc* scores();

private:
    static const std::size_t kLocal = 160;
    bool large_;
    double terms_[kLocal];
    float floats_[kLocal];
    double doubles_[kLocal];
    std::vector<double> heapTerms_;
    std::vector<float> heapFloats_;
    std::vector<double> heapDoubles_;
};

template <>
float* Scratch::scores<float>() {
    return large_ ? heapFloats_.data() : floats_;
}
template <>
double* Scratch::scores<double>() {
    return large_ ? heapDoubles_.data() : doubles_;
}

// T² of the row whose value of variable i is term(i) (in double).
template <class Acc, class Term>
float statistic(const HOTI* record, Term term, Scratch& scratch) {
    const std::size_t n = record->dimension;
    double* terms = scratch.terms();
    for (std::size_t i = 0; i < n; ++i) terms[i] = term(i);
    Acc* t = scratch.scores<Acc>();
    scores(record, terms, t);
    return statisticFromScores(record, t);
}

template <class Acc, class Term>
float statistic(const HOTI* record, Term term) {
    Scratch scratch(record->dimension);
    return statistic<Acc>(record, term, scratch);
}

const float kNaN = std::numeric_limits<float>::quiet_NaN();

}  // namespace

float hotellingsLimit(float coefficient, const HOTI* record) {
    if (record == nullptr) return kNaN;
    const std::uint32_t N = record->sampleCount;
    const std::uint32_t B = record->componentCount;
    return static_cast<float>(static_cast<double>(B) * coefficient * static_cast<double>(N - 1u) /
                              static_cast<double>(N - B));
}

float hotellingsStatistic(const float* x, std::size_t length, const HOTI* record) {
    if (record == nullptr || length < record->dimension) return kNaN;
    return statistic<float>(record, [&](std::size_t i) { return x[i] - record->means[i]; });
}

float hotellingsStatistic(const float* a, std::size_t aLength, const float* b, std::size_t bLength,
                          const HOTI* record) {
    if (record == nullptr || aLength + bLength < record->dimension) return kNaN;
    return statistic<float>(record, [&](std::size_t i) {
        const float v = i < aLength ? a[i] : b[i - aLength];
        return v - record->means[i];
    });
}

float hotellingsStatisticProjected(const float* x, std::size_t length, const HOTI* record) {
    if (record == nullptr || length < record->dimension) return kNaN;
    return statistic<float>(record, [&](std::size_t i) { return static_cast<double>(x[i]); });
}

float hotellingsStatisticProjected(const double* x, std::size_t length, const HOTI* record) {
    if (record == nullptr || length < record->dimension) return kNaN;
    return statistic<double>(record, [&](std::size_t i) { return x[i]; });
}

void hotellingsStatistics(const float* data, std::size_t rows, std::size_t columns, std::size_t stride,
                          const HOTI* record, float* statistics) {
    if (record == nullptr || columns < record->dimension) {
        for (std::size_t r = 0; r < rows; ++r) statistics[r] = kNaN;
        return;
    }
    Scratch scratch(record->dimension);
    for (std::size_t r = 0; r < rows; ++r) {
        const float* x = data + r * stride;
        statistics[r] = statistic<float>(record, [&](std::size_t i) { return x[i] - record->means[i]; }, scratch);
    }
}

bool isInsideHotellings(float coefficient, std::vector<float> x, const HOTI* record) {
    return hotellingsStatistic(x.data(), x.size(), record) < hotellingsLimit(coefficient, record);
}

bool isInsideHotellings(float coefficient, std::vector<float> a, std::vector<float> b, const HOTI* record) {
    return hotellingsStatistic(a.data(), a.size(), b.data(), b.size(), record) < hotellingsLimit(coefficient, record);
}

bool isInsideHotellingsProjected(float coefficient, std::vector<float> x, const HOTI* record) {
    return hotellingsStatisticProjected(x.data(), x.size(), record) < hotellingsLimit(coefficient, record);
}

bool isInsideHotellingsProjected(float coefficient, std::vector<double> x, const HOTI* record) {
    return hotellingsStatisticProjected(x.data(), x.size(), record) < hotellingsLimit(coefficient, record);
}
