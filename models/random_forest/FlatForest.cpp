#include "models/random_forest/FlatForest.h"

#include <cstring>
#include <map>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include <boost/lexical_cast/try_lexical_convert.hpp>

namespace Classifiers {

namespace {

const std::uint32_t kNoParent = UINT32_MAX;

}  // namespace

std::uint32_t FlatForest::addEntry(const Entry& entry) {
    if (nodes_.size() >= UINT32_MAX) throw std::length_error("Forest has too many nodes to route");
    nodes_.push_back(entry);
    return static_cast<std::uint32_t>(nodes_.size() - 1);
}

// Pre-order walk with a list of pending links: `makeLeaf(node)` adds a leaf
// entry answering with `node`'s value or label (an empty one for null).
template <class Tree, class MakeLeaf>
void FlatForest::addTree(const Tree& tree, MakeLeaf makeLeaf) {
    using Node = typename std::remove_reference<decltype(*tree.getRoot())>::type;
    struct Link {
        const Node* node;
        bool ownLeaf;  // a leaf answering with `node` itself: the missing right child
        std::uint32_t parent;
        int way;
        std::uint32_t depth;  // entries above this one
    };
    std::uint32_t root = 0;
    std::uint32_t depth = 0;
    std::vector<Link> pending{{tree.getRoot().get(), tree.getRoot() == nullptr, kNoParent, 0, 0}};
    while (!pending.empty()) {
        const Link link = pending.back();
        pending.pop_back();
        std::uint32_t entry;
        depth = std::max(depth, link.depth);
        if (link.ownLeaf || !link.node->left) {
            entry = makeLeaf(link.node);
        } else {
            const Node& left = *link.node->left;
            entry = addEntry({left.threshold, left.descriptorIndex, {0, 0}});
            requiredInputs_ = std::max(requiredInputs_, static_cast<std::size_t>(left.descriptorIndex) + 1);
            const int leftWay = left.greater ? 1 : 0;
            if (link.node->right)
                pending.push_back({link.node->right.get(), false, entry, 1 - leftWay, link.depth + 1});
            else
                pending.push_back({link.node, true, entry, 1 - leftWay, link.depth + 1});
            pending.push_back({&left, false, entry, leftWay, link.depth + 1});
        }
        if (link.parent == kNoParent)
            root = entry;
        else
            nodes_[link.parent].next[link.way] = entry;
    }
    roots_.push_back(root);
    depths_.push_back(depth);
}

FlatForest::FlatForest(const std::vector<RegressionTree>& trees) {
    roots_.reserve(trees.size());
    depths_.reserve(trees.size());
    for (const RegressionTree& tree : trees) {
        addTree(tree, [this](const RegressionNode* node) {
            const std::uint32_t self = static_cast<std::uint32_t>(nodes_.size());
            return addEntry({node ? node->value : 0.0f, 0, {self, self}});
        });
    }
}

FlatForest::FlatForest(const std::vector<ClassificationTree>& trees) {
    roots_.reserve(trees.size());
    depths_.reserve(trees.size());
    std::map<std::string, std::uint32_t> ids;  // label -> number in order of first sight
    std::vector<std::pair<std::uint32_t, std::uint32_t>> leaves;  // (entry, label number)
    for (const ClassificationTree& tree : trees) {
        addTree(tree, [&](const ClassificationNode* node) {
            const std::uint32_t self = static_cast<std::uint32_t>(nodes_.size());
            const std::uint32_t entry = addEntry({0.0f, 0, {self, self}});  // label set below
            const auto found = ids.emplace(node ? node->label : std::string(), static_cast<std::uint32_t>(ids.size()));
            leaves.emplace_back(entry, found.first->second);
            return entry;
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
    for (const auto& leaf : leaves)
        std::memcpy(&nodes_[leaf.first].threshold, &renumbered[leaf.second], sizeof(std::uint32_t));
}

void FlatForest::checkInputs(std::size_t count) const {
    if (count < requiredInputs_)
        throw std::invalid_argument("Forest tests descriptor " + std::to_string(requiredInputs_ - 1) +
                                    "; the input has " + std::to_string(count) + " values");
}

}  // namespace Classifiers
