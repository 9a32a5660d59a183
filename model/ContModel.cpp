#include "model/ContModel.h"

#include <algorithm>
#include <limits>
#include <sstream>

#include "encoding/ByteOrder.h"
#include "encoding/Reader.h"
#include "encoding/Writer.h"

using qsm::Reader;
using qsm::Writer;

const float ContModel::OUTSIDE_UNCERTAINTY = qsm::byteorder::bitsToFloat(0x7F7FFFEEu);

ContModel::ContModel() { modelType = MODEL_CONTINUOUS; }

ContModel::ContModel(std::FILE* file) : ModelEntryPoints(file) { readFileSection(file); }

ContModel::~ContModel() = default;

void ContModel::swap(ContModel& other) noexcept {
    using std::swap;
    Model::swap(other);
    swap(units, other.units);
    swap(range, other.range);
    swap(model95Uncertainty, other.model95Uncertainty);
    swap(model99Uncertainty, other.model99Uncertainty);
    swap(hotellings95Coeff, other.hotellings95Coeff);
    swap(hotellings99Coeff, other.hotellings99Coeff);
}

float ContModel::hotellingsUncertainty(float statistic, const HOTI* record, DomainResult* domain) const {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const bool tests95 = hotellings95Coeff != 0.0f;
    const bool tests99 = hotellings99Coeff != 0.0f;
    const float limit95 = hotellingsLimit(hotellings95Coeff, record);
    const float limit99 = tests99 ? hotellingsLimit(hotellings99Coeff, record) : nan;
    float uncertainty = OUTSIDE_UNCERTAINTY;
    if (statistic < limit95)
        uncertainty = model95Uncertainty;
    else if (!tests99 || statistic < limit99)
        uncertainty = model99Uncertainty;
    if (domain == nullptr) return uncertainty;

    // The verdict only names regions that exist. A level whose coefficient is
    // 0 has no limit, so no row is inside it, even where the uncertainty rule
    // above hands out that level's uncertainty (the 99% one for every row of a
    // model without a 99% coefficient). With neither level set, the model has
    // no region to hold a row against and the row is not tested at all.
    if (!tests95 && !tests99) {
        *domain = DomainResult{};
        return uncertainty;
    }
    DomainVerdict verdict = DomainVerdict::Outside;
    if (tests95 && statistic < limit95)
        verdict = DomainVerdict::Inside95;
    else if (tests99 && statistic < limit99)
        verdict = DomainVerdict::Inside99;
    *domain = DomainResult{statistic, tests95 ? limit95 : nan, limit99, verdict};
    return uncertainty;
}

void ContModel::hotellingsUncertainties(const RowBlock& block, const HOTI* record, float* uncertainties,
                                        DomainResult* domain) const {
    // Statistics are computed a slice at a time so the buffer stays small.
    const std::size_t kSlice = 256;
    float statistics[kSlice];
    for (std::size_t first = 0; first < block.rows; first += kSlice) {
        const std::size_t count = std::min(kSlice, block.rows - first);
        hotellingsStatistics(block.data + first * block.stride, count, block.columns, block.stride, record,
                             statistics);
        for (std::size_t k = 0; k < count; ++k) {
            const std::size_t r = first + k;
            uncertainties[r] = hotellingsUncertainty(statistics[k], record, domain == nullptr ? nullptr : domain + r);
        }
    }
}

// Reference batch path: each row through operator(). Classes with a faster
// path override it and keep every row's result the same.
void ContModel::predictBatch(const RowBlock& block, float* values, float* uncertainties,
                             DomainResult* domain) const {
    checkBlock(block);
    std::vector<float> row(block.columns);
    for (std::size_t r = 0; r < block.rows; ++r) {
        const float* source = block.data + r * block.stride;
        row.assign(source, source + block.columns);
        const std::pair<float, float> p = (*this)(row);
        values[r] = p.first;
        uncertainties[r] = p.second;
        if (domain != nullptr) domain[r] = DomainResult{};
    }
}

// Section (files and streams alike, 20 bytes): units, 95% uncertainty, 99%
// uncertainty, range low, range high. The medium puts the range last.
// Nothing changes unless the whole section reads.
void ContModel::readSection(Reader& in) {
    const auto readUnits = static_cast<ContModelUnits::Model_Units>(in.getInt32());
    const float uncertainty95 = in.getFloat();
    const float uncertainty99 = in.getFloat();
    const float low = in.getFloat();
    const float high = in.getFloat();
    units = readUnits;
    model95Uncertainty = uncertainty95;
    model99Uncertainty = uncertainty99;
    range = {low, high};
}

void ContModel::writeSection(Writer& out) const {
    out.putInt32(units);
    out.putFloat(model95Uncertainty);
    out.putFloat(model99Uncertainty);
    out.putFloat(range.first);
    out.putFloat(range.second);
}

std::string ContModel::getUnitsAsString() const {
    switch (static_cast<int>(units)) {
        case 0: return "Other";
        case 1: return "uM";
        case 2: return "log(uM)";
        case 3: return "nM";
        case 4: return "log(nM)";
        case 5: return "pKi/pIC50";
        case 6: return "Ratio";
        case 7: return "log(Ratio)";
        case 8: return "%";
        default: return "";
    }
}

std::string ContModel::getAsString() {
    std::ostringstream s;
    s << Model::getAsString() << std::endl;
    s << "Model Units: " << getUnitsAsString() << std::endl;
    if (modelMethod != METHOD_GAUSSIAN_PROCESS) {
        s << "Model 95% Uncertainty: " << model95Uncertainty << std::endl;
        s << "Model 99% Uncertainty: " << model99Uncertainty << std::endl;
    }
    s << "Training set RMSE: " << trainingSetStats.second << "  Rsq: " << trainingSetStats.first << std::endl;
    s << "Validation set RMSE: " << validationSetStats.second << "  Rsq: " << validationSetStats.first << std::endl;
    s << "Test set RMSE: " << testSetStats.second << "  Rsq: " << testSetStats.first << std::endl;
    s << "Model Range: low = " << range.first << ", high = " << range.second << std::endl;
    return s.str();
}
