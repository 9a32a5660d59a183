#ifndef QSM_MODELS_RANDOM_FOREST_REGRESSIONNODE_H
#define QSM_MODELS_RANDOM_FOREST_REGRESSIONNODE_H

#include <cstdint>

#include <boost/shared_ptr.hpp>

#include "models/random_forest/SubtreeRelease.h"

namespace Classifiers {

// Node of a regression tree of a forest. `threshold`, `greater` and
// `descriptorIndex` are the condition under which the parent sends a value
// vector here; only the condition of a parent's `left` child is ever tested. A
// node without `left` is a leaf and predicts `value`. Nodes are shared between
// copies of a tree and never change once the tree is read or handed to a model.
struct RegressionNode {
    float threshold = 0.0f;
    bool greater = false;  // true: value > threshold; false: value <= threshold (or NaN)
    std::uint32_t descriptorIndex = 0;
    boost::shared_ptr<RegressionNode> left;
    boost::shared_ptr<RegressionNode> right;
    std::uint8_t extraFlag = 0;  // stored and copied with the node, not otherwise used
    float value = 0.0f;

    ~RegressionNode() { detail::releaseSubtrees(left, right); }
};

}  // namespace Classifiers

#endif  // QSM_MODELS_RANDOM_FOREST_REGRESSIONNODE_H
