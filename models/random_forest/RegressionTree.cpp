/*
 * Routes a value vector to a regression tree's leaf and encodes the tree through the shared
 * TreeRecord helpers, each node adding its value after the condition fields.
 */
#include "models/random_forest/RegressionTree.h"

#include <cstdint>

#include "encoding/Reader.h"
#include "encoding/Writer.h"
#include "models/random_forest/TreeRecord.h"

using qsm::Reader;
using qsm::Writer;

namespace Classifiers {

namespace {

// Condition fields take 4 + 1 + 4 + 1 = 10 bytes, and the value adds 4, giving 14.
const std::size_t kNodeRecordBytes = 14;

}  // namespace

float RegressionTree::predict(const std::vector<float>& values) const {
    if (!root_) return 0.0f;
    return detail::routeToLeaf(root_.get(), values)->value;
}

// Node record: condition fields (TreeRecord.h), then value (float).
void RegressionTree::writeRecord(Writer& out) const {
    detail::writeTreeRecord(root_.get(), out, [](const RegressionNode& node, Writer& w) {
        detail::writeCondition(node, w);
        w.putFloat(node.value);
    });
}

void RegressionTree::readRecord(Reader& in) {
    root_ = detail::readTreeRecord<RegressionNode>(in, kNodeRecordBytes, [](RegressionNode& node, Reader& r) {
        detail::readCondition(node, r);
        // The value must be read last, mirroring the write order in writeRecord, or the record
        // would misalign.
        node.value = r.getFloat();
    });
}

}  // namespace Classifiers
