#ifndef QSM_MODELS_LINEAR_EXACTCONTMODEL_H
#define QSM_MODELS_LINEAR_EXACTCONTMODEL_H

#include <string>
#include <utility>
#include <vector>

#include "model/ContModel.h"
#include "model/ModelEntryPoints.h"

// Continuous model that passes through a value the caller has already computed:
// the prediction is the first input value, with an uncertainty of 0. It has no
// section of its own: files and streams end with the ContModel section.
//
// The model neither uses nor releases Hotelling data; a record set on it stays
// with the caller.
class ExactContModel : public ModelEntryPoints<ExactContModel, ContModel, METHOD_EXACT> {
public:
    ExactContModel();
    explicit ExactContModel(std::FILE* file);
    ExactContModel(const ExactContModel& other) = default;
    // Strong guarantee, as ContModel's.
    ExactContModel& operator=(const ExactContModel& other) = default;
    ~ExactContModel() override;

    const std::string getDescriptionHTML() const override;

    // (x[0], 0). An empty input has no value to pass on: std::invalid_argument.
    std::pair<float, float> operator()(const std::vector<float>& x) const override;
    // (b[0], 0): the value is the first descriptor value, whatever `a` holds.
    // An empty `b` is refused with std::invalid_argument.
    std::pair<float, float> operator()(const std::vector<float>& a, const std::vector<float>& b) const override;
    // The contributions are a copy of the first row of `atomWeights`; the result
    // is that of operator()(x). An empty `x` or `atomWeights` is refused with
    // std::invalid_argument.
    std::pair<float, float> runGlowing(const std::vector<float>& x, const std::vector<std::vector<float>>& atomWeights,
                                       std::vector<float>& atomContributions) const override;
    // Rows scored as operator() scores them (no Hotelling test: the domain results are NotTested).
    void predictBatch(const RowBlock& block, float* values, float* uncertainties,
                      DomainResult* domain = nullptr) const override;

private:
    // The inherited entry points call these: the class adds no bytes, but a
    // file or stream of another method is still refused.
    friend ModelEntryPoints;
    void readSection(qsm::Reader& /*in*/) {}
    void writeSection(qsm::Writer& /*out*/) const {}
};

#endif  // QSM_MODELS_LINEAR_EXACTCONTMODEL_H
