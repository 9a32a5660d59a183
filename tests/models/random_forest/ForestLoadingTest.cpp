// Forest models read from a stream route straight from the tree records and
// build the trees' nodes only when asked: everything public must behave as if
// the nodes had been built on reading.

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>

#include "models/random_forest/RandomForestClassificationModel.h"
#include "models/random_forest/RandomForestRegressionModel.h"
#include "models/random_forest/RandomTrees.h"

using Classifiers::ClassificationTree;
using Classifiers::RegressionNode;
using Classifiers::RegressionTree;
using namespace testing_support;

namespace {

template <class M>
std::string streamBytes(M& m) {
    std::string buffer(m.getModelSize(), '\0');
    EXPECT_EQ(m.writeToStream(&buffer[0]), static_cast<int>(buffer.size()));
    return buffer;
}

template <class M>
void readBack(M& m, std::string bytes) {
    ASSERT_EQ(m.readFromStream(&bytes[0], static_cast<int>(bytes.size())), static_cast<int>(bytes.size()));
}

template <class Tree>
std::string treeRecord(const Tree& tree) {
    std::string bytes(tree.getSize(), '\0');
    char* position = &bytes[0];
    tree.writeToStream(position);
    return bytes;
}

std::vector<std::pair<std::string, std::string>> names(unsigned columns) {
    std::vector<std::pair<std::string, std::string>> out;
    for (unsigned c = 0; c < columns; ++c) out.emplace_back("d" + std::to_string(c), "");
    return out;
}

TreeShape awkwardShape() {
    TreeShape shape;
    shape.columns = 5;
    shape.maxDepth = 7;
    shape.missingRightChance = 0.1;  // internal nodes without a right child
    shape.labels = 12;               // labels of one and two digits, in text order "10" < "2"
    return shape;
}

template <class M, class Tree>
void expectSameTrees(const M& read, const std::vector<Tree>& original) {
    const std::vector<Tree> built = read.getTreeEnsemble();
    ASSERT_EQ(built.size(), original.size());
    for (std::size_t t = 0; t < built.size(); ++t)
        EXPECT_EQ(treeRecord(built[t]), treeRecord(original[t])) << "tree " << t;
}

}  // namespace

// Predictions, batch and single-row, and the bytes written, before and after
// the trees are asked for.
TEST(ForestLoading, RegressionModelReadBehavesAsItsTrees) {
    std::mt19937 rng(31);
    const TreeShape shape = awkwardShape();
    std::vector<RegressionTree> trees;
    for (int t = 0; t < 40; ++t) trees.push_back(randomRegressionTree(rng, shape));
    trees[7] = RegressionTree();
    RandomForestRegressionModel m;
    m.setDescriptors(names(shape.columns));
    m.setTreeEnsemble(trees);
    const std::string bytes = streamBytes(m);

    RandomForestRegressionModel back;
    readBack(back, bytes);
    EXPECT_EQ(streamBytes(back), bytes);  // written from the records kept
    const auto inputs = randomInputs(rng, shape.columns, 150);
    std::vector<float> block;
    for (const auto& x : inputs) block.insert(block.end(), x.begin(), x.end());
    const RowBlock rows{block.data(), inputs.size(), shape.columns, shape.columns};
    std::vector<float> expected(inputs.size()), got(inputs.size()), u1(inputs.size()), u2(inputs.size());
    m.predictBatch(rows, expected.data(), u1.data());
    back.predictBatch(rows, got.data(), u2.data());
    EXPECT_EQ(std::memcmp(expected.data(), got.data(), expected.size() * sizeof(float)), 0);
    for (std::size_t r = 0; r < inputs.size(); ++r) {
        const float single = back(inputs[r]).first;
        EXPECT_EQ(std::memcmp(&single, &expected[r], sizeof single), 0) << "row " << r;
    }
    expectSameTrees(back, trees);
    EXPECT_EQ(streamBytes(back), bytes);

    // A copy made before the trees are built shares them once built.
    RandomForestRegressionModel fresh;
    readBack(fresh, bytes);
    const RandomForestRegressionModel copy(fresh);
    EXPECT_EQ(copy.getTreeEnsemble()[0].getRoot(), fresh.getTreeEnsemble()[0].getRoot());
}

TEST(ForestLoading, ClassificationModelReadBehavesAsItsTrees) {
    std::mt19937 rng(32);
    const TreeShape shape = awkwardShape();
    std::vector<ClassificationTree> trees;
    for (int t = 0; t < 40; ++t) trees.push_back(randomClassificationTree(rng, shape));
    RandomForestClassificationModel m;
    m.setDescriptors(names(shape.columns));
    std::vector<std::string> categories;
    for (unsigned c = 0; c < shape.labels; ++c) categories.push_back("c" + std::to_string(c));
    m.setModelCategories(categories);
    m.setModelThresholds(std::vector<float>(shape.labels - 1, 0.5f));
    m.setDescriptorImportances(std::vector<float>(shape.columns, 0.25f));
    m.setTreeEnsemble(trees);
    const std::string bytes = streamBytes(m);

    RandomForestClassificationModel back;
    readBack(back, bytes);
    EXPECT_EQ(streamBytes(back), bytes);
    for (const auto& x : randomInputs(rng, shape.columns, 150)) {
        const auto expected = m(x);
        const auto got = back(x);
        EXPECT_EQ(got.first, expected.first);
        ASSERT_EQ(got.second.size(), expected.second.size());
        for (std::size_t c = 0; c < got.second.size(); ++c) EXPECT_EQ(got.second[c], expected.second[c]);
    }
    expectSameTrees(back, trees);
    EXPECT_EQ(streamBytes(back), bytes);
}

// A stored "greater" byte other than 0 and 1 means true, and a model read with
// one writes 1 there, as a tree read and written again does.
TEST(ForestLoading, GreaterFlagIsWrittenBackAsOne) {
    auto root = boost::make_shared<RegressionNode>();
    root->value = 1.0f;
    root->left = boost::make_shared<RegressionNode>();
    root->left->threshold = 0.5f;
    root->left->greater = true;
    root->left->value = 2.0f;
    root->left->extraFlag = 0x5A;
    root->right = boost::make_shared<RegressionNode>();
    root->right->value = 3.0f;
    const RegressionTree tree(root);
    RandomForestRegressionModel m;
    m.setDescriptors(names(1));
    m.setTreeEnsemble({tree});
    const std::string bytes = streamBytes(m);
    const std::string record = treeRecord(tree);
    const std::size_t at = bytes.find(record);
    ASSERT_NE(at, std::string::npos);
    // The second node record (the left child) starts after the count and one
    // 14-byte record; its greater byte follows the threshold.
    const std::size_t flag = at + 4 + 14 + 4;
    ASSERT_EQ(bytes[flag], 1);
    std::string damaged = bytes;
    damaged[flag] = 2;

    RandomForestRegressionModel back;
    readBack(back, damaged);
    EXPECT_EQ(back({0.75f}).first, 2.0f);
    EXPECT_EQ(back({0.25f}).first, 3.0f);
    EXPECT_EQ(streamBytes(back), bytes);
    EXPECT_EQ(back.getTreeEnsemble()[0].getRoot()->left->extraFlag, 0x5A);
}

// Threads asking a model read from a stream for its trees, all at once, get the
// same nodes, built once. Run under ThreadSanitizer by `make tsan`.
TEST(ForestLoading, TreesAreBuiltOnceWhenAskedConcurrently) {
    std::mt19937 rng(33);
    const TreeShape shape = awkwardShape();
    std::vector<RegressionTree> trees;
    for (int t = 0; t < 30; ++t) trees.push_back(randomRegressionTree(rng, shape));
    RandomForestRegressionModel m;
    m.setDescriptors(names(shape.columns));
    m.setTreeEnsemble(trees);
    const std::string bytes = streamBytes(m);
    const auto inputs = randomInputs(rng, shape.columns, 20);
    for (int round = 0; round < 5; ++round) {
        RandomForestRegressionModel back;
        readBack(back, bytes);
        const RandomForestRegressionModel& shared = back;
        std::vector<const RegressionNode*> roots(4);
        std::atomic<int> mismatches{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&, t] {
                const auto ensemble = shared.getTreeEnsemble();
                roots[t] = ensemble[0].getRoot().get();
                for (const auto& x : inputs) {
                    float sum = 0.0f;
                    for (const auto& tree : ensemble) sum = sum + tree.predict(x);
                    if (sum / static_cast<float>(ensemble.size()) != shared(x).first) ++mismatches;
                }
            });
        for (auto& thread : threads) thread.join();
        EXPECT_EQ(mismatches.load(), 0);
        for (const RegressionNode* root : roots) EXPECT_EQ(root, roots[0]);
    }
}
