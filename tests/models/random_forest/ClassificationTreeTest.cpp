/*
 * Tests a classification tree's record format, prediction and reading, using hand-built nodes and
 * random trees from the shared generator. A record is a 32-bit node count, one record per node, a
 * 32-bit count of trailing bytes and those bytes. Each node record is 14 bytes plus the label.
 * record() writes a tree into a buffer of exactly getSize bytes, and readBounded reads it back
 * with an explicit length. Both check that every byte was used, which makes them the basis of the
 * layout, round-trip and corruption tests.
 */
#include <gtest/gtest.h>

#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>

#include "models/random_forest/ClassificationTree.h"
#include "models/random_forest/RandomTrees.h"
#include "support/Corruption.h"
#include "support/TestFiles.h"

using Classifiers::ClassificationNode;
using Classifiers::ClassificationTree;
using namespace testing_support;

namespace {

// Builds a childless node from the given split fields and label.
boost::shared_ptr<ClassificationNode> node(float threshold, bool greater, std::uint32_t index, std::string label) {
    auto n = boost::make_shared<ClassificationNode>();
    n->threshold = threshold;
    n->greater = greater;
    n->descriptorIndex = index;
    n->label = std::move(label);
    return n;
}

std::string record(const ClassificationTree& tree) {
    // The buffer is pre-filled with 0xEE, so any byte the writer skips shows up in comparisons.
    std::string bytes(tree.getSize(), '\xEE');
    char* position = &bytes[0];
    EXPECT_EQ(tree.writeToStream(position), static_cast<int>(bytes.size()));
    return bytes;
}

ClassificationTree readBounded(const std::string& bytes) {
    ClassificationTree tree;
    const char* position = bytes.data();
    EXPECT_EQ(tree.readFromStream(position, bytes.size()), static_cast<int>(bytes.size()));
    return tree;
}

}  // namespace

TEST(ClassificationTree, EmptyTreePredictsTheEmptyLabel) {
    ClassificationTree empty;
    // The empty tree predicts "" even for no input, and its record is zero nodes followed by a
    // single trailing byte.
    EXPECT_EQ(empty.predict({}), "");
    EXPECT_EQ(record(empty), le32(0) + le32(1) + "\x01");
}

TEST(ClassificationTree, NodeRecordCarriesTheLabel) {
    // A 7-character label makes a 21-byte node record.
    const ClassificationTree leaf(node(0.5f, true, 2, "1234567"));
    // 8 bytes for the two counts, 14 + 7 for the node, and 3 trailing bytes.
    EXPECT_EQ(leaf.getSize(), 8 + 21 + 3);
    EXPECT_EQ(record(leaf), le32(1) + leFloat(0.5f) + std::string("\1", 1) + le32(2) + std::string("\0", 1) + le32(7) +
                                "1234567" + le32(3) + std::string("\0\1\1", 3));

    auto root = node(0, false, 0, "");
    root->left = node(1.0f, false, 0, "0");
    root->right = node(1.0f, true, 0, "12");
    const ClassificationTree tree(root);
    // Three 14-byte nodes, labels of 0, 1 and 2 characters, and 7 trailing bytes: 1 for the empty
    // tree, 3 for one node and 7 for three.
    EXPECT_EQ(tree.getSize(), 8 + 14 * 3 + 0 + 1 + 2 + 7);
    // An input equal to the children's threshold 1.0 reaches "0", while 1.5 reaches "12", before
    // and after a round trip.
    EXPECT_EQ(tree.predict({1.0f}), "0");
    EXPECT_EQ(tree.predict({1.5f}), "12");
    EXPECT_EQ(readBounded(record(tree)).predict({1.5f}), "12");
}

TEST(ClassificationTree, RoundTripsThroughStreamAndFile) {
    // Seed 3 gives 20 random trees with 12 labels and a 15% chance of a missing right child,
    // checked against 200 random inputs.
    std::mt19937 rng(3);
    TreeShape shape;
    shape.missingRightChance = 0.15;
    shape.labels = 12;
    const auto inputs = randomInputs(rng, shape.columns, 200);
    for (int t = 0; t < 20; ++t) {
        const ClassificationTree tree = randomClassificationTree(rng, shape);
        const std::string bytes = record(tree);
        const ClassificationTree fromStream = readBounded(bytes);
        File f = fileWithBytes(bytesWrittenBy([&](std::FILE* out) { tree.writeToFile(out); }));
        ClassificationTree fromFile;
        fromFile.readFromFile(f.get());
        const std::vector<const ClassificationTree*> readBack = {&fromStream, &fromFile};
        for (const ClassificationTree* back : readBack) {
            // Recording each tree read back reproduces the original bytes exactly, and its
            // predictions agree on every input.
            EXPECT_EQ(record(*back), bytes);
            for (const auto& x : inputs) EXPECT_EQ(back->predict(x), tree.predict(x));
        }
    }
}

TEST(ClassificationTree, DamagedRecordsAreRefused) {
    std::mt19937 rng(8);
    const std::string bytes = record(randomClassificationTree(rng));
    expectEveryStreamPrefixRefused(bytes, [](char* buffer, int length) {
        ClassificationTree tree;
        const char* position = buffer;
        tree.readFromStream(position, static_cast<std::size_t>(length));
    });
    expectEveryFilePrefixRefused(bytes, [](std::FILE* f) {
        ClassificationTree tree;
        tree.readFromFile(f);
    });
    expectFlippedBytesHandled(bytes, [](char* buffer, int length) {
        ClassificationTree tree;
        const char* position = buffer;
        tree.readFromStream(position, static_cast<std::size_t>(length));
    });
    // A label length past the data is refused before anything is allocated for it.
    const std::string huge = le32(1) + leFloat(0) + std::string(2, '\0') + le32(0) + le32(0xFFFFFFF0) + "ab";
    ClassificationTree tree;
    const char* position = huge.data();
    EXPECT_THROW(tree.readFromStream(position, huge.size()), std::logic_error);
}
