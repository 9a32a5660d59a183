#ifndef QSM_MODELS_RANDOM_FOREST_RANDOMFORESTREGRESSIONMODEL_H
#define QSM_MODELS_RANDOM_FOREST_RANDOMFORESTREGRESSIONMODEL_H

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "model/ContModel.h"
#include "model/ModelEntryPoints.h"
#include "models/random_forest/FlatForest.h"
#include "models/random_forest/TreeEnsemble.h"
#include "models/random_forest/RegressionTree.h"

// Continuous model predicting the mean of an ensemble of regression trees. The
// uncertainty is one of the two stored model uncertainties, chosen by the
// Hotelling's T² tests, or OUTSIDE_UNCERTAINTY outside both regions.
//
// The trees share their nodes with every copy of the ensemble. The model routes
// through a flattened copy of the trees made when they are read or set; the
// nodes of trees handed to setTreeEnsemble must not be changed afterwards. Owns
// its Hotelling data; copies get a record of their own.
class RandomForestRegressionModel : public ModelEntryPoints<RandomForestRegressionModel, ContModel, METHOD_RANDOM_FOREST_REGRESSION> {
public:
    RandomForestRegressionModel();
    explicit RandomForestRegressionModel(std::FILE* file);
    RandomForestRegressionModel(const RandomForestRegressionModel& other);
    RandomForestRegressionModel& operator=(const RandomForestRegressionModel& other);
    ~RandomForestRegressionModel() override;

    const std::string getDescriptionHTML() const override;
    std::string getAsString() override;

    // Inputs must have one value per column (std::invalid_argument otherwise, or
    // when a tree tests a descriptor index past the input). Without trees the
    // value is 0/0, a NaN.
    std::pair<float, float> operator()(const std::vector<float>& descs) const override;
    std::pair<float, float> operator()(const std::vector<float>& a, const std::vector<float>& b) const override;
    // One row of atom weights per column, each with one weight per atom; atom a
    // contributes the prediction of descs minus that of descs less its weights.
    std::pair<float, float> runGlowing(const std::vector<float>& descs,
                                       const std::vector<std::vector<float>>& atomWeights,
                                       std::vector<float>& atomContributions) const override;
    // Tree-major routing of blocks of rows; each row's value and uncertainty
    // are those of operator()(row), bit for bit, and the domain result comes
    // from the very T² tests that chose the uncertainty.
    void predictBatch(const RowBlock& block, float* values, float* uncertainties,
                      DomainResult* domain = nullptr) const override;

    // A model read from a file or stream builds the trees' nodes here, the
    // first time they are asked for.
    std::vector<Classifiers::RegressionTree> getTreeEnsemble() const { return trees.get(); }
    void setTreeEnsemble(const std::vector<Classifiers::RegressionTree>& ensemble);

private:
    // The inherited entry points call the section reader and writer below.
    friend ModelEntryPoints;
    void swap(RandomForestRegressionModel& other) noexcept;
    void readSection(qsm::Reader& in);
    void writeSection(qsm::Writer& out) const;
    // Mean of the tree predictions, summed in float in ensemble order.
    float ensembleMean(const std::vector<float>& descs) const;

    Classifiers::TreeEnsemble<Classifiers::RegressionTree> trees;
    // Shared by copies: it never changes once made.
    std::shared_ptr<const Classifiers::FlatForest> routing = std::make_shared<const Classifiers::FlatForest>();
};

#endif  // QSM_MODELS_RANDOM_FOREST_RANDOMFORESTREGRESSIONMODEL_H
