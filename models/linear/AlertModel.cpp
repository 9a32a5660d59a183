#include "models/linear/AlertModel.h"

#include <algorithm>
#include <stdexcept>

#include "encoding/Reader.h"
#include "encoding/Writer.h"

using qsm::Reader;
using qsm::Writer;

AlertModel::AlertModel() { modelMethod = METHOD_ALERT; }

AlertModel::AlertModel(std::FILE* file) : ModelEntryPoints(file) { readFileSection(file); }

AlertModel::~AlertModel() = default;

// Copy first (the only step that can fail), swap, and let the copy release
// what this model held.
AlertModel& AlertModel::operator=(const AlertModel& other) {
    if (this == &other) return *this;
    AlertModel copy(other);
    swap(copy);
    return *this;
}

void AlertModel::swap(AlertModel& other) noexcept {
    using std::swap;
    ContModel::swap(other);
    swap(thresholds, other.thresholds);
}

// Section, after the ContModel section:
//   file:   threshold count t (int32; below 1 means none), t thresholds (floats)
//   stream: d thresholds (floats) with no count, d being the column count of
//           the base section
// Older streams were written without the count, so the two forms stay apart.
// The thresholds read replace those the model held.
void AlertModel::readSection(Reader& in) {
    const std::size_t count = in.isFile() ? in.checkCount(in.getInt32(), sizeof(float)) : getColumnCount();
    std::vector<float> values;
    in.appendFloats(values, count);
    thresholds.swap(values);
}

void AlertModel::writeSection(Writer& out) const {
    if (out.isFile()) out.putInt32(static_cast<std::int32_t>(thresholds.size()));
    out.putFloats(thresholds.data(), thresholds.size());
}

// A stream reader takes one threshold per column of the base section; any other
// number of thresholds would put it out of step, so such a model is refused
// before anything is written.
void AlertModel::checkStreamWritable() const {
    if (thresholds.size() != getColumnCount())
        throw std::logic_error("Cannot write alert model to a stream: " + std::to_string(thresholds.size()) +
                               " thresholds for " + std::to_string(getColumnCount()) + " columns");
}

const std::string AlertModel::getDescriptionHTML() const { return "<br>"; }

void AlertModel::checkInput(std::size_t length) const {
    if (length > thresholds.size())
        throw std::invalid_argument("Input has " + std::to_string(length) + " values; the alert model has " +
                                    std::to_string(thresholds.size()) + " thresholds");
}

// A value fires when it reaches its threshold; a NaN on either side never does.
template <class OnFire>
float AlertModel::countAlerts(const std::vector<float>& a, const std::vector<float>& b, OnFire onFire) const {
    checkInput(a.size() + b.size());
    float count = 0.0f;
    auto visit = [&](std::size_t i, float value) {
        if (thresholds[i] <= value) {
            count = count + 1.0f;
            onFire(i);
        }
    };
    for (std::size_t i = 0; i < a.size(); ++i) visit(i, a[i]);
    for (std::size_t j = 0; j < b.size(); ++j) visit(a.size() + j, b[j]);
    return count;
}

std::pair<float, float> AlertModel::operator()(const std::vector<float>& x) const {
    return {countAlerts(x, {}, [](std::size_t) {}), 0.0f};
}

std::pair<float, float> AlertModel::operator()(const std::vector<float>& a, const std::vector<float>& b) const {
    return {countAlerts(a, b, [](std::size_t) {}), 0.0f};
}

void AlertModel::predictBatch(const RowBlock& block, float* values, float* uncertainties,
                              DomainResult* domain) const {
    checkBlock(block);
    if (block.rows == 0) return;
    checkInput(block.columns);
    for (std::size_t r = 0; r < block.rows; ++r) {
        const float* x = block.data + r * block.stride;
        float count = 0.0f;
        for (std::size_t i = 0; i < block.columns; ++i)
            if (thresholds[i] <= x[i]) count = count + 1.0f;
        values[r] = count;
        uncertainties[r] = 0.0f;
        if (domain != nullptr) domain[r] = DomainResult{};
    }
}

std::pair<float, float> AlertModel::runGlowing(const std::vector<float>& x,
                                               const std::vector<std::vector<float>>& atomWeights,
                                               std::vector<float>& atomContributions) const {
    checkInput(x.size());
    // A row for every input value (inputs may be shorter than the thresholds).
    checkAtomWeights(atomWeights, std::max<std::size_t>(1, x.size()), SIZE_MAX);
    const std::size_t atoms = atomWeights.front().size();
    std::vector<float> sums(atoms, 0.0f);
    const float count = countAlerts(x, {}, [&](std::size_t i) {
        for (std::size_t a = 0; a < atoms; ++a) sums[a] = sums[a] + atomWeights[i][a];
    });
    if (count > 0.0f)
        for (float& s : sums) s = s / count;
    atomContributions = std::move(sums);
    return {count, 0.0f};
}
