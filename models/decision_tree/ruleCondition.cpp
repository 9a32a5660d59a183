/*
 * Renders, evaluates and serialises one threshold comparison of a rule; the record written by
 * writeRecord is read back field by field, in the same order, by readRecord.
 */
#include "models/decision_tree/ruleCondition.h"

#include <sstream>
#include <stdexcept>

#include "encoding/Reader.h"
#include "encoding/Writer.h"
#include "models/decision_tree/TreeText.h"

using qsm::Reader;
using qsm::Writer;

std::string ruleCondition::toString(const std::vector<std::string>& names) const {
    std::ostringstream s;
    // The `greater` flag picks the operator, so a condition with index 3 and threshold 2.5 prints
    // as "name > 2.5" or "name <= 2.5".
    s << treetext::nameAt(names, descriptorIndex) << (greater ? " > " : " <= ") << threshold;
    return s.str();
}

std::string ruleCondition::toHTML(const std::vector<std::string>& names) const {
    std::ostringstream s;
    s << treetext::nameAt(names, descriptorIndex) << (greater ? " &gt; " : " &lt;= ") << threshold;
    return s.str();
}

bool ruleCondition::test(const std::vector<float>& values) const {
    // Checked before indexing, so a short input throws with both sizes instead of reading past the
    // vector.
    if (descriptorIndex >= values.size())
        throw std::out_of_range("Rule condition tests input " + std::to_string(descriptorIndex) + ", but only " +
                                std::to_string(values.size()) + " values were given");
    const float v = values[descriptorIndex];
    // Both comparisons are false for NaN, so a NaN fails the condition either way.
    return greater ? v > threshold : v <= threshold;
}

void ruleCondition::writeRecord(Writer& out) const {
    out.putUInt32(descriptorIndex);
    out.putFloat(threshold);
    out.putFlag(greater);
}

// Fields are read in writeRecord's order (index, threshold, flag), nine bytes in all, matching
// RECORD_SIZE.
ruleCondition ruleCondition::readRecord(Reader& in) {
    ruleCondition c;
    c.descriptorIndex = in.getUInt32();
    c.threshold = in.getFloat();
    c.greater = in.getFlag();
    return c;
}
