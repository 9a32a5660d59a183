// The pages `qsm report` writes, rendered by a real browser: headless Chromium
// loads each page from a file:// URL (no server, no network), and the test
// reads the DOM after loading and every console message.
//
// Each page must load without a console message (the page has no script, so
// any message is a refused load, a policy violation or a parse problem), show
// every section (for the tree models their tree picture or rule table, for
// forests the first tree), and, for a model whose texts hold script, show that
// text literally and run nothing.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "model/CatModel.h"
#include "models/decision_tree/DTreeModel.h"
#include "support/SampleModels.h"

using namespace testing_support;

namespace {

const char* const kChromium = "/usr/bin/chromium";

// What a script in a model text would do if it ran: log a marker and mark the
// page. Neither may ever be seen.
const std::string kHostile =
    "<script>console.log('QSM-PWNED');document.documentElement.setAttribute('data-pwned','yes')</script>";

struct Case {
    std::string sample;  // class name of the sample model
    bool hostile;        // model texts hold script
    bool unvoted = false;  // a voting rule set made to take the first rule that holds
};

void PrintTo(const Case& c, std::ostream* out) {
    *out << c.sample << (c.unvoted ? " without voting" : "") << (c.hostile ? " with script in its texts" : "");
}

std::string caseName(const ::testing::TestParamInfo<Case>& info) {
    return info.param.sample + (info.param.unvoted ? "WithoutVoting" : "") +
           (info.param.hostile ? "WithScriptInItsTexts" : "");
}

std::vector<Case> cases() {
    std::vector<Case> all;
    for (const SampleModel& s : allSampleModels()) all.push_back({s.name, false});
    all.push_back({"DTreeModelVoting", false, true});
    // Models whose names and categories end up both in the page's own parts
    // (the tree pictures among them) and in the library's description.
    all.push_back({"PLSModel", true});
    all.push_back({"RandomForestClassificationModel", true});
    all.push_back({"DTreeModel", true});
    all.push_back({"DTreeModelVoting", true});
    return all;
}

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Lines of Chromium's log that report console messages.
std::vector<std::string> consoleLines(const std::string& log) {
    std::vector<std::string> lines;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);)
        if (has(line, ":CONSOLE")) lines.push_back(line);
    return lines;
}

class ReportBrowser : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override {
        char name[] = "/tmp/qsm_browserXXXXXX";
        dir = mkdtemp(name);
    }
    void TearDown() override { std::system(("rm -rf '" + dir + "'").c_str()); }

    int shell(const std::string& command) {
        const int status = std::system(command.c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::string dir;
};

TEST_P(ReportBrowser, PageLoadsCleanlyWithEverySection) {
    ASSERT_EQ(access(kChromium, X_OK), 0) << kChromium << " is needed (scripts/setup.sh installs it)";
    const Case c = GetParam();
    std::vector<SampleModel> all = allSampleModels();
    Model* model = nullptr;
    for (SampleModel& s : all)
        if (s.name == c.sample) model = s.model.get();
    ASSERT_NE(model, nullptr);
    auto* tree = dynamic_cast<DTreeModel*>(model);
    if (c.unvoted) tree->setRuleset(tree->getRuleset(), false);
    if (c.hostile) {
        model->setModelName(kHostile);
        model->setModelDescription(kHostile);
        auto descriptors = model->getDescriptors();
        descriptors[0].first = kHostile;
        model->setDescriptors(descriptors);
        if (auto* cat = dynamic_cast<CatModel*>(model)) {
            auto names = cat->getModelCategories();
            names[0] = kHostile;
            cat->setModelCategories(names);
        }
    }

    // The model file, rows to score (with an identifier column), the page.
    const std::string modelPath = dir + "/model.qsm";
    {
        std::FILE* f = std::fopen(modelPath.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        model->writeToFile(f);
        ASSERT_EQ(std::fclose(f), 0);
    }
    std::string csv = "id";
    for (std::size_t i = 0; i < model->getColumnCount(); ++i) {
        // Quoted: a hostile column name holds commas' neighbours, quotes and all.
        std::string name = model->getColumnName(i), quoted = "\"";
        for (char ch : name) quoted += ch == '"' ? std::string("\"\"") : std::string(1, ch);
        csv += "," + quoted + "\"";
    }
    csv += "\n";
    int row = 0;
    for (const auto& x : sampleInputs(*model)) {
        csv += "m" + std::to_string(++row);
        for (float v : x) csv += "," + std::to_string(v);
        csv += "\n";
    }
    std::ofstream(dir + "/rows.csv", std::ios::binary) << csv;
    // Forests draw their first tree.
    const Model_Method method = model->getModelMethod();
    const bool forest = method == METHOD_RANDOM_FOREST_REGRESSION || method == METHOD_RANDOM_FOREST_CLASSIFICATION;
    ASSERT_EQ(shell("'" QSM_CLI_PATH "' report '" + modelPath + "' -o '" + dir + "/page.html' --input '" + dir +
                    "/rows.csv'" + (forest ? " --forest-tree 1" : "") + " 2> '" + dir + "/qsm.txt'"),
              0)
        << slurp(dir + "/qsm.txt");

    // A fresh profile, no network services, a bounded run.
    const std::string command =
        std::string("timeout -k 5 120 ") + kChromium +
        " --headless --no-sandbox --disable-gpu --disable-quic --no-first-run --disable-background-networking"
        " --disable-component-update --disable-sync --user-data-dir='" +
        dir + "/profile' --enable-logging=stderr --v=0 --dump-dom 'file://" + dir + "/page.html' > '" + dir +
        "/dom.html' 2> '" + dir + "/chromium.txt'";
    ASSERT_EQ(shell(command), 0) << slurp(dir + "/chromium.txt");
    const std::string dom = slurp(dir + "/dom.html");
    const std::string log = slurp(dir + "/chromium.txt");

    for (const char* section : {"<header class=\"top\" id=\"model\">", "<section id=\"inputs\"",
                                "<section id=\"quality\">", "<section id=\"domain\">", "<section id=\"description\"",
                                "<section id=\"scored\""})
        EXPECT_TRUE(has(dom, section)) << section;
    EXPECT_TRUE(has(dom, "<iframe class=\"description\" sandbox=\"\""));
    EXPECT_TRUE(has(dom, "<svg class=\"chart\""));
    EXPECT_TRUE(has(dom, "<td class=\"name\">m1</td>"));
    // Trees are pictures, rule sets tables; both come before the inputs.
    const bool drawn = forest || method == METHOD_DTPLS || (tree != nullptr && !tree->isRuleset());
    EXPECT_EQ(has(dom, "<section id=\"tree\""), drawn || tree != nullptr);
    EXPECT_EQ(has(dom, "<svg class=\"tree\""), drawn);
    EXPECT_EQ(has(dom, "<g class=\"leaf\">"), drawn);
    EXPECT_EQ(has(dom, "<table class=\"rules\">"), tree != nullptr && tree->isRuleset());
    if (drawn || tree != nullptr) {
        EXPECT_LT(dom.find("<section id=\"tree\""), dom.find("<section id=\"inputs\""));
    }

    const std::vector<std::string> console = consoleLines(log);
    if (!c.hostile) {
        EXPECT_TRUE(console.empty()) << console.front();
        EXPECT_TRUE(has(dom, "<h1>" + model->getModelName() + "</h1>"));
        return;
    }
    // The script shows as text where the page names the model ...
    EXPECT_TRUE(has(dom,
                    "<h1>&lt;script&gt;console.log('QSM-PWNED');document.documentElement.setAttribute('data-pwned',"
                    "'yes')&lt;/script&gt;</h1>"));
    // ... and runs nowhere: not in the page, not in the description's frame.
    EXPECT_FALSE(has(dom, "data-pwned=\"yes\""));
    EXPECT_FALSE(has(dom, "<script"));
    // The picture or the rules name the hostile category or input as text.
    if (tree != nullptr) {
        const std::size_t begin = dom.find("<section id=\"tree\"");
        EXPECT_TRUE(has(dom.substr(begin, dom.find("<section id=\"inputs\"") - begin), "&lt;script&gt;"));
    }
    for (const std::string& line : console) {
        EXPECT_FALSE(has(line, "\"QSM-PWNED\"")) << line;
        // The sandbox refusing the description's script is the one message expected.
        EXPECT_TRUE(has(line, "Blocked script execution in 'about:srcdoc'")) << line;
    }
}

INSTANTIATE_TEST_SUITE_P(EveryClass, ReportBrowser, ::testing::ValuesIn(cases()), caseName);

}  // namespace
