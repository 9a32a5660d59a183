#include "models/random_forest/FlatForest.h"

#include <cstring>
#include <limits>
#include <map>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include <boost/lexical_cast/try_lexical_convert.hpp>

namespace Classifiers {

std::uint32_t FlatForest::reserveEntries(std::uint32_t count) {
    if (nodes_.size() > UINT32_MAX - 2 - count) throw std::length_error("Forest has too many nodes to route");
    const std::uint32_t first = static_cast<std::uint32_t>(nodes_.size());
    nodes_.resize(nodes_.size() + count);
    return first;
}

// Pre-order walk with a list of entries reserved but not yet filled: an
// internal node reserves the pair of entries its routing leads to.
template <class Tree, class LeafBits>
void FlatForest::addTree(const Tree& tree, LeafBits leafBits) {
    using Node = typename std::remove_reference<decltype(*tree.getRoot())>::type;
    struct Slot {
        const Node* node;
        bool ownLeaf;  // a leaf answering with `node` itself: the missing right child
        std::uint32_t entry;
        std::uint32_t depth;  // entries above this one
    };
    const std::uint32_t root = reserveEntries(1);
    std::uint32_t depth = 0;
    std::vector<Slot> pending{{tree.getRoot().get(), tree.getRoot() == nullptr, root, 0}};
    while (!pending.empty()) {
        const Slot slot = pending.back();
        pending.pop_back();
        depth = std::max(depth, slot.depth);
        if (slot.ownLeaf || !slot.node->left) {
            nodes_[slot.entry] = {std::numeric_limits<float>::quiet_NaN(), 0, slot.entry, leafBits(slot.node, slot.entry)};
            continue;
        }
        const Node& left = *slot.node->left;
        const std::uint32_t pair = reserveEntries(2);
        nodes_[slot.entry] = {left.threshold, left.descriptorIndex, pair, 0};
        requiredInputs_ = std::max(requiredInputs_, static_cast<std::size_t>(left.descriptorIndex) + 1);
        const std::uint32_t leftWay = left.greater ? 1 : 0;
        if (slot.node->right)
            pending.push_back({slot.node->right.get(), false, pair + 1 - leftWay, slot.depth + 1});
        else
            pending.push_back({slot.node, true, pair + 1 - leftWay, slot.depth + 1});
        pending.push_back({&left, false, pair + leftWay, slot.depth + 1});
    }
    roots_.push_back(root);
    depths_.push_back(depth);
}

FlatForest::FlatForest(const std::vector<RegressionTree>& trees) {
    roots_.reserve(trees.size());
    depths_.reserve(trees.size());
    for (const RegressionTree& tree : trees) {
        addTree(tree, [](const RegressionNode* node, std::uint32_t) {
            const float value = node ? node->value : 0.0f;
            std::uint32_t bits;
            std::memcpy(&bits, &value, sizeof bits);
            return bits;
        });
    }
    groupTrees();
}

FlatForest::FlatForest(const std::vector<ClassificationTree>& trees) {
    roots_.reserve(trees.size());
    depths_.reserve(trees.size());
    std::map<std::string, std::uint32_t> ids;  // label -> number in order of first sight
    std::vector<std::pair<std::uint32_t, std::uint32_t>> leaves;  // (entry, label number)
    for (const ClassificationTree& tree : trees) {
        addTree(tree, [&](const ClassificationNode* node, std::uint32_t entry) {
            const auto found = ids.emplace(node ? node->label : std::string(), static_cast<std::uint32_t>(ids.size()));
            leaves.emplace_back(entry, found.first->second);
            return 0u;  // set below
        });
    }
    // Renumber the labels in text order, the order in which votes are tallied.
    std::vector<std::uint32_t> renumbered(ids.size());
    labels_.reserve(ids.size());
    for (const auto& label : ids) {
        renumbered[label.second] = static_cast<std::uint32_t>(labels_.size());
        unsigned category = 0;
        const bool isNumber = boost::conversion::try_lexical_convert(label.first, category);
        labels_.push_back({label.first, isNumber, category});
    }
    for (const auto& leaf : leaves) nodes_[leaf.first].leaf = renumbered[leaf.second];
    groupTrees();
}

void FlatForest::groupTrees() {
    groupEnds_.assign(roots_.size(), 0);
    const std::size_t perGroup = kGroupBytes / sizeof(Entry);
    std::size_t start = 0;
    while (start < roots_.size()) {
        // Trees are stored one after another, so a group's entries are one run.
        std::size_t end = start + 1;
        while (end < roots_.size() && roots_[end] - roots_[start] < perGroup) ++end;
        for (std::size_t t = start; t < end; ++t) groupEnds_[t] = static_cast<std::uint32_t>(end);
        start = end;
    }
}

void FlatForest::checkInputs(std::size_t count) const {
    if (count < requiredInputs_)
        throw std::invalid_argument("Forest tests descriptor " + std::to_string(requiredInputs_ - 1) +
                                    "; the input has " + std::to_string(count) + " values");
}

}  // namespace Classifiers
