/*
 * Evaluates, renders and serializes one ruleset rule. test and render both stop before the last
 * entry of conditions, the terminator, while records keep every entry. The stream and file forms
 * share writeRecord and readRecord, and getSize runs writeRecord through a counting writer, so its
 * size matches what writeToStream writes. Readers build a fresh rule and assign it only after the
 * whole record has been parsed.
 */
#include "models/decision_tree/DTreeRule.h"

#include <sstream>

#include "encoding/Reader.h"
#include "encoding/Writer.h"
#include "models/decision_tree/TreeText.h"

using qsm::Reader;
using qsm::Writer;

bool DTreeRule::test(const std::vector<float>& values) const {
    // Written as i + 1 < size so an empty conditions vector gives no iterations instead of
    // wrapping size - 1 around; a rule with no entries, or only the terminator, matches every
    // input.
    for (std::size_t i = 0; i + 1 < conditions.size(); ++i)
        if (!conditions[i].test(values)) return false;
    return true;
}

// Shared by toString and toHTML, which differ only in the lambda that renders one condition; " & "
// goes between conditions, never before the first.
template <class Render>
std::string DTreeRule::render(Render condition, const std::vector<std::string>& categories) const {
    std::ostringstream s;
    for (std::size_t i = 0; i + 1 < conditions.size(); ++i) {
        if (i > 0) s << " & ";
        s << condition(conditions[i]);
    }
    s << " Result: " << treetext::nameAt(categories, result)
      << treetext::countsText(trainingCounts, validationCounts, testCounts) << " Rule: " << id;
    return s.str();
}

std::string DTreeRule::toString(const std::vector<std::string>& names,
                                const std::vector<std::string>& categories) const {
    return render([&](const ruleCondition& c) { return c.toString(names); }, categories);
}

std::string DTreeRule::toHTML(const std::vector<std::string>& names,
                              const std::vector<std::string>& categories) const {
    return render([&](const ruleCondition& c) { return c.toHTML(names); }, categories);
}

bool DTreeRule::operator==(const DTreeRule& other) const {
    return result == other.result && conditions == other.conditions && id == other.id;
}

// Field order must stay in step with readRecord. With 3 scores and 2 condition entries this writes
// 4 + 4 + 12 + 4 + 18 + 4 + 24 = 70 bytes, matching 40 + 4n + 9c.
void DTreeRule::writeRecord(Writer& out) const {
    out.putUInt32(result);
    out.putUInt32(static_cast<std::uint32_t>(probabilities.size()));
    out.putFloats(probabilities.data(), probabilities.size());
    out.putUInt32(static_cast<std::uint32_t>(conditions.size()));
    for (const ruleCondition& c : conditions) c.writeRecord(out);
    out.putInt32(id);
    out.putUInt32(trainingCounts.first);
    out.putUInt32(trainingCounts.second);
    out.putUInt32(validationCounts.first);
    out.putUInt32(validationCounts.second);
    out.putUInt32(testCounts.first);
    out.putUInt32(testCounts.second);
}

DTreeRule DTreeRule::readRecord(Reader& in, bool withStatistics) {
    DTreeRule rule;
    rule.result = in.getUInt32();
    in.appendFloats(rule.probabilities, in.checkCount(in.getUInt32(), sizeof(float)));
    const std::size_t c = in.checkCount(in.getUInt32(), ruleCondition::RECORD_SIZE);
    rule.conditions.reserve(c);
    for (std::size_t i = 0; i < c; ++i) rule.conditions.push_back(ruleCondition::readRecord(in));
    // Files before version 5 end the record here.
    if (withStatistics) {
        rule.id = in.getInt32();
        rule.trainingCounts.first = in.getUInt32();
        rule.trainingCounts.second = in.getUInt32();
        rule.validationCounts.first = in.getUInt32();
        rule.validationCounts.second = in.getUInt32();
        rule.testCounts.first = in.getUInt32();
        rule.testCounts.second = in.getUInt32();
    }
    return rule;
}

int DTreeRule::writeToStream(char* buffer) const {
    // The buffer carries no length, so the caller must size it with getSize first; a null buffer
    // writes nothing and returns 0.
    if (buffer == nullptr) return 0;
    getSize();  // refuses a rule an int cannot count before writing
    Writer out = Writer::toBuffer(buffer);
    writeRecord(out);
    return static_cast<int>(out.bytesWritten());
}

int DTreeRule::getSize() const {
    Writer out = Writer::counter();
    writeRecord(out);
    return qsm::sizeAsInt(out.bytesWritten(), "Decision tree rule record");
}

int DTreeRule::readFromStream(const char* buffer, int length) {
    if (buffer == nullptr) return 0;
    // A length of zero or less gives a reader with no bytes available to the record.
    Reader in = Reader::fromBuffer(buffer, length > 0 ? static_cast<std::size_t>(length) : 0);
    *this = readRecord(in, true);
    // The bytes taken by this record, so a caller can step to whatever follows it in the buffer.
    return static_cast<int>(in.consumed());
}

void DTreeRule::writeToFile(std::FILE* file) const {
    if (file == nullptr) return;
    Writer out = Writer::toFile(file);
    writeRecord(out);
}

void DTreeRule::readFromFile(std::FILE* file, int version) {
    Reader in = Reader::fromFile(file);
    *this = readRecord(in, version >= 5);
}
