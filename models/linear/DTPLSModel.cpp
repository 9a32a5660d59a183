/*
 * A decision tree picks one of L linear sub-models for each input, and that sub-model scores the
 * input. The section reader and writer are called through ModelEntryPoints. checkWritable keeps
 * the written layout in step with the reader, which takes the block count from the base section's
 * columns and every length from L. selectSubModel is the one route to an index k, and it checks k
 * against what the model holds before any per-sub-model vector is indexed. The single-row and
 * batch scorers sum in the same order, so both give the same value for the same row.
 */
#include "models/linear/DTPLSModel.h"

#include <algorithm>
#include <limits>
#include <sstream>
#include <stdexcept>

#include "encoding/Reader.h"
#include "encoding/Writer.h"

using qsm::Reader;
using qsm::Writer;

DTPLSModel::DTPLSModel() { modelMethod = METHOD_DTPLS; }

DTPLSModel::DTPLSModel(std::FILE* file) : ModelEntryPoints(file) { readFileSection(file); }

// The tree and the Hotelling record are cloned rather than shared, so each copy can release its
// own.
DTPLSModel::DTPLSModel(const DTPLSModel& other)
    : ModelEntryPoints(other),
      coefficients(other.coefficients),
      freeTerms(other.freeTerms),
      uncertainties(other.uncertainties),
      tree(other.tree ? other.tree->clone() : nullptr),
      hotellingsCoeff(other.hotellingsCoeff) {
    hotellingsData = cloneHOTI(other.hotellingsData);
}

// Copy first (the only step that can fail), swap, and let the copy release
// what this model held.
DTPLSModel& DTPLSModel::operator=(const DTPLSModel& other) {
    if (this == &other) return *this;
    DTPLSModel copy(other);
    swap(copy);
    return *this;
}

void DTPLSModel::swap(DTPLSModel& other) noexcept {
    using std::swap;
    ContModel::swap(other);
    swap(coefficients, other.coefficients);
    swap(freeTerms, other.freeTerms);
    swap(uncertainties, other.uncertainties);
    swap(tree, other.tree);
    swap(hotellingsCoeff, other.hotellingsCoeff);
}

// Releases the Hotelling record this model owns; the tree goes with its unique_ptr.
DTPLSModel::~DTPLSModel() {
    freeHOTI(hotellingsData);
    hotellingsData = nullptr;
}

void DTPLSModel::setTree(DecisionTree* root) {
    if (root != nullptr && root->getParent() != nullptr)
        throw std::invalid_argument("A model's tree must be a root node");
    // The tree held before stays with whoever else refers to it.
    tree.release();
    tree.reset(root);
}

// Section (files and streams alike; the Hotelling block in the same encoding):
//   L (uint32), L free terms, d blocks of L coefficients (one per column, no
//   count: d is the column count of the base section), L uncertainties, the
//   tree's node records in pre-order (files before version 5 carry no ids and
//   counts in them), Hotelling coefficient, Hotelling dimension n, Hotelling
//   record.
// The section is read completely before anything held is replaced, so a
// damaged section leaves the model's section as it was.
void DTPLSModel::readSection(Reader& in) {
    const std::size_t d = getColumnCount();
    // L is passed through checkCount with the size of a float before any float is read.
    const std::size_t L = in.checkCount(in.getUInt32(), sizeof(float));
    std::vector<float> newFreeTerms;
    in.appendFloats(newFreeTerms, L);
    // Every block holds L floats; with L = 0 the d blocks are empty.
    if (L > 0) in.checkCount(static_cast<std::int64_t>(d), L * sizeof(float));
    std::vector<std::vector<float>> newCoefficients(d);
    for (std::vector<float>& column : newCoefficients) in.appendFloats(column, L);
    std::vector<float> newUncertainties;
    in.appendFloats(newUncertainties, L);
    // Streams always carry node ids and counts, and files do so from version 5 on.
    const bool withStatistics = !in.isFile() || modelVersion >= 5;
    std::unique_ptr<DecisionTree> newTree = DecisionTree::readTree(in, withStatistics);
    const float newCoefficient = in.getFloat();
    HOTI* record = readHOTIWithDimension(in);

    freeTerms = std::move(newFreeTerms);
    coefficients = std::move(newCoefficients);
    uncertainties = std::move(newUncertainties);
    tree = std::move(newTree);
    hotellingsCoeff = newCoefficient;
    // The old record is released only after the new one has been read in full, so a read that
    // fails keeps it.
    freeHOTI(hotellingsData);
    hotellingsData = record;
}

void DTPLSModel::writeSection(Writer& out) const {
    out.putUInt32(static_cast<std::uint32_t>(freeTerms.size()));
    out.putFloats(freeTerms.data(), freeTerms.size());
    for (const std::vector<float>& column : coefficients) out.putFloats(column.data(), column.size());
    out.putFloats(uncertainties.data(), uncertainties.size());
    // A treeless model writes no node records; checkWritable refuses such a model before writing.
    if (tree) tree->writeRecords(out);
    out.putFloat(hotellingsCoeff);
    writeHOTIWithDimension(hotellingsData, out);
}

// The reader takes the block count from the descriptor lists and every length
// from L, and needs a tree: a model that disagrees would be written out of step
// with its reader, so it is refused before anything is written.
void DTPLSModel::checkWritable() const {
    const std::size_t d = getColumnCount();
    const std::size_t L = freeTerms.size();
    std::ostringstream problem;
    // Only the first disagreement found is reported; the else-if chain stops there.
    if (!tree) problem << "no tree";
    else if (coefficients.size() != d) problem << coefficients.size() << " coefficient columns for " << d << " columns";
    else if (uncertainties.size() != L) problem << uncertainties.size() << " uncertainties for " << L << " sub-models";
    else
        for (std::size_t c = 0; c < d; ++c)
            if (coefficients[c].size() != L) {
                problem << "column " << c << " has " << coefficients[c].size() << " coefficients for " << L
                        << " sub-models";
                break;
            }
    if (!problem.str().empty()) throw std::logic_error("Cannot write decision-tree/PLS model: " + problem.str());
}

std::size_t DTPLSModel::selectSubModel(const std::vector<float>& routing) const {
    if (!tree) throw std::logic_error("Decision-tree/PLS model has no tree");
    // With three sub-models, a leaf result of 3 fails the checks below and throws instead of
    // indexing past the vectors.
    const std::size_t k = tree->findLeaf(routing)->getResult();
    bool held = k < freeTerms.size() && k < uncertainties.size();
    for (std::size_t c = 0; held && c < coefficients.size(); ++c) held = k < coefficients[c].size();
    if (!held)
        throw std::out_of_range("Decision-tree/PLS leaf selects sub-model " + std::to_string(k) +
                                ", which the model does not hold");
    return k;
}

std::pair<float, float> DTPLSModel::operator()(const std::vector<float>& x) const {
    checkInputLength(x.size(), coefficients.size());
    const std::size_t k = selectSubModel(x);
    float value = 0.0f;
    // Each term is added in ascending column order with the free term last. predictBatch keeps
    // this order, so batch and single-row values match bit for bit.
    for (std::size_t i = 0; i < x.size(); ++i) value = coefficients[i][k] * x[i] + value;
    value = freeTerms[k] + value;
    const bool inside = isInsideHotellings(hotellingsCoeff, x, hotellingsData);
    return {value, inside ? uncertainties[k] : OUTSIDE_UNCERTAINTY};
}

std::pair<float, float> DTPLSModel::operator()(const std::vector<float>& a, const std::vector<float>& b) const {
    checkInputLength(a.size() + b.size(), coefficients.size());
    const std::size_t k = selectSubModel(b);
    float value = 0.0f;
    // Coefficients follow a then b, so b's column j is coefficient row a.size()+j, while the leaf
    // is found from b alone.
    for (std::size_t i = 0; i < a.size(); ++i) value = coefficients[i][k] * a[i] + value;
    for (std::size_t j = 0; j < b.size(); ++j) value = coefficients[a.size() + j][k] * b[j] + value;
    value = freeTerms[k] + value;
    const bool inside = isInsideHotellings(hotellingsCoeff, a, b, hotellingsData);
    return {value, inside ? uncertainties[k] : OUTSIDE_UNCERTAINTY};
}

void DTPLSModel::predictBatch(const RowBlock& block, float* values, float* uncertainties,
                              DomainResult* domain) const {
    checkBlock(block);
    if (block.rows == 0) return;
    checkInputLength(block.columns, coefficients.size());
    const std::size_t d = block.columns;
    // The limit depends only on the model, so it is computed once for the whole block.
    const float limit = hotellingsLimit(hotellingsCoeff, hotellingsData);
    std::vector<float> row(d);
    // The T² statistics are computed in chunks of up to 256 rows; 600 rows go as 256, 256 and 88.
    std::vector<float> statistics(std::min<std::size_t>(block.rows, 256));
    for (std::size_t first = 0; first < block.rows; first += statistics.size()) {
        const std::size_t count = std::min(statistics.size(), block.rows - first);
        hotellingsStatistics(block.data + first * block.stride, count, d, block.stride, hotellingsData,
                             statistics.data());
        for (std::size_t s = 0; s < count; ++s) {
            const std::size_t r = first + s;
            const float* x = block.data + r * block.stride;
            // The row is copied because selectSubModel takes a vector and the block's rows are raw
            // pointers with a stride.
            row.assign(x, x + d);
            const std::size_t k = selectSubModel(row);
            float value = 0.0f;
            for (std::size_t i = 0; i < d; ++i) value = coefficients[i][k] * x[i] + value;
            values[r] = freeTerms[k] + value;
            // A row inside the region is one whose statistic is strictly below the limit; a
            // statistic equal to the limit counts as outside.
            const bool inside = statistics[s] < limit;
            // this-> picks the member vector, because the parameter has the same name.
            uncertainties[r] = inside ? this->uncertainties[k] : OUTSIDE_UNCERTAINTY;
            if (domain != nullptr)
                domain[r] = DomainResult{statistics[s], limit, std::numeric_limits<float>::quiet_NaN(),
                                         inside ? DomainVerdict::Inside95 : DomainVerdict::Outside};
        }
    }
}

std::pair<float, float> DTPLSModel::runGlowing(const std::vector<float>& x,
                                               const std::vector<std::vector<float>>& atomWeights,
                                               std::vector<float>& atomContributions) const {
    checkInputLength(x.size(), coefficients.size());
    checkAtomWeights(atomWeights, coefficients.size());
    const std::size_t k = selectSubModel(x);
    // The contribution vector takes its length from the first row of weights.
    atomContributions.assign(atomWeights.front().size(), 0.0f);
    for (std::size_t i = 0; i < atomWeights.size(); ++i) {
        const std::vector<float>& row = atomWeights[i];
        for (std::size_t a = 0; a < row.size(); ++a)
            atomContributions[a] = row[a] * coefficients[i][k] + atomContributions[a];
    }
    // The value and uncertainty come from the single-row scorer, which finds the same leaf again
    // from x.
    return (*this)(x);
}

std::string DTPLSModel::getAsString() {
    std::ostringstream s;
    s << ContModel::getAsString() << std::endl;
    s << "Hotellings Coefficient: " << hotellingsCoeff << std::endl;
    const std::size_t d = getColumnCount();
    std::vector<std::string> names;
    for (std::size_t c = 0; c < d; ++c) names.push_back(getColumnName(c));
    // Leaves show the number of their sub-model.
    std::vector<std::string> labels;
    // Leaf labels are the sub-model numbers 0 to L-1, taken from the count of free terms.
    for (std::size_t k = 0; k < freeTerms.size(); ++k) labels.push_back(std::to_string(k));
    if (tree) s << tree->toString(names, labels);
    s << std::endl;
    s << "Descriptors & Coefficients used: (" << d << ")" << std::endl;
    for (std::size_t c = 0; c < d; ++c) {
        s << "   " << names[c] << " ";
        // Columns without coefficients still print their name, followed by nothing.
        if (c < coefficients.size())
            for (float coefficient : coefficients[c]) s << coefficient << " ";
        s << std::endl;
    }
    s << std::endl;
    s << "Free Terms: ";
    for (float term : freeTerms) s << term << " ";
    s << std::endl;
    return s.str();
}

const std::string DTPLSModel::getDescriptionHTML() const { return "<br>"; }
