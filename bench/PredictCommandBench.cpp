// `qsm predict` in process: a CSV of 20,000 rows read, parsed, scored in blocks
// on 1 or 2 threads (the first argument; the second is the block size, 0 for
// the command's own) and written, for a regression forest of 500 trees of depth
// up to 12 over 100 descriptors, and for a PLS model over the same 100
// descriptors, where reading and writing dominate. Wall time counts, since the
// work is spread over threads.

#include <benchmark/benchmark.h>

#include <boost/make_shared.hpp>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "app/qsm/QsmCommands.h"
#include "models/linear/PLSModel.h"
#include "models/random_forest/RandomForestRegressionModel.h"
#include "models/random_forest/RegressionTree.h"

namespace {

const unsigned kColumns = 100;
const unsigned kRows = 20000;

// Levels above 4 always split, deeper levels split with probability 0.85, and no node splits at
// maxDepth. Thresholds lie in [0, 1) like the CSV values, so both branches get taken.
boost::shared_ptr<Classifiers::RegressionNode> grow(std::mt19937& rng, unsigned depth, unsigned maxDepth) {
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    auto node = boost::make_shared<Classifiers::RegressionNode>();
    node->threshold = unit(rng);
    node->greater = unit(rng) < 0.5f;
    node->descriptorIndex = rng() % kColumns;
    node->value = static_cast<float>(rng() % 100);
    if (depth < maxDepth && (depth < 4 || unit(rng) < 0.85f)) {
        node->left = grow(rng, depth + 1, maxDepth);
        node->right = grow(rng, depth + 1, maxDepth);
    }
    return node;
}

// Descriptor names d0 to d99, matching the header that csv() writes.
std::vector<std::pair<std::string, std::string>> names() {
    std::vector<std::pair<std::string, std::string>> list;
    for (unsigned c = 0; c < kColumns; ++c) list.emplace_back("d" + std::to_string(c), "");
    return list;
}

const RandomForestRegressionModel& forest() {
    // Built once on first use from seed 1, so every run times the same 500 trees.
    static const RandomForestRegressionModel model = [] {
        RandomForestRegressionModel m;
        m.setDescriptors(names());
        std::mt19937 rng(1);
        std::vector<Classifiers::RegressionTree> trees;
        for (unsigned t = 0; t < 500; ++t) trees.emplace_back(grow(rng, 0, 12));
        m.setTreeEnsemble(trees);
        return m;
    }();
    return model;
}

const PLSModel& pls() {
    static const PLSModel model = [] {
        PLSModel m;
        m.setDescriptors(names());
        // Every coefficient is 0.01, and the same vector serves as both the model and the raw
        // coefficients.
        std::vector<float> coefficients(kColumns, 0.01f);
        m.setModelCoefficients(coefficients);
        m.setModelRawCoefficients(coefficients);
        return m;
    }();
    return model;
}

const std::string& csv() {
    // Built once: a header id,d0,...,d99, then 20,000 lines, each an id m<r> followed by 100
    // values in [0, 1) printed with %.6g and drawn from seed 3.
    static const std::string text = [] {
        std::mt19937 rng(3);
        std::uniform_real_distribution<float> unit(0.0f, 1.0f);
        std::string t = "id";
        for (unsigned c = 0; c < kColumns; ++c) t += ",d" + std::to_string(c);
        t += "\n";
        char number[32];
        for (unsigned r = 0; r < kRows; ++r) {
            t += "m" + std::to_string(r);
            for (unsigned c = 0; c < kColumns; ++c) {
                std::snprintf(number, sizeof number, ",%.6g", unit(rng));
                t += number;
            }
            t += "\n";
        }
        return t;
    }();
    return text;
}

void run(benchmark::State& state, const Model& model) {
    PredictOptions options;
    options.threads = static_cast<unsigned>(state.range(0));
    // A second argument of 0 leaves blockRows at its PredictOptions default.
    if (state.range(1) > 0) options.blockRows = static_cast<std::size_t>(state.range(1));
    const std::string& input = csv();
    for (auto _ : state) {
        // New streams are made each iteration, so every pass reads and parses the whole text again
        // and writes into a fresh buffer.
        std::istringstream in(input);
        std::ostringstream out;
        benchmark::DoNotOptimize(predictCsv(model, in, out, options));
    }
    // kIsRate divides the row total by elapsed time. For example, 3 iterations of 20,000 rows in
    // 1.5 s report 40,000 rows per second.
    state.counters["rows_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * kRows, benchmark::Counter::kIsRate);
}

void BM_PredictCsvForest(benchmark::State& state) { run(state, forest()); }
// Runs one thread and two threads at the default block size, and one thread with 256-row blocks.
BENCHMARK(BM_PredictCsvForest)->Args({1, 0})->Args({2, 0})->Args({1, 256})->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_PredictCsvPLS(benchmark::State& state) { run(state, pls()); }
BENCHMARK(BM_PredictCsvPLS)->Args({1, 0})->Args({2, 0})->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
