#ifndef QSM_MODELS_RANDOM_FOREST_RANDOMFORESTCLASSIFICATIONMODEL_H
#define QSM_MODELS_RANDOM_FOREST_RANDOMFORESTCLASSIFICATIONMODEL_H

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "model/CatModel.h"
#include "model/ModelEntryPoints.h"
#include "models/random_forest/ClassificationTree.h"
#include "models/random_forest/FlatForest.h"
#include "models/random_forest/TreeEnsemble.h"

// Categorical model classifying by a plain majority vote of an ensemble of
// classification trees whose leaf labels are the decimal texts of category
// indices. Each category's score is the fraction of trees that named it; the
// winner is the label that first reached the highest count. The model also
// stores one importance per input column, shown in its HTML description, and a
// Hotelling coefficient and Hotelling data that are stored but not used.
//
// The trees share their nodes with every copy of the ensemble. The model routes
// and counts votes through a flattened copy of the trees, made when they are
// read or set, in which each distinct label is parsed once; the nodes of trees
// handed to setTreeEnsemble must not be changed afterwards. Owns its Hotelling
// data; copies get a record of their own.
class RandomForestClassificationModel : public ModelEntryPoints<RandomForestClassificationModel, CatModel, METHOD_RANDOM_FOREST_CLASSIFICATION> {
public:
    using Result = std::pair<unsigned, std::vector<std::pair<std::string, float>>>;

    RandomForestClassificationModel();
    explicit RandomForestClassificationModel(std::FILE* file);
    RandomForestClassificationModel(const RandomForestClassificationModel& other);
    RandomForestClassificationModel& operator=(const RandomForestClassificationModel& other);
    ~RandomForestClassificationModel() override;

    const std::string getDescriptionHTML() const override;
    std::string getAsString() override;

    // Inputs must have one value per column (std::invalid_argument otherwise, or
    // when a tree tests a descriptor index past the input). A voted label that
    // is not a number (a model without trees votes none, which counts as the
    // empty label) throws boost::bad_lexical_cast; a number that names no
    // category throws std::out_of_range.
    Result operator()(const std::vector<float>& descs) const override;
    Result operator()(const std::vector<float>& a, const std::vector<float>& b) const override;
    // One row of atom weights per column, each with one weight per atom; atom a
    // contributes E(descs) - E(descs less its weights), E = sum of j x score j.
    Result runGlowing(const std::vector<float>& descs, const std::vector<std::vector<float>>& atomWeights,
                      std::vector<float>& atomContributions) const override;
    // Tree-major routing of blocks of rows; each row's category and scores are
    // those of operator()(row), and it throws what operator() would throw. The
    // Hotelling data takes no part: every domain result is NotTested.
    void predictBatch(const RowBlock& block, std::int32_t* categories, float* scores,
                      DomainResult* domain = nullptr) const override;

    // A model read from a file or stream builds the trees' nodes here, the
    // first time they are asked for.
    std::vector<Classifiers::ClassificationTree> getTreeEnsemble() const { return trees.get(); }
    void setTreeEnsemble(const std::vector<Classifiers::ClassificationTree>& ensemble);
    float getHotellingsCoeff() const { return hotellingsCoeff; }
    void setHotellingsCoeff(float value) { hotellingsCoeff = value; }
    // One importance per input column (external descriptors first).
    const std::vector<float>& getDescriptorImportances() const { return importances; }
    void setDescriptorImportances(const std::vector<float>& values) { importances = values; }

private:
    // The inherited entry points call the section reader and writer below.
    friend ModelEntryPoints;
    void swap(RandomForestClassificationModel& other) noexcept;
    void readSection(qsm::Reader& in);
    void writeSection(qsm::Writer& out) const;
    Result vote(const std::vector<float>& descs) const;
    // From one row's vote count per label of the flattened forest and the label
    // that first reached the highest count: writes one score per category to
    // `scores` and returns the winning category.
    unsigned tallyVotes(const unsigned* counts, std::uint32_t best, float* scores) const;

    float hotellingsCoeff = 0.0f;
    Classifiers::TreeEnsemble<Classifiers::ClassificationTree> trees;
    std::vector<float> importances;
    // Shared by copies: it never changes once made.
    std::shared_ptr<const Classifiers::FlatForest> routing = std::make_shared<const Classifiers::FlatForest>();
};

#endif  // QSM_MODELS_RANDOM_FOREST_RANDOMFORESTCLASSIFICATIONMODEL_H
