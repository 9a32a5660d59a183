#include <gtest/gtest.h>

#include <string>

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
