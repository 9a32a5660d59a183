// The qsm program as users run it, on a model of every class in both forms.

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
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
    // Runs a bash command line in the test folder; its exit status.
    int shell(const std::string& command) {
        // The command finds the program as $0.
        const std::string line =
            "cd '" + dir + "' && bash -c '" + command + "' '" QSM_CLI_PATH "' > out.txt 2> err.txt < /dev/null";
        const int status = std::system(line.c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // The names in the test folder, apart from the captured outputs.
    std::set<std::string> names() {
        std::set<std::string> all;
        DIR* d = opendir(dir.c_str());
        while (dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            if (name != "." && name != ".." && name != "out.txt" && name != "err.txt") all.insert(name);
        }
        closedir(d);
        return all;
    }
    mode_t modeOf(const std::string& name) {
        struct stat st;
        return lstat((dir + "/" + name).c_str(), &st) == 0 ? st.st_mode : 0;
    }
    void savePls(std::string& csv, std::string& expected);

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

// The same text, or with `close`, the same fields with numbers within 1e-5
// relative of each other.
void expectSameCsv(const std::string& got, const std::string& expected, bool close) {
    if (!close) {
        EXPECT_EQ(got, expected);
        return;
    }
    std::istringstream a(got), b(expected);
    CsvReader ra(a), rb(b);
    std::vector<std::string> fa, fb;
    while (rb.next(fb)) {
        ASSERT_TRUE(ra.next(fa));
        ASSERT_EQ(fa.size(), fb.size());
        for (std::size_t i = 0; i < fa.size(); ++i) {
            if (fa[i] == fb[i]) continue;
            char* end = nullptr;
            const double x = std::strtod(fa[i].c_str(), &end), y = std::strtod(fb[i].c_str(), nullptr);
            EXPECT_NEAR(x, y, 1e-5 * std::max(1.0, std::fabs(y))) << fa[i] << " vs " << fb[i];
        }
    }
    EXPECT_FALSE(ra.next(fa));
}

}  // namespace

void QsmCli::savePls(std::string& csv, std::string& expected) {
    std::vector<SampleModel> all = allSampleModels();
    Model& m = *all.front().model;
    save("m.qsm", bytesWrittenBy([&](std::FILE* f) { m.writeToFile(f); }));
    const auto inputs = sampleInputs(m);
    csv = "name";
    for (std::size_t c = 0; c < m.getColumnCount(); ++c) csv += "," + m.getColumnName(c);
    csv += "\n";
    for (std::size_t r = 0; r < inputs.size(); ++r) {
        csv += "r" + std::to_string(r + 1);
        for (float v : inputs[r]) csv += "," + number(v);
        csv += "\n";
    }
    expected = expectedCsv(m, inputs);
}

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
        // The Gaussian process models score blocks with matrix products, which
        // may differ from the single-row path in the last digits.
        const bool close = m.getModelMethod() == METHOD_GAUSSIAN_PROCESS ||
                           m.getModelMethod() == METHOD_GAUSSIAN_PROCESS_CAT;
        ASSERT_EQ(run("predict m.qsm in.csv", out, err), 0) << err;
        expectSameCsv(out, expectedCsv(m, inputs), close);
        if (!s.hasStreamForm) continue;
        ASSERT_EQ(run("convert m.qsm m.stream --to stream", out, err), 0) << err;
        ASSERT_EQ(run("predict m.stream in.csv -o res.csv", out, err), 0) << err;
        expectSameCsv(slurp(dir + "/res.csv"), expectedCsv(m, inputs), close);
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

TEST_F(QsmCli, OutputReplacementKeepsLinksModesAndSpecialFiles) {
    std::string csv, expected, out, err;
    savePls(csv, expected);
    save("in.csv", csv);
    save("bad.csv", csv + "r9,1,2,x,4\n");

    // A link stays a link; its target gets the results, also when it does not
    // exist yet.
    save("real.csv", "old");
    ASSERT_EQ(shell("ln -s real.csv link.csv && ln -s sub/new.csv dangling.csv && mkdir sub"), 0);
    ASSERT_EQ(run("predict m.qsm in.csv -o link.csv", out, err), 0) << err;
    EXPECT_TRUE(S_ISLNK(modeOf("link.csv")));
    EXPECT_EQ(slurp(dir + "/real.csv"), expected);
    ASSERT_EQ(run("predict m.qsm in.csv -o dangling.csv", out, err), 0) << err;
    EXPECT_TRUE(S_ISLNK(modeOf("dangling.csv")));
    EXPECT_EQ(slurp(dir + "/sub/new.csv"), expected);

    // A private file stays private, for predict and convert alike; a new file
    // gets the usual mode.
    save("private.csv", "old");
    save("private.qsm", "old");
    chmod((dir + "/private.csv").c_str(), 0600);
    chmod((dir + "/private.qsm").c_str(), 0640);
    ASSERT_EQ(run("predict m.qsm in.csv -o private.csv", out, err), 0) << err;
    EXPECT_EQ(modeOf("private.csv") & 07777, 0600u);
    EXPECT_EQ(slurp(dir + "/private.csv"), expected);
    ASSERT_EQ(run("convert m.qsm private.qsm --to file", out, err), 0) << err;
    EXPECT_EQ(modeOf("private.qsm") & 07777, 0640u);
    EXPECT_EQ(slurp(dir + "/private.qsm"), slurp(dir + "/m.qsm"));
    ASSERT_EQ(shell("umask 022 && \"$0\" predict m.qsm in.csv -o fresh.csv"), 0);
    EXPECT_EQ(modeOf("fresh.csv") & 07777, 0644u);

    // A FIFO is written in place, not replaced by a regular file.
    ASSERT_EQ(shell("mkfifo pipe && { cat pipe > got.csv & } && \"$0\" predict m.qsm in.csv -o pipe && wait"), 0)
        << slurp(dir + "/err.txt");
    EXPECT_TRUE(S_ISFIFO(modeOf("pipe")));
    EXPECT_EQ(slurp(dir + "/got.csv"), expected);

    // A link planted where a predictable temporary name would be is not
    // followed.
    save("victim.txt", "keep");
    ASSERT_EQ(shell("ln -s victim.txt res.csv.part"), 0);
    ASSERT_EQ(run("predict m.qsm in.csv -o res.csv", out, err), 0) << err;
    EXPECT_EQ(slurp(dir + "/victim.txt"), "keep");
    EXPECT_EQ(slurp(dir + "/res.csv"), expected);

    // A failure leaves the old output as it was and no temporary behind.
    const std::set<std::string> before = names();
    EXPECT_EQ(run("predict m.qsm bad.csv -o private.csv --threads 2", out, err), 2);
    EXPECT_EQ(run("predict m.qsm bad.csv -o link.csv", out, err), 2);
    EXPECT_EQ(run("predict m.qsm bad.csv -o new.csv.gz", out, err), 2);
    EXPECT_EQ(names(), before);
    EXPECT_EQ(slurp(dir + "/private.csv"), expected);
    EXPECT_EQ(slurp(dir + "/real.csv"), expected);
}

TEST_F(QsmCli, ConvertRefusesStreamsNothingCanRead) {
    for (SampleModel& s : allSampleModels()) {
        if (s.hasStreamForm) continue;
        SCOPED_TRACE(s.name);
        save("m.qsm", bytesWrittenBy([&](std::FILE* f) { s.model->writeToFile(f); }));
        std::string out, err;
        EXPECT_EQ(run("convert m.qsm m.stream --to stream", out, err), 2);
        EXPECT_NE(err.find("have no memory stream form"), std::string::npos) << err;
        EXPECT_FALSE(exists("m.stream"));
        EXPECT_EQ(names(), (std::set<std::string>{"m.qsm"}));
        std::system(("rm -f '" + dir + "/m.qsm'").c_str());
    }
}

TEST_F(QsmCli, ModelsComeThroughPipes) {
    std::string csv, expected, out, err;
    savePls(csv, expected);
    save("in.csv", csv);
    ASSERT_EQ(run("info m.qsm", out, err), 0) << err;
    const std::string info = out;
    ASSERT_EQ(shell("cat m.qsm | \"$0\" info /dev/stdin"), 0) << slurp(dir + "/err.txt");
    EXPECT_EQ(slurp(dir + "/out.txt"), info);
    ASSERT_EQ(shell("\"$0\" predict <(cat m.qsm) in.csv"), 0) << slurp(dir + "/err.txt");
    EXPECT_EQ(slurp(dir + "/out.txt"), expected);
    ASSERT_EQ(run("convert m.qsm m.stream --to stream", out, err), 0) << err;
    ASSERT_EQ(shell("cat m.stream | \"$0\" info /dev/stdin"), 0) << slurp(dir + "/err.txt");
    EXPECT_NE(slurp(dir + "/out.txt").find("Method:         PLS"), std::string::npos);
}

TEST_F(QsmCli, GzipInputAndOutput) {
    std::string csv, expected, out, err;
    savePls(csv, expected);
    // Rows enough for several read blocks and compressed blocks.
    std::string rows = csv.substr(csv.find('\n') + 1);
    std::string big = csv.substr(0, csv.find('\n') + 1);
    for (int i = 0; i < 3000; ++i) big += rows;
    save("in.csv", big);
    ASSERT_EQ(run("predict m.qsm in.csv", out, err), 0) << err;
    const std::string plain = out;
    ASSERT_EQ(shell("gzip -c in.csv > in.csv.gz && gzip -c in.csv > packed.bin"), 0);
    ASSERT_EQ(run("predict m.qsm in.csv.gz", out, err), 0) << err;
    EXPECT_EQ(out, plain);
    ASSERT_EQ(run("predict m.qsm packed.bin", out, err), 0) << err;  // by its magic bytes
    EXPECT_EQ(out, plain);
    ASSERT_EQ(shell("\"$0\" predict m.qsm - < in.csv.gz"), 0) << slurp(dir + "/err.txt");
    EXPECT_EQ(slurp(dir + "/out.txt"), plain);
    ASSERT_EQ(run("predict m.qsm in.csv -o res.csv.gz --threads 2", out, err), 0) << err;
    ASSERT_EQ(shell("gzip -dc res.csv.gz > back.csv"), 0);
    EXPECT_EQ(slurp(dir + "/back.csv"), plain);

    // Damaged input: a clear error with the byte offset, status 2, no output.
    const std::string packed = slurp(dir + "/in.csv.gz");
    save("cut.csv.gz", packed.substr(0, packed.size() / 2));
    EXPECT_EQ(run("predict m.qsm cut.csv.gz -o res2.csv", out, err), 2);
    EXPECT_EQ(err, "qsm: the gzip input is truncated: it ends at byte " + std::to_string(packed.size() / 2) +
                       " inside a compressed member\n");
    std::string corrupt = packed;
    for (std::size_t i = packed.size() / 3; i < packed.size() / 3 + 64; ++i) corrupt[i] = 'x';
    save("bad.csv.gz", corrupt);
    // Garbage in the middle may decode to rows before zlib notices: the damage
    // is what is reported.
    EXPECT_EQ(run("predict m.qsm bad.csv.gz -o res2.csv --threads 2", out, err), 2);
    EXPECT_EQ(err.rfind("qsm: the gzip input is ", 0), 0u) << err;
    EXPECT_NE(err.find(" at byte "), std::string::npos) << err;
    corrupt = packed;
    corrupt[packed.size() - 8] ^= 1;  // the checksum
    save("bad.csv.gz", corrupt);
    EXPECT_EQ(run("predict m.qsm bad.csv.gz -o res2.csv", out, err), 2);
    EXPECT_EQ(err, "qsm: the gzip input is damaged at byte " + std::to_string(packed.size() - 4) +
                       ": incorrect data check\n");
    EXPECT_FALSE(exists("res2.csv"));
}

TEST_F(QsmCli, ThreadCountsGiveTheSameBytes) {
    std::vector<SampleModel> all = allSampleModels();
    Model& m = *all[9].model;  // a regression forest
    ASSERT_EQ(m.getModelMethod(), METHOD_RANDOM_FOREST_REGRESSION);
    save("m.qsm", bytesWrittenBy([&](std::FILE* f) { m.writeToFile(f); }));
    std::string csv = "name";
    for (std::size_t c = 0; c < m.getColumnCount(); ++c) csv += "," + m.getColumnName(c);
    csv += "\n";
    for (int r = 0; r < 5000; ++r) {  // not a multiple of the block size
        csv += "r" + std::to_string(r);
        for (std::size_t c = 0; c < m.getColumnCount(); ++c) csv += "," + number(((r * 37 + c * 11) % 200) / 10.0 - 5);
        csv += "\n";
    }
    save("in.csv", csv);
    std::string out, err, first;
    for (const char* threads : {"1", "2", "8"}) {
        ASSERT_EQ(run(std::string("predict m.qsm in.csv --threads ") + threads, out, err), 0) << err;
        if (first.empty())
            first = out;
        else
            EXPECT_EQ(out, first) << threads;
    }
    EXPECT_EQ(std::count(first.begin(), first.end(), '\n'), 5001);
}

TEST_F(QsmCli, UsageErrorsExitWithStatusOne) {
    std::string out, err;
    for (const char* args : {"", "predict", "predict m.qsm", "frobnicate m.qsm", "info m.qsm --bogus",
                             "predict m.qsm in.csv --threads 0", "predict m.qsm in.csv --threads x",
                             "predict m.qsm in.csv --delimiter ab", "convert a b --to elsewhere"}) {
        EXPECT_EQ(run(args, out, err), 1) << args;
        EXPECT_FALSE(err.empty()) << args;
    }
    EXPECT_EQ(run("--help", out, err), 0);
    EXPECT_NE(out.find("predict"), std::string::npos);
    EXPECT_EQ(run("predict --help", out, err), 0);
    EXPECT_NE(out.find("--threads"), std::string::npos);
}
