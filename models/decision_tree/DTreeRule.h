#ifndef QSM_MODELS_DECISION_TREE_DTREERULE_H
#define QSM_MODELS_DECISION_TREE_DTREERULE_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "models/decision_tree/ruleCondition.h"

// One rule of a ruleset derived from a decision tree: the conditions that must
// all hold, the category it predicts (`result`, an index into the model's
// categories) with one score per category, its number and the statistics the
// training tool recorded for it.
//
// The last entry of `conditions` is a terminator: stored, read and compared
// like the others, never tested or rendered. A rule holding only the
// terminator (or, read from damaged data, no entry at all) matches every input.
class DTreeRule {
public:
    using Counts = std::pair<std::uint32_t, std::uint32_t>;

    DTreeRule() = default;
    DTreeRule(const DTreeRule&) = default;
    DTreeRule& operator=(const DTreeRule&) = default;
    virtual ~DTreeRule() = default;

    // Conditions joined by " & ", then " Result: category(Trn: a/b Val:c/d
    // Test:e/f) Rule: id". Indices with no name or category show as "[index]".
    virtual std::string toString(const std::vector<std::string>& names,
                                 const std::vector<std::string>& categories) const;
    // The same with the conditions' HTML rendering.
    virtual std::string toHTML(const std::vector<std::string>& names,
                               const std::vector<std::string>& categories) const;

    // True when every condition but the terminator holds. A condition whose
    // index is past the end of `values` throws std::out_of_range.
    bool test(const std::vector<float>& values) const;

    // Compares result, the conditions (terminator included) and id; scores and
    // counts are not compared.
    bool operator==(const DTreeRule& other) const;
    bool operator!=(const DTreeRule& other) const { return !(*this == other); }

    // Stream form: the record at the start of `buffer`. The reader reads at most
    // `length` bytes and throws std::logic_error on truncated or corrupt data,
    // leaving the rule unchanged.
    int writeToStream(char* buffer) const;
    int getSize() const;
    int readFromStream(const char* buffer, int length);
    // File form, at the current position. Files of format version 4 and older
    // have no id and counts: they stay 0.
    void writeToFile(std::FILE* file) const;
    void readFromFile(std::FILE* file, int version);

    // Record: result, score count n, n scores, condition count c (terminator
    // included), c condition records, then (unless `withStatistics` is false,
    // as in files before version 5) id and the training, validation and test
    // count pairs. 40 + 4n + 9c bytes in full.
    void writeRecord(qsm::Writer& out) const;
    static DTreeRule readRecord(qsm::Reader& in, bool withStatistics);

    unsigned getResult() const { return result; }
    void setResult(unsigned value) { result = value; }
    const std::vector<float>& getProbabilities() const { return probabilities; }
    void setProbabilities(std::vector<float> values) { probabilities = std::move(values); }
    const std::vector<ruleCondition>& getConditions() const { return conditions; }
    void setConditions(std::vector<ruleCondition> values) { conditions = std::move(values); }
    int getID() const { return id; }
    void setID(int value) { id = value; }
    const Counts& getTrainingCounts() const { return trainingCounts; }
    void setTrainingCounts(const Counts& value) { trainingCounts = value; }
    const Counts& getValidationCounts() const { return validationCounts; }
    void setValidationCounts(const Counts& value) { validationCounts = value; }
    const Counts& getTestCounts() const { return testCounts; }
    void setTestCounts(const Counts& value) { testCounts = value; }

private:
    template <class Render>
    std::string render(Render condition, const std::vector<std::string>& categories) const;

    std::uint32_t result = 0;
    std::vector<float> probabilities;
    std::vector<ruleCondition> conditions;
    std::int32_t id = 0;
    Counts trainingCounts{0, 0};
    Counts validationCounts{0, 0};
    Counts testCounts{0, 0};
};

#endif  // QSM_MODELS_DECISION_TREE_DTREERULE_H
