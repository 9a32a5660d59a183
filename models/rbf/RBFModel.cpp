#include "models/rbf/RBFModel.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include "encoding/Reader.h"
#include "encoding/Writer.h"

using qsm::Reader;
using qsm::Writer;

namespace {

const char* const kScaledFloatNames[] = {"__QUORVANE__logS", "__QUORVANE__BBB_log$$brain$$$blood$$"};
const char* const kScaledDoubleName = "__QUORVANE__logD";

}  // namespace

RBFModel::RBFModel() { modelMethod = METHOD_RBF; }

RBFModel::RBFModel(std::FILE* file) : ModelEntryPoints(file) { readFileSection(file); }

RBFModel::RBFModel(const RBFModel& other)
    : ModelEntryPoints(other), trainingData(other.trainingData), weights(other.weights), means(other.means), UV(other.UV) {
    hotellingsData = cloneHOTI(other.hotellingsData);
}

// Copy first (the only step that can fail), swap, and let the copy release
// what this model held.
RBFModel& RBFModel::operator=(const RBFModel& other) {
    if (this == &other) return *this;
    RBFModel copy(other);
    swap(copy);
    return *this;
}

void RBFModel::swap(RBFModel& other) noexcept {
    using std::swap;
    ContModel::swap(other);
    swap(trainingData, other.trainingData);
    swap(weights, other.weights);
    swap(means, other.means);
    swap(UV, other.UV);
}

RBFModel::~RBFModel() {
    freeHOTI(hotellingsData);
    hotellingsData = nullptr;
}

// ---------------------------------------------------------------------------
// Evaluation

RBFModel::Applicability RBFModel::applicability() const {
    for (const char* name : kScaledFloatNames)
        if (modelName == name) return Applicability::ScaledFloat;
    if (modelName == kScaledDoubleName) return Applicability::ScaledDouble;
    return Applicability::Raw;
}

void RBFModel::checkEvaluable() const {
    const std::size_t d = means.size();
    const std::size_t n = trainingData.rows();
    if (UV.size() != d || (n > 0 && trainingData.cols() != d) || weights.size() < n)
        throw std::logic_error("RBF model data are inconsistent: " + std::to_string(n) + " x " +
                               std::to_string(trainingData.cols()) + " centres, " + std::to_string(weights.size()) +
                               " weights, " + std::to_string(d) + " means and " + std::to_string(UV.size()) +
                               " scaling factors");
}

// z_t = (x_t - means[t]) * UV[t], both steps rounded to float.
std::vector<float> RBFModel::scaled(const std::vector<float>& a, const std::vector<float>& b) const {
    std::vector<float> z(a.size() + b.size());
    for (std::size_t t = 0; t < a.size(); ++t) z[t] = (a[t] - means[t]) * UV[t];
    for (std::size_t j = 0, t = a.size(); j < b.size(); ++j, ++t) z[t] = (b[j] - means[t]) * UV[t];
    return z;
}

// For centre i: e_t = z_t - T(i, t), taken in double against the stored centre
// and rounded to float; S_i = sum of e_t² in float, in column order. `e`, when
// given, receives the differences.
float RBFModel::squaredDistance(std::size_t i, const std::vector<float>& z, float* e) const {
    float S = 0.0f;
    if (trainingData.type() == Matrix::General) {
        const double* centre = trainingData.getData() + i * trainingData.cols();
        for (std::size_t t = 0; t < z.size(); ++t) {
            const float et = static_cast<float>(static_cast<double>(z[t]) - centre[t]);
            if (e != nullptr) e[t] = et;
            S = et * et + S;
        }
    } else {
        for (std::size_t t = 0; t < z.size(); ++t) {
            const float et = static_cast<float>(static_cast<double>(z[t]) -
                                                trainingData(static_cast<unsigned>(i), static_cast<unsigned>(t)));
            if (e != nullptr) e[t] = et;
            S = et * et + S;
        }
    }
    return S;
}

// y = sum over centres of weights[i] * sqrt(S_i), a float sum from 0 in centre
// order. Each S_i is a chain of dependent float additions; four centres are
// walked side by side so their chains overlap, which leaves every S_i and the
// order of the sum over centres unchanged.
float RBFModel::distanceSum(const std::vector<float>& z) const {
    const std::size_t n = trainingData.rows();
    const std::size_t d = z.size();
    float y = 0.0f;
    std::size_t i = 0;
    if (trainingData.type() == Matrix::General) {
        const std::size_t stride = trainingData.cols();
        for (; i + 4 <= n; i += 4) {
            const double* c0 = trainingData.getData() + i * stride;
            const double* c1 = c0 + stride;
            const double* c2 = c1 + stride;
            const double* c3 = c2 + stride;
            float S0 = 0.0f, S1 = 0.0f, S2 = 0.0f, S3 = 0.0f;
            for (std::size_t t = 0; t < d; ++t) {
                const double zt = z[t];
                const float e0 = static_cast<float>(zt - c0[t]);
                const float e1 = static_cast<float>(zt - c1[t]);
                const float e2 = static_cast<float>(zt - c2[t]);
                const float e3 = static_cast<float>(zt - c3[t]);
                S0 = e0 * e0 + S0;
                S1 = e1 * e1 + S1;
                S2 = e2 * e2 + S2;
                S3 = e3 * e3 + S3;
            }
            y = weights[i] * std::sqrt(S0) + y;
            y = weights[i + 1] * std::sqrt(S1) + y;
            y = weights[i + 2] * std::sqrt(S2) + y;
            y = weights[i + 3] * std::sqrt(S3) + y;
        }
    }
    for (; i < n; ++i) y = weights[i] * std::sqrt(squaredDistance(i, z, nullptr)) + y;
    return y;
}

// The reserved names test the scaled input projected on the components (the
// double one accumulating the scores in double); every other name tests the raw
// input centred on the Hotelling means.
float RBFModel::statistic(const std::vector<float>& z, const std::vector<float>& a,
                          const std::vector<float>& b) const {
    const HOTI* record = hotellingsData;
    switch (applicability()) {
        case Applicability::ScaledFloat:
            return hotellingsStatisticProjected(z.data(), z.size(), record);
        case Applicability::ScaledDouble: {
            const std::vector<double> zd(z.begin(), z.end());
            return hotellingsStatisticProjected(zd.data(), zd.size(), record);
        }
        case Applicability::Raw:
            break;
    }
    return hotellingsStatistic(a.data(), a.size(), b.data(), b.size(), record);
}

// Inside the 95% region: the 95% uncertainty; with no 99% coefficient or inside
// the 99% region: the 99% uncertainty; otherwise the outside value.
float RBFModel::uncertainty(const std::vector<float>& z, const std::vector<float>& a,
                            const std::vector<float>& b) const {
    return hotellingsUncertainty(statistic(z, a, b), hotellingsData, nullptr);
}

// The four rows sit in the lanes of one vector: lane r performs exactly the
// scalar steps of row r (difference in double, rounded to float, squared and
// added in float), so each row's sums are those of distanceSum.
void RBFModel::distanceSums(const float* const* z, std::size_t d, float* y) const {
    const std::size_t n = trainingData.rows();
    const std::size_t stride = trainingData.cols();
    float S[4];
    float sums[4] = {0.0f, 0.0f, 0.0f, 0.0f};
#if defined(__GNUC__)
    typedef double Doubles __attribute__((vector_size(32)));
    typedef float Floats __attribute__((vector_size(16)));
    // The scaled inputs interleaved: element t of the four rows side by side.
    std::vector<Doubles> lanes(d);
    for (std::size_t t = 0; t < d; ++t) lanes[t] = Doubles{z[0][t], z[1][t], z[2][t], z[3][t]};
    for (std::size_t i = 0; i < n; ++i) {
        const double* centre = trainingData.getData() + i * stride;
        Floats sum = {0.0f, 0.0f, 0.0f, 0.0f};
        for (std::size_t t = 0; t < d; ++t) {
            const Floats e = __builtin_convertvector(lanes[t] - centre[t], Floats);
            sum = e * e + sum;
        }
        std::memcpy(S, &sum, sizeof S);
#else
    for (std::size_t i = 0; i < n; ++i) {
        const double* centre = trainingData.getData() + i * stride;
        for (std::size_t r = 0; r < 4; ++r) {
            S[r] = 0.0f;
            for (std::size_t t = 0; t < d; ++t) {
                const float e = static_cast<float>(static_cast<double>(z[r][t]) - centre[t]);
                S[r] = e * e + S[r];
            }
        }
#endif
        const float w = weights[i];
        for (std::size_t r = 0; r < 4; ++r) sums[r] = w * std::sqrt(S[r]) + sums[r];
    }
    for (std::size_t r = 0; r < 4; ++r) y[r] = sums[r];
}

// Each row gets exactly the single-row arithmetic: its scaled input, its
// distance sum over the centres in centre order, its T² statistic. Rows go four
// at a time through the centres, so that each centre is read once per four rows
// and the four rows' sums proceed side by side.
void RBFModel::predictBatch(const RowBlock& block, float* values, float* uncertainties,
                            DomainResult* domain) const {
    checkBlock(block);
    if (block.rows == 0) return;
    checkInputLength(block.columns, means.size());
    checkEvaluable();
    const std::size_t d = block.columns;
    const bool general = trainingData.type() == Matrix::General;
    const std::vector<float> none;
    std::vector<float> x[4], z[4];
    for (std::size_t first = 0; first < block.rows; first += 4) {
        const std::size_t count = std::min<std::size_t>(4, block.rows - first);
        const float* scaledRows[4];
        for (std::size_t s = 0; s < count; ++s) {
            const float* source = block.data + (first + s) * block.stride;
            x[s].assign(source, source + d);
            z[s] = scaled(x[s], none);
            scaledRows[s] = z[s].data();
        }
        if (general && count == 4) {
            distanceSums(scaledRows, d, values + first);
        } else {
            for (std::size_t s = 0; s < count; ++s) values[first + s] = distanceSum(z[s]);
        }
        for (std::size_t s = 0; s < count; ++s) {
            const std::size_t r = first + s;
            uncertainties[r] = hotellingsUncertainty(statistic(z[s], x[s], none), hotellingsData,
                                                     domain == nullptr ? nullptr : domain + r);
        }
    }
}

std::pair<float, float> RBFModel::evaluate(const std::vector<float>& a, const std::vector<float>& b) const {
    checkInputLength(a.size() + b.size(), means.size());
    checkEvaluable();
    const std::vector<float> z = scaled(a, b);
    return {distanceSum(z), uncertainty(z, a, b)};
}

std::pair<float, float> RBFModel::operator()(const std::vector<float>& x) const { return evaluate(x, {}); }

std::pair<float, float> RBFModel::operator()(const std::vector<float>& a, const std::vector<float>& b) const {
    return evaluate(a, b);
}

// The selected entries are scaled with the means and factors of the columns
// they are numbered by, exactly as the full input is, so a mask that selects
// every column gives the unmasked prediction.
std::pair<float, float> RBFModel::operator()(const std::vector<float>& x, const std::vector<bool>& mask) const {
    if (trainingData.rows() == 0) return {0.0f, 0.0f};
    if (mask.size() < x.size())
        throw std::invalid_argument("Mask has " + std::to_string(mask.size()) + " bits for " +
                                    std::to_string(x.size()) + " values");
    checkEvaluable();
    std::vector<float> z;
    z.reserve(means.size());
    for (std::size_t t = 0; t < x.size(); ++t) {
        if (!mask[t]) continue;
        const std::size_t c = z.size();
        if (c == means.size())
            throw std::invalid_argument("Mask selects more than the model's " + std::to_string(means.size()) +
                                        " columns");
        z.push_back((x[t] - means[c]) * UV[c]);
    }
    return {distanceSum(z), 0.0f};
}

// dy/dx_t = UV[t] * sum_i weights[i] * e_t / r_i: a centre at distance 0 has no
// defined direction and adds nothing to the gradient.
std::pair<float, float> RBFModel::runGlowing(const std::vector<float>& x,
                                             const std::vector<std::vector<float>>& atomWeights,
                                             std::vector<float>& atomContributions) const {
    checkInputLength(x.size(), means.size());
    checkEvaluable();
    // The gradient sums run over the rows given: one up to one per column.
    checkAtomWeights(atomWeights, 1, x.size());
    const std::size_t atoms = atomWeights.front().size();

    const std::vector<float> z = scaled(x, {});
    std::vector<float> g(x.size(), 0.0f);
    std::vector<float> e(x.size());
    float y = 0.0f;
    for (std::size_t i = 0; i < trainingData.rows(); ++i) {
        const float S = squaredDistance(i, z, e.data());
        const float r = std::sqrt(S);
        if (S > 0.0f) {
            const float q = weights[i] / r;
            for (std::size_t t = 0; t < g.size(); ++t) g[t] = e[t] * q + g[t];
        }
        y = weights[i] * r + y;
    }

    atomContributions.assign(atoms, 0.0f);
    for (std::size_t t = 0; t < atomWeights.size(); ++t) {
        const std::vector<float>& row = atomWeights[t];
        for (std::size_t a = 0; a < atoms; ++a) atomContributions[a] = row[a] * g[t] * UV[t] + atomContributions[a];
    }
    return {y, uncertainty(z, x, {})};
}

// ---------------------------------------------------------------------------
// Sections

// Section, after the ContModel section (files and streams alike apart from the
// encodings of the embedded records):
//   weight count w (uint32), w weights (floats), mean count m (uint32), m means,
//   m scaling factors (floats; they share the mean count), the centres (Matrix;
//   in files read with the model version, which decides the element width),
//   Hotelling 95% and 99% coefficients (floats), Hotelling dimension n, the
//   Hotelling record.
// The lists read replace those the model held; nothing changes unless the
// whole section reads.
void RBFModel::readSection(Reader& in) {
    const std::size_t w = in.checkCount(in.getUInt32(), sizeof(float));
    std::vector<float> readWeights;
    in.appendFloats(readWeights, w);
    const std::size_t m = in.checkCount(in.getUInt32(), 2 * sizeof(float));
    std::vector<float> readMeans;
    in.appendFloats(readMeans, m);
    std::vector<float> readUV;
    in.appendFloats(readUV, m);
    Matrix centres;
    centres.readFrom(in, in.isFile(), modelVersion);
    const float coefficient95 = in.getFloat();
    const float coefficient99 = in.getFloat();
    HOTI* record = readHOTIWithDimension(in);
    weights.swap(readWeights);
    means.swap(readMeans);
    UV.swap(readUV);
    trainingData = std::move(centres);
    hotellings95Coeff = coefficient95;
    hotellings99Coeff = coefficient99;
    freeHOTI(hotellingsData);
    hotellingsData = record;
}

void RBFModel::writeSection(Writer& out) const {
    out.putUInt32(static_cast<std::uint32_t>(weights.size()));
    out.putFloats(weights.data(), weights.size());
    out.putUInt32(static_cast<std::uint32_t>(means.size()));
    out.putFloats(means.data(), means.size());
    out.putFloats(UV.data(), UV.size());
    trainingData.writeTo(out);
    out.putFloat(hotellings95Coeff);
    out.putFloat(hotellings99Coeff);
    writeHOTIWithDimension(hotellingsData, out);
}

// The scaling factors are stored without a count of their own and read back
// with the mean count; any other number of them would put every later field out
// of step, so such a model is refused before anything is written.
void RBFModel::checkWritable() const {
    if (UV.size() != means.size())
        throw std::logic_error("Cannot write RBF model: " + std::to_string(UV.size()) + " scaling factors for " +
                               std::to_string(means.size()) + " means");
}

// ---------------------------------------------------------------------------
// Reports

std::string RBFModel::getAsString() {
    std::ostringstream s;
    s << ContModel::getAsString() << std::endl;
    s << "Hotellings 95% Coefficient: " << hotellings95Coeff << std::endl;
    s << "Hotellings 99% Coefficient: " << hotellings99Coeff << std::endl;
    s << "Descriptors used: (" << getColumnCount() << ")" << std::endl;
    for (std::size_t c = 0; c < getColumnCount(); ++c) s << "   " << getColumnName(c) << std::endl;
    auto list = [&s](const char* label, const std::vector<float>& values) {
        s << label << values.size() << ")" << std::endl;
        for (float v : values) s << "   " << v << std::endl;
    };
    list("Weights: (", weights);
    list("Means: (", means);
    list("UV: (", UV);
    return s.str();
}

const std::string RBFModel::getDescriptionHTML() const {
    std::string html = modelName.find("GA-RBF") != std::string::npos ? "<p><h4>GA used</h4></p><br>"
                                                                       : "<p>No GA performed</p>";
    if (!externalDescriptors.empty()) {
        html += "<p><h4>External Descriptors</h4></p>";
        for (const std::string& name : externalDescriptors) html += name + "<br>";
    }
    html += "<p><h4>Descriptors</h4></p>";
    for (const auto& d : descriptors) html += d.first + "<br>";
    return html;
}
