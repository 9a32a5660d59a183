#ifndef QSM_MODELS_RANDOM_FOREST_TREERECORD_H
#define QSM_MODELS_RANDOM_FOREST_TREERECORD_H

// Routing and the stored record shared by the regression and classification
// trees of a forest; the two differ only in the leaf field of a node record.
//
// Tree record (model files and memory streams alike, little-endian):
//   node count n (uint32), n node records in pre-order (a node, its left
//   subtree, its right subtree), shape count f = 2n + 1 (uint32), f shape bytes.
// Shape bytes walk the tree in pre-order: 1 for a null pointer; 0 for a node,
// followed by the shape of its left and then of its right subtree.
//
// Every walk here keeps its own list instead of recursing, so a tree as deep as
// its record is long cannot exhaust the stack.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

#include "encoding/ByteOrder.h"
#include "encoding/Reader.h"
#include "encoding/Writer.h"

namespace Classifiers {
namespace detail {

// The node whose value or label a tree predicts for `values`. The condition of
// a node's `left` child decides: go left when it holds, else right. An internal
// node without a right child ends the routing when its left condition fails: the
// node reached so far answers.
template <class Node>
const Node* routeToLeaf(const Node* node, const std::vector<float>& values) {
    while (node->left) {
        const Node& left = *node->left;
        if (left.descriptorIndex >= values.size())
            throw std::invalid_argument("Tree tests descriptor " + std::to_string(left.descriptorIndex) +
                                        "; the input has " + std::to_string(values.size()) + " values");
        // NaN compares false, so it goes left exactly when the condition is "<=".
        if ((values[left.descriptorIndex] > left.threshold) == left.greater)
            node = &left;
        else if (node->right)
            node = node->right.get();
        else
            break;
    }
    return node;
}

// Condition fields that open every node record: threshold (float), greater
// (1 byte), descriptorIndex (uint32), extraFlag (1 byte).
template <class Node>
void writeCondition(const Node& node, qsm::Writer& out) {
    out.putFloat(node.threshold);
    out.putFlag(node.greater);
    out.putUInt32(node.descriptorIndex);
    out.putBytes(&node.extraFlag, 1);
}

template <class Node>
void readCondition(Node& node, qsm::Reader& in) {
    node.threshold = in.getFloat();
    node.greater = in.getFlag();
    node.descriptorIndex = in.getUInt32();
    in.getBytes(&node.extraFlag, 1);
}

// `putNode(node, out)` writes one node record.
template <class Node, class PutNode>
void writeTreeRecord(const Node* root, qsm::Writer& out, PutNode putNode) {
    std::vector<const Node*> order;
    std::string shape;
    std::vector<const Node*> pending{root};
    while (!pending.empty()) {
        const Node* node = pending.back();
        pending.pop_back();
        if (node == nullptr) {
            shape.push_back(1);
            continue;
        }
        shape.push_back(0);
        order.push_back(node);
        pending.push_back(node->right.get());
        pending.push_back(node->left.get());
    }
    if (order.size() > UINT32_MAX) throw std::length_error("Tree has too many nodes to store");
    out.putUInt32(static_cast<std::uint32_t>(order.size()));
    for (const Node* node : order) putNode(*node, out);
    out.putUInt32(static_cast<std::uint32_t>(shape.size()));
    out.putBytes(shape.data(), shape.size());
}

// `getNode(node, in)` reads one node record of at least `minNodeBytes` bytes.
// The shape must place every node record exactly once and describe one whole
// tree; a record that disagrees with itself is corrupt.
template <class Node, class GetNode>
boost::shared_ptr<Node> readTreeRecord(qsm::Reader& in, std::size_t minNodeBytes, GetNode getNode) {
    const std::size_t count = in.checkCount(in.getUInt32(), minNodeBytes);
    std::vector<boost::shared_ptr<Node>> nodes;
    nodes.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        boost::shared_ptr<Node> node = boost::make_shared<Node>();
        getNode(*node, in);
        nodes.push_back(std::move(node));
    }
    const std::size_t shapeCount = in.checkCount(in.getUInt32(), 1);
    std::string shape(shapeCount, '\0');
    in.getBytes(&shape[0], shapeCount);

    boost::shared_ptr<Node> root;
    std::vector<boost::shared_ptr<Node>*> open{&root};  // links still to fill, next on top
    std::size_t used = 0;
    for (const char byte : shape) {
        if (open.empty()) in.corrupt("tree shape goes on after the tree is complete");
        boost::shared_ptr<Node>* link = open.back();
        open.pop_back();
        if (byte == 1) continue;
        if (byte != 0) in.corrupt("tree shape byte " + std::to_string(static_cast<unsigned char>(byte)));
        if (used == count) in.corrupt("tree shape places more nodes than the record holds");
        *link = nodes[used++];
        open.push_back(&(*link)->right);
        open.push_back(&(*link)->left);
    }
    if (!open.empty()) in.corrupt("tree shape ends before the tree is complete");
    if (used != count) in.corrupt("tree record holds nodes its shape does not place");
    return root;
}

// A node of a tree record read without building nodes: its condition fields
// and the pre-order indices of its children (kNoChild for null).
struct ScannedNode {
    static const std::uint32_t kNoChild = UINT32_MAX;
    float threshold;
    bool greater;
    std::uint32_t descriptorIndex;
    std::uint32_t left;
    std::uint32_t right;
    std::size_t leafField;  // offset in the record bytes of the node's value or label length
};

// Reads one tree record as readTreeRecord does, with the same checks in the
// same order, but builds no nodes: the record's bytes are appended to
// `records` (with each greater flag written back as the 0 or 1 that a record
// written from the tree holds, so that the bytes are those writeTreeRecord
// gives) and `nodes` gets the nodes in pre-order, linked by index. Node records
// are 14 bytes, or 14 plus a label whose length ends the fixed part when
// `labelled`.
inline void scanTreeRecord(qsm::Reader& in, bool labelled, std::vector<char>& records,
                           std::vector<ScannedNode>& nodes) {
    const std::size_t kFixedBytes = 14;
    auto append = [&](std::size_t size) {
        const std::size_t at = records.size();
        records.resize(at + size);
        in.getBytes(&records[at], size);
        return at;
    };
    auto bytes = [&](std::size_t at) { return reinterpret_cast<unsigned char*>(&records[at]); };
    const std::size_t countAt = records.size();
    records.resize(countAt + 4);
    const std::uint32_t rawCount = in.getUInt32();
    qsm::byteorder::encode32(bytes(countAt), rawCount);
    const std::size_t count = in.checkCount(rawCount, kFixedBytes);
    nodes.resize(count);
    // Fixed-size records come in one read; labelled ones one by one.
    std::size_t at = labelled ? 0 : append(kFixedBytes * count);
    for (std::size_t i = 0; i < count; ++i) {
        if (labelled) {
            at = append(kFixedBytes);
            append(in.checkCount(qsm::byteorder::decode32(bytes(at + 10)), 1));
        }
        unsigned char* field = bytes(at);
        ScannedNode& node = nodes[i];
        node.threshold = qsm::byteorder::bitsToFloat(qsm::byteorder::decode32(field));
        node.greater = field[4] != 0;
        field[4] = node.greater ? 1 : 0;
        node.descriptorIndex = qsm::byteorder::decode32(field + 5);
        node.left = node.right = ScannedNode::kNoChild;
        node.leafField = at + 10;
        if (!labelled) at += kFixedBytes;
    }
    const std::size_t shapeCountAt = records.size();
    records.resize(shapeCountAt + 4);
    const std::uint32_t rawShapeCount = in.getUInt32();
    qsm::byteorder::encode32(bytes(shapeCountAt), rawShapeCount);
    const std::size_t shapeCount = in.checkCount(rawShapeCount, 1);
    const std::size_t shapeAt = append(shapeCount);

    std::uint32_t root = ScannedNode::kNoChild;
    std::vector<std::uint32_t*> open{&root};  // links still to fill, next on top
    std::size_t used = 0;
    for (std::size_t i = 0; i < shapeCount; ++i) {
        const char byte = records[shapeAt + i];
        if (open.empty()) in.corrupt("tree shape goes on after the tree is complete");
        std::uint32_t* link = open.back();
        open.pop_back();
        if (byte == 1) continue;
        if (byte != 0) in.corrupt("tree shape byte " + std::to_string(static_cast<unsigned char>(byte)));
        if (used == count) in.corrupt("tree shape places more nodes than the record holds");
        // Pre-order: the node placed now is the next record.
        *link = static_cast<std::uint32_t>(used);
        ScannedNode& node = nodes[used++];
        open.push_back(&node.right);
        open.push_back(&node.left);
    }
    if (!open.empty()) in.corrupt("tree shape ends before the tree is complete");
    if (used != count) in.corrupt("tree record holds nodes its shape does not place");
}

}  // namespace detail
}  // namespace Classifiers

#endif  // QSM_MODELS_RANDOM_FOREST_TREERECORD_H
