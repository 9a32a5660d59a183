/*
 * Tests of the random forest classification model: a majority vote in which each tree's label text
 * is read as a category index, glowing contributions, the exact bytes of its section, round trips
 * through file and stream, copy and assignment, refusal of damaged input, and the text and HTML
 * reports. Helpers build single-leaf trees, a seeded random model with Hotelling data, and a
 * reference vote that counts label texts in a std::map, so the model's counting and tie-breaking
 * can be checked against it.
 */
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/lexical_cast.hpp>
#include <boost/make_shared.hpp>

#include "models/random_forest/RandomForestClassificationModel.h"
#include "models/random_forest/RandomTrees.h"
#include "support/Corruption.h"
#include "support/TestFiles.h"

using Classifiers::ClassificationNode;
using Classifiers::ClassificationTree;
using Result = RandomForestClassificationModel::Result;
using namespace testing_support;

namespace {

// A node with a label and no children, so a tree made of it gives that label for any input; it is
// also used as a child under a hand-built internal node.
boost::shared_ptr<ClassificationNode> leaf(std::string label) {
    auto n = boost::make_shared<ClassificationNode>();
    n->label = std::move(label);
    return n;
}

// One single-leaf tree per label, in the order given; the order matters because a tie goes to the
// label that reached the top count first.
std::vector<ClassificationTree> leaves(std::initializer_list<const char*> labels) {
    std::vector<ClassificationTree> trees;
    for (const char* label : labels) trees.emplace_back(leaf(label));
    return trees;
}

// Fills row-major, so values needs n*n entries: for n = 3, values[i * 3 + j] lands at (i, j).
Matrix square(unsigned n, const std::vector<double>& values) {
    Matrix m(n, n);
    for (unsigned i = 0; i < n; ++i)
        for (unsigned j = 0; j < n; ++j) m(i, j) = values[i * n + j];
    return m;
}

// Exposes the confusion-matrix table for building expected descriptions.
struct DescribedModel : RandomForestClassificationModel {
    using CatModel::formatMatrix;
};

// Three categories over two columns (x, y), a random forest and Hotelling data.
RandomForestClassificationModel randomModel() {
    // Seed 31 fixes the 19 trees, so later checks such as the tree count of 19 and the predictions
    // can be reproduced; the Hotelling record has one component, with eigenvalue 2 and a mean of
    // 0.5 on y that the round-trip test reads back.
    RandomForestClassificationModel m;
    m.setModelName("votes");
    m.setDescriptors({{"x", ""}, {"y", "second"}});
    m.setModelCategories({"low", "mid", "high"});
    m.setModelThresholds({1.0f, 2.0f});
    m.setTrainingConfusionMatrix(square(3, {5, 1, 0, 1, 6, 1, 0, 1, 7}));
    m.setValidationConfusionMatrix(square(3, {2, 0, 0, 0, 2, 1, 0, 0, 3}));
    m.setDescriptorImportances({0.75f, 0.1f});
    m.setHotellingsCoeff(3.5f);
    HOTI* h = createHOTI(2);
    h->sampleCount = 10;
    h->componentCount = 1;
    h->eigenvalues[0] = 2.0;
    h->means[1] = 0.5;
    h->loadings[0] = 1.0;
    m.setHotellingsData(h);
    std::mt19937 rng(31);
    TreeShape shape;
    shape.columns = 2;
    shape.missingRightChance = 0.1;
    std::vector<ClassificationTree> trees;
    for (int t = 0; t < 19; ++t) trees.push_back(randomClassificationTree(rng, shape));
    m.setTreeEnsemble(trees);
    return m;
}

// The vote as a count per label text: the reference for the model's counting.
Result referenceVote(const std::vector<ClassificationTree>& trees, const std::vector<std::string>& categories,
                     const std::vector<float>& x) {
    // Counts each tree's label text; the leader changes only on a strictly greater count, so ties
    // keep the earlier leader. Scores are count / trees in double, then float: 2 of 5 gives 0.4f.
    // The map walks texts in ascending order, so when "01" and "1" both parse to 1, the score of
    // "1" is written last and wins.
    std::map<std::string, unsigned> counts;
    std::string best;
    unsigned bestCount = 0;
    for (const auto& tree : trees) {
        const std::string label = tree.predict(x);
        const unsigned count = ++counts[label];
        if (count > bestCount) {
            best = label;
            bestCount = count;
        }
    }
    Result result;
    for (const auto& name : categories) result.second.emplace_back(name, 0.0f);
    // at() throws std::out_of_range when the parsed index is past the categories.
    for (const auto& entry : counts)
        result.second.at(boost::lexical_cast<unsigned>(entry.first)).second =
            static_cast<float>(static_cast<double>(entry.second) / trees.size());
    result.first = boost::lexical_cast<unsigned>(best);
    return result;
}

// The bytes writeToFile puts in a file, captured by bytesWrittenBy.
std::string fileBytes(RandomForestClassificationModel& m) {
    return bytesWrittenBy([&](std::FILE* f) { m.writeToFile(f); });
}

// The buffer is sized by getModelSize, and writeToStream must return exactly that many bytes, so
// the size and the writer have to agree.
std::string streamBytes(RandomForestClassificationModel& m) {
    std::string buffer(m.getModelSize(), '\0');
    EXPECT_EQ(m.writeToStream(&buffer[0]), static_cast<int>(buffer.size()));
    return buffer;
}

// Only categories and trees are set, with no descriptors, so models made from leaves alone are
// called on the empty row {}.
RandomForestClassificationModel categorical(std::vector<std::string> categories,
                                            const std::vector<ClassificationTree>& trees) {
    RandomForestClassificationModel m;
    m.setModelCategories(std::move(categories));
    m.setTreeEnsemble(trees);
    return m;
}

}  // namespace

// Trace for 1,0,1,0,2: "1" leads at 1, "0" ties at 1, "1" leads at 2, "0" ties at 2 and does not
// take the lead; the scores are 2/5, 2/5, 1/5 and 0.
TEST(RandomForestClassificationModel, MajorityVoteWithFirstToReachTies) {
    const auto m = categorical({"a", "b", "c", "d"}, leaves({"1", "0", "1", "0", "2"}));
    const Result r = m({});
    EXPECT_EQ(r.first, 1u);  // 1 and 0 both reach 2; 1 got there first
    const std::vector<std::pair<std::string, float>> expected = {{"a", 0.4f}, {"b", 0.4f}, {"c", 0.2f}, {"d", 0.0f}};
    EXPECT_EQ(r.second, expected);
    // "0" leads at 1, "1" ties, "1" leads at 2, and "0" only ties it at 2, so 1 wins.
    EXPECT_EQ(categorical({"a", "b"}, leaves({"0", "1", "1", "0"}))({}).first, 1u);
}

// Two texts of one number: scores are set in ascending text order, so the
// count of "1" lands after that of "01"; the winner is still the first label
// to reach the highest count.
TEST(RandomForestClassificationModel, LabelsOfTheSameNumberFollowTextOrder) {
    const Result r = categorical({"a", "b"}, leaves({"01", "1", "1"}))({});
    EXPECT_EQ(r.first, 1u);
    EXPECT_FLOAT_EQ(r.second[1].second, 2.0f / 3.0f);
    // "01" reaches 2 first, so index 1 wins, yet the score of index 1 is the single vote of "1",
    // since that text comes after "01".
    const Result s = categorical({"a", "b"}, leaves({"01", "01", "1"}))({});
    EXPECT_EQ(s.first, 1u);
    EXPECT_FLOAT_EQ(s.second[1].second, 1.0f / 3.0f);
}

TEST(RandomForestClassificationModel, LabelsThatAreNotNumbersThrowBadLexicalCast) {
    // Spaces beside a digit, a non-number, a default tree and an empty forest all end in the same
    // bad_lexical_cast message.
    const std::vector<std::vector<ClassificationTree>> forests = {
        leaves({"1", " 1"}), leaves({"1 ", "1"}), leaves({"0", "x"}), {ClassificationTree()}, {}};
    for (const auto& trees : forests) {
        const auto m = categorical({"a", "b"}, trees);
        try {
            m({});
            ADD_FAILURE() << "no exception for " << trees.size() << " trees";
        } catch (const boost::bad_lexical_cast& e) {
            EXPECT_STREQ(e.what(), "bad lexical cast: source type value could not be interpreted as target");
        }
    }
    // A number past the categories names none.
    EXPECT_THROW(categorical({"a", "b"}, leaves({"2"}))({}), std::out_of_range);
    // "-1" is refused with out_of_range, not as bad text.
    EXPECT_THROW(categorical({"a", "b"}, leaves({"-1"}))({}), std::out_of_range);
}

TEST(RandomForestClassificationModel, VotesAsACountPerLabelText) {
    const RandomForestClassificationModel m = randomModel();
    const auto trees = m.getTreeEnsemble();
    std::mt19937 rng(6);
    // 300 random rows are checked against the reference vote through both call forms.
    for (const auto& x : randomInputs(rng, 2, 300)) {
        const Result expected = referenceVote(trees, m.getModelCategories(), x);
        EXPECT_EQ(m(x), expected);
        // The two-argument call takes the two columns as separate vectors and must match the
        // single-vector call.
        EXPECT_EQ(m({x[0]}, {x[1]}), expected);
    }
}

TEST(RandomForestClassificationModel, RunGlowingComparesExpectedCategories) {
    // Tree 1 says "2" when x <= 1, else "0"; tree 2 always says "1".
    auto root = leaf("");
    root->left = leaf("2");
    root->left->threshold = 1.0f;
    root->right = leaf("0");
    RandomForestClassificationModel m =
        categorical({"a", "b", "c"}, {ClassificationTree(root), ClassificationTree(leaf("1"))});
    m.setDescriptors({{"x", ""}, {"y", ""}});
    // It starts with one stale value; the expected result has one entry per category, so the call
    // replaces what was there.
    std::vector<float> contributions = {7};
    // E at (2, 0): 1 x 0.5 = 0.5. Atom 1 moves x to 0.5: E = 0.5 + 2 x 0.5 = 1.5.
    const Result r = m.runGlowing({2.0f, 0.0f}, {{0, 1.5f, 0.5f}, {0, 0, 2}}, contributions);
    EXPECT_EQ(contributions, (std::vector<float>{0.0f, -1.0f, 0.0f}));
    // runGlowing also returns the plain prediction for the row it was given.
    EXPECT_EQ(r, m({2.0f, 0.0f}));

    // An empty atom list and an atom of too few values are refused, as is a row shorter than the
    // descriptor list.
    EXPECT_THROW(m.runGlowing({1, 2}, {}, contributions), std::invalid_argument);
    EXPECT_THROW(m.runGlowing({1, 2}, {{1}}, contributions), std::invalid_argument);
    EXPECT_THROW(m({1.0f}), std::invalid_argument);
}

TEST(RandomForestClassificationModel, SectionLayout) {
    RandomForestClassificationModel m = categorical({"a", "b"}, leaves({"1"}));
    m.setModelThresholds({0.5f});
    m.setDescriptors({{"x", ""}});
    m.setDescriptorImportances({0.5f});
    m.setHotellingsCoeff(1.5f);
    // The bytes of the single-leaf tree: a node count of one, then that node's fields, with its
    // label "1" as a length-prefixed text. They are spelled out by hand, so any change to the
    // record layout fails here.
    const std::string tree = le32(1) + leFloat(0) + std::string(1, '\0') + le32(0) + std::string(1, '\0') + le32(1) +
                             "1" + le32(3) + std::string("\0\1\1", 3);
    // The section as a whole: the tree count, the tree, an importance count of 1 with 0.5, the
    // coefficient 1.5, then five 32-bit words. It must end both the file and the stream output.
    const std::string section = le32(1) + tree + le32(1) + leFloat(0.5f) + leFloat(1.5f) + le32(0) + le32(0) +
                                le32(0) + le32(0) + le32(1);
    const std::string file = fileBytes(m);
    const std::string stream = streamBytes(m);
    for (const std::string* bytes : {&file, &stream}) {
        ASSERT_GT(bytes->size(), section.size());
        EXPECT_EQ(bytes->substr(bytes->size() - section.size()), section);
    }
    RandomForestClassificationModel base = categorical({"a", "b"}, {});
    base.setModelThresholds({0.5f});
    base.setDescriptors({{"x", ""}});
    // The model's size is the base class size plus exactly this section, measured on a model with
    // the same categories, thresholds and descriptors.
    EXPECT_EQ(m.getModelSize(), base.CatModel::getModelSize() + static_cast<int>(section.size()));

    // An empty importance list is the count 0 with no values.
    m.setDescriptorImportances({});
    const std::string none = streamBytes(m);
    // 28 bytes are seven 4-byte fields: the importance count of 0, the coefficient and the five
    // trailing words.
    EXPECT_EQ(none.substr(none.size() - 28),
              le32(0) + leFloat(1.5f) + le32(0) + le32(0) + le32(0) + le32(0) + le32(1));
}

TEST(RandomForestClassificationModel, RoundTripsThroughFileAndStream) {
    RandomForestClassificationModel m = randomModel();
    // The model is read back both from a file and from a stream. Each copy must keep the method,
    // 19 trees, the importances, the coefficient and the Hotelling means, predict the same, and
    // write the same bytes.
    File f = fileWithBytes(fileBytes(m));
    RandomForestClassificationModel fromFile(f.get());
    std::string stream = streamBytes(m);
    RandomForestClassificationModel fromStream;
    EXPECT_EQ(fromStream.readFromStream(&stream[0], static_cast<int>(stream.size())),
              static_cast<int>(stream.size()));
    std::mt19937 rng(12);
    const auto inputs = randomInputs(rng, 2, 200);
    for (RandomForestClassificationModel* back : {&fromFile, &fromStream}) {
        EXPECT_EQ(back->getModelMethod(), METHOD_RANDOM_FOREST_CLASSIFICATION);
        EXPECT_EQ(back->getTreeEnsemble().size(), 19u);
        EXPECT_EQ(back->getDescriptorImportances(), m.getDescriptorImportances());
        EXPECT_EQ(back->getHotellingsCoeff(), 3.5f);
        EXPECT_EQ(back->getHotellingsData()->means[1], 0.5);
        for (const auto& x : inputs) EXPECT_EQ((*back)(x), m(x));
        EXPECT_EQ(fileBytes(*back), fileBytes(m));
        EXPECT_EQ(streamBytes(*back), stream);
    }
    // Reading replaces the ensemble and the importances.
    RandomForestClassificationModel reused = categorical({}, leaves({"0", "0"}));
    reused.setDescriptorImportances({9, 9, 9});
    reused.readFromStream(&stream[0], static_cast<int>(stream.size()));
    EXPECT_EQ(reused.getTreeEnsemble().size(), 19u);
    EXPECT_EQ(reused.getDescriptorImportances(), m.getDescriptorImportances());
}

TEST(RandomForestClassificationModel, CopiesShareTreesAndOwnTheirHotellingData) {
    RandomForestClassificationModel m = randomModel();
    // The copy shares tree nodes, since the roots are the same pointer, but holds its own
    // Hotelling record. The self-assignment that follows must leave a working model, as the checks
    // after it show.
    RandomForestClassificationModel copy(m);
    EXPECT_NE(copy.getHotellingsData(), m.getHotellingsData());
    EXPECT_EQ(copy.getTreeEnsemble()[3].getRoot(), m.getTreeEnsemble()[3].getRoot());
    RandomForestClassificationModel assigned;
    assigned = copy;
    assigned = assigned;
    EXPECT_NE(assigned.getHotellingsData(), copy.getHotellingsData());
    EXPECT_EQ(assigned.getHotellingsCoeff(), 3.5f);
    EXPECT_EQ(assigned.getDescriptorImportances(), m.getDescriptorImportances());
    EXPECT_EQ(assigned({0.5f, 1.0f}), m({0.5f, 1.0f}));
}

TEST(RandomForestClassificationModel, DamagedInputsAreRefused) {
    RandomForestClassificationModel m = randomModel();
    // Every shorter prefix of the file and of the stream must be refused, and flipped stream bytes
    // must be handled as the Corruption.h helpers require.
    expectEveryFilePrefixRefused(fileBytes(m), [](std::FILE* f) { RandomForestClassificationModel back(f); });
    const std::string stream = streamBytes(m);
    auto load = [](char* buffer, int length) {
        RandomForestClassificationModel back;
        back.readFromStream(buffer, length);
    };
    expectEveryStreamPrefixRefused(stream, load);
    expectFlippedBytesHandled(stream, load);
}

TEST(RandomForestClassificationModel, TextReport) {
    RandomForestClassificationModel m = randomModel();
    m.setExternalDescriptors({"ext"});
    // The report is the base report plus the used descriptors: the external one, then the model's
    // own, counted as 3.
    EXPECT_EQ(m.getAsString(), m.CatModel::getAsString() + "Descriptors used: (3)\n   ext\n   x\n   y\n");
}

TEST(RandomForestClassificationModel, HtmlDescription) {
    DescribedModel m;
    m.setModelCategories({"low", "mid", "high"});
    m.setModelThresholds({0.5f, 1.25f});
    m.setTrainingConfusionMatrix(square(3, {5, 1, 0, 1, 6, 1, 0, 1, 7}));
    m.setValidationConfusionMatrix(square(3, {2, 0, 0, 0, 2, 1, 0, 0, 3}));
    m.setDescriptors({{"logP", ""}, {"MW", ""}});
    m.setDescriptorImportances({0.5f, 0.25f});
    const auto categories = m.getModelCategories();
    // Names are padded to 50 characters and values to 20: "logP" gets 46 spaces, "MW" 48, "0.5" 17
    // and "0.25" 16.
    const std::string table =
        "<table width=100%><tr><th width=50% align=left>Descriptor</th><th width=50% align=left> Importance</th></tr>"
        "<tr><td width=50%>" + std::string(46, ' ') + "logP</td><td width=50%>" + std::string(17, ' ') +
        "0.5</td></tr><tr><td width=50%>" + std::string(48, ' ') + "MW</td><td width=50%>" + std::string(16, ' ') +
        "0.25</td></tr></table>";
    const std::string matrices = "<p><h4>Confusion matrices</h4></p><p></p><p><h4>Training set</h4></p>" +
                                 DescribedModel::formatMatrix(m.getTrainingConfusionMatrix(), categories) +
                                 "<p></p><p><h4>Validation set</h4></p>" +
                                 DescribedModel::formatMatrix(m.getValidationConfusionMatrix(), categories) + "<p></p>";
    // The thresholds 0.5 and 1.25 give three ranges: up to and including 0.5, above 0.5 up to
    // 1.25, and above 1.25.
    EXPECT_EQ(m.getDescriptionHTML(),
              "<p></p><p>Data was classified into 3 classes</p><ul><li>Y &lt;= 0.5, class low</li>"
              "<li>0.5&lt; Y &lt;= 1.25, class mid</li><li>1.25&lt; Y, class high</li></ul><p></p>" +
                  matrices + table);

    // With a test set its table follows; classified models list the classes.
    m.setTestConfusionMatrix(square(3, {1, 0, 0, 0, 1, 0, 0, 0, 1}));
    // Classified models list their classes without ranges. The importances 0.1f and 1/3 print with
    // nine significant digits, 0.100000001 and 0.333333343, each 11 characters after 9 spaces to
    // fill 20.
    m.setClassified(true);
    m.setDescriptorImportances({0.1f, 1.0f / 3.0f});
    const std::string html = m.getDescriptionHTML();
    EXPECT_NE(html.find("<ul><li>class low</li><li>class mid</li><li>class high</li></ul>"), std::string::npos);
    EXPECT_NE(html.find("<p></p><p><h4>Test set</h4></p>" +
                        DescribedModel::formatMatrix(m.getTestConfusionMatrix(), categories) + "<table width=100%>"),
              std::string::npos);
    EXPECT_NE(html.find(std::string(9, ' ') + "0.100000001</td>"), std::string::npos);
    EXPECT_NE(html.find(std::string(9, ' ') + "0.333333343</td>"), std::string::npos);
}

TEST(RandomForestClassificationModel, HtmlWithoutThresholdsOrImportances) {
    // One category, no thresholds and no importances: the class list names the category alone and
    // the importance cell is empty.
    RandomForestClassificationModel m = categorical({"only"}, {});
    m.setDescriptors({{"x", ""}});
    const std::string html = m.getDescriptionHTML();
    const std::string head = "<p></p><p>Data was classified into 1 classes</p><ul><li>class only</li></ul>";
    EXPECT_EQ(html.substr(0, head.size()), head);
    EXPECT_NE(html.find("x</td><td width=50%></td></tr></table>"), std::string::npos);
}
