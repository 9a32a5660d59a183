/*
 * Tests DTreeModel in tree mode and in ruleset mode, with and without voting. Covered are
 * predictions, inputs gathered through the descriptor order, score flattening outside the
 * Hotelling region, glowing contributions, explanations, errors, ownership, copying, equality,
 * text and HTML reports, and the bytes written and read back. The helpers at the top build small
 * trees and rulesets by hand. The replace helpers free whatever a setter displaces, because the
 * setters take what they are given but leave what they drop to the caller. The byte tests isolate
 * the model's own section after the CatModel part, including version 4 files and damaged or
 * hostile data.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "models/decision_tree/DTreeModel.h"
#include "numerics/Matrix.h"
#include "support/Corruption.h"
#include "support/TestFiles.h"

using namespace testing_support;

namespace {

using Scores = DTreeModel::Scores;

// Every vector of n inputs lies inside (huge variances) at a positive
// coefficient; at coefficient 0 nothing does.
HOTI* everythingInside(std::uint32_t n) {
    // Identity loadings with variance 1e30 on every axis keep the statistic near zero for any
    // input. Only the coefficient then decides: any positive coefficient lets everything in, and 0
    // lets nothing in.
    HOTI* h = createHOTI(n);
    h->sampleCount = 10;
    h->componentCount = n;
    for (std::uint32_t i = 0; i < n; ++i) {
        h->eigenvalues[i] = 1e30;
        h->loadings[i * n + i] = 1.0;
    }
    return h;
}

// Only `point` itself is inside (tiny variances, T² limit 2.25 at coefficient 1).
HOTI* onlyAt(const std::vector<double>& point) {
    // Same record, but with variance 1e-6 per axis and the means at point. Any shift away from
    // point pushes the statistic far past the limit.
    HOTI* h = everythingInside(static_cast<std::uint32_t>(point.size()));
    for (std::size_t i = 0; i < point.size(); ++i) {
        h->eigenvalues[i] = 1e-6;
        h->means[i] = point[i];
    }
    return h;
}

// id defaults to 0; setIDs renumbers the nodes later.
DecisionTree* leaf(unsigned result, std::vector<float> scores, int id = 0) {
    DecisionTree* node = new DecisionTree;
    node->setResult(result);
    node->setProbabilities(std::move(scores));
    node->setID(id);
    return node;
}

// Inputs greater than threshold go to greater; equal or smaller inputs go to lessEqual (see
// TreeModeUsesTheLeaf).
DecisionTree* split(unsigned index, float threshold, DecisionTree* greater, DecisionTree* lessEqual) {
    DecisionTree* node = new DecisionTree;
    node->setDescriptorIndex(index);
    node->setThreshold(threshold);
    node->setChildren(greater, lessEqual);
    return node;
}

// MW > 300 ? (logP > 2.5 ? active 0.9 : inactive 0.7) : inactive 0.95
DTreeModel treeModel() {
    DTreeModel m;
    m.setModelName("dtree");
    m.setDescriptors({{"MW", ""}, {"logP", ""}});
    m.setModelCategories({"inactive", "active"});
    m.setModelThresholds({0.5f});
    m.setDescriptorOrder({0, 1});
    // The leaf IDs 1..3 are what the leaf explanations report.
    m.setTree(split(0, 300.0f, split(1, 2.5f, leaf(1, {0.1f, 0.9f}, 1), leaf(0, {0.7f, 0.3f}, 2)),
                    leaf(0, {0.95f, 0.05f}, 3)));
    // everythingInside(2) with coefficient 1 keeps the scores unflattened.
    m.setHotellingsData(everythingInside(2));
    m.setHotellingsCoeff(1.0f);
    return m;
}

DTreeRule* rule(unsigned result, std::vector<float> scores, std::vector<ruleCondition> conditions) {
    DTreeRule* r = new DTreeRule;
    r->setResult(result);
    r->setProbabilities(std::move(scores));
    r->setConditions(std::move(conditions));
    return r;
}

// Four categories a..d. Rules: x > 10 → b, y > 10 → c, x <= -10 → a, and the
// default rule → d (its terminator would never hold, and is never tested).
DTreeModel rulesetModel(bool voting) {
    DTreeModel m;
    m.setModelName("rules");
    m.setDescriptors({{"x", ""}, {"y", ""}});
    m.setModelCategories({"a", "b", "c", "d"});
    m.setModelThresholds({1, 2, 3});
    m.setDescriptorOrder({0, 1});
    // ruleCondition(index, threshold, greater) tests input > threshold when greater is set, and
    // input <= threshold otherwise. No float exceeds 1e30, so never fails for every input.
    const ruleCondition never(0, 1e30f, true);
    // Order matters here, because without voting the first matching rule wins.
    m.setRuleset({rule(1, {0.1f, 0.6f, 0.2f, 0.1f}, {ruleCondition(0, 10, true), never}),
                  rule(2, {0.1f, 0.1f, 0.7f, 0.1f}, {ruleCondition(1, 10, true), never}),
                  rule(0, {0.7f, 0.1f, 0.1f, 0.1f}, {ruleCondition(0, -10, false), never}),
                  rule(3, {0.05f, 0.05f, 0.1f, 0.8f}, {never})},
                 voting);
    // One accuracy per rule. Voting adds these per category over the matching rules.
    m.setAccuracies({0.6f, 0.6f, 0.9f, 0.0f});
    std::vector<std::vector<float>> rows(4, std::vector<float>(4));
    // The voting row of category c holds 0.1(c+1) + 0.01j, so row 1 is {0.2, 0.21, 0.22, 0.23} and
    // each row is recognisable.
    for (int c = 0; c < 4; ++c)
        for (int j = 0; j < 4; ++j) rows[c][j] = 0.1f * (c + 1) + 0.01f * j;
    m.setVotingRulesetProbabilities(rows);
    m.setHotellingsData(everythingInside(2));
    m.setHotellingsCoeff(1.0f);
    return m;
}

// The setters leave what they replace to their caller; these release it.
void replaceTree(DTreeModel& m, DecisionTree* root) {
    // old frees the previous tree when this function returns, after setTree has taken root.
    std::unique_ptr<DecisionTree> old(const_cast<DecisionTree*>(m.getTree()));
    m.setTree(root);
}

void replaceRuleset(DTreeModel& m, const std::vector<DTreeRule*>& rules, bool voting) {
    const std::vector<DTreeRule*> old = m.getRuleset();
    m.setRuleset(rules, voting);
    // Rules passed again are kept, and only the dropped ones are deleted, so none is freed twice.
    for (DTreeRule* r : old)
        if (std::find(rules.begin(), rules.end(), r) == rules.end()) delete r;
}

void replaceHotellings(DTreeModel& m, HOTI* record) {
    // The old record is freed before the new one is set, since setHotellingsData does not free it.
    freeHOTI(m.getHotellingsData());
    m.setHotellingsData(record);
}

std::vector<float> values(const Scores& scores) {
    std::vector<float> v;
    for (const auto& s : scores) v.push_back(s.second);
    return v;
}

std::vector<std::string> names(const Scores& scores) {
    std::vector<std::string> v;
    for (const auto& s : scores) v.push_back(s.first);
    return v;
}

std::string fileBytes(DTreeModel& m) {
    return bytesWrittenBy([&](std::FILE* f) { m.writeToFile(f); });
}

std::string streamBytes(DTreeModel& m) {
    std::string buffer(m.getModelSize(), '\0');
    // writeToStream returns the number of bytes written, which must equal getModelSize.
    EXPECT_EQ(m.writeToStream(&buffer[0]), static_cast<int>(buffer.size()));
    return buffer;
}

// Size of DTreeModel's own section: the full size minus the CatModel part that precedes it.
int sectionSize(DTreeModel& m) { return m.getModelSize() - m.CatModel::getModelSize(); }

// These rows reach each rule of rulesetModel and each leaf of treeModel. For example, {0, 0}
// matches no rule, and {400, 3}, {400, 1} and {100, 9} reach leaves 1, 2 and 3.
const std::vector<std::vector<float>> kInputs = {{20, 20}, {0, 20}, {-20, 20}, {0, 0}, {400, 3}, {400, 1}, {100, 9}};

}  // namespace

TEST(DTreeModel, TreeModeUsesTheLeaf) {
    DTreeModel m = treeModel();
    EXPECT_EQ(m({400.0f, 3.0f}), DTreeModel::Result(1, {{"inactive", 0.1f}, {"active", 0.9f}}));
    // 2.5 equals the threshold, so the row goes to the lessEqual child and is inactive.
    EXPECT_EQ(m({400.0f, 2.5f}).first, 0u);
    // 300 equals the root threshold, so the row lands on the 0.95 leaf.
    EXPECT_EQ(values(m({300.0f, 9.0f}).second), (std::vector<float>{0.95f, 0.05f}));
}

TEST(DTreeModel, InputsAreGatheredThroughTheDescriptorOrder) {
    DTreeModel m = treeModel();
    // Column numbers count external descriptors first, so column 0 is "ext" and columns 1 and 2
    // are MW and logP.
    m.setExternalDescriptors({"ext"});
    // Input 0 (tested against 300) is column 2, input 1 is column 0 (the external one).
    m.setDescriptorOrder({2, 0});
    // filterDescs returns the gathered inputs: column 2, then column 0.
    EXPECT_EQ(m.filterDescs(std::vector<float>{3.0f, 0.0f, 400.0f}), (std::vector<float>{400.0f, 3.0f}));
    EXPECT_EQ(m({3.0f, 0.0f, 400.0f}).first, 1u);
    // The two-vector form numbers a's columns before b's. Column 2 holds 400 > 300, and input 1
    // holds 3 > 2.5, so the result is active.
    EXPECT_EQ(m({3.0f}, {0.0f, 400.0f}).first, 1u);
    // Input 1 is now 2, which is not above 2.5, so the result is inactive.
    EXPECT_EQ(m({2.0f}, {0.0f, 400.0f}).first, 0u);
    // The split between a and b does not matter, only the column numbers.
    EXPECT_EQ(m({}, {3.0f, 0.0f, 400.0f}), m({3.0f, 0.0f, 400.0f}));
}

TEST(DTreeModel, RulesetWithoutVotingTakesTheFirstMatch) {
    DTreeModel m = rulesetModel(false);
    EXPECT_EQ(m({20, 20}), DTreeModel::Result(1, {{"a", 0.1f}, {"b", 0.6f}, {"c", 0.2f}, {"d", 0.1f}}));
    // Rule 0 fails (x is not > 10) and rule 1 (y > 10) matches, giving c.
    EXPECT_EQ(m({-20, 20}).first, 2u);
    // Only x <= -10 holds, giving a.
    EXPECT_EQ(m({-20, 0}).first, 0u);
    // No match: the default rule's category and scores.
    EXPECT_EQ(m({0, 0}), DTreeModel::Result(3, {{"a", 0.05f}, {"b", 0.05f}, {"c", 0.1f}, {"d", 0.8f}}));

    // A single rule is the default rule: nothing is tested.
    DTreeModel single = rulesetModel(false);
    // The rule's condition can never hold, yet every input still gets category 2.
    replaceRuleset(single, {rule(2, {0.0f, 0.0f, 1.0f, 0.0f}, {ruleCondition(0, 1e30f, true), ruleCondition()})}, false);
    for (const auto& x : kInputs) EXPECT_EQ(single(x), DTreeModel::Result(2, {{"a", 0}, {"b", 0}, {"c", 1}, {"d", 0}}));
}

TEST(DTreeModel, VotingAddsAccuracies) {
    DTreeModel m = rulesetModel(true);
    const auto rows = m.getVotingRulesetProbabilities();
    // b and c both get 0.6: the lower index wins, with its score row.
    EXPECT_EQ(m({20, 20}).first, 1u);
    // The scores come from the winning category's voting row, not from a rule.
    EXPECT_EQ(values(m({20, 20}).second), rows[1]);
    // c 0.6 against a 0.9.
    EXPECT_EQ(m({-20, 20}).first, 0u);
    EXPECT_EQ(values(m({-20, 20}).second), rows[0]);
    // No rule matches: the default rule's category, with that category's voting
    // row rather than the default rule's own scores.
    EXPECT_EQ(m({0, 0}).first, 3u);
    EXPECT_EQ(values(m({0, 0}).second), rows[3]);
    EXPECT_EQ(names(m({0, 0}).second), (std::vector<std::string>{"a", "b", "c", "d"}));
}

TEST(DTreeModel, OutsideTheDomainScoresAreFlattened) {
    DTreeModel m = rulesetModel(false);
    m.setHotellingsCoeff(0.0f);  // nothing is inside
    const auto result = m({0, 20});
    EXPECT_EQ(result.first, 2u);
    // The four categories share 1: the chosen one gets 0.0001 more, and the other three share
    // 0.0001 less, giving 0.2501 and about 0.24996667 each.
    const float lead = 0.25f + 0.0001f, rest = 0.25f - 0.0001f / 3.0f;
    // The category from the first match (y > 10, c) is kept.
    EXPECT_EQ(values(result.second), (std::vector<float>{rest, rest, lead, rest}));
    EXPECT_NEAR(rest, 0.24996667, 1e-8);
    EXPECT_EQ(names(result.second), (std::vector<std::string>{"a", "b", "c", "d"}));

    // Every mode is flattened the same way; the category stays.
    DTreeModel tree = treeModel();
    tree.setHotellingsCoeff(0.0f);
    // With two categories the scores are 0.5 ± 0.0001, with the leaf's category 1 leading.
    EXPECT_EQ(tree({400, 3}), DTreeModel::Result(1, {{"inactive", 0.5f - 0.0001f}, {"active", 0.5f + 0.0001f}}));
    DTreeModel voting = rulesetModel(true);
    replaceHotellings(voting, onlyAt({20, 20}));
    // At (20, 20), the record's own point, the row is inside and the voting row stays. At (20, 21)
    // it is outside and flattened around b.
    EXPECT_EQ(values(voting({20, 20}).second), voting.getVotingRulesetProbabilities()[1]);
    EXPECT_EQ(values(voting({20, 21}).second), (std::vector<float>{rest, lead, rest, rest}));

    // With a single category nothing is flattened.
    DTreeModel one = treeModel();
    // One category with a one-score leaf.
    one.setModelCategories({"only"});
    one.setHotellingsCoeff(0.0f);
    replaceTree(one, leaf(0, {0.3f}));
    EXPECT_EQ(one({1, 1}), DTreeModel::Result(0, {{"only", 0.3f}}));
}

TEST(DTreeModel, NamedScalingOnlyForTheApplicabilityTest) {
    // The Hotelling data holds only (35057, -12, 7): MW x 100 and logP x 10,
    // truncated toward zero; other names keep their value.
    DTreeModel m = treeModel();
    m.setDescriptors({{"MW", ""}, {"logP", ""}, {"other", ""}});
    m.setDescriptorOrder({0, 1, 2});
    replaceHotellings(m, onlyAt({35057.0, -12.0, 7.0}));
    // With scaling, this row becomes 35057, -12 and 7, exactly the means, so it is inside.
    const std::vector<float> x = {350.57f, -1.25f, 7.0f};
    // The tree sees 350.57 > 300 and -1.25 <= 2.5.
    const DTreeModel::Result unscaled = m(x);
    EXPECT_EQ(unscaled.first, 0u);
    // Unscaled, the row is far from the means, so the scores flatten around category 0.
    EXPECT_EQ(values(unscaled.second), (std::vector<float>{0.5f + 0.0001f, 0.5f - 0.0001f}));  // outside
    // A name containing "__QUORVANE__" turns the scaling on.
    m.setModelName("x__QUORVANE__y");
    EXPECT_EQ(m(x), DTreeModel::Result(0, {{"inactive", 0.7f}, {"active", 0.3f}}));  // inside: scores kept
    // Truncation, not rounding or flooring: -1.29 gives -12 too, -1.3 gives -13.
    EXPECT_EQ(values(m({350.57f, -1.29f, 7.0f}).second), (std::vector<float>{0.7f, 0.3f}));
    EXPECT_NE(values(m({350.57f, -1.31f, 7.0f}).second), (std::vector<float>{0.7f, 0.3f}));
    // Explanations test the unscaled inputs.
    std::pair<DecisionTree*, bool> leafFired;
    m(x, leafFired);
    // The explanation's inside flag is false because the unscaled row is outside.
    EXPECT_FALSE(leafFired.second);
}

TEST(DTreeModel, ExplanationsNameTheRuleThatFired) {
    DTreeModel m = rulesetModel(false);
    const std::vector<DTreeRule*> rules = m.getRuleset();
    // Only (20, 20) is inside from here on.
    replaceHotellings(m, onlyAt({20, 20}));
    std::pair<DTreeRule*, bool> fired(nullptr, false);

    // Rule 1 (y > 10) fires, and the scores come back unflattened.
    EXPECT_EQ(m({-20, 20}, fired), DTreeModel::Result(2, {{"a", 0.1f}, {"b", 0.1f}, {"c", 0.7f}, {"d", 0.1f}}));
    EXPECT_EQ(fired.first, rules[1]);
    EXPECT_FALSE(fired.second);  // outside, yet the scores were not flattened
    m({20, 20}, fired);
    // At the record's point the inside flag is true.
    EXPECT_EQ(fired, std::make_pair(rules[0], true));
    // With no match, the default rule (rules[3]) is named.
    EXPECT_EQ(m({0, 0}, fired).first, 3u);
    EXPECT_EQ(fired.first, rules[3]);
    // The two-vector form gathers the same way.
    m({}, {20, 20}, fired);
    EXPECT_EQ(fired.first, rules[0]);

    // Voting: the first matching rule; every score 0.
    DTreeModel voting = rulesetModel(true);
    const std::vector<DTreeRule*> votingRules = voting.getRuleset();
    // The voting explanation names the first matching rule, rules[1], with category 0 and all-zero
    // scores. The flag is true because everything is inside.
    EXPECT_EQ(voting({-20, 20}, fired), DTreeModel::Result(0, {{"a", 0}, {"b", 0}, {"c", 0}, {"d", 0}}));
    EXPECT_EQ(fired, std::make_pair(votingRules[1], true));
    // No match: the default rule, with its own scores.
    EXPECT_EQ(values(voting({0, 0}, fired).second), votingRules[3]->getProbabilities());
    EXPECT_EQ(fired.first, votingRules[3]);

    // Tree mode: no rule explanation; the leaf explanation names the leaf.
    DTreeModel tree = treeModel();
    // The rule-explanation form on a tree gives category 0, no scores and a null rule.
    EXPECT_EQ(tree({400, 3}, fired), DTreeModel::Result(0, {}));
    EXPECT_EQ(fired.first, nullptr);
    std::pair<DecisionTree*, bool> leafFired(nullptr, false);
    EXPECT_EQ(tree({400, 3}, leafFired), tree({400, 3}));
    ASSERT_NE(leafFired.first, nullptr);
    // {400, 3} reaches leaf ID 1, and the flag is true since everything is inside.
    EXPECT_EQ(leafFired.first->getID(), 1);
    EXPECT_TRUE(leafFired.second);
    tree({}, {400, 1}, leafFired);
    // The two-vector form with {400, 1} reaches leaf 2.
    EXPECT_EQ(leafFired.first->getID(), 2);
    // The leaf-explanation form on a ruleset gives an empty result and a null leaf.
    EXPECT_EQ(m({20, 20}, leafFired), DTreeModel::Result(0, {}));
    EXPECT_EQ(leafFired.first, nullptr);
}

TEST(DTreeModel, RunGlowingComparesWithEachAtomRemoved) {
    // Three categories; input 0 > 5 gives category 2, otherwise category 0.
    DTreeModel m;
    m.setDescriptors({{"a", ""}, {"b", ""}, {"c", ""}});
    m.setModelCategories({"low", "mid", "high"});
    m.setDescriptorOrder({0, 1, 2});
    // Inputs greater than 5 go to the "high" leaf (category 2); others go to category 0.
    m.setTree(split(0, 5.0f, leaf(2, {0.0f, 0.25f, 0.75f}), leaf(0, {0.5f, 0.5f, 0.0f})));
    m.setHotellingsData(everythingInside(3));
    m.setHotellingsCoeff(1.0f);
    const std::vector<float> x = {6, 1, 1};
    // One weight row per input and one column per atom; removing atom j subtracts weights[i][j]
    // from input i. Atom 2 takes input 0 to 5.5, still > 5, and atom 3 changes only input 2, so
    // both contribute 0.
    const std::vector<std::vector<float>> weights = {{0, 2, 0.5f, 0, 1}, {0, 0, 3, 0, 0}, {0, 0, 0, 9, 0}};
    // The preset entry is replaced by one contribution per atom.
    std::vector<float> contributions = {42};
    const auto result = m.runGlowing(x, weights, contributions);
    EXPECT_EQ(result, m(x));
    // E(x) = 0.25 + 1.5 = 1.75; atoms 1 and 4 take input 0 to 4 and 5 (category 0, E = 0.5).
    EXPECT_EQ(contributions, (std::vector<float>{0.0f, 1.25f, 0.0f, 0.0f, 1.25f}));

    std::vector<float> out;
    // Two rows for three inputs, and then rows of unequal length, must both throw
    // invalid_argument.
    EXPECT_THROW(m.runGlowing(x, {{1}, {1}}, out), std::invalid_argument);
    EXPECT_THROW(m.runGlowing(x, {{1}, {1}, {1, 2}}, out), std::invalid_argument);
}

TEST(DTreeModel, SetIDsNumbersLeavesOrRules) {
    DTreeModel tree = treeModel();
    // Every node starts with ID 9, so the renumbering is visible.
    replaceTree(tree, split(0, 1, split(1, 1, leaf(0, {}, 9), leaf(0, {}, 9)), split(1, 2, leaf(0, {}, 9), leaf(0, {}, 9))));
    tree.setIDs();
    std::vector<int> ids;
    for (const DecisionTree* n = tree.getTree(); n != nullptr; n = n->next()) ids.push_back(n->getID());
    // next() visits the root, then the greater subtree, then the lessEqual subtree. Inner nodes
    // get 0 and leaves get 1..4 in that order.
    EXPECT_EQ(ids, (std::vector<int>{0, 0, 1, 2, 0, 3, 4}));

    DTreeModel rules = rulesetModel(true);
    rules.setIDs();
    // Rules are numbered from 1 in list order.
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(rules.getRuleset()[i]->getID(), static_cast<int>(i + 1));
}

TEST(DTreeModel, MisuseGivesClearErrors) {
    DTreeModel m = treeModel();
    // Wrong input lengths.
    EXPECT_THROW(m({400.0f}), std::invalid_argument);
    // This passes one external value to a model that has no external descriptors.
    EXPECT_THROW(m({1.0f}, {400.0f, 3.0f}), std::invalid_argument);
    // A descriptor order entry past the columns.
    m.setDescriptorOrder({0, 2});
    // Column 2 does not exist among the two columns.
    EXPECT_THROW(m({400.0f, 3.0f}), std::out_of_range);
    EXPECT_THROW(m.filterDescs(std::vector<float>{400.0f, 3.0f}), std::out_of_range);
    // A node index past the gathered inputs (the inner node tests input 1).
    m.setDescriptorOrder({0});
    // Order {0} gathers one input, but the inner node tests input 1.
    EXPECT_THROW(m({400.0f, 3.0f}), std::out_of_range);
    EXPECT_EQ(m({200.0f, 3.0f}).first, 0u);  // a route that stays within the inputs still works
    m.setDescriptorOrder({0, 1});
    // A leaf whose category or scores the model does not have.
    m.setModelCategories({"inactive"});
    EXPECT_THROW(m({400.0f, 3.0f}), std::out_of_range);
    m.setModelCategories({"inactive", "active", "extra"});
    EXPECT_THROW(m({400.0f, 3.0f}), std::out_of_range);
    // A mode without what it needs.
    DTreeModel empty;
    // The model has neither a tree nor rules, and an empty ruleset is refused the same way.
    EXPECT_THROW(empty({}), std::logic_error);
    empty.setRuleset({}, false);
    EXPECT_THROW(empty({}), std::logic_error);

    DTreeModel voting = rulesetModel(true);
    // Only category 0 has a voting row, but {20, 20} wins category 1.
    voting.setVotingRulesetProbabilities({{1, 0, 0, 0}});
    EXPECT_THROW(voting({20, 20}), std::out_of_range);  // no row for category 1
    voting.setVotingRulesetProbabilities(rulesetModel(true).getVotingRulesetProbabilities());
    // One accuracy for the three rules before the default one.
    voting.setAccuracies({0.5f});
    EXPECT_THROW(voting({20, 20}), std::out_of_range);  // fewer accuracies than tested rules

    DTreeModel rules = rulesetModel(false);
    DTreeRule bad;
    // A null entry and the same rule twice are both refused, and the model stays non-voting.
    EXPECT_THROW(rules.setRuleset({&bad, nullptr}, false), std::invalid_argument);
    EXPECT_THROW(rules.setRuleset({&bad, &bad}, false), std::invalid_argument);
    EXPECT_FALSE(rules.isVoting());
    DecisionTree root;
    root.setChildren(new DecisionTree, new DecisionTree);
    // A node that is another node's child is refused as a root.
    EXPECT_THROW(rules.setTree(root.getGreaterChild()), std::invalid_argument);
}

TEST(DTreeModel, SettersTakeOwnershipButDoNotFreeWhatTheyReplace) {
    DTreeModel m = rulesetModel(false);
    // The caller may pass the held rules again among new ones.
    std::vector<DTreeRule*> rules = m.getRuleset();
    // Rule 2 is taken out of the list and owned here, and setRuleset must not free it.
    std::unique_ptr<DTreeRule> dropped(rules[2]);
    rules.erase(rules.begin() + 2);
    // A new rule goes in at the front, and the remaining held rules are passed again.
    rules.insert(rules.begin(), rule(0, {1, 0, 0, 0}, {ruleCondition(1, 100, true), ruleCondition()}));
    m.setRuleset(rules, true);
    EXPECT_TRUE(m.isRuleset());
    EXPECT_TRUE(m.isVoting());
    EXPECT_EQ(m.getRuleset().size(), 4u);
    EXPECT_EQ(dropped->getResult(), 0u);  // still the caller's, and freed by it

    DTreeModel tree = treeModel();
    std::unique_ptr<DecisionTree> old(const_cast<DecisionTree*>(tree.getTree()));
    tree.setTree(leaf(1, {0.0f, 1.0f}));
    EXPECT_EQ(tree({1, 1}).first, 1u);
    // The replaced tree, still owned here, keeps working after setTree.
    EXPECT_EQ(old->findLeaf({400, 3})->getResult(), 1u);
}

TEST(DTreeModel, CopiesOwnTheirTreeRulesAndHotellingData) {
    for (bool ruleset : {false, true}) {
        auto original = std::make_unique<DTreeModel>(ruleset ? rulesetModel(true) : treeModel());
        DTreeModel copy(*original);
        DTreeModel assigned = rulesetModel(false);
        assigned = copy;
        // Self-assignment must leave the model intact.
        assigned = assigned;
        for (const DTreeModel* m : {&copy, &assigned}) {
            EXPECT_EQ(*m, *original);
            // Each copy holds its own Hotelling record, rules and tree, not the original's
            // pointers.
            EXPECT_NE(m->getHotellingsData(), original->getHotellingsData());
            if (ruleset)
                EXPECT_NE(m->getRuleset()[0], original->getRuleset()[0]);
            else
                EXPECT_NE(m->getTree(), original->getTree());
        }
        std::vector<DTreeModel::Result> expected;
        for (const auto& x : kInputs) expected.push_back((*original)(x));
        // Destroying the original frees its parts, and the copies must still predict on their own.
        original.reset();
        for (std::size_t i = 0; i < kInputs.size(); ++i) {
            EXPECT_EQ(copy(kInputs[i]), expected[i]);
            EXPECT_EQ(assigned(kInputs[i]), expected[i]);
        }
    }
}

TEST(DTreeModel, Equality) {
    EXPECT_EQ(treeModel(), treeModel());
    EXPECT_EQ(rulesetModel(true), rulesetModel(true));
    EXPECT_NE(rulesetModel(true), rulesetModel(false));
    EXPECT_NE(treeModel(), rulesetModel(false));
    DTreeModel named = treeModel();
    named.setModelName("other");  // the categorical part is not compared
    EXPECT_EQ(named, treeModel());

    // Copies base, applies one change, and reports whether equality notices it; each change
    // touches one compared field.
    auto differs = [](DTreeModel base, auto change) {
        DTreeModel changed = base;
        change(changed);
        return changed != base;
    };
    EXPECT_TRUE(differs(treeModel(), [](DTreeModel& m) { m.setHotellingsCoeff(2.0f); }));
    EXPECT_TRUE(differs(treeModel(), [](DTreeModel& m) { m.setDescriptorOrder({1, 0}); }));
    EXPECT_TRUE(differs(treeModel(), [](DTreeModel& m) {
        // A leaf's ID takes part in the comparison too.
        const_cast<DecisionTree*>(m.getTree())->getLessEqualChild()->setID(7);
    }));
    EXPECT_TRUE(differs(rulesetModel(true), [](DTreeModel& m) { m.setAccuracies({1, 1, 1, 1}); }));
    EXPECT_TRUE(differs(rulesetModel(true), [](DTreeModel& m) { m.setVotingRulesetProbabilities({}); }));
    EXPECT_TRUE(differs(rulesetModel(true), [](DTreeModel& m) { m.getRuleset()[1]->setResult(3); }));
}

TEST(DTreeModel, TextReport) {
    DTreeModel m = treeModel();
    m.setExternalDescriptors({"ext"});
    m.setDescriptorOrder({1, 0, 2});  // inputs: MW, ext, logP
    // The root tests input 0 (MW), and its lessEqual child tests input 2 (logP).
    replaceTree(m, split(0, 300.0f, leaf(1, {0, 1}, 1), split(2, 2.5f, leaf(1, {0, 1}, 2), leaf(0, {1, 0}, 3))));
    const std::string expectedTail =
        "Hotellings Coefficient: 1\nDescriptors used: (3)\n   MW\n   logP\n   ext\n"
        "\nMW > 300\n   --> Result: active(Trn: 0/0 Val:0/0 Test:0/0) Leaf 1\nMW <= 300\n    --> "
        "\n    logP > 2.5\n       --> Result: active(Trn: 0/0 Val:0/0 Test:0/0) Leaf 2"
        "\n    logP <= 2.5\n        --> Result: inactive(Trn: 0/0 Val:0/0 Test:0/0) Leaf 3\n";
    EXPECT_EQ(m.getAsString(), m.CatModel::getAsString() + "\n" + expectedTail);
    // The HTML tree uses the gathered input names in order, and the categories.
    EXPECT_EQ(m.getTreeAsString(), m.getTree()->toHTML({"MW", "ext", "logP"}, {"inactive", "active"}));

    DTreeModel rules = rulesetModel(true);
    // setIDs fills in the Rule: numbers in the text.
    rules.setIDs();
    const std::string text = rules.getAsString();
    EXPECT_NE(text.find("Ruleset (Voting)\nx > 10 Result: b(Trn: 0/0 Val:0/0 Test:0/0) Rule: 1\n\n"
                        "y > 10 Result: c(Trn: 0/0 Val:0/0 Test:0/0) Rule: 2\n\n"
                        "x <= -10 Result: a(Trn: 0/0 Val:0/0 Test:0/0) Rule: 3\n\n"
                        " Result: d(Trn: 0/0 Val:0/0 Test:0/0) Rule: 4\n\n"),
              std::string::npos);
    EXPECT_EQ(text.substr(text.size() - 2), "\n\n");
    EXPECT_EQ(rules.getRulesetAsString(),
              "<p><h4>Ruleset (Voting)</h4></p><p>x &gt; 10 Result: b(Trn: 0/0 Val:0/0 Test:0/0) Rule: 1</p><p></p>"
              "<p>y &gt; 10 Result: c(Trn: 0/0 Val:0/0 Test:0/0) Rule: 2</p><p></p>"
              "<p>x &lt;= -10 Result: a(Trn: 0/0 Val:0/0 Test:0/0) Rule: 3</p><p></p>"
              "<p> Result: d(Trn: 0/0 Val:0/0 Test:0/0) Rule: 4</p><p></p>");
    DTreeModel plain = rulesetModel(false);
    // The non-voting heading is a plain <p>, not an <h4>.
    EXPECT_EQ(plain.getRulesetAsString().substr(0, 33), "<p>Ruleset (Without voting)</p><p");
    EXPECT_NE(plain.getAsString().find("Ruleset (Without voting)\n"), std::string::npos);
}

TEST(DTreeModel, HtmlDescription) {
    DTreeModel m = rulesetModel(false);
    m.setExternalDescriptors({"e1"});
    // The inputs are columns 1 and 2, x and y; e1 is column 0.
    m.setDescriptorOrder({1, 2});
    Matrix confusion(4, 4);
    confusion.fill(1.0);
    m.setTrainingConfusionMatrix(confusion);
    m.setValidationConfusionMatrix(confusion);
    const std::string html = m.getDescriptionHTML();
    const std::string head =
        "<p>Decision Tree technique: Decision Tree converted to ruleset</p>"
        "<p>Data was classified into 4 classes</p><ul><li>Y &lt;= 1, class a</li><li>1&lt; Y &lt;= 2, class b</li>"
        "<li>2&lt; Y &lt;= 3, class c</li><li>3&lt; Y, class d</li></ul><p></p>"
        "<p><h4>Confusion matrices</h4></p><p></p><p><h4>Training set</h4></p><table";
    EXPECT_EQ(html.substr(0, head.size()), head);
    const std::string tail = "<p><h4>External Descriptors</h4></p>e1<br><p><h4>Descriptors</h4></p>x<br>y<br><p></p>" +
                             m.getRulesetAsString();
    ASSERT_GT(html.size(), tail.size());
    EXPECT_EQ(html.substr(html.size() - tail.size()), tail);
    EXPECT_NE(html.find("<p></p><p><h4>Validation set</h4></p><table"), std::string::npos);
    // Without a test matrix there is no test section, and the HTML contains no newline.
    EXPECT_EQ(html.find("Test set"), std::string::npos);  // no test matrix
    EXPECT_EQ(html.find('\n'), std::string::npos);
    m.setTestConfusionMatrix(confusion);
    EXPECT_NE(m.getDescriptionHTML().find("<p><h4>Test set</h4></p><table"), std::string::npos);

    // Once classified, the classes are listed without ranges.
    m.setClassified(true);
    EXPECT_NE(m.getDescriptionHTML().find("<ul><li>class a</li><li>class b</li><li>class c</li><li>class d</li></ul>"),
              std::string::npos);
    DTreeModel voting = rulesetModel(true);
    EXPECT_EQ(voting.getDescriptionHTML().find("<p>Decision Tree technique: Decision Tree converted to ruleset with "
                                               "voting</p><p>Data was classified into 4"),
              0u);
    DTreeModel tree = treeModel();
    const std::string treeHtml = tree.getDescriptionHTML();
    EXPECT_EQ(treeHtml.find("<p>Data was classified into 2 classes</p>"), 0u);
    const std::string treeTail = "<p><h4>Decision Tree</h4></p>" + tree.getTreeAsString();
    EXPECT_EQ(treeHtml.substr(treeHtml.size() - treeTail.size()), treeTail);
    // Thresholds that cannot describe the ranges: the classes are listed.
    tree.setModelThresholds({});
    EXPECT_NE(tree.getDescriptionHTML().find("<ul><li>class inactive</li><li>class active</li></ul>"),
              std::string::npos);
}

namespace {

// A small voting ruleset without Hotelling data, for the byte layout.
DTreeModel smallRuleset() {
    DTreeModel m;
    m.setDescriptors({{"x", ""}, {"y", ""}});
    m.setModelCategories({"no", "yes"});
    m.setModelThresholds({0.5f});
    DTreeRule* first = rule(1, {0.2f, 0.8f}, {ruleCondition(0, 1.5f, true), ruleCondition()});
    first->setID(1);
    // The ID and counts fill the last 28 bytes of the rule's record.
    first->setTrainingCounts({7, 2});
    m.setRuleset({first, rule(0, {0.9f, 0.1f}, {ruleCondition()})}, true);
    m.setAccuracies({0.75f, 0.0f});
    m.setVotingRulesetProbabilities({{0.6f, 0.4f}, {0.3f, 0.7f}});
    m.setDescriptorOrder({1, 0});
    m.setHotellingsCoeff(2.5f);
    return m;
}

}  // namespace

TEST(DTreeModel, SectionLayout) {
    DTreeModel m = smallRuleset();
    // Each condition takes 9 bytes: index, threshold and a one-byte greater flag. Then come ID 1
    // and six counts: 7, 2 and four zeros.
    const std::string rule1 = le32(1) + le32(2) + leFloat(0.2f) + leFloat(0.8f) + le32(2) + le32(0) + leFloat(1.5f) +
                              "\x01" + le32(0) + leFloat(0) + std::string(1, '\0') + le32(1) + le32(7) + le32(2) +
                              le32(0) + le32(0) + le32(0) + le32(0);
    // The default rule's empty condition has flag 0, and its ID and counts are 28 zero bytes.
    const std::string rule2 = le32(0) + le32(2) + leFloat(0.9f) + leFloat(0.1f) + le32(1) + le32(0) + leFloat(0) +
                              std::string(1, '\0') + std::string(28, '\0');
    // The section starts with the ruleset and voting flags (1, 1) and the rule count. After the
    // rules come the accuracies, the voting row and column counts and rows, the descriptor order
    // (2: 1, 0) and the coefficient 2.5.
    const std::string section = "\x01\x01" + le32(2) + rule1 + rule2 + leFloat(0.75f) + leFloat(0) + le32(2) +
                                le32(2) + leFloat(0.6f) + leFloat(0.4f) + leFloat(0.3f) + leFloat(0.7f) + le32(2) +
                                le32(1) + le32(0) + leFloat(2.5f) + le32(0) + le32(0) + le32(0) + le32(0) + le32(1);
    EXPECT_EQ(sectionSize(m), static_cast<int>(section.size()));
    // 1 + 1 + 4 + rules + 4r + 8 + 4mk + 4 + 4d + 4 + 4 + Hotelling record
    EXPECT_EQ(section.size(), 1 + 1 + 4 + (40 + 8 + 18) + (40 + 8 + 9) + 8 + 8 + 16 + 4 + 8 + 4 + 4 + 16u);
    const std::string file = fileBytes(m);
    // The same section ends both the file and the stream.
    EXPECT_EQ(file.substr(file.size() - section.size()), section);
    const std::string stream = streamBytes(m);
    EXPECT_EQ(stream.substr(stream.size() - section.size()), section);

    // Tree mode: flag 0, then the node records.
    DTreeModel tree = treeModel();
    std::string records(tree.getTree()->getSize(), '\0');
    tree.getTree()->writeToStream(&records[0]);
    const std::string treeFile = fileBytes(tree);
    const std::string treeSection = treeFile.substr(treeFile.size() - sectionSize(tree));
    // In a tree section, the records follow the flag exactly as the root writes them, and then the
    // descriptor order 2: 0, 1.
    EXPECT_EQ(treeSection.substr(0, 1 + records.size()), std::string(1, '\0') + records);
    EXPECT_EQ(treeSection.substr(1 + records.size(), 12), le32(2) + le32(0) + le32(1));
}

TEST(DTreeModel, RoundTripsThroughFileAndStream) {
    std::vector<DTreeModel> models = {treeModel(), rulesetModel(true), rulesetModel(false), smallRuleset()};
    // A Hotelling record that only one point reaches, so whether it is read back affects the
    // predictions.
    replaceHotellings(models[0], onlyAt({400, 3}));
    for (DTreeModel& m : models) {
        // IDs are set before writing so that they take part in the comparison.
        m.setIDs();
        File f = fileWithBytes(fileBytes(m));
        DTreeModel fromFile(f.get());
        std::string stream = streamBytes(m);
        DTreeModel fromStream;
        EXPECT_EQ(fromStream.readFromStream(&stream[0], static_cast<int>(stream.size())),
                  static_cast<int>(stream.size()));
        for (DTreeModel* back : {&fromFile, &fromStream}) {
            EXPECT_EQ(*back, m);
            EXPECT_EQ(back->getModelCategories(), m.getModelCategories());
            for (const auto& x : kInputs) EXPECT_EQ((*back)(x), m(x));
            // Writing the read-back model gives the same bytes.
            EXPECT_EQ(fileBytes(*back), fileBytes(m));
        }
    }
}

TEST(DTreeModel, ReadsVersion4FilesWithShortRecords) {
    for (bool ruleset : {false, true}) {
        DTreeModel m = ruleset ? rulesetModel(true) : treeModel();
        m.setIDs();
        const std::string current = fileBytes(m);
        const std::size_t sectionStart = current.size() - sectionSize(m);
        std::string old = current.substr(0, sectionStart);
        // The version word at offset 4 is set to 4.
        old.replace(4, 4, le32(4));
        // Copy the section, leaving out the last 28 bytes (id and counts) of
        // every node or rule record.
        std::size_t at = sectionStart;
        auto keep = [&](std::size_t n) {
            old += current.substr(at, n);
            at += n;
        };
        // Keeps all but the last 28 bytes of a record (the ID and six counts) and skips those.
        auto record = [&](std::size_t size) {
            keep(size - 28);
            at += 28;
        };
        if (!ruleset) {
            keep(1);
            for (const DecisionTree* n = m.getTree(); n != nullptr; n = n->next())
                record(53 + 4 * n->getProbabilities().size());
        } else {
            keep(1 + 1 + 4);
            for (const DTreeRule* r : m.getRuleset())
                record(40 + 4 * r->getProbabilities().size() + 9 * r->getConditions().size());
        }
        old += current.substr(at);
        File f = fileWithBytes(old);
        DTreeModel back(f.get());
        EXPECT_EQ(back.getModelVersion(), 4);
        for (const auto& x : kInputs) EXPECT_EQ(back(x), m(x));
        if (ruleset) {
            // Version 4 records carry no ID, so every ID reads as 0.
            for (const DTreeRule* r : back.getRuleset()) EXPECT_EQ(r->getID(), 0);
        } else {
            for (const DecisionTree* n = back.getTree(); n != nullptr; n = n->next()) EXPECT_EQ(n->getID(), 0);
        }
    }
}

TEST(DTreeModel, ReadingReplacesWhatTheModelHeld) {
    DTreeModel source = rulesetModel(false);
    std::string stream = streamBytes(source);
    // A tree-mode model holding a tree, Hotelling data and rules from setRuleset
    // before: the reader releases all of them (the leak checker sees any left).
    DTreeModel reader = treeModel();
    // Rules added by setRuleset on a tree-mode model, on top of its tree and record.
    reader.setRuleset({rule(0, {1, 0}, {ruleCondition()})}, false);
    reader.readFromStream(&stream[0], static_cast<int>(stream.size()));
    EXPECT_EQ(reader, source);
    // Reading a ruleset section drops the tree.
    EXPECT_EQ(reader.getTree(), nullptr);

    // A damaged section leaves the section as it was.
    DTreeModel kept = rulesetModel(false);
    // The stream loses its last 10 bytes.
    std::string cut = stream.substr(0, stream.size() - 10);
    EXPECT_THROW(kept.readFromStream(&cut[0], static_cast<int>(cut.size())), std::logic_error);
    EXPECT_EQ(kept, rulesetModel(false));
}

TEST(DTreeModel, WriterRefusesWhatItsReaderCouldNotReadBack) {
    auto refused = [](DTreeModel m) {
        File f(std::tmpfile());
        EXPECT_THROW(m.writeToFile(f.get()), std::logic_error);
        // A refused file write leaves the position at 0, so nothing was written.
        EXPECT_EQ(std::ftell(f.get()), 0);
        // The stream writer, given a 4096-byte buffer, must throw as well.
        std::string buffer(4096, '\0');
        EXPECT_THROW(m.writeToStream(&buffer[0]), std::logic_error);
    };
    DTreeModel noTree;
    refused(noTree);
    DTreeModel fewAccuracies = rulesetModel(true);
    // One accuracy for four rules.
    fewAccuracies.setAccuracies({1.0f});
    refused(fewAccuracies);
    DTreeModel raggedRows = rulesetModel(true);
    // Voting rows of 2 and 1 floats.
    raggedRows.setVotingRulesetProbabilities({{1, 2}, {1}});
    refused(raggedRows);
}

TEST(DTreeModel, DamagedInputsAreRefused) {
    for (DTreeModel m : {treeModel(), rulesetModel(true)}) {
        // Every truncated prefix of the file must be refused by the FILE constructor.
        expectEveryFilePrefixRefused(fileBytes(m), [](std::FILE* f) { DTreeModel back(f); });
        const std::string stream = streamBytes(m);
        auto load = [](char* buffer, int length) {
            DTreeModel back;
            back.readFromStream(buffer, length);
        };
        expectEveryStreamPrefixRefused(stream, load);
        expectFlippedBytesHandled(stream, load);
    }
}

TEST(DTreeModel, HostileCountsAndDepthsAreBounded) {
    DTreeModel m = rulesetModel(true);
    std::string stream = streamBytes(m);
    const std::size_t sectionStart = stream.size() - sectionSize(m);
    auto refusedWith = [&](std::size_t offset, const std::string& bytes) {
        std::string damaged = stream;
        damaged.replace(offset, bytes.size(), bytes);
        DTreeModel back;
        EXPECT_THROW(back.readFromStream(&damaged[0], static_cast<int>(damaged.size())), std::logic_error);
    };
    // Offset 2, past the two flag bytes, holds the rule count.
    refusedWith(sectionStart + 2, le32(0x7FFFFFFF));  // rule count
    // The first rule's result is 0, followed by a maximal score count.
    refusedWith(sectionStart + 2 + 4, le32(0) + le32(0xFFFFFFFF));  // first rule's score count
    // Voting rows of no columns: the row count is still bounded by the data.
    std::size_t rulesEnd = sectionStart + 6;
    // The rules end after the flags, the count and every rule's getSize bytes.
    for (const DTreeRule* r : m.getRuleset()) rulesEnd += r->getSize();
    // 16 bytes later, past four accuracies, come the voting row and column counts: 0xFFFFFFFF
    // empty rows.
    refusedWith(rulesEnd + 16, le32(0xFFFFFFFF) + le32(0));

    // A tree section that is a very deep run of internal nodes.
    DTreeModel tree = treeModel();
    std::string base = streamBytes(tree);
    // Keeps only the bytes before the section, then appends the hostile one.
    base.resize(base.size() - sectionSize(tree));
    std::string hostile = base + std::string(1, '\0');
    // Each record is 1 + 4 + 4 + 4 + 4 + 36 = 53 bytes with no scores, so 200000 of them take 10.6
    // million bytes. The reader must throw logic_error.
    for (int i = 0; i < 200000; ++i) hostile += std::string(1, '\0') + le32(0) + le32(0) + leFloat(0) + le32(0) +
                                                 std::string(36, '\0');
    DTreeModel back;
    EXPECT_THROW(back.readFromStream(&hostile[0], static_cast<int>(hostile.size())), std::logic_error);
}
