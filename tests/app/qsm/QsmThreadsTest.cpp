// The threads `qsm predict` runs, counted from outside while it works: the
// command's own workers and nothing else, whichever BLAS build the machine
// offers. A threaded BLAS starts its pool as soon as it is loaded, so the test
// runs the command once with the threaded build's folder first on the library
// path and once with the serial build's, and compares.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "models/gaussian_process/GaussianProcessContModel.h"

namespace {

const char* const kThreadedBlas = "/usr/lib/x86_64-linux-gnu/openblas-pthread";
const char* const kSerialBlas = "/usr/lib/x86_64-linux-gnu/openblas-serial";

bool isFolder(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

int taskCount(pid_t pid) {
    DIR* d = opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
    if (d == nullptr) return 0;
    int count = 0;
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') ++count;
    closedir(d);
    return count;
}

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

struct Observed {
    int exitStatus = -1;
    int maxThreads = 0;
    int samples = 0;
    bool blasMapped = false;  // a BLAS library among the process's mappings
};

// Runs `qsm predict model input -o output --threads N` with LD_LIBRARY_PATH set
// to `libraryPath`, sampling its thread count until it ends.
Observed runPredict(const std::string& dir, const std::string& libraryPath, int threads) {
    Observed seen;
    const std::string threadArg = std::to_string(threads);
    const pid_t pid = fork();
    if (pid == 0) {
        setenv("LD_LIBRARY_PATH", libraryPath.c_str(), 1);
        if (std::freopen("/dev/null", "w", stdout) == nullptr) _exit(126);
        const std::string model = dir + "/m.qsm", input = dir + "/in.csv", output = dir + "/out.csv";
        execl(QSM_CLI_PATH, QSM_CLI_PATH, "predict", model.c_str(), input.c_str(), "-o", output.c_str(),
              "--threads", threadArg.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    if (pid < 0) return seen;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    int status = 0;
    for (;;) {
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) break;
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return seen;
        }
        const int count = taskCount(pid);
        if (count > 0) {
            ++seen.samples;
            seen.maxThreads = std::max(seen.maxThreads, count);
        }
        const std::string maps = slurp("/proc/" + std::to_string(pid) + "/maps");
        if (maps.find("blas") != std::string::npos || maps.find("lapack") != std::string::npos)
            seen.blasMapped = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    seen.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return seen;
}

}  // namespace

TEST(QsmThreads, PredictRunsOnlyItsOwnWorkersWhateverBlasIsInstalled) {
    if (!isFolder(kThreadedBlas) || !isFolder(kSerialBlas))
        GTEST_SKIP() << "the threaded and serial OpenBLAS builds are not both installed (scripts/setup.sh)";
    char name[] = "/tmp/qsm_threadsXXXXXX";
    const std::string dir = mkdtemp(name);

    // A Gaussian process model large enough that a run lasts a while: 400
    // training rows of 8 columns, 20,000 rows to score.
    const unsigned n = 400, d = 8;
    GaussianProcessContModel model("threads", "y");
    std::vector<std::pair<std::string, std::string>> names;
    for (unsigned j = 0; j < d; ++j) names.emplace_back("c" + std::to_string(j), "");
    model.setDescriptors(names);
    model.setTheta1(1.0f);
    model.setTheta2(0.1f);
    model.setScales(std::vector<double>(d, 2.0));
    Matrix descriptors(n, d);
    for (unsigned i = 0; i < n; ++i)
        for (unsigned j = 0; j < d; ++j) descriptors(i, j) = std::sin(0.37 * i + 1.3 * j);
    model.setDescMatrix(descriptors);
    EigenMatrix inverse = EigenMatrix::Identity(n, n);
    model.setInvCovMatrix(inverse);
    model.setYMatrix(EigenVector::Constant(n, 0.5));
    {
        std::FILE* f = std::fopen((dir + "/m.qsm").c_str(), "wb");
        ASSERT_NE(f, nullptr);
        model.writeToFile(f);
        std::fclose(f);
    }
    {
        std::ofstream csv(dir + "/in.csv");
        csv << "id";
        for (const auto& c : names) csv << "," << c.first;
        csv << "\n";
        for (int r = 0; r < 20000; ++r) {
            csv << "r" << r;
            for (unsigned j = 0; j < d; ++j) csv << "," << (r % 97) * 0.01 + j;
            csv << "\n";
        }
    }

    for (int threads : {1, 2}) {
        SCOPED_TRACE(testing::Message() << "--threads " << threads);
        const Observed serial = runPredict(dir, kSerialBlas, threads);
        const Observed threaded = runPredict(dir, kThreadedBlas, threads);
        ASSERT_EQ(serial.exitStatus, 0);
        ASSERT_EQ(threaded.exitStatus, 0);
        ASSERT_GT(serial.samples, 0);
        ASSERT_GT(threaded.samples, 0);
        EXPECT_LE(threaded.maxThreads, serial.maxThreads);
        // The command's workers and the thread that reads and writes, at most.
        EXPECT_LE(serial.maxThreads, threads + 1);
        // Nothing of a BLAS is loaded at all.
        EXPECT_FALSE(serial.blasMapped);
        EXPECT_FALSE(threaded.blasMapped);
    }
    std::system(("rm -rf '" + dir + "'").c_str());
}
