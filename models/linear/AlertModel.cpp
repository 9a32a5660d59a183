#include "models/linear/AlertModel.h"

#include <algorithm>
#include <stdexcept>

#include "encoding/Reader.h"
#include "encoding/Writer.h"

using qsm::Reader;
using qsm::Writer;

AlertModel::AlertModel() { modelMethod = METHOD_ALERT; }

AlertModel::AlertModel(std::FILE* file) : ContModel(file) {
    Reader in = Reader::fromFile(file);
    expectMethod(METHOD_ALERT, in);
    readSection(in);
}

AlertModel::~AlertModel() = default;

// Section, after the ContModel section:
//   file:   threshold count t (int32; below 1 means none), t thresholds (floats)
//   stream: d thresholds (floats) with no count, d being the column count of
//           the base section
// Older streams were written without the count, so the two forms stay apart.
void AlertModel::readSection(Reader& in) {
    const std::size_t count = in.isFile() ? in.checkCount(in.getInt32(), sizeof(float)) : getColumnCount();
    in.appendFloats(thresholds, count);
}

void AlertModel::writeSection(Writer& out, bool file) const {
    if (file) out.putInt32(static_cast<std::int32_t>(thresholds.size()));
    out.putFloats(thresholds.data(), thresholds.size());
}

int AlertModel::readFromStream(char* buffer, int length) {
    if (buffer == nullptr) return 0;
    const int n = ContModel::readFromStream(buffer, length);
    Reader in = Reader::forSection(buffer, length, n);
    expectMethod(METHOD_ALERT, in);
    readSection(in);
    return n + static_cast<int>(in.consumed());
}

// A stream reader takes one threshold per column of the base section; any other
// number of thresholds would put it out of step, so such a model is refused
// before anything is written.
int AlertModel::writeToStream(char* buffer) {
    if (buffer == nullptr) return 0;
    if (thresholds.size() != getColumnCount())
        throw std::logic_error("Cannot write alert model to a stream: " + std::to_string(thresholds.size()) +
                               " thresholds for " + std::to_string(getColumnCount()) + " columns");
    const int n = ContModel::writeToStream(buffer);
    Writer out = Writer::toBuffer(buffer + n);
    writeSection(out, false);
    return n + static_cast<int>(out.bytesWritten());
}

void AlertModel::writeToFile(std::FILE* file) {
    if (file == nullptr) return;
    ContModel::writeToFile(file);
    Writer out = Writer::toFile(file);
    writeSection(out, true);
}

int AlertModel::getModelSize() {
    Writer out = Writer::counter();
    writeSection(out, false);
    return ContModel::getModelSize() + static_cast<int>(out.bytesWritten());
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
