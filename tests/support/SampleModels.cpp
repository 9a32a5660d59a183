/*
 * Builds one filled-in instance of each model class for tests shared across models, plus a fixed
 * set of inputs sized to a model. Helper templates set the parts common to several classes.
 * setNames sets identifiers, texts, descriptors and set statistics; setContinuous sets units,
 * range, uncertainties and Hotelling data; setCategorical sets categories, thresholds and
 * confusion matrices. Each factory calls setNames before the other setters, so the column count
 * read by setContinuous and setCategoricalHotellings is taken after the descriptors are set. Trees
 * are assembled bottom-up from heap nodes made by leaf and split, and forests from
 * boost::shared_ptr nodes. allSampleModels gathers the factories in a fixed order, and
 * sampleInputs derives four input vectors from a model's column count.
 */
#include "support/SampleModels.h"

#include <Eigen/Dense>
#include <boost/make_shared.hpp>
#include <vector>

#include "models/decision_tree/DTreeModel.h"
#include "models/gaussian_process/GaussianProcessCatModel.h"
#include "models/gaussian_process/GaussianProcessContModel.h"
#include "models/linear/AlertModel.h"
#include "models/linear/DTPLSModel.h"
#include "models/linear/ExactContModel.h"
#include "models/linear/PLSModel.h"
#include "models/random_forest/RandomForestClassificationModel.h"
#include "models/random_forest/RandomForestRegressionModel.h"
#include "models/rbf/RBFModel.h"
#include "numerics/HotellingsBuilder.h"
#include "numerics/FDistribution.h"
#include "numerics/Matrix.h"

namespace testing_support {

namespace {

// Hotelling data of `columns` variables built from a few training rows.
HOTI* hotellings(unsigned columns, float& coefficient95, float& coefficient99) {
    // Eight rows with one value per variable. The record is created by createHOTI and filled by
    // generateHotellingsData, whose return value is passed back as the 95% coefficient.
    std::vector<std::vector<double>> rows;
    for (unsigned r = 0; r < 8; ++r) {
        std::vector<double> row(columns);
        // Without the modulo term every column would be 0.5 r plus a constant, all moving
        // together; the term varies per column. For r = 2, c = 0: 1.0 + 0.3 * (6 % 5) + 0 = 1.3.
        for (unsigned c = 0; c < columns; ++c) row[c] = 0.5 * r + 0.3 * ((r * (c + 3)) % 5) + c;
        rows.push_back(row);
    }
    std::vector<const double*> pointers;
    // The pointers refer into rows, which stays alive until this function returns, after the data
    // has been generated.
    for (const auto& row : rows) pointers.push_back(row.data());
    HOTI* record = createHOTI(columns);
    coefficient95 = generateHotellingsData(pointers.data(), 8, record, 0.95);
    // fQuantile gets componentCount and 8 minus componentCount, 8 being the number of rows, with
    // 0.99 as the probability.
    coefficient99 = fQuantile(static_cast<float>(record->componentCount),
                              static_cast<float>(8 - record->componentCount), 0.99);
    // The record from createHOTI goes back to the caller, which hands it to the model's
    // setHotellingsData.
    return record;
}

template <class M>
void setNames(M& m, const std::string& name, std::vector<std::string> external, std::vector<std::string> names) {
    m.setModelID(name + "-id");
    m.setModelName(name);
    // Texts read from files carry CR LF line breaks; samples use them so that a
    // model written, read and written again gives the same bytes.
    m.setModelLongName(name + " model\r\nsecond line");
    m.setModelHeader(name + "_value");
    m.setModelDescription("Sample " + name + " model");
    m.setExternalDescriptors(external);
    std::vector<std::pair<std::string, std::string>> descriptors;
    // Each descriptor name is paired with a note of its own, e.g. "logP" with "logP note".
    for (const auto& n : names) descriptors.emplace_back(n, n + " note");
    m.setDescriptors(descriptors);
    m.setTrainingSetStats({0.8f, 0.4f});
    m.setValidationSetStats({0.7f, 0.5f});
    m.setTestSetStats({0.6f, 0.55f});
}

template <class M>
void setContinuous(M& m) {
    m.setModelUnits(ContModelUnits::LOG_UM);
    m.setRange({-8.0f, 2.0f});
    m.setModel95Uncertainty(0.5f);
    m.setModel99Uncertainty(0.9f);
    float c95, c99;
    // The variable count is read from the model itself at this point, so the Hotelling data has as
    // many columns as getColumnCount reports after setNames.
    m.setHotellingsData(hotellings(static_cast<unsigned>(m.getColumnCount()), c95, c99));
    m.setHotellings95Coeff(c95);
    m.setHotellings99Coeff(c99);
}

std::unique_ptr<Model> pls() {
    auto m = std::make_unique<PLSModel>();
    setNames(*m, "PLS", {"ext"}, {"logP", "MW", "TPSA"});
    setContinuous(*m);
    m->setModelCoefficients({0.1f, -0.5f, 0.01f, 0.02f});
    m->setModelRawCoefficients({0.2f, -1.0f, 0.3f, 0.4f});
    m->setFreeTerm(1.5f);
    m->setQsqr(0.6f);
    m->setComponents(2);
    return m;
}

std::unique_ptr<Model> rbf() {
    auto m = std::make_unique<RBFModel>();
    setNames(*m, "RBF", {}, {"logP", "MW", "TPSA"});
    setContinuous(*m);
    Matrix centres(3, 3);
    const double values[9] = {0.5, -1.0, 0.25, -0.75, 0.3, 1.5, 1.25, 0.8, -0.6};
    // i / 3 is the row and i % 3 the column, so values fill the 3 x 3 matrix in row-major order.
    for (unsigned i = 0; i < 9; ++i) centres(i / 3, i % 3) = values[i];
    m->setTrainingData(centres);
    m->setWeights({0.8f, -1.3f, 0.45f});
    m->setMeans({2.0f, 300.0f, 60.0f});
    m->setUV({0.5f, 0.01f, 0.025f});
    return m;
}

std::unique_ptr<Model> exact() {
    auto m = std::make_unique<ExactContModel>();
    setNames(*m, "Exact", {}, {"logD"});
    m->setRange({-3.0f, 6.0f});
    return m;
}

std::unique_ptr<Model> alert() {
    auto m = std::make_unique<AlertModel>();
    setNames(*m, "Alert", {"ext"}, {"nitro", "azo"});
    m->setThresholds({0.5f, 1.0f, 2.0f});
    return m;
}

DecisionTree* leaf(unsigned result, std::vector<float> scores, int id) {
    // Nodes are allocated with new and handed to a parent split or to the model; nothing in this
    // file deletes them.
    DecisionTree* node = new DecisionTree;
    node->setResult(result);
    node->setProbabilities(std::move(scores));
    node->setID(id);
    // The training counts are the node id followed by 3.
    node->setTrainingCounts({static_cast<unsigned>(id), 3});
    return node;
}

DecisionTree* split(unsigned index, float threshold, DecisionTree* greater, DecisionTree* lessEqual) {
    DecisionTree* node = new DecisionTree;
    node->setDescriptorIndex(index);
    node->setThreshold(threshold);
    node->setChildren(greater, lessEqual);
    return node;
}

template <class M>
void setCategorical(M& m, std::vector<std::string> categories) {
    std::vector<float> thresholds;
    // One threshold per gap between adjacent categories, at the midpoint of their indices: 0.5 for
    // two categories, 0.5 and 1.5 for three.
    for (std::size_t i = 1; i < categories.size(); ++i) thresholds.push_back(static_cast<float>(i) - 0.5f);
    m.setModelCategories(categories);
    m.setModelThresholds(thresholds);
    const unsigned n = static_cast<unsigned>(categories.size());
    Matrix confusion(n, n);
    for (unsigned i = 0; i < n; ++i)
        for (unsigned j = 0; j < n; ++j) confusion(i, j) = i == j ? 8.0 + i : 1.0;
    m.setTrainingConfusionMatrix(confusion);
    m.setValidationConfusionMatrix(confusion);
    m.setTestConfusionMatrix(confusion);
}

template <class M>
void setCategoricalHotellings(M& m) {
    float c95, c99;
    m.setHotellingsData(hotellings(static_cast<unsigned>(m.getColumnCount()), c95, c99));
    m.setHotellingsCoeff(c95);
}

std::unique_ptr<Model> dtreeTree() {
    auto m = std::make_unique<DTreeModel>();
    setNames(*m, "DTree", {}, {"MW", "logP"});
    setCategorical(*m, {"inactive", "active"});
    setCategoricalHotellings(*m);
    m->setDescriptorOrder({0, 1});
    // The root splits descriptor 0 at 3.0. Its first child splits descriptor 1 at 2.5 into leaf 1
    // (result 1) and leaf 2 (result 0); its second child is leaf 3 (result 0).
    m->setTree(split(0, 3.0f, split(1, 2.5f, leaf(1, {0.1f, 0.9f}, 1), leaf(0, {0.7f, 0.3f}, 2)),
                     leaf(0, {0.95f, 0.05f}, 3)));
    return m;
}

std::unique_ptr<Model> dtreeVoting() {
    auto m = std::make_unique<DTreeModel>();
    setNames(*m, "DTreeVoting", {"ext"}, {"x", "y"});
    setCategorical(*m, {"a", "b", "c"});
    setCategoricalHotellings(*m);
    m->setDescriptorOrder({0, 1, 2});
    // Builds one heap-allocated rule from a result, a score per category and its conditions.
    auto rule = [](unsigned result, std::vector<float> scores, std::vector<ruleCondition> conditions) {
        DTreeRule* r = new DTreeRule;
        r->setResult(result);
        r->setProbabilities(std::move(scores));
        r->setConditions(std::move(conditions));
        return r;
    };
    // Three rules, one per category result; the last has no conditions.
    m->setRuleset({rule(1, {0.1f, 0.7f, 0.2f}, {ruleCondition(1, 2.0f, true)}),
                   rule(2, {0.1f, 0.2f, 0.7f}, {ruleCondition(2, 1.0f, false), ruleCondition(0, 0.5f, true)}),
                   rule(0, {0.8f, 0.1f, 0.1f}, {})},
                  true);
    m->setAccuracies({0.7f, 0.6f, 0.5f});
    m->setVotingRulesetProbabilities({{0.6f, 0.2f, 0.2f}, {0.2f, 0.6f, 0.2f}, {0.2f, 0.2f, 0.6f}});
    return m;
}

std::unique_ptr<Model> dtpls() {
    auto m = std::make_unique<DTPLSModel>();
    setNames(*m, "DTPLS", {}, {"x", "y"});
    m->setModelUnits(ContModelUnits::PKI_PIC50);
    m->setRange({4.0f, 10.0f});
    // Two coefficient rows, two free terms and two uncertainties, alongside a tree with two leaves
    // whose results are 1 and 0.
    m->setModelCoefficients({{1.0f, 10.0f}, {2.0f, 20.0f}});
    m->setFreeTerms({0.0f, 5.0f});
    m->setUncertainties({0.25f, 0.5f});
    m->setTree(split(0, 0.5f, leaf(1, {}, 1), leaf(0, {}, 2)));
    float c95, c99;
    // The Hotelling data here uses a fixed 2 variables, matching the two descriptors x and y,
    // rather than getColumnCount.
    m->setHotellingsData(hotellings(2, c95, c99));
    m->setHotellingsCoeff(c95);
    return m;
}

// Node of a forest tree: the condition sits on the `left` child.
template <class Node>
boost::shared_ptr<Node> forestNode(unsigned index, float threshold, bool greater) {
    auto n = boost::make_shared<Node>();
    n->descriptorIndex = index;
    n->threshold = threshold;
    n->greater = greater;
    return n;
}

std::unique_ptr<Model> forestRegression() {
    using Classifiers::RegressionNode;
    auto m = std::make_unique<RandomForestRegressionModel>();
    setNames(*m, "RFRegression", {"ext"}, {"logP", "MW"});
    setContinuous(*m);
    std::vector<Classifiers::RegressionTree> trees;
    // Four two-level trees. For t = 1: root value 1; left child on descriptor 1 at threshold 0.5
    // with greater false and value 3; right child on descriptor 2 at 1.0 with value -2.
    for (int t = 0; t < 4; ++t) {
        auto root = boost::make_shared<RegressionNode>();
        root->value = 1.0f * t;
        root->left = forestNode<RegressionNode>(t % 3, 0.5f * t, t % 2 == 0);
        root->left->value = 2.0f + t;
        root->right = forestNode<RegressionNode>((t + 1) % 3, 1.0f, false);
        root->right->value = -1.0f - t;
        trees.emplace_back(root);
    }
    m->setTreeEnsemble(trees);
    return m;
}

std::unique_ptr<Model> forestClassification() {
    using Classifiers::ClassificationNode;
    auto m = std::make_unique<RandomForestClassificationModel>();
    setNames(*m, "RFClassification", {}, {"logP", "MW", "TPSA"});
    setCategorical(*m, {"low", "medium", "high"});
    setCategoricalHotellings(*m);
    std::vector<Classifiers::ClassificationTree> trees;
    // Five trees whose labels are category indices written as text, cycling through "0", "1" and
    // "2". For t = 4: root "1"; left child on descriptor 1 at threshold 1.0 with greater false and
    // label "2"; right child on descriptor 2 at 1.5 with label "0".
    for (int t = 0; t < 5; ++t) {
        auto root = boost::make_shared<ClassificationNode>();
        root->label = std::to_string(t % 3);
        root->left = forestNode<ClassificationNode>(t % 3, 0.25f * t, t % 2 == 1);
        root->left->label = std::to_string((t + 1) % 3);
        root->right = forestNode<ClassificationNode>(2, 1.5f, false);
        root->right->label = std::to_string((t + 2) % 3);
        trees.emplace_back(root);
    }
    m->setTreeEnsemble(trees);
    m->setDescriptorImportances({0.5f, 0.3f, 0.2f});
    return m;
}

Matrix matrixOf(const std::vector<std::vector<double>>& rows) {
    // The dimensions come from the number of rows and the length of the first, so rows must be
    // non-empty and every row at least as long as the first.
    Matrix m(static_cast<unsigned>(rows.size()), static_cast<unsigned>(rows[0].size()));
    for (unsigned i = 0; i < m.rows(); ++i)
        for (unsigned j = 0; j < m.cols(); ++j) m(i, j) = rows[i][j];
    return m;
}

// Three training rows over two descriptors.
const std::vector<std::vector<double>> kTrainingRows = {{0.5, 1.0}, {1.5, -0.5}, {-1.0, 0.25}};
// kInverse is symmetric. It serves directly as the inverse covariance of the regression model and,
// halved, as invH of the classification model.
const std::vector<std::vector<double>> kInverse = {{1.2, -0.3, 0.1}, {-0.3, 0.9, -0.2}, {0.1, -0.2, 1.1}};

std::unique_ptr<Model> gpRegression() {
    auto m = std::make_unique<GaussianProcessContModel>();
    setNames(*m, "GPRegression", {}, {"logP", "TPSA"});
    setContinuous(*m);
    m->setTheta1(1.5f);
    m->setTheta2(0.1f);
    m->setTheta3(0.05f);
    m->setScaleFactor(20.0f);
    m->setShiftAmount(1.0f);
    m->setOrigDescs(40);
    m->setScales(std::vector<double>{0.5, 0.8});
    m->setDescMatrix(matrixOf(kTrainingRows));
    m->setInvCovMatrix(matrixOf(kInverse));
    // One target per training row: a 3 x 1 matrix to match the three rows of kTrainingRows.
    m->setYMatrix(matrixOf({{3.0}, {-1.0}, {0.5}}));
    return m;
}

std::unique_ptr<Model> gpClassification() {
    auto m = std::make_unique<GaussianProcessCatModel>();
    setNames(*m, "GPClassification", {}, {"logP", "TPSA"});
    setCategorical(*m, {"inactive", "active"});
    m->setTheta1(1.0f);
    m->setTheta2(0.1f);
    m->setTheta3(0.5f);
    m->setOrigDescs(40);
    m->setScales(std::vector<double>{2.0, 0.7});
    m->setDescMatrix(matrixOf(kTrainingRows));
    EigenMatrix lambda(3, 3), invH(3, 3);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            // lambda is 0.25 times the identity.
            lambda(i, j) = i == j ? 0.25 : 0.0;
            invH(i, j) = kInverse[i][j] * 0.5;
        }
    m->setLambdaMatrix(lambda);
    m->setInvHMatrix(invH);
    EigenVector d(3);
    d << 1.0, -2.0, 0.5;
    // d has one entry per training row.
    m->setVectordMatrix(d);
    return m;
}

}  // namespace

// Each entry pairs a display name with its model and a flag. The two DTreeModel variants are told
// apart as "DTreeModel" and "DTreeModelVoting".
std::vector<SampleModel> allSampleModels() {
    std::vector<SampleModel> all;
    all.push_back({"PLSModel", pls(), true});
    all.push_back({"GaussianProcessContModel", gpRegression(), true});
    all.push_back({"GaussianProcessCatModel", gpClassification(), true});
    all.push_back({"RBFModel", rbf(), true});
    all.push_back({"ExactContModel", exact(), false});
    all.push_back({"AlertModel", alert(), false});
    all.push_back({"DTreeModel", dtreeTree(), true});
    all.push_back({"DTreeModelVoting", dtreeVoting(), true});
    all.push_back({"DTPLSModel", dtpls(), false});
    all.push_back({"RandomForestRegressionModel", forestRegression(), true});
    all.push_back({"RandomForestClassificationModel", forestClassification(), true});
    return all;
}

std::vector<std::vector<float>> sampleInputs(const Model& model) {
    const std::size_t d = model.getColumnCount();
    std::vector<std::vector<float>> inputs;
    // Four vectors per model, with x[c] = scale * (c + 1) + 0.25 c. Scale 0 gives 0, 0.25, 0.5 and
    // so on, scale 3 at c = 1 gives 6 + 0.25 = 6.25, and -50 yields large negative values.
    for (float scale : {0.0f, 1.0f, 3.0f, -50.0f}) {
        std::vector<float> x(d);
        for (std::size_t c = 0; c < d; ++c) x[c] = scale * static_cast<float>(c + 1) + 0.25f * static_cast<float>(c);
        inputs.push_back(x);
    }
    return inputs;
}

}  // namespace testing_support
