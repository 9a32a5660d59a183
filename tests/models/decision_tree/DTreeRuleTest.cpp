/*
 * Checks single threshold conditions and the rules built from them. It covers how a condition
 * tests one input value and how a rule applies its conditions in order while skipping the final
 * terminator. It also covers text and HTML rendering, which fields equality compares, and the
 * binary record a rule writes and reads back. A record holds the result, the class scores and the
 * conditions at nine bytes each; version 9 files then add the ID and three pairs of counts, which
 * version 4 files lack. Damaged records must be refused, and a refused read must leave the rule as
 * equality sees it.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "models/decision_tree/DTreeRule.h"
#include "models/decision_tree/ruleCondition.h"
#include "support/Corruption.h"
#include "support/TestFiles.h"

using namespace testing_support;

namespace {

// Quiet NaN: every comparison with it is false, so a condition on it never holds, whichever
// direction it tests.
const float kNaN = std::numeric_limits<float>::quiet_NaN();
// Descriptor names by input index; an index past the end renders as "[i]".
const std::vector<std::string> kNames = {"MW", "logP", "HBD"};
// Category names by result value: 0 is "inactive", 1 is "active".
const std::vector<std::string> kCategories = {"inactive", "active"};

// "MW > 300 & logP <= 2.5", predicting "active", with a terminator whose test
// would fail for every input used below.
DTreeRule twoConditionRule() {
    DTreeRule rule;
    rule.setResult(1);
    rule.setProbabilities({0.2f, 0.8f});
    // Conditions are (input index, threshold, greater). The third is the terminator: input 2 must
    // exceed 1e30, which is false for every input used here, so a rule that matches proves the
    // last condition is not tested.
    rule.setConditions({ruleCondition(0, 300.0f, true), ruleCondition(1, 2.5f, false), ruleCondition(2, 1e30f, true)});
    rule.setID(4);
    rule.setTrainingCounts({12, 3});
    rule.setValidationCounts({5, 1});
    rule.setTestCounts({4, 0});
    return rule;
}

// Sizes the buffer with getSize() and checks that writeToStream reports exactly that many bytes,
// so the size and the writer must agree.
std::string streamBytes(const DTreeRule& rule) {
    std::string buffer(rule.getSize(), '\0');
    EXPECT_EQ(rule.writeToStream(&buffer[0]), static_cast<int>(buffer.size()));
    return buffer;
}

}  // namespace

TEST(RuleCondition, TestsAgainstThreshold) {
    struct Case {
        bool greater;
        float value;
        bool holds;
    } cases[] = {
        {true, 3.0f, true},  {true, 2.0f, false},  {true, 1.0f, false},  {true, kNaN, false},
        {false, 3.0f, false}, {false, 2.0f, true}, {false, 1.0f, true}, {false, kNaN, false},
    };
    // Threshold 2.0: greater holds only strictly above it, less-or-equal holds at and below it,
    // and a NaN value fails both.
    for (const Case& c : cases) {
        const ruleCondition condition(1, 2.0f, c.greater);
        // The condition reads input 1, so slot 0 is filler that must not affect the result.
        EXPECT_EQ(condition.test({0.0f, c.value}), c.holds) << c.greater << " " << c.value;
    }
    // A NaN threshold fails either way too.
    EXPECT_FALSE(ruleCondition(0, kNaN, true).test({1.0f}));
    EXPECT_FALSE(ruleCondition(0, kNaN, false).test({1.0f}));
}

TEST(RuleCondition, IndexPastTheValuesIsAClearError) {
    // Index 3 needs at least four values; three are already too few, so the bound is index < size.
    const ruleCondition condition(3, 0.0f, true);
    EXPECT_THROW(condition.test({1.0f, 2.0f, 3.0f}), std::out_of_range);
    // The message names the index and the number of values given; with one value it reads "only 1
    // values".
    try {
        condition.test({1.0f});
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "Rule condition tests input 3, but only 1 values were given");
    }
}

TEST(RuleCondition, Rendering) {
    EXPECT_EQ(ruleCondition(0, 300.0f, true).toString(kNames), "MW > 300");
    EXPECT_EQ(ruleCondition(1, 2.5f, false).toString(kNames), "logP <= 2.5");
    // Thresholds print with six significant digits, so 1234567 shows as 1.23457e+06.
    EXPECT_EQ(ruleCondition(1, 1234567.0f, false).toString(kNames), "logP <= 1.23457e+06");
    // HTML differs only in escaping > and <= as &gt; and &lt;=.
    EXPECT_EQ(ruleCondition(0, 0.1f, true).toHTML(kNames), "MW &gt; 0.1");
    EXPECT_EQ(ruleCondition(2, -3.0f, false).toHTML(kNames), "HBD &lt;= -3");
    // An index with no name shows where it points.
    EXPECT_EQ(ruleCondition(7, 1.0f, true).toString(kNames), "[7] > 1");
}

TEST(DTreeRule, MatchesWhenAllConditionsButTheTerminatorHold) {
    const DTreeRule rule = twoConditionRule();
    // 350 > 300 and 2.5 <= 2.5 both hold; the terminator (0 > 1e30) would fail but is skipped, so
    // the rule matches.
    EXPECT_TRUE(rule.test({350.0f, 2.5f, 0.0f}));
    // An MW of exactly 300 fails the strict greater test.
    EXPECT_FALSE(rule.test({300.0f, 2.5f, 0.0f}));
    EXPECT_FALSE(rule.test({350.0f, 2.6f, 0.0f}));
    // NaN fails the first condition, so the rule does not match.
    EXPECT_FALSE(rule.test({kNaN, 1.0f, 0.0f}));

    DTreeRule terminatorOnly;
    terminatorOnly.setConditions({ruleCondition(9, 0.0f, true)});
    // With only a terminator nothing is tested, so its index 9 is never read from the empty input.
    EXPECT_TRUE(terminatorOnly.test({}));
    // Damaged data can give a rule with no entry at all: it matches too.
    EXPECT_TRUE(DTreeRule().test({}));
    // The first failing condition ends the test, so a later bad index is not reached.
    EXPECT_FALSE(rule.test({1.0f}));
    // With one value the first condition passes, and the second then reads index 1, past the end.
    EXPECT_THROW(rule.test({350.0f}), std::out_of_range);
}

TEST(DTreeRule, Rendering) {
    const DTreeRule rule = twoConditionRule();
    EXPECT_EQ(rule.toString(kNames, kCategories),
              "MW > 300 & logP <= 2.5 Result: active(Trn: 12/3 Val:5/1 Test:4/0) Rule: 4");
    EXPECT_EQ(rule.toHTML(kNames, kCategories),
              "MW &gt; 300 & logP &lt;= 2.5 Result: active(Trn: 12/3 Val:5/1 Test:4/0) Rule: 4");

    DTreeRule fallback;
    fallback.setConditions({ruleCondition()});
    fallback.setID(-2);
    // With no tested conditions nothing comes before " Result:"; the default result 0 names
    // "inactive" and all counts are zero.
    EXPECT_EQ(fallback.toString(kNames, kCategories), " Result: inactive(Trn: 0/0 Val:0/0 Test:0/0) Rule: -2");
    fallback.setResult(5);
    // A result with no category name renders as its number in brackets.
    EXPECT_EQ(fallback.toHTML(kNames, kCategories), " Result: [5](Trn: 0/0 Val:0/0 Test:0/0) Rule: -2");
}

TEST(DTreeRule, EqualityIgnoresScoresAndCounts) {
    const DTreeRule rule = twoConditionRule();
    DTreeRule other = rule;
    other.setProbabilities({1.0f});
    other.setTrainingCounts({0, 0});
    // The scores and counts differ, yet the rules compare equal.
    EXPECT_EQ(other, rule);

    // Each copy changes one compared field: the result, the ID and every condition, the terminator
    // included, take part in equality.
    auto changed = [&](auto change) {
        DTreeRule r = rule;
        change(r);
        return r;
    };
    EXPECT_NE(changed([](DTreeRule& r) { r.setResult(0); }), rule);
    EXPECT_NE(changed([](DTreeRule& r) { r.setID(5); }), rule);
    EXPECT_NE(changed([](DTreeRule& r) {
                  auto c = r.getConditions();
                  c.pop_back();
                  r.setConditions(c);
              }),
              rule);
    EXPECT_NE(changed([](DTreeRule& r) {
                  auto c = r.getConditions();
                  c.back().setGreater(false);  // the terminator is compared too
                  r.setConditions(c);
              }),
              rule);
}

TEST(DTreeRule, RecordLayout) {
    const DTreeRule rule = twoConditionRule();
    // Result, score count, scores, condition count, then for each condition its index, threshold
    // and a greater byte, then the ID and the training, validation and test count pairs; integers
    // and floats are four little-endian bytes.
    const std::string expected = le32(1) + le32(2) + leFloat(0.2f) + leFloat(0.8f) + le32(3) + le32(0) +
                                 leFloat(300.0f) + "\x01" + le32(1) + leFloat(2.5f) + std::string(1, '\0') +
                                 le32(2) + leFloat(1e30f) + "\x01" + le32(4) + le32(12) + le32(3) + le32(5) +
                                 le32(1) + le32(4) + le32(0);
    // Forty bytes of fixed integers (result, two counts, ID, six count values), four per score and
    // nine per condition: 40 + 8 + 27 = 75.
    EXPECT_EQ(expected.size(), 40u + 4 * 2 + 9 * 3);
    EXPECT_EQ(streamBytes(rule), expected);
    // The file writer must produce the very same bytes as the stream writer.
    EXPECT_EQ(bytesWrittenBy([&](std::FILE* f) { rule.writeToFile(f); }), expected);
}

TEST(DTreeRule, RoundTripsThroughStreamAndFile) {
    const DTreeRule rule = twoConditionRule();
    const std::string bytes = streamBytes(rule);
    DTreeRule fromStream;
    // readFromStream returns the number of bytes it consumed, here the whole record.
    EXPECT_EQ(fromStream.readFromStream(bytes.data(), static_cast<int>(bytes.size())),
              static_cast<int>(bytes.size()));
    File f = fileWithBytes(bytes);
    DTreeRule fromFile;
    // The second argument is the file version; version 9 records carry the ID and counts.
    fromFile.readFromFile(f.get(), 9);
    for (const DTreeRule* back : {&fromStream, &fromFile}) {
        EXPECT_EQ(*back, rule);
        // Equality skips scores and counts, so these are checked one by one.
        EXPECT_EQ(back->getProbabilities(), rule.getProbabilities());
        EXPECT_EQ(back->getTrainingCounts(), rule.getTrainingCounts());
        EXPECT_EQ(back->getValidationCounts(), rule.getValidationCounts());
        EXPECT_EQ(back->getTestCounts(), rule.getTestCounts());
    }
}

TEST(DTreeRule, Version4FileHasNoIdOrCounts) {
    const std::string full = streamBytes(twoConditionRule());
    // Drops the last 28 bytes (the four-byte ID and six four-byte counts) and appends four bytes
    // that must stay unread.
    const std::string old = full.substr(0, full.size() - 28) + "tail";
    File f = fileWithBytes(old);
    DTreeRule back;
    back.readFromFile(f.get(), 4);
    EXPECT_EQ(back.getID(), 0);
    EXPECT_EQ(back.getTrainingCounts(), DTreeRule::Counts(0, 0));
    EXPECT_EQ(back.getTestCounts(), DTreeRule::Counts(0, 0));
    EXPECT_EQ(back.getConditions(), twoConditionRule().getConditions());
    // The reader stops at the end of the version-4 record, leaving the file position just before
    // "tail".
    EXPECT_EQ(std::ftell(f.get()), static_cast<long>(old.size() - 4));
}

TEST(DTreeRule, DamagedRecordsAreRefused) {
    const std::string bytes = streamBytes(twoConditionRule());
    expectEveryStreamPrefixRefused(bytes, [](char* buffer, int length) {
        DTreeRule back;
        back.readFromStream(buffer, length);
    });
    expectEveryFilePrefixRefused(bytes, [](std::FILE* f) {
        DTreeRule back;
        back.readFromFile(f, 9);
    });
    // A huge condition count is refused before anything is allocated.
    const std::string hostile = le32(0) + le32(0) + le32(0xFFFFFFFFu) + std::string(40, '\0');
    DTreeRule back = twoConditionRule();
    // The record is result 0 and no scores, then a condition count of 0xFFFFFFFF with only 40
    // bytes behind it.
    EXPECT_THROW(back.readFromStream(hostile.data(), static_cast<int>(hostile.size())), std::logic_error);
    // The rule keeps its result, ID and conditions, which are all that equality compares.
    EXPECT_EQ(back, twoConditionRule());  // left as it was
}
