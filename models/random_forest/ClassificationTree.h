#ifndef QSM_MODELS_RANDOM_FOREST_CLASSIFICATIONTREE_H
#define QSM_MODELS_RANDOM_FOREST_CLASSIFICATIONTREE_H

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "models/random_forest/ClassificationNode.h"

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
class ClassificationTree {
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

    // Writes the record at `position` and moves `position` past it; returns its length.
    int writeToStream(char*& position) const;
    // Replaces the tree by the record at `position` and moves `position` past it;
    // returns the bytes consumed. The buffer must hold the whole record.
    int readFromStream(const char*& position);
    // As above, reading no more than `length` bytes: a record that does not fit
    // or disagrees with itself raises std::logic_error and leaves the tree as it was.
    int readFromStream(const char*& position, std::size_t length);
    void writeToFile(std::FILE* file) const;
    // Reads the record at the file's position; std::logic_error on a truncated
    // or corrupt record, leaving the tree as it was.
    void readFromFile(std::FILE* file);
    // Record length: 8 + 14 n + (2 n + 1) + the label lengths, for n nodes.
    int getSize() const;

    // The record through the shared encoders, for the model sections.
    void writeRecord(qsm::Writer& out) const;
    void readRecord(qsm::Reader& in);

private:
    boost::shared_ptr<ClassificationNode> root_;
};

}  // namespace Classifiers

#endif  // QSM_MODELS_RANDOM_FOREST_CLASSIFICATIONTREE_H
