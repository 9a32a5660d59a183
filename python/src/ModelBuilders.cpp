/*
 * Turns Python dictionaries into configured model objects of seven kinds, and computes Hotelling
 * data from training rows in the dictionary layout those builders read back. buildModel picks a
 * builder by name. Each builder creates its model, runs applyCommon first for names, descriptors
 * and statistics, then reads its own entries, then finishes with applyContinuous or
 * applyCategorical. Later shape checks use the column count that applyCommon has already checked,
 * so that call must stay first. Tree entries pass through treeArrays, which checks them and
 * records a preorder, before any node is built. Every rejected input ends in fail.
 */
#include "ModelBuilders.h"

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <Eigen/Core>
#include <boost/make_shared.hpp>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "model/CatModel.h"
#include "model/ContModel.h"
#include "models/decision_tree/DTreeModel.h"
#include "models/gaussian_process/GaussianProcessCatModel.h"
#include "models/gaussian_process/GaussianProcessContModel.h"
#include "models/linear/PLSModel.h"
#include "models/random_forest/RandomForestClassificationModel.h"
#include "models/random_forest/RandomForestRegressionModel.h"
#include "models/rbf/RBFModel.h"
#include "numerics/FDistribution.h"
#include "numerics/HOTI.h"
#include "numerics/HotellingsBuilder.h"
#include "numerics/Matrix.h"

namespace py = pybind11;

namespace qsm_python {

namespace {

using Doubles = py::array_t<double, py::array::c_style | py::array::forcecast>;
using Floats = py::array_t<float, py::array::c_style | py::array::forcecast>;
using Ints = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>;

// Every validation error is a std::invalid_argument, which pybind11 raises in Python as
// ValueError. treeArrays catches exactly this type to add the tree's location, and [[noreturn]]
// lets buildModel end with a call to fail and no return.
[[noreturn]] void fail(const std::string& message) { throw std::invalid_argument(message); }

// A required entry: a missing key fails with the key's name; any value, None included, is returned
// as it stands.
py::object item(const py::dict& fields, const char* key) {
    if (!fields.contains(key)) fail(std::string("missing '") + key + "'");
    return fields[key];
}

// An optional entry: a missing key and None both give `otherwise`. A present value of the wrong
// type throws pybind11's cast_error from cast, not invalid_argument.
template <class T>
T value(const py::dict& fields, const char* key, T otherwise) {
    if (!fields.contains(key) || fields[key].is_none()) return otherwise;
    return fields[key].cast<T>();
}

// An array of `ndim` dimensions; `shape` entries of -1 accept any length.
template <class Array>
Array array(const py::dict& fields, const char* key, std::vector<py::ssize_t> shape) {
    // ensure converts to a C-contiguous array of the element type, with forcecast, and gives a
    // null array instead of throwing when conversion fails; hence the test that follows.
    Array a = Array::ensure(item(fields, key));
    if (!a) fail(std::string("'") + key + "' is not a numeric array");
    // The number of dimensions must equal shape.size(): {-1} asks for a 1-D array of any length,
    // and {n, n} asks for a square n x n array.
    if (a.ndim() != static_cast<py::ssize_t>(shape.size()))
        fail(std::string("'") + key + "' has " + std::to_string(a.ndim()) + " dimensions, expected " +
             std::to_string(shape.size()));
    for (std::size_t d = 0; d < shape.size(); ++d)
        if (shape[d] >= 0 && a.shape(d) != shape[d])
            fail(std::string("'") + key + "' has length " + std::to_string(a.shape(d)) + " in dimension " +
                 std::to_string(d) + ", expected " + std::to_string(shape[d]));
    return a;
}

// The array is one-dimensional and contiguous, so its shape(0) elements are the whole vector. A
// length of -1 accepts any size.
std::vector<float> floatVector(const py::dict& fields, const char* key, py::ssize_t length = -1) {
    Floats a = array<Floats>(fields, key, {length});
    return std::vector<float>(a.data(), a.data() + a.shape(0));
}

// C order is row-major, the same as a General Matrix's cols * i + j layout, so one flat copy of
// a.size() elements fills every element.
Matrix matrix(const py::dict& fields, const char* key, py::ssize_t rows, py::ssize_t cols) {
    Doubles a = array<Doubles>(fields, key, {rows, cols});
    Matrix m(static_cast<unsigned>(a.shape(0)), static_cast<unsigned>(a.shape(1)));
    std::copy(a.data(), a.data() + a.size(), m.data());
    return m;
}

// Elements are copied one at a time through at(i, j), so the result is right whatever storage
// order EigenMatrix uses.
EigenMatrix eigenMatrix(const py::dict& fields, const char* key, py::ssize_t rows, py::ssize_t cols) {
    Doubles a = array<Doubles>(fields, key, {rows, cols});
    EigenMatrix m(a.shape(0), a.shape(1));
    for (py::ssize_t i = 0; i < a.shape(0); ++i)
        for (py::ssize_t j = 0; j < a.shape(1); ++j) m(i, j) = a.at(i, j);
    return m;
}

EigenVector eigenVector(const py::dict& fields, const char* key, py::ssize_t length) {
    Doubles a = array<Doubles>(fields, key, {length});
    EigenVector v(a.shape(0));
    for (py::ssize_t i = 0; i < a.shape(0); ++i) v(i) = a.at(i);
    return v;
}

// Exactly two numbers, such as [0.8, 0.1], which gives {0.8f, 0.1f}. Any other length fails, and
// an absent entry or None gives `otherwise`.
std::pair<float, float> pairOf(const py::dict& fields, const char* key, std::pair<float, float> otherwise) {
    if (!fields.contains(key) || fields[key].is_none()) return otherwise;
    const auto values = fields[key].cast<std::vector<float>>();
    if (values.size() != 2) fail(std::string("'") + key + "' must hold two numbers");
    return {values[0], values[1]};
}

// Names, descriptors and statistics shared by every class.
void applyCommon(Model& m, const py::dict& fields) {
    m.setModelID(value<std::string>(fields, "id", ""));
    // The long name and the header default to the name, which itself defaults to "New name".
    const std::string name = value<std::string>(fields, "name", "New name");
    m.setModelName(name);
    m.setModelLongName(value<std::string>(fields, "long_name", name));
    m.setModelHeader(value<std::string>(fields, "header", name));
    m.setModelDescription(value<std::string>(fields, "description", ""));
    const auto names = value<std::vector<std::string>>(fields, "descriptors", {});
    // Notes are optional. An empty list is padded to one empty note per descriptor; any other
    // length must match. For example, three descriptors with no notes get three empty notes, while
    // three descriptors with two notes fail.
    auto notes = value<std::vector<std::string>>(fields, "descriptor_notes", {});
    if (notes.empty()) notes.resize(names.size());
    if (notes.size() != names.size())
        fail(std::to_string(notes.size()) + " descriptor notes for " + std::to_string(names.size()) + " descriptors");
    std::vector<std::pair<std::string, std::string>> descriptors;
    for (std::size_t i = 0; i < names.size(); ++i) descriptors.emplace_back(names[i], notes[i]);
    m.setDescriptors(descriptors);
    m.setExternalDescriptors(value<std::vector<std::string>>(fields, "external_descriptors", {}));
    // The check comes after both descriptor lists are set. Every later shape check (coefficients,
    // scales, training columns, Hotelling sizes) is sized by this count.
    if (m.getColumnCount() == 0) fail("a model needs at least one input column");
    m.setTrainingSetStats(pairOf(fields, "training_stats", {0.0f, 0.0f}));
    m.setValidationSetStats(pairOf(fields, "validation_stats", {0.0f, 0.0f}));
    m.setTestSetStats(pairOf(fields, "test_stats", {0.0f, 0.0f}));
}

// Records from createHOTI go back through freeHOTI. A check that fails between creating a record
// and handing it to the model therefore still releases it.
struct HotiDeleter {
    void operator()(HOTI* record) const { freeHOTI(record); }
};
using HotiPtr = std::unique_ptr<HOTI, HotiDeleter>;

// The "hotellings" entry (a dictionary as hotellingsFromRows gives) as a new
// record over the model's columns; null when the entry is absent.
HotiPtr hotellingsRecord(const py::dict& fields, std::size_t columns, float& coeff95, float& coeff99) {
    // The coefficients are zeroed first, so a model given no "hotellings" entry gets 0.0 for both.
    coeff95 = coeff99 = 0.0f;
    if (!fields.contains("hotellings") || fields["hotellings"].is_none()) return nullptr;
    const py::dict h = fields["hotellings"].cast<py::dict>();
    const py::ssize_t n = static_cast<py::ssize_t>(columns);
    // The eigenvalues are read at any length first, so that a mismatch gets a message naming both
    // counts instead of the generic shape message.
    Doubles eigenvalues = array<Doubles>(h, "eigenvalues", {-1});
    if (eigenvalues.shape(0) != n)
        fail("Hotelling data of " + std::to_string(eigenvalues.shape(0)) + " variables for a model of " +
             std::to_string(columns) + " input columns");
    Doubles means = array<Doubles>(h, "means", {n});
    Doubles loadings = array<Doubles>(h, "loadings", {n, n});
    const auto samples = item(h, "sample_count").cast<std::uint32_t>();
    const auto components = item(h, "component_count").cast<std::uint32_t>();
    // Up to as many components as there are variables: with 5 columns, 5 passes and 6 fails.
    if (components > columns) fail("Hotelling data keeps more components than it has variables");
    HotiPtr record(createHOTI(static_cast<std::uint32_t>(columns)));
    // A null record from createHOTI is reported as an allocation failure.
    if (!record) throw std::bad_alloc();
    // The copies fill n, n and n x n doubles; the loadings go in the row-major order of the
    // contiguous array.
    std::copy(eigenvalues.data(), eigenvalues.data() + n, record->eigenvalues);
    std::copy(means.data(), means.data() + n, record->means);
    std::copy(loadings.data(), loadings.data() + n * n, record->loadings);
    record->sampleCount = samples;
    record->componentCount = components;
    coeff95 = value<float>(h, "coeff95", 0.0f);
    coeff99 = value<float>(h, "coeff99", 0.0f);
    return record;
}

void applyContinuous(ContModel& m, const py::dict& fields) {
    const int units = value<int>(fields, "units", 0);
    // The code is range-checked before the cast, so the enum never receives a value outside 0..8.
    if (units < 0 || units > 8) fail("units code " + std::to_string(units) + " is not one of 0..8");
    m.setModelUnits(static_cast<ContModelUnits::Model_Units>(units));
    m.setRange(pairOf(fields, "range", {0.0f, 0.0f}));
    m.setModel95Uncertainty(value<float>(fields, "uncertainty95", 0.0f));
    // Unlike the 95% value, which defaults to 0.0, the 99% uncertainty defaults to -1.0.
    m.setModel99Uncertainty(value<float>(fields, "uncertainty99", -1.0f));
    float c95, c99;
    // The record is null when no "hotellings" entry is given, and it is handed over either way.
    HotiPtr record = hotellingsRecord(fields, m.getColumnCount(), c95, c99);
    m.setHotellings95Coeff(c95);
    m.setHotellings99Coeff(c99);
    // The concrete classes own and release their record.
    m.setHotellingsData(record.release());
}

// Categories and thresholds; returns the 95% coefficient of the Hotelling data
// the model was given (the categorical classes keep a single coefficient).
float applyCategorical(CatModel& m, const py::dict& fields, bool keepsHotellings = true) {
    const auto categories = item(fields, "categories").cast<std::vector<std::string>>();
    if (categories.size() < 2) fail("a categorical model needs at least two categories");
    std::vector<float> thresholds;
    // Given thresholds must number one fewer than the categories, as one separates each
    // neighbouring pair.
    if (fields.contains("thresholds") && !fields["thresholds"].is_none()) {
        thresholds = fields["thresholds"].cast<std::vector<float>>();
        if (thresholds.size() != categories.size() - 1)
            fail(std::to_string(thresholds.size()) + " thresholds for " + std::to_string(categories.size()) +
                 " categories (one fewer is needed)");
    } else {
        // The default thresholds lie halfway between neighbouring category indices: three
        // categories give 0.5 and 1.5.
        for (std::size_t i = 0; i + 1 < categories.size(); ++i) thresholds.push_back(static_cast<float>(i) + 0.5f);
    }
    m.setModelCategories(categories);
    m.setModelThresholds(thresholds);
    m.setClassified(true);
    // Confusion matrices: element (i, j) counts rows predicted in category i
    // whose observed category is j.
    const auto k = static_cast<py::ssize_t>(categories.size());
    // Each of the three confusion matrices is optional; when present it must be k x k for k
    // categories.
    for (const auto& [key, setter] : {std::make_pair("training_confusion", &CatModel::setTrainingConfusionMatrix),
                                      std::make_pair("validation_confusion", &CatModel::setValidationConfusionMatrix),
                                      std::make_pair("test_confusion", &CatModel::setTestConfusionMatrix)})
        if (fields.contains(key) && !fields[key].is_none()) (m.*setter)(matrix(fields, key, k, k));
    // Classes without Hotelling data reject the entry instead of ignoring it, and report a
    // coefficient of 0.0.
    if (!keepsHotellings) {
        if (fields.contains("hotellings") && !fields["hotellings"].is_none())
            fail("this class of model keeps no Hotelling data");
        return 0.0f;
    }
    // Both coefficients are read, but only the 95% one reaches the caller.
    float c95, c99;
    HotiPtr record = hotellingsRecord(fields, m.getColumnCount(), c95, c99);
    m.setHotellingsData(record.release());
    return c95;
}

// The largest float not above t: for every float x, x <= t exactly when
// x <= that float, so a split "x <= t" given in double keeps sending the same
// float inputs the same way once the model compares in float.
float thresholdBelow(double t) {
    // A NaN compares false with everything, so no float can keep the split's meaning.
    if (std::isnan(t)) fail("a split threshold is NaN");
    float f = static_cast<float>(t);
    // Rounding to nearest can land above t. For t = 0.1, float(0.1) is 0.100000001490116..., which
    // exceeds t, so one step down gives 0.0999999940395..., the largest float not above 0.1.
    if (static_cast<double>(f) > t) f = std::nextafter(f, -std::numeric_limits<float>::infinity());
    return f;
}

// Node arrays of one tree, checked to describe a single tree rooted at node 0:
// every other node is the child of exactly one node, and a node has either two
// children or none.
struct TreeArrays {
    Ints left, right, feature;
    Doubles threshold;
    // The length of children_left, which fixes the required length of the other three arrays.
    py::ssize_t nodes = 0;
    // Reached node indices in depth-first order, each node before its children and the left
    // subtree before the right.
    std::vector<py::ssize_t> preorder;
};

TreeArrays treeArrays(const py::dict& tree, std::size_t columns, const std::string& where) {
    TreeArrays t;
    try {
        // Shape errors are caught here only to add `where` as a prefix, for example "tree 3:
        // 'feature' has length 9 ...".
        t.left = array<Ints>(tree, "children_left", {-1});
        t.nodes = t.left.shape(0);
        t.right = array<Ints>(tree, "children_right", {t.nodes});
        t.feature = array<Ints>(tree, "feature", {t.nodes});
        t.threshold = array<Doubles>(tree, "threshold", {t.nodes});
    } catch (const std::invalid_argument& e) {
        fail(where + ": " + e.what());
    }
    // Rejected before seen[0] is written, which needs at least one node.
    if (t.nodes == 0) fail(where + ": no nodes");
    std::vector<char> seen(static_cast<std::size_t>(t.nodes), 0);
    std::vector<py::ssize_t> pending{0};
    seen[0] = 1;
    // An explicit stack, so a deep tree does not deepen the call stack.
    while (!pending.empty()) {
        const py::ssize_t i = pending.back();
        pending.pop_back();
        t.preorder.push_back(i);
        const std::int64_t l = t.left.at(i), r = t.right.at(i);
        // A leaf has both children negative. Mixed signs fail; for example, left 3 with right -1
        // fails.
        if ((l < 0) != (r < 0))
            fail(where + ": node " + std::to_string(i) + " has one child; a node needs two children or none");
        // A leaf's feature and threshold are never read, so any value there passes.
        if (l < 0) continue;
        const std::int64_t f = t.feature.at(i);
        if (f < 0 || static_cast<std::uint64_t>(f) >= columns)
            fail(where + ": node " + std::to_string(i) + " tests feature " + std::to_string(f) + "; the model has " +
                 std::to_string(columns) + " input columns");
        // The right child is pushed before the left, so the left is popped, and listed, first.
        // Both are non-negative here, as the sign check has passed.
        for (const std::int64_t child : {r, l}) {
            if (child >= t.nodes)
                fail(where + ": node " + std::to_string(i) + " has child " + std::to_string(child) + " past the " +
                     std::to_string(t.nodes) + " nodes");
            // This catches shared children and any edge back to node 0, which was marked before
            // the loop, so the result is always a tree.
            if (seen[static_cast<std::size_t>(child)])
                fail(where + ": node " + std::to_string(child) + " is reached twice");
            seen[static_cast<std::size_t>(child)] = 1;
            pending.push_back(child);
        }
    }
    // Each reached node is listed once, so a short list means unreachable nodes. For example, 5
    // nodes whose root is a leaf leave 4 unreached.
    if (static_cast<py::ssize_t>(t.preorder.size()) != t.nodes)
        fail(where + ": " + std::to_string(t.nodes - static_cast<py::ssize_t>(t.preorder.size())) +
             " nodes are not reached from node 0");
    return t;
}

// A forest tree from node arrays: node i's left child gets the condition
// "value <= threshold" (NaN included) and its right child "value > threshold",
// both on input column feature[i]; the forest tests the left child's.
template <class Node, class SetLeaf>
boost::shared_ptr<Node> forestTree(const TreeArrays& t, SetLeaf setLeaf) {
    // Every node exists before any link is made, so children can be linked by index in preorder.
    std::vector<boost::shared_ptr<Node>> nodes(static_cast<std::size_t>(t.nodes));
    for (auto& node : nodes) node = boost::make_shared<Node>();
    for (const py::ssize_t i : t.preorder) {
        Node& node = *nodes[static_cast<std::size_t>(i)];
        // setLeaf runs for inner nodes as well as leaves.
        setLeaf(node, i);
        if (t.left.at(i) < 0) continue;
        // The split condition lives on the children: both get the same rounded threshold and
        // feature, and only `greater` tells them apart.
        const float threshold = thresholdBelow(t.threshold.at(i));
        const auto feature = static_cast<std::uint32_t>(t.feature.at(i));
        node.left = nodes[static_cast<std::size_t>(t.left.at(i))];
        node.right = nodes[static_cast<std::size_t>(t.right.at(i))];
        node.left->threshold = threshold;
        node.left->greater = false;
        node.left->descriptorIndex = feature;
        node.right->threshold = threshold;
        node.right->greater = true;
        node.right->descriptorIndex = feature;
    }
    return nodes[0];
}

std::vector<py::dict> treeList(const py::dict& fields) {
    std::vector<py::dict> trees;
    // Any iterable of dictionaries is accepted; an empty one fails.
    for (const py::handle tree : item(fields, "trees")) trees.push_back(py::reinterpret_borrow<py::dict>(tree));
    if (trees.empty()) fail("a forest needs at least one tree");
    return trees;
}

std::unique_ptr<Model> buildPLS(const py::dict& fields) {
    auto m = std::make_unique<PLSModel>();
    applyCommon(*m, fields);
    // Set by applyCommon above; the coefficients must number exactly this many.
    const auto n = static_cast<py::ssize_t>(m->getColumnCount());
    m->setModelCoefficients(floatVector(fields, "coefficients", n));
    // Raw coefficients default to a copy of the coefficients, and are held to the same length when
    // given.
    m->setModelRawCoefficients(fields.contains("raw_coefficients") && !fields["raw_coefficients"].is_none()
                                   ? floatVector(fields, "raw_coefficients", n)
                                   : m->getModelCoefficients());
    m->setFreeTerm(value<float>(fields, "free_term", 0.0f));
    m->setQsqr(value<float>(fields, "qsqr", 0.0f));
    m->setComponents(value<int>(fields, "components", 0));
    applyContinuous(*m, fields);
    return m;
}

std::unique_ptr<Model> buildForestRegression(const py::dict& fields) {
    auto m = std::make_unique<RandomForestRegressionModel>();
    applyCommon(*m, fields);
    std::vector<Classifiers::RegressionTree> trees;
    const auto list = treeList(fields);
    for (std::size_t k = 0; k < list.size(); ++k) {
        const std::string where = "tree " + std::to_string(k);
        TreeArrays t = treeArrays(list[k], m->getColumnCount(), where);
        // One float per node, read for inner nodes as well as leaves.
        Floats values = array<Floats>(list[k], "value", {t.nodes});
        trees.emplace_back(forestTree<Classifiers::RegressionNode>(
            t, [&](Classifiers::RegressionNode& node, py::ssize_t i) { node.value = values.at(i); }));
    }
    m->setTreeEnsemble(trees);
    applyContinuous(*m, fields);
    return m;
}

std::unique_ptr<Model> buildForestClassification(const py::dict& fields) {
    auto m = std::make_unique<RandomForestClassificationModel>();
    applyCommon(*m, fields);
    // The categorical setup returns the 95% Hotelling coefficient that this class keeps.
    const float coefficient = applyCategorical(*m, fields);
    m->setHotellingsCoeff(coefficient);
    const std::size_t k = m->getModelCategories().size();
    std::vector<Classifiers::ClassificationTree> trees;
    const auto list = treeList(fields);
    for (std::size_t n = 0; n < list.size(); ++n) {
        const std::string where = "tree " + std::to_string(n);
        TreeArrays t = treeArrays(list[n], m->getColumnCount(), where);
        Ints labels = array<Ints>(list[n], "value", {t.nodes});
        // Labels are checked only at leaves, against 0..k-1; inner nodes may hold any value there.
        for (const py::ssize_t i : t.preorder)
            if (t.left.at(i) < 0 && (labels.at(i) < 0 || static_cast<std::uint64_t>(labels.at(i)) >= k))
                fail(where + ": leaf " + std::to_string(i) + " names category " + std::to_string(labels.at(i)) +
                     "; the model has " + std::to_string(k));
        trees.emplace_back(forestTree<Classifiers::ClassificationNode>(
            t, [&](Classifiers::ClassificationNode& node, py::ssize_t i) {
                // A label is the category index in decimal, so 2 becomes "2". A negative value,
                // possible only at an inner node, becomes an empty string.
                node.label = labels.at(i) < 0 ? std::string() : std::to_string(labels.at(i));
            }));
    }
    m->setTreeEnsemble(trees);
    // Importances are optional and, when given, hold exactly one per input column; otherwise all
    // are zero.
    if (fields.contains("importances") && !fields["importances"].is_none())
        m->setDescriptorImportances(floatVector(fields, "importances", static_cast<py::ssize_t>(m->getColumnCount())));
    else
        m->setDescriptorImportances(std::vector<float>(m->getColumnCount(), 0.0f));
    return m;
}

std::unique_ptr<Model> buildDecisionTree(const py::dict& fields) {
    auto m = std::make_unique<DTreeModel>();
    applyCommon(*m, fields);
    m->setHotellingsCoeff(applyCategorical(*m, fields));
    const auto k = static_cast<py::ssize_t>(m->getModelCategories().size());
    const py::dict tree = item(fields, "tree").cast<py::dict>();
    TreeArrays t = treeArrays(tree, m->getColumnCount(), "tree");
    // One row of k category scores per node, for inner nodes too.
    Floats scores = array<Floats>(tree, "scores", {t.nodes, k});
    const bool hasResult = tree.contains("result") && !tree["result"].is_none();
    Ints result;
    if (hasResult) result = array<Ints>(tree, "result", {t.nodes});
    std::vector<std::unique_ptr<DecisionTree>> nodes(static_cast<std::size_t>(t.nodes));
    int leafId = 0;
    for (const py::ssize_t i : t.preorder) {
        auto node = std::make_unique<DecisionTree>();
        // Row i of the contiguous nodes x k scores array.
        std::vector<float> row(scores.data(i, 0), scores.data(i, 0) + k);
        std::int64_t chosen = 0;
        // Without "result", the highest score wins and ties go to the lower index: scores [0.2,
        // 0.5, 0.5] choose 1.
        if (hasResult) {
            chosen = result.at(i);
        } else {
            for (py::ssize_t c = 1; c < k; ++c)
                if (row[c] > row[chosen]) chosen = c;
        }
        // Checked for every node, inner ones included, whether the choice came from "result" or
        // from the scores.
        if (chosen < 0 || chosen >= k)
            fail("tree: node " + std::to_string(i) + " names category " + std::to_string(chosen) + "; the model has " +
                 std::to_string(k));
        node->setResult(static_cast<unsigned>(chosen));
        node->setProbabilities(row);
        if (t.left.at(i) < 0) {
            // Leaves are numbered 1, 2, ... in preorder, which runs from the leftmost leaf to the
            // rightmost.
            node->setID(++leafId);
        } else {
            node->setDescriptorIndex(static_cast<unsigned>(t.feature.at(i)));
            // The same downward rounding as the forest splits.
            node->setThreshold(thresholdBelow(t.threshold.at(i)));
        }
        nodes[static_cast<std::size_t>(i)] = std::move(node);
    }
    // Children are linked before their parents, so each child handed over is
    // complete and has no parent yet.
    for (auto it = t.preorder.rbegin(); it != t.preorder.rend(); ++it) {
        const py::ssize_t i = *it;
        if (t.left.at(i) < 0) continue;
        // release empties the slots of both children, so only the root still owns a node when the
        // loop ends. The right (greater) child is passed first.
        DecisionTree* greater = nodes[static_cast<std::size_t>(t.right.at(i))].release();
        DecisionTree* lessEqual = nodes[static_cast<std::size_t>(t.left.at(i))].release();
        nodes[static_cast<std::size_t>(i)]->setChildren(greater, lessEqual);
    }
    m->setTree(nodes[0].release());
    // The identity order 0, 1, ..., columns - 1.
    std::vector<unsigned> order(m->getColumnCount());
    for (std::size_t c = 0; c < order.size(); ++c) order[c] = static_cast<unsigned>(c);
    m->setDescriptorOrder(order);
    return m;
}

template <class M>
void setKernel(M& m, const py::dict& fields, py::ssize_t d) {
    // The three thetas default to 0.0 and the descriptor count to 10000; there must be exactly one
    // scale per input column.
    m.setTheta1(value<float>(fields, "theta1", 0.0f));
    m.setTheta2(value<float>(fields, "theta2", 0.0f));
    m.setTheta3(value<float>(fields, "theta3", 0.0f));
    m.setScales(floatVector(fields, "scales", d));
    m.setOrigDescs(value<int>(fields, "orig_descs", 10000));
}

std::unique_ptr<Model> buildGPRegression(const py::dict& fields) {
    auto m = std::make_unique<GaussianProcessContModel>();
    applyCommon(*m, fields);
    const auto d = static_cast<py::ssize_t>(m->getColumnCount());
    setKernel(*m, fields, d);
    // Any number n of training rows, each with d columns; n then fixes the size of the n x n
    // inverse covariance and of y.
    Matrix training = matrix(fields, "training", -1, d);
    const auto n = static_cast<py::ssize_t>(training.rows());
    m->setDescMatrix(training);
    m->setInvCovMatrix(eigenMatrix(fields, "inverse_covariance", n, n));
    m->setYMatrix(eigenVector(fields, "y", n));
    m->setScaleFactor(value<float>(fields, "scale_factor", 10.0f));
    m->setShiftAmount(value<float>(fields, "shift", 0.0f));
    applyContinuous(*m, fields);
    return m;
}

std::unique_ptr<Model> buildGPClassification(const py::dict& fields) {
    auto m = std::make_unique<GaussianProcessCatModel>();
    applyCommon(*m, fields);
    const auto d = static_cast<py::ssize_t>(m->getColumnCount());
    setKernel(*m, fields, d);
    // false rejects a "hotellings" entry; this class also needs exactly two categories.
    applyCategorical(*m, fields, false);
    if (m->getModelCategories().size() != 2) fail("a Gaussian process classifier has exactly two categories");
    Matrix training = matrix(fields, "training", -1, d);
    const auto n = static_cast<py::ssize_t>(training.rows());
    m->setDescMatrix(training);
    // lambda and inv_h are n x n, and d has n entries, for n training rows.
    m->setLambdaMatrix(eigenMatrix(fields, "lambda", n, n));
    m->setInvHMatrix(eigenMatrix(fields, "inv_h", n, n));
    m->setVectordMatrix(eigenVector(fields, "d", n));
    return m;
}

std::unique_ptr<Model> buildRBF(const py::dict& fields) {
    auto m = std::make_unique<RBFModel>();
    applyCommon(*m, fields);
    const auto d = static_cast<py::ssize_t>(m->getColumnCount());
    // The number of centres fixes the number of weights; means and uv hold one value per column.
    Matrix centres = matrix(fields, "centres", -1, d);
    m->setWeights(floatVector(fields, "weights", static_cast<py::ssize_t>(centres.rows())));
    m->setTrainingData(centres);
    m->setMeans(floatVector(fields, "means", d));
    m->setUV(floatVector(fields, "uv", d));
    applyContinuous(*m, fields);
    return m;
}

}  // namespace

// Dispatch on the exact kind name; any other name fails and lists the kind.
std::unique_ptr<Model> buildModel(const std::string& method, const py::dict& fields) {
    if (method == "pls") return buildPLS(fields);
    if (method == "forest_regression") return buildForestRegression(fields);
    if (method == "forest_classification") return buildForestClassification(fields);
    if (method == "decision_tree") return buildDecisionTree(fields);
    if (method == "gp_regression") return buildGPRegression(fields);
    if (method == "gp_classification") return buildGPClassification(fields);
    if (method == "rbf") return buildRBF(fields);
    fail("no builder for models of kind '" + method + "'");
}

py::dict hotellingsFromRows(const py::object& rows, double probability95, double probability99) {
    // The input is converted to contiguous doubles and must be 2-D, with at least two rows and one
    // column.
    Doubles x = Doubles::ensure(rows);
    if (!x || x.ndim() != 2) fail("training rows must be a 2-D numeric array");
    const auto N = static_cast<unsigned>(x.shape(0));
    const auto n = static_cast<std::uint32_t>(x.shape(1));
    if (n == 0) fail("training rows have no columns");
    if (N < 2) fail("Hotelling data needs at least two training rows");
    std::vector<const double*> pointers(N);
    // Row r starts at x.data(r, 0) in the contiguous buffer, which x keeps alive until the
    // function returns.
    for (unsigned r = 0; r < N; ++r) pointers[r] = x.data(r, 0);
    HotiPtr record(createHOTI(n));
    if (!record) throw std::bad_alloc();
    float coeff95;
    {
        // Only raw pointers and the record pass into this block, so the GIL is released and other
        // Python threads can run during the computation.
        py::gil_scoped_release release;
        coeff95 = generateHotellingsData(pointers.data(), N, record.get(), probability95);
    }
    // B is the component count left in the record by the generation above. The 99% coefficient is
    // computed here with fQuantile(B, N - B, p): for example, N = 50 and B = 3 give fQuantile(3,
    // 47, p).
    const float B = static_cast<float>(record->componentCount);
    const float coeff99 = fQuantile(B, static_cast<float>(N) - B, probability99);
    py::dict h;
    // Arrays built from a pointer without a base object copy their data, so the dictionary
    // outlives the record that HotiPtr frees on return. The keys match those that hotellingsRecord
    // reads.
    h["eigenvalues"] = py::array_t<double>(n, record->eigenvalues);
    h["means"] = py::array_t<double>(n, record->means);
    h["loadings"] = py::array_t<double>({static_cast<py::ssize_t>(n), static_cast<py::ssize_t>(n)}, record->loadings);
    h["sample_count"] = record->sampleCount;
    h["component_count"] = record->componentCount;
    h["coeff95"] = coeff95;
    h["coeff99"] = coeff99;
    return h;
}

}  // namespace qsm_python
