/*
 * Tests the categorical section that CatModel adds after the base model sections. It uses
 * FixedCatModel, a minimal concrete subclass whose every prediction puts all weight on the first
 * category. The tests find where the section starts from the base bytes alone, then check the
 * exact file and stream layout, round trips, older files with float matrices, copies and the
 * refusal of thresholds that do not fit. They also cover the text report and the HTML confusion
 * matrix. A two-category sample with distinct training, validation and test matrices supplies most
 * of the values.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "model/CatModel.h"
#include "support/Corruption.h"
#include "support/TestFiles.h"

using namespace testing_support;

namespace {

// The smallest concrete categorical model: always predicts the first category.
class FixedCatModel : public CatModel {
public:
    using Result = std::pair<unsigned, std::vector<std::pair<std::string, float>>>;
    // The default model sets only a method; the FILE constructor reads everything through
    // CatModel.
    FixedCatModel() { modelMethod = METHOD_DECISION_TREE; }
    explicit FixedCatModel(std::FILE* file) : CatModel(file) {}

    const std::string getDescriptionHTML() const override {
        // Joins the training and validation tables; formatMatrix renders an empty matrix as
        // nothing, so a missing validation set adds no text.
        return formatMatrix(trainingConfusionMatrix, categories) + formatMatrix(validationConfusionMatrix, categories);
    }
    Result operator()(const std::vector<float>&, const std::vector<float>&) const override { return predict(); }
    Result operator()(const std::vector<float>&) const override { return predict(); }
    Result runGlowing(const std::vector<float>&, const std::vector<std::vector<float>>&,
                      std::vector<float>& atomContributions) const override {
        // No atom gets a contribution, so the vector is left empty.
        atomContributions.clear();
        return predict();
    }

    using CatModel::formatMatrix;
    // The base sections alone, to find where the categorical section starts.
    std::string baseFileBytes() {
        // The qualified call skips virtual dispatch, so only the base Model sections are written;
        // their length is the offset where the categorical section begins.
        return bytesWrittenBy([this](std::FILE* f) { Model::writeToFile(f); });
    }
    int baseStreamSize() { return Model::getModelSize(); }

private:
    // Returns index 0 and one score per category: 1 for the first category and 0 for every other.
    Result predict() const {
        Result r{0, {}};
        for (std::size_t i = 0; i < categories.size(); ++i) r.second.emplace_back(categories[i], i == 0 ? 1.0f : 0.0f);
        return r;
    }
};

// values is read row by row and must hold n * n entries: square(2, {8, 2, 1, 9}) puts 8 2 in row 0
// and 1 9 in row 1.
Matrix square(unsigned n, const std::vector<double>& values) {
    Matrix m(n, n);
    for (unsigned i = 0; i < n; ++i)
        for (unsigned j = 0; j < n; ++j) m(i, j) = values[i * n + j];
    return m;
}

std::vector<double> elements(const Matrix& m) { return std::vector<double>(m.getData(), m.getData() + m.elementCount()); }

void expectSameMatrix(const Matrix& a, const Matrix& b) {
    EXPECT_EQ(a.rows(), b.rows());
    EXPECT_EQ(a.cols(), b.cols());
    EXPECT_EQ(a.type(), b.type());
    EXPECT_EQ(elements(a), elements(b));
}

// The training stats 0.75 and 0.875 reappear as Kappa and Accuracy in the text report, and the
// training matrix drives the formatMatrix figures.
FixedCatModel twoCategoryModel() {
    FixedCatModel m;
    m.setModelName("cat");
    m.setDescriptors({{"x", ""}});
    m.setModelCategories({"inactive", "active"});
    m.setModelThresholds({0.5f});
    m.setTrainingSetStats({0.75f, 0.875f});
    m.setTrainingConfusionMatrix(square(2, {8, 2, 1, 9}));
    m.setValidationConfusionMatrix(square(2, {4, 1, 0, 5}));
    m.setTestConfusionMatrix(square(2, {3, 0, 2, 3}));
    return m;
}

std::string fileBytes(CatModel& m) {
    return bytesWrittenBy([&](std::FILE* f) { m.writeToFile(f); });
}

std::string streamBytes(CatModel& m) {
    std::string buffer(m.getModelSize(), '\0');
    EXPECT_EQ(m.writeToStream(&buffer[0]), static_cast<int>(buffer.size()));
    return buffer;
}

std::string matrixRecord(const Matrix& m, bool narrow = false) {
    // A matrix is stored as rows, columns and type in 4 bytes each, then its elements as 8-byte
    // doubles, or as 4-byte floats when narrow; a 2x2 matrix takes 12 + 8 * 4 = 44 bytes.
    std::string bytes = le32(m.rows()) + le32(m.cols()) + le32(m.type());
    for (double v : elements(m)) bytes += narrow ? leFloat(static_cast<float>(v)) : leDouble(v);
    return bytes;
}

void expectSameSection(const CatModel& a, const CatModel& b) {
    EXPECT_EQ(a.getModelCategories(), b.getModelCategories());
    EXPECT_EQ(a.getModelThresholds(), b.getModelThresholds());
    expectSameMatrix(a.getTrainingConfusionMatrix(), b.getTrainingConfusionMatrix());
    expectSameMatrix(a.getValidationConfusionMatrix(), b.getValidationConfusionMatrix());
    expectSameMatrix(a.getTestConfusionMatrix(), b.getTestConfusionMatrix());
}

}  // namespace

TEST(CatModel, SectionLayoutInFilesAndStreams) {
    FixedCatModel m = twoCategoryModel();
    const std::string matrices = matrixRecord(m.getTrainingConfusionMatrix()) +
                                 matrixRecord(m.getValidationConfusionMatrix()) +
                                 matrixRecord(m.getTestConfusionMatrix());

    const std::string file = fileBytes(m);
    const std::string base = m.baseFileBytes();
    EXPECT_EQ(file.substr(0, base.size()), base);
    // In a file the section holds the category count, each name ended by a line feed, the
    // threshold and then the three matrices.
    EXPECT_EQ(file.substr(base.size()), le32(2) + "inactive\nactive\n" + leFloat(0.5f) + matrices);

    const std::string stream = streamBytes(m);
    const std::size_t baseSize = static_cast<std::size_t>(m.baseStreamSize());
    // Streams end names with NUL instead: "inactive\0" is 9 bytes and "active\0" is 7, the 16
    // counted below.
    EXPECT_EQ(stream.substr(baseSize), le32(2) + std::string("inactive\0active\0", 16) + leFloat(0.5f) + matrices);
    // 4 bytes of count, 16 of names, 4 of threshold and three 44-byte matrices make 156 bytes past
    // the base.
    EXPECT_EQ(m.getModelSize(), m.baseStreamSize() + 4 + 16 + 4 + 3 * (12 + 8 * 4));

    // One category: no threshold is stored.
    FixedCatModel single;
    single.setModelCategories({"only"});
    const std::string singleFile = fileBytes(single);
    // Unset matrices are written as headers with no elements.
    EXPECT_EQ(singleFile.substr(single.baseFileBytes().size()),
              le32(1) + "only\n" + matrixRecord(Matrix()) + matrixRecord(Matrix()) + matrixRecord(Matrix()));
}

TEST(CatModel, RoundTripsThroughFileAndStream) {
    FixedCatModel m = twoCategoryModel();
    m.setTestConfusionMatrix(Matrix());  // a model without a test set

    File f = fileWithBytes(fileBytes(m));
    FixedCatModel fromFile(f.get());
    EXPECT_EQ(fromFile.getModelType(), MODEL_CATEGORICAL);
    // A freshly written file carries version 9.
    EXPECT_EQ(fromFile.getModelVersion(), 9);
    expectSameSection(fromFile, m);
    EXPECT_EQ(fromFile.getTrainingSetStats(), m.getTrainingSetStats());
    EXPECT_EQ(fromFile({1.0f}), m({1.0f}));

    std::string stream = streamBytes(m);
    FixedCatModel fromStream;
    fromStream.setModelCategories({"stale"});  // replaced, not appended to
    EXPECT_EQ(fromStream.readFromStream(&stream[0], static_cast<int>(stream.size())),
              static_cast<int>(stream.size()));
    expectSameSection(fromStream, m);
    EXPECT_EQ(fromStream({1.0f}), fromFile({1.0f}));

    // A null buffer writes or reads nothing and returns 0 instead of failing.
    EXPECT_EQ(fromStream.writeToStream(nullptr), 0);
    EXPECT_EQ(fromStream.readFromStream(nullptr, 10), 0);
    fromStream.writeToFile(nullptr);  // nothing to do, nothing thrown
}

TEST(CatModel, OlderFilesStoreFloatMatrices) {
    FixedCatModel m = twoCategoryModel();
    // The same model as a version-6 file: the version field patched, the
    // matrices with 4-byte elements.
    std::string base = m.baseFileBytes();
    // The version field occupies bytes 4 to 7 of the base section.
    base.replace(4, 4, le32(6));
    const std::string bytes = base + le32(2) + "inactive\nactive\n" + leFloat(0.5f) +
                              matrixRecord(m.getTrainingConfusionMatrix(), true) +
                              matrixRecord(m.getValidationConfusionMatrix(), true) +
                              matrixRecord(m.getTestConfusionMatrix(), true);
    File f = fileWithBytes(bytes);
    FixedCatModel old(f.get());
    EXPECT_EQ(old.getModelVersion(), 6);
    expectSameSection(old, m);
    // The reader must stop exactly at the end of the narrow matrices, so their elements were read
    // as 4 bytes each, not 8.
    EXPECT_EQ(std::ftell(f.get()), static_cast<long>(bytes.size()));
}

TEST(CatModel, CopiesCarryEveryMember) {
    FixedCatModel m = twoCategoryModel();
    m.setClassified(true);
    FixedCatModel copy(m);
    EXPECT_TRUE(copy.isClassified());
    expectSameSection(copy, m);
    FixedCatModel assigned;
    assigned = m;
    EXPECT_TRUE(assigned.isClassified());
    expectSameSection(assigned, m);
    // The copy's matrix still has 2 rows after the original changes, so copies do not share matrix
    // data.
    m.setTrainingConfusionMatrix(square(1, {1}));
    EXPECT_EQ(copy.getTrainingConfusionMatrix().rows(), 2u);
}

TEST(CatModel, ThresholdsThatDoNotFitTheCategoriesAreNotWritten) {
    FixedCatModel m = twoCategoryModel();
    m.setModelThresholds({});
    File f(std::tmpfile());
    // The refusal happens before any byte is written, so the file stays empty.
    EXPECT_THROW(m.writeToFile(f.get()), std::logic_error);
    EXPECT_EQ(allBytes(f.get()).size(), 0u) << "nothing may reach the file";
    std::string buffer(m.getModelSize() + 8, '\0');
    EXPECT_THROW(m.writeToStream(&buffer[0]), std::logic_error);
    // The cases fit a rule of one threshold fewer than categories. For two categories, none or two
    // thresholds are refused; one threshold with no categories is refused; a single category takes
    // none.
    m.setModelThresholds({0.2f, 0.4f});
    EXPECT_THROW(fileBytes(m), std::logic_error);
    FixedCatModel none;
    none.setModelThresholds({0.5f});
    EXPECT_THROW(fileBytes(none), std::logic_error);
}

TEST(CatModel, TextReport) {
    FixedCatModel empty;
    const std::string base = empty.Model::getAsString();
    // An empty model still prints every heading, with zero stats and empty matrices.
    EXPECT_EQ(empty.getAsString(), base +
                                       "\nModel Categories:\n\nModel Thresholds: \n"
                                       "Training set Kappa: 0  Accuracy: 0\n"
                                       "Validation set Kappa: 0  Accuracy: 0\n"
                                       "Test set Kappa: 0  Accuracy: 0\n"
                                       "\nTraining confusion matrix:\n"
                                       "\nValidation confusion matrix:\n"
                                       "\nTest confusion matrix:\n\n");
    EXPECT_NE(base.find("Model Type: Classification\n"), std::string::npos);

    FixedCatModel m = twoCategoryModel();
    m.setTestConfusionMatrix(square(2, {0.5, 1e7, 3, 4}));
    // Validation and test stats were never set and print 0. Each matrix element is preceded by a
    // space and uses default stream notation, so 1e7 shows as 1e+07.
    EXPECT_EQ(m.getAsString(), m.Model::getAsString() +
                                   "\nModel Categories:\n   inactive\n   active\n"
                                   "\nModel Thresholds: \n   0.5\n"
                                   "Training set Kappa: 0.75  Accuracy: 0.875\n"
                                   "Validation set Kappa: 0  Accuracy: 0\n"
                                   "Test set Kappa: 0  Accuracy: 0\n"
                                   "\nTraining confusion matrix:\n 8 2\n 1 9\n"
                                   "\nValidation confusion matrix:\n 4 1\n 0 5\n"
                                   "\nTest confusion matrix:\n 0.5 1e+07\n 3 4\n\n");
}

TEST(CatModel, FormatMatrix) {
    const Matrix m = square(2, {8, 2, 1, 9});
    const std::string html = FixedCatModel::formatMatrix(m, {"a", "b"});
    // Each table column is 100 wide, so two names give 400. Observed rows show the matrix
    // transposed: observed a reads 8 1, which is column 0. Sensitivity for i is m(i,i) over column
    // i's sum and specificity is m(i,i) over row i's sum. For a, 8 / 9 gives 0.889 and 8 / 10
    // gives 0.8; for b, 9 / 11 gives 0.818 and 9 / 10 gives 0.9.
    EXPECT_EQ(html,
              "<table width=400>"
              "<tr><th width=100></th><th width=100 align=left></th>"
              "<th width=100 align=left colspan=2>Predicted</th></tr>"
              "<tr><td width=100></td><td width=100></td><td width=100>a</td><td width=100>b</td></tr>"
              "<tr><td width=100><b>Observed</b></td><td width=100>a</td><td width=100>8</td><td width=100>1</td></tr>"
              "<tr><td width=100></td><td width=100>b</td><td width=100>2</td><td width=100>9</td></tr>"
              "</table><p></p><ul>"
              "<li>Sensitivity for a  : 0.889</li><li>Specificity for a  : 0.8</li>"
              "<li>Sensitivity for b  : 0.818</li><li>Specificity for b  : 0.9</li>"
              "</ul><p></p>");

    // Three significant digits for elements; zero sums print as the stream prints them.
    const std::string zeros = FixedCatModel::formatMatrix(square(2, {1234.5, 0, 0, 0}), {"p", "q"});
    EXPECT_NE(zeros.find("<td width=100>1.23e+03</td>"), std::string::npos);
    EXPECT_NE(zeros.find("<li>Sensitivity for q  : "), std::string::npos);
    // For q, m(1,1) and both its sums are 0, so 0 / 0 prints as nan.
    EXPECT_NE(zeros.find("nan</li><li>Specificity for q  : "), std::string::npos) << zeros;
    const std::string infinite = FixedCatModel::formatMatrix(square(2, {1, 0, -1, 1}), {"p", "q"});
    // Column 0 sums to 1 + -1 = 0, so sensitivity for p is 1 / 0 = inf, while row 0 sums to 1 and
    // gives 1.
    EXPECT_NE(infinite.find("<li>Sensitivity for p  : inf</li><li>Specificity for p  : 1</li>"), std::string::npos)
        << infinite;

    // A model without a validation set describes itself: the empty matrix renders as nothing.
    FixedCatModel noValidation = twoCategoryModel();
    noValidation.setValidationConfusionMatrix(Matrix());
    EXPECT_EQ(noValidation.getDescriptionHTML(),
              FixedCatModel::formatMatrix(noValidation.getTrainingConfusionMatrix(), {"inactive", "active"}));
    // A matrix smaller than the name list, an empty name list and a non-square matrix each render
    // as an empty string.
    EXPECT_EQ(FixedCatModel::formatMatrix(square(1, {3}), {"a", "b"}), "");
    EXPECT_EQ(FixedCatModel::formatMatrix(m, {}), "");
    Matrix tall(3, 2);
    EXPECT_EQ(FixedCatModel::formatMatrix(tall, {"a", "b"}), "");
    // A larger matrix than there are names is tabulated over the names.
    EXPECT_EQ(FixedCatModel::formatMatrix(square(2, {8, 2, 1, 9}), {"a"}).substr(0, 17), "<table width=300>");
}

TEST(CatModel, DamagedSectionsAreRefused) {
    FixedCatModel m = twoCategoryModel();
    const std::string file = fileBytes(m);
    const std::string stream = streamBytes(m);
    // Every truncation of the file and of the stream must be refused, each read into a fresh
    // model.
    expectEveryFilePrefixRefused(file, [](std::FILE* f) { FixedCatModel x(f); });
    expectEveryStreamPrefixRefused(stream, [](char* b, int n) { FixedCatModel x; x.readFromStream(b, n); });
    expectFlippedBytesHandled(stream, [](char* b, int n) { FixedCatModel x; x.readFromStream(b, n); });

    // A category count the remaining bytes cannot hold is corrupt, not an allocation.
    const std::size_t baseSize = static_cast<std::size_t>(m.baseStreamSize());
    // Only one byte follows the count, far too few for 0x7FFFFFFF names.
    std::string hostile = stream.substr(0, baseSize) + le32(0x7FFFFFFF) + "a";
    EXPECT_THROW(FixedCatModel().readFromStream(&hostile[0], static_cast<int>(hostile.size())), std::logic_error);
}
