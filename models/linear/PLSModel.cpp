/*
 * Implements a linear continuous model. The value is the free term plus the dot product of the
 * inputs with the coefficients, and the uncertainty comes from a Hotelling's T² statistic over the
 * same inputs. The model owns its Hotelling record: the copy constructor clones it, assignment
 * copies and then swaps, and the destructor frees it. readSection and writeSection mirror each
 * other field for field, and checkWritable keeps the unsized coefficient vectors in step with the
 * column count that the reader will use.
 */
#include "models/linear/PLSModel.h"

#include <iomanip>
#include <sstream>
#include <stdexcept>

#include "encoding/Reader.h"
#include "encoding/Writer.h"

using qsm::Reader;
using qsm::Writer;

PLSModel::PLSModel() { modelMethod = METHOD_PLS; }

PLSModel::PLSModel(std::FILE* file) : ModelEntryPoints(file) { readFileSection(file); }

PLSModel::PLSModel(const PLSModel& other)
    : ModelEntryPoints(other),
      coefficients(other.coefficients),
      rawCoefficients(other.rawCoefficients),
      qsqr(other.qsqr),
      components(other.components),
      freeTerm(other.freeTerm) {
    // The record is cloned rather than shared because each destructor frees its own record;
    // sharing the pointer would free it twice.
    hotellingsData = cloneHOTI(other.hotellingsData);
}

// Copy first (the only step that can fail), swap, and let the copy release
// what this model held.
PLSModel& PLSModel::operator=(const PLSModel& other) {
    // Self-assignment returns early and skips the copy.
    if (this == &other) return *this;
    PLSModel copy(other);
    swap(copy);
    return *this;
}

void PLSModel::swap(PLSModel& other) noexcept {
    using std::swap;
    // The base fields are exchanged by ContModel::swap, and only the PLS fields are swapped here.
    ContModel::swap(other);
    swap(coefficients, other.coefficients);
    swap(rawCoefficients, other.rawCoefficients);
    swap(qsqr, other.qsqr);
    swap(components, other.components);
    swap(freeTerm, other.freeTerm);
}

PLSModel::~PLSModel() {
    freeHOTI(hotellingsData);
    hotellingsData = nullptr;
}

// Section (files and streams alike; the Hotelling block in the same encoding):
//   free term, d coefficients, d raw coefficients (floats, no count: d is the
//   column count of the base section), Qsqr, components, Hotelling 95% and 99%
//   coefficients, Hotelling dimension n, Hotelling record.
// The vectors read replace those the model held; nothing changes unless the
// whole section reads.
void PLSModel::readSection(Reader& in) {
    // d comes from the base section, which is read first, because the coefficient vectors are
    // stored without a count of their own.
    const std::size_t d = getColumnCount();
    const float readFreeTerm = in.getFloat();
    std::vector<float> readCoefficients;
    in.appendFloats(readCoefficients, d);
    std::vector<float> readRawCoefficients;
    in.appendFloats(readRawCoefficients, d);
    const float readQsqr = in.getFloat();
    const std::int32_t readComponents = in.getInt32();
    const float coefficient95 = in.getFloat();
    const float coefficient99 = in.getFloat();
    HOTI* record = readHOTIWithDimension(in);
    // The read values are committed only from here on. The old Hotelling record is freed only
    // after the new one has been read in full.
    freeTerm = readFreeTerm;
    coefficients.swap(readCoefficients);
    rawCoefficients.swap(readRawCoefficients);
    qsqr = readQsqr;
    components = readComponents;
    hotellings95Coeff = coefficient95;
    hotellings99Coeff = coefficient99;
    freeHOTI(hotellingsData);
    hotellingsData = record;
}

void PLSModel::writeSection(Writer& out) const {
    // The order must match readSection exactly. Since the vectors carry no counts, each one must
    // hold exactly the column count of entries, which is what checkWritable tests.
    out.putFloat(freeTerm);
    out.putFloats(coefficients.data(), coefficients.size());
    out.putFloats(rawCoefficients.data(), rawCoefficients.size());
    out.putFloat(qsqr);
    out.putInt32(components);
    out.putFloat(hotellings95Coeff);
    out.putFloat(hotellings99Coeff);
    writeHOTIWithDimension(hotellingsData, out);
}

// The reader takes the number of coefficients from the descriptor lists; a model
// whose vectors disagree with them would be written out of step, so it is
// refused before anything is written.
void PLSModel::checkWritable() const {
    const std::size_t d = getColumnCount();
    const std::size_t c = coefficients.size();
    const std::size_t r = rawCoefficients.size();
    // With 3 columns, 3 coefficients and 2 raw coefficients, this throws "3 coefficients and 2 raw
    // coefficients for 3 columns".
    if (c != d || r != d)
        throw std::logic_error("Cannot write PLS model: " + std::to_string(c) + " coefficients and " +
                               std::to_string(r) + " raw coefficients for " + std::to_string(d) + " columns");
}

std::pair<float, float> PLSModel::operator()(const std::vector<float>& x) const {
    // An input whose size differs from the coefficient count is refused, so every coefficients[i]
    // in the loop is in range.
    checkInputLength(x.size(), coefficients.size());
    float value = 0.0f;
    // Products are summed from column 0 upward and the free term is added last, which is the same
    // order of additions that predictBatch uses.
    for (std::size_t i = 0; i < x.size(); ++i) value = coefficients[i] * x[i] + value;
    value = freeTerm + value;
    const float uncertainty =
        hotellingsUncertainty(hotellingsStatistic(x.data(), x.size(), hotellingsData), hotellingsData, nullptr);
    return {value, uncertainty};
}

std::pair<float, float> PLSModel::operator()(const std::vector<float>& a, const std::vector<float>& b) const {
    // a takes the first a.size() coefficients and b takes the rest. For example, with 2 values in
    // a and 3 in b, b[0] is weighted by coefficients[2].
    checkInputLength(a.size() + b.size(), coefficients.size());
    float value = 0.0f;
    for (std::size_t i = 0; i < a.size(); ++i) value = coefficients[i] * a[i] + value;
    for (std::size_t j = 0; j < b.size(); ++j) value = coefficients[a.size() + j] * b[j] + value;
    value = freeTerm + value;
    const float uncertainty = hotellingsUncertainty(
        hotellingsStatistic(a.data(), a.size(), b.data(), b.size(), hotellingsData), hotellingsData, nullptr);
    return {value, uncertainty};
}

// The value of each row is its own float sum in column order; the uncertainties
// come from the block form of the Hotelling rule.
void PLSModel::predictBatch(const RowBlock& block, float* values, float* uncertainties,
                            DomainResult* domain) const {
    checkBlock(block);
    // An empty block returns before the length check, so zero rows are accepted whatever the
    // column count.
    if (block.rows == 0) return;
    checkInputLength(block.columns, coefficients.size());
    const std::size_t d = block.columns;
    for (std::size_t r = 0; r < block.rows; ++r) {
        // Rows lie stride floats apart, and only the first d values of each row are read.
        const float* x = block.data + r * block.stride;
        float value = 0.0f;
        for (std::size_t i = 0; i < d; ++i) value = coefficients[i] * x[i] + value;
        values[r] = freeTerm + value;
    }
    // The uncertainties, and the domain results when domain is given, come from one call over the
    // whole block after all values are set.
    hotellingsUncertainties(block, hotellingsData, uncertainties, domain);
}

std::pair<float, float> PLSModel::runGlowing(const std::vector<float>& x,
                                             const std::vector<std::vector<float>>& atomWeights,
                                             std::vector<float>& atomContributions) const {
    checkInputLength(x.size(), coefficients.size());
    // The atom weights are tested against the coefficient count before front() is used.
    checkAtomWeights(atomWeights, coefficients.size());
    atomContributions.assign(atomWeights.front().size(), 0.0f);
    for (std::size_t i = 0; i < atomWeights.size(); ++i) {
        const std::vector<float>& row = atomWeights[i];
        for (std::size_t a = 0; a < row.size(); ++a)
            atomContributions[a] = row[a] * coefficients[i] + atomContributions[a];
    }
    // The prediction is the one operator()(x) gives, so the contributions do not change the value.
    return (*this)(x);
}

std::string PLSModel::getAsString() {
    std::ostringstream s;
    s << ContModel::getAsString() << std::endl;
    s << "Hotellings 95% Coefficient: " << hotellings95Coeff << std::endl;
    s << "Hotellings 99% Coefficient: " << hotellings99Coeff << std::endl;
    const std::size_t d = getColumnCount();
    s << "Descriptors & Coefficients used: (" << d << ")" << std::endl;
    // The lines follow the column count. A vector shorter than that leaves its entry blank instead
    // of reading past its end.
    for (std::size_t c = 0; c < d; ++c) {
        s << "   " << getColumnName(c) << " ";
        if (c < coefficients.size()) s << coefficients[c];
        s << " ";
        if (c < rawCoefficients.size()) s << rawCoefficients[c];
        s << std::endl;
    }
    s << "Free term: " << freeTerm << std::endl;
    s << "QSsqr from cross validation: " << qsqr << std::endl;
    s << "Number of components: " << components << std::endl;
    return s.str();
}

const std::string PLSModel::getDescriptionHTML() const {
    std::ostringstream s;
    // Four significant digits apply to every float written after this point.
    s.precision(4);
    s << "<p>Number of PLS components: " << components << "</p>";
    s << "<p>Cross-validation Qsqr: " << qsqr << "</p>";
    s << "<p></p>" << "<table width=100%>";
    s << "<tr><th width=40% align=left>Descriptor</th><th width=30% align=left>Coefficient</th>"
         "<th width=30% align=left> Scaled Coefficient</th></tr>";
    const std::size_t d = getColumnCount();
    for (std::size_t c = 0; c < d; ++c) {
        // setw pads only the next item written, so each cell is padded on its own.
        s << "<tr><td width=40%>" << std::setw(50) << getColumnName(c) << "</td><td width=30%>";
        if (c < coefficients.size()) s << std::setw(20) << coefficients[c];
        s << "</td><td width=30%>";
        if (c < rawCoefficients.size()) s << std::setw(20) << rawCoefficients[c];
        s << "</td></tr>";
    }
    s << "<tr><td width=40%>Free term</td><td width=30%>" << std::setw(10) << freeTerm
      << "</td><td width=30%></td></tr>";
    s << "</table>";
    return s.str();
}
