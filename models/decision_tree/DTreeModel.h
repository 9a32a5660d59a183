#ifndef QSM_MODELS_DECISION_TREE_DTREEMODEL_H
#define QSM_MODELS_DECISION_TREE_DTREEMODEL_H

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "model/CatModel.h"
#include "model/ModelEntryPoints.h"
#include "models/decision_tree/DTreeRule.h"
#include "models/decision_tree/DecisionTree.h"

// Categorical model deciding with a decision tree or with a ruleset derived
// from one, in three modes:
//   tree                     the leaf reached by the input gives the category
//                            and the scores;
//   ruleset without voting   the first matching rule decides, the last
//                            (default) rule when none matches;
//   ruleset with voting      each matching rule adds its accuracy to its
//                            category; the highest total wins and the stored
//                            score row of that category is reported.
// Outside the Hotelling region the scores are flattened to almost uniform
// values (the category stays).
//
// Inputs: the model's input k is the caller's column descriptorOrder[k]; tree
// nodes and rule conditions index these gathered inputs.
//
// Ownership: the model owns its tree, every rule and its Hotelling data, and
// releases them when destroyed or when a reader replaces them. Copies get deep
// copies of all three, so nothing is released twice. setTree and setRuleset
// take what they are given and do not free what they replace: its caller may
// still use or free it.
//
// Misuse is reported, never read past: an input of the wrong length throws
// std::invalid_argument; a descriptor order, node or condition index past the
// inputs, a category index past the categories, or scores, accuracies or
// voting rows missing for what the prediction needs throw std::out_of_range; a
// model without the tree or rules its mode needs throws std::logic_error.
class DTreeModel : public ModelEntryPoints<DTreeModel, CatModel, METHOD_DECISION_TREE> {
public:
    using Scores = std::vector<std::pair<std::string, float>>;
    using Result = std::pair<unsigned, Scores>;

    DTreeModel();
    explicit DTreeModel(std::FILE* file);
    DTreeModel(const DTreeModel& other);
    DTreeModel& operator=(const DTreeModel& other);
    ~DTreeModel() override;

    const std::string getDescriptionHTML() const override;
    std::string getAsString() override;

    Result operator()(const std::vector<float>& a, const std::vector<float>& b) const override;
    Result operator()(const std::vector<float>& descs) const override;
    // Returns operator()(descs) and one contribution per atom: E(x) − E(x minus
    // the atom's weights), E being Σ j · score_j.
    Result runGlowing(const std::vector<float>& descs, const std::vector<std::vector<float>>& atomWeights,
                      std::vector<float>& atomContributions) const override;
    // Each row's category and scores are those of operator()(row); the first
    // row that makes operator() throw makes this throw the same, after the
    // rows before it were written. In tree mode the
    // rows of a block descend the tree several at a time. The model's one
    // Hotelling test is reported as the 95% region: the row's statistic, the
    // test's limit as limit95 (limit99 NaN) and Inside95 or Outside; NotTested
    // for a model of fewer than two categories, which skips the test.
    void predictBatch(const RowBlock& block, std::int32_t* categories, float* scores,
                      DomainResult* domain = nullptr) const override;

    // Explanations: the rule (ruleset modes) or leaf (tree mode) that decided,
    // and whether the input lies inside the Hotelling region. Scores are never
    // flattened here.
    virtual Result operator()(const std::vector<float>& a, std::vector<float> b,
                              std::pair<DTreeRule*, bool>& fired) const;
    virtual Result operator()(const std::vector<float>& descs, std::pair<DTreeRule*, bool>& fired) const;
    virtual Result operator()(const std::vector<float>& a, std::vector<float> b,
                              std::pair<DecisionTree*, bool>& fired) const;
    virtual Result operator()(const std::vector<float>& descs, std::pair<DecisionTree*, bool>& fired) const;
    // The tree as HTML; the ruleset as HTML paragraphs.
    virtual std::string getTreeAsString() const;
    virtual std::string getRulesetAsString() const;
    virtual bool isRuleset() const { return rulesetMode; }
    virtual bool isVoting() const { return voting; }

private:
    virtual Result runModel(const std::vector<float>& inputs) const;

public:
    virtual Result runModel(const std::vector<float>& inputs, std::pair<DTreeRule*, bool>& fired) const;
    virtual Result runModel(const std::vector<float>& inputs, std::pair<DecisionTree*, bool>& fired) const;

    // The model's inputs gathered from `descs` (all columns), without evaluating.
    std::vector<float> filterDescs(const std::vector<float>& descs) const;
    // Numbers the leaves 1, 2, ... in pre-order (tree mode) or the rules 1, 2, ...
    void setIDs();

    // Compares this section only: modes, Hotelling coefficient, descriptor
    // order, accuracies, voting scores, then the trees or the rules.
    bool operator==(const DTreeModel& other) const;
    bool operator!=(const DTreeModel& other) const { return !(*this == other); }

    const DecisionTree* getTree() const { return tree.get(); }
    // Takes ownership of a root node (one with a parent is refused with
    // std::invalid_argument); a tree held before is not freed; the mode stays.
    void setTree(DecisionTree* root);
    std::vector<DTreeRule*> getRuleset() const;
    // Takes ownership of the rules (null or repeated rules are refused with
    // std::invalid_argument), sets the voting flag and ruleset mode. Rules held
    // before are not freed, so a caller may pass them again among the new ones.
    void setRuleset(std::vector<DTreeRule*> rules, bool votingMode);
    const std::vector<std::vector<float>>& getVotingRulesetProbabilities() const { return votingScores; }
    void setVotingRulesetProbabilities(const std::vector<std::vector<float>>& rows) { votingScores = rows; }
    const std::vector<float>& getAccuracies() const { return accuracies; }
    void setAccuracies(std::vector<float> values) { accuracies = std::move(values); }
    const std::vector<unsigned>& getDescriptorOrder() const { return descriptorOrder; }
    void setDescriptorOrder(const std::vector<unsigned>& order) { descriptorOrder = order; }
    float getHotellingsCoeff() const { return hotellingsCoeff; }
    void setHotellingsCoeff(float value) { hotellingsCoeff = value; }

protected:
    // The default rule's category and one (category, default rule score) pair
    // per category.
    void applyDefault(unsigned& category, Scores& scores) const;

private:
    // Multiplies "Vx", "MW" and "Flex" values by 100 and "logP" values by 10,
    // truncated toward zero: the scale the Hotelling data of models named
    // "__QUORVANE__..." was built on. Used for the applicability test only.
    void scaleDescriptors(std::vector<float>& values) const;
    std::vector<float> gather(const std::vector<float>& a, const std::vector<float>& b) const;
    // The same for one row of `columns` values in the caller's memory, into `inputs`.
    void gatherRow(const float* row, std::size_t columns, std::vector<float>& inputs) const;
    // The category and scores of a leaf, and of the ruleset modes.
    Result leafResult(const DecisionTree& leaf) const;
    Result rulesetResult(const std::vector<float>& inputs) const;
    // Applicability: flattens the scores of `result` outside the Hotelling
    // region and, when `domain` is not null, reports the test.
    void applyDomain(const std::vector<float>& inputs, Result& result, DomainResult* domain) const;
    // Names of the gathered inputs, for the renderings.
    std::vector<std::string> inputNames() const;
    // One (category, row[j]) pair per category.
    Scores scoresFrom(const std::vector<float>& row, const char* what) const;
    void checkCategory(unsigned category, const char* what) const;
    const DecisionTree& requireTree() const;
    const DTreeRule& defaultRule() const;
    // Category chosen by the votes of the matching rules (ties go to the lower
    // index); `firstMatch` is the first rule that matched, null if none did.
    unsigned vote(const std::vector<float>& inputs, const DTreeRule*& firstMatch) const;
    bool insideHotellings(const std::vector<float>& inputs) const;

    // The inherited entry points call the section reader and writer below.
    friend ModelEntryPoints;
    void swap(DTreeModel& other) noexcept;
    void readSection(qsm::Reader& in);
    void writeSection(qsm::Writer& out) const;
    void checkWritable() const;

    std::unique_ptr<DecisionTree> tree;
    bool rulesetMode = false;
    std::vector<std::unique_ptr<DTreeRule>> ruleset;
    std::vector<std::vector<float>> votingScores;
    bool voting = false;
    std::vector<float> accuracies;
    std::vector<unsigned> descriptorOrder;
    float hotellingsCoeff = 0.0f;
};

#endif  // QSM_MODELS_DECISION_TREE_DTREEMODEL_H
