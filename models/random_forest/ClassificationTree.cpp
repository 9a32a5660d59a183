/*
 * Routes input values to a leaf label and converts a tree to and from its record through the
 * shared helpers of TreeRecord.h. predict returns "" when there is no root; otherwise it returns
 * the label of the leaf that routeToLeaf reaches. writeRecord and readRecord pass callbacks that
 * put each node's label after its condition fields.
 */
#include "models/random_forest/ClassificationTree.h"

#include <cstdint>
#include <stdexcept>

#include "encoding/Reader.h"
#include "encoding/Writer.h"
#include "models/random_forest/TreeRecord.h"

using qsm::Reader;
using qsm::Writer;

namespace Classifiers {

namespace {

// The bytes of a node record before its label: threshold 4, greater 1, descriptor index 4 and
// extra flag 1, plus the 4-byte label length, giving 14.
const std::size_t kNodeRecordBytes = 14;

}  // namespace

std::string ClassificationTree::predict(const std::vector<float>& values) const {
    if (!root_) return std::string();
    return detail::routeToLeaf(root_.get(), values)->label;
}

// Node record: condition fields (TreeRecord.h), then label length m (uint32)
// and the m bytes of the label.
void ClassificationTree::writeRecord(Writer& out) const {
    detail::writeTreeRecord(root_.get(), out, [](const ClassificationNode& node, Writer& w) {
        detail::writeCondition(node, w);
        // The length is stored as uint32, so a longer label is refused before its length is
        // written.
        if (node.label.size() > UINT32_MAX) throw std::length_error("Tree label too long to store");
        w.putUInt32(static_cast<std::uint32_t>(node.label.size()));
        w.putBytes(node.label.data(), node.label.size());
    });
}

void ClassificationTree::readRecord(Reader& in) {
    root_ = detail::readTreeRecord<ClassificationNode>(in, kNodeRecordBytes, [](ClassificationNode& node, Reader& r) {
        detail::readCondition(node, r);
        // The length passes through checkCount before it sizes the string.
        const std::size_t length = r.checkCount(r.getUInt32(), 1);
        node.label.resize(length);
        r.getBytes(&node.label[0], length);
    });
}

}  // namespace Classifiers
