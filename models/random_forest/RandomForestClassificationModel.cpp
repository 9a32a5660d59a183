#include "models/random_forest/RandomForestClassificationModel.h"

#include <algorithm>
#include <iomanip>
#include <sstream>
#include <stdexcept>

#include <boost/lexical_cast.hpp>

#include "encoding/Reader.h"
#include "encoding/Writer.h"

using Classifiers::ClassificationTree;
using Classifiers::FlatForest;
using qsm::Reader;
using qsm::Writer;

namespace {

// The smallest tree record: counts 0 and 1 and one shape byte.
const std::size_t kMinTreeRecordBytes = 9;
const std::uint32_t kNoLabel = UINT32_MAX;

// The category a label names. A label that is not a number was found so when
// the forest was flattened; the cast then throws what callers expect of such a
// label, boost::bad_lexical_cast.
unsigned categoryOf(const FlatForest::Label& label) {
    return label.isNumber ? label.category : boost::lexical_cast<unsigned>(label.text);
}

}  // namespace

RandomForestClassificationModel::RandomForestClassificationModel() {
    modelMethod = METHOD_RANDOM_FOREST_CLASSIFICATION;
}

RandomForestClassificationModel::RandomForestClassificationModel(std::FILE* file) : ModelEntryPoints(file) { readFileSection(file); }

RandomForestClassificationModel::RandomForestClassificationModel(const RandomForestClassificationModel& other)
    : ModelEntryPoints(other),
      hotellingsCoeff(other.hotellingsCoeff),
      trees(other.trees),
      importances(other.importances),
      routing(other.routing) {
    hotellingsData = cloneHOTI(other.hotellingsData);
}

// Copy first (the only step that can fail), swap, and let the copy release
// what this model held.
RandomForestClassificationModel& RandomForestClassificationModel::operator=(
    const RandomForestClassificationModel& other) {
    if (this == &other) return *this;
    RandomForestClassificationModel copy(other);
    swap(copy);
    return *this;
}

void RandomForestClassificationModel::swap(RandomForestClassificationModel& other) noexcept {
    using std::swap;
    CatModel::swap(other);
    swap(hotellingsCoeff, other.hotellingsCoeff);
    swap(trees, other.trees);
    swap(importances, other.importances);
    swap(routing, other.routing);
}

RandomForestClassificationModel::~RandomForestClassificationModel() {
    freeHOTI(hotellingsData);
    hotellingsData = nullptr;
}

void RandomForestClassificationModel::setTreeEnsemble(const std::vector<ClassificationTree>& ensemble) {
    Classifiers::RoutedTrees<ClassificationTree> forest = Classifiers::routedTrees(ensemble);
    trees.swap(forest.trees);
    routing = std::move(forest.routing);
}

// Section (files and streams alike):
//   tree count n, n tree records (ClassificationTree), importance count k, k
//   importances (floats), Hotelling coefficient, Hotelling dimension, Hotelling
//   record.
// Nothing of the model changes unless the whole section reads.
void RandomForestClassificationModel::readSection(Reader& in) {
    const std::size_t count = in.checkCount(in.getUInt32(), kMinTreeRecordBytes);
    Classifiers::RoutedTrees<ClassificationTree> forest = Classifiers::readRoutedTrees<ClassificationTree>(in, count);
    std::vector<float> values;
    in.appendFloats(values, in.checkCount(in.getUInt32(), sizeof(float)));
    const float coefficient = in.getFloat();
    HOTI* record = readHOTIWithDimension(in);
    trees.swap(forest.trees);
    routing = std::move(forest.routing);
    importances = std::move(values);
    hotellingsCoeff = coefficient;
    freeHOTI(hotellingsData);
    hotellingsData = record;
}

void RandomForestClassificationModel::writeSection(Writer& out) const {
    out.putUInt32(static_cast<std::uint32_t>(trees.size()));
    trees.write(out);
    out.putUInt32(static_cast<std::uint32_t>(importances.size()));
    out.putFloats(importances.data(), importances.size());
    out.putFloat(hotellingsCoeff);
    writeHOTIWithDimension(hotellingsData, out);
}

// Votes are counted per distinct label, in ensemble order, by the labels'
// numbers in the flattened forest; no text is built per tree.
RandomForestClassificationModel::Result RandomForestClassificationModel::vote(const std::vector<float>& descs) const {
    std::vector<unsigned> counts(routing->getLabels().size(), 0);
    std::uint32_t best = kNoLabel;
    unsigned bestCount = 0;
    routing->forEachLeaf(descs, [&](std::uint32_t leaf) {
        const std::uint32_t label = routing->getLeafLabel(leaf);
        const unsigned count = ++counts[label];
        if (count > bestCount) {
            best = label;
            bestCount = count;
        }
    });
    std::vector<float> scores(categories.size());
    Result result;
    result.first = tallyVotes(counts.data(), best, scores.data());
    result.second.reserve(categories.size());
    for (std::size_t c = 0; c < categories.size(); ++c) result.second.emplace_back(categories[c], scores[c]);
    return result;
}

// Scores are set label by label in ascending text order, as a count kept per
// label text would visit them.
unsigned RandomForestClassificationModel::tallyVotes(const unsigned* counts, std::uint32_t best,
                                                     float* scores) const {
    const std::vector<FlatForest::Label>& labels = routing->getLabels();
    const std::size_t k = categories.size();
    std::fill(scores, scores + k, 0.0f);
    for (std::size_t label = 0; label < labels.size(); ++label) {
        if (counts[label] == 0) continue;
        const unsigned category = categoryOf(labels[label]);
        if (category >= k)
            throw std::out_of_range("Tree label " + labels[label].text + " names no category; the model has " +
                                    std::to_string(k));
        scores[category] = static_cast<float>(static_cast<double>(counts[label]) / static_cast<double>(trees.size()));
    }
    // Without trees nothing was voted: the empty label, which is not a number.
    return best == kNoLabel ? boost::lexical_cast<unsigned>(std::string()) : categoryOf(labels[best]);
}

void RandomForestClassificationModel::predictBatch(const RowBlock& block, std::int32_t* chosen, float* scores,
                                                   DomainResult* domain) const {
    checkBlock(block);
    const FlatForest& forest = *routing;
    const std::size_t labels = forest.getLabels().size();
    const std::size_t k = categories.size();
    constexpr std::size_t kRows = FlatForest::kBlockRows;
    std::vector<unsigned> counts(kRows * labels);
    std::uint32_t best[kRows];
    unsigned bestCount[kRows];
    for (std::size_t first = 0; first < block.rows; first += kRows) {
        const std::size_t rows = std::min(kRows, block.rows - first);
        std::fill(counts.begin(), counts.end(), 0u);
        std::fill(best, best + rows, kNoLabel);
        std::fill(bestCount, bestCount + rows, 0u);
        forest.forEachLeafInBlock(block, first, rows, [&](std::size_t r, std::uint32_t leaf) {
            const std::uint32_t label = forest.getLeafLabel(leaf);
            const unsigned count = ++counts[r * labels + label];
            // Without a branch: which way it goes is as random as the votes.
            const bool ahead = count > bestCount[r];
            best[r] = ahead ? label : best[r];
            bestCount[r] = ahead ? count : bestCount[r];
        });
        for (std::size_t r = 0; r < rows; ++r) {
            const std::size_t row = first + r;
            chosen[row] = static_cast<std::int32_t>(tallyVotes(&counts[r * labels], best[r], scores + row * k));
            if (domain != nullptr) domain[row] = DomainResult{};
        }
    }
}

RandomForestClassificationModel::Result RandomForestClassificationModel::operator()(
    const std::vector<float>& descs) const {
    checkInputLength(descs.size(), getColumnCount());
    return vote(descs);
}

RandomForestClassificationModel::Result RandomForestClassificationModel::operator()(
    const std::vector<float>& a, const std::vector<float>& b) const {
    std::vector<float> joined(a);
    joined.insert(joined.end(), b.begin(), b.end());
    return (*this)(joined);
}

RandomForestClassificationModel::Result RandomForestClassificationModel::runGlowing(
    const std::vector<float>& descs, const std::vector<std::vector<float>>& atomWeights,
    std::vector<float>& atomContributions) const {
    Result result = (*this)(descs);
    checkAtomWeights(atomWeights, descs.size());
    const float expected = expectedCategory(result.second);
    const std::size_t atoms = atomWeights.front().size();
    std::vector<float> perturbed(descs.size());
    atomContributions.clear();
    atomContributions.reserve(atoms);
    for (std::size_t a = 0; a < atoms; ++a) {
        for (std::size_t k = 0; k < descs.size(); ++k) perturbed[k] = descs[k] - atomWeights[k][a];
        atomContributions.push_back(expected - expectedCategory(vote(perturbed).second));
    }
    return result;
}

std::string RandomForestClassificationModel::getAsString() {
    std::ostringstream s;
    s << CatModel::getAsString();
    const std::size_t d = getColumnCount();
    s << "Descriptors used: (" << d << ")" << std::endl;
    for (std::size_t c = 0; c < d; ++c) s << "   " << getColumnName(c) << std::endl;
    return s.str();
}

// The class list shows the thresholds between the categories when the model
// has at least two categories and a threshold between each pair; a model
// marked classified, or one without such thresholds, lists the class names.
const std::string RandomForestClassificationModel::getDescriptionHTML() const {
    std::ostringstream s;
    s << "<p></p>";
    writeCategoriesHTML(s);
    s << "<table width=100%>"
      << "<tr><th width=50% align=left>Descriptor</th><th width=50% align=left> Importance</th></tr>";
    const std::size_t d = getColumnCount();
    for (std::size_t c = 0; c < d; ++c) {
        s << "<tr><td width=50%>" << std::setw(50) << getColumnName(c) << "</td><td width=50%>";
        // As boost::lexical_cast writes a float: nine significant digits.
        if (c < importances.size()) s << std::setw(20) << boost::lexical_cast<std::string>(importances[c]);
        s << "</td></tr>";
    }
    s << "</table>";
    return s.str();
}
