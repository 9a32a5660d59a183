#ifndef QSM_MODELS_RBF_RBFMODEL_H
#define QSM_MODELS_RBF_RBFMODEL_H

#include <string>
#include <utility>
#include <vector>

#include "model/ContModel.h"
#include "model/ModelEntryPoints.h"
#include "numerics/Matrix.h"

// Radial basis function network with the linear basis phi(r) = r and no bias:
// the prediction is sum_i weights[i] * |z - centre_i|, z being the input scaled
// column by column as (x - means) * UV. The uncertainty is one of the two stored
// uncertainty levels, chosen by the Hotelling's T² tests; a few reserved model
// names test the scaled input instead of the raw one.
//
// Owns its Hotelling data: the destructor releases it and copies get a record of
// their own. A model without Hotelling data treats every input as outside both
// regions, and is written with an empty record of dimension 0.
class RBFModel : public ModelEntryPoints<RBFModel, ContModel, METHOD_RBF> {
public:
    RBFModel();
    explicit RBFModel(std::FILE* file);
    RBFModel(const RBFModel& other);
    RBFModel& operator=(const RBFModel& other);
    ~RBFModel() override;

    const std::string getDescriptionHTML() const override;
    std::string getAsString() override;

    // Inputs must have one value per column (the number of means);
    // std::invalid_argument otherwise. A model whose centres, weights, means and
    // scaling factors disagree in size cannot be evaluated: std::logic_error.
    std::pair<float, float> operator()(const std::vector<float>& x) const override;
    std::pair<float, float> operator()(const std::vector<float>& a, const std::vector<float>& b) const override;
    // Masked form: the prediction from the entries of x whose bit is set, taken
    // in order as columns 0, 1, ...; no applicability test, uncertainty 0. The
    // mask must be at least as long as x and select at most one entry per column
    // (std::invalid_argument otherwise).
    std::pair<float, float> operator()(const std::vector<float>& x, const std::vector<bool>& mask) const;
    // Per-atom contributions from the gradient of the prediction: one row of atom
    // weights per input column, in column order (at most one per column), all of
    // the same length; std::invalid_argument otherwise. The result is that of
    // operator()(x).
    std::pair<float, float> runGlowing(const std::vector<float>& x, const std::vector<std::vector<float>>& atomWeights,
                                       std::vector<float>& atomContributions) const override;
    // Rows scored as operator() scores them, with the statistic, both limits and
    // the verdict of the T² test (raw or scaled, as the model name selects) that
    // chose each uncertainty.
    void predictBatch(const RowBlock& block, float* values, float* uncertainties,
                      DomainResult* domain = nullptr) const override;

    const Matrix& getTrainingData() const { return trainingData; }
    void setTrainingData(const Matrix& centres) { trainingData = centres; }
    const std::vector<float>& getWeights() const { return weights; }
    const std::vector<float>& getMeans() const { return means; }
    const std::vector<float>& getUV() const { return UV; }
    void setWeights(const std::vector<float>& values) { weights = values; }
    void setMeans(const std::vector<float>& values) { means = values; }
    void setUV(const std::vector<float>& values) { UV = values; }

private:
    // Which Hotelling's test the model name selects.
    enum class Applicability { Raw, ScaledFloat, ScaledDouble };
    Applicability applicability() const;

    // The inherited entry points call the section reader and writer below.
    friend ModelEntryPoints;
    void swap(RBFModel& other) noexcept;
    void readSection(qsm::Reader& in);
    void writeSection(qsm::Writer& out) const;
    void checkWritable() const;
    void checkEvaluable() const;
    // Scaled input z of the columns a followed by b.
    std::vector<float> scaled(const std::vector<float>& a, const std::vector<float>& b) const;
    float squaredDistance(std::size_t i, const std::vector<float>& z, float* e) const;
    // Sum of weights[i] * distance(z, centre i) over the centres.
    float distanceSum(const std::vector<float>& z) const;
    // distanceSum of each of the four rows z[0 .. 3], whose scaled inputs are
    // `d` floats each, into y[0 .. 3]: every centre is read once for all four.
    void distanceSums(const float* const* z, std::size_t d, float* y) const;
    // The T² statistic of the test the model name selects, on the scaled input z
    // or the raw input a followed by b.
    float statistic(const std::vector<float>& z, const std::vector<float>& a, const std::vector<float>& b) const;
    float uncertainty(const std::vector<float>& z, const std::vector<float>& a, const std::vector<float>& b) const;
    std::pair<float, float> evaluate(const std::vector<float>& a, const std::vector<float>& b) const;

    Matrix trainingData;
    std::vector<float> weights;
    std::vector<float> means;
    std::vector<float> UV;
};

#endif  // QSM_MODELS_RBF_RBFMODEL_H
