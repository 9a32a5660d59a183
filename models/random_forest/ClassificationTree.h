#ifndef QSM_MODELS_RANDOM_FOREST_CLASSIFICATIONTREE_H
#define QSM_MODELS_RANDOM_FOREST_CLASSIFICATIONTREE_H

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "models/random_forest/ClassificationNode.h"
#include "models/random_forest/TreeRecordEntryPoints.h"

namespace qsm {
class Reader;
class Writer;
}  // namespace qsm

namespace Classifiers {

// Binary tree of a classification forest whose leaves hold labels, the
// decimal texts of category indices. Copies share the nodes, which are released
// with the last reference; nodes are not changed after a tree is read or set.
//
// Record layout in TreeRecord.h; a node record is 14 + m bytes: threshold
// (float), greater (1 byte), descriptorIndex (uint32), extraFlag (1 byte), label
// length m (uint32), the m bytes of the label without terminator.
class ClassificationTree : public TreeRecordEntryPoints<ClassificationTree> {
public:
    ClassificationTree() = default;
    explicit ClassificationTree(boost::shared_ptr<ClassificationNode> root) : root_(std::move(root)) {}

    const boost::shared_ptr<ClassificationNode>& getRoot() const { return root_; }
    void setRoot(boost::shared_ptr<ClassificationNode> root) { root_ = std::move(root); }

    // The label of the leaf `values` is routed to; "" for an empty tree. An
    // internal node without a right child answers with its own label when its
    // left condition fails. Throws std::invalid_argument when a tested
    // descriptor index is not below values.size().
    std::string predict(const std::vector<float>& values) const;

    // Stream, file and size entry points come from TreeRecordEntryPoints; the
    // record length is 8 + 14 n + (2 n + 1) + the label lengths, for n nodes.
    static constexpr const char* kRecordName = "Classification tree record";

    // The record through the shared encoders, for the model sections.
    void writeRecord(qsm::Writer& out) const;
    void readRecord(qsm::Reader& in);

private:
    boost::shared_ptr<ClassificationNode> root_;
};

}  // namespace Classifiers

#endif  // QSM_MODELS_RANDOM_FOREST_CLASSIFICATIONTREE_H
