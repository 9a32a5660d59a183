// The qsm program as users run it, on a model of every class in both forms.

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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
    // Runs a bash command line in the test folder as a user who is not root,
    // so that the system refuses what it refuses an ordinary user: as nobody
    // when the tests run as root, else as the user running them. Its exit
    // status; what it printed goes to out.txt and err.txt.
    int shellAsUser(const std::string& command) {
        const pid_t child = fork();
        if (child == 0) {
            const int out = open((dir + "/out.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int err = open((dir + "/err.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0 || chdir(dir.c_str()) != 0) _exit(126);
            if (geteuid() == 0) {
                const passwd* nobody = getpwnam("nobody");
                if (nobody == nullptr || setgroups(0, nullptr) != 0 || setgid(nobody->pw_gid) != 0 ||
                    setuid(nobody->pw_uid) != 0)
                    _exit(126);
            }
            execl("/bin/bash", "bash", "-c", command.c_str(), QSM_CLI_PATH, static_cast<char*>(nullptr));
            _exit(127);
        }
        int status = 0;
        waitpid(child, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // Hands a file of the test folder to the user shellAsUser() runs as.
    void giveToUser(const std::string& name) {
        if (geteuid() != 0) return;
        const passwd* nobody = getpwnam("nobody");
        ASSERT_NE(nobody, nullptr);
        ASSERT_EQ(chown((dir + "/" + name).c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    }
    ino_t inodeOf(const std::string& name) {
        struct stat st;
        return stat((dir + "/" + name).c_str(), &st) == 0 ? st.st_ino : 0;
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
    EXPECT_EQ(err, "qsm: missing.qsm: Unable to open file: No such file or directory\n");
    save("cut.qsm", slurp(dir + "/m.qsm").substr(0, 40));
    EXPECT_EQ(run("describe cut.qsm", out, err), 2);
    EXPECT_EQ(err, "qsm: cut.qsm: Truncated model file\n");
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

// A path naming a descriptor the shell opened is written through it: output
// appended to stays appended, for every command that writes a file.
TEST_F(QsmCli, DescriptorPathsAreWrittenInPlace) {
    std::string csv, expected, out, err;
    savePls(csv, expected);
    save("in.csv", csv);
    ASSERT_EQ(run("report m.qsm", out, err), 0) << err;
    const std::string page = out;
    ASSERT_EQ(run("convert m.qsm m.stream --to stream", out, err), 0) << err;
    const std::string stream = slurp(dir + "/m.stream");
    const struct {
        const char* command;  // OUT stands for the output path
        std::string bytes;
    } commands[] = {{"predict m.qsm in.csv -o OUT", expected},
                    {"predict m.qsm in.csv -o OUT --threads 2", expected},
                    {"report m.qsm -o OUT", page},
                    {"convert m.qsm OUT --to stream", stream}};
    const struct {
        const char* path;
        const char* redirection;
    } paths[] = {{"/dev/stdout", ">> log.txt"},
                 {"/proc/self/fd/1", ">> log.txt"},
                 {"/dev/fd/3", "3>> log.txt"},
                 {"/dev/stderr", "2>> log.txt"}};
    for (const auto& c : commands) {
        for (const auto& p : paths) {
            std::string line = c.command;
            line.replace(line.find("OUT"), 3, p.path);
            SCOPED_TRACE(line + " " + p.redirection);
            save("log.txt", "earlier\n");
            const ino_t inode = inodeOf("log.txt");
            ASSERT_EQ(shell("\"$0\" " + line + " " + p.redirection), 0) << slurp(dir + "/err.txt");
            EXPECT_EQ(slurp(dir + "/log.txt"), "earlier\n" + c.bytes);
            EXPECT_EQ(inodeOf("log.txt"), inode);
        }
    }
    // A descriptor open for reading only cannot take the results.
    EXPECT_EQ(shell("\"$0\" predict m.qsm in.csv -o /dev/fd/3 3< in.csv"), 2);
    EXPECT_EQ(slurp(dir + "/err.txt"), "qsm: cannot write /dev/fd/3: Bad file descriptor\n");
    EXPECT_EQ(slurp(dir + "/in.csv"), csv);
}

// An existing file is written only when the user may write it, as a shell
// redirection decides; a writable file in a folder that takes no new files is
// written in place, and still only when every row was scored.
TEST_F(QsmCli, OutputFollowsTheFilesOwnPermissions) {
    if (geteuid() == 0 && getpwnam("nobody") == nullptr) GTEST_SKIP() << "root needs a user 'nobody' to run as";
    std::string csv, expected, out, err;
    savePls(csv, expected);
    save("in.csv", csv);
    save("bad.csv", csv + "r9,1,2,x,4\n");
    ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
    ASSERT_EQ(mkdir((dir + "/tmp").c_str(), 0777), 0);
    ASSERT_EQ(chmod((dir + "/tmp").c_str(), 0777), 0);

    // A read-only file: the shell refuses it, and so does every command.
    save("ro.csv", "old");
    giveToUser("ro.csv");
    ASSERT_EQ(chmod((dir + "/ro.csv").c_str(), 0444), 0);
    EXPECT_NE(shellAsUser("echo new > ro.csv"), 0);
    for (const char* command :
         {"predict m.qsm in.csv -o ro.csv", "report m.qsm -o ro.csv", "convert m.qsm ro.csv --to stream"}) {
        SCOPED_TRACE(command);
        EXPECT_EQ(shellAsUser(std::string("\"$0\" ") + command), 2);
        EXPECT_EQ(slurp(dir + "/err.txt"), "qsm: cannot write ro.csv: Permission denied\n");
        EXPECT_EQ(slurp(dir + "/ro.csv"), "old");
    }
    if (geteuid() == 0) {
        // Root may write any file, through a shell as through qsm.
        EXPECT_EQ(shell("echo new > ro.csv"), 0);
        EXPECT_EQ(run("predict m.qsm in.csv -o ro.csv", out, err), 0) << err;
        EXPECT_EQ(slurp(dir + "/ro.csv"), expected);
    }

    // A writable file in a folder the user cannot add to: written in place,
    // keeping its inode and mode; a failure leaves it as it was and nothing
    // behind in the folder the output was staged in.
    ASSERT_EQ(mkdir((dir + "/locked").c_str(), 0755), 0);
    save("locked/out.csv", "old");
    giveToUser("locked/out.csv");
    ASSERT_EQ(chmod((dir + "/locked/out.csv").c_str(), 0640), 0);
    ASSERT_EQ(chmod((dir + "/locked").c_str(), 0555), 0);
    const ino_t inode = inodeOf("locked/out.csv");
    EXPECT_EQ(shellAsUser("TMPDIR=tmp \"$0\" predict m.qsm bad.csv -o locked/out.csv"), 2);
    EXPECT_EQ(slurp(dir + "/locked/out.csv"), "old");
    EXPECT_EQ(shellAsUser("TMPDIR=tmp \"$0\" predict m.qsm in.csv -o locked/out.csv --threads 2"), 0)
        << slurp(dir + "/err.txt");
    EXPECT_EQ(slurp(dir + "/locked/out.csv"), expected);
    EXPECT_EQ(inodeOf("locked/out.csv"), inode);
    EXPECT_EQ(modeOf("locked/out.csv") & 07777, 0640u);
    // A new file there cannot be made at all.
    EXPECT_EQ(shellAsUser("TMPDIR=tmp \"$0\" predict m.qsm in.csv -o locked/new.csv"), 2);
    EXPECT_EQ(slurp(dir + "/err.txt"), "qsm: cannot create locked/new.csv: Permission denied\n");
    EXPECT_EQ(shellAsUser("ls -A tmp locked"), 0);
    EXPECT_EQ(slurp(dir + "/out.txt"), "locked:\nout.csv\n\ntmp:\n");
    ASSERT_EQ(chmod((dir + "/locked").c_str(), 0755), 0);
}

// Address-space limits, used below to make the system refuse memory, do not
// mix with the shadow memory of AddressSanitizer.
#if defined(__SANITIZE_ADDRESS__)
#define QSM_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QSM_ADDRESS_SANITIZER 1
#endif
#endif

// Threads the system will not start are an error, not a hang: the threads
// already started are joined and nothing is left behind.
TEST_F(QsmCli, ThreadsThatCannotStartAreAnError) {
#ifdef QSM_ADDRESS_SANITIZER
    GTEST_SKIP() << "needs an address-space limit";
#endif
    std::string csv, expected;
    savePls(csv, expected);
    save("in.csv", csv);
    // 1024 stacks of 8 MiB do not fit in 1.5 GB of address space.
    EXPECT_EQ(shell("ulimit -s 8192 && ulimit -v 1500000 && timeout 60 \"$0\" predict m.qsm in.csv --threads 1024 -o "
                    "res.csv"),
              2);
    const std::string err = slurp(dir + "/err.txt");
    EXPECT_EQ(err.rfind("qsm: cannot start 1024 scoring threads (", 0), 0u) << err;
    EXPECT_NE(err.find("; try fewer with --threads\n"), std::string::npos) << err;
    EXPECT_EQ(names(), (std::set<std::string>{"m.qsm", "in.csv"}));
}

// What one record can cost is bounded by the header's field count, not by the
// record's bytes: a few kilobytes of gzip holding millions of separators fit
// in a small address space, and the first bad row is named.
TEST_F(QsmCli, WideRecordsCostNoMoreThanTheHeaderAllows) {
#ifdef QSM_ADDRESS_SANITIZER
    GTEST_SKIP() << "needs an address-space limit";
#endif
    std::string csv, expected;
    savePls(csv, expected);
    ASSERT_EQ(shell("commas() { head -c $1 /dev/zero | tr \"\\0\" ,; }; "
                    "{ echo name,ext,logP,MW,TPSA; echo r1,1,2,3,4; printf r2; commas 30000000; echo; printf r3; "
                    "commas 30000000; echo; } | gzip -1 > wide.csv.gz && "
                    "{ commas 3000000; echo; echo 1; } | gzip -1 > wideheader.csv.gz"),
              0);
    for (const char* threads : {"1", "2"}) {
        SCOPED_TRACE(threads);
        EXPECT_EQ(shell(std::string("ulimit -v 1000000 && \"$0\" predict m.qsm wide.csv.gz --threads ") + threads),
                  2);
        EXPECT_EQ(slurp(dir + "/err.txt"), "qsm: line 3: 30000001 fields; the header has 5\n");
    }
    EXPECT_EQ(shell("ulimit -v 1000000 && \"$0\" predict m.qsm wideheader.csv.gz"), 2);
    EXPECT_EQ(slurp(dir + "/err.txt"), "qsm: line 1: more than 1048576 fields\n");
}

// A bad row in compressed input is reported as soon as it is read, however
// much input follows it.
TEST_F(QsmCli, BadRowsInEndlessGzipInputAreReportedAtOnce) {
    std::string csv, expected;
    savePls(csv, expected);
    for (const char* threads : {"1", "2"}) {
        SCOPED_TRACE(threads);
        EXPECT_EQ(shell(std::string("{ echo name,ext,logP,MW,TPSA; echo r1,1,2,3,4; echo r2,abc,1,2,3; yes r,1,2,3,4; "
                                    "} | gzip -1 | timeout 60 \"$0\" predict m.qsm - --threads ") +
                        threads),
                  2);
        EXPECT_EQ(slurp(dir + "/err.txt"), "qsm: line 3, column 'ext': 'abc' is not a number\n");
    }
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
                             "predict m.qsm in.csv --threads 4294967297", "predict m.qsm in.csv --delimiter ab",
                             "predict m.qsm in.csv --output-delimiter .", "predict m.qsm in.csv --output-delimiter e",
                             "predict m.qsm in.csv --output-delimiter 0", "convert a b --to elsewhere"}) {
        EXPECT_EQ(run(args, out, err), 1) << args;
        EXPECT_FALSE(err.empty()) << args;
    }
    EXPECT_EQ(run("--help", out, err), 0);
    EXPECT_NE(out.find("predict"), std::string::npos);
    EXPECT_EQ(run("predict --help", out, err), 0);
    EXPECT_NE(out.find("--threads"), std::string::npos);
}

namespace {

// `text` (ASCII) as UTF-16 little-endian with its byte-order mark.
std::string utf16le(const std::string& text) {
    std::string out = "\xFF\xFE";
    for (char c : text) {
        out += c;
        out += '\0';
    }
    return out;
}

}  // namespace

// Tables as spreadsheets and data-frame libraries export them, each scored by
// `predict` and by `report --input` with the outcome a user expects: the
// reference table's results, or an error that says what to change.
TEST_F(QsmCli, SpreadsheetExportsReadAlikeInPredictAndReport) {
    std::vector<SampleModel> all = allSampleModels();
    Model& m = *all.front().model;
    save("m.qsm", bytesWrittenBy([&](std::FILE* f) { m.writeToFile(f); }));
    ASSERT_EQ(m.getColumnCount(), 4u);
    std::vector<std::string> in;
    for (std::size_t c = 0; c < 4; ++c) in.push_back(m.getColumnName(c));
    ASSERT_EQ(in, (std::vector<std::string>{"ext", "logP", "MW", "TPSA"}));
    save("reference.csv", "name,ext,logP,MW,TPSA\nr1,1,2,3,4\nr2,0.5,,2.5,3.5\n");
    std::string expected, out, err;
    ASSERT_EQ(run("predict m.qsm reference.csv", expected, err), 0) << err;

    const struct {
        const char* name;
        std::string bytes;
        const char* options;
        const char* error;  // empty: the reference's results
    } exports[] = {
        {"semicolons.csv", "name;ext;logP;MW;TPSA\r\nr1;1;2;3;4\r\nr2;0,5;;2,5;3,5\r\n", "", ""},
        {"unicode.txt", utf16le("name\text\tlogP\tMW\tTPSA\r\nr1\t1\t2\t3\t4\r\nr2\t0.5\t\t2.5\t3.5\r\n"), "", ""},
        {"mac.csv", "name,ext,logP,MW,TPSA\rr1,1,2,3,4\rr2,0.5,,2.5,3.5\r", "", ""},
        {"trailing.csv", "name,ext,logP,MW,TPSA\nr1,1,2,3,4\nr2,0.5,,2.5,3.5\n,,,,\n,,,,\n", "", ""},
        {"na.csv", "name,ext,logP,MW,TPSA\nr1,1,2,3,4\nr2,0.5,#N/A,2.5,3.5\n", "--missing 'NA,#N/A'", ""},
        {"na.csv", "", "", "line 3, column 'logP': '#N/A' is not a number; --missing '#N/A' reads it as a missing value"},
        {"index.csv", ",name,ext,logP,MW,TPSA\n0,r1,1,2,3,4\n1,r2,0.5,,2.5,3.5\n", "", ""},
        {"reordered.csv", "TPSA,MW,name,logP,ext\n4,3,r1,2,1\n3.5,2.5,r2,,0.5\n", "", ""},
        {"reordered.csv", "", "--by-position --id-column name",
         "the header names the model's inputs in another order; leave out --by-position to match the columns by "
         "name"},
        {"misspelled.csv", "name,ext,LogP,M.W.,TPSA\nr1,1,2,3,4\n", "",
         "2 columns 'logP' (model input 2; the header has 'LogP'), 'MW' (model input 3; the header has 'M.W.') "
         "are missing from the header"},
        {"skip.csv", "name,ext,logP,MW,TPSA\nr1,1,2,3,4\nbad,1,oops,3,4\nr2,0.5,,2.5,3.5\n", "--on-error skip", ""},
    };
    for (const auto& e : exports) {
        SCOPED_TRACE(std::string(e.name) + " " + e.options);
        if (!e.bytes.empty()) save(e.name, e.bytes);
        const std::string options = std::string(" ") + e.options;
        std::string predicted, predictErr;
        const int status = run("predict m.qsm " + std::string(e.name) + options, predicted, predictErr);
        const int reportStatus = run("report m.qsm -o page.html --input " + std::string(e.name) + options, out, err);
        std::string page = slurp(dir + "/page.html");
        if (*e.error) {
            EXPECT_EQ(status, 2);
            EXPECT_EQ(reportStatus, 2);
            EXPECT_NE(predictErr.find(e.error), std::string::npos) << predictErr;
            EXPECT_NE(err.find(e.error), std::string::npos) << err;
            EXPECT_EQ(predicted, "");  // not even the header line
            continue;
        }
        ASSERT_EQ(status, 0) << predictErr;
        std::string same = predicted;
        std::replace(same.begin(), same.end(), e.bytes.find(';') != std::string::npos ? ';' : '\t', ',');
        EXPECT_EQ(same, expected);
        EXPECT_EQ(reportStatus, 0);
        EXPECT_NE(page.find("<p>2 rows"), std::string::npos);
        EXPECT_NE(page.find(">r2<"), std::string::npos);
        std::remove((dir + "/page.html").c_str());
    }
}

TEST_F(QsmCli, ModelFilesThatCannotBeReadSayWhyAndWhere) {
    std::vector<SampleModel> all = allSampleModels();
    Model& m = *all.front().model;
    save("m.qsm", bytesWrittenBy([&](std::FILE* f) { m.writeToFile(f); }));
    save("data.csv", "name,ext,logP,MW,TPSA\nr1,1,2,3,4\n");
    save("empty.qsm", "");
    mkdir((dir + "/folder.qsm").c_str(), 0755);
    std::string out, err;
    const struct {
        std::string args, error;
    } cases[] = {
        {"info missing.qsm", "missing.qsm: Unable to open file: No such file or directory"},
        {"info folder.qsm", "folder.qsm: Unable to open file: it is a folder, not a model file"},
        {"info empty.qsm", "empty.qsm: Invalid file: the file is empty"},
        {"info data.csv", "data.csv: Invalid file: this looks like a CSV table, not a model file"},
        {"predict data.csv m.qsm",
         "data.csv: Invalid file: this looks like a CSV table, not a model file; the arguments look swapped: the "
         "model comes first (qsm predict m.qsm data.csv)"},
        {"predict m.qsm m.qsm", "m.qsm: this looks like a model file, not a table"},
        {"predict m.qsm folder.qsm", "cannot read folder.qsm: it is a folder, not a table"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(run(c.args, out, err), 2) << c.args;
        EXPECT_EQ(err, "qsm: " + c.error + "\n") << c.args;
        EXPECT_EQ(out, "") << c.args;
    }
    // Skipped rows go to an error file beside the results.
    save("bad.csv", "name,ext,logP,MW,TPSA\nr1,1,2,3,4\nr2,1,x,3,4\n");
    EXPECT_EQ(run("predict m.qsm bad.csv --on-error skip --errors skipped.csv -o res.csv", out, err), 0) << err;
    EXPECT_EQ(slurp(dir + "/skipped.csv"), "line,column,reason\n3,logP,'x' is not a number\n");
    EXPECT_EQ(err, "qsm: 1 row skipped\n");
    EXPECT_EQ(run("predict m.qsm bad.csv --errors skipped.csv", out, err), 2);
    EXPECT_EQ(err, "qsm: --errors needs --on-error skip\n");
}
