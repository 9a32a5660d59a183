// Loading a regression forest model file of 500 trees of depth up to 12 over
// 100 descriptors with Hotelling data over the 100 columns (about 1.3 million
// nodes, a 22 MB file), generated here. Counters: the file size, the heap
// memory the loaded model holds, and that memory over the file size.
//
// BM_LoadForestModelFile is loading as the model does it: routing built
// straight from the tree records. BM_ReadTreesAndFlatten is the work loading
// did before, on the same records already in memory: every tree's nodes built
// by its own reader, then the routing made from the nodes.

#include <benchmark/benchmark.h>

#include <malloc.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include <boost/make_shared.hpp>

#include "encoding/Reader.h"
#include "encoding/Writer.h"
#include "model/Model.h"
#include "models/random_forest/FlatForest.h"
#include "models/random_forest/RandomForestRegressionModel.h"
#include "models/random_forest/RegressionTree.h"

namespace {

const unsigned kTrees = 500;
const unsigned kColumns = 100;
const unsigned kDepth = 12;

boost::shared_ptr<Classifiers::RegressionNode> grow(std::mt19937& rng, unsigned depth) {
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    auto node = boost::make_shared<Classifiers::RegressionNode>();
    node->threshold = unit(rng);
    node->greater = unit(rng) < 0.5f;
    node->descriptorIndex = rng() % kColumns;
    node->value = static_cast<float>(rng() % 100);
    if (depth < kDepth && (depth < 4 || unit(rng) < 0.85f)) {
        node->left = grow(rng, depth + 1);
        node->right = grow(rng, depth + 1);
    }
    return node;
}

std::vector<Classifiers::RegressionTree> forestTrees() {
    std::mt19937 rng(1);
    std::vector<Classifiers::RegressionTree> trees;
    for (unsigned t = 0; t < kTrees; ++t) trees.emplace_back(grow(rng, 0));
    return trees;
}

// The model file, written once per process.
const std::string& modelFile() {
    static const std::string path = [] {
        RandomForestRegressionModel model;
        std::vector<std::pair<std::string, std::string>> names;
        for (unsigned c = 0; c < kColumns; ++c) names.emplace_back("d" + std::to_string(c), "");
        model.setModelID("bench-forest");
        model.setModelName("bench forest");
        model.setDescriptors(names);
        model.setTreeEnsemble(forestTrees());
        HOTI* record = createHOTI(kColumns);
        record->sampleCount = 1000;
        record->componentCount = 10;
        for (unsigned i = 0; i < kColumns; ++i) {
            record->eigenvalues[i] = 1.0 / (1 + i);
            record->means[i] = 0.5;
            for (unsigned j = 0; j < kColumns; ++j) record->loadings[i * kColumns + j] = i == j ? 1.0 : 0.001 * j;
        }
        model.setHotellingsData(record);
        model.setHotellings95Coeff(1.0f);
        model.setHotellings99Coeff(2.0f);
        const std::string file = "/tmp/qsm_forest_loading_bench_" + std::to_string(getpid()) + ".qsm";
        std::FILE* f = std::fopen(file.c_str(), "wb");
        model.writeToFile(f);
        std::fclose(f);
        return file;
    }();
    return path;
}

long fileSize(const std::string& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    return static_cast<long>(in.tellg());
}

// Heap memory in use: what a loaded model holds (the memory it touches is
// resident; reserved but untouched parts of large blocks are counted here too,
// so this is an upper bound).
double heapBytes() {
    const struct mallinfo2 info = mallinfo2();
    return static_cast<double>(info.uordblks) + static_cast<double>(info.hblkhd);
}

void BM_LoadForestModelFile(benchmark::State& state) {
    const std::string& path = modelFile();
    const double before = heapBytes();
    std::unique_ptr<Model> kept = Model::loadModelFile(path);
    const double added = heapBytes() - before;
    for (auto _ : state) {
        std::unique_ptr<Model> model = Model::loadModelFile(path);
        benchmark::DoNotOptimize(model.get());
    }
    const double size = static_cast<double>(fileSize(path));
    state.counters["file_MB"] = size / 1e6;
    state.counters["heap_MB"] = added / 1e6;
    state.counters["heap_per_file"] = added / size;
}
BENCHMARK(BM_LoadForestModelFile)->Unit(benchmark::kMillisecond);

// The benchmark forest's tree records, one after another, as a file holds them.
std::vector<char> forestRecords() {
    const auto trees = forestTrees();
    qsm::Writer counter = qsm::Writer::counter();
    for (const auto& tree : trees) tree.writeRecord(counter);
    std::vector<char> records(counter.bytesWritten());
    qsm::Writer out = qsm::Writer::toBuffer(records.data());
    for (const auto& tree : trees) tree.writeRecord(out);
    return records;
}

// As loading was: nodes built for every tree, then the routing from them.
void BM_ReadTreesAndFlatten(benchmark::State& state) {
    const std::vector<char> records = forestRecords();
    for (auto _ : state) {
        qsm::Reader in = qsm::Reader::fromBuffer(records.data(), records.size());
        std::vector<Classifiers::RegressionTree> read(kTrees);
        for (auto& tree : read) tree.readRecord(in);
        Classifiers::FlatForest routing(read);
        benchmark::DoNotOptimize(routing.getTreeCount());
    }
}
BENCHMARK(BM_ReadTreesAndFlatten)->Unit(benchmark::kMillisecond);

// The same records read as loading now reads them.
void BM_ReadRecordsIntoRouting(benchmark::State& state) {
    const std::vector<char> records = forestRecords();
    for (auto _ : state) {
        qsm::Reader in = qsm::Reader::fromBuffer(records.data(), records.size());
        std::vector<char> kept;
        kept.reserve(records.size());
        Classifiers::FlatForest routing = Classifiers::FlatForest::readRegressionRecords(in, kTrees, kept);
        benchmark::DoNotOptimize(routing.getTreeCount());
    }
}
BENCHMARK(BM_ReadRecordsIntoRouting)->Unit(benchmark::kMillisecond);

}  // namespace
