// Prediction by forests of 500 trees over 100 descriptors, with trees of depth
// up to 12 (about 1.3 million nodes, beyond the caches) and up to 6 (cache
// resident). The argument is the depth; the counter "per_tree" is the time per
// tree per row. BM_ForestRouting times each way of routing a batch that this
// processor can run, side by side; the model batches take the automatic
// choice (QSM_FOREST_ROUTING=portable|interleaved|avx2|avx512 forces one).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <boost/lexical_cast.hpp>
#include <boost/make_shared.hpp>

#include "models/random_forest/ClassificationTree.h"
#include "models/random_forest/FlatForest.h"
#include "models/random_forest/RandomForestClassificationModel.h"
#include "models/random_forest/RandomForestRegressionModel.h"
#include "models/random_forest/RegressionTree.h"

namespace {

// 500 trees over 100 columns. Classification labels take 3 values, and the 4096 input rows are
// either cycled through one at a time or routed as one block.
const unsigned kTrees = 500;
const unsigned kColumns = 100;
const unsigned kCategories = 3;
const unsigned kRows = 4096;

// Shared grower for both tree kinds: fill sets the node's own payload. It draws from the same rng
// between the split fields and the recursion, so one seed and one depth give one fixed tree
// sequence. Levels 0 to 3 always split, so with maxDepth 12 a tree has at least 31 nodes and at
// most 2^13 - 1 = 8191.
template <class Node, class Fill>
boost::shared_ptr<Node> grow(std::mt19937& rng, unsigned depth, unsigned maxDepth, Fill fill) {
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    auto node = boost::make_shared<Node>();
    node->threshold = unit(rng);
    node->greater = unit(rng) < 0.5f;
    node->descriptorIndex = rng() % kColumns;
    fill(*node, rng);
    // Most nodes split, so trees are fairly full down to the depth limit.
    if (depth < maxDepth && (depth < 4 || unit(rng) < 0.85f)) {
        node->left = grow<Node>(rng, depth + 1, maxDepth, fill);
        node->right = grow<Node>(rng, depth + 1, maxDepth, fill);
    }
    return node;
}

// Seed 1; each node's value is an integer from 0 to 99 stored as a float.
std::vector<Classifiers::RegressionTree> regressionTrees(unsigned maxDepth) {
    std::mt19937 rng(1);
    std::vector<Classifiers::RegressionTree> trees;
    for (unsigned t = 0; t < kTrees; ++t)
        trees.emplace_back(grow<Classifiers::RegressionNode>(
            rng, 0, maxDepth,
            [](Classifiers::RegressionNode& n, std::mt19937& r) { n.value = static_cast<float>(r() % 100); }));
    return trees;
}

// Seed 2; labels are the texts "0", "1" and "2", which the text-vote reference parses back to
// numbers with lexical_cast.
std::vector<Classifiers::ClassificationTree> classificationTrees(unsigned maxDepth) {
    std::mt19937 rng(2);
    std::vector<Classifiers::ClassificationTree> trees;
    for (unsigned t = 0; t < kTrees; ++t)
        trees.emplace_back(grow<Classifiers::ClassificationNode>(
            rng, 0, maxDepth, [](Classifiers::ClassificationNode& n, std::mt19937& r) {
                n.label = std::to_string(r() % kCategories);
            }));
    return trees;
}

// Seed 3 gives 4096 rows of 100 values uniform in [0, 1), the same range as the thresholds.
std::vector<std::vector<float>> rows() {
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    std::vector<std::vector<float>> out(kRows, std::vector<float>(kColumns));
    for (auto& row : out)
        for (float& v : row) v = unit(rng);
    return out;
}

RandomForestRegressionModel regressionModel(unsigned maxDepth) {
    RandomForestRegressionModel model;
    std::vector<std::pair<std::string, std::string>> names;
    // Names d0 to d99; the trees address columns by index.
    for (unsigned c = 0; c < kColumns; ++c) names.emplace_back("d" + std::to_string(c), "");
    model.setDescriptors(names);
    model.setTreeEnsemble(regressionTrees(maxDepth));
    return model;
}

RandomForestClassificationModel classificationModel(unsigned maxDepth) {
    RandomForestClassificationModel model;
    std::vector<std::pair<std::string, std::string>> names;
    for (unsigned c = 0; c < kColumns; ++c) names.emplace_back("d" + std::to_string(c), "");
    model.setDescriptors(names);
    std::vector<std::string> categories;
    // Category names "class 0" to "class 2", one for each label value.
    for (unsigned c = 0; c < kCategories; ++c) categories.push_back("class " + std::to_string(c));
    model.setModelCategories(categories);
    model.setTreeEnsemble(classificationTrees(maxDepth));
    return model;
}

// With kIsRate and kInvert, the counter is elapsed seconds over iterations times 500. Each
// iteration scores one row, so 50 µs per iteration reads as 100 ns per tree.
void perTreeCounter(benchmark::State& state) {
    state.counters["per_tree"] = benchmark::Counter(static_cast<double>(state.iterations()) * kTrees,
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Reference: each tree's own predict(), through its shared nodes.
void BM_RegressionTreesThroughSharedNodes(benchmark::State& state) {
    // Trees and rows are built before the loop; each iteration scores the next row, wrapping after
    // 4096.
    const auto trees = regressionTrees(static_cast<unsigned>(state.range(0)));
    const auto inputs = rows();
    std::size_t r = 0;
    for (auto _ : state) {
        const auto& x = inputs[r++ % kRows];
        float sum = 0.0f;
        for (const auto& tree : trees) sum = sum + tree.predict(x);
        benchmark::DoNotOptimize(sum);
    }
    perTreeCounter(state);
}
BENCHMARK(BM_RegressionTreesThroughSharedNodes)->Arg(12)->Arg(6);

// The model: flattened routing; no Hotelling data, so the uncertainty costs nothing.
void BM_RegressionModelPredict(benchmark::State& state) {
    const RandomForestRegressionModel model = regressionModel(static_cast<unsigned>(state.range(0)));
    const auto inputs = rows();
    std::size_t r = 0;
    for (auto _ : state) benchmark::DoNotOptimize(model(inputs[r++ % kRows]));
    perTreeCounter(state);
}
BENCHMARK(BM_RegressionModelPredict)->Arg(12)->Arg(6);

// The model with Hotelling data over all 100 columns, where the T² tests run.
void BM_RegressionModelPredictWithHotellingData(benchmark::State& state) {
    // Not const, because the Hotelling data and coefficients are set after construction.
    RandomForestRegressionModel model = regressionModel(static_cast<unsigned>(state.range(0)));
    HOTI* record = createHOTI(kColumns);
    // 1000 samples and 10 components. Eigenvalues are 1 and the loadings diagonal is 1 for all 100
    // columns; other loadings entries are left as createHOTI gives them.
    record->sampleCount = 1000;
    record->componentCount = 10;
    for (unsigned i = 0; i < kColumns; ++i) {
        record->eigenvalues[i] = 1.0;
        record->loadings[i * kColumns + i] = 1.0;
    }
    model.setHotellingsData(record);
    // Coefficients 1 and 2 for the 95% and 99% levels.
    model.setHotellings95Coeff(1.0f);
    model.setHotellings99Coeff(2.0f);
    const auto inputs = rows();
    std::size_t r = 0;
    for (auto _ : state) benchmark::DoNotOptimize(model(inputs[r++ % kRows]));
    perTreeCounter(state);
}
BENCHMARK(BM_RegressionModelPredictWithHotellingData)->Arg(12)->Arg(6);

// Batch path: blocks of rows routed tree by tree. No Hotelling data, so this
// is the routing alone; "per_tree" is the time per tree per row.
void BM_RegressionModelBatch(benchmark::State& state) {
    const RandomForestRegressionModel model = regressionModel(static_cast<unsigned>(state.range(0)));
    const auto inputs = rows();
    std::vector<float> block;
    // The rows are copied end to end into one row-major block of 4096 x 100 floats.
    for (const auto& row : inputs) block.insert(block.end(), row.begin(), row.end());
    const RowBlock rowBlock{block.data(), kRows, kColumns, kColumns};
    // Sized one entry per row for the two outputs of predictBatch.
    std::vector<float> values(kRows), uncertainties(kRows);
    for (auto _ : state) {
        model.predictBatch(rowBlock, values.data(), uncertainties.data());
        benchmark::DoNotOptimize(values.data());
    }
    // Each iteration routes all 4096 rows through 500 trees, so the inverted rate divides elapsed
    // time by 2,048,000 per iteration.
    state.counters["per_tree"] = benchmark::Counter(static_cast<double>(state.iterations()) * kTrees * kRows,
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_RegressionModelBatch)->Arg(12)->Arg(6)->Unit(benchmark::kMillisecond);

// Each way of batch routing on its own: the sums of leaf values in tree
// order, as the regression model keeps them. Arguments: the way
// (FlatForest::kRoutings), the depth.
void BM_ForestRouting(benchmark::State& state) {
    using Classifiers::FlatForest;
    // range(0) picks the way from kRoutings (0 to 3 here). The label is set first so that a
    // skipped run still shows which way it was.
    const FlatForest::Routing routing = FlatForest::kRoutings[state.range(0)];
    state.SetLabel(FlatForest::routingName(routing));
    if (!FlatForest::canRun(routing)) {
        state.SkipWithError("this processor cannot route that way");
        return;
    }
    // Flattened from the same seed-1 trees the model benchmarks use, at the depth in range(1).
    const FlatForest forest(regressionTrees(static_cast<unsigned>(state.range(1))));
    const auto inputs = rows();
    std::vector<float> block;
    for (const auto& row : inputs) block.insert(block.end(), row.begin(), row.end());
    const RowBlock rowBlock{block.data(), kRows, kColumns, kColumns};
    std::vector<float> sums(kRows);
    for (auto _ : state) {
        // Routes in slices of kBlockRows; the last slice holds only the rows left over, kRows -
        // first.
        for (std::size_t first = 0; first < kRows; first += FlatForest::kBlockRows) {
            const std::size_t count = std::min<std::size_t>(FlatForest::kBlockRows, kRows - first);
            float* s = sums.data() + first;
            // The callback only adds, so each slice's sums must be zeroed first. r counts from the
            // slice start, because s already points at row first.
            std::fill(s, s + count, 0.0f);
            // Each leaf reached adds its value, decoded by valueOfAnswer, to its row's sum in the
            // order the routing reports leaves.
            forest.forEachLeafInBlock(
                rowBlock, first, count,
                [&](std::size_t r, std::uint32_t answer) { s[r] = s[r] + FlatForest::valueOfAnswer(answer); },
                routing);
        }
        benchmark::DoNotOptimize(sums.data());
    }
    state.counters["per_tree"] = benchmark::Counter(static_cast<double>(state.iterations()) * kTrees * kRows,
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
// Four ways times two depths gives eight runs, each named by way and depth.
BENCHMARK(BM_ForestRouting)
    ->ArgsProduct({{0, 1, 2, 3}, {12, 6}})
    ->ArgNames({"way", "depth"})
    ->Unit(benchmark::kMillisecond);

void BM_ClassificationModelBatch(benchmark::State& state) {
    const RandomForestClassificationModel model = classificationModel(static_cast<unsigned>(state.range(0)));
    const auto inputs = rows();
    std::vector<float> block;
    for (const auto& row : inputs) block.insert(block.end(), row.begin(), row.end());
    const RowBlock rowBlock{block.data(), kRows, kColumns, kColumns};
    // One chosen category index per row, plus kCategories scores per row: 12,288 floats in all.
    std::vector<std::int32_t> chosen(kRows);
    std::vector<float> scores(kRows * kCategories);
    for (auto _ : state) {
        model.predictBatch(rowBlock, chosen.data(), scores.data());
        benchmark::DoNotOptimize(scores.data());
    }
    state.counters["per_tree"] = benchmark::Counter(static_cast<double>(state.iterations()) * kTrees * kRows,
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ClassificationModelBatch)->Arg(12)->Arg(6)->Unit(benchmark::kMillisecond);

// Reference for voting: each tree's own predict() and a count per label text.
void BM_ClassificationTreesThroughSharedNodesWithTextVotes(benchmark::State& state) {
    const auto trees = classificationTrees(static_cast<unsigned>(state.range(0)));
    const auto inputs = rows();
    std::size_t r = 0;
    for (auto _ : state) {
        const auto& x = inputs[r++ % kRows];
        // A new map for each row counts votes by label text.
        std::map<std::string, unsigned> counts;
        std::string best;
        unsigned bestCount = 0;
        for (const auto& tree : trees) {
            const std::string label = tree.predict(x);
            const unsigned count = ++counts[label];
            // The comparison is strict, so on a tie the label that first reached the count stays
            // best. Votes "1", "0" give "1", while "1", "0", "0" give "0".
            if (count > bestCount) {
                best = label;
                bestCount = count;
            }
        }
        std::vector<float> scores(kCategories, 0.0f);
        // Each score is votes over tree count; for example, 200 of 500 votes gives 0.4. Labels
        // parse to their index 0 to 2, and labels no tree chose keep a score of 0.
        for (const auto& entry : counts)
            scores[boost::lexical_cast<unsigned>(entry.first)] =
                static_cast<float>(static_cast<double>(entry.second) / trees.size());
        // The winning text is also parsed to its number inside the timed loop.
        benchmark::DoNotOptimize(boost::lexical_cast<unsigned>(best));
        benchmark::DoNotOptimize(scores.data());
    }
    perTreeCounter(state);
}
BENCHMARK(BM_ClassificationTreesThroughSharedNodesWithTextVotes)->Arg(12)->Arg(6);

// The model: flattened routing, votes counted by label number.
void BM_ClassificationModelPredict(benchmark::State& state) {
    const RandomForestClassificationModel model = classificationModel(static_cast<unsigned>(state.range(0)));
    const auto inputs = rows();
    std::size_t r = 0;
    for (auto _ : state) benchmark::DoNotOptimize(model(inputs[r++ % kRows]));
    perTreeCounter(state);
}
BENCHMARK(BM_ClassificationModelPredict)->Arg(12)->Arg(6);

}  // namespace
