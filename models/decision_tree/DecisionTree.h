#ifndef QSM_MODELS_DECISION_TREE_DECISIONTREE_H
#define QSM_MODELS_DECISION_TREE_DECISIONTREE_H

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace qsm {
class Reader;
class Writer;
}  // namespace qsm

// One node of a binary decision tree; a tree is held by its root.
//
// An internal node sends a value vector to `greaterChild` when
// values[descriptorIndex] > threshold and to `lessEqualChild` otherwise (NaN
// included). A leaf carries `result` (a category of the decision tree model, a
// sub-model of the decision-tree/PLS model) and one score per category.
//
// Ownership: a node owns its two children (raw pointers, as the public
// interface hands them out) and destroys them with itself; `parent` does not
// own. Every walk over a tree (destruction, copying, comparison, rendering,
// records) keeps its own stack instead of recursing, so a tree of any depth,
// whether read from a damaged file or built by a caller, cannot overflow the
// call stack, and read-only walks may run side by side.
class DecisionTree {
public:
    using Counts = std::pair<std::uint32_t, std::uint32_t>;

    // An empty leaf: every number zero, no scores, no links.
    DecisionTree() = default;
    DecisionTree(const DecisionTree&) = delete;
    DecisionTree& operator=(const DecisionTree&) = delete;
    virtual ~DecisionTree();

    // The subtree rendered as text: a leaf is "Result: category(Trn: a/b
    // Val:c/d Test:e/f) Leaf id"; an internal node shows the greater branch
    // ("name > threshold", then "   --> " and the child) and the less-or-equal
    // branch ("name <= threshold", then "    --> " and the child), each line of
    // a child's text shifted right by four spaces. Indices with no name or
    // category show as "[index]".
    virtual std::string toString(const std::vector<std::string>& names,
                                 const std::vector<std::string>& categories) const;
    // The same as HTML: "&gt;", "&lt;=", "<br>" for line breaks, and a child's
    // lines shifted by four "&nbsp;" after each "<br>".
    virtual std::string toHTML(const std::vector<std::string>& names,
                               const std::vector<std::string>& categories) const;

    bool isLeaf() const { return greaterChild == nullptr && lessEqualChild == nullptr; }
    // The child to descend into. Throws std::logic_error "Attempting to test
    // leaf of a tree" on a leaf, and std::out_of_range when descriptorIndex is
    // past the end of `values`.
    DecisionTree* test(const std::vector<float>& values) const;
    // The leaf reached from this node by repeated test().
    const DecisionTree* findLeaf(const std::vector<float>& values) const;
    // The node after this one in pre-order (the node, its greater subtree, its
    // less-or-equal subtree), or null after the last node of the whole tree.
    // Found from the links alone, so a walk changes nothing in the nodes.
    DecisionTree* next() const;

    // Compares result, scores and id, and for an internal node also
    // descriptorIndex, threshold and both subtrees. An internal node never
    // equals a leaf. Counts, extra values and parents are not compared.
    bool operator==(const DecisionTree& other) const;
    bool operator!=(const DecisionTree& other) const { return !(*this == other); }

    // An independent copy of the subtree (its root has no parent).
    std::unique_ptr<DecisionTree> clone() const;

    // Stream form of the subtree: node records in pre-order. The reader reads at
    // most `length` bytes, replaces this node's fields and subtree with what it
    // read (the parent stays), and throws std::logic_error on truncated or
    // corrupt data, leaving the node unchanged.
    int writeToStream(char* buffer) const;
    int getSize() const;
    int readFromStream(const char* buffer, int length);
    // File form, at the current position. Files of format version 4 and older
    // have no id and counts in their records: they stay 0.
    void writeToFile(std::FILE* file) const;
    void readFromFile(std::FILE* file, int version);

    // Node record: leaf flag (1 byte), result, descriptor index, threshold,
    // score count n, n scores, extra value 1, extra value 2, then (unless
    // `withStatistics` is false, as in files before version 5) id and the
    // training, validation and test count pairs; 53 + 4n bytes in full. The
    // records of a tree follow each other in pre-order.
    void writeRecords(qsm::Writer& out) const;
    // Reads a whole tree. Records are read one after another with an explicit
    // list of pending nodes, each record taking at least 25 bytes, so neither
    // the depth nor the number of nodes can outgrow the data.
    static std::unique_ptr<DecisionTree> readTree(qsm::Reader& in, bool withStatistics);

    unsigned getDescriptorIndex() const { return descriptorIndex; }
    void setDescriptorIndex(unsigned index) { descriptorIndex = index; }
    float getThreshold() const { return threshold; }
    void setThreshold(float value) { threshold = value; }
    unsigned getResult() const { return result; }
    void setResult(unsigned value) { result = value; }
    const std::vector<float>& getProbabilities() const { return probabilities; }
    void setProbabilities(std::vector<float> values) { probabilities = std::move(values); }
    DecisionTree* getParent() const { return parent; }
    DecisionTree* getGreaterChild() const { return greaterChild; }
    DecisionTree* getLessEqualChild() const { return lessEqualChild; }
    // Makes this node internal with the two given roots (both non-null) or a
    // leaf (both null). The node takes ownership of the children, links their
    // parent, and destroys the children it held before. Children that already
    // have a parent, the same node twice, or this node or one of its ancestors
    // are refused with std::invalid_argument; the caller then keeps them.
    void setChildren(DecisionTree* greater, DecisionTree* lessEqual);
    std::uint32_t getExtraValue1() const { return extraValue1; }
    void setExtraValue1(std::uint32_t value) { extraValue1 = value; }
    std::uint32_t getExtraValue2() const { return extraValue2; }
    void setExtraValue2(std::uint32_t value) { extraValue2 = value; }
    int getID() const { return id; }
    void setID(int value) { id = value; }
    const Counts& getTrainingCounts() const { return trainingCounts; }
    void setTrainingCounts(const Counts& value) { trainingCounts = value; }
    const Counts& getValidationCounts() const { return validationCounts; }
    void setValidationCounts(const Counts& value) { validationCounts = value; }
    const Counts& getTestCounts() const { return testCounts; }
    void setTestCounts(const Counts& value) { testCounts = value; }

private:
    void writeRecord(qsm::Writer& out) const;
    void readRecord(qsm::Reader& in, bool withStatistics, bool& leaf);
    // Copies every field but the links.
    void copyFields(const DecisionTree& other);
    // Gives this node two new empty leaves as children (for readers and copies,
    // which build trees top-down and need none of setChildren's checks).
    void growChildren();
    // Destroys both subtrees without recursion and makes this node a leaf.
    void destroyChildren();
    // Replaces this node's fields and subtree by those of `source`, which is
    // left an empty leaf.
    void adopt(DecisionTree& source);
    std::string render(const std::vector<std::string>& names, const std::vector<std::string>& categories,
                       bool html) const;

    std::uint32_t descriptorIndex = 0;
    float threshold = 0.0f;
    std::uint32_t result = 0;
    std::vector<float> probabilities;
    DecisionTree* parent = nullptr;
    DecisionTree* greaterChild = nullptr;
    DecisionTree* lessEqualChild = nullptr;
    std::uint32_t extraValue1 = 0;
    std::uint32_t extraValue2 = 0;
    std::int32_t id = 0;
    Counts trainingCounts{0, 0};
    Counts validationCounts{0, 0};
    Counts testCounts{0, 0};
};

#endif  // QSM_MODELS_DECISION_TREE_DECISIONTREE_H
