#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "models/linear/PLSModel.h"
#include "support/TestFiles.h"

using namespace testing_support;

TEST(ContModel, DefaultsAndUnitTexts) {
    PLSModel m;
    const std::string text = m.ContModel::getAsString();
    EXPECT_NE(text.find("\n\nModel Units: Other\nModel 95% Uncertainty: 0\nModel 99% Uncertainty: -1\n"),
              std::string::npos);
    EXPECT_NE(text.find("Training set RMSE: 0  Rsq: 0\nValidation set RMSE: 0  Rsq: 0\nTest set RMSE: 0  Rsq: 0\n"
                        "Model Range: low = 0, high = 0\n"),
              std::string::npos);
    const char* expected[] = {"Other", "uM", "log(uM)", "nM", "log(nM)", "pKi/pIC50", "Ratio", "log(Ratio)", "%", ""};
    for (int u = 0; u <= 9; ++u) {
        m.setModelUnits(static_cast<ContModelUnits::Model_Units>(u));
        EXPECT_EQ(m.getUnitsAsString(), expected[u]);
    }
    m.setModelUnits(static_cast<ContModelUnits::Model_Units>(-1));
    EXPECT_EQ(m.getUnitsAsString(), "");
}

TEST(ContModel, SectionFollowsBaseAndKeepsCoefficients) {
    PLSModel m;
    m.setModelUnits(ContModelUnits::PKI_PIC50);
    m.setRange({-20.0f, 20.0f});
    m.setModel95Uncertainty(0.3f);
    m.setModel99Uncertainty(0.6f);
    m.setTrainingSetStats({0.9f, 0.4f});
    const std::string bytes = bytesWrittenBy([&](std::FILE* f) { m.writeToFile(f); });
    // Base file section of a default model: 8 + "\n" + 4 + "New name\nHeader\n" + 2 x (4 + 9) + 4 x 4 + 1 + 24.
    const std::size_t base = 8 + 1 + 4 + 16 + 26 + 12 + 1 + 24;
    EXPECT_EQ(bytes.substr(base, 20), le32(5) + leFloat(0.3f) + leFloat(0.6f) + leFloat(-20.0f) + leFloat(20.0f));

    File f = fileWithBytes(bytes);
    PLSModel back(f.get());
    EXPECT_EQ(back.getModelUnits(), ContModelUnits::PKI_PIC50);
    EXPECT_EQ(back.getRange(), m.getRange());
    EXPECT_EQ(back.getModel95Uncertainty(), 0.3f);
    EXPECT_EQ(back.getModel99Uncertainty(), 0.6f);
    EXPECT_NE(back.getAsString().find("Training set RMSE: 0.4  Rsq: 0.9\n"), std::string::npos);
}

namespace {

// Reaches the protected uncertainty rules of the base class.
class RuleProbe : public PLSModel {
public:
    using ContModel::hotellingsUncertainties;
    using ContModel::hotellingsUncertainty;
};

}  // namespace

namespace {

// The uncertainty rule as the models applied it before one statistic served
// both levels: a T² test run per level.
template <class InsideTest>
float ruleOfInsideTests(const ContModel& m, InsideTest inside) {
    if (inside(m.getHotellings95Coeff())) return m.getModel95Uncertainty();
    if (m.getHotellings99Coeff() == 0.0f) return m.getModel99Uncertainty();
    return inside(m.getHotellings99Coeff()) ? m.getModel99Uncertainty() : ContModel::OUTSIDE_UNCERTAINTY;
}

}  // namespace

// The statistic form of the rule and the block form give the uncertainty the
// rule of the inside-tests gives. The verdict names only levels with a
// coefficient: a level whose coefficient is 0 has no limit and no row is
// inside it, whatever uncertainty the rule hands out.
TEST(ContModel, HotellingsRuleFromOneStatistic) {
    HOTI* record = createHOTI(2);
    record->sampleCount = 11;
    record->componentCount = 2;
    record->eigenvalues[0] = 4.0;
    record->eigenvalues[1] = 1.0;
    record->loadings[0] = 1.0;
    record->loadings[3] = 1.0;
    // Limits: 2 x F x 10 / 9, so 2 at F = 0.9 and 4 at F = 1.8. Rows of T² 0.25,
    // 2 (at the 95% limit), 3, 4 (at the 99% limit), 9, NaN and infinity.
    const std::vector<std::vector<float>> rows = {{1.0f, 0.0f}, {2.0f, 1.0f}, {2.0f, std::sqrt(2.0f)},
                                                  {2.0f, std::sqrt(3.0f)}, {0.0f, 3.0f}, {NAN, 0.0f},
                                                  {1e30f, 0.0f}};
    std::vector<float> block;
    for (const auto& r : rows) block.insert(block.end(), r.begin(), r.end());
    const RowBlock view{block.data(), rows.size(), 2, 2};

    using V = DomainVerdict;
    const V in95 = V::Inside95, in99 = V::Inside99, out = V::Outside, none = V::NotTested;
    struct Case {
        float coefficient95, coefficient99;
        V verdicts[7];  // of the rows above, against the record
    };
    const Case cases[] = {
        {0.9f, 1.8f, {in95, in99, in99, out, out, out, out}},
        // No 99% level: beyond the 95% limit is outside, though the rule gives
        // those rows the 99% uncertainty.
        {0.9f, 0.0f, {in95, out, out, out, out, out, out}},
        // No 95% level: the first row is inside the 99% region only.
        {0.0f, 1.8f, {in99, in99, in99, out, out, out, out}},
        // No level at all: nothing is tested.
        {0.0f, 0.0f, {none, none, none, none, none, none, none}},
    };
    for (const Case& c : cases) {
        RuleProbe m;
        m.setModel95Uncertainty(0.25f);
        m.setModel99Uncertainty(0.5f);
        m.setHotellings95Coeff(c.coefficient95);
        m.setHotellings99Coeff(c.coefficient99);
        for (const HOTI* h : {static_cast<const HOTI*>(record), static_cast<const HOTI*>(nullptr)}) {
            std::vector<float> uncertainties(rows.size());
            std::vector<DomainResult> domain(rows.size());
            m.hotellingsUncertainties(view, h, uncertainties.data(), domain.data());
            for (std::size_t r = 0; r < rows.size(); ++r) {
                SCOPED_TRACE(testing::Message() << "row " << r << ", coefficients " << c.coefficient95 << ", "
                                                << c.coefficient99 << (h ? "" : ", no record"));
                const float expected = ruleOfInsideTests(
                    m, [&](float coefficient) { return isInsideHotellings(coefficient, rows[r], h); });
                EXPECT_EQ(uncertainties[r], expected);
                // Without a record every tested level fails.
                const V verdict = h != nullptr || c.verdicts[r] == none ? c.verdicts[r] : out;
                EXPECT_EQ(domain[r].verdict, verdict);
                if (verdict == none) {
                    EXPECT_TRUE(std::isnan(domain[r].statistic) && std::isnan(domain[r].limit95) &&
                                std::isnan(domain[r].limit99));
                } else {
                    const float statistic = hotellingsStatistic(rows[r].data(), 2, h);
                    EXPECT_TRUE(domain[r].statistic == statistic ||
                                (std::isnan(statistic) && std::isnan(domain[r].statistic)));
                    const float limit95 = c.coefficient95 != 0.0f && h != nullptr ? 2.0f : NAN;
                    const float limit99 = c.coefficient99 != 0.0f && h != nullptr ? 4.0f : NAN;
                    EXPECT_TRUE(domain[r].limit95 == limit95 || (std::isnan(limit95) && std::isnan(domain[r].limit95)));
                    EXPECT_TRUE(domain[r].limit99 == limit99 || (std::isnan(limit99) && std::isnan(domain[r].limit99)));
                }
                DomainResult single;
                EXPECT_EQ(m.hotellingsUncertainty(hotellingsStatistic(rows[r].data(), 2, h), h, &single), expected);
                EXPECT_EQ(single.verdict, verdict);
            }
        }
    }
    freeHOTI(record);
}
