#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>

#include "models/random_forest/FlatForest.h"
#include "models/random_forest/RandomTrees.h"

using Classifiers::ClassificationNode;
using Classifiers::ClassificationTree;
using Classifiers::FlatForest;
using Classifiers::RegressionNode;
using Classifiers::RegressionTree;
using namespace testing_support;

namespace {

template <class Tree>
std::vector<std::uint32_t> leaves(const FlatForest& forest, const std::vector<float>& x) {
    std::vector<std::uint32_t> out;
    forest.forEachLeaf(x, [&](std::uint32_t leaf) { out.push_back(leaf); });
    return out;
}

}  // namespace

// The flattened forest must reach, for every tree, the leaf the tree itself
// reaches: thresholds hit exactly, NaN inputs, missing right children, and
// forests that fill the routing lanes partly, exactly and over.
TEST(FlatForest, RoutesEveryTreeAsTheTreeDoes) {
    std::mt19937 rng(21);
    TreeShape shape;
    shape.missingRightChance = 0.1;
    shape.maxDepth = 9;
    shape.labels = 11;
    const auto inputs = randomInputs(rng, shape.columns, 100);
    for (unsigned count : {1u, 7u, 8u, 9u, 24u, 37u}) {
        std::vector<RegressionTree> regression;
        std::vector<ClassificationTree> classification;
        for (unsigned t = 0; t < count; ++t) {
            regression.push_back(randomRegressionTree(rng, shape));
            classification.push_back(randomClassificationTree(rng, shape));
        }
        regression[0] = RegressionTree();  // an empty tree among them
        const FlatForest flatRegression(regression);
        const FlatForest flatClassification(classification);
        ASSERT_EQ(flatRegression.getTreeCount(), count);
        for (const auto& x : inputs) {
            const auto reached = leaves<RegressionTree>(flatRegression, x);
            ASSERT_EQ(reached.size(), count);
            for (unsigned t = 0; t < count; ++t)
                EXPECT_EQ(flatRegression.getLeafValue(reached[t]), regression[t].predict(x)) << "tree " << t;
            const auto voted = leaves<ClassificationTree>(flatClassification, x);
            for (unsigned t = 0; t < count; ++t)
                EXPECT_EQ(flatClassification.getLabels()[flatClassification.getLeafLabel(voted[t])].text,
                          classification[t].predict(x))
                    << "tree " << t;
        }
    }
}

// Every way of batch routing this processor can run, each test saying which
// it skipped.
class FlatForestRouting : public ::testing::TestWithParam<FlatForest::Routing> {
protected:
    void SetUp() override {
        if (!FlatForest::canRun(GetParam()))
            GTEST_SKIP() << "this processor cannot route the " << FlatForest::routingName(GetParam()) << " way";
    }
};

INSTANTIATE_TEST_SUITE_P(EveryWay, FlatForestRouting, ::testing::ValuesIn(FlatForest::kRoutings),
                         [](const ::testing::TestParamInfo<FlatForest::Routing>& info) {
                             return std::string(FlatForest::routingName(info.param));
                         });

// Block routing gives every row the answer of the leaf single-row routing
// reaches, tree by tree in ensemble order: NaN, infinities and values on the
// thresholds, row counts around the vector widths and the sub-block, a row
// stride wider than the row, a block starting past its first row, an empty
// tree, trees deeper than others, and a tree too large for compact entries
// among trees that fit them.
TEST_P(FlatForestRouting, BlockRoutingGivesTheSingleRowAnswers) {
    std::mt19937 rng(22);
    TreeShape shape;
    shape.missingRightChance = 0.1;
    shape.maxDepth = 14;
    std::vector<RegressionTree> trees;
    for (unsigned t = 0; t < 19; ++t) trees.push_back(randomRegressionTree(rng, shape));
    trees[5] = RegressionTree();
    TreeShape full;
    full.splitChance = 1.0;
    full.maxDepth = 16;  // 2^17 - 1 nodes: the root's right pair lies beyond a 16-bit step
    trees[9] = randomRegressionTree(rng, full);
    shape.maxDepth = 2;
    trees.push_back(randomRegressionTree(rng, shape));
    const FlatForest forest(trees);
    ASSERT_FALSE(forest.routesCompact(9));
    ASSERT_TRUE(forest.routesCompact(0));
    const std::size_t stride = shape.columns + 3;
    for (unsigned count : {1u, 7u, 8u, 9u, 16u, 17u, 31u, 32u, 33u, 64u, 70u, 130u}) {
        SCOPED_TRACE(count);
        auto inputs = randomInputs(rng, shape.columns, count + 2);
        inputs[1][0] = std::numeric_limits<float>::infinity();
        inputs.back()[1] = -std::numeric_limits<float>::infinity();
        std::vector<float> data(inputs.size() * stride, -1.0f);
        for (std::size_t r = 0; r < inputs.size(); ++r)
            std::copy(inputs[r].begin(), inputs[r].end(), data.begin() + r * stride);
        const RowBlock block{data.data(), inputs.size(), shape.columns, stride};
        std::vector<std::vector<std::uint32_t>> expected;
        for (std::size_t r = 1; r <= count; ++r) {
            expected.emplace_back();
            for (std::uint32_t leaf : leaves<RegressionTree>(forest, inputs[r]))
                expected.back().push_back(forest.getLeafAnswer(leaf));
        }
        std::vector<std::vector<std::uint32_t>> answers(count);
        forest.forEachLeafInBlock(
            block, 1, count, [&](std::size_t r, std::uint32_t answer) { answers.at(r).push_back(answer); },
            GetParam());
        EXPECT_EQ(answers, expected);
    }
}

// A node without a left child is a leaf, so splits below its right child are
// never reached and take no entries: the trees around it keep their compact
// entries and every way still answers as the trees do.
TEST_P(FlatForestRouting, SplitsBelowALeafTakeNoEntries) {
    std::mt19937 rng(24);
    TreeShape shape;
    shape.maxDepth = 6;
    shape.splitChance = 1.0;
    auto root = boost::make_shared<RegressionNode>();
    root->value = 1.0f;
    root->left = boost::make_shared<RegressionNode>();
    root->left->threshold = 0.5f;
    root->left->value = 2.0f;
    root->right = boost::make_shared<RegressionNode>();
    root->right->value = 3.0f;
    // The right child has no left child: a leaf, whatever hangs on its right.
    root->right->right = randomRegressionTree(rng, shape).getRoot();
    const std::vector<RegressionTree> trees = {randomRegressionTree(rng, shape), RegressionTree(root),
                                               randomRegressionTree(rng, shape)};
    const FlatForest forest(trees);
    for (std::size_t t = 0; t < trees.size(); ++t) EXPECT_TRUE(forest.routesCompact(t)) << "tree " << t;
    auto inputs = randomInputs(rng, shape.columns, 40);
    inputs[0][0] = 0.5f;
    inputs[1][0] = std::numeric_limits<float>::quiet_NaN();
    std::vector<float> data;
    for (const auto& x : inputs) data.insert(data.end(), x.begin(), x.end());
    const RowBlock block{data.data(), inputs.size(), shape.columns, shape.columns};
    std::vector<std::vector<float>> sums(inputs.size());
    forest.forEachLeafInBlock(
        block, 0, inputs.size(),
        [&](std::size_t r, std::uint32_t answer) { sums.at(r).push_back(FlatForest::valueOfAnswer(answer)); },
        GetParam());
    for (std::size_t r = 0; r < inputs.size(); ++r) {
        std::vector<float> expected;
        for (const RegressionTree& tree : trees) expected.push_back(tree.predict(inputs[r]));
        EXPECT_EQ(sums[r], expected) << "row " << r;
    }
}

// Classification answers are label numbers; rows as wide as 16-bit descriptor
// indices allow and wider, so that some trees test descriptors compact
// entries cannot hold.
TEST_P(FlatForestRouting, WideRowsAndLabelsGiveTheSingleRowAnswers) {
    std::mt19937 rng(23);
    TreeShape narrow;
    narrow.maxDepth = 7;
    narrow.labels = 9;
    TreeShape shape = narrow;
    shape.columns = 70000;
    std::vector<ClassificationTree> trees;
    for (unsigned t = 0; t < 40; ++t) trees.push_back(randomClassificationTree(rng, t % 2 ? shape : narrow));
    const FlatForest forest(trees);
    std::size_t compact = 0;
    for (std::size_t t = 0; t < trees.size(); ++t) compact += forest.routesCompact(t);
    ASSERT_GT(compact, 0u);
    ASSERT_LT(compact, trees.size());
    const auto inputs = randomInputs(rng, shape.columns, 20);
    std::vector<float> data;
    for (const auto& x : inputs) data.insert(data.end(), x.begin(), x.end());
    const RowBlock block{data.data(), inputs.size(), shape.columns, shape.columns};
    std::vector<std::vector<std::uint32_t>> answers(inputs.size());
    forest.forEachLeafInBlock(
        block, 0, inputs.size(), [&](std::size_t r, std::uint32_t answer) { answers.at(r).push_back(answer); },
        GetParam());
    for (std::size_t r = 0; r < inputs.size(); ++r) {
        std::vector<std::uint32_t> expected;
        for (std::uint32_t leaf : leaves<ClassificationTree>(forest, inputs[r]))
            expected.push_back(forest.getLeafLabel(leaf));
        EXPECT_EQ(answers[r], expected) << "row " << r;
    }
}

// The automatic way is one this processor runs, or the one the environment
// names; a name that is no way of routing is refused. The suite below runs
// this in child processes with the variable set.
TEST(FlatForest, AutomaticRoutingTakesTheWayTheEnvironmentNames) {
    const char* forced = std::getenv(FlatForest::kRoutingVariable);
    if (forced == nullptr || *forced == '\0') {
        const FlatForest::Routing chosen = FlatForest::automaticRouting();
        EXPECT_NE(chosen, FlatForest::Routing::Automatic);
        EXPECT_TRUE(FlatForest::canRun(chosen)) << FlatForest::routingName(chosen);
        const FlatForest::Routing tried = FlatForest::fastestInTrial();
        EXPECT_NE(tried, FlatForest::Routing::Automatic);
        EXPECT_TRUE(FlatForest::canRun(tried)) << FlatForest::routingName(tried);
        return;
    }
    for (FlatForest::Routing routing : FlatForest::kRoutings)
        if (std::string(forced) == FlatForest::routingName(routing)) {
            EXPECT_EQ(FlatForest::automaticRouting(), routing);
            return;
        }
    EXPECT_THROW(FlatForest::automaticRouting(), std::invalid_argument);
    auto leaf = boost::make_shared<RegressionNode>();
    const FlatForest forest(std::vector<RegressionTree>{RegressionTree(leaf)});
    const float x = 0.0f;
    EXPECT_THROW(forest.forEachLeafInBlock(RowBlock{&x, 1, 1, 1}, 0, 1, [](std::size_t, std::uint32_t) {}),
                 std::invalid_argument);
}

TEST(FlatForest, LabelsAreParsedOnceInTextOrder) {
    std::vector<ClassificationTree> trees;
    for (const char* label : {"2", "10", " 1", "2", "x", "-1"}) {
        auto leaf = boost::make_shared<ClassificationNode>();
        leaf->label = label;
        trees.emplace_back(leaf);
    }
    trees.emplace_back();  // the empty tree votes ""
    const FlatForest forest(trees);
    const auto& labels = forest.getLabels();
    ASSERT_EQ(labels.size(), 6u);
    const std::vector<std::string> texts = {"", " 1", "-1", "10", "2", "x"};
    for (std::size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(labels[i].text, texts[i]);
    EXPECT_FALSE(labels[0].isNumber);
    EXPECT_FALSE(labels[1].isNumber);  // leading white space
    EXPECT_TRUE(labels[3].isNumber);
    EXPECT_EQ(labels[3].category, 10u);
    EXPECT_FALSE(labels[5].isNumber);
}

TEST(FlatForest, InputsMustReachEveryTestedDescriptor) {
    auto root = boost::make_shared<RegressionNode>();
    root->left = boost::make_shared<RegressionNode>();
    root->left->descriptorIndex = 4;
    root->right = boost::make_shared<RegressionNode>();
    root->right->descriptorIndex = 70;  // a right child's condition is never tested
    const FlatForest forest(std::vector<RegressionTree>{RegressionTree(root)});
    EXPECT_EQ(forest.getRequiredInputs(), 5u);
    EXPECT_THROW(leaves<RegressionTree>(forest, std::vector<float>(4)), std::invalid_argument);
    EXPECT_EQ(leaves<RegressionTree>(forest, std::vector<float>(5)).size(), 1u);

    // Leaves alone test nothing, even with no inputs at all.
    auto leaf = boost::make_shared<RegressionNode>();
    leaf->descriptorIndex = 9;
    leaf->value = 3.0f;
    const FlatForest leavesOnly(std::vector<RegressionTree>{RegressionTree(leaf), RegressionTree()});
    EXPECT_EQ(leavesOnly.getRequiredInputs(), 0u);
    const auto reached = leaves<RegressionTree>(leavesOnly, {});
    ASSERT_EQ(reached.size(), 2u);
    EXPECT_EQ(leavesOnly.getLeafValue(reached[0]), 3.0f);
    EXPECT_EQ(leavesOnly.getLeafValue(reached[1]), 0.0f);
}
