#ifndef QSM_MODELS_LINEAR_DTPLSMODEL_H
#define QSM_MODELS_LINEAR_DTPLSMODEL_H

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "model/ContModel.h"
#include "model/ModelEntryPoints.h"
#include "models/decision_tree/DecisionTree.h"

// Piecewise linear continuous model: a decision tree routes the input to a
// leaf whose `result` k selects one of L linear sub-models (a coefficient per
// column, a free term, an uncertainty). Inside the Hotelling region the
// uncertainty is sub-model k's, outside it is OUTSIDE_UNCERTAINTY; the
// ContModel 95%/99% coefficients and uncertainties play no part.
//
// Ownership: the model owns its tree and its Hotelling data and releases both
// when destroyed or when a reader replaces them. Copies get their own deep
// copies of both, so nothing is released twice. setTree takes the given tree
// and does not free one held before (its caller may still use or free it).
class DTPLSModel : public ModelEntryPoints<DTPLSModel, ContModel, METHOD_DTPLS> {
public:
    DTPLSModel();
    explicit DTPLSModel(std::FILE* file);
    DTPLSModel(const DTPLSModel& other);
    DTPLSModel& operator=(const DTPLSModel& other);
    ~DTPLSModel() override;

    const std::string getDescriptionHTML() const override;
    std::string getAsString() override;

    // The leaf is found with x; x needs one value per column (inner vector of
    // the coefficients), else std::invalid_argument. A model without a tree
    // throws std::logic_error; a leaf selecting a sub-model the model does not
    // hold throws std::out_of_range.
    std::pair<float, float> operator()(const std::vector<float>& x) const override;
    // Routes with b alone (tree indices count from the first descriptor, not
    // the first external descriptor); the sum and the Hotelling test use a
    // followed by b.
    std::pair<float, float> operator()(const std::vector<float>& a, const std::vector<float>& b) const override;
    std::pair<float, float> runGlowing(const std::vector<float>& x, const std::vector<std::vector<float>>& atomWeights,
                                       std::vector<float>& atomContributions) const override;
    // Rows scored as operator() scores them; the domain results hold the single T² test: its limit as limit95, limit99 NaN, and Inside95 or Outside.
    void predictBatch(const RowBlock& block, float* values, float* uncertainties,
                      DomainResult* domain = nullptr) const override;

    // coefficients[c][k]: weight of column c in sub-model k.
    std::vector<std::vector<float>> getModelCoefficients() const { return coefficients; }
    void setModelCoefficients(std::vector<std::vector<float>> values) { coefficients = std::move(values); }
    std::vector<float> getFreeTerms() const { return freeTerms; }
    void setFreeTerms(std::vector<float> values) { freeTerms = std::move(values); }
    std::vector<float> getUncertainties() const { return uncertainties; }
    void setUncertainties(std::vector<float> values) { uncertainties = std::move(values); }
    const DecisionTree* getTree() const { return tree.get(); }
    // Takes ownership of `root`; a tree held before is not freed. A node that
    // belongs to another node (has a parent) is refused with std::invalid_argument.
    void setTree(DecisionTree* root);
    float getHotellingsCoeff() const { return hotellingsCoeff; }
    void setHotellingsCoeff(float value) { hotellingsCoeff = value; }

private:
    // The inherited entry points call the section reader and writer below.
    friend ModelEntryPoints;
    void swap(DTPLSModel& other) noexcept;
    void readSection(qsm::Reader& in);
    void writeSection(qsm::Writer& out) const;
    void checkWritable() const;
    // Sub-model index of the leaf reached with `routing`, checked against what
    // the model holds.
    std::size_t selectSubModel(const std::vector<float>& routing) const;

    std::vector<std::vector<float>> coefficients;
    std::vector<float> freeTerms;
    std::vector<float> uncertainties;
    std::unique_ptr<DecisionTree> tree;
    float hotellingsCoeff = 0.0f;
};

#endif  // QSM_MODELS_LINEAR_DTPLSMODEL_H
