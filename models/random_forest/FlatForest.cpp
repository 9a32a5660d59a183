#include "models/random_forest/FlatForest.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <random>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include <boost/lexical_cast/try_lexical_convert.hpp>

#if defined(__GNUC__) && defined(__x86_64__)
#include <immintrin.h>
#define QSM_FOREST_AVX2 1
#endif

namespace Classifiers {

std::uint32_t FlatForest::reserveEntries(std::uint32_t count) {
    if (nodes_.size() > UINT32_MAX - 2 - count) throw std::length_error("Forest has too many nodes to route");
    const std::uint32_t first = static_cast<std::uint32_t>(nodes_.size());
    nodes_.resize(nodes_.size() + count);
    return first;
}

// Pre-order walk with a list of entries reserved but not yet filled: an
// internal node reserves the pair of entries its routing leads to.
// `leafBits(node, entry)` gives the `leaf` field of a leaf answering with node
// `node` (kNoChild: an empty tree).
template <class LeafBits>
void FlatForest::addTree(const std::vector<detail::ScannedNode>& nodes, LeafBits leafBits) {
    using detail::ScannedNode;
    struct Slot {
        std::uint32_t node;
        bool ownLeaf;  // a leaf answering with `node` itself: the missing right child
        std::uint32_t entry;
        std::uint32_t depth;  // entries above this one
    };
    // Entries are handed out in order: the root, then a pair below each
    // internal node reached. Room for a pair below every node with a left
    // child is made at once, and what nodes that are never reached left over
    // is given back at the end, so that the array grows once per tree.
    std::size_t internal = 0;
    for (const ScannedNode& n : nodes) internal += n.left != ScannedNode::kNoChild;
    if (internal > (UINT32_MAX - 1) / 2) throw std::length_error("Forest has too many nodes to route");
    const std::uint32_t root = reserveEntries(static_cast<std::uint32_t>(1 + 2 * internal));
    std::uint32_t unused = root + 1;
    std::uint32_t depth = 0;
    // Each internal node takes one slot off the stack and puts two on: it
    // never holds more than one more slot than there are internal nodes.
    std::vector<Slot> pending(internal + 1);
    std::size_t top = 0;
    pending[top++] = {nodes.empty() ? ScannedNode::kNoChild : 0, nodes.empty(), root, 0};
    while (top > 0) {
        const Slot slot = pending[--top];
        depth = std::max(depth, slot.depth);
        if (slot.ownLeaf || nodes[slot.node].left == ScannedNode::kNoChild) {
            nodes_[slot.entry] = {std::numeric_limits<float>::quiet_NaN(), 0, slot.entry, leafBits(slot.node, slot.entry)};
            continue;
        }
        const ScannedNode& node = nodes[slot.node];
        const ScannedNode& left = nodes[node.left];
        const std::uint32_t pair = unused;
        unused += 2;
        nodes_[slot.entry] = {left.threshold, left.descriptorIndex, pair, 0};
        requiredInputs_ = std::max(requiredInputs_, static_cast<std::size_t>(left.descriptorIndex) + 1);
        const std::uint32_t leftWay = left.greater ? 1 : 0;
        if (node.right != ScannedNode::kNoChild)
            pending[top++] = {node.right, false, pair + 1 - leftWay, slot.depth + 1};
        else
            pending[top++] = {slot.node, true, pair + 1 - leftWay, slot.depth + 1};
        pending[top++] = {node.left, false, pair + leftWay, slot.depth + 1};
    }
    nodes_.resize(unused);
    roots_.push_back(root);
    depths_.push_back(depth);
}

namespace {

// The nodes of a tree in pre-order, linked by index as a tree record holds
// them; `order` gets the node behind each index.
template <class Node>
std::vector<detail::ScannedNode> scanTree(const Node* root, std::vector<const Node*>& order) {
    using detail::ScannedNode;
    std::vector<ScannedNode> nodes;
    order.clear();
    struct Pending {
        const Node* node;
        std::uint32_t parent;  // kNoChild for the root
        bool right;            // the parent's right child
    };
    std::vector<Pending> pending;
    if (root != nullptr) pending.push_back({root, ScannedNode::kNoChild, false});
    while (!pending.empty()) {
        const Pending p = pending.back();
        pending.pop_back();
        if (nodes.size() >= ScannedNode::kNoChild) throw std::length_error("Tree has too many nodes to route");
        const std::uint32_t index = static_cast<std::uint32_t>(nodes.size());
        if (p.parent != ScannedNode::kNoChild) (p.right ? nodes[p.parent].right : nodes[p.parent].left) = index;
        const Node& n = *p.node;
        nodes.push_back({n.threshold, n.greater, n.descriptorIndex, ScannedNode::kNoChild, ScannedNode::kNoChild, 0});
        order.push_back(p.node);
        if (n.right) pending.push_back({n.right.get(), index, true});
        if (n.left) pending.push_back({n.left.get(), index, false});
    }
    return nodes;
}

std::uint32_t valueBits(float value) {
    std::uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

}  // namespace

// Numbers the labels of a classification forest as its leaves are added.
class FlatForest::LabelNumbering {
public:
    std::uint32_t add(std::string label, std::uint32_t entry) {
        const auto found = ids_.emplace(std::move(label), static_cast<std::uint32_t>(ids_.size()));
        leaves_.emplace_back(entry, found.first->second);
        return 0;  // set by finish()
    }
    // Renumbers the labels in text order, the order in which votes are tallied.
    void finish(FlatForest& forest) {
        std::vector<std::uint32_t> renumbered(ids_.size());
        forest.labels_.reserve(ids_.size());
        for (const auto& label : ids_) {
            renumbered[label.second] = static_cast<std::uint32_t>(forest.labels_.size());
            unsigned category = 0;
            const bool isNumber = boost::conversion::try_lexical_convert(label.first, category);
            forest.labels_.push_back({label.first, isNumber, category});
        }
        for (const auto& leaf : leaves_) forest.nodes_[leaf.first].leaf = renumbered[leaf.second];
    }

private:
    std::map<std::string, std::uint32_t> ids_;                     // label -> number in order of first sight
    std::vector<std::pair<std::uint32_t, std::uint32_t>> leaves_;  // (entry, label number)
};

FlatForest::FlatForest(const std::vector<RegressionTree>& trees) {
    roots_.reserve(trees.size());
    depths_.reserve(trees.size());
    std::vector<const RegressionNode*> order;
    for (const RegressionTree& tree : trees) {
        addTree(scanTree(tree.getRoot().get(), order), [&](std::uint32_t node, std::uint32_t) {
            return valueBits(node == detail::ScannedNode::kNoChild ? 0.0f : order[node]->value);
        });
    }
    finish();
}

FlatForest::FlatForest(const std::vector<ClassificationTree>& trees) {
    roots_.reserve(trees.size());
    depths_.reserve(trees.size());
    LabelNumbering labels;
    std::vector<const ClassificationNode*> order;
    for (const ClassificationTree& tree : trees) {
        addTree(scanTree(tree.getRoot().get(), order), [&](std::uint32_t node, std::uint32_t entry) {
            return labels.add(node == detail::ScannedNode::kNoChild ? std::string() : order[node]->label, entry);
        });
    }
    labels.finish(*this);
    finish();
}

FlatForest FlatForest::readRegressionRecords(qsm::Reader& in, std::size_t count, std::vector<char>& records) {
    FlatForest forest;
    forest.roots_.reserve(count);
    forest.depths_.reserve(count);
    forest.reserveFor(in.remaining(), count);
    std::vector<detail::ScannedNode> nodes;
    for (std::size_t t = 0; t < count; ++t) {
        detail::scanTreeRecord(in, false, records, nodes);
        forest.addTree(nodes, [&](std::uint32_t node, std::uint32_t) {
            if (node == detail::ScannedNode::kNoChild) return valueBits(0.0f);
            return qsm::byteorder::decode32(reinterpret_cast<const unsigned char*>(&records[nodes[node].leafField]));
        });
    }
    forest.releaseUnused();
    forest.finish();
    return forest;
}

FlatForest FlatForest::readClassificationRecords(qsm::Reader& in, std::size_t count, std::vector<char>& records) {
    FlatForest forest;
    forest.roots_.reserve(count);
    forest.depths_.reserve(count);
    forest.reserveFor(in.remaining(), count);
    LabelNumbering labels;
    std::vector<detail::ScannedNode> nodes;
    for (std::size_t t = 0; t < count; ++t) {
        detail::scanTreeRecord(in, true, records, nodes);
        forest.addTree(nodes, [&](std::uint32_t node, std::uint32_t entry) {
            if (node == detail::ScannedNode::kNoChild) return labels.add(std::string(), entry);
            const std::size_t at = nodes[node].leafField;
            const std::size_t length = qsm::byteorder::decode32(reinterpret_cast<const unsigned char*>(&records[at]));
            return labels.add(std::string(&records[at + 4], length), entry);
        });
    }
    labels.finish(forest);
    forest.releaseUnused();
    forest.finish();
    return forest;
}

// A node takes 16 bytes of a tree record at least (14 for its own record, 2
// for its place in the shape) and whole trees take one entry a node: reserving
// for what remains of the input spares the copies of a growing array. Trees
// with internal nodes that lack a right child take more and grow it; what was
// reserved and not used is given back at the end.
void FlatForest::reserveFor(std::size_t bytes, std::size_t trees) {
    const std::size_t entries = bytes / 16 + trees;
    if (entries < UINT32_MAX) nodes_.reserve(entries);
}

void FlatForest::releaseUnused() {
    if (nodes_.capacity() - nodes_.size() > nodes_.size() / 8) nodes_.shrink_to_fit();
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

void FlatForest::finish() {
    groupTrees();
    buildCompact();
}

void FlatForest::buildCompact() {
    compact_.assign(nodes_.size(), Compact{0.0f, 0, 0});
    compactAnswers_.assign(nodes_.size(), 0);
    compactTrees_.assign(roots_.size(), 0);
    for (std::size_t t = 0; t < roots_.size(); ++t) {
        // A tree's entries are one run, up to the next tree's root.
        const std::size_t end = t + 1 < roots_.size() ? roots_[t + 1] : nodes_.size();
        bool fits = true;
        for (std::size_t i = roots_[t]; i < end && fits; ++i)
            fits = nodes_[i].descriptorIndex <= UINT16_MAX && nodes_[i].next - i <= UINT16_MAX;
        if (!fits) continue;
        for (std::size_t i = roots_[t]; i < end; ++i) {
            const Entry& n = nodes_[i];
            compact_[i] = {n.threshold, static_cast<std::uint16_t>(n.descriptorIndex),
                           static_cast<std::uint16_t>(n.next - i)};
            compactAnswers_[i] = n.leaf;
        }
        compactTrees_[t] = 1;
    }
    // Nothing to gain from a copy no tree uses.
    if (std::find(compactTrees_.begin(), compactTrees_.end(), 1) == compactTrees_.end()) {
        std::vector<Compact>().swap(compact_);
        std::vector<std::uint32_t>().swap(compactAnswers_);
    }
}

namespace {

// Sixteen rows in flight: each step of a row is a load of its entry, a load
// of its value and a compare, independent of the other rows' steps, so the
// processor overlaps the sixteen rows' memory accesses. Sixteen positions
// stay in registers; more spill.
template <class Node>
void routeSixteen(const Node* nodes, std::uint32_t root, std::uint32_t depth, const float* rowData,
                  const std::int32_t* offsets, std::size_t rows, std::uint32_t* at) {
    constexpr std::size_t kLanes = 16;
    static_assert(FlatForest::kSubBlockRows % kLanes == 0, "a sub-block is whole sets of sixteen rows");
    for (std::size_t first = 0; first < rows; first += kLanes) {
        std::uint32_t p[kLanes];
        const float* x[kLanes];
        for (std::size_t k = 0; k < kLanes; ++k) {
            p[k] = root;
            x[k] = rowData + offsets[first + k];
        }
        for (std::uint32_t step = 0; step < depth; ++step) {
#pragma GCC unroll 16
            for (std::size_t k = 0; k < kLanes; ++k) {
                const Node& n = nodes[p[k]];
                p[k] = n.follow(p[k], x[k][n.descriptorIndex] > n.threshold);
            }
        }
        for (std::size_t k = 0; k < kLanes; ++k) at[first + k] = p[k];
    }
}

// Replaces the leaves reached by the first `rows` rows with their answers.
inline std::uint32_t answerOf(const std::uint32_t* answers, std::uint32_t leaf) { return answers[leaf]; }
template <class Entry>
std::uint32_t answerOf(const Entry* entries, std::uint32_t leaf) {
    return entries[leaf].leaf;
}
template <class Answers>
void answer(const Answers* answers, std::size_t rows, std::uint32_t* at) {
    for (std::size_t r = 0; r < rows; ++r) at[r] = answerOf(answers, at[r]);
}

}  // namespace

#ifdef QSM_FOREST_AVX2
namespace {

constexpr int kVectorRows8 = static_cast<int>(FlatForest::kSubBlockRows / 8);
constexpr int kVectorRows16 = static_cast<int>(FlatForest::kSubBlockRows / 16);

// All the vectors of eight rows of a sub-block take each step together, so
// that their gathers overlap. An entry is four 32-bit words; positions are kept
// as word indices.
// The ordered "greater than" comparison is false when either side is NaN, as
// the scalar ">" is: a NaN value goes to the first entry of the pair and a
// leaf (NaN threshold) keeps every row where it is.
__attribute__((target("avx2"))) void routeRowsAvx2(const void* entries, std::uint32_t root, std::uint32_t depth,
                                                   const float* rowData, const std::int32_t* rowOffsets,
                                                   std::uint32_t* at) {
    const float* thresholds = static_cast<const float*>(entries);
    const int* descriptors = static_cast<const int*>(entries) + 1;
    const int* nexts = static_cast<const int*>(entries) + 2;
    __m256i offsets[kVectorRows8];
    __m256i position[kVectorRows8];
    const __m256i start = _mm256_set1_epi32(static_cast<int>(root * 4));
    for (int v = 0; v < kVectorRows8; ++v) {
        offsets[v] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rowOffsets + 8 * v));
        position[v] = start;
    }
    for (std::uint32_t step = 0; step < depth; ++step) {
        for (int v = 0; v < kVectorRows8; ++v) {
            const __m256 threshold = _mm256_i32gather_ps(thresholds, position[v], 4);
            const __m256i descriptor = _mm256_i32gather_epi32(descriptors, position[v], 4);
            const __m256i next = _mm256_i32gather_epi32(nexts, position[v], 4);
            const __m256 x = _mm256_i32gather_ps(rowData, _mm256_add_epi32(offsets[v], descriptor), 4);
            const __m256i greater = _mm256_castps_si256(_mm256_cmp_ps(x, threshold, _CMP_GT_OQ));
            // The mask is -1 where the value is greater: next + 1.
            position[v] = _mm256_slli_epi32(_mm256_sub_epi32(next, greater), 2);
        }
    }
    for (int v = 0; v < kVectorRows8; ++v)
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(at + 8 * v), _mm256_srli_epi32(position[v], 2));
}

// The 512-bit gathers start from a vector GCC 12 takes for uninitialised.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

// Sixteen rows per vector over the compact entries: positions are entry
// indices, an entry two 32-bit words (threshold; descriptor index and step).
__attribute__((target("avx512f"))) void routeCompactAvx512(const void* entries, std::uint32_t root,
                                                           std::uint32_t depth, const float* rowData,
                                                           const std::int32_t* rowOffsets, std::uint32_t* at) {
    const float* thresholds = static_cast<const float*>(entries);
    const int* words = static_cast<const int*>(entries) + 1;
    const __m512i low = _mm512_set1_epi32(0xFFFF);
    const __m512i one = _mm512_set1_epi32(1);
    __m512i offsets[kVectorRows16];
    __m512i position[kVectorRows16];
    for (int v = 0; v < kVectorRows16; ++v) {
        offsets[v] = _mm512_loadu_si512(rowOffsets + 16 * v);
        position[v] = _mm512_set1_epi32(static_cast<int>(root));
    }
    for (std::uint32_t step = 0; step < depth; ++step) {
        for (int v = 0; v < kVectorRows16; ++v) {
            const __m512 threshold = _mm512_i32gather_ps(position[v], thresholds, 8);
            const __m512i word = _mm512_i32gather_epi32(position[v], words, 8);
            const __m512 x = _mm512_i32gather_ps(_mm512_add_epi32(offsets[v], _mm512_and_si512(word, low)), rowData, 4);
            const __mmask16 greater = _mm512_cmp_ps_mask(x, threshold, _CMP_GT_OQ);
            position[v] = _mm512_add_epi32(position[v], _mm512_srli_epi32(word, 16));
            position[v] = _mm512_mask_add_epi32(position[v], greater, position[v], one);
        }
    }
    for (int v = 0; v < kVectorRows16; ++v) _mm512_storeu_si512(at + 16 * v, position[v]);
}

// Sixteen rows per vector over the 16-byte entries, for trees the compact
// entries cannot hold; positions are word indices, as in routeRowsAvx2.
__attribute__((target("avx512f"))) void routeRowsAvx512(const void* entries, std::uint32_t root,
                                                        std::uint32_t depth, const float* rowData,
                                                        const std::int32_t* rowOffsets, std::uint32_t* at) {
    const float* thresholds = static_cast<const float*>(entries);
    const int* descriptors = static_cast<const int*>(entries) + 1;
    const int* nexts = static_cast<const int*>(entries) + 2;
    const __m512i one = _mm512_set1_epi32(1);
    __m512i offsets[kVectorRows16];
    __m512i position[kVectorRows16];
    for (int v = 0; v < kVectorRows16; ++v) {
        offsets[v] = _mm512_loadu_si512(rowOffsets + 16 * v);
        position[v] = _mm512_set1_epi32(static_cast<int>(root * 4));
    }
    for (std::uint32_t step = 0; step < depth; ++step) {
        for (int v = 0; v < kVectorRows16; ++v) {
            const __m512 threshold = _mm512_i32gather_ps(position[v], thresholds, 4);
            const __m512i descriptor = _mm512_i32gather_epi32(position[v], descriptors, 4);
            const __m512i next = _mm512_i32gather_epi32(position[v], nexts, 4);
            const __m512 x = _mm512_i32gather_ps(_mm512_add_epi32(offsets[v], descriptor), rowData, 4);
            const __mmask16 greater = _mm512_cmp_ps_mask(x, threshold, _CMP_GT_OQ);
            position[v] = _mm512_slli_epi32(_mm512_mask_add_epi32(next, greater, next, one), 2);
        }
    }
    for (int v = 0; v < kVectorRows16; ++v)
        _mm512_storeu_si512(at + 16 * v, _mm512_srli_epi32(position[v], 2));
}

#pragma GCC diagnostic pop

}  // namespace
#endif

void FlatForest::routePortable(const float* rowData, std::size_t stride, const std::int32_t*, std::size_t rows,
                               std::size_t tree, std::uint32_t* at) const {
    const Entry* nodes = nodes_.data();
    for (std::size_t r = 0; r < rows; ++r) at[r] = roots_[tree];
    // One level at a time over all the rows: their steps are independent, so
    // many are in flight at once. A leaf points to itself, so every row can
    // take the tree's full depth in steps.
    for (std::uint32_t step = 0; step < depths_[tree]; ++step) {
        const float* x = rowData;
        for (std::size_t r = 0; r < rows; ++r, x += stride) {
            const Entry& n = nodes[at[r]];
            at[r] = n.next + (x[n.descriptorIndex] > n.threshold);
        }
    }
    for (std::size_t r = 0; r < rows; ++r) at[r] = nodes[at[r]].leaf;
}

void FlatForest::routeInterleaved(const float* rowData, std::size_t, const std::int32_t* offsets, std::size_t rows,
                                  std::size_t tree, std::uint32_t* at) const {
    if (compactTrees_[tree]) {
        routeSixteen(compact_.data(), roots_[tree], depths_[tree], rowData, offsets, rows, at);
        answer(compactAnswers_.data(), rows, at);
    } else {
        routeSixteen(nodes_.data(), roots_[tree], depths_[tree], rowData, offsets, rows, at);
        answer(nodes_.data(), rows, at);
    }
}

void FlatForest::routeAvx2(const float* rowData, std::size_t, const std::int32_t* offsets, std::size_t rows,
                           std::size_t tree, std::uint32_t* at) const {
#ifdef QSM_FOREST_AVX2
    routeRowsAvx2(nodes_.data(), roots_[tree], depths_[tree], rowData, offsets, at);
    answer(nodes_.data(), rows, at);
#else
    (void)rowData, (void)offsets, (void)rows, (void)tree, (void)at;
#endif
}

void FlatForest::routeAvx512(const float* rowData, std::size_t, const std::int32_t* offsets, std::size_t rows,
                             std::size_t tree, std::uint32_t* at) const {
#ifdef QSM_FOREST_AVX2
    if (compactTrees_[tree]) {
        routeCompactAvx512(compact_.data(), roots_[tree], depths_[tree], rowData, offsets, at);
        answer(compactAnswers_.data(), rows, at);
    } else {
        routeRowsAvx512(nodes_.data(), roots_[tree], depths_[tree], rowData, offsets, at);
        answer(nodes_.data(), rows, at);
    }
#else
    (void)rowData, (void)offsets, (void)rows, (void)tree, (void)at;
#endif
}

bool FlatForest::offsetsFit(std::size_t stride) const {
    // Row offsets, and entry positions counted in 32-bit words, as int32.
    constexpr std::size_t kIndexLimit = std::size_t(INT32_MAX);
    if (nodes_.size() > kIndexLimit / 4 - 1) return false;
    return stride == 0 || (kSubBlockRows - 1) <= (kIndexLimit - requiredInputs_) / stride;
}

const char* FlatForest::routingName(Routing routing) {
    switch (routing) {
        case Routing::Automatic: return "automatic";
        case Routing::Portable: return "portable";
        case Routing::Interleaved: return "interleaved";
        case Routing::Avx2: return "avx2";
        case Routing::Avx512: return "avx512";
    }
    return "unknown";
}

bool FlatForest::canRun(Routing routing) {
    switch (routing) {
        case Routing::Automatic:
        case Routing::Portable:
        case Routing::Interleaved: return true;
#ifdef QSM_FOREST_AVX2
        case Routing::Avx2: return __builtin_cpu_supports("avx2");
        case Routing::Avx512: return __builtin_cpu_supports("avx512f");
#else
        case Routing::Avx2:
        case Routing::Avx512: return false;
#endif
    }
    return false;
}

namespace {

struct RoutingChoice {
    FlatForest::Routing routing;
    std::string error;  // why the forced way cannot be taken
};

RoutingChoice chooseRouting() {
    using Routing = FlatForest::Routing;
    const char* forced = std::getenv(FlatForest::kRoutingVariable);
    if (forced != nullptr && *forced != '\0') {
        for (Routing routing : FlatForest::kRoutings) {
            if (std::strcmp(forced, FlatForest::routingName(routing)) != 0) continue;
            if (!FlatForest::canRun(routing))
                return {Routing::Portable, std::string(FlatForest::kRoutingVariable) + "=" + forced +
                                               ": this processor cannot route that way"};
            return {routing, ""};
        }
        return {Routing::Portable, std::string(FlatForest::kRoutingVariable) + "=" + forced +
                                       ": not a way of routing (portable, interleaved, avx2, avx512)"};
    }
#ifdef QSM_FOREST_AVX2
    // Gathers are slow on AMD's processors (Zen 4 and 5 measured): sixteen
    // scalar rows in flight over compact entries take about half the time.
    if (__builtin_cpu_is("amd")) return {Routing::Interleaved, ""};
    // Elsewhere gathers may win or lose by model and microcode: try them.
    if (FlatForest::canRun(Routing::Avx2)) return {FlatForest::fastestInTrial(), ""};
#endif
    return {Routing::Interleaved, ""};
}

}  // namespace

FlatForest::Routing FlatForest::fastestInTrial() {
    // Complete trees of depth 10 stored level by level (the pair of entries
    // after entry i of a tree is 2i + 1), 64 of them (1.3 MB of entries, as
    // big as the second-level cache) over rows of 32 random values, routed by
    // every way in turn; the best of three rounds counts, so that a round
    // slowed by something else does not decide.
    constexpr std::uint32_t kDepth = 10, kTrees = 64, kColumns = 32;
    constexpr std::uint32_t kEntries = (2u << kDepth) - 1, kInternal = (1u << kDepth) - 1;
    constexpr std::size_t kRows = 128;
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    FlatForest forest;
    forest.nodes_.resize(std::size_t(kTrees) * kEntries);
    for (std::uint32_t t = 0; t < kTrees; ++t) {
        const std::uint32_t root = t * kEntries;
        for (std::uint32_t i = 0; i < kEntries; ++i) {
            Entry& entry = forest.nodes_[root + i];
            if (i < kInternal)
                entry = {unit(rng), static_cast<std::uint32_t>(rng() % kColumns), root + 2 * i + 1, 0};
            else
                entry = {std::numeric_limits<float>::quiet_NaN(), 0, root + i, i};
        }
        forest.roots_.push_back(root);
        forest.depths_.push_back(kDepth);
    }
    forest.requiredInputs_ = kColumns;
    forest.finish();
    std::vector<float> data(kRows * kColumns);
    for (float& v : data) v = unit(rng);
    const RowBlock block{data.data(), kRows, kColumns, kColumns};

    std::vector<Routing> ways;
    for (Routing way : kRoutings)
        if (canRun(way)) ways.push_back(way);
    std::vector<double> best(ways.size(), std::numeric_limits<double>::infinity());
    std::uint32_t sink = 0;
    for (int round = 0; round < 3; ++round)
        for (std::size_t w = 0; w < ways.size(); ++w) {
            const auto start = std::chrono::steady_clock::now();
            forest.forEachLeafInBlock(block, 0, kRows, [&](std::size_t, std::uint32_t answer) { sink += answer; },
                                      ways[w]);
            const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
            best[w] = std::min(best[w], took.count() + (sink == UINT32_MAX ? 1.0 : 0.0));
        }
    return ways[static_cast<std::size_t>(std::min_element(best.begin(), best.end()) - best.begin())];
}

FlatForest::Routing FlatForest::automaticRouting() {
    // Worked out once per process, the first time a batch is routed; a
    // function-local static is initialised once even when threads race.
    static const RoutingChoice choice = chooseRouting();
    if (!choice.error.empty()) throw std::invalid_argument(choice.error);
    return choice.routing;
}

FlatForest::RouteTree FlatForest::routeFor(Routing routing, std::size_t stride) const {
    if (routing == Routing::Automatic) routing = automaticRouting();
    if (routing == Routing::Portable || !canRun(routing) || !offsetsFit(stride)) return &FlatForest::routePortable;
    switch (routing) {
        case Routing::Interleaved: return &FlatForest::routeInterleaved;
        case Routing::Avx2: return &FlatForest::routeAvx2;
        case Routing::Avx512: return &FlatForest::routeAvx512;
        default: return &FlatForest::routePortable;
    }
}

void FlatForest::checkInputs(std::size_t count) const {
    if (count < requiredInputs_)
        throw std::invalid_argument("Forest tests descriptor " + std::to_string(requiredInputs_ - 1) +
                                    "; the input has " + std::to_string(count) + " values");
}

}  // namespace Classifiers
