/*
 * Implements a pass-through continuous model: every prediction path returns the first input value
 * with an uncertainty of 0, and runGlowing returns a copy of the first row of atom weights as the
 * contributions. The single-vector, two-vector, batch and glowing paths each throw
 * std::invalid_argument when the value they need has nothing to pass on. The file constructor
 * hands the file to the ModelEntryPoints base and then calls readFileSection on it.
 */
#include "models/linear/ExactContModel.h"

#include <stdexcept>

// The default-constructed model reports the exact method through modelMethod.
ExactContModel::ExactContModel() { modelMethod = METHOD_EXACT; }

ExactContModel::ExactContModel(std::FILE* file) : ModelEntryPoints(file) { readFileSection(file); }

ExactContModel::~ExactContModel() = default;

const std::string ExactContModel::getDescriptionHTML() const { return "<br>"; }

std::pair<float, float> ExactContModel::operator()(const std::vector<float>& x) const {
    if (x.empty()) throw std::invalid_argument("Input is empty; the exact model passes on its first value");
    return {x[0], 0.0f};
}

std::pair<float, float> ExactContModel::operator()(const std::vector<float>& /*a*/,
                                                   const std::vector<float>& b) const {
    if (b.empty()) throw std::invalid_argument("Descriptor values are empty; the exact model passes on the first");
    return {b[0], 0.0f};
}

void ExactContModel::predictBatch(const RowBlock& block, float* values, float* uncertainties,
                                  DomainResult* domain) const {
    checkBlock(block);
    // A block with rows but no columns has no first value to pass on. A block with zero rows is
    // accepted whatever its column count, and writes nothing.
    if (block.rows > 0 && block.columns == 0)
        throw std::invalid_argument("Input is empty; the exact model passes on its first value");
    for (std::size_t r = 0; r < block.rows; ++r) {
        // Row r starts r * stride floats into the data, so with a stride of 5 the value of row 2
        // is data[10].
        values[r] = block.data[r * block.stride];
        uncertainties[r] = 0.0f;
        // A default DomainResult is written because no Hotelling test runs.
        if (domain != nullptr) domain[r] = DomainResult{};
    }
}

std::pair<float, float> ExactContModel::runGlowing(const std::vector<float>& x,
                                                   const std::vector<std::vector<float>>& atomWeights,
                                                   std::vector<float>& atomContributions) const {
    // The input is checked before the weights, so an empty x throws even when atomWeights is empty
    // too.
    const std::pair<float, float> result = (*this)(x);
    if (atomWeights.empty()) throw std::invalid_argument("Atom weights are empty; the exact model copies the first row");
    atomContributions = atomWeights.front();
    return result;
}
