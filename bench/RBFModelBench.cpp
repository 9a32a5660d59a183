// Evaluation cost of the RBF model: prediction, per-atom contributions and the
// masked form on one model of 1000 centres and 64 columns.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "models/rbf/RBFModel.h"

namespace {

// kAtoms only sizes each column's list of atom weights for runGlowing.
const unsigned kCentres = 1000;
const unsigned kColumns = 64;
const unsigned kAtoms = 30;

// Deterministic values in [-1, 1).
float noise(std::uint32_t& state) {
    // The same step as the Hotelling benchmark's: a wrapping update mod 2^32, then the top 24 bits
    // scaled by 2^-23 and shifted down by 1.
    state = state * 1664525u + 1013904223u;
    return static_cast<float>(state >> 8) / static_cast<float>(1u << 23) - 1.0f;
}

// The fixed seed 7 means each benchmark builds an identical model outside its timed loop. Centres
// and means lie in [-1, 1), and the per-column factors passed to setUV lie in [0.5, 1.5).
RBFModel benchModel() {
    std::uint32_t state = 7;
    RBFModel m;
    std::vector<std::pair<std::string, std::string>> names;
    for (unsigned t = 0; t < kColumns; ++t) names.emplace_back("d" + std::to_string(t), "");
    m.setDescriptors(names);
    Matrix centres(kCentres, kColumns, Matrix::General);
    for (unsigned i = 0; i < kCentres; ++i)
        for (unsigned t = 0; t < kColumns; ++t) centres(i, t) = noise(state);
    m.setTrainingData(centres);
    std::vector<float> weights(kCentres), means(kColumns), factors(kColumns);
    for (float& w : weights) w = noise(state);
    for (float& v : means) v = noise(state);
    for (float& v : factors) v = 1.0f + 0.5f * noise(state);
    m.setWeights(weights);
    m.setMeans(means);
    m.setUV(factors);
    return m;
}

std::vector<float> benchInput() {
    // Seed 99 gives one fixed input row, which is scored again on each iteration.
    std::uint32_t state = 99;
    std::vector<float> x(kColumns);
    for (float& v : x) v = noise(state);
    return x;
}

void BM_RBFPredict(benchmark::State& state) {
    const RBFModel m = benchModel();
    const std::vector<float> x = benchInput();
    // DoNotOptimize holds the result, so the prediction cannot be dropped as unused.
    for (auto _ : state) benchmark::DoNotOptimize(m(x));
}
BENCHMARK(BM_RBFPredict);

// 256 rows a call, for comparison per row with BM_RBFPredict.
void BM_RBFPredictBatch(benchmark::State& state) {
    const RBFModel m = benchModel();
    const std::size_t rows = 256;
    std::uint32_t seed = 5;
    // 256 rows laid end to end, 64 values each, drawn from seed 5.
    std::vector<float> block(rows * kColumns);
    for (float& v : block) v = noise(seed);
    std::vector<float> values(rows), uncertainties(rows);
    for (auto _ : state) {
        m.predictBatch(RowBlock{block.data(), rows, kColumns, kColumns}, values.data(), uncertainties.data());
        benchmark::DoNotOptimize(values.data());
    }
    // Counts 256 items per iteration, so the per-item rate is a rate per row.
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(rows));
}
BENCHMARK(BM_RBFPredictBatch);

void BM_RBFRunGlowing(benchmark::State& state) {
    const RBFModel m = benchModel();
    const std::vector<float> x = benchInput();
    // Every column gets 30 atom weights of 0.5. contributions is declared outside the loop and
    // passed again on each call.
    const std::vector<std::vector<float>> atomWeights(kColumns, std::vector<float>(kAtoms, 0.5f));
    std::vector<float> contributions;
    for (auto _ : state) {
        benchmark::DoNotOptimize(m.runGlowing(x, atomWeights, contributions));
        benchmark::DoNotOptimize(contributions.data());
    }
}
BENCHMARK(BM_RBFRunGlowing);

void BM_RBFMaskedAllColumns(benchmark::State& state) {
    const RBFModel m = benchModel();
    const std::vector<float> x = benchInput();
    // All 64 columns are enabled.
    const std::vector<bool> mask(kColumns, true);
    for (auto _ : state) benchmark::DoNotOptimize(m(x, mask));
}
BENCHMARK(BM_RBFMaskedAllColumns);

}  // namespace
