/*
 * Checks the binary decision tree node. It covers routing an input vector from the root to a leaf,
 * the pre-order walk through next(), text and HTML rendering, equality, cloning, child replacement
 * and the binary record format. Helpers build trees bottom-up with new and hand children to
 * setChildren; the parent then owns them, and the root's unique_ptr frees the whole tree. Each
 * node writes a flag byte (1 for a leaf, 0 for an internal node) and its fields, and an internal
 * node's record is followed by its greater subtree and then its less-or-equal one. Very deep
 * chains check that reading, comparing, cloning and destroying do not exhaust the stack, and that
 * destruction never allocates.
 */
#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "models/decision_tree/DecisionTree.h"
#include "support/Corruption.h"
#include "support/FailingAllocation.h"
#include "support/TestFiles.h"

using namespace testing_support;

namespace {

// Only inputs 0 and 1 have names; higher indices render in brackets.
const std::vector<std::string> kNames = {"MW", "logP"};
const std::vector<std::string> kCategories = {"inactive", "active"};

// The counts and extra values derive from the ID, so every leaf writes distinct bytes; leaf 2 gets
// training 12/1, validation 5/2 and extra values 0xA2 and 0xB2.
DecisionTree* leaf(unsigned result, int id, std::vector<float> scores) {
    DecisionTree* node = new DecisionTree;
    node->setResult(result);
    node->setID(id);
    node->setProbabilities(std::move(scores));
    node->setTrainingCounts({10u + id, 1});
    node->setValidationCounts({5, static_cast<unsigned>(id)});
    node->setTestCounts({3, 0});
    node->setExtraValue1(0xA0 + id);
    node->setExtraValue2(0xB0 + id);
    return node;
}

// The node tests input `index`: values above `threshold` go to `greater`, all others to
// `lessEqual`. setChildren takes ownership of both children.
DecisionTree* split(unsigned index, float threshold, DecisionTree* greater, DecisionTree* lessEqual) {
    DecisionTree* node = new DecisionTree;
    node->setDescriptorIndex(index);
    node->setThreshold(threshold);
    node->setExtraValue1(7);
    node->setChildren(greater, lessEqual);
    return node;
}

// MW > 300 ? (logP > 2.5 ? leaf 1 "active" : leaf 2 "inactive") : leaf 3 "inactive"
std::unique_ptr<DecisionTree> depthTwoTree() {
    return std::unique_ptr<DecisionTree>(split(0, 300.0f,
                                               split(1, 2.5f, leaf(1, 1, {0.1f, 0.9f}), leaf(0, 2, {0.7f, 0.3f})),
                                               leaf(0, 3, {0.95f, 0.05f})));
}

std::string streamBytes(const DecisionTree& tree) {
    // As with rules, getSize() and the byte count that writeToStream returns must agree.
    std::string buffer(tree.getSize(), '\0');
    EXPECT_EQ(tree.writeToStream(&buffer[0]), static_cast<int>(buffer.size()));
    return buffer;
}

// The rendering as defined node by node: each child's text with every line
// break followed by four more spaces / "&nbsp;".
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    // The search resumes past each inserted text, so a replacement that itself contains `from` (as
    // "\n    " contains "\n") is not matched again.
    for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
        text.replace(at, from.size(), to);
    return text;
}

// An independent model of toString/toHTML. A leaf shows its result, counts and ID; an internal
// node shows both tests with each child's text shifted four columns, so every level of depth adds
// four more spaces after each line break.
std::string referenceText(const DecisionTree& n, const std::vector<std::string>& names,
                          const std::vector<std::string>& categories, bool html) {
    const std::string counts = "(Trn: " + std::to_string(n.getTrainingCounts().first) + "/" +
                               std::to_string(n.getTrainingCounts().second) + " Val:" +
                               std::to_string(n.getValidationCounts().first) + "/" +
                               std::to_string(n.getValidationCounts().second) + " Test:" +
                               std::to_string(n.getTestCounts().first) + "/" +
                               std::to_string(n.getTestCounts().second) + ")";
    // HTML puts a space between the category and the counts; plain text does not.
    if (n.isLeaf())
        return "Result: " + categories[n.getResult()] + (html ? " " : "") + counts + " Leaf " +
               std::to_string(n.getID());
    std::ostringstream t;
    t << n.getThreshold();
    const std::string name = names[n.getDescriptorIndex()];
    const std::string g = referenceText(*n.getGreaterChild(), names, categories, html);
    const std::string l = referenceText(*n.getLessEqualChild(), names, categories, html);
    // Plain text opens with a line break; the greater arrow has three leading spaces and the
    // less-or-equal arrow has four.
    if (!html)
        return "\n" + name + " > " + t.str() + "\n   --> " + replaced(g, "\n", "\n    ") + "\n" + name + " <= " +
               t.str() + "\n    --> " + replaced(l, "\n", "\n    ");
    const std::string nbsp = "<br>&nbsp;&nbsp;&nbsp;&nbsp;";
    // HTML has no leading break but does have a trailing <br>, and it shifts children by four
    // &nbsp; instead of spaces.
    return name + " &gt; " + t.str() + "<br>   --> " + replaced(g, "<br>", nbsp) + "<br>" + name + " &lt;= " +
           t.str() + "<br>    --> " + replaced(l, "<br>", nbsp) + "<br>";
}

// A chain of `depth` internal nodes, each with a leaf as less-or-equal child;
// built bottom-up so that no step walks the ancestors.
std::unique_ptr<DecisionTree> chain(std::size_t depth) {
    // Bottom-up: the previous node becomes the greater child, so for any value above every
    // threshold i (such as 1e9), routing runs down to this result-1 leaf.
    DecisionTree* node = leaf(1, 0, {});
    for (std::size_t i = 0; i < depth; ++i) node = split(0, static_cast<float>(i), node, leaf(0, 0, {}));
    return std::unique_ptr<DecisionTree>(node);
}

// A complete tree of `levels` levels below the root.
DecisionTree* complete(unsigned levels) {
    // Zero levels is a single leaf; n levels give 2^(n+1) - 1 nodes, which is 8191 for n = 12.
    if (levels == 0) return leaf(0, 0, {0.5f});
    return split(0, static_cast<float>(levels), complete(levels - 1), complete(levels - 1));
}

// A chain down the less-or-equal side, each greater child a leaf.
std::unique_ptr<DecisionTree> lessEqualChain(std::size_t depth) {
    DecisionTree* node = leaf(1, 0, {});
    // Mirror of chain: the previous node becomes the less-or-equal child, so destruction is
    // checked along both descent directions.
    for (std::size_t i = 0; i < depth; ++i) node = split(0, static_cast<float>(i), leaf(0, 0, {}), node);
    return std::unique_ptr<DecisionTree>(node);
}

}  // namespace

TEST(DecisionTree, DefaultNodeIsAnEmptyLeaf) {
    DecisionTree node;
    EXPECT_TRUE(node.isLeaf());
    EXPECT_EQ(node.getParent(), nullptr);
    EXPECT_EQ(node.getResult(), 0u);
    EXPECT_TRUE(node.getProbabilities().empty());
    // 53 bytes is a record with no scores: the flag byte, then result, descriptor index,
    // threshold, score count, two extra values, ID and six counts at four bytes each.
    EXPECT_EQ(node.getSize(), 53);
    // test() takes one step from an internal node, so on a leaf it throws.
    EXPECT_THROW(node.test({1.0f}), std::logic_error);
    try {
        node.test({1.0f});
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "Attempting to test leaf of a tree");
    }
    // findLeaf on a leaf returns the leaf itself without reading any values.
    EXPECT_EQ(node.findLeaf({}), &node);
    EXPECT_EQ(node.toString(kNames, kCategories), "Result: inactive(Trn: 0/0 Val:0/0 Test:0/0) Leaf 0");
}

TEST(DecisionTree, Routing) {
    const auto tree = depthTwoTree();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        std::vector<float> values;
        int leafId;
    } cases[] = {
        {{301.0f, 3.0f}, 1}, {{301.0f, 2.5f}, 2}, {{300.0f, 9.0f}, 3},  // equal goes less-or-equal
        {{nan, 9.0f}, 3},    {{301.0f, nan}, 2},
    };
    // Only a value strictly above the threshold goes to the greater side; equal or NaN values go
    // less-or-equal, so {301, NaN} reaches leaf 2.
    for (const Case& c : cases) EXPECT_EQ(tree->findLeaf(c.values)->getID(), c.leafId);
    // test() moves one level only: from the root with an MW of 301 it returns the inner node, not
    // a leaf.
    EXPECT_EQ(tree->test({301.0f, 0.0f}), tree->getGreaterChild());
    // An index past the values is a clear error, not a read past the vector.
    EXPECT_THROW(tree->findLeaf({301.0f}), std::out_of_range);
}

TEST(DecisionTree, PreOrderWalkFromTheLinks) {
    const auto tree = depthTwoTree();
    std::vector<const DecisionTree*> order;
    // next() yields nodes in pre-order, greater subtree before less-or-equal, and returns nullptr
    // after the last one.
    for (const DecisionTree* n = tree.get(); n != nullptr; n = n->next()) order.push_back(n);
    const DecisionTree* inner = tree->getGreaterChild();
    EXPECT_EQ(order, (std::vector<const DecisionTree*>{tree.get(), inner, inner->getGreaterChild(),
                                                        inner->getLessEqualChild(), tree->getLessEqualChild()}));
    // Walking twice gives the same order: the walk leaves nothing behind.
    std::size_t count = 0;
    for (const DecisionTree* n = tree.get(); n != nullptr; n = n->next()) ++count;
    EXPECT_EQ(count, 5u);
    DecisionTree single;
    // A lone node has no successor.
    EXPECT_EQ(single.next(), nullptr);
}

TEST(DecisionTree, RenderingIndentsChildren) {
    const auto tree = depthTwoTree();
    const std::string l1 = "Result: active(Trn: 11/1 Val:5/1 Test:3/0) Leaf 1";
    const std::string l2 = "Result: inactive(Trn: 12/1 Val:5/2 Test:3/0) Leaf 2";
    const std::string l3 = "Result: inactive(Trn: 13/1 Val:5/3 Test:3/0) Leaf 3";
    // Leaf 1 shows 11/1 and 5/1 from leaf(). Each nested line gains four spaces after its break,
    // so the inner greater arrow has seven leading spaces.
    EXPECT_EQ(tree->toString(kNames, kCategories), "\nMW > 300\n   --> \n    logP > 2.5\n       --> " + l1 +
                                                        "\n    logP <= 2.5\n        --> " + l2 +
                                                        "\nMW <= 300\n    --> " + l3);
    const std::string n4 = "&nbsp;&nbsp;&nbsp;&nbsp;";
    // In HTML the leaf text gains a space before "(Trn".
    auto html = [](std::string leafText) { return leafText.replace(leafText.find("(Trn"), 0, " "); };
    // The inner node's trailing <br> is shifted too, so the root's second test follows four &nbsp;
    // and then <br>.
    EXPECT_EQ(tree->toHTML(kNames, kCategories),
              "MW &gt; 300<br>   --> logP &gt; 2.5<br>" + n4 + "   --> " + html(l1) + "<br>" + n4 +
                  "logP &lt;= 2.5<br>" + n4 + "    --> " + html(l2) + "<br>" + n4 + "<br>MW &lt;= 300<br>    --> " +
                  html(l3) + "<br>");
}

TEST(DecisionTree, RenderingMatchesTheNodeByNodeDefinitionOnDeeperTrees) {
    // Three levels, with a name holding a line break and a category holding
    // "<br>": those are shifted like every other line break.
    std::unique_ptr<DecisionTree> tree(split(
        0, 1.5f, split(1, -2.0f, split(0, 3.0f, leaf(1, 1, {}), leaf(0, 2, {})), leaf(1, 3, {})),
        split(1, 0.25f, leaf(0, 4, {}), split(0, 1e-7f, leaf(1, 5, {}), leaf(0, 6, {})))));
    // Plain text shifts only "\n" and HTML shifts only "<br>", so the other kind of break in a
    // name or category passes through as is. Leaf 5 sits at depth three, so its "\n" is followed
    // by twelve spaces.
    const std::vector<std::string> names = {"a\nb", "c<br>d"};
    const std::vector<std::string> categories = {"x<br>y", "z\nw"};
    for (bool html : {false, true}) {
        EXPECT_EQ(html ? tree->toHTML(kNames, kCategories) : tree->toString(kNames, kCategories),
                  referenceText(*tree, kNames, kCategories, html));
        EXPECT_EQ(html ? tree->toHTML(names, categories) : tree->toString(names, categories),
                  referenceText(*tree, names, categories, html));
    }
    // Leaf 5 sits at depth 3: its category's line break is followed by twelve spaces.
    EXPECT_NE(tree->toString(names, categories).find("Result: z\n            w(Trn"), std::string::npos);
}

TEST(DecisionTree, MissingNamesAndCategoriesShowTheirIndex) {
    std::unique_ptr<DecisionTree> tree(split(4, 1.0f, leaf(7, 1, {}), leaf(0, 2, {})));
    // There is one name and one category, so descriptor 4 and result 7 both fall past them and
    // render in brackets.
    const std::string text = tree->toString({"only"}, {"c0"});
    EXPECT_NE(text.find("[4] > 1"), std::string::npos);
    EXPECT_NE(text.find("Result: [7](Trn"), std::string::npos);
}

TEST(DecisionTree, Equality) {
    const auto tree = depthTwoTree();
    const auto same = depthTwoTree();
    same->setTrainingCounts({99, 99});  // counts, extra values and parents are not compared
    same->getLessEqualChild()->setExtraValue2(1);
    EXPECT_EQ(*tree, *same);

    auto differs = [&](auto change) {
        auto t = depthTwoTree();
        change(*t);
        // Both operand orders are checked, so inequality must hold symmetrically.
        return *t != *tree && *tree != *t;
    };
    EXPECT_TRUE(differs([](DecisionTree& t) { t.getGreaterChild()->getLessEqualChild()->setID(9); }));
    EXPECT_TRUE(differs([](DecisionTree& t) { t.getGreaterChild()->setThreshold(2.4f); }));
    EXPECT_TRUE(differs([](DecisionTree& t) { t.setDescriptorIndex(1); }));
    // Scores take part in tree equality: a single-score vector differs from the two-score one.
    EXPECT_TRUE(differs([](DecisionTree& t) { t.getLessEqualChild()->setProbabilities({0.95f}); }));
    // A leaf never equals an internal node, whichever side it is on.
    EXPECT_TRUE(differs([](DecisionTree& t) { t.getGreaterChild()->setChildren(nullptr, nullptr); }));
}

TEST(DecisionTree, CloneIsIndependent) {
    auto tree = depthTwoTree();
    // The copy's parent links point into the copy, and it writes identical bytes, so counts and
    // extra values are copied too.
    std::unique_ptr<DecisionTree> copy = tree->clone();
    EXPECT_EQ(*copy, *tree);
    EXPECT_EQ(copy->getParent(), nullptr);
    EXPECT_EQ(copy->getGreaterChild()->getParent(), copy.get());
    EXPECT_EQ(streamBytes(*copy), streamBytes(*tree));
    // Freeing the source tree leaves the copy working, so the two share no node.
    tree.reset();
    EXPECT_EQ(copy->findLeaf({301.0f, 3.0f})->getID(), 1);
}

TEST(DecisionTree, SetChildrenKeepsTheTreeWellFormed) {
    auto tree = depthTwoTree();
    DecisionTree* inner = tree->getGreaterChild();
    DecisionTree loose;
    // A single null child is rejected, while two null children are accepted and turn the node into
    // a leaf, as the equality test relies on.
    EXPECT_THROW(tree->setChildren(&loose, nullptr), std::invalid_argument);
    EXPECT_THROW(inner->setChildren(tree.get(), &loose), std::invalid_argument);        // an ancestor
    EXPECT_THROW(tree->setChildren(inner, &loose), std::invalid_argument);              // already owned
    EXPECT_THROW(tree->setChildren(&loose, &loose), std::invalid_argument);             // twice
    // None of the refused calls changed the tree.
    EXPECT_EQ(*tree, *depthTwoTree());
}

TEST(DecisionTree, RecordLayout) {
    DecisionTree one;
    one.setResult(2);
    one.setDescriptorIndex(5);
    one.setThreshold(1.5f);
    one.setProbabilities({0.25f, 0.75f});
    one.setExtraValue1(0xDEADBEEF);
    one.setExtraValue2(3);
    one.setID(-1);
    one.setTrainingCounts({1, 2});
    one.setValidationCounts({3, 4});
    one.setTestCounts({5, 6});
    // Version-9 layout: flag, result, descriptor index, threshold, score count, scores, two extra
    // values, ID and six counts; an ID of -1 is written as 0xFFFFFFFF.
    const std::string expected = "\x01" + le32(2) + le32(5) + leFloat(1.5f) + le32(2) + leFloat(0.25f) +
                                 leFloat(0.75f) + le32(0xDEADBEEF) + le32(3) + le32(0xFFFFFFFF) + le32(1) +
                                 le32(2) + le32(3) + le32(4) + le32(5) + le32(6);
    EXPECT_EQ(expected.size(), 53u + 8);
    EXPECT_EQ(streamBytes(one), expected);
    EXPECT_EQ(bytesWrittenBy([&](std::FILE* f) { one.writeToFile(f); }), expected);

    // An internal node's record (flag 0) is followed by the greater subtree, then the other.
    const auto tree = depthTwoTree();
    const std::string bytes = streamBytes(*tree);
    // Five 53-byte records, plus eight score bytes for each of the three leaves; the internal
    // nodes have no scores.
    EXPECT_EQ(bytes.size(), 5 * 53u + 3 * 8);
    EXPECT_EQ(bytes[0], '\0');
    EXPECT_EQ(bytes[53], '\0');
    // The root starts at byte 0, the inner node at 53 and leaf 1 at 106. Leaf 1's record is 61
    // bytes, so leaf 2's result sits at 106 + 61 + 1.
    EXPECT_EQ(bytes.substr(106, 1), "\x01");
    EXPECT_EQ(bytes.substr(106 + 1, 4), le32(1));  // leaf 1's result
    EXPECT_EQ(bytes.substr(106 + 61 + 1, 4), le32(0));
}

TEST(DecisionTree, RoundTripsThroughStreamAndFile) {
    const auto tree = depthTwoTree();
    const std::string bytes = streamBytes(*tree);
    DecisionTree fromStream;
    EXPECT_EQ(fromStream.readFromStream(bytes.data(), static_cast<int>(bytes.size())),
              static_cast<int>(bytes.size()));
    File f = fileWithBytes(bytes);
    DecisionTree fromFile;
    // Version 9 records keep IDs and counts.
    fromFile.readFromFile(f.get(), 9);
    for (const DecisionTree* back : {&fromStream, &fromFile}) {
        EXPECT_EQ(*back, *tree);
        // Everything else came back too: the same bytes are written again.
        EXPECT_EQ(streamBytes(*back), bytes);
        const DecisionTree* l2 = back->getGreaterChild()->getLessEqualChild();
        EXPECT_EQ(l2->getParent(), back->getGreaterChild());
        // Leaf 2's first extra value is 0xA0 + 2.
        EXPECT_EQ(l2->getExtraValue1(), 0xA2u);
        EXPECT_EQ(l2->getValidationCounts(), DecisionTree::Counts(5, 2));
    }
}

TEST(DecisionTree, ReadingReplacesTheSubtreeBelowANode) {
    auto host = depthTwoTree();
    DecisionTree* inner = host->getGreaterChild();
    const std::string bytes = streamBytes(*std::unique_ptr<DecisionTree>(leaf(1, 8, {0.5f})));
    // Reading into a child replaces only its subtree; the node keeps its place and parent, so
    // routing now reaches leaf 8.
    inner->readFromStream(bytes.data(), static_cast<int>(bytes.size()));
    EXPECT_TRUE(inner->isLeaf());
    EXPECT_EQ(inner->getParent(), host.get());
    EXPECT_EQ(host->findLeaf({400.0f, 0.0f})->getID(), 8);
}

TEST(DecisionTree, Version4FileRecordsHaveNoIdOrCounts) {
    const auto tree = depthTwoTree();
    // A version-4 record is the first 25 + 4n bytes of the full one.
    std::string old;
    for (const DecisionTree* n = tree.get(); n != nullptr; n = n->next()) {
        // Serialises a leaf with this node's scores only to get a record of the right length; the
        // flag is then set to this node's kind.
        const std::string full = streamBytes(*std::unique_ptr<DecisionTree>(leaf(0, 0, n->getProbabilities())));
        // The first 25 bytes are the flag, result, index, threshold, score count and two extra
        // values; the 4n that follow are the scores.
        std::string record = full.substr(0, 25 + 4 * n->getProbabilities().size());
        record[0] = n->isLeaf() ? 1 : 0;
        old += record;
    }
    File f = fileWithBytes(old);
    DecisionTree back;
    back.readFromFile(f.get(), 4);
    // The whole stream is consumed: the old format still describes all five nodes in pre-order.
    EXPECT_EQ(std::ftell(f.get()), static_cast<long>(old.size()));
    std::size_t nodes = 0;
    // Every node read from a version-4 file gets ID 0 and zero counts.
    for (const DecisionTree* n = &back; n != nullptr; n = n->next(), ++nodes) {
        EXPECT_EQ(n->getID(), 0);
        EXPECT_EQ(n->getTrainingCounts(), DecisionTree::Counts(0, 0));
        EXPECT_EQ(n->getTestCounts(), DecisionTree::Counts(0, 0));
    }
    EXPECT_EQ(nodes, 5u);
}

TEST(DecisionTree, DamagedRecordsAreRefused) {
    const auto tree = depthTwoTree();
    const std::string bytes = streamBytes(*tree);
    expectEveryStreamPrefixRefused(bytes, [](char* buffer, int length) {
        DecisionTree back;
        back.readFromStream(buffer, length);
    });
    expectEveryFilePrefixRefused(bytes, [](std::FILE* f) {
        DecisionTree back;
        back.readFromFile(f, 9);
    });
    // Single changed bytes are checked as well as truncation.
    expectFlippedBytesHandled(bytes, [](char* buffer, int length) {
        DecisionTree back;
        back.readFromStream(buffer, length);
    });
    // A failed read leaves the node as it was.
    auto host = depthTwoTree();
    // 100 bytes end inside the inner node's record, which spans bytes 53 to 105.
    EXPECT_THROW(host->readFromStream(bytes.data(), 100), std::logic_error);
    EXPECT_EQ(*host, *tree);
}

TEST(DecisionTree, VeryDeepRecordsDoNotExhaustTheStack) {
    // 200 000 levels: far deeper than a recursive reader, destructor or
    // comparison could go.
    const std::size_t depth = 200000;
    const auto deep = chain(depth);
    const std::string bytes = streamBytes(*deep);
    // The chain has depth internal nodes plus depth + 1 leaves, all without scores, at 53 bytes
    // each.
    EXPECT_EQ(bytes.size(), (2 * depth + 1) * 53);
    DecisionTree back;
    back.readFromStream(bytes.data(), static_cast<int>(bytes.size()));
    EXPECT_EQ(back, *deep);
    // 1e9 exceeds every threshold from 0 to 199999, so routing follows greater children down to
    // the bottom leaf.
    EXPECT_EQ(back.findLeaf(std::vector<float>{1e9f})->getResult(), 1u);
    EXPECT_EQ(*back.clone(), back);

    // A hostile run of internal-node flags with no leaves in sight ends cleanly,
    // and is refused as soon as the pending nodes outgrow the data.
    std::string hostile;
    // A 25-byte version-4 internal record of zeros: flag 0, no scores.
    const std::string internal = std::string(1, '\0') + std::string(24, '\0');
    for (int i = 0; i < 100000; ++i) hostile += internal;
    File f = fileWithBytes(hostile);
    DecisionTree victim;
    EXPECT_THROW(victim.readFromFile(f.get(), 4), std::logic_error);
    // ftell shows that the reader stopped before the end of the data.
    EXPECT_LT(std::ftell(f.get()), static_cast<long>(hostile.size()));
}

// Destructors free trees, so freeing one must not allocate: a failed
// allocation there would end the program.
TEST(DecisionTree, DestroyingATreeAllocatesNothing) {
    // Shallow, deep on either side, wide and single-node trees.
    std::vector<std::unique_ptr<DecisionTree>> trees;
    trees.push_back(depthTwoTree());
    trees.push_back(chain(100000));
    trees.push_back(lessEqualChain(100000));
    trees.emplace_back(complete(12));
    trees.emplace_back(new DecisionTree);
    for (auto& tree : trees) {
        // Arms a failure for the next allocation; the true result from disarming, as the message
        // says, means nothing allocated.
        failAllocationAfter(0);
        tree.reset();
        EXPECT_TRUE(disarmAllocationFailure()) << "destroying a tree allocated";
    }
    // Replacing a subtree frees the old one the same way.
    auto host = depthTwoTree();
    DecisionTree* greater = complete(3);
    DecisionTree* lessEqual = leaf(1, 2, {});
    failAllocationAfter(0);
    // setChildren frees the old children and adopts the new ones without allocating.
    host->setChildren(greater, lessEqual);
    EXPECT_TRUE(disarmAllocationFailure());
    EXPECT_EQ(host->getGreaterChild(), greater);
}
