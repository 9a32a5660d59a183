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
#include "models/random_forest/TreeRecord.h"

namespace Classifiers {

// A forest's trees laid out for routing: all nodes of all trees in one array of
// 16-byte entries, with array indices in place of shared pointers. A forest
// model builds it whenever its trees are read or set (nodes never change after
// that) and routes through it; it gives every tree exactly the leaf that the
// tree's own predict() reaches.
//
// Each entry routes by the condition of its node's left child: it holds that
// child's threshold and descriptor index and the first of two adjacent
// entries, the one to go to when the tested value is not greater than the
// threshold (NaN included), followed by the one for greater values, already
// swapped for "<=" conditions. The next entry is thus computed, not loaded. A
// leaf has a NaN threshold (no value is greater) and points to itself, so
// several rows or trees can be routed in step without testing for leaves. An
// internal node without a right child gets a leaf of its own value or label as
// its right entry, which is where its tree's predict() stops. An empty tree is
// a single leaf of 0.0 or "".
class FlatForest {
public:
    FlatForest() = default;
    explicit FlatForest(const std::vector<RegressionTree>& trees);
    explicit FlatForest(const std::vector<ClassificationTree>& trees);
    // The routing built straight from `count` tree records read from `in`
    // (TreeRecord.h), with the checks and errors of the trees' own readers and
    // without building their nodes: it routes as the trees those records hold.
    // `records` gets the records' bytes, as the trees would write them.
    static FlatForest readRegressionRecords(qsm::Reader& in, std::size_t count, std::vector<char>& records);
    static FlatForest readClassificationRecords(qsm::Reader& in, std::size_t count, std::vector<char>& records);

    std::size_t getTreeCount() const { return roots_.size(); }
    // One more than the largest descriptor index any tree tests (0 when none).
    std::size_t getRequiredInputs() const { return requiredInputs_; }

    // Calls visit(leaf) for each tree in ensemble order with the entry of the
    // leaf `values` is routed to. Throws std::invalid_argument when `values`
    // holds fewer than getRequiredInputs() values.
    template <class Visit>
    void forEachLeaf(const std::vector<float>& values, Visit visit) const;

    // Batch routing, tree-major: the rows [first, first + count) of `block`
    // meet the trees a group at a time (groups of about kGroupBytes of
    // entries, which stay in cache), kSubBlockRows rows in step through each
    // tree of the group. Callers take up to kBlockRows rows at a time. Calls
    // visit(row, answer) with `row` relative to `first` and the answer of the
    // leaf the row reaches (getLeafAnswer()); every row sees its trees in
    // ensemble order, so anything a row accumulates in visit() is accumulated
    // in the order forEachLeaf() gives. Throws
    // std::invalid_argument when the block has fewer than getRequiredInputs()
    // columns.
    static constexpr std::size_t kBlockRows = 2048;
    static constexpr std::size_t kSubBlockRows = 64;
    static constexpr std::size_t kGroupBytes = std::size_t(1) << 19;

    // How a block's rows take their steps through a tree. Every way reaches
    // the same leaves; they differ only in speed, and which is fastest depends
    // on the processor family (gathers are quick on some, slow on others).
    //   Portable     the reference: one row at a time, over 16-byte entries.
    //   Interleaved  sixteen rows in flight, each step a short branch-free
    //                sequence, over 8-byte entries (Compact below) where the
    //                tree fits them.
    //   Avx2         eight rows per vector, eight vectors at once, by gathers
    //                from the 16-byte entries.
    //   Avx512       sixteen rows per vector, four vectors at once, by gathers
    //                from the 8-byte entries where the tree fits them.
    //   Automatic    the way chosen for this processor (automaticRouting()).
    // A way this processor or this block cannot take (the vector ways index
    // rows and entries with 32-bit numbers) falls back to Portable, except
    // when asked for by name through kRoutingVariable.
    enum class Routing { Automatic, Portable, Interleaved, Avx2, Avx512 };
    static constexpr Routing kRoutings[] = {Routing::Portable, Routing::Interleaved, Routing::Avx2, Routing::Avx512};
    // Names a way to take instead of the automatic choice ("portable",
    // "interleaved", "avx2", "avx512"), for tests and benchmarks. Read once,
    // at the first batch routed. An unknown name, or a way this processor
    // cannot run, makes batch routing throw std::invalid_argument.
    static constexpr const char* kRoutingVariable = "QSM_FOREST_ROUTING";
    static const char* routingName(Routing routing);
    // Whether this build on this processor can run `routing`.
    static bool canRun(Routing routing);
    // What Automatic stands for in this process: the way kRoutingVariable
    // names; else on AMD's processors Interleaved, which measured fastest
    // there by far; else the fastest of the ways this processor can run in a
    // short trial at first use (a few milliseconds on a small made-up forest).
    // Worked out once; it never changes a result, only the speed.
    static Routing automaticRouting();
    // The trial behind automaticRouting(), run anew on each call.
    static Routing fastestInTrial();

    // Whether tree `tree` fits the compact 8-byte entries, which the
    // Interleaved and Avx512 ways route it over (16-byte entries otherwise).
    bool routesCompact(std::size_t tree) const { return compactTrees_[tree] != 0; }

    template <class Visit>
    void forEachLeafInBlock(const RowBlock& block, std::size_t first, std::size_t count, Visit visit,
                            Routing routing = Routing::Automatic) const;

    // What a leaf answers: the bits of its value in a regression forest, the
    // number of its label in a classification forest.
    std::uint32_t getLeafAnswer(std::uint32_t leaf) const { return nodes_[leaf].leaf; }
    // Leaf value of a regression forest.
    float getLeafValue(std::uint32_t leaf) const { return valueOfAnswer(nodes_[leaf].leaf); }
    static float valueOfAnswer(std::uint32_t answer) {
        float value;
        std::memcpy(&value, &answer, sizeof value);
        return value;
    }

    // Classification forests: distinct leaf labels, numbered in ascending text
    // order, each parsed once as a category index as a vote counter would.
    struct Label {
        std::string text;
        bool isNumber;      // boost::lexical_cast<unsigned> accepts the text
        unsigned category;  // its value when it does
    };
    const std::vector<Label>& getLabels() const { return labels_; }
    std::uint32_t getLeafLabel(std::uint32_t leaf) const {
        return nodes_[leaf].leaf;
    }

private:
    struct Entry {
        float threshold;                // NaN at a leaf
        std::uint32_t descriptorIndex;  // 0 at a leaf
        std::uint32_t next;             // next + (value > threshold) is where routing goes; a leaf's own index
        // At a leaf: the bits of its value in regression forests, its label
        // number in classification forests; the entry routing ends on is then
        // the only memory a leaf's answer needs.
        std::uint32_t leaf;
        std::uint32_t follow(std::uint32_t, bool greater) const { return next + greater; }
    };

    static_assert(sizeof(Entry) == 16, "the vector routes read an entry as four 32-bit words");
    // The same entry in 8 bytes, at the same index in a copy of the entries:
    // the next entry is `step` entries on (0 at a leaf) and the descriptor
    // index is 16-bit. Half the memory per step; trees whose offsets or
    // descriptor indices do not fit are routed over the 16-byte entries.
    struct Compact {
        float threshold;
        std::uint16_t descriptorIndex;
        std::uint16_t step;
        std::uint32_t follow(std::uint32_t at, bool greater) const { return at + step + greater; }
    };
    static_assert(sizeof(Compact) == 8, "the vector route reads a compact entry as two 32-bit words");

    class LabelNumbering;
    template <class LeafBits>
    void addTree(const std::vector<detail::ScannedNode>& nodes, LeafBits leafBits);
    std::uint32_t reserveEntries(std::uint32_t count);
    void checkInputs(std::size_t count) const;
    // Answers of the leaves of tree `tree` reached by kSubBlockRows rows (the
    // first `rows` of them real, the others repeating the last), row r
    // starting at rowData + offsets[r] (rows `stride` values apart).
    using RouteTree = void (FlatForest::*)(const float* rowData, std::size_t stride, const std::int32_t* offsets,
                                           std::size_t rows, std::size_t tree, std::uint32_t* at) const;
    // The kernel for `routing` with rows `stride` values apart.
    RouteTree routeFor(Routing routing, std::size_t stride) const;
    void routePortable(const float*, std::size_t, const std::int32_t*, std::size_t, std::size_t, std::uint32_t*) const;
    void routeInterleaved(const float*, std::size_t, const std::int32_t*, std::size_t, std::size_t,
                          std::uint32_t*) const;
    void routeAvx2(const float*, std::size_t, const std::int32_t*, std::size_t, std::size_t, std::uint32_t*) const;
    void routeAvx512(const float*, std::size_t, const std::int32_t*, std::size_t, std::size_t, std::uint32_t*) const;
    // Whether rows `stride` values apart can take a route that indexes rows
    // and entries with 32-bit offsets.
    bool offsetsFit(std::size_t stride) const;
    void buildCompact();

    std::vector<Entry> nodes_;
    std::vector<Compact> compact_;
    // The answers of compact_'s leaves, at the same indices: four bytes an
    // entry, so that a block's answers are read from memory a quarter the
    // size of the 16-byte entries the compact route never touches otherwise.
    std::vector<std::uint32_t> compactAnswers_;
    // Per tree: 1 when its entries are in compact_.
    std::vector<std::uint8_t> compactTrees_;
    std::vector<std::uint32_t> roots_;
    // Entries on the longest path from each root to a leaf, less one: the
    // steps after which every input has reached its leaf.
    std::vector<std::uint32_t> depths_;
    // For each tree, one past the last tree of its group: consecutive trees
    // whose entries take about kGroupBytes together.
    std::vector<std::uint32_t> groupEnds_;
    void groupTrees();
    // Groups the trees and makes the compact copy, once every tree is in.
    void finish();
    void reserveFor(std::size_t bytes, std::size_t trees);
    void releaseUnused();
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
                const std::uint32_t next = n.next + (x[n.descriptorIndex] > n.threshold);
                moved |= next != at[k];
                at[k] = next;
            }
        }
        for (std::size_t k = 0; k < lanes; ++k) visit(at[k]);
    }
}

template <class Visit>
void FlatForest::forEachLeafInBlock(const RowBlock& block, std::size_t first, std::size_t count, Visit visit,
                                    Routing routing) const {
    checkInputs(block.columns);
    // Leaves test descriptor 0; with no inputs only leaves exist and read this.
    const float none = 0.0f;
    const float* data = block.columns == 0 ? &none : block.data + first * block.stride;
    const std::size_t stride = block.columns == 0 ? 0 : block.stride;
    const RouteTree route = routeFor(routing, stride);
    std::uint32_t answers[kSubBlockRows];
    alignas(64) std::int32_t offsets[kSubBlockRows];
    // Two levels of blocking: a group of trees small enough to stay in the
    // second-level cache meets the block's rows a few at a time, few enough to
    // stay in the first-level cache while they pass through every tree of the
    // group. Trees are taken in ensemble order for every row.
    for (std::size_t group = 0; group < roots_.size();) {
        const std::size_t groupEnd = groupEnds_[group];
        for (std::size_t sub = 0; sub < count; sub += kSubBlockRows) {
            const std::size_t rows = std::min(kSubBlockRows, count - sub);
            const float* rowData = data + sub * stride;
            // Rows past the last repeat it; their leaves are not visited.
            // Routes that take offsets are only chosen when they fit 32 bits.
            if (route != &FlatForest::routePortable)
                for (std::size_t r = 0; r < kSubBlockRows; ++r)
                    offsets[r] = static_cast<std::int32_t>(std::min(r, rows - 1) * stride);
            for (std::size_t t = group; t < groupEnd; ++t) {
                (this->*route)(rowData, stride, offsets, rows, t, answers);
                for (std::size_t r = 0; r < rows; ++r) visit(sub + r, answers[r]);
            }
        }
        group = groupEnd;
    }
}

}  // namespace Classifiers

#endif  // QSM_MODELS_RANDOM_FOREST_FLATFOREST_H
