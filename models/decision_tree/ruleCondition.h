#ifndef QSM_MODELS_DECISION_TREE_RULECONDITION_H
#define QSM_MODELS_DECISION_TREE_RULECONDITION_H

#include <cstdint>
#include <string>
#include <vector>

namespace qsm {
class Reader;
class Writer;
}  // namespace qsm

// One comparison of a rule: the input value at `descriptorIndex` against a
// threshold, holding when the value is greater (`greater`) or not greater.
class ruleCondition {
public:
    ruleCondition() = default;
    ruleCondition(unsigned descriptorIndex, float threshold, bool greater)
        : descriptorIndex(descriptorIndex), threshold(threshold), greater(greater) {}
    ruleCondition(const ruleCondition&) = default;
    ruleCondition& operator=(const ruleCondition&) = default;
    virtual ~ruleCondition() = default;

    // "name > threshold" or "name <= threshold"; an index with no name is shown
    // as "[index]".
    virtual std::string toString(const std::vector<std::string>& names) const;
    // The same with "&gt;" and "&lt;=".
    virtual std::string toHTML(const std::vector<std::string>& names) const;

    // A NaN value or threshold fails either way. An index past the end of
    // `values` throws std::out_of_range.
    bool test(const std::vector<float>& values) const;

    bool operator==(const ruleCondition& other) const {
        return descriptorIndex == other.descriptorIndex && threshold == other.threshold && greater == other.greater;
    }
    bool operator!=(const ruleCondition& other) const { return !(*this == other); }

    unsigned getDescriptorIndex() const { return descriptorIndex; }
    void setDescriptorIndex(unsigned index) { descriptorIndex = index; }
    float getThreshold() const { return threshold; }
    void setThreshold(float value) { threshold = value; }
    bool isGreater() const { return greater; }
    void setGreater(bool value) { greater = value; }

    // Record (9 bytes): descriptor index (uint32), threshold (float), greater
    // flag (1 byte; any non-zero byte reads as true).
    static const std::size_t RECORD_SIZE = 9;
    void writeRecord(qsm::Writer& out) const;
    static ruleCondition readRecord(qsm::Reader& in);

private:
    std::uint32_t descriptorIndex = 0;
    float threshold = 0.0f;
    bool greater = false;
};

#endif  // QSM_MODELS_DECISION_TREE_RULECONDITION_H
