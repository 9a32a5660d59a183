#ifndef QSM_MODELS_LINEAR_PLSMODEL_H
#define QSM_MODELS_LINEAR_PLSMODEL_H

#include <string>
#include <utility>
#include <vector>

#include "model/ContModel.h"
#include "model/ModelEntryPoints.h"

// Linear continuous model: a weighted sum of the input columns plus a free term,
// with the uncertainty chosen by the Hotelling's T² tests. Owns its Hotelling
// data; copies get a record of their own.
class PLSModel : public ModelEntryPoints<PLSModel, ContModel, METHOD_PLS> {
public:
    PLSModel();
    explicit PLSModel(std::FILE* file);
    PLSModel(const PLSModel& other);
    PLSModel& operator=(const PLSModel& other);
    ~PLSModel() override;

    const std::string getDescriptionHTML() const override;
    std::string getAsString() override;

    // Inputs must have one value per coefficient (std::invalid_argument otherwise).
    std::pair<float, float> operator()(const std::vector<float>& x) const override;
    std::pair<float, float> operator()(const std::vector<float>& a, const std::vector<float>& b) const override;
    // One row of atom weights per column, each with one weight per atom.
    std::pair<float, float> runGlowing(const std::vector<float>& x, const std::vector<std::vector<float>>& atomWeights,
                                       std::vector<float>& atomContributions) const override;
    // Rows scored as operator() scores them, with the statistic, both limits and the verdict of the T² test that chose each uncertainty.
    void predictBatch(const RowBlock& block, float* values, float* uncertainties,
                      DomainResult* domain = nullptr) const override;

    float getQsqr() const { return qsqr; }
    void setQsqr(float value) { qsqr = value; }
    int getComponents() const { return components; }
    void setComponents(int value) { components = value; }
    float getFreeTerm() const { return freeTerm; }
    void setFreeTerm(float value) { freeTerm = value; }
    std::vector<float> getModelCoefficients() const { return coefficients; }
    void setModelCoefficients(std::vector<float> values) { coefficients = std::move(values); }
    std::vector<float> getModelRawCoefficients() const { return rawCoefficients; }
    void setModelRawCoefficients(std::vector<float> values) { rawCoefficients = std::move(values); }

private:
    // The inherited entry points call the section reader and writer below.
    friend ModelEntryPoints;
    void swap(PLSModel& other) noexcept;
    void readSection(qsm::Reader& in);
    void writeSection(qsm::Writer& out) const;
    void checkWritable() const;

    std::vector<float> coefficients;
    std::vector<float> rawCoefficients;
    float qsqr = 0.0f;
    std::int32_t components = 0;
    float freeTerm = 0.0f;
};

#endif  // QSM_MODELS_LINEAR_PLSMODEL_H
