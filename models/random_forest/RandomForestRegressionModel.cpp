/*
 * Predicts a continuous value as the float mean of a regression-tree ensemble, with an uncertainty
 * taken from the Hotelling data. The trees are kept twice: once as tree objects (`trees`) and once
 * as a flattened routing copy (`routing`). setTreeEnsemble and readSection always replace both
 * together, and swap and the copy constructor carry both, so the two describe the same ensemble.
 * Single rows go through operator(), which checks the length before calling ensembleMean.
 * predictBatch walks blocks of rows through the same routing. runGlowing reruns ensembleMean on
 * inputs that have one atom's weights subtracted.
 */
#include "models/random_forest/RandomForestRegressionModel.h"

#include <algorithm>
#include <iomanip>
#include <sstream>

#include "encoding/Reader.h"
#include "encoding/Writer.h"

using Classifiers::RegressionTree;
using qsm::Reader;
using qsm::Writer;

namespace {

// The smallest tree record: counts 0 and 1 and one shape byte.
const std::size_t kMinTreeRecordBytes = 9;

}  // namespace

RandomForestRegressionModel::RandomForestRegressionModel() { modelMethod = METHOD_RANDOM_FOREST_REGRESSION; }

// The base constructor reads the shared header. readFileSection then reaches readSection below
// through the inherited entry points.
RandomForestRegressionModel::RandomForestRegressionModel(std::FILE* file) : ModelEntryPoints(file) { readFileSection(file); }

RandomForestRegressionModel::RandomForestRegressionModel(const RandomForestRegressionModel& other)
    : ModelEntryPoints(other), trees(other.trees), routing(other.routing) {
    // Each model gets its own Hotelling record because each destructor frees its own. Sharing the
    // pointer would free the same record twice.
    hotellingsData = cloneHOTI(other.hotellingsData);
}

// Copy first (the only step that can fail), swap, and let the copy release
// what this model held.
RandomForestRegressionModel& RandomForestRegressionModel::operator=(const RandomForestRegressionModel& other) {
    // Skipping self-assignment avoids cloning the Hotelling record only to swap it back.
    if (this == &other) return *this;
    RandomForestRegressionModel copy(other);
    swap(copy);
    return *this;
}

void RandomForestRegressionModel::swap(RandomForestRegressionModel& other) noexcept {
    using std::swap;
    ContModel::swap(other);
    // Trees and routing are swapped as a pair so each model's routing still matches its trees.
    swap(trees, other.trees);
    swap(routing, other.routing);
}

RandomForestRegressionModel::~RandomForestRegressionModel() {
    freeHOTI(hotellingsData);
    hotellingsData = nullptr;
}

void RandomForestRegressionModel::setTreeEnsemble(const std::vector<RegressionTree>& ensemble) {
    // routedTrees builds the trees and their flattened routing from one vector, so both members
    // are replaced from the same ensemble.
    Classifiers::RoutedTrees<RegressionTree> forest = Classifiers::routedTrees(ensemble);
    trees.swap(forest.trees);
    routing = std::move(forest.routing);
}

// Section (files and streams alike):
//   tree count n, n tree records (RegressionTree), Hotelling 95% and 99%
//   coefficients, Hotelling dimension, Hotelling record.
// Nothing of the model changes unless the whole section reads.
void RandomForestRegressionModel::readSection(Reader& in) {
    const std::size_t count = in.checkCount(in.getUInt32(), kMinTreeRecordBytes);
    Classifiers::RoutedTrees<RegressionTree> forest = Classifiers::readRoutedTrees<RegressionTree>(in, count);
    const float coefficient95 = in.getFloat();
    const float coefficient99 = in.getFloat();
    HOTI* record = readHOTIWithDimension(in);
    trees.swap(forest.trees);
    routing = std::move(forest.routing);
    hotellings95Coeff = coefficient95;
    hotellings99Coeff = coefficient99;
    // The old record is freed only after the new one has been read. Freeing it earlier would leave
    // a dangling pointer if a read threw.
    freeHOTI(hotellingsData);
    hotellingsData = record;
}

void RandomForestRegressionModel::writeSection(Writer& out) const {
    // Written in exactly the order readSection reads.
    out.putUInt32(static_cast<std::uint32_t>(trees.size()));
    trees.write(out);
    out.putFloat(hotellings95Coeff);
    out.putFloat(hotellings99Coeff);
    writeHOTIWithDimension(hotellingsData, out);
}

float RandomForestRegressionModel::ensembleMean(const std::vector<float>& descs) const {
    float sum = 0.0f;
    // The sum is kept in float and accumulated as `sum + value`, the same way predictBatch does
    // it, so both paths round alike. For example, leaves 1, 2 and 4 give 7 / 3 = 2.3333333.
    routing->forEachLeaf(descs, [&](std::uint32_t leaf) { sum = sum + routing->getLeafValue(leaf); });
    return sum / static_cast<float>(trees.size());
}

void RandomForestRegressionModel::predictBatch(const RowBlock& block, float* values, float* uncertainties,
                                               DomainResult* domain) const {
    checkBlock(block);
    const Classifiers::FlatForest& forest = *routing;
    // Dividing by the tree count in float matches ensembleMean.
    const float count = static_cast<float>(trees.size());
    float sums[Classifiers::FlatForest::kBlockRows];
    // The last block can be shorter than kBlockRows. Since first < block.rows, the subtraction
    // never wraps.
    for (std::size_t first = 0; first < block.rows; first += Classifiers::FlatForest::kBlockRows) {
        const std::size_t rows = std::min(Classifiers::FlatForest::kBlockRows, block.rows - first);
        // Only the first `rows` sums are reset, because only those are read below.
        std::fill(sums, sums + rows, 0.0f);
        forest.forEachLeafInBlock(block, first, rows,
                                  [&](std::size_t r, std::uint32_t leaf) { sums[r] = sums[r] + forest.getLeafValue(leaf); });
        for (std::size_t r = 0; r < rows; ++r) values[first + r] = sums[r] / count;
    }
    // Uncertainties and domain results for the whole block come from the Hotelling data in one
    // call, after all values are set.
    hotellingsUncertainties(block, hotellingsData, uncertainties, domain);
}

std::pair<float, float> RandomForestRegressionModel::operator()(const std::vector<float>& descs) const {
    checkInputLength(descs.size(), getColumnCount());
    const float value = ensembleMean(descs);
    // One statistic serves both levels.
    const float uncertainty =
        hotellingsUncertainty(hotellingsStatistic(descs.data(), descs.size(), hotellingsData), hotellingsData, nullptr);
    return {value, uncertainty};
}

std::pair<float, float> RandomForestRegressionModel::operator()(const std::vector<float>& a,
                                                                const std::vector<float>& b) const {
    // The columns of `a` come first, then those of `b`. The single-input overload checks the
    // joined length.
    std::vector<float> joined(a);
    joined.insert(joined.end(), b.begin(), b.end());
    return (*this)(joined);
}

std::pair<float, float> RandomForestRegressionModel::runGlowing(const std::vector<float>& descs,
                                                                const std::vector<std::vector<float>>& atomWeights,
                                                                std::vector<float>& atomContributions) const {
    // Running the prediction first also validates the length of descs before the atom weights are
    // checked.
    const std::pair<float, float> result = (*this)(descs);
    checkAtomWeights(atomWeights, descs.size());
    // The atom count is taken from the first column's row of weights.
    const std::size_t atoms = atomWeights.front().size();
    std::vector<float> perturbed(descs.size());
    atomContributions.clear();
    atomContributions.reserve(atoms);
    for (std::size_t a = 0; a < atoms; ++a) {
        // Each column loses this atom's weight. For example, descs {1, 2} with weights {0.5} and
        // {0} gives {0.5, 2}.
        for (std::size_t k = 0; k < descs.size(); ++k) perturbed[k] = descs[k] - atomWeights[k][a];
        // Only the value is compared: the uncertainty is not recomputed for the perturbed input.
        atomContributions.push_back(result.first - ensembleMean(perturbed));
    }
    return result;
}

std::string RandomForestRegressionModel::getAsString() {
    std::ostringstream s;
    s << ContModel::getAsString();
    const std::size_t d = getColumnCount();
    s << "Descriptors used: (" << d << ")" << std::endl;
    for (std::size_t c = 0; c < d; ++c) s << "   " << getColumnName(c) << std::endl;
    return s.str();
}

const std::string RandomForestRegressionModel::getDescriptionHTML() const {
    std::ostringstream s;
    s << "<p></p>" << "<table width=100%>" << "<tr><th width=100% align=left>Descriptors used:</th></tr>";
    const std::size_t d = getColumnCount();
    for (std::size_t c = 0; c < d; ++c) s << "<tr><td width=100%>" << std::setw(50) << getColumnName(c) << "</td></tr>";
    s << "</table>";
    return s.str();
}
