/*
 * Tests the forest regression model. Its prediction is the single-precision mean of its trees,
 * paired with an uncertainty picked by two Hotelling coefficients, and it must refuse mismatched
 * inputs and damaged data. Helpers build a two-tree forest with a trained two-column Hotelling
 * set, and a larger seeded forest on top of it. They also capture the file and stream
 * serialisations, so round trips, the byte layout of the forest's own section, copies and the text
 * and HTML reports can be compared exactly.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>

#include "models/random_forest/RandomForestRegressionModel.h"
#include "models/random_forest/RandomTrees.h"
#include "numerics/FDistribution.h"
#include "numerics/HotellingsBuilder.h"
#include "support/Corruption.h"
#include "support/TestFiles.h"

using Classifiers::RegressionNode;
using Classifiers::RegressionTree;
using namespace testing_support;

namespace {

// Only the value is set. Threshold, direction, column and children keep the node's defaults, so
// the node acts as a leaf until children are attached.
boost::shared_ptr<RegressionNode> leaf(float value) {
    auto n = boost::make_shared<RegressionNode>();
    n->value = value;
    return n;
}

// Tree 1 splits on x at 1.0 (10 when x <= 1, else 20); tree 2 always says 4.
std::vector<RegressionTree> smallForest() {
    auto root = leaf(0);
    root->left = leaf(10);
    // The routing condition is read from the left child, not the root, so tree 1's threshold is
    // stored here.
    root->left->threshold = 1.0f;
    root->right = leaf(20);
    return {RegressionTree(root), RegressionTree(leaf(4))};
}

// Two columns (x, y), Hotelling data from a small training set.
RandomForestRegressionModel trainedModel() {
    RandomForestRegressionModel m;
    m.setModelName("forest");
    m.setDescriptors({{"x", ""}, {"y", "second"}});
    // These are the two fixed uncertainties the model reports: 0.3 inside the 95% Hotelling
    // region, and 0.6 beyond it but inside the 99% one.
    m.setModel95Uncertainty(0.3f);
    m.setModel99Uncertainty(0.6f);
    m.setTreeEnsemble(smallForest());
    // Seven training rows whose mean is about (1.86, 1.64), which is why (2, 1.5) counts as the
    // centre in the uncertainty test.
    const std::vector<std::vector<double>> rows = {{0, 0}, {1, 0.5}, {2, 1.5}, {3, 3.5}, {4, 3.0}, {1, 1}, {2, 2}};
    std::vector<const double*> pointers;
    // The pointers refer into rows, so they are valid only while rows lives; every use is inside
    // this function.
    for (const auto& r : rows) pointers.push_back(r.data());
    HOTI* h = createHOTI(2);
    m.setHotellingsData(h);
    m.setHotellings95Coeff(generateHotellingsData(pointers.data(), 7, h, 0.95));
    // The 99% coefficient is an F quantile at 0.99. Its degrees of freedom are h's component count
    // and 7 minus that count, read after h has gone through generateHotellingsData.
    m.setHotellings99Coeff(fQuantile(static_cast<float>(h->componentCount),
                                     static_cast<float>(7 - h->componentCount), 0.99));
    return m;
}

// A larger forest over the same two columns, for the round trips.
RandomForestRegressionModel randomModel() {
    RandomForestRegressionModel m = trainedModel();
    // A fixed seed makes the forest identical on every run, so failures reproduce.
    std::mt19937 rng(17);
    TreeShape shape;
    shape.columns = 2;
    shape.missingRightChance = 0.1;
    std::vector<RegressionTree> trees;
    for (int t = 0; t < 13; ++t) trees.push_back(randomRegressionTree(rng, shape));
    // A fourteenth, default-built tree with no root is added. It predicts 0 and serialises to a
    // nine-byte record, so every test using this forest covers the empty case.
    trees.emplace_back();
    m.setTreeEnsemble(trees);
    return m;
}

std::string fileBytes(RandomForestRegressionModel& m) {
    return bytesWrittenBy([&](std::FILE* f) { m.writeToFile(f); });
}

std::string streamBytes(RandomForestRegressionModel& m) {
    // The buffer is sized by getModelSize, and the write must report exactly that many bytes, so
    // the size computation and the writer are checked against each other.
    std::string buffer(m.getModelSize(), '\0');
    EXPECT_EQ(m.writeToStream(&buffer[0]), static_cast<int>(buffer.size()));
    return buffer;
}

std::string treeRecord(const RegressionTree& tree) {
    std::string bytes(tree.getSize(), '\0');
    char* position = &bytes[0];
    tree.writeToStream(position);
    return bytes;
}

}  // namespace

TEST(RandomForestRegressionModel, MeanIsSummedInSinglePrecision) {
    RandomForestRegressionModel m;
    m.setTreeEnsemble({RegressionTree(leaf(1.0f)), RegressionTree(leaf(2.0f)), RegressionTree(leaf(4.0f))});
    // The expected value is computed in float, so exact equality holds only if the model also sums
    // and divides in float.
    EXPECT_EQ(m({}).first, 7.0f / 3.0f);
    // (1e8 + 1) rounds back to 1e8 in float; a double sum would keep the 1.
    m.setTreeEnsemble({RegressionTree(leaf(1e8f)), RegressionTree(leaf(1.0f)), RegressionTree(leaf(-1e8f))});
    // Summed in order: 1e8 + 1 stays 1e8, minus 1e8 gives 0, and 0 / 3 is 0.
    EXPECT_EQ(m({}).first, 0.0f);
    m.setTreeEnsemble({});
    // With no trees the mean is NaN rather than an exception.
    EXPECT_TRUE(std::isnan(m({}).first));
}

TEST(RandomForestRegressionModel, UncertaintyRule) {
    RandomForestRegressionModel m = trainedModel();
    // x = 2 is above tree 1's threshold of 1, so the trees say 20 and 4, and the mean is (20 + 4)
    // / 2 = 12.
    EXPECT_EQ(m({2.0f, 0.0f}).first, 12.0f);
    EXPECT_EQ(m({2.0f, 1.5f}).second, 0.3f);  // at the centre of the training data
    const float outside = m({40.0f, -30.0f}).second;
    std::uint32_t bits;
    // The uncertainty outside both regions is copied into an integer, so its exact bit pattern is
    // pinned.
    std::memcpy(&bits, &outside, 4);
    EXPECT_EQ(bits, 0x7F7FFFEEu);

    RandomForestRegressionModel no99 = m;
    no99.setHotellings99Coeff(0.0f);  // no second test: the 99% uncertainty
    EXPECT_EQ(no99({40.0f, -30.0f}).second, 0.6f);
    RandomForestRegressionModel no95 = m;
    no95.setHotellings95Coeff(0.0f);  // outside the 95% region, inside the 99% one
    EXPECT_EQ(no95({2.0f, 1.5f}).second, 0.6f);
}

TEST(RandomForestRegressionModel, TwoVectorFormJoinsItsInputs) {
    const RandomForestRegressionModel m = randomModel();
    std::mt19937 rng(4);
    for (const auto& x : randomInputs(rng, 2, 50)) {
        const auto joined = m(x);
        const auto split = m({x[0]}, {x[1]});
        // NaN never equals itself, so two NaN means count as a match.
        EXPECT_TRUE(joined.first == split.first || (std::isnan(joined.first) && std::isnan(split.first)));
        EXPECT_EQ(joined.second, split.second);
    }
}

TEST(RandomForestRegressionModel, PredictsTheMeanOfItsTrees) {
    const RandomForestRegressionModel m = randomModel();
    const auto trees = m.getTreeEnsemble();
    std::mt19937 rng(9);
    for (const auto& x : randomInputs(rng, 2, 200)) {
        float sum = 0.0f;
        // Trees are summed in ensemble order, one float addition at a time, to match the model's
        // accumulation exactly.
        for (const auto& tree : trees) sum = sum + tree.predict(x);
        EXPECT_EQ(m(x).first, sum / static_cast<float>(trees.size()));
    }
}

TEST(RandomForestRegressionModel, RunGlowingComparesWithAndWithoutEachAtom) {
    const RandomForestRegressionModel m = trainedModel();
    std::vector<float> contributions = {9, 9};
    // Atom 0 has no weights; atom 1 moves x to 0.5 (tree 1 says 10, mean 7).
    const auto result = m.runGlowing({2.0f, 0.0f}, {{0, 1.5f, 0.5f, 0}, {0, 0, 3, 1}}, contributions);
    // The vector is resized to the four atoms, and its earlier contents are replaced.
    EXPECT_EQ(contributions, (std::vector<float>{0, 5, 0, 0}));
    EXPECT_EQ(result, m({2.0f, 0.0f}));
}

TEST(RandomForestRegressionModel, WrongInputsAreRefused) {
    RandomForestRegressionModel m = trainedModel();
    std::vector<float> contributions;
    // Exactly two inputs are required, whether given as one vector or as two that are joined.
    EXPECT_THROW(m({1.0f}), std::invalid_argument);
    EXPECT_THROW(m({1.0f}, {2.0f, 3.0f}), std::invalid_argument);
    // Weight rows must match the descriptor count and be of equal length.
    EXPECT_THROW(m.runGlowing({1, 2}, {}, contributions), std::invalid_argument);
    EXPECT_THROW(m.runGlowing({1, 2}, {{1, 2}}, contributions), std::invalid_argument);
    EXPECT_THROW(m.runGlowing({1, 2}, {{1, 2}, {1}}, contributions), std::invalid_argument);
    // A tree testing a column the model does not have.
    auto root = leaf(0);
    root->left = leaf(1);
    root->left->descriptorIndex = 2;
    root->right = leaf(2);
    m.setTreeEnsemble({RegressionTree(root)});
    // The out-of-range column is only found when a prediction routes through it, not when the
    // ensemble is set.
    EXPECT_THROW(m({1.0f, 2.0f}), std::invalid_argument);
}

TEST(RandomForestRegressionModel, SectionLayout) {
    RandomForestRegressionModel m;
    m.setDescriptors({{"x", ""}});
    m.setHotellings95Coeff(2.5f);
    m.setHotellings99Coeff(4.5f);
    auto root = leaf(0);
    root->left = leaf(1);
    root->right = leaf(2);
    m.setTreeEnsemble({RegressionTree(root), RegressionTree()});
    // This is the forest's own section: tree count 2, the split tree's record, the empty tree's
    // nine-byte record, the 95% and 99% coefficients, then five more 32-bit words.
    const std::string section = le32(2) + treeRecord(RegressionTree(root)) + le32(0) + le32(1) + "\x01" +
                                leFloat(2.5f) + leFloat(4.5f) + le32(0) + le32(0) + le32(0) + le32(0) + le32(1);
    const std::string file = fileBytes(m);
    const std::string stream = streamBytes(m);
    for (const std::string* bytes : {&file, &stream}) {
        ASSERT_GT(bytes->size(), section.size());
        // File and stream outputs must both end with this same section.
        EXPECT_EQ(bytes->substr(bytes->size() - section.size()), section);
    }
    RandomForestRegressionModel base;
    base.setDescriptors({{"x", ""}});
    // The section is all the model adds to ContModel's size for the same descriptors.
    EXPECT_EQ(m.getModelSize(), base.ContModel::getModelSize() + static_cast<int>(section.size()));
}

TEST(RandomForestRegressionModel, RoundTripsThroughFileAndStream) {
    RandomForestRegressionModel m = randomModel();
    File f = fileWithBytes(fileBytes(m));
    RandomForestRegressionModel fromFile(f.get());
    std::string stream = streamBytes(m);
    RandomForestRegressionModel fromStream;
    EXPECT_EQ(fromStream.readFromStream(&stream[0], static_cast<int>(stream.size())),
              static_cast<int>(stream.size()));
    std::mt19937 rng(2);
    const auto inputs = randomInputs(rng, 2, 200);
    for (RandomForestRegressionModel* back : {&fromFile, &fromStream}) {
        EXPECT_EQ(back->getModelMethod(), METHOD_RANDOM_FOREST_REGRESSION);
        // Thirteen random trees plus the empty one.
        EXPECT_EQ(back->getTreeEnsemble().size(), 14u);
        EXPECT_EQ(back->getHotellings95Coeff(), m.getHotellings95Coeff());
        EXPECT_EQ(back->getHotellings99Coeff(), m.getHotellings99Coeff());
        for (const auto& x : inputs) EXPECT_EQ((*back)(x), m(x));
        // Re-serialising must give identical bytes, so nothing is lost or reordered on the way
        // back.
        EXPECT_EQ(fileBytes(*back), fileBytes(m));
        EXPECT_EQ(streamBytes(*back), stream);
    }
}

TEST(RandomForestRegressionModel, ReadingReplacesTheEnsemble) {
    RandomForestRegressionModel m = trainedModel();
    std::string stream = streamBytes(m);
    RandomForestRegressionModel other = randomModel();
    File f = fileWithBytes(stream);  // not a model file: the stream layout
    // A stream image written into a file is not a valid file image, and the file constructor
    // refuses it.
    EXPECT_THROW(RandomForestRegressionModel bad(f.get()), std::logic_error);
    RandomForestRegressionModel back;
    back.setTreeEnsemble(other.getTreeEnsemble());
    // Reading must replace the fourteen trees already held, not append to them.
    back.readFromStream(&stream[0], static_cast<int>(stream.size()));
    EXPECT_EQ(back.getTreeEnsemble().size(), 2u);
    EXPECT_EQ(back({2.0f, 0.0f}), m({2.0f, 0.0f}));
}

TEST(RandomForestRegressionModel, CopiesShareTreesAndOwnTheirHotellingData) {
    RandomForestRegressionModel m = trainedModel();
    RandomForestRegressionModel copy(m);
    // A copy gets its own Hotelling data object but shares the tree nodes.
    EXPECT_NE(copy.getHotellingsData(), m.getHotellingsData());
    EXPECT_EQ(copy.getTreeEnsemble()[0].getRoot(), m.getTreeEnsemble()[0].getRoot());
    RandomForestRegressionModel assigned;
    assigned = copy;
    // Self-assignment must keep the Hotelling data usable, and the far point checked below depends
    // on it.
    assigned = assigned;
    EXPECT_NE(assigned.getHotellingsData(), copy.getHotellingsData());
    EXPECT_EQ(assigned({2.0f, 1.5f}), m({2.0f, 1.5f}));
    EXPECT_EQ(assigned({40.0f, -30.0f}), m({40.0f, -30.0f}));
}

TEST(RandomForestRegressionModel, DamagedInputsAreRefused) {
    RandomForestRegressionModel m = randomModel();
    // Every shortened file must be refused by the file constructor.
    expectEveryFilePrefixRefused(fileBytes(m), [](std::FILE* f) { RandomForestRegressionModel back(f); });
    const std::string stream = streamBytes(m);
    auto load = [](char* buffer, int length) {
        RandomForestRegressionModel back;
        back.readFromStream(buffer, length);
    };
    expectEveryStreamPrefixRefused(stream, load);
    expectFlippedBytesHandled(stream, load);
}

TEST(RandomForestRegressionModel, TextReport) {
    RandomForestRegressionModel m = trainedModel();
    m.setExternalDescriptors({"ext"});
    // The list follows ContModel's text: a count that includes external descriptors, the external
    // ones first, names only.
    EXPECT_EQ(m.getAsString(), m.ContModel::getAsString() + "Descriptors used: (3)\n   ext\n   x\n   y\n");
}

TEST(RandomForestRegressionModel, HtmlDescription) {
    RandomForestRegressionModel m;
    m.setExternalDescriptors({"ext"});
    m.setDescriptors({{"logP", "ignored"}, {std::string(52, 'n'), ""}});
    // Names are left-padded to 50 characters (47 spaces before ext, 46 before logP). A longer name
    // is neither padded nor cut, and second fields are not shown.
    EXPECT_EQ(m.getDescriptionHTML(),
              "<p></p><table width=100%><tr><th width=100% align=left>Descriptors used:</th></tr>"
              "<tr><td width=100%>" + std::string(47, ' ') + "ext</td></tr>"
              "<tr><td width=100%>" + std::string(46, ' ') + "logP</td></tr>"
              "<tr><td width=100%>" + std::string(52, 'n') + "</td></tr></table>");
}
