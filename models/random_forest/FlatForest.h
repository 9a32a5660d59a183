#ifndef QSM_MODELS_RANDOM_FOREST_FLATFOREST_H
#define QSM_MODELS_RANDOM_FOREST_FLATFOREST_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "model/Batch.h"
#include "models/random_forest/ClassificationTree.h"
#include "models/random_forest/RegressionTree.h"

namespace Classifiers {

// A forest's trees laid out for routing: all nodes of all trees in one array of
// 16-byte entries, with array indices in place of shared pointers. A forest
// model builds it whenever its trees are read or set (nodes never change after
// that) and routes through it; it gives every tree exactly the leaf that the
// tree's own predict() reaches.
//
// Each entry routes by the condition of its node's left child: it holds that
// child's threshold and descriptor index and the entries to go to when the
// tested value is greater than the threshold and when it is not (NaN included),
// already swapped for "<=" conditions. A leaf points to itself both ways, so
// several trees can be routed in step without testing for leaves. An internal
// node without a right child gets a leaf of its own value or label as its right
// entry, which is where its tree's predict() stops. An empty tree is a single
// leaf of 0.0 or "".
class FlatForest {
public:
    FlatForest() = default;
    explicit FlatForest(const std::vector<RegressionTree>& trees);
    explicit FlatForest(const std::vector<ClassificationTree>& trees);

    std::size_t getTreeCount() const { return roots_.size(); }
    // One more than the largest descriptor index any tree tests (0 when none).
    std::size_t getRequiredInputs() const { return requiredInputs_; }

    // Calls visit(leaf) for each tree in ensemble order with the entry of the
    // leaf `values` is routed to. Throws std::invalid_argument when `values`
    // holds fewer than getRequiredInputs() values.
    template <class Visit>
    void forEachLeaf(const std::vector<float>& values, Visit visit) const;

    // Batch routing, tree-major: the rows [first, first + count) of `block`
    // (count <= kBlockRows) go through one tree at a time, kRowLanes rows in
    // step, while that tree's entries stay in cache. Calls visit(row, leaf)
    // with `row` relative to `first`; every row sees its trees in ensemble
    // order, so anything a row accumulates in visit() is accumulated in the
    // order forEachLeaf() gives. Throws std::invalid_argument when the block
    // has fewer than getRequiredInputs() columns.
    static constexpr std::size_t kBlockRows = 128;
    static constexpr std::size_t kRowLanes = 16;
    template <class Visit>
    void forEachLeafInBlock(const RowBlock& block, std::size_t first, std::size_t count, Visit visit) const;

    // Leaf value of a regression forest.
    float getLeafValue(std::uint32_t leaf) const { return nodes_[leaf].threshold; }

    // Classification forests: distinct leaf labels, numbered in ascending text
    // order, each parsed once as a category index as a vote counter would.
    struct Label {
        std::string text;
        bool isNumber;      // boost::lexical_cast<unsigned> accepts the text
        unsigned category;  // its value when it does
    };
    const std::vector<Label>& getLabels() const { return labels_; }
    std::uint32_t getLeafLabel(std::uint32_t leaf) const {
        std::uint32_t label;
        std::memcpy(&label, &nodes_[leaf].threshold, sizeof label);
        return label;
    }

private:
    struct Entry {
        // A leaf's value in regression forests, the bits of its label number in
        // classification forests: the entry routing ends on is then the only
        // memory a leaf's answer needs.
        float threshold;
        std::uint32_t descriptorIndex;
        std::uint32_t next[2];  // [0]: value <= threshold or NaN, [1]: value > threshold
    };

    template <class Tree, class MakeLeaf>
    void addTree(const Tree& tree, MakeLeaf makeLeaf);
    std::uint32_t addEntry(const Entry& entry);
    void checkInputs(std::size_t count) const;

    std::vector<Entry> nodes_;
    std::vector<std::uint32_t> roots_;
    // Entries on the longest path from each root to a leaf, less one: the
    // steps after which every input has reached its leaf.
    std::vector<std::uint32_t> depths_;
    std::size_t requiredInputs_ = 0;
    std::vector<Label> labels_;
};

template <class Visit>
void FlatForest::forEachLeaf(const std::vector<float>& values, Visit visit) const {
    checkInputs(values.size());
    // Leaves test descriptor 0; with no inputs only leaves exist and read this.
    const float none = 0.0f;
    const float* x = values.empty() ? &none : values.data();
    const Entry* nodes = nodes_.data();
    // Trees are routed several at a time so that their memory loads overlap.
    constexpr std::size_t kLanes = 8;
    const std::size_t trees = roots_.size();
    for (std::size_t first = 0; first < trees; first += kLanes) {
        const std::size_t lanes = std::min(kLanes, trees - first);
        std::uint32_t at[kLanes];
        for (std::size_t k = 0; k < kLanes; ++k) at[k] = roots_[first + (k < lanes ? k : 0)];
        bool moved = true;
        while (moved) {
            moved = false;
            for (std::size_t k = 0; k < kLanes; ++k) {
                const Entry& n = nodes[at[k]];
                const std::uint32_t next = n.next[x[n.descriptorIndex] > n.threshold];
                moved |= next != at[k];
                at[k] = next;
            }
        }
        for (std::size_t k = 0; k < lanes; ++k) visit(at[k]);
    }
}

template <class Visit>
void FlatForest::forEachLeafInBlock(const RowBlock& block, std::size_t first, std::size_t count,
                                    Visit visit) const {
    checkInputs(block.columns);
    // Leaves test descriptor 0; with no inputs only leaves exist and read this.
    const float none = 0.0f;
    const Entry* nodes = nodes_.data();
    const std::size_t trees = roots_.size();
    const float* x[kRowLanes];
    for (std::size_t t = 0; t < trees; ++t) {
        const std::uint32_t root = roots_[t];
        const std::uint32_t depth = depths_[t];
        for (std::size_t lane0 = 0; lane0 < count; lane0 += kRowLanes) {
            const std::size_t lanes = std::min(kRowLanes, count - lane0);
            // Lanes past the end repeat the group's first row; their leaves are not reported.
            for (std::size_t k = 0; k < kRowLanes; ++k)
                x[k] = block.columns == 0 ? &none
                                          : block.data + (first + lane0 + (k < lanes ? k : 0)) * block.stride;
            std::uint32_t at[kRowLanes];
            for (std::size_t k = 0; k < kRowLanes; ++k) at[k] = root;
            // A leaf points to itself, so every lane can take the same number of steps.
            for (std::uint32_t step = 0; step < depth; ++step) {
                for (std::size_t k = 0; k < kRowLanes; ++k) {
                    const Entry& n = nodes[at[k]];
                    at[k] = n.next[x[k][n.descriptorIndex] > n.threshold];
                }
            }
            for (std::size_t k = 0; k < lanes; ++k) visit(lane0 + k, at[k]);
        }
    }
}

}  // namespace Classifiers

#endif  // QSM_MODELS_RANDOM_FOREST_FLATFOREST_H
