#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <string>

#include "app/qsm/QsmCommands.h"
#include "models/linear/PLSModel.h"
#include "support/TestFiles.h"

namespace {

PLSModel plsModel() {
    PLSModel m;
    m.setModelID("pls-1");
    m.setModelName("Solubility");
    m.setModelHeader("logS");
    m.setModelUnits(ContModelUnits::LOG_UM);
    m.setRange({-10.0f, 2.0f});
    m.setExternalDescriptors({"ext"});
    m.setDescriptors({{"logP", ""}, {"MW", ""}});
    m.setModelCoefficients({0.5f, -1.0f, 0.01f});
    m.setModelRawCoefficients({0.5f, -1.0f, 0.01f});
    m.setModel99Uncertainty(0.7f);
    return m;
}

std::string predict(const Model& model, const std::string& csv, bool byPosition = false) {
    std::istringstream in(csv);
    std::ostringstream out;
    PredictOptions options;
    options.byPosition = byPosition;
    predictCsv(model, in, out, options);
    return out.str();
}

std::string predictError(const Model& model, const std::string& csv) {
    try {
        predict(model, csv);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no error";
}

}  // namespace

TEST(QsmPredict, ContinuousByNameWithIdentifier) {
    PLSModel m = plsModel();
    // Columns in another order, an extra column ignored, the identifier carried.
    const std::string out = predict(m, "name,MW,extra,logP,ext\nA,200,x,1.5,2\nB,,x,0,0\n");
    const float a = m({2.0f, 1.5f, 200.0f}).first;
    char expected[200];
    std::snprintf(expected, sizeof expected, "name,value,uncertainty\nA,%.9g,0.699999988\nB,nan,0.699999988\n", a);
    EXPECT_EQ(out, expected);
}

TEST(QsmPredict, ByPositionAndWithoutIdentifier) {
    PLSModel m = plsModel();
    EXPECT_EQ(predict(m, "ext,logP,MW\n1,2,100\n"), "id,value,uncertainty\n1,-0.5,0.699999988\n");
    EXPECT_EQ(predict(m, "id,a,b,c\nr1,1,2,100\n", true), "id,value,uncertainty\nr1,-0.5,0.699999988\n");
}

TEST(QsmPredict, BadInputsNameRowAndColumn) {
    PLSModel m = plsModel();
    EXPECT_EQ(predictError(m, ""), "the input is empty: a header row is needed");
    EXPECT_EQ(predictError(m, "id,ext,logP\n"), "column 'MW' (model input 3) is missing from the header");
    EXPECT_EQ(predictError(m, "id,ext,logP,MW\na,1,2,3\nb,1,two,3\n"), "line 3, column 'logP': 'two' is not a number");
    EXPECT_EQ(predictError(m, "id,ext,logP,MW\na,1,2\n"), "line 2: 3 fields; the header has 4");
}

TEST(QsmModels, LoadsFilesAndStreamsAndConverts) {
    PLSModel m = plsModel();
    char dirName[] = "/tmp/qsm_cmdXXXXXX";
    const std::string dir = mkdtemp(dirName);
    const std::string file = dir + "/m.qsm", stream = dir + "/m.stream", back = dir + "/back.qsm";
    {
        std::FILE* f = std::fopen(file.c_str(), "wb");
        m.writeToFile(f);
        std::fclose(f);
    }
    convertModel(*loadAnyModel(file), stream, true);
    std::ifstream s(stream, std::ios::binary);
    const std::string streamBytes((std::istreambuf_iterator<char>(s)), std::istreambuf_iterator<char>());
    EXPECT_EQ(streamBytes.size(), static_cast<std::size_t>(m.getModelSize()));

    std::unique_ptr<Model> fromStream = loadAnyModel(stream);
    EXPECT_EQ(fromStream->getModelName(), "Solubility");
    convertModel(*fromStream, back, false);
    std::unique_ptr<Model> again = loadAnyModel(back);
    EXPECT_EQ(dynamic_cast<ContModel&>(*again)({1, 2, 3}), m({1, 2, 3}));

    std::ostringstream info;
    printInfo(*loadAnyModel(file), true, info);
    const nlohmann::json j = nlohmann::json::parse(info.str());
    EXPECT_EQ(j["id"], "pls-1");
    EXPECT_EQ(j["method"], "PLS");
    EXPECT_EQ(j["units"], "log(uM)");
    EXPECT_EQ(j["glowing"], false);
    EXPECT_EQ(j["inputs"], (std::vector<std::string>{"ext", "logP", "MW"}));
    EXPECT_EQ(j["range"]["low"], -10.0);

    EXPECT_THROW(loadAnyModel(dir + "/missing"), std::runtime_error);
    std::system(("rm -rf '" + dir + "'").c_str());
}
