// Batch scoring of the tree models: every row's result must be the single-row
// result, bit for bit, whatever the block's row count, stride and contents.

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <unistd.h>
#include <fstream>
#include <iostream>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>

#include "model/CatModel.h"
#include "model/ContModel.h"
#include "models/decision_tree/DTreeModel.h"
#include "models/random_forest/RandomForestClassificationModel.h"
#include "models/random_forest/RandomForestRegressionModel.h"
#include "models/random_forest/FlatForest.h"
#include "models/random_forest/RandomTrees.h"
#include "support/SampleModels.h"

using namespace testing_support;

namespace {

const float kNaN = std::numeric_limits<float>::quiet_NaN();

// Rows laid out with a stride wider than the row, padding filled with values
// that would change results if they were read.
struct Block {
    std::vector<float> data;
    RowBlock block;
    Block(const std::vector<std::vector<float>>& rows, std::size_t columns) {
        const std::size_t stride = columns + 3;
        data.assign(rows.size() * stride + 1, 1e30f);
        for (std::size_t r = 0; r < rows.size(); ++r)
            std::copy(rows[r].begin(), rows[r].end(), data.begin() + r * stride);
        block = RowBlock{data.data(), rows.size(), columns, stride};
    }
};

bool sameBits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The verdict must describe the test that chose the uncertainty.
// The verdict must describe the test that chose the uncertainty, and the
// statistic stand against the limits as the verdict says.
void expectVerdictMatches(const ContModel& model, float uncertainty, const DomainResult& domain) {
    const DomainVerdict verdict = domain.verdict;
    if (sameBits(uncertainty, ContModel::OUTSIDE_UNCERTAINTY)) {
        EXPECT_EQ(verdict, DomainVerdict::Outside);
        EXPECT_FALSE(domain.statistic < domain.limit99);
    } else if (verdict == DomainVerdict::Inside95) {
        EXPECT_TRUE(sameBits(uncertainty, model.getModel95Uncertainty()));
        EXPECT_LT(domain.statistic, domain.limit95);
    } else {
        EXPECT_TRUE(sameBits(uncertainty, model.getModel99Uncertainty())) << static_cast<int>(verdict);
        EXPECT_FALSE(domain.statistic < domain.limit95);
    }
}

// Returns how many rows got each verdict.
std::array<int, 4> expectContBatchMatches(const ContModel& model, const std::vector<std::vector<float>>& rows) {
    std::array<int, 4> verdicts{};
    const Block b(rows, model.getColumnCount());
    std::vector<float> values(rows.size() + 1, -7.0f), uncertainties(rows.size() + 1, -7.0f);
    std::vector<DomainResult> domain(rows.size() + 1);
    model.predictBatch(b.block, values.data(), uncertainties.data(), domain.data());
    for (std::size_t r = 0; r < rows.size(); ++r) {
        const std::pair<float, float> single = model(rows[r]);
        EXPECT_TRUE(sameBits(values[r], single.first)) << "row " << r << ": " << values[r] << " vs " << single.first;
        EXPECT_TRUE(sameBits(uncertainties[r], single.second))
            << "row " << r << ": " << uncertainties[r] << " vs " << single.second;
        expectVerdictMatches(model, uncertainties[r], domain[r]);
        verdicts[static_cast<int>(domain[r].verdict)]++;
    }
    // Nothing past the block is written.
    EXPECT_EQ(values[rows.size()], -7.0f);
    EXPECT_EQ(uncertainties[rows.size()], -7.0f);
    return verdicts;
}

void expectCatBatchMatches(const CatModel& model, const std::vector<std::vector<float>>& rows,
                           std::vector<DomainResult>* domainOut = nullptr) {
    const Block b(rows, model.getColumnCount());
    const std::size_t k = model.getModelCategories().size();
    std::vector<std::int32_t> chosen(rows.size() + 1, -7);
    std::vector<float> scores((rows.size() + 1) * k, -7.0f);
    std::vector<DomainResult> domain(rows.size());
    model.predictBatch(b.block, chosen.data(), scores.data(), domain.data());
    for (std::size_t r = 0; r < rows.size(); ++r) {
        const auto single = model(rows[r]);
        EXPECT_EQ(chosen[r], static_cast<std::int32_t>(single.first)) << "row " << r;
        ASSERT_EQ(single.second.size(), k);
        for (std::size_t c = 0; c < k; ++c)
            EXPECT_TRUE(sameBits(scores[r * k + c], single.second[c].second)) << "row " << r << " category " << c;
    }
    EXPECT_EQ(chosen[rows.size()], -7);
    for (std::size_t c = 0; c < k; ++c) EXPECT_EQ(scores[rows.size() * k + c], -7.0f);
    if (domainOut != nullptr) *domainOut = domain;
}

// Hotelling data on the first three columns (identity loadings, unit
// variances, means 0.5) with limits that the grid inputs of RandomTrees.h fall
// on both sides of: some rows inside 95%, some only inside 99%, some outside.
HOTI* gridHotellings(unsigned columns) {
    HOTI* record = createHOTI(columns);
    record->sampleCount = 100;
    record->componentCount = std::min(3u, columns);
    for (unsigned i = 0; i < columns; ++i) {
        record->eigenvalues[i] = 1.0;
        record->means[i] = 0.5;
        record->loadings[i * columns + i] = 1.0;
    }
    return record;
}

std::vector<std::vector<float>> awkwardRows(std::mt19937& rng, unsigned columns, unsigned count) {
    std::vector<std::vector<float>> rows = randomInputs(rng, columns, count);
    // Far outside the domain, and infinities.
    for (std::size_t r = 0; r < rows.size(); r += 7) rows[r][r % columns] = 1e6f;
    for (std::size_t r = 3; r < rows.size(); r += 11) rows[r][0] = -std::numeric_limits<float>::infinity();
    return rows;
}

const unsigned kRowCounts[] = {0, 1, 15, 16, 17, 127, 128, 129, 300, 2100};

}  // namespace

// The sample models of every tree class, with their own inputs and rows of NaN.
TEST(ForestBatch, SampleModelsMatchTheSingleRowPath) {
    int checked = 0;
    for (const SampleModel& sample : allSampleModels()) {
        if (sample.name.find("RandomForest") != 0 && sample.name.find("DTreeModel") != 0) continue;
        std::vector<std::vector<float>> rows = sampleInputs(*sample.model);
        rows.push_back(std::vector<float>(sample.model->getColumnCount(), kNaN));
        std::vector<float> mixed = rows[1];
        mixed[0] = kNaN;
        rows.push_back(mixed);
        SCOPED_TRACE(sample.name);
        if (const auto* cont = dynamic_cast<const ContModel*>(sample.model.get()))
            expectContBatchMatches(*cont, rows);
        else
            expectCatBatchMatches(dynamic_cast<const CatModel&>(*sample.model), rows);
        ++checked;
    }
    EXPECT_EQ(checked, 4);
}

// Random forests (empty trees and internal nodes without a right child among
// them) on inputs that hit thresholds exactly, NaN, infinities and rows outside
// the domain, for row counts around the lane and block sizes.
TEST(ForestBatch, RandomForestsMatchTheSingleRowPath) {
    std::mt19937 rng(5);
    TreeShape shape;
    shape.columns = 6;
    shape.maxDepth = 8;
    shape.missingRightChance = 0.05;
    shape.labels = 4;
    std::vector<Classifiers::RegressionTree> regression;
    std::vector<Classifiers::ClassificationTree> classification;
    for (unsigned t = 0; t < 23; ++t) {
        regression.push_back(randomRegressionTree(rng, shape));
        classification.push_back(randomClassificationTree(rng, shape));
    }
    regression[4] = Classifiers::RegressionTree();
    std::vector<std::pair<std::string, std::string>> names;
    for (unsigned c = 0; c < shape.columns; ++c) names.emplace_back("d" + std::to_string(c), "");

    RandomForestRegressionModel forest;
    forest.setDescriptors(names);
    forest.setTreeEnsemble(regression);
    forest.setModel95Uncertainty(0.5f);
    forest.setModel99Uncertainty(0.75f);
    forest.setHotellings95Coeff(0.5f);
    forest.setHotellings99Coeff(1.0f);
    forest.setHotellingsData(gridHotellings(shape.columns));

    RandomForestClassificationModel voting;
    voting.setDescriptors(names);
    voting.setModelCategories({"a", "b", "c", "d"});
    voting.setTreeEnsemble(classification);

    std::array<int, 4> verdicts{};
    for (unsigned count : kRowCounts) {
        SCOPED_TRACE(count);
        const auto rows = awkwardRows(rng, shape.columns, count);
        const auto seen = expectContBatchMatches(forest, rows);
        for (int v = 0; v < 4; ++v) verdicts[v] += seen[v];
        expectCatBatchMatches(voting, rows);
    }
    // The rows fall in every region.
    EXPECT_GT(verdicts[static_cast<int>(DomainVerdict::Inside95)], 0);
    EXPECT_GT(verdicts[static_cast<int>(DomainVerdict::Inside99)], 0);
    EXPECT_GT(verdicts[static_cast<int>(DomainVerdict::Outside)], 0);
    // With no 99% coefficient the 99% uncertainty needs no second test.
    forest.setHotellings99Coeff(0.0f);
    expectContBatchMatches(forest, awkwardRows(rng, shape.columns, 40));
    // Without Hotelling data every row is outside.
    forest.setHotellings99Coeff(1.0f);
    HOTI* held = forest.getHotellingsData();  // the setter leaves it to its owner
    forest.setHotellingsData(nullptr);
    freeHOTI(held);
    expectContBatchMatches(forest, awkwardRows(rng, shape.columns, 40));
}

// A decision tree model in tree mode, with its one Hotelling test reported as
// the 95% region: outside it the scores are flattened.
TEST(ForestBatch, DecisionTreeMatchesTheSingleRowPathAndReportsItsTest) {
    auto samples = allSampleModels();
    for (SampleModel& sample : samples) {
        if (sample.name != "DTreeModel") continue;
        const auto& model = dynamic_cast<const DTreeModel&>(*sample.model);
        std::mt19937 rng(9);
        std::vector<std::vector<float>> rows;
        for (unsigned r = 0; r < 45; ++r) {
            std::vector<float> x(model.getColumnCount());
            // Values around the sample tree's thresholds (3.0, 2.5) and its
            // Hotelling data, exact hits and NaN among them.
            for (float& v : x) {
                const unsigned pick = rng() % 15;
                v = pick == 14 ? kNaN : static_cast<float>(pick) * 0.5f;
            }
            rows.push_back(x);
        }
        std::vector<DomainResult> domain;
        expectCatBatchMatches(model, rows, &domain);
        int outside = 0, inside = 0;
        for (std::size_t r = 0; r < rows.size(); ++r) {
            std::pair<DecisionTree*, bool> fired;
            model(rows[r], fired);
            EXPECT_EQ(domain[r].verdict, fired.second ? DomainVerdict::Inside95 : DomainVerdict::Outside);
            EXPECT_EQ(domain[r].statistic < domain[r].limit95, fired.second);
            EXPECT_TRUE(std::isnan(domain[r].limit99));
            (fired.second ? inside : outside)++;
        }
        EXPECT_GT(inside, 0);
        EXPECT_GT(outside, 0);
        return;
    }
    FAIL() << "no sample decision tree model";
}

// A block of the wrong width is refused before anything is written; a block
// too narrow for the trees' descriptor indices cannot be scored either.
TEST(ForestBatch, WrongColumnCountThrowsBeforeWriting) {
    for (const SampleModel& sample : allSampleModels()) {
        if (sample.name.find("RandomForest") != 0 && sample.name.find("DTreeModel") != 0) continue;
        SCOPED_TRACE(sample.name);
        const std::size_t columns = sample.model->getColumnCount();
        for (std::size_t wrong : {columns - 1, columns + 1}) {
            std::vector<float> data(4 * (columns + 1), 0.5f);
            const RowBlock block{data.data(), 4, wrong, columns + 1};
            std::vector<float> values(4, -7.0f), uncertainties(4, -7.0f), scores(4 * 8, -7.0f);
            std::vector<std::int32_t> chosen(4, -7);
            if (const auto* cont = dynamic_cast<const ContModel*>(sample.model.get()))
                EXPECT_THROW(cont->predictBatch(block, values.data(), uncertainties.data()), std::invalid_argument);
            else
                EXPECT_THROW(dynamic_cast<const CatModel&>(*sample.model).predictBatch(block, chosen.data(), scores.data()),
                             std::invalid_argument);
            for (float v : values) EXPECT_EQ(v, -7.0f);
            for (float v : scores) EXPECT_EQ(v, -7.0f);
            for (std::int32_t c : chosen) EXPECT_EQ(c, -7);
        }
    }
}

namespace {

// Peak resident memory since the last reset, in kB; -1 when the system does
// not let a process reset it.
long peakResidentKb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

bool resetPeakResident() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.flush();
    return static_cast<bool>(clear);
}

}  // namespace

// A block of one row needs vote counters for one row: with 20,000 labels,
// counters for a whole block of rows would take some 160 MB.
TEST(ForestBatch, ClassificationCountsVotesForTheRowsOfTheBlockOnly) {
    constexpr unsigned kLabels = 20000;
    std::vector<Classifiers::ClassificationTree> trees;
    std::vector<std::string> categories;
    for (unsigned c = 0; c < kLabels; ++c) {
        auto leaf = boost::make_shared<Classifiers::ClassificationNode>();
        leaf->label = std::to_string(c);
        trees.emplace_back(leaf);
        categories.push_back("c" + std::to_string(c));
    }
    RandomForestClassificationModel model;
    model.setDescriptors({{"d0", ""}});
    model.setModelCategories(categories);
    model.setTreeEnsemble(trees);
    const float x = 0.5f;
    std::int32_t chosen = -1;
    std::vector<float> scores(kLabels, -1.0f);
    if (!resetPeakResident() || peakResidentKb() < 0)
        GTEST_SKIP() << "this system does not let a process reset its peak resident memory";
    const long before = peakResidentKb();
    model.predictBatch(RowBlock{&x, 1, 1, 1}, &chosen, scores.data());
    const long grown = peakResidentKb() - before;
    EXPECT_LT(grown, 16 * 1024) << "kB";
    // Every tree votes once; the first label to lead keeps it.
    EXPECT_EQ(chosen, 0);
    EXPECT_EQ(scores[kLabels - 1], static_cast<float>(1.0 / kLabels));
}

// This test binary, run with routing forced by the environment: its exit
// status, its output in `output`.
int runForcedRouting(const std::string& way, const std::string& filter, std::string& output) {
    char self[4096];
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0) return -1;
    const std::string command = std::string(Classifiers::FlatForest::kRoutingVariable) + "=" + way + " '" +
                                std::string(self, static_cast<std::size_t>(length)) +
                                "' --gtest_brief=1 '--gtest_filter=" + filter + "' 2>&1";
    FILE* child = popen(command.c_str(), "r");
    if (child == nullptr) return -1;
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, child)) output.append(buffer, n);
    return pclose(child);
}

// The model batch tests again in child processes, routing forced each way this
// processor can run (the forced way is checked there too); a name that is no
// way of routing is refused there.
TEST(ForestBatch, EveryWayOfRoutingScoresAsTheSingleRowPath) {
    const std::string checkForced = "FlatForest.AutomaticRoutingTakesTheWayTheEnvironmentNames";
    for (Classifiers::FlatForest::Routing routing : Classifiers::FlatForest::kRoutings) {
        const std::string name = Classifiers::FlatForest::routingName(routing);
        if (!Classifiers::FlatForest::canRun(routing)) {
            std::cout << "[ SKIPPED  ] the " << name << " way: this processor cannot run it" << std::endl;
            continue;
        }
        SCOPED_TRACE(name);
        std::string output;
        EXPECT_EQ(runForcedRouting(name, "ForestBatch.*Match*:" + checkForced + ":-ForestBatch.EveryWay*", output), 0) << output;
        EXPECT_NE(output.find("PASSED"), std::string::npos) << output;
        EXPECT_EQ(output.find(" 0 tests"), std::string::npos) << output;
    }
    std::string output;
    EXPECT_EQ(runForcedRouting("sideways", checkForced, output), 0) << output;
}
