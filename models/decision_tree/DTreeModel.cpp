/*
 * Holds a categorical decision-tree model in one of two forms: a tree of DecisionTree nodes, or an
 * ordered list of DTreeRule records whose last rule is the default. It also holds a descriptor
 * order and a Hotelling record for an applicability test. A prediction gathers the caller's
 * columns through descriptorOrder and finds a leaf or a rule (the first match, or an
 * accuracy-weighted vote). It turns that result's per-category values into scores and flattens
 * them when the inputs fall outside the Hotelling limit. readSection and writeSection define this
 * class's section of files and streams.
 */
#include "models/decision_tree/DTreeModel.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <sstream>
#include <stdexcept>

#include "encoding/Reader.h"
#include "encoding/Writer.h"

using qsm::Reader;
using qsm::Writer;

namespace {

// Smallest rule record: a file record before version 5 with no scores and no
// conditions.
const std::size_t MIN_RULE_SIZE = 12;

// The single-precision value of 0.0001 that the flattened scores are built on.
const float FLATTENING = 0.0001f;

}  // namespace

// Only the method is set here; the tree and the rules stay empty until setTree, setRuleset or a
// read fills them.
DTreeModel::DTreeModel() { modelMethod = METHOD_DECISION_TREE; }

// ModelEntryPoints(file) reads the base sections. This body then reads the decision-tree section
// from where they stopped.
DTreeModel::DTreeModel(std::FILE* file) : ModelEntryPoints(file) {
    modelMethod = METHOD_DECISION_TREE;
    Reader in = Reader::fromFile(file);
    readSection(in);
}

// Deep copy: the tree is cloned, each rule is copied into its own allocation, and the Hotelling
// record is cloned, so no node, rule or record is shared with other.
DTreeModel::DTreeModel(const DTreeModel& other)
    : ModelEntryPoints(other),
      tree(other.tree ? other.tree->clone() : nullptr),
      rulesetMode(other.rulesetMode),
      votingScores(other.votingScores),
      voting(other.voting),
      accuracies(other.accuracies),
      descriptorOrder(other.descriptorOrder),
      hotellingsCoeff(other.hotellingsCoeff) {
    // Each rule is owned before the list grows, so a failed allocation leaks none.
    ruleset.reserve(other.ruleset.size());
    for (const auto& rule : other.ruleset) ruleset.push_back(std::make_unique<DTreeRule>(*rule));
    hotellingsData = cloneHOTI(other.hotellingsData);
}

// Copy first (the only step that can fail), swap, and let the copy release
// what this model held.
DTreeModel& DTreeModel::operator=(const DTreeModel& other) {
    if (this == &other) return *this;
    DTreeModel copy(other);
    swap(copy);
    return *this;
}

// Swaps the base part first through CatModel::swap, then the tree, the rules, and the voting,
// accuracy, descriptor-order and coefficient fields. It is noexcept so the commit after a
// successful stream read, and operator=, cannot fail halfway.
void DTreeModel::swap(DTreeModel& other) noexcept {
    using std::swap;
    CatModel::swap(other);
    swap(tree, other.tree);
    swap(rulesetMode, other.rulesetMode);
    swap(ruleset, other.ruleset);
    swap(votingScores, other.votingScores);
    swap(voting, other.voting);
    swap(accuracies, other.accuracies);
    swap(descriptorOrder, other.descriptorOrder);
    swap(hotellingsCoeff, other.hotellingsCoeff);
}

// Only the Hotelling record is freed by hand; the tree and the rules are released by their owning
// pointers.
DTreeModel::~DTreeModel() {
    freeHOTI(hotellingsData);
    hotellingsData = nullptr;
}

// Takes ownership of root, which must have no parent. A null root leaves the model with no tree,
// which requireTree and checkWritable later refuse. rulesetMode is not changed.
void DTreeModel::setTree(DecisionTree* root) {
    if (root != nullptr && root->getParent() != nullptr)
        throw std::invalid_argument("A model's tree must be a root node");
    // The tree held before stays with whoever else refers to it.
    tree.release();
    tree.reset(root);
}

// Non-owning pointers in ruleset order. They stay valid until the rules are replaced or the model
// is destroyed.
std::vector<DTreeRule*> DTreeModel::getRuleset() const {
    std::vector<DTreeRule*> rules;
    for (const auto& rule : ruleset) rules.push_back(rule.get());
    return rules;
}

// Every pointer is checked before anything changes, so a null or repeated rule leaves the model as
// it was. On success the model owns each rule and switches to ruleset mode, and its tree is kept.
// An empty list is accepted, and prediction then fails in defaultRule.
void DTreeModel::setRuleset(std::vector<DTreeRule*> rules, bool votingMode) {
    std::set<const DTreeRule*> seen;
    for (const DTreeRule* rule : rules) {
        if (rule == nullptr) throw std::invalid_argument("A ruleset cannot hold a null rule");
        if (!seen.insert(rule).second) throw std::invalid_argument("A ruleset cannot hold the same rule twice");
    }
    // The rules held before stay with whoever else refers to them (they may be
    // among the new ones).
    for (auto& rule : ruleset) rule.release();
    ruleset.clear();
    for (DTreeRule* rule : rules) ruleset.emplace_back(rule);
    voting = votingMode;
    rulesetMode = true;
}

// ---------------------------------------------------------------------------
// Section

// Section (files and streams alike; the Hotelling block in the same encoding):
//   ruleset flag (1 byte)
//   ruleset mode: voting flag (1 byte), rule count r, r rule records, r
//                 accuracies, voting rows m, voting columns k (length of row 0,
//                 0 when m = 0), m x k voting scores row by row
//   tree mode:    the node records in pre-order
//   descriptor order count d, d column indices (uint32), Hotelling coefficient,
//   Hotelling dimension n, Hotelling record.
// Rule and node records of files before version 5 carry no ids and counts.
// The section is read completely before anything held is replaced, so a
// damaged section leaves the model's section as it was.
void DTreeModel::readSection(Reader& in) {
    const bool withStatistics = !in.isFile() || modelVersion >= 5;
    const bool newRulesetMode = in.getFlag();
    bool newVoting = false;
    std::vector<std::unique_ptr<DTreeRule>> newRuleset;
    std::vector<float> newAccuracies;
    std::vector<std::vector<float>> newVotingScores;
    std::unique_ptr<DecisionTree> newTree;
    if (newRulesetMode) {
        newVoting = in.getFlag();
        // checkCount bounds r by the bytes each rule takes at least, before the reserve, so a
        // damaged count cannot ask for a huge list.
        const std::size_t r = in.checkCount(in.getUInt32(), MIN_RULE_SIZE);
        newRuleset.reserve(r);
        for (std::size_t i = 0; i < r; ++i)
            newRuleset.push_back(std::make_unique<DTreeRule>(DTreeRule::readRecord(in, withStatistics)));
        // One accuracy is stored per rule, the default rule included, although vote uses only the
        // first r - 1.
        in.appendFloats(newAccuracies, r);
        const std::uint32_t m = in.getUInt32();
        const std::uint32_t k = in.getUInt32();
        // Rows of no columns take no bytes; counting one byte each still keeps
        // the number of rows within what the data could describe.
        const std::size_t rows = in.checkCount(m, k == 0 ? 1 : static_cast<std::size_t>(k) * sizeof(float));
        newVotingScores.resize(rows);
        for (std::vector<float>& row : newVotingScores) in.appendFloats(row, k);
    } else {
        // newTree stays null in ruleset mode, and newRuleset stays empty in tree mode, so a read
        // never leaves both forms held.
        newTree = DecisionTree::readTree(in, withStatistics);
    }
    // Each index takes four bytes, so d is bounded the same way.
    const std::size_t d = in.checkCount(in.getUInt32(), sizeof(std::uint32_t));
    std::vector<unsigned> newOrder(d);
    for (unsigned& column : newOrder) column = in.getUInt32();
    const float newCoefficient = in.getFloat();
    // This is read last, so no later read can fail and leave the raw record unowned.
    HOTI* record = readHOTIWithDimension(in);

    // The commit uses moves and plain assignments, so the held section is replaced as a whole. The
    // previous Hotelling record is freed just before the new one is taken.
    tree = std::move(newTree);
    rulesetMode = newRulesetMode;
    ruleset = std::move(newRuleset);
    votingScores = std::move(newVotingScores);
    voting = newVoting;
    accuracies = std::move(newAccuracies);
    descriptorOrder = std::move(newOrder);
    hotellingsCoeff = newCoefficient;
    freeHOTI(hotellingsData);
    hotellingsData = record;
}

// Mirrors readSection. Tree mode with no tree writes no node records. writeToStream and
// writeToFile refuse such a model through checkWritable first, but getModelSize counts it as it
// is.
void DTreeModel::writeSection(Writer& out) const {
    out.putFlag(rulesetMode);
    if (rulesetMode) {
        out.putFlag(voting);
        out.putUInt32(static_cast<std::uint32_t>(ruleset.size()));
        for (const auto& rule : ruleset) rule->writeRecord(out);
        out.putFloats(accuracies.data(), accuracies.size());
        out.putUInt32(static_cast<std::uint32_t>(votingScores.size()));
        // The column count comes from row 0 only, which is why checkWritable requires every row to
        // have the same length.
        out.putUInt32(votingScores.empty() ? 0 : static_cast<std::uint32_t>(votingScores.front().size()));
        for (const std::vector<float>& row : votingScores) out.putFloats(row.data(), row.size());
    } else if (tree) {
        tree->writeRecords(out);
    }
    out.putUInt32(static_cast<std::uint32_t>(descriptorOrder.size()));
    for (unsigned column : descriptorOrder) out.putUInt32(column);
    out.putFloat(hotellingsCoeff);
    writeHOTIWithDimension(hotellingsData, out);
}

// The reader takes the number of accuracies from the rule count and every row
// length from the first row, and needs a tree in tree mode: a model that
// disagrees would be written out of step with its reader, so it is refused
// before anything is written.
void DTreeModel::checkWritable() const {
    std::ostringstream problem;
    if (!rulesetMode) {
        if (!tree) problem << "no tree";
    } else if (accuracies.size() != ruleset.size()) {
        problem << accuracies.size() << " accuracies for " << ruleset.size() << " rules";
    } else {
        // Row 0 sets the length and the first row that differs is reported. For example, rows of
        // 3, 3 and 2 values give "voting score row 2 has 2 values, row 0 has 3".
        for (std::size_t i = 1; i < votingScores.size(); ++i)
            if (votingScores[i].size() != votingScores.front().size()) {
                problem << "voting score row " << i << " has " << votingScores[i].size() << " values, row 0 has "
                        << votingScores.front().size();
                break;
            }
    }
    if (!problem.str().empty()) throw std::logic_error("Cannot write decision tree model: " + problem.str());
}

// Compares this section's fields only, not the base fields or the Hotelling record. In tree mode
// the rules are not compared, and in ruleset mode the tree is not. Two tree-mode models without a
// tree are equal.
bool DTreeModel::operator==(const DTreeModel& other) const {
    if (rulesetMode != other.isRuleset() || voting != other.isVoting() || hotellingsCoeff != other.hotellingsCoeff ||
        descriptorOrder != other.descriptorOrder || accuracies != other.accuracies ||
        votingScores != other.votingScores)
        return false;
    if (!rulesetMode) {
        if (!tree || !other.tree) return !tree && !other.tree;
        return *tree == *other.tree;
    }
    if (ruleset.size() != other.ruleset.size()) return false;
    for (std::size_t i = 0; i < ruleset.size(); ++i)
        if (*ruleset[i] != *other.ruleset[i]) return false;
    return true;
}

// ---------------------------------------------------------------------------
// Prediction

std::vector<float> DTreeModel::gather(const std::vector<float>& a, const std::vector<float>& b) const {
    // descriptorOrder indexes a followed by b. With a of 2 values and b of 3, index 3 reads b[1]
    // and index 5 throws out_of_range. The result holds one value per entry of descriptorOrder, in
    // that order.
    checkInputLength(a.size() + b.size(), getColumnCount());
    std::vector<float> inputs(descriptorOrder.size());
    for (std::size_t k = 0; k < descriptorOrder.size(); ++k) {
        const std::size_t i = descriptorOrder[k];
        if (i < a.size())
            inputs[k] = a[i];
        else if (i - a.size() < b.size())
            inputs[k] = b[i - a.size()];
        else
            throw std::out_of_range("Decision tree model input " + std::to_string(k) + " refers to column " +
                                    std::to_string(i) + " of " + std::to_string(a.size() + b.size()));
    }
    return inputs;
}

// The batch form of gather over one row of columns floats. inputs is resized in place so it can be
// reused across rows.
void DTreeModel::gatherRow(const float* row, std::size_t columns, std::vector<float>& inputs) const {
    inputs.resize(descriptorOrder.size());
    for (std::size_t k = 0; k < descriptorOrder.size(); ++k) {
        const std::size_t i = descriptorOrder[k];
        if (i >= columns)
            throw std::out_of_range("Decision tree model input " + std::to_string(k) + " refers to column " +
                                    std::to_string(i) + " of " + std::to_string(columns));
        inputs[k] = row[i];
    }
}

std::vector<float> DTreeModel::filterDescs(const std::vector<float>& descs) const { return gather({}, descs); }

// Rejects a category that is not a valid index into categories; what names its source in the
// message.
void DTreeModel::checkCategory(unsigned category, const char* what) const {
    const std::size_t n = categories.size();
    if (category >= n)
        throw std::out_of_range(std::string("Decision tree model: ") + what + " predicts category " +
                                std::to_string(category) + " of " + std::to_string(n));
}

// Pairs categories[j] with row[j]. Values past the category count are ignored, and a row with too
// few values throws.
DTreeModel::Scores DTreeModel::scoresFrom(const std::vector<float>& row, const char* what) const {
    if (row.size() < categories.size())
        throw std::out_of_range(std::string("Decision tree model: ") + what + " has " + std::to_string(row.size()) +
                                " scores for " + std::to_string(categories.size()) + " categories");
    Scores scores;
    scores.reserve(categories.size());
    for (std::size_t j = 0; j < categories.size(); ++j) scores.emplace_back(categories[j], row[j]);
    return scores;
}

const DecisionTree& DTreeModel::requireTree() const {
    if (!tree) throw std::logic_error("Decision tree model has no tree");
    return *tree;
}

// The default rule is the last one, so an empty ruleset has none.
const DTreeRule& DTreeModel::defaultRule() const {
    if (ruleset.empty()) throw std::logic_error("Decision tree model has no rules");
    return *ruleset.back();
}

// Appends to scores rather than replacing them, so callers pass empty scores.
void DTreeModel::applyDefault(unsigned& category, Scores& scores) const {
    const DTreeRule& rule = defaultRule();
    checkCategory(rule.getResult(), "the default rule");
    category = rule.getResult();
    const Scores defaults = scoresFrom(rule.getProbabilities(), "the default rule");
    scores.insert(scores.end(), defaults.begin(), defaults.end());
}

// The last rule is the default rule and is never tested.
unsigned DTreeModel::vote(const std::vector<float>& inputs, const DTreeRule*& firstMatch) const {
    // Each matching rule adds its accuracy to its category's total, and the strictly largest total
    // wins, with ties going to the lower category. For example, rules for categories 1, 2 and 1
    // with accuracies 0.6, 0.7 and 0.3, all matching, give totals 0.9 and 0.7, so category 1 wins
    // and firstMatch is the first rule.
    const std::size_t n = categories.size();
    const std::size_t tested = ruleset.empty() ? 0 : ruleset.size() - 1;
    if (accuracies.size() < tested)
        throw std::out_of_range("Decision tree model has " + std::to_string(accuracies.size()) + " accuracies for " +
                                std::to_string(tested) + " voting rules");
    std::vector<float> totals(n, 0.0f);
    firstMatch = nullptr;
    for (std::size_t i = 0; i < tested; ++i) {
        const DTreeRule& rule = *ruleset[i];
        if (!rule.test(inputs)) continue;
        checkCategory(rule.getResult(), "a voting rule");
        totals[rule.getResult()] = totals[rule.getResult()] + accuracies[i];
        if (firstMatch == nullptr) firstMatch = &rule;
    }
    // No tested rule matched, so the default rule's category is returned; the caller checks it
    // against categories.
    if (firstMatch == nullptr) return defaultRule().getResult();
    // Totals start at zero and only a total above best counts, so if every matching rule has zero
    // accuracy the result is category 0.
    unsigned predicted = 0;
    float best = 0.0f;
    for (std::size_t c = 0; c < n; ++c)
        if (totals[c] > best) {
            best = totals[c];
            predicted = static_cast<unsigned>(c);
        }
    return predicted;
}

// Runs the Hotelling test on the inputs as given, without the scaling that applyDomain may apply.
bool DTreeModel::insideHotellings(const std::vector<float>& inputs) const {
    return isInsideHotellings(hotellingsCoeff, inputs, hotellingsData);
}

// values holds the external descriptors first, then descriptors in order. Only the named ones are
// scaled, by 100 or 10, and then truncated, so logP 3.27 becomes 32 and -3.27 becomes -32.
// Positions past the end of values are skipped.
void DTreeModel::scaleDescriptors(std::vector<float>& values) const {
    const std::size_t x = externalDescriptors.size();
    for (std::size_t i = 0; i < descriptors.size() && x + i < values.size(); ++i) {
        const std::string& name = descriptors[i].first;
        double factor;
        if (name == "Vx" || name == "MW" || name == "Flex")
            factor = 100.0;
        else if (name == "logP")
            factor = 10.0;
        else
            continue;
        // Truncation toward zero without an integer conversion, which would be
        // undefined for NaN or values beyond the integer range.
        values[x + i] = static_cast<float>(std::trunc(values[x + i] * factor));
    }
}

// Gives the category and scores of a leaf, both checked against categories.
DTreeModel::Result DTreeModel::leafResult(const DecisionTree& leaf) const {
    checkCategory(leaf.getResult(), "a leaf");
    return {leaf.getResult(), scoresFrom(leaf.getProbabilities(), "a leaf")};
}

// Without voting, the first matching rule before the last wins, or else the default rule.
// defaultRule() is called first so an empty ruleset throws before the loop. With voting, the voted
// category selects its row of votingScores, which must exist.
DTreeModel::Result DTreeModel::rulesetResult(const std::vector<float>& inputs) const {
    Result result{0, {}};
    if (!voting) {
        defaultRule();
        bool matched = false;
        for (std::size_t i = 0; i + 1 < ruleset.size() && !matched; ++i) {
            const DTreeRule& rule = *ruleset[i];
            if (!rule.test(inputs)) continue;
            checkCategory(rule.getResult(), "a rule");
            result.first = rule.getResult();
            result.second = scoresFrom(rule.getProbabilities(), "a rule");
            matched = true;
        }
        if (!matched) applyDefault(result.first, result.second);
    } else {
        const DTreeRule* firstMatch = nullptr;
        result.first = vote(inputs, firstMatch);
        checkCategory(result.first, "the vote");
        if (result.first >= votingScores.size())
            throw std::out_of_range("Decision tree model has no voting scores for category " +
                                    std::to_string(result.first));
        result.second = scoresFrom(votingScores[result.first], "a voting score row");
    }
    return result;
}

// Outside the Hotelling region the scores are flattened around 1/n, the
// predicted category keeping a small lead. A single category needs no test.
void DTreeModel::applyDomain(const std::vector<float>& inputs, Result& result, DomainResult* domain) const {
    const std::size_t n = categories.size();
    // domain is reset first, so with a single category it keeps its default contents.
    if (domain != nullptr) *domain = DomainResult{};
    if (n <= 1) return;
    // The test is statistic < limit, as isInsideHotellings makes it.
    float statistic;
    // A model whose name holds this marker is tested on a scaled copy of the inputs. The inputs
    // themselves, and so the scores, are left unscaled.
    if (modelName.find("__QUORVANE__") != std::string::npos) {
        std::vector<float> tested = inputs;
        scaleDescriptors(tested);
        statistic = hotellingsStatistic(tested.data(), tested.size(), hotellingsData);
    } else {
        statistic = hotellingsStatistic(inputs.data(), inputs.size(), hotellingsData);
    }
    const float limit = hotellingsLimit(hotellingsCoeff, hotellingsData);
    const bool inside = statistic < limit;
    if (domain != nullptr) {
        domain->statistic = statistic;
        domain->limit95 = limit;
        domain->verdict = inside ? DomainVerdict::Inside95 : DomainVerdict::Outside;
    }
    if (inside) return;
    // For n = 4, p = 0.25 and e = 0.0001/3. The predicted category gets 0.2501 and each other
    // category gets 0.25 - 0.0000333, so the four still sum to 1 up to rounding.
    const float p = 1.0f / static_cast<float>(n);
    const float e = FLATTENING / static_cast<float>(n - 1);
    for (std::size_t j = 0; j < n; ++j) result.second[j].second = j == result.first ? p + FLATTENING : p - e;
}

// Runs the tree or ruleset prediction, then the domain flattening, and reports no domain result.
DTreeModel::Result DTreeModel::runModel(const std::vector<float>& inputs) const {
    Result result = rulesetMode ? rulesetResult(inputs) : leafResult(*requireTree().findLeaf(inputs));
    applyDomain(inputs, result, nullptr);
    return result;
}

// For each row r it writes chosen[r] and scores[r*k] to scores[r*k+k-1], plus domain[r] when
// domain is given. Row r starts r * stride floats into block.data.
void DTreeModel::predictBatch(const RowBlock& block, std::int32_t* chosen, float* scores,
                              DomainResult* domain) const {
    checkBlock(block);
    const std::size_t k = categories.size();
    // Rows descend the tree kLanes at a time, so that their node loads overlap.
    constexpr std::size_t kLanes = 8;
    // Each lane's vector is reused across groups, so gatherRow keeps its capacity.
    std::vector<float> inputs[kLanes];
    for (std::size_t first = 0; first < block.rows; first += kLanes) {
        // The last group may be short: 19 rows give groups of 8, 8 and 3.
        const std::size_t lanes = std::min(kLanes, block.rows - first);
        for (std::size_t l = 0; l < lanes; ++l) gatherRow(block.data + (first + l) * block.stride, block.columns, inputs[l]);
        // Unused in ruleset mode, where rows go through rulesetResult instead.
        const DecisionTree* leaf[kLanes] = {};
        if (!rulesetMode) {
            const DecisionTree& root = requireTree();
            for (std::size_t l = 0; l < lanes; ++l) leaf[l] = &root;
            bool moving = true;
            // Each pass moves every lane that is still inside the tree one level down. The loop
            // ends after a pass in which no lane moved.
            while (moving) {
                moving = false;
                for (std::size_t l = 0; l < lanes; ++l) {
                    // A node testing past the inputs waits for its row's turn
                    // below, so that rows fail in order as one by one.
                    if (leaf[l]->isLeaf() || leaf[l]->getDescriptorIndex() >= inputs[l].size()) continue;
                    leaf[l] = leaf[l]->test(inputs[l]);
                    moving = true;
                }
            }
        }
        for (std::size_t l = 0; l < lanes; ++l) {
            const std::size_t r = first + l;
            // findLeaf continues each lane from the node where it stopped, so a node that tests
            // past the inputs is met here, in row order.
            Result result = rulesetMode ? rulesetResult(inputs[l]) : leafResult(*leaf[l]->findLeaf(inputs[l]));
            applyDomain(inputs[l], result, domain != nullptr ? domain + r : nullptr);
            chosen[r] = static_cast<std::int32_t>(result.first);
            // Scores the result does not supply are written as NaN rather than left unwritten.
            for (std::size_t c = 0; c < k; ++c)
                scores[r * k + c] = c < result.second.size() ? result.second[c].second
                                                             : std::numeric_limits<float>::quiet_NaN();
        }
    }
}

// Picks a result the same way as rulesetResult, but also reports which rule fired and the
// Hotelling verdict, and leaves the scores unflattened. fired starts as the default rule, or null
// for an empty ruleset. A vote reports its first matching rule and all-zero scores. Tree mode
// returns category 0 with no scores.
DTreeModel::Result DTreeModel::runModel(const std::vector<float>& inputs, std::pair<DTreeRule*, bool>& fired) const {
    fired = {ruleset.empty() ? nullptr : ruleset.back().get(), true};
    Result result{0, {}};
    if (rulesetMode && !voting) {
        defaultRule();
        bool matched = false;
        for (std::size_t i = 0; i + 1 < ruleset.size() && !matched; ++i) {
            DTreeRule& rule = *ruleset[i];
            if (!rule.test(inputs)) continue;
            checkCategory(rule.getResult(), "a rule");
            result.first = rule.getResult();
            result.second = scoresFrom(rule.getProbabilities(), "a rule");
            fired.first = &rule;
            matched = true;
        }
        if (!matched) applyDefault(result.first, result.second);
    } else if (rulesetMode) {
        const DTreeRule* firstMatch = nullptr;
        const unsigned predicted = vote(inputs, firstMatch);
        if (firstMatch == nullptr) {
            applyDefault(result.first, result.second);
        } else {
            // The rule belongs to this model's ruleset; the cast only restores the non-const
            // pointer type that fired holds.
            fired.first = const_cast<DTreeRule*>(firstMatch);
            result.first = predicted;
            for (const std::string& category : categories) result.second.emplace_back(category, 0.0f);
        }
    }
    fired.second = insideHotellings(inputs);
    return result;
}

// The tree-mode counterpart, reporting the leaf reached and the Hotelling verdict, with the scores
// unflattened. In ruleset mode it returns category 0, no scores and a null node.
DTreeModel::Result DTreeModel::runModel(const std::vector<float>& inputs,
                                        std::pair<DecisionTree*, bool>& fired) const {
    fired = {nullptr, true};
    Result result{0, {}};
    if (!rulesetMode) {
        const DecisionTree* leaf = requireTree().findLeaf(inputs);
        checkCategory(leaf->getResult(), "a leaf");
        result.first = leaf->getResult();
        result.second = scoresFrom(leaf->getProbabilities(), "a leaf");
        fired.first = const_cast<DecisionTree*>(leaf);
    }
    fired.second = insideHotellings(inputs);
    return result;
}

DTreeModel::Result DTreeModel::operator()(const std::vector<float>& descs) const {
    return runModel(gather({}, descs));
}

DTreeModel::Result DTreeModel::operator()(const std::vector<float>& a, const std::vector<float>& b) const {
    return runModel(gather(a, b));
}

// These overloads only gather the columns, then pick a runModel by the type of fired.
DTreeModel::Result DTreeModel::operator()(const std::vector<float>& a, std::vector<float> b,
                                          std::pair<DTreeRule*, bool>& fired) const {
    return runModel(gather(a, b), fired);
}

DTreeModel::Result DTreeModel::operator()(const std::vector<float>& descs, std::pair<DTreeRule*, bool>& fired) const {
    return runModel(gather({}, descs), fired);
}

DTreeModel::Result DTreeModel::operator()(const std::vector<float>& a, std::vector<float> b,
                                          std::pair<DecisionTree*, bool>& fired) const {
    return runModel(gather(a, b), fired);
}

DTreeModel::Result DTreeModel::operator()(const std::vector<float>& descs,
                                          std::pair<DecisionTree*, bool>& fired) const {
    return runModel(gather({}, descs), fired);
}

DTreeModel::Result DTreeModel::runGlowing(const std::vector<float>& descs,
                                          const std::vector<std::vector<float>>& atomWeights,
                                          std::vector<float>& atomContributions) const {
    const Result result = (*this)(descs);
    checkAtomWeights(atomWeights, descs.size());
    const float whole = expectedCategory(result.second);
    atomContributions.clear();
    std::vector<float> perturbed(atomWeights.size());
    for (std::size_t a = 0; a < atomWeights.front().size(); ++a) {
        for (std::size_t k = 0; k < atomWeights.size(); ++k) perturbed[k] = descs[k] - atomWeights[k][a];
        atomContributions.push_back(whole - expectedCategory((*this)(perturbed).second));
    }
    return result;
}

// Rules are numbered 1 to r in order. In tree mode only leaves are numbered, from 1 up in the
// order next() visits them, and other nodes keep their IDs.
void DTreeModel::setIDs() {
    if (rulesetMode) {
        for (std::size_t i = 0; i < ruleset.size(); ++i) ruleset[i]->setID(static_cast<int>(i + 1));
        return;
    }
    int next = 1;
    for (DecisionTree* node = tree.get(); node != nullptr; node = node->next())
        if (node->isLeaf()) node->setID(next++);
}

// ---------------------------------------------------------------------------
// Text

std::vector<std::string> DTreeModel::inputNames() const {
    // Gives one name per input position. An index below the external count names an external
    // descriptor, the next indices name descriptors, and any other index is shown as [k], with k
    // the input position.
    const std::size_t x = externalDescriptors.size();
    std::vector<std::string> names;
    names.reserve(descriptorOrder.size());
    for (std::size_t k = 0; k < descriptorOrder.size(); ++k) {
        const std::size_t i = descriptorOrder[k];
        if (i < x)
            names.push_back(externalDescriptors[i]);
        else if (i - x < descriptors.size())
            names.push_back(descriptors[i - x].first);
        else
            names.push_back("[" + std::to_string(k) + "]");
    }
    return names;
}

// Empty when there is no tree, whatever the mode.
std::string DTreeModel::getTreeAsString() const {
    return tree ? tree->toHTML(inputNames(), categories) : std::string();
}

// A heading chosen by the voting flag, then each rule as an HTML paragraph using the input names.
// An empty ruleset gives only the heading.
std::string DTreeModel::getRulesetAsString() const {
    const std::vector<std::string> names = inputNames();
    std::string s = voting ? "<p><h4>Ruleset (Voting)</h4></p>" : "<p>Ruleset (Without voting)</p>";
    for (const auto& rule : ruleset) s += "<p>" + rule->toHTML(names, categories) + "</p><p></p>";
    return s;
}

// The plain-text counterpart of getDescriptionHTML: the base text, the Hotelling coefficient and
// the descriptor names, then the tree or the rules.
std::string DTreeModel::getAsString() {
    std::ostringstream s;
    s << CatModel::getAsString() << std::endl;
    s << "Hotellings Coefficient: " << hotellingsCoeff << std::endl;
    s << "Descriptors used: (" << descriptors.size() + externalDescriptors.size() << ")" << std::endl;
    for (const auto& descriptor : descriptors) s << "   " << descriptor.first << std::endl;
    for (const std::string& name : externalDescriptors) s << "   " << name << std::endl;
    const std::vector<std::string> names = inputNames();
    if (!rulesetMode) {
        if (tree) s << tree->toString(names, categories);
        s << std::endl;
    } else {
        s << (voting ? "Ruleset (Voting)" : "Ruleset (Without voting)") << std::endl;
        for (const auto& rule : ruleset) s << rule->toString(names, categories) << std::endl << std::endl;
    }
    return s.str();
}

// The technique line appears only in ruleset mode. The tree or ruleset follows the category and
// descriptor lists.
const std::string DTreeModel::getDescriptionHTML() const {
    std::ostringstream s;
    if (rulesetMode)
        s << "<p>Decision Tree technique: "
          << (voting ? "Decision Tree converted to ruleset with voting" : "Decision Tree converted to ruleset")
          << "</p>";
    writeCategoriesHTML(s);
    if (!externalDescriptors.empty()) {
        s << "<p><h4>External Descriptors</h4></p>";
        for (const std::string& name : externalDescriptors) s << name << "<br>";
    }
    s << "<p><h4>Descriptors</h4></p>";
    for (const auto& descriptor : descriptors) s << descriptor.first << "<br>";
    s << "<p></p>";
    if (rulesetMode)
        s << getRulesetAsString();
    else
        s << "<p><h4>Decision Tree</h4></p>" << getTreeAsString();
    return s.str();
}
