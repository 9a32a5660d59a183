/*
 * Tests the single regression tree: routing by a node's left child, the byte record of nodes and
 * preorder shape flags, and round trips through streams and files. It also checks that
 * inconsistent or truncated records are refused without changing the tree. Helpers build trees by
 * hand, write records while checking the byte count and write position, and read them back with a
 * length bound. A small-stack thread runs the deep-chain work, so any recursion over it would
 * overflow.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>

#include "models/random_forest/RegressionTree.h"
#include "models/random_forest/RandomTrees.h"
#include "support/Corruption.h"
#include "support/TestFiles.h"

using Classifiers::RegressionNode;
using Classifiers::RegressionTree;
using namespace testing_support;

namespace {

const float kNaN = std::numeric_limits<float>::quiet_NaN();

boost::shared_ptr<RegressionNode> node(float threshold, bool greater, std::uint32_t index, float value,
                                       std::uint8_t extraFlag = 0) {
    auto n = boost::make_shared<RegressionNode>();
    n->threshold = threshold;
    n->greater = greater;
    n->descriptorIndex = index;
    n->value = value;
    n->extraFlag = extraFlag;
    return n;
}

// A root with two leaves; the left leaf's condition decides.
RegressionTree split(bool greater, float threshold, std::uint32_t index = 0) {
    auto root = node(0, false, 0, 0);
    // The left child carries extraFlag 7, which appears in the record layout test.
    root->left = node(threshold, greater, index, 1.0f, 7);
    root->right = node(threshold, !greater, index, 2.0f);
    return RegressionTree(root);
}

std::string record(const RegressionTree& tree) {
    // The buffer is filled with 0xEE first, so any byte the writer skips stands out in the
    // comparison.
    std::string bytes(tree.getSize(), '\xEE');
    char* position = &bytes[0];
    EXPECT_EQ(tree.writeToStream(position), static_cast<int>(bytes.size()));
    EXPECT_EQ(position, bytes.data() + bytes.size());
    return bytes;
}

std::string nodeRecord(float threshold, bool greater, std::uint32_t index, std::uint8_t extra, float value) {
    // Each node takes 14 bytes: threshold 4, greater 1, column 4, extra flag 1, value 4.
    return leFloat(threshold) + std::string(1, greater ? '\1' : '\0') + le32(index) +
           std::string(1, static_cast<char>(extra)) + leFloat(value);
}

// Runs `work` on a thread with a 256 KiB stack.
template <class Work>
void runWithSmallStack(Work work) {
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, 256 * 1024);
    pthread_t thread;
    // A capture-free lambda converts to the plain function pointer pthread_create needs. work is
    // passed by address and stays alive because the thread is joined before returning.
    auto run = [](void* argument) -> void* {
        (*static_cast<Work*>(argument))();
        return nullptr;
    };
    ASSERT_EQ(pthread_create(&thread, &attributes, run, &work), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attributes);
}

RegressionTree readBounded(const std::string& bytes) {
    RegressionTree tree;
    const char* position = bytes.data();
    EXPECT_EQ(tree.readFromStream(position, bytes.size()), static_cast<int>(bytes.size()));
    EXPECT_EQ(position, bytes.data() + bytes.size());
    return tree;
}

}  // namespace

TEST(RegressionTree, RoutesByTheLeftChildsCondition) {
    struct Case {
        bool greater;
        float value, threshold;
        float expected;  // 1: left, 2: right
    };
    const Case cases[] = {
        {false, 0.5f, 0.5f, 1}, {true, 0.5f, 0.5f, 2},  // equal to the threshold
        {false, 0.4f, 0.5f, 1}, {true, 0.4f, 0.5f, 2},  //
        {false, 0.6f, 0.5f, 2}, {true, 0.6f, 0.5f, 1},  //
        {false, kNaN, 0.5f, 1}, {true, kNaN, 0.5f, 2},  // NaN value
        {false, 0.6f, kNaN, 1}, {true, 0.6f, kNaN, 2},  // NaN threshold
    };
    for (const Case& c : cases) {
        // The left branch is taken when (value > threshold) equals greater. So 0.5 against 0.5
        // with greater false goes left, and a NaN on either side makes the comparison false,
        // sending it left only when greater is false. Column 0 holds 9 to catch routing on the
        // wrong column.
        EXPECT_EQ(split(c.greater, c.threshold, 1).predict({9.0f, c.value}), c.expected)
            << "greater " << c.greater << " value " << c.value << " threshold " << c.threshold;
    }
}

TEST(RegressionTree, EmptyTreePredictsZeroAndStoresNineBytes) {
    RegressionTree empty;
    EXPECT_EQ(empty.predict({}), 0.0f);
    EXPECT_EQ(empty.getSize(), 9);
    // Node count 0, shape length 1, and a single flag 1 for the absent root.
    EXPECT_EQ(record(empty), le32(0) + le32(1) + "\x01");
    RegressionTree back(node(0, false, 0, 5.0f));
    // Reading an empty record clears an existing root.
    back = readBounded(record(empty));
    EXPECT_EQ(back.getRoot(), nullptr);
}

TEST(RegressionTree, RecordLayout) {
    const std::string single = record(RegressionTree(node(0.25f, true, 3, -1.5f, 2)));
    EXPECT_EQ(single, le32(1) + nodeRecord(0.25f, true, 3, 2, -1.5f) + le32(3) + std::string("\0\1\1", 3));

    const std::string three = record(split(false, 0.5f, 1));
    // Nodes are written in preorder, and so are the shape bytes: 0 for a present node and 1 for an
    // absent child, so n nodes give 2n + 1 flags.
    EXPECT_EQ(three, le32(3) + nodeRecord(0, false, 0, 0, 0) + nodeRecord(0.5f, false, 1, 7, 1.0f) +
                         nodeRecord(0.5f, true, 1, 0, 2.0f) + le32(7) + std::string("\0\0\1\1\0\1\1", 7));
    // Two 32-bit counts, three 14-byte nodes and seven shape flags.
    EXPECT_EQ(split(false, 0.5f).getSize(), 8 + 3 * 14 + 7);
}

TEST(RegressionTree, RoundTripsThroughStreamAndFile) {
    std::mt19937 rng(11);
    TreeShape shape;
    shape.missingRightChance = 0.15;
    const auto inputs = randomInputs(rng, shape.columns, 200);
    for (int t = 0; t < 20; ++t) {
        const RegressionTree tree = randomRegressionTree(rng, shape);
        const std::string bytes = record(tree);
        EXPECT_EQ(static_cast<int>(bytes.size()), tree.getSize());

        const RegressionTree fromStream = readBounded(bytes);
        RegressionTree fromTrustedStream;
        const char* position = bytes.data();
        // The overload without a length must read the same record.
        EXPECT_EQ(fromTrustedStream.readFromStream(position), static_cast<int>(bytes.size()));
        File f = fileWithBytes(bytesWrittenBy([&](std::FILE* out) { tree.writeToFile(out); }));
        RegressionTree fromFile;
        fromFile.readFromFile(f.get());

        const std::vector<const RegressionTree*> readBack = {&fromStream, &fromTrustedStream, &fromFile};
        for (const RegressionTree* back : readBack) {
            EXPECT_EQ(record(*back), bytes);
            for (const auto& x : inputs) EXPECT_EQ(back->predict(x), tree.predict(x));
        }
    }
}

TEST(RegressionTree, ReadingFollowsTheRecordInAFile) {
    const RegressionTree a = split(true, 1.0f);
    const RegressionTree b(node(0, false, 0, 4.0f));
    // Records are read back to back from one file. Each read must stop exactly at its record's
    // end, leaving the tail in place.
    File f = fileWithBytes(record(a) + record(b) + "tail");
    RegressionTree first, second;
    first.readFromFile(f.get());
    second.readFromFile(f.get());
    EXPECT_EQ(record(first), record(a));
    EXPECT_EQ(second.predict({}), 4.0f);
    char tail[5] = {};
    EXPECT_EQ(std::fread(tail, 1, 4, f.get()), 4u);
    EXPECT_STREQ(tail, "tail");
}

TEST(RegressionTree, InternalNodeWithoutRightChildAnswersWithItsOwnValue) {
    auto root = node(0, false, 0, 9.0f);
    root->left = node(0.5f, false, 0, 1.0f);
    const RegressionTree tree(root);
    EXPECT_EQ(tree.predict({0.5f}), 1.0f);
    // 0.6 is above 0.5, so the route goes right; with no right child, the internal node's value 9
    // is returned.
    EXPECT_EQ(tree.predict({0.6f}), 9.0f);
    const std::string bytes = record(tree);
    // Shape length 2 * 2 + 1 = 5: root, left, the left's two absent children, then the root's
    // absent right.
    EXPECT_EQ(bytes.substr(bytes.size() - 9), le32(5) + std::string("\0\0\1\1\1", 5));
    EXPECT_EQ(readBounded(bytes).predict({0.6f}), 9.0f);
}

TEST(RegressionTree, DescriptorIndexPastTheInputIsRefused) {
    const RegressionTree tree = split(false, 0.5f, 2);
    EXPECT_THROW(tree.predict({1.0f, 2.0f}), std::invalid_argument);
    // Column 2 holds 0, which is not above 0.5, so the left leaf's 1 is returned.
    EXPECT_EQ(tree.predict({1.0f, 2.0f, 0.0f}), 1.0f);
    // The root's own fields are never read, so its column 99 does no harm.
    EXPECT_EQ(RegressionTree(node(0, false, 99, 3.0f)).predict({}), 3.0f);  // a leaf tests nothing
}

TEST(RegressionTree, CopiesShareNodes) {
    auto copy = std::make_unique<RegressionTree>();
    {
        const RegressionTree original = split(false, 0.5f);
        *copy = original;
        EXPECT_EQ(copy->getRoot(), original.getRoot());
    }
    // Nodes are held by shared pointers, so the copy keeps them alive after the original is gone;
    // 0.7 routes right to 2.
    EXPECT_EQ(copy->predict({0.7f}), 2.0f);
}

TEST(RegressionTree, InconsistentRecordsAreRefusedAndLeaveTheTree) {
    const std::string leaf = nodeRecord(0, false, 0, 0, 1.0f);
    struct Case {
        const char* what;
        std::string bytes;
    };
    // Each record contradicts itself: a node the shape does not place, a flag other than 0 or 1, a
    // shape that ends early or runs on, or a count larger than the bytes that follow.
    const Case cases[] = {
        {"node not placed", le32(1) + leaf + le32(1) + std::string("\1", 1)},
        {"shape places a missing node", le32(0) + le32(3) + std::string("\0\1\1", 3)},
        {"shape ends early", le32(1) + leaf + le32(2) + std::string("\0\1", 2)},
        {"shape goes on", le32(1) + leaf + le32(4) + std::string("\0\1\1\1", 4)},
        {"shape byte 2", le32(1) + leaf + le32(3) + std::string("\0\2\1", 3)},
        {"no shape", le32(0) + le32(0)},
        {"node count past the data", le32(0x10000000) + leaf + le32(3) + std::string("\0\1\1", 3)},
        {"shape count past the data", le32(1) + leaf + le32(0xFFFFFFFF) + std::string("\0\1\1", 3)},
    };
    const RegressionTree before = split(false, 0.5f);
    for (const Case& c : cases) {
        RegressionTree tree = before;
        const char* position = c.bytes.data();
        // A refused read must throw before moving the position or replacing the root, in both the
        // stream and the file reader.
        EXPECT_THROW(tree.readFromStream(position, c.bytes.size()), std::logic_error) << c.what;
        EXPECT_EQ(position, c.bytes.data()) << c.what;
        EXPECT_EQ(tree.getRoot(), before.getRoot()) << c.what;
        File f = fileWithBytes(c.bytes);
        EXPECT_THROW(tree.readFromFile(f.get()), std::logic_error) << c.what;
        EXPECT_EQ(tree.getRoot(), before.getRoot()) << c.what;
    }
}

TEST(RegressionTree, TruncatedRecordsAreRefused) {
    std::mt19937 rng(5);
    const std::string bytes = record(randomRegressionTree(rng));
    // Every shortened copy of a valid record must be refused by both readers.
    expectEveryStreamPrefixRefused(bytes, [](char* buffer, int length) {
        RegressionTree tree;
        const char* position = buffer;
        tree.readFromStream(position, static_cast<std::size_t>(length));
    });
    expectEveryFilePrefixRefused(bytes, [](std::FILE* f) {
        RegressionTree tree;
        tree.readFromFile(f);
    });
}

// A record of a few megabytes can hold a chain of hundreds of thousands of
// nodes: reading, routing, writing, copying and releasing it must not recurse.
// The work runs on a thread with a small stack, so recursion would show.
TEST(RegressionTree, DeepChainNeedsNoDeepStack) {
    const std::size_t depth = 200000;
    std::string bytes = le32(depth);
    // Every node has threshold 1 and greater false, so an input of 0 follows left children down
    // the whole chain.
    for (std::size_t i = 0; i + 1 < depth; ++i) bytes += nodeRecord(1.0f, false, 0, 0, 0.0f);
    bytes += nodeRecord(1.0f, false, 0, 0, 42.0f);
    // Shape: one 0 per node, then the leaf's two absent children and depth - 1 absent right
    // children, 2 * depth + 1 flags in all.
    bytes += le32(2 * depth + 1) + std::string(depth, '\0') + std::string(depth + 1, '\1');
    runWithSmallStack([&] {
        // The tree is held through a pointer so it can be released partway through the thread.
        auto tree = std::make_unique<RegressionTree>(readBounded(bytes));
        EXPECT_EQ(tree->predict({0.0f}), 42.0f);
        // 2 is above 1, so the root turns right, finds no child and returns its own value 0.
        EXPECT_EQ(tree->predict({2.0f}), 0.0f);  // the root has no right child
        EXPECT_EQ(record(*tree), bytes);
        RegressionTree copy = *tree;
        // Releasing the original must not free nodes the copy still shares.
        tree.reset();
        EXPECT_EQ(copy.predict({0.0f}), 42.0f);
        // Half of the chain shared with a second tree, then the first released.
        auto node = copy.getRoot();
        for (std::size_t i = 0; i < depth / 2; ++i) node = node->left;
        RegressionTree half(node);
        // After this, nodes from the middle down are reachable only through half, and clearing
        // copy frees just the upper half of the chain.
        node.reset();
        copy = RegressionTree();
        EXPECT_EQ(half.predict({0.0f}), 42.0f);
    });
}
