#ifndef QSM_MODELS_RANDOM_FOREST_CLASSIFICATIONNODE_H
#define QSM_MODELS_RANDOM_FOREST_CLASSIFICATIONNODE_H

#include <cstdint>
#include <string>

#include <boost/shared_ptr.hpp>

#include "models/random_forest/SubtreeRelease.h"

namespace Classifiers {

// Node of a classification tree of a forest: as RegressionNode, with the leaf
// prediction `label`, the decimal text of a category index.
struct ClassificationNode {
    float threshold = 0.0f;
    bool greater = false;  // true: value > threshold; false: value <= threshold (or NaN)
    std::uint32_t descriptorIndex = 0;
    boost::shared_ptr<ClassificationNode> left;
    boost::shared_ptr<ClassificationNode> right;
    std::uint8_t extraFlag = 0;  // stored and copied with the node, not otherwise used
    std::string label;

    ~ClassificationNode() { detail::releaseSubtrees(left, right); }
};

}  // namespace Classifiers

#endif  // QSM_MODELS_RANDOM_FOREST_CLASSIFICATIONNODE_H
