/*
 * Builds seeded random regression and classification trees, and matching input rows, for the
 * forest tests; each seed gives the same results on every run. TreeShape sets the limits, and
 * randomNode grows a tree recursively, handing each node to a fill callback for its value or
 * label. randomInputs draws values on the same quarter-step grid as the thresholds, so exact ties
 * occur.
 */
#ifndef QSM_TESTS_MODELS_RANDOM_FOREST_RANDOMTREES_H
#define QSM_TESTS_MODELS_RANDOM_FOREST_RANDOMTREES_H

// Deterministic pseudo-random forest trees and inputs for the forest tests.

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>

#include "models/random_forest/ClassificationTree.h"
#include "models/random_forest/RegressionTree.h"

namespace testing_support {

// The root is depth 0, so nodes at depth maxDepth never split. columns and labels are used as
// divisors and must not be zero.
struct TreeShape {
    unsigned maxDepth = 6;
    unsigned columns = 5;
    double splitChance = 0.8;
    double missingRightChance = 0.0;  // internal nodes left without a right child
    unsigned labels = 3;              // classification: leaf labels "0" ... "labels-1"
};

template <class Node, class Fill>
boost::shared_ptr<Node> randomNode(std::mt19937& rng, const TreeShape& shape, unsigned depth, Fill fill) {
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    auto node = boost::make_shared<Node>();
    // Thresholds on a coarse grid, so that inputs on the same grid hit them exactly.
    node->threshold = std::round(unit(rng) * 8.0f) / 4.0f;
    node->greater = unit(rng) < 0.5f;
    node->descriptorIndex = static_cast<std::uint32_t>(rng() % shape.columns);
    node->extraFlag = static_cast<std::uint8_t>(rng() % 3);
    fill(*node, rng);
    if (depth < shape.maxDepth && unit(rng) < shape.splitChance) {
        node->left = randomNode<Node>(rng, shape, depth + 1, fill);
        // A right child is only drawn after a left one, so no node has a right child without a
        // left. With missingRightChance 0 the test always passes, since unit is never below 0.
        if (unit(rng) >= shape.missingRightChance) node->right = randomNode<Node>(rng, shape, depth + 1, fill);
    }
    return node;
}

inline Classifiers::RegressionTree randomRegressionTree(std::mt19937& rng, const TreeShape& shape = {}) {
    return Classifiers::RegressionTree(randomNode<Classifiers::RegressionNode>(
        rng, shape, 0, [](Classifiers::RegressionNode& n, std::mt19937& r) {
            // Leaf values range from 0 to 999 / 7.
            n.value = static_cast<float>(r() % 1000) / 7.0f;
        }));
}

inline Classifiers::ClassificationTree randomClassificationTree(std::mt19937& rng, const TreeShape& shape = {}) {
    return Classifiers::ClassificationTree(randomNode<Classifiers::ClassificationNode>(
        rng, shape, 0, [&shape](Classifiers::ClassificationNode& n, std::mt19937& r) {
            n.label = std::to_string(r() % shape.labels);
        }));
}

// Inputs on the threshold grid (so equality cases occur), some NaN.
inline std::vector<std::vector<float>> randomInputs(std::mt19937& rng, unsigned columns, unsigned count) {
    std::vector<std::vector<float>> inputs;
    for (unsigned i = 0; i < count; ++i) {
        std::vector<float> x(columns);
        for (float& v : x) {
            const unsigned pick = rng() % 12;
            // Picks 0 to 10 give -0.25 to 2.25 in quarter steps, reaching past both ends of the
            // threshold grid; pick 11, one time in twelve, gives NaN.
            v = pick == 11 ? std::numeric_limits<float>::quiet_NaN() : static_cast<float>(pick) / 4.0f - 0.25f;
        }
        inputs.push_back(x);
    }
    return inputs;
}

}  // namespace testing_support

#endif  // QSM_TESTS_MODELS_RANDOM_FOREST_RANDOMTREES_H
