// The qsm program as users run it, on a model of every class in both forms.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "app/qsm/CsvReader.h"
#include "model/CatModel.h"
#include "model/ContModel.h"
#include "model/Version.h"
#include "support/SampleModels.h"
#include "support/TestFiles.h"

using namespace testing_support;

namespace {

class QsmCli : public ::testing::Test {
protected:
    void SetUp() override {
        char name[] = "/tmp/qsm_cliXXXXXX";
        dir = mkdtemp(name);
    }
    void TearDown() override { std::system(("rm -rf '" + dir + "'").c_str()); }

    // Runs qsm with `args` in the test folder; the exit status, and what it
    // printed to standard output and standard error.
    int run(const std::string& args, std::string& out, std::string& err) {
        const std::string command =
            "cd '" + dir + "' && '" QSM_CLI_PATH "' " + args + " > out.txt 2> err.txt < /dev/null";
        const int status = std::system(command.c_str());
        out = slurp(dir + "/out.txt");
        err = slurp(dir + "/err.txt");
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::string slurp(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    void save(const std::string& name, const std::string& bytes) {
        std::ofstream(dir + "/" + name, std::ios::binary) << bytes;
    }
    bool exists(const std::string& name) { return std::ifstream(dir + "/" + name).good(); }

    std::string dir;
};

std::string number(double v) {
    char text[40];
    std::snprintf(text, sizeof text, "%.9g", v);
    return text;
}

// The CSV the library's own predictions give for `inputs`, rows named r1, r2, ...
std::string expectedCsv(const Model& m, const std::vector<std::vector<float>>& inputs) {
    std::string out = "name";
    if (dynamic_cast<const ContModel*>(&m)) {
        out += ",value,uncertainty\n";
    } else {
        out += ",category";
        for (const auto& c : dynamic_cast<const CatModel&>(m).getModelCategories()) out += "," + c;
        out += "\n";
    }
    for (std::size_t r = 0; r < inputs.size(); ++r) {
        out += "r" + std::to_string(r + 1);
        if (auto c = dynamic_cast<const ContModel*>(&m)) {
            const auto p = (*c)(inputs[r]);
            out += "," + number(p.first) + "," + number(p.second) + "\n";
        } else {
            const auto& k = dynamic_cast<const CatModel&>(m);
            const auto p = k(inputs[r]);
            out += "," + k.getModelCategories()[p.first];
            for (const auto& s : p.second) out += "," + number(s.second);
            out += "\n";
        }
    }
    return out;
}

}  // namespace

TEST_F(QsmCli, PredictReproducesTheLibraryForEveryClass) {
    for (SampleModel& s : allSampleModels()) {
        SCOPED_TRACE(s.name);
        Model& m = *s.model;
        save("m.qsm", bytesWrittenBy([&](std::FILE* f) { m.writeToFile(f); }));
        const auto inputs = sampleInputs(m);
        // Header: the identifier, then the inputs in reverse order, to match by name.
        std::string csv = "name";
        for (std::size_t c = m.getColumnCount(); c-- > 0;) csv += "," + m.getColumnName(c);
        csv += "\n";
        for (std::size_t r = 0; r < inputs.size(); ++r) {
            csv += "r" + std::to_string(r + 1);
            for (std::size_t c = m.getColumnCount(); c-- > 0;) csv += "," + number(inputs[r][c]);
            csv += "\n";
        }
        save("in.csv", csv);
        std::string out, err;
        ASSERT_EQ(run("predict m.qsm in.csv", out, err), 0) << err;
        EXPECT_EQ(out, expectedCsv(m, inputs));
        if (!s.hasStreamForm) continue;
        ASSERT_EQ(run("convert m.qsm m.stream --to stream", out, err), 0) << err;
        ASSERT_EQ(run("predict m.stream in.csv -o res.csv", out, err), 0) << err;
        EXPECT_EQ(slurp(dir + "/res.csv"), expectedCsv(m, inputs));
    }
}

TEST_F(QsmCli, InfoDescribeAndConvert) {
    std::vector<SampleModel> all = allSampleModels();
    Model& m = *all.front().model;
    save("m.qsm", bytesWrittenBy([&](std::FILE* f) { m.writeToFile(f); }));
    std::string out, err;
    ASSERT_EQ(run("info m.qsm --json", out, err), 0) << err;
    const nlohmann::json j = nlohmann::json::parse(out);
    EXPECT_EQ(j["name"], m.getModelName());
    EXPECT_EQ(j["inputs"].size(), m.getColumnCount());
    ASSERT_EQ(run("info m.qsm", out, err), 0);
    EXPECT_NE(out.find("Method:         PLS\n"), std::string::npos);
    ASSERT_EQ(run("describe m.qsm", out, err), 0);
    EXPECT_EQ(out, m.getAsString());
    ASSERT_EQ(run("describe m.qsm --html", out, err), 0);
    EXPECT_EQ(out, m.getDescriptionHTML() + "\n");
    ASSERT_EQ(run("convert m.qsm s.bin --to stream", out, err), 0);
    EXPECT_EQ(slurp(dir + "/s.bin").size(), static_cast<std::size_t>(m.getModelSize()));
    ASSERT_EQ(run("convert s.bin f.qsm --to file", out, err), 0);
    // Memory streams carry no model ID: everything else comes back.
    std::string withoutId = slurp(dir + "/m.qsm");
    withoutId.erase(8, m.getModelID().size());
    EXPECT_EQ(slurp(dir + "/f.qsm"), withoutId);
}

// The version comes from the build (project(qsm VERSION ...)); the tool and the
// library headers it was compiled with agree.
TEST_F(QsmCli, VersionFromTheBuild) {
    std::string out, err;
    ASSERT_EQ(run("--version", out, err), 0) << err;
    EXPECT_EQ(out, "qsm " QSM_VERSION_STRING "\n");
    std::vector<SampleModel> all = allSampleModels();
    save("m.qsm", bytesWrittenBy([&](std::FILE* f) { all.front().model->writeToFile(f); }));
    ASSERT_EQ(run("info m.qsm --json", out, err), 0) << err;
    EXPECT_EQ(nlohmann::json::parse(out)["version"], QSM_VERSION_STRING);
    EXPECT_EQ(std::to_string(QSM_VERSION_MAJOR) + "." + std::to_string(QSM_VERSION_MINOR) + "." +
                  std::to_string(QSM_VERSION_PATCH),
              QSM_VERSION_STRING);
}

TEST_F(QsmCli, ErrorsAreClearAndLeaveNoOutput) {
    std::vector<SampleModel> all = allSampleModels();
    Model& m = *all.front().model;
    save("m.qsm", bytesWrittenBy([&](std::FILE* f) { m.writeToFile(f); }));
    save("bad.csv", "name,ext,logP,MW,TPSA\nr1,1,2,3,4\nr2,1,x,3,4\n");
    std::string out, err;
    EXPECT_EQ(run("predict m.qsm bad.csv -o res.csv", out, err), 2);
    EXPECT_EQ(err, "qsm: line 3, column 'logP': 'x' is not a number\n");
    EXPECT_FALSE(exists("res.csv"));
    EXPECT_FALSE(exists("res.csv.part"));
    EXPECT_EQ(run("info missing.qsm", out, err), 2);
    EXPECT_EQ(err, "qsm: cannot open missing.qsm\n");
    save("cut.qsm", slurp(dir + "/m.qsm").substr(0, 40));
    EXPECT_EQ(run("describe cut.qsm", out, err), 2);
    EXPECT_EQ(err, "qsm: Truncated model file\n");
    EXPECT_NE(run("frobnicate m.qsm", out, err), 0);
}
