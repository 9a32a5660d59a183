#ifndef QSM_MODELS_RANDOM_FOREST_REGRESSIONTREE_H
#define QSM_MODELS_RANDOM_FOREST_REGRESSIONTREE_H

#include <cstddef>
#include <cstdio>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "models/random_forest/RegressionNode.h"
#include "models/random_forest/TreeRecordEntryPoints.h"

namespace qsm {
class Reader;
class Writer;
}  // namespace qsm

namespace Classifiers {

// Binary tree of a regression forest whose leaves hold numbers. Copies share
// the nodes, which are released with the last reference; nodes are not changed
// after a tree is read or set.
//
// Record layout in TreeRecord.h; a node record is 14 bytes: threshold (float),
// greater (1 byte), descriptorIndex (uint32), extraFlag (1 byte), value (float).
class RegressionTree : public TreeRecordEntryPoints<RegressionTree> {
public:
    RegressionTree() = default;
    explicit RegressionTree(boost::shared_ptr<RegressionNode> root) : root_(std::move(root)) {}

    const boost::shared_ptr<RegressionNode>& getRoot() const { return root_; }
    void setRoot(boost::shared_ptr<RegressionNode> root) { root_ = std::move(root); }

    // The value of the leaf `values` is routed to; 0.0 for an empty tree. An
    // internal node without a right child answers with its own value when its
    // left condition fails. Throws std::invalid_argument when a tested
    // descriptor index is not below values.size().
    float predict(const std::vector<float>& values) const;

    // Stream, file and size entry points come from TreeRecordEntryPoints; the
    // record length is 8 + 14 n + (2 n + 1) for n nodes.
    static constexpr const char* kRecordName = "Regression tree record";

    // The record through the shared encoders, for the model sections.
    void writeRecord(qsm::Writer& out) const;
    void readRecord(qsm::Reader& in);

private:
    boost::shared_ptr<RegressionNode> root_;
};

}  // namespace Classifiers

#endif  // QSM_MODELS_RANDOM_FOREST_REGRESSIONTREE_H
