/*
 * Builds, evaluates, copies, renders and serializes a binary decision tree whose nodes own their
 * two children through raw pointers and keep a parent back-pointer. A value above an inner node's
 * threshold goes to greaterChild, any other value, NaN included, to lessEqualChild; leaves carry
 * the result and scores. Destruction, comparison, copying, rendering and serialization all walk
 * iteratively, with an explicit stack or pointer rotation, so tree depth never grows the call
 * stack. Records are written in pre-order with the greater child first, and readTree rebuilds in
 * that order. Reads build a separate tree and hand it over through adopt only when complete.
 */
#include "models/decision_tree/DecisionTree.h"

#include <sstream>
#include <stdexcept>

#include "encoding/Reader.h"
#include "encoding/Writer.h"
#include "models/decision_tree/TreeText.h"

using qsm::Reader;
using qsm::Writer;

namespace {

// Smallest node record: a file record before version 5 with no scores.
const std::size_t MIN_RECORD_SIZE = 25;

}  // namespace

// Frees only the subtree; this destructor does not touch the parent's pointer to this node.
DecisionTree::~DecisionTree() { destroyChildren(); }

// Destructors run this, so it must not allocate (a failed allocation in a
// destructor ends the program). The subtrees are rotated into one chain of
// less-or-equal links as they are freed: each rotation moves a greater child
// up, each step down the chain frees a node with no greater child. Every node
// is rotated and freed once, without recursion or a stack.
void DecisionTree::destroyChildren() {
    // Example: children G and L, G with children GG and GL. The chain starts at G, L is hung below
    // GL, and the loop rotates GG above G, then frees GG, G, GL and L in that order.
    DecisionTree* chain = greaterChild;
    if (chain) {
        chain->parent = nullptr;
        // Hang the other subtree below the chain's first node, where the walk
        // reaches it.
        DecisionTree* last = chain;
        while (last->lessEqualChild) last = last->lessEqualChild;
        last->lessEqualChild = lessEqualChild;
    } else {
        chain = lessEqualChild;
    }
    // Cleared here because adopt, setChildren and growChildren call this on a node that lives on
    // and must not keep pointers to freed children.
    greaterChild = lessEqualChild = nullptr;
    while (chain) {
        // A greater child is rotated above the current node: the node keeps that child's
        // less-or-equal subtree as its greater link, so no node is lost.
        if (DecisionTree* up = chain->greaterChild) {
            chain->greaterChild = up->lessEqualChild;
            up->lessEqualChild = chain;
            chain = up;
        } else {
            DecisionTree* next = chain->lessEqualChild;
            // The link is cleared before delete, so the deleted node's destructor finds no
            // children and its own destroyChildren does nothing.
            chain->lessEqualChild = nullptr;
            delete chain;
            chain = next;
        }
    }
}

// Everything but the child links and the parent pointer; clone and adopt wire those separately.
void DecisionTree::copyFields(const DecisionTree& other) {
    descriptorIndex = other.descriptorIndex;
    threshold = other.threshold;
    result = other.result;
    probabilities = other.probabilities;
    extraValue1 = other.extraValue1;
    extraValue2 = other.extraValue2;
    id = other.id;
    trainingCounts = other.trainingCounts;
    validationCounts = other.validationCounts;
    testCounts = other.testCounts;
}

// source is left with no children, so its destructor frees only itself, while this node keeps its
// own parent. The old children are freed first, so source must not lie inside this node's subtree.
void DecisionTree::adopt(DecisionTree& source) {
    destroyChildren();
    copyFields(source);
    greaterChild = source.greaterChild;
    lessEqualChild = source.lessEqualChild;
    source.greaterChild = source.lessEqualChild = nullptr;
    if (greaterChild) greaterChild->parent = this;
    if (lessEqualChild) lessEqualChild->parent = this;
}

void DecisionTree::setChildren(DecisionTree* greater, DecisionTree* lessEqual) {
    // Every check runs before destroyChildren, so a refused call leaves the node and its old
    // children untouched.
    if ((greater == nullptr) != (lessEqual == nullptr))
        throw std::invalid_argument("A tree node needs both children or none");
    if (greater != nullptr) {
        if (greater == lessEqual) throw std::invalid_argument("A tree node cannot hold the same child twice");
        if (greater->parent != nullptr || lessEqual->parent != nullptr)
            throw std::invalid_argument("A tree node cannot take a child that belongs to another node");
        // The children already have no parent, so the only ancestors they could be are this node
        // or its root; the walk refuses both, since either would make a cycle.
        for (const DecisionTree* up = this; up != nullptr; up = up->parent)
            if (up == greater || up == lessEqual)
                throw std::invalid_argument("A tree node cannot take itself or an ancestor as a child");
    }
    destroyChildren();
    greaterChild = greater;
    lessEqualChild = lessEqual;
    if (greaterChild) greaterChild->parent = this;
    if (lessEqualChild) lessEqualChild->parent = this;
}

void DecisionTree::growChildren() {
    // Both nodes are allocated before the old children are freed, so a failed allocation leaves
    // the node as it was and leaks nothing.
    std::unique_ptr<DecisionTree> greater(new DecisionTree), lessEqual(new DecisionTree);
    destroyChildren();
    greaterChild = greater.release();
    lessEqualChild = lessEqual.release();
    greaterChild->parent = this;
    lessEqualChild->parent = this;
}

// A single step down the tree; findLeaf repeats it until it reaches a leaf, and any
// std::out_of_range it throws passes on to the caller.
DecisionTree* DecisionTree::test(const std::vector<float>& values) const {
    if (isLeaf()) throw std::logic_error("Attempting to test leaf of a tree");
    if (descriptorIndex >= values.size())
        throw std::out_of_range("Tree node tests input " + std::to_string(descriptorIndex) + ", but only " +
                                std::to_string(values.size()) + " values were given");
    // NaN compares false, so it takes the less-or-equal branch.
    return values[descriptorIndex] > threshold ? greaterChild : lessEqualChild;
}

const DecisionTree* DecisionTree::findLeaf(const std::vector<float>& values) const {
    const DecisionTree* node = this;
    while (!node->isLeaf()) node = node->test(values);
    return node;
}

// Pre-order successor, greater subtree first, which is the order writeRecords uses. Example: root
// R with leaves G (greater) and L: R.next() is G, G.next() is L, and L.next() climbs to R, which
// has no parent, and returns nullptr.
DecisionTree* DecisionTree::next() const {
    if (!isLeaf()) return greaterChild;
    // After a subtree ends, the walk goes on with the less-or-equal subtree of
    // the nearest ancestor whose greater subtree it was.
    const DecisionTree* node = this;
    while (node->parent != nullptr) {
        if (node == node->parent->greaterChild) return node->parent->lessEqualChild;
        node = node->parent;
    }
    return nullptr;
}

bool DecisionTree::operator==(const DecisionTree& other) const {
    // Pairs of nodes at the same place in both trees are compared from a stack. result, scores and
    // id are compared on every node, the index and threshold only on inner nodes; extra values and
    // counts are never compared. A NaN threshold compares unequal even to itself.
    std::vector<std::pair<const DecisionTree*, const DecisionTree*>> pending{{this, &other}};
    while (!pending.empty()) {
        const DecisionTree* a = pending.back().first;
        const DecisionTree* b = pending.back().second;
        pending.pop_back();
        if (a->result != b->result || a->probabilities != b->probabilities || a->id != b->id) return false;
        if (a->isLeaf() != b->isLeaf()) return false;
        if (a->isLeaf()) continue;
        if (a->descriptorIndex != b->descriptorIndex || a->threshold != b->threshold) return false;
        pending.emplace_back(a->lessEqualChild, b->lessEqualChild);
        pending.emplace_back(a->greaterChild, b->greaterChild);
    }
    return true;
}

// If an allocation fails partway, root owns every node grown so far through the child links, so
// its destructor frees the partial copy.
std::unique_ptr<DecisionTree> DecisionTree::clone() const {
    std::unique_ptr<DecisionTree> root(new DecisionTree);
    std::vector<std::pair<const DecisionTree*, DecisionTree*>> pending{{this, root.get()}};
    while (!pending.empty()) {
        const DecisionTree* from = pending.back().first;
        DecisionTree* to = pending.back().second;
        pending.pop_back();
        to->copyFields(*from);
        if (from->isLeaf()) continue;
        to->growChildren();
        pending.emplace_back(from->lessEqualChild, to->lessEqualChild);
        pending.emplace_back(from->greaterChild, to->greaterChild);
    }
    return root;
}

// Rendering. A child's text is its parent's with every line break followed by
// four more spaces (text) or four more "&nbsp;" (HTML), so a node at depth k
// has each line break of its own pieces, names and categories included,
// followed by 4k of them. The walk emits each piece once with that shift.
std::string DecisionTree::render(const std::vector<std::string>& names, const std::vector<std::string>& categories,
                                 bool html) const {
    const std::string lineBreak = html ? "<br>" : "\n";
    const std::string shift = html ? "&nbsp;&nbsp;&nbsp;&nbsp;" : "    ";
    std::string out;
    // Copies a piece and adds depth shifts after each line break. Example: "a\nb" at depth 2 in
    // text mode gives "a\n" followed by eight spaces and then "b".
    auto emit = [&](const std::string& piece, std::size_t depth) {
        std::size_t from = 0;
        for (std::size_t at; (at = piece.find(lineBreak, from)) != std::string::npos; from = at) {
            at += lineBreak.size();
            out.append(piece, from, at - from);
            for (std::size_t k = 0; k < depth; ++k) out += shift;
        }
        out.append(piece, from, std::string::npos);
    };

    struct Step {
        const DecisionTree* node;
        std::size_t depth;
        int phase;  // 0: greater branch, 1: less-or-equal branch, 2: closing line break (HTML)
    };
    std::vector<Step> pending{{this, 0, 0}};
    while (!pending.empty()) {
        const Step step = pending.back();
        pending.pop_back();
        const DecisionTree& node = *step.node;
        std::ostringstream s;
        if (node.isLeaf()) {
            s << "Result: " << treetext::nameAt(categories, node.result) << (html ? " " : "")
              << treetext::countsText(node.trainingCounts, node.validationCounts, node.testCounts) << " Leaf "
              << node.id;
            emit(s.str(), step.depth);
            continue;
        }
        const std::string name = treetext::nameAt(names, node.descriptorIndex);
        if (step.phase == 0) {
            // In text mode each inner node starts on a new line; in HTML mode a closing line break
            // after the less-or-equal subtree takes its place.
            if (!html) s << "\n";
            s << name << (html ? " &gt; " : " > ") << node.threshold << lineBreak << "   --> ";
            emit(s.str(), step.depth);
            // The stack is last-in first-out, so the greater subtree is emitted in full before
            // this node's less-or-equal phase runs.
            pending.push_back({&node, step.depth, 1});
            pending.push_back({node.greaterChild, step.depth + 1, 0});
        } else if (step.phase == 1) {
            s << lineBreak << name << (html ? " &lt;= " : " <= ") << node.threshold << lineBreak << "    --> ";
            emit(s.str(), step.depth);
            // The closing phase is pushed before the less-or-equal child, so it runs after that
            // whole subtree has been emitted.
            if (html) pending.push_back({&node, step.depth, 2});
            pending.push_back({node.lessEqualChild, step.depth + 1, 0});
        } else {
            emit(lineBreak, step.depth);
        }
    }
    return out;
}

std::string DecisionTree::toString(const std::vector<std::string>& names,
                                   const std::vector<std::string>& categories) const {
    return render(names, categories, false);
}

std::string DecisionTree::toHTML(const std::vector<std::string>& names,
                                 const std::vector<std::string>& categories) const {
    return render(names, categories, true);
}

// Field order must stay in step with readRecord. The result, index and threshold are written for
// every node, leaf or not, so each record has one layout.
void DecisionTree::writeRecord(Writer& out) const {
    out.putFlag(isLeaf());
    out.putUInt32(result);
    out.putUInt32(descriptorIndex);
    out.putFloat(threshold);
    out.putUInt32(static_cast<std::uint32_t>(probabilities.size()));
    out.putFloats(probabilities.data(), probabilities.size());
    out.putUInt32(extraValue1);
    out.putUInt32(extraValue2);
    out.putInt32(id);
    out.putUInt32(trainingCounts.first);
    out.putUInt32(trainingCounts.second);
    out.putUInt32(validationCounts.first);
    out.putUInt32(validationCounts.second);
    out.putUInt32(testCounts.first);
    out.putUInt32(testCounts.second);
}

void DecisionTree::readRecord(Reader& in, bool withStatistics, bool& leaf) {
    leaf = in.getFlag();
    result = in.getUInt32();
    descriptorIndex = in.getUInt32();
    threshold = in.getFloat();
    in.appendFloats(probabilities, in.checkCount(in.getUInt32(), sizeof(float)));
    extraValue1 = in.getUInt32();
    extraValue2 = in.getUInt32();
    // Files before version 5 end the record here.
    if (withStatistics) {
        id = in.getInt32();
        trainingCounts.first = in.getUInt32();
        trainingCounts.second = in.getUInt32();
        validationCounts.first = in.getUInt32();
        validationCounts.second = in.getUInt32();
        testCounts.first = in.getUInt32();
        testCounts.second = in.getUInt32();
    }
}

// The less-or-equal child is pushed first so the greater child is written first, the same order in
// which readTree pops the children it has grown.
void DecisionTree::writeRecords(Writer& out) const {
    std::vector<const DecisionTree*> pending{this};
    while (!pending.empty()) {
        const DecisionTree* node = pending.back();
        pending.pop_back();
        node->writeRecord(out);
        if (node->isLeaf()) continue;
        pending.push_back(node->lessEqualChild);
        pending.push_back(node->greaterChild);
    }
}

// root owns every node grown so far, so when a read throws, the partial tree is freed and the
// caller's tree is not touched.
std::unique_ptr<DecisionTree> DecisionTree::readTree(Reader& in, bool withStatistics) {
    std::unique_ptr<DecisionTree> root(new DecisionTree);
    std::vector<DecisionTree*> pending{root.get()};
    while (!pending.empty()) {
        DecisionTree* node = pending.back();
        pending.pop_back();
        bool leaf = true;
        node->readRecord(in, withStatistics, leaf);
        if (leaf) continue;
        // Each pending node still needs a record of its own: refuse before
        // allocating nodes that the remaining data cannot describe.
        if ((pending.size() + 2) > in.remaining() / MIN_RECORD_SIZE) in.truncated();
        node->growChildren();
        pending.push_back(node->lessEqualChild);
        pending.push_back(node->greaterChild);
    }
    return root;
}

int DecisionTree::writeToStream(char* buffer) const {
    if (buffer == nullptr) return 0;
    getSize();  // refuses a tree an int cannot count before writing
    Writer out = Writer::toBuffer(buffer);
    writeRecords(out);
    return static_cast<int>(out.bytesWritten());
}

int DecisionTree::getSize() const {
    Writer out = Writer::counter();
    writeRecords(out);
    return qsm::sizeAsInt(out.bytesWritten(), "Decision tree records");
}

int DecisionTree::readFromStream(const char* buffer, int length) {
    if (buffer == nullptr) return 0;
    // A length of zero or less gives a reader with no bytes available to the records.
    Reader in = Reader::fromBuffer(buffer, length > 0 ? static_cast<std::size_t>(length) : 0);
    std::unique_ptr<DecisionTree> read = readTree(in, true);
    // adopt runs only after readTree has read the whole tree, so this node is left unchanged when
    // reading throws.
    adopt(*read);
    return static_cast<int>(in.consumed());
}

void DecisionTree::writeToFile(std::FILE* file) const {
    if (file == nullptr) return;
    Writer out = Writer::toFile(file);
    writeRecords(out);
}

// Only files of version 5 and later carry each node's id and count pairs.
void DecisionTree::readFromFile(std::FILE* file, int version) {
    Reader in = Reader::fromFile(file);
    std::unique_ptr<DecisionTree> read = readTree(in, version >= 5);
    adopt(*read);
}
