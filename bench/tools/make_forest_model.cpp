// Writes a regression forest model file from trees given as arrays, for the
// benchmark script that scores the same forest with qsm and beside other
// tools (bench/compare_forest.py); and times batch routing through those trees.
//
//   make_forest_model TREES.bin OUT.qsm
//   make_forest_model --route TREES.bin ROWS.f32 [REPEAT]
//
// The second form routes the rows of ROWS.f32 (float32, row-major, as many
// rows of the trees' column count as the file holds) through the trees, in
// blocks as the model's batch path takes them, one thread, each way this
// processor can run and the automatic choice; it prints one line per way:
// its name and the least processor time of REPEAT runs (default 5) in ns
// per tree per row. All ways must give the same sums, bit for bit.
//
// TREES.bin, little-endian: tree count T, column count C, training row count
// N (uint32 each); N x C training rows (float64, row-major), from which the
// Hotelling data is built; then per tree: node count n (uint32) and five
// arrays of n entries: left child, right child (int32, -1 for none), feature
// (int32), threshold (float32), value (float32). A node with children sends
// x[feature] <= threshold to its left child and other values to its right.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <time.h>

#include <boost/make_shared.hpp>

#include "models/random_forest/FlatForest.h"
#include "models/random_forest/RandomForestRegressionModel.h"
#include "numerics/FDistribution.h"
#include "numerics/HotellingsBuilder.h"

namespace {

template <class T>
std::vector<T> readArray(std::ifstream& in, std::size_t n) {
    std::vector<T> out(n);
    in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(n * sizeof(T)));
    if (!in) throw std::runtime_error("tree file ends early");
    return out;
}

std::uint32_t readCount(std::ifstream& in) { return readArray<std::uint32_t>(in, 1)[0]; }

// Our trees hold a split's condition on the child it leads to: the left child
// gets "x[feature] <= threshold", the right child the opposite condition.
Classifiers::RegressionTree readTree(std::ifstream& in) {
    using Classifiers::RegressionNode;
    const std::uint32_t n = readCount(in);
    const auto left = readArray<std::int32_t>(in, n);
    const auto right = readArray<std::int32_t>(in, n);
    const auto feature = readArray<std::int32_t>(in, n);
    const auto threshold = readArray<float>(in, n);
    const auto value = readArray<float>(in, n);
    std::vector<boost::shared_ptr<RegressionNode>> nodes(n);
    for (auto& node : nodes) node = boost::make_shared<RegressionNode>();
    for (std::uint32_t i = 0; i < n; ++i) {
        nodes[i]->value = value[i];
        if (left[i] < 0) continue;
        RegressionNode& l = *nodes[left[i]];
        RegressionNode& r = *nodes[right[i]];
        l.threshold = r.threshold = threshold[i];
        l.descriptorIndex = r.descriptorIndex = static_cast<std::uint32_t>(feature[i]);
        l.greater = false;
        r.greater = true;
        nodes[i]->left = nodes[left[i]];
        nodes[i]->right = nodes[right[i]];
    }
    return Classifiers::RegressionTree(n == 0 ? nullptr : nodes[0]);
}

// Times each way of batch routing; see the top of this file.
// Processor time of this process: one thread routes, and time others take
// from a shared machine is not counted.
double processorSeconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

int route(const char* treesPath, const char* rowsPath, int repeat) {
    using Classifiers::FlatForest;
    std::ifstream in(treesPath, std::ios::binary);
    if (!in) throw std::runtime_error(std::string("cannot open ") + treesPath);
    const std::uint32_t trees = readCount(in);
    const std::uint32_t columns = readCount(in);
    const std::uint32_t training = readCount(in);
    in.seekg(static_cast<std::streamoff>(training) * columns * sizeof(double), std::ios::cur);
    std::vector<Classifiers::RegressionTree> ensemble;
    for (std::uint32_t t = 0; t < trees; ++t) ensemble.push_back(readTree(in));
    const FlatForest forest(ensemble);

    std::ifstream rowsIn(rowsPath, std::ios::binary | std::ios::ate);
    if (!rowsIn || columns == 0) throw std::runtime_error(std::string("cannot open ") + rowsPath);
    const std::size_t rows = static_cast<std::size_t>(rowsIn.tellg()) / (sizeof(float) * columns);
    rowsIn.seekg(0);
    const auto data = readArray<float>(rowsIn, rows * columns);
    const RowBlock block{data.data(), rows, columns, columns};

    std::vector<float> sums(rows), reference;
    std::vector<FlatForest::Routing> ways(std::begin(FlatForest::kRoutings), std::end(FlatForest::kRoutings));
    ways.push_back(FlatForest::Routing::Automatic);
    for (FlatForest::Routing way : ways) {
        if (!FlatForest::canRun(way)) continue;
        double best = 1e300;
        for (int r = 0; r < repeat; ++r) {
            const double start = processorSeconds();
            for (std::size_t first = 0; first < rows; first += FlatForest::kBlockRows) {
                const std::size_t count = std::min(FlatForest::kBlockRows, rows - first);
                float* s = sums.data() + first;
                std::fill(s, s + count, 0.0f);
                forest.forEachLeafInBlock(
                    block, first, count,
                    [&](std::size_t row, std::uint32_t answer) { s[row] = s[row] + FlatForest::valueOfAnswer(answer); },
                    way);
            }
            best = std::min(best, processorSeconds() - start);
        }
        if (reference.empty()) reference = sums;
        if (std::memcmp(reference.data(), sums.data(), rows * sizeof(float)) != 0)
            throw std::runtime_error(std::string("the ") + FlatForest::routingName(way) + " way gives other sums");
        std::string name = FlatForest::routingName(way);
        if (way == FlatForest::Routing::Automatic)
            name = name + "=" + FlatForest::routingName(FlatForest::automaticRouting());
        std::cout << name << " " << best / (static_cast<double>(trees) * rows) * 1e9 << std::endl;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 4 && argc <= 5 && std::strcmp(argv[1], "--route") == 0) {
        try {
            return route(argv[2], argv[3], argc == 5 ? std::max(1, std::atoi(argv[4])) : 5);
        } catch (const std::exception& e) {
            std::cerr << "make_forest_model: " << e.what() << std::endl;
            return 1;
        }
    }
    if (argc != 3) {
        std::cerr << "usage: make_forest_model TREES.bin OUT.qsm\n"
                     "       make_forest_model --route TREES.bin ROWS.f32 [REPEAT]"
                  << std::endl;
        return 2;
    }
    try {
        std::ifstream in(argv[1], std::ios::binary);
        if (!in) throw std::runtime_error(std::string("cannot open ") + argv[1]);
        const std::uint32_t trees = readCount(in);
        const std::uint32_t columns = readCount(in);
        const std::uint32_t rows = readCount(in);
        const auto training = readArray<double>(in, static_cast<std::size_t>(rows) * columns);
        std::vector<Classifiers::RegressionTree> ensemble;
        for (std::uint32_t t = 0; t < trees; ++t) ensemble.push_back(readTree(in));

        RandomForestRegressionModel model;
        model.setModelID("compare-forest");
        model.setModelName("compare forest");
        std::vector<std::pair<std::string, std::string>> names;
        for (std::uint32_t c = 0; c < columns; ++c) names.emplace_back("d" + std::to_string(c), "");
        model.setDescriptors(names);
        model.setModel95Uncertainty(0.5f);
        model.setModel99Uncertainty(0.8f);
        model.setTreeEnsemble(ensemble);
        std::vector<const double*> pointers;
        for (std::uint32_t r = 0; r < rows; ++r) pointers.push_back(&training[static_cast<std::size_t>(r) * columns]);
        HOTI* record = createHOTI(columns);
        model.setHotellingsData(record);
        model.setHotellings95Coeff(generateHotellingsData(pointers.data(), rows, record, 0.95));
        model.setHotellings99Coeff(fQuantile(static_cast<float>(record->componentCount),
                                             static_cast<float>(rows - record->componentCount), 0.99));
        std::FILE* out = std::fopen(argv[2], "wb");
        if (out == nullptr) throw std::runtime_error(std::string("cannot write ") + argv[2]);
        model.writeToFile(out);
        if (std::fclose(out) != 0) throw std::runtime_error(std::string("cannot write ") + argv[2]);
    } catch (const std::exception& e) {
        std::cerr << "make_forest_model: " << e.what() << std::endl;
        return 1;
    }
    return 0;
}
