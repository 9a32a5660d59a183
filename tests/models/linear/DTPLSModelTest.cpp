/*
 * Checks DTPLSModel, which uses a decision tree to choose one of several linear sub-models,
 * evaluates it in single precision, and reports that sub-model's uncertainty only while the input
 * lies inside a Hotelling region. Coefficients are stored one row per column with one entry per
 * sub-model, while free terms and uncertainties hold one entry per sub-model. The tests cover
 * prediction and routing in both call forms, atom contributions, error cases, the byte layout of
 * the serialized section, reading older version 4 files, deep copies and the text report. Trees
 * passed to setTree stay owned by the caller's smart pointers in several tests, because setTree
 * does not free the tree it replaces.
 */
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "models/linear/DTPLSModel.h"
#include "numerics/HotellingsBuilder.h"
#include "support/Corruption.h"
#include "support/TestFiles.h"

using namespace testing_support;

namespace {

// Training counts are {id, 2}, so the report and the layout checks can tell leaves apart.
DecisionTree* leaf(unsigned result, int id) {
    DecisionTree* node = new DecisionTree;
    node->setResult(result);
    node->setID(id);
    node->setTrainingCounts({static_cast<unsigned>(id), 2});
    return node;
}

// Column 0 > 0.5 selects sub-model 1, anything else sub-model 0.
DecisionTree* splitOnFirst() {
    DecisionTree* root = new DecisionTree;
    root->setThreshold(0.5f);
    // The first child is taken when column 0 exceeds the threshold; here it is leaf 1, which
    // selects sub-model 1.
    root->setChildren(leaf(1, 1), leaf(0, 2));
    return root;
}

HOTI* hotellingsFor(const std::vector<std::vector<double>>& rows, float& coefficient) {
    std::vector<const double*> pointers;
    for (const auto& r : rows) pointers.push_back(r.data());
    HOTI* h = createHOTI(static_cast<std::uint32_t>(rows[0].size()));
    // The Hotelling data is built from the given rows at the 0.95 level; the returned coefficient
    // goes out through `coefficient` for the model to store.
    coefficient = generateHotellingsData(pointers.data(), static_cast<int>(rows.size()), h, 0.95);
    return h;
}

// Two columns x, y; two sub-models: 1·x + 2·y (+0) and 10·x + 20·y + 5.
DTPLSModel twoSubModels() {
    DTPLSModel m;
    m.setModelName("dtpls");
    m.setDescriptors({{"x", ""}, {"y", "second"}});
    // One row per column: x has 1 and 10, y has 2 and 20 for sub-models 0 and 1.
    m.setModelCoefficients({{1.0f, 10.0f}, {2.0f, 20.0f}});
    m.setFreeTerms({0.0f, 5.0f});
    m.setUncertainties({0.25f, 0.5f});
    m.setTree(splitOnFirst());
    float coefficient = 0.0f;
    m.setHotellingsData(hotellingsFor({{0, 0}, {1, 0.5}, {0.2, 1.5}, {1, 1.2}, {0.8, 0.3}, {0.1, 1}, {0.6, 0.9}},
                                      coefficient));
    m.setHotellingsCoeff(coefficient);
    return m;
}

std::string fileBytes(DTPLSModel& m) {
    return bytesWrittenBy([&](std::FILE* f) { m.writeToFile(f); });
}

std::string streamBytes(DTPLSModel& m) {
    std::string buffer(m.getModelSize(), '\0');
    EXPECT_EQ(m.writeToStream(&buffer[0]), static_cast<int>(buffer.size()));
    return buffer;
}

// The bytes written after the ContModel part, which is the DTPLS section itself.
int sectionSize(DTPLSModel& m) { return m.getModelSize() - m.ContModel::getModelSize(); }

// The last input lies far from the Hotelling sample points, so it falls outside the region.
const std::vector<std::vector<float>> kInputs = {{1, 1}, {0, 1}, {0.6f, 0.8f}, {0.4f, 0.7f}, {30, -20}};

}  // namespace

TEST(DTPLSModel, PredictsWithTheSubModelOfTheLeaf) {
    DTPLSModel m = twoSubModels();
    EXPECT_EQ(m({1.0f, 1.0f}).first, 35.0f);  // leaf 1: 10 + 20 + 5
    EXPECT_EQ(m({0.0f, 1.0f}).first, 2.0f);   // leaf 0: 0 + 2 + 0
    // Uncertainty of the selected sub-model inside the Hotelling region, the
    // huge value outside it.
    EXPECT_EQ(m({0.6f, 0.8f}).second, 0.5f);
    EXPECT_EQ(m({0.4f, 0.7f}).second, 0.25f);
    EXPECT_EQ(m({30.0f, -20.0f}).second, ContModel::OUTSIDE_UNCERTAINTY);
    // A zero coefficient leaves no region, so every input gets the outside value.
    m.setHotellingsCoeff(0.0f);
    for (const auto& x : kInputs) EXPECT_EQ(m(x).second, ContModel::OUTSIDE_UNCERTAINTY);
}

TEST(DTPLSModel, SingleLeafIsAPlainLinearModel) {
    DTPLSModel m = twoSubModels();
    m.setFreeTerms({0.5f});
    m.setUncertainties({0.1f});
    m.setModelCoefficients({{1.0f}, {2.0f}});
    // Taken before setTree, because setTree does not free the tree it replaces.
    std::unique_ptr<DecisionTree> old(const_cast<DecisionTree*>(m.getTree()));
    m.setTree(leaf(0, 1));
    // One leaf, so always sub-model 0: 1·3 + 2·4 + 0.5 = 11.5.
    EXPECT_EQ(m({3.0f, 4.0f}).first, 11.5f);
    // setTree left the old tree to its holder, which can still use and free it.
    EXPECT_EQ(old->findLeaf({1.0f})->getResult(), 1u);
}

TEST(DTPLSModel, SumsInSinglePrecisionInOrder) {
    DTPLSModel m;
    m.setDescriptors({{"a", ""}, {"b", ""}, {"c", ""}});
    m.setModelCoefficients({{1.0f}, {1.0f}, {1.0f}});
    m.setFreeTerms({0.0f});
    m.setUncertainties({0.0f});
    m.setTree(leaf(0, 1));
    // Summed left to right in float: 1e8 + 1 rounds back to 1e8, then subtracting 1e8 gives 0, not
    // 1.
    EXPECT_EQ(m({1e8f, 1.0f, -1e8f}).first, 0.0f);
    EXPECT_EQ(m({1e8f}, {1.0f, -1e8f}).first, 0.0f);
}

TEST(DTPLSModel, TwoVectorFormRoutesWithTheDescriptorsAlone) {
    DTPLSModel m = twoSubModels();
    m.setDescriptors({{"y", ""}});
    // Columns are now the external x followed by the descriptor y.
    m.setExternalDescriptors({"x"});
    // Without external values both forms route the same input.
    for (const auto& x : kInputs) EXPECT_EQ(m({}, x), m(x));
    // With them, tree index 0 is b[0] in the two-vector form but x[0] (the
    // external value) in the one-vector form.
    EXPECT_EQ(m({1.0f, 1.0f}).first, 35.0f);
    EXPECT_EQ(m({1.0f}, {1.0f}).first, 35.0f);
    EXPECT_EQ(m({0.0f, 1.0f}).first, 2.0f);
    // Coefficients still use the joined row: 10·0 + 20·1 + 5 = 25.
    EXPECT_EQ(m({0.0f}, {1.0f}).first, 25.0f);  // routed to sub-model 1 by b[0] = 1
    // Sub-model 0 on the joined row {1, 0}: 1·1 + 2·0 + 0 = 1.
    EXPECT_EQ(m({1.0f}, {0.0f}).first, 1.0f);   // routed to sub-model 0 by b[0] = 0
    // The Hotelling test still sees a followed by b.
    EXPECT_EQ(m({0.6f}, {0.8f}).second, m({0.6f, 0.8f}).second);
}

TEST(DTPLSModel, RunGlowingSpreadsTheSelectedSubModel) {
    DTPLSModel m = twoSubModels();
    std::vector<float> contributions = {7, 7};
    const auto result = m.runGlowing({1, 1}, {{1, 0, 1}, {0, 1, 1}}, contributions);
    // Sub-model 1 spreads its coefficients over the atoms of each column: 10·{1,0,1} + 20·{0,1,1}
    // = {10, 20, 30}; the free term is not included.
    EXPECT_EQ(contributions, (std::vector<float>{10, 20, 30}));
    EXPECT_EQ(result, m({1, 1}));
    m.runGlowing({0, 1}, {{1, 0, 0.5f}, {0, 1, 0.5f}}, contributions);
    // Sub-model 0: 1·{1,0,0.5} + 2·{0,1,0.5} = {1, 2, 1.5}, replacing the previous three values.
    EXPECT_EQ(contributions, (std::vector<float>{1, 2, 1.5f}));
}

TEST(DTPLSModel, MisuseGivesClearErrors) {
    DTPLSModel m = twoSubModels();
    std::vector<float> contributions;
    EXPECT_THROW(m({1.0f}), std::invalid_argument);
    EXPECT_THROW(m({1.0f}, {2.0f, 3.0f}), std::invalid_argument);
    EXPECT_THROW(m.runGlowing({1, 2}, {}, contributions), std::invalid_argument);
    EXPECT_THROW(m.runGlowing({1, 2}, {{1}, {1, 2}}, contributions), std::invalid_argument);

    // A leaf selecting a sub-model the model does not hold.
    m.setFreeTerms({0.0f});
    // Only sub-model 0 has a free term now, so leaf 1 fails while leaf 0 still predicts.
    EXPECT_THROW(m({1.0f, 1.0f}), std::out_of_range);
    EXPECT_EQ(m({0.0f, 1.0f}).first, 2.0f);
    m.setFreeTerms({0.0f, 5.0f});
    m.setModelCoefficients({{1.0f, 10.0f}, {2.0f}});
    // The y row lacks an entry for sub-model 1.
    EXPECT_THROW(m({1.0f, 1.0f}), std::out_of_range);

    DTPLSModel noTree;
    EXPECT_THROW(noTree({}), std::logic_error);
    // A node that belongs to another tree cannot become a model's tree.
    std::unique_ptr<DecisionTree> other(splitOnFirst());
    // The greater child is a node inside another tree, not the root of its own.
    EXPECT_THROW(noTree.setTree(other->getGreaterChild()), std::invalid_argument);
}

TEST(DTPLSModel, SectionLayout) {
    DTPLSModel m = twoSubModels();
    const std::string bytes = fileBytes(m);
    const HOTI* h = m.getHotellingsData();
    std::string tree;
    // The four zero fields that end each leaf record after the one-byte flag and nine 32-bit
    // fields.
    const std::string tail = le32(0) + le32(0) + le32(0) + le32(0);  // id and the counts below
    // Nodes are written root first, then the greater and the lesser leaf; each record is 1 + 13 ×
    // 4 = 53 bytes, with the first byte 0 for the split node and 1 for leaves.
    tree += std::string(1, '\0') + le32(0) + le32(0) + leFloat(0.5f) + le32(0) + le32(0) + le32(0) + le32(0) +
            le32(0) + le32(0) + le32(0) + le32(0) + le32(0) + le32(0);
    tree += "\x01" + le32(1) + le32(0) + leFloat(0) + le32(0) + le32(0) + le32(0) + le32(1) + le32(1) + le32(2) +
            tail;
    tree += "\x01" + le32(0) + le32(0) + leFloat(0) + le32(0) + le32(0) + le32(0) + le32(2) + le32(2) + le32(2) +
            tail;
    // Only the Hotelling field names are relied on here; their values come from the built data
    // rather than fixed numbers.
    std::string hoti = le32(2) + le32(2) + le32(h->sampleCount) + le32(h->componentCount) + le32(1);
    for (int i = 0; i < 2; ++i) hoti += leDouble(h->eigenvalues[i]);
    for (int i = 0; i < 2; ++i) hoti += leDouble(h->means[i]);
    for (int i = 0; i < 4; ++i) hoti += leDouble(h->loadings[i]);
    // The section order is: sub-model count, free terms, coefficient rows, uncertainties, tree,
    // Hotelling coefficient, then the Hotelling record.
    const std::string section = le32(2) + leFloat(0) + leFloat(5) + leFloat(1) + leFloat(10) + leFloat(2) +
                                leFloat(20) + leFloat(0.25f) + leFloat(0.5f) + tree +
                                leFloat(m.getHotellingsCoeff()) + hoti;
    EXPECT_EQ(sectionSize(m), static_cast<int>(section.size()));
    ASSERT_GT(bytes.size(), section.size());
    // The same section must end both the file and the stream bytes.
    EXPECT_EQ(bytes.substr(bytes.size() - section.size()), section);
    const std::string stream = streamBytes(m);
    EXPECT_EQ(stream.substr(stream.size() - section.size()), section);
}

TEST(DTPLSModel, RoundTripsThroughFileAndStream) {
    DTPLSModel m = twoSubModels();
    m.setExternalDescriptors({"e"});
    // Three rows now match the three columns: the external e, then x and y.
    m.setModelCoefficients({{0.5f, -1.0f}, {1.0f, 10.0f}, {2.0f, 20.0f}});
    File f = fileWithBytes(fileBytes(m));
    DTPLSModel fromFile(f.get());
    std::string stream = streamBytes(m);
    DTPLSModel fromStream;
    EXPECT_EQ(fromStream.readFromStream(&stream[0], static_cast<int>(stream.size())),
              static_cast<int>(stream.size()));
    for (DTPLSModel* back : {&fromFile, &fromStream}) {
        EXPECT_EQ(back->getModelCoefficients(), m.getModelCoefficients());
        EXPECT_EQ(back->getFreeTerms(), m.getFreeTerms());
        EXPECT_EQ(back->getUncertainties(), m.getUncertainties());
        EXPECT_EQ(back->getHotellingsCoeff(), m.getHotellingsCoeff());
        ASSERT_NE(back->getTree(), nullptr);
        EXPECT_EQ(*back->getTree(), *m.getTree());
        for (const auto& x : {std::vector<float>{1, 1, 1}, std::vector<float>{2, 0.2f, 0.4f},
                              std::vector<float>{0, 50, 50}})
            EXPECT_EQ((*back)(x), m(x));
        // Writing the read-back model must reproduce the original bytes exactly.
        EXPECT_EQ(fileBytes(*back), fileBytes(m));
    }
}

TEST(DTPLSModel, ReadsVersion4FilesWithShortTreeRecords) {
    DTPLSModel m = twoSubModels();
    const std::string current = fileBytes(m);
    const std::size_t sectionStart = current.size() - sectionSize(m);
    // Version 4 base section: the same bytes with the version field changed
    // (the model ID line is then read and dropped).
    std::string old = current.substr(0, sectionStart);
    // Changes the 32-bit field at byte offset 4 to version 4.
    old.replace(4, 4, le32(4));
    // 36 bytes: the sub-model count, 2 free terms, 4 coefficients and 2 uncertainties, each 4
    // bytes.
    const std::size_t vectors = 4 + 4 * (2 + 4 + 2);
    old += current.substr(sectionStart, vectors);
    // Each node record without its last 28 bytes (id and counts).
    const std::size_t treeStart = sectionStart + vectors;
    // Keeps the first 25 of each 53-byte node record, dropping the last 28.
    for (std::size_t node = 0; node < 3; ++node) old += current.substr(treeStart + node * 53, 25);
    old += current.substr(treeStart + 3 * 53);
    File f = fileWithBytes(old);
    DTPLSModel back(f.get());
    EXPECT_EQ(back.getModelVersion(), 4);
    EXPECT_EQ(back.getTree()->getGreaterChild()->getID(), 0);
    // The dropped fields read back as zero, while the result and the predictions are unchanged.
    EXPECT_EQ(back.getTree()->getGreaterChild()->getTrainingCounts(), DecisionTree::Counts(0, 0));
    EXPECT_EQ(back.getTree()->getGreaterChild()->getResult(), 1u);
    for (const auto& x : kInputs) EXPECT_EQ(back(x), m(x));
}

TEST(DTPLSModel, SectionWithoutSubModels) {
    DTPLSModel m;
    m.setDescriptors({{"x", ""}, {"y", ""}});
    m.setModelCoefficients({{}, {}});
    m.setTree(leaf(0, 1));
    const std::string bytes = fileBytes(m);
    // L = 0, two empty blocks, no uncertainties, one leaf, coefficient, empty Hotelling record.
    EXPECT_EQ(sectionSize(m), 4 + 53 + 4 + 4 + 16);
    File f = fileWithBytes(bytes);
    DTPLSModel back(f.get());
    EXPECT_EQ(back.getModelCoefficients(), (std::vector<std::vector<float>>{{}, {}}));
    EXPECT_TRUE(back.getFreeTerms().empty());
    // The leaf selects sub-model 0, which does not exist.
    EXPECT_THROW(back({1.0f, 2.0f}), std::out_of_range);
}

TEST(DTPLSModel, WriterRefusesWhatItsReaderCouldNotReadBack) {
    auto refused = [](DTPLSModel& m) {
        File f(std::tmpfile());
        EXPECT_THROW(m.writeToFile(f.get()), std::logic_error);
        // A refused write must leave the file empty, so the checks run before any byte is written.
        EXPECT_EQ(std::ftell(f.get()), 0);
        std::string buffer(4096, '\0');
        EXPECT_THROW(m.writeToStream(&buffer[0]), std::logic_error);
    };
    DTPLSModel noTree;
    refused(noTree);
    DTPLSModel shortColumn = twoSubModels();
    // Ragged rows, more uncertainties than sub-models, and fewer rows than columns are refused, as
    // is a missing tree.
    shortColumn.setModelCoefficients({{1.0f, 10.0f}, {2.0f}});
    refused(shortColumn);
    DTPLSModel extraUncertainty = twoSubModels();
    extraUncertainty.setUncertainties({1, 2, 3});
    refused(extraUncertainty);
    DTPLSModel missingColumn = twoSubModels();
    missingColumn.setModelCoefficients({{1.0f, 10.0f}});
    refused(missingColumn);
}

TEST(DTPLSModel, CopiesOwnTheirTreeAndHotellingData) {
    auto original = std::make_unique<DTPLSModel>(twoSubModels());
    DTPLSModel copy(*original);
    EXPECT_NE(copy.getTree(), original->getTree());
    EXPECT_NE(copy.getHotellingsData(), original->getHotellingsData());
    DTPLSModel assigned;
    assigned.setTree(leaf(0, 1));
    // Taken out before setTree(nullptr), so the assignment below does not leave the first tree
    // behind unowned.
    std::unique_ptr<DecisionTree> held(const_cast<DecisionTree*>(assigned.getTree()));
    assigned.setTree(nullptr);
    assigned = copy;
    // Self-assignment must leave a working model.
    assigned = assigned;
    EXPECT_NE(assigned.getTree(), copy.getTree());
    std::vector<std::pair<float, float>> expected;
    for (const auto& x : kInputs) expected.push_back((*original)(x));
    // Destroying the original checks that neither the copy nor the assigned model still points
    // into its tree or Hotelling data.
    original.reset();
    for (std::size_t i = 0; i < kInputs.size(); ++i) {
        EXPECT_EQ(copy(kInputs[i]), expected[i]);
        EXPECT_EQ(assigned(kInputs[i]), expected[i]);
    }
}

TEST(DTPLSModel, ReadingReplacesWhatTheModelHeld) {
    DTPLSModel m = twoSubModels();
    std::string stream = streamBytes(m);
    DTPLSModel reader;
    reader.setTree(splitOnFirst());
    reader.setHotellingsData(createHOTI(3));
    reader.readFromStream(&stream[0], static_cast<int>(stream.size()));
    EXPECT_EQ(*reader.getTree(), *m.getTree());
    // The 3-dimensional Hotelling data set before reading is replaced by the 2-dimensional data
    // from the stream.
    EXPECT_EQ(reader.getHotellingsData()->dimension, 2u);
    EXPECT_EQ(reader({1, 1}), m({1, 1}));
}

TEST(DTPLSModel, DamagedInputsAreRefused) {
    DTPLSModel m = twoSubModels();
    expectEveryFilePrefixRefused(fileBytes(m), [](std::FILE* f) { DTPLSModel back(f); });
    const std::string stream = streamBytes(m);
    auto load = [](char* buffer, int length) {
        DTPLSModel back;
        back.readFromStream(buffer, length);
    };
    expectEveryStreamPrefixRefused(stream, load);
    expectFlippedBytesHandled(stream, load);
}

TEST(DTPLSModel, TextReport) {
    DTPLSModel m = twoSubModels();
    EXPECT_EQ(m.getDescriptionHTML(), "<br>");
    const std::string text = m.getAsString();
    const std::string expected =
        m.ContModel::getAsString() + "\n" + "Hotellings Coefficient: " +
        [&] {
            std::ostringstream s;
            s << m.getHotellingsCoeff();
            return s.str();
        }() +
        "\n" +
        "\nx > 0.5\n   --> Result: 1(Trn: 1/2 Val:0/0 Test:0/0) Leaf 1\nx <= 0.5\n    --> Result: 0(Trn: 2/2 "
        "Val:0/0 Test:0/0) Leaf 2\n"
        "Descriptors & Coefficients used: (2)\n   x 1 10 \n   y 2 20 \n\nFree Terms: 0 5 \n";
    EXPECT_EQ(text, expected);
}
