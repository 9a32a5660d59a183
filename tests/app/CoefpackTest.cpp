// The command as users run it: the built executable, its messages and exit statuses.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "models/linear/PLSModel.h"
#include "support/TestFiles.h"

namespace {

// The expected output for every bad argument list; run() captures stdout and stderr together, so
// UsageErrors compares the whole captured text with this one line.
const std::string kUsage =
    "Usage: coefpack.exe -input SomeTextFile -output NewModel [-dest C:/users/me/models -defaulterror 2.0 -min 0.0 "
    "-max 10.0]\n";

// Each test gets a fresh temporary folder holding desc.txt (a header line plus three descriptors
// with coefficients 0.5, -0.01 and 0.02) and runs the built executable inside it.
class Coefpack : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the XXXXXX in place, so the template must be a writable array rather
        // than a string literal.
        char name[] = "/tmp/qsm_coefpackXXXXXX";
        dir = mkdtemp(name);
        // The header line's coefficient is not numeric and is expected to be skipped, leaving the
        // three descriptors that WritesModelNamedAfterOutput counts.
        std::ofstream(dir + "/desc.txt") << "name\tnote\tcoef\nlogP\tx\t0.5\nMW\t\t-0.01\nTPSA\t\t0.02\n";
    }
    // Removes the folder and everything the command wrote into it; the single quotes keep the path
    // as one shell word.
    void TearDown() override { std::system(("rm -rf '" + dir + "'").c_str()); }

    // Runs the command in the test folder; returns the exit status, fills `out`.
    int run(const std::string& args, std::string& out) {
        // The arguments are pasted in unquoted, so tests can pass shell-quoted values such as an
        // empty output name; both streams go to out.txt in the test folder.
        const std::string command = "cd '" + dir + "' && '" COEFPACK_PATH "' " + args + " > out.txt 2>&1";
        const int status = std::system(command.c_str());
        std::ifstream in(dir + "/out.txt");
        std::stringstream s;
        s << in.rdbuf();
        out = s.str();
        // A status that is not a normal exit, such as death by a signal, becomes -1, which matches
        // none of the expected codes.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    bool exists(const std::string& path) {
        struct stat st;
        return stat(path.c_str(), &st) == 0;
    }
    PLSModel load(const std::string& path) {
        testing_support::File f(std::fopen(path.c_str(), "rb"));
        // EXPECT is used rather than ASSERT because ASSERT cannot appear in a function that
        // returns a value.
        EXPECT_TRUE(f);
        return PLSModel(f.get());
    }

    std::string dir;
};

}  // namespace

TEST_F(Coefpack, UsageErrors) {
    // Each case lacks the input or the output, leaves a flag without a value, gives an empty
    // output name, takes -input as the output's value, or gives a number with no leading digits.
    const char* cases[] = {"", "-input desc.txt", "-output M", "-input desc.txt -output M -max",
                           "-input desc.txt -output ''", "-output -input desc.txt",
                           "-input desc.txt -output M -defaulterror abc", "-input desc.txt -output M -min x"};
    for (const char* args : cases) {
        std::string out;
        EXPECT_EQ(run(args, out), 1) << args;
        EXPECT_EQ(out, kUsage) << args;
    }
    // None of the failing runs may leave a model file behind.
    EXPECT_FALSE(exists(dir + "/M.qsm"));
}

TEST_F(Coefpack, WritesModelNamedAfterOutput) {
    std::string out;
    // The unknown -verbose flag produces no output, "2.5abc" keeps its leading number 2.5, and a
    // repeated -min keeps the last value, 7; -max is not given and comes out as 20.
    ASSERT_EQ(run("-verbose -input desc.txt -output M -defaulterror 2.5abc -min 5 -min 7", out), 0);
    EXPECT_EQ(out, "");
    PLSModel m = load(dir + "/M.qsm");
    EXPECT_EQ(m.getModelName(), "M");
    EXPECT_EQ(m.getModelHeader(), "M");
    EXPECT_EQ(m.getRange(), std::make_pair(7.0f, 20.0f));
    EXPECT_EQ(m.getModel99Uncertainty(), 2.5f);
    EXPECT_EQ(m.getDescriptors().size(), 3u);
    EXPECT_EQ(m.getModelVersion(), 9);
    // The weighted sum, with the default error as its uncertainty.
    const auto p = m({2.0f, 100.0f, 50.0f});
    // The sum is written in the order the model adds it, with a leading 0.0f term, so exact float
    // equality holds.
    EXPECT_EQ(p.first, ((0.5f * 2.0f + 0.0f) + -0.01f * 100.0f) + 0.02f * 50.0f);
    EXPECT_EQ(p.second, 2.5f);
}

TEST_F(Coefpack, DestinationFolder) {
    std::string out;
    mkdir((dir + "/x").c_str(), 0755);
    ASSERT_EQ(run("-input desc.txt -output M -dest x", out), 0);
    EXPECT_TRUE(exists(dir + "/x/M.qsm"));
    // A folder that cannot be written gives status 2 and a message with the full path it tried.
    EXPECT_EQ(run("-input desc.txt -output M -dest /nonexistent", out), 2);
    EXPECT_EQ(out, "Unable to create file /nonexistent/M.qsm\n");
}

TEST_F(Coefpack, NoUsableModelIsAFailure) {
    std::string out;
    EXPECT_EQ(run("-input missing.txt -output M", out), 2);
    // A missing file prints two lines: the reader's own open failure, then the command's summary.
    EXPECT_EQ(out, "Failed to open descriptor file\nNo descriptor read from missing.txt; no model file written\n");
    // The only line has a non-numeric coefficient, so zero descriptors are read, which is also
    // status 2.
    std::ofstream(dir + "/empty.txt") << "header\tonly\tcoef\n";
    EXPECT_EQ(run("-input empty.txt -output M", out), 2);
    EXPECT_EQ(out, "No descriptor read from empty.txt; no model file written\n");
    EXPECT_FALSE(exists(dir + "/M.qsm"));
}

TEST_F(Coefpack, SingleDescriptorStillWritesAModel) {
    std::ofstream(dir + "/one.txt") << "logP\t\t1.5\n";
    std::string out;
    ASSERT_EQ(run("-input one.txt -output One", out), 0);
    PLSModel m = load(dir + "/One.qsm");
    // One descriptor gives Hotelling data with zero components, yet the model still predicts: 1.5
    // * 2.0 = 3.0.
    EXPECT_EQ(m.getHotellingsData()->componentCount, 0u);
    EXPECT_EQ(m({2.0f}).first, 3.0f);
}
