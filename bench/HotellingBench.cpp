// Hotelling's T² tests of one row and of a block, on a record of 100 variables
// with 60 retained components. BM_HotellingBothLevelsColumnWise is the way the
// tests used to run, kept here for comparison: every one of the n scores walks
// a column of the row-major loadings, and each level projects the row again.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "numerics/HOTI.h"

namespace {

// Only the first kComponents eigenvalues enter the statistic, but the loadings are filled for all
// kVariables columns.
const std::uint32_t kVariables = 100;
const std::uint32_t kComponents = 60;
const std::size_t kRows = 1000;

// Steps a 32-bit linear congruential state, which wraps mod 2^32, and maps its top 24 bits to [-1,
// 1). For example, state >> 8 equal to 2^23 gives 1 - 1 = 0.
float noise(std::uint32_t& state) {
    state = state * 1664525u + 1013904223u;
    return static_cast<float>(state >> 8) / static_cast<float>(1u << 23) - 1.0f;
}

struct Data {
    HOTI* record;
    std::vector<float> rows;  // kRows x kVariables
    // Eigenvalues fall from 101 at i = 0 to 2 at i = 99, so each one is positive. The means and
    // the full row-major loadings draw from one noise sequence, in loop order.
    Data() : record(createHOTI(kVariables)) {
        // A fixed seed makes every run score the same rows against the same record.
        std::uint32_t state = 21;
        record->sampleCount = 500;
        record->componentCount = kComponents;
        for (std::uint32_t i = 0; i < kVariables; ++i) {
            record->eigenvalues[i] = 1.0 + (kVariables - i);
            record->means[i] = noise(state);
            for (std::uint32_t j = 0; j < kVariables; ++j) record->loadings[i * kVariables + j] = noise(state) / 10.0;
        }
        rows.resize(kRows * kVariables);
        for (float& v : rows) v = 3.0f * noise(state);
    }
    ~Data() { freeHOTI(record); }
    // Returns a copy of row r, so a benchmark that calls it inside its loop also times one
    // allocation and a copy of 100 floats.
    std::vector<float> row(std::size_t r) const {
        return std::vector<float>(rows.begin() + r * kVariables, rows.begin() + (r + 1) * kVariables);
    }
};

// Built on the first call and shared by every benchmark here, so the record and rows are made
// once, before the first timed loop.
Data& data() {
    static Data d;
    return d;
}

bool columnWiseTest(float coefficient, std::vector<float> x, const HOTI* record) {
    const std::size_t n = record->dimension;
    const std::uint32_t N = record->sampleCount, B = record->componentCount;
    // The critical value is B * coefficient * (N - 1) / (N - B). With B = 60, N = 500 and
    // coefficient 5 this is 60 * 5 * 499 / 440, about 340.2; with coefficient 0 it is 0.
    const float critical = static_cast<float>(static_cast<double>(B) * coefficient * static_cast<double>(N - 1u) /
                                              static_cast<double>(N - B));
    std::vector<float> t(n);
    for (std::size_t j = 0; j < n; ++j) {
        float sum = 0.0f;
        for (std::size_t i = 0; i < n; ++i) sum += (x[i] - record->means[i]) * record->loadings[i * n + j];
        t[j] = sum;
    }
    float t2 = 0.0f;
    // Each term is a square over a positive eigenvalue, so t2 is never negative and the test at
    // coefficient 0 always fails. The || in the benchmark then always runs the second level.
    for (std::uint32_t j = 0; j < B; ++j) t2 += t[j] * t[j] / record->eigenvalues[j];
    return t2 < critical;
}

// A row outside the 95% region is tested at both levels, as the uncertainty
// rule does.
void BM_HotellingBothLevelsColumnWise(benchmark::State& state) {
    Data& d = data();
    std::size_t r = 0;
    for (auto _ : state) {
        const std::vector<float> x = d.row(r++ % kRows);
        benchmark::DoNotOptimize(columnWiseTest(0.0f, x, d.record) || columnWiseTest(5.0f, x, d.record));
    }
}

void BM_HotellingBothLevelsOneStatistic(benchmark::State& state) {
    Data& d = data();
    std::size_t r = 0;
    for (auto _ : state) {
        const std::vector<float> x = d.row(r++ % kRows);
        const float statistic = hotellingsStatistic(x.data(), x.size(), d.record);
        benchmark::DoNotOptimize(statistic < hotellingsLimit(0.0f, d.record) ||
                                 statistic < hotellingsLimit(5.0f, d.record));
    }
}

void BM_HotellingInsideTest(benchmark::State& state) {
    Data& d = data();
    std::size_t r = 0;
    for (auto _ : state) benchmark::DoNotOptimize(isInsideHotellings(5.0f, d.row(r++ % kRows), d.record));
}

void BM_HotellingBlockStatistics(benchmark::State& state) {
    Data& d = data();
    std::vector<float> statistics(kRows);
    for (auto _ : state) {
        hotellingsStatistics(d.rows.data(), kRows, kVariables, kVariables, d.record, statistics.data());
        benchmark::DoNotOptimize(statistics.data());
    }
    // Each iteration counts 1000 rows as items, so the reported rate is per row.
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kRows));
}

BENCHMARK(BM_HotellingBothLevelsColumnWise);
BENCHMARK(BM_HotellingBothLevelsOneStatistic);
BENCHMARK(BM_HotellingInsideTest);
BENCHMARK(BM_HotellingBlockStatistics)->Unit(benchmark::kMicrosecond);

}  // namespace
