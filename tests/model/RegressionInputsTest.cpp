// Inputs the fuzz targets once found troublesome, kept under tests/regressions/:
// each must load cleanly or be refused with std::logic_error, and a model that
// loads must describe itself without blowing up.

#include <gtest/gtest.h>
#include <dirent.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "model/Model.h"

namespace {

// Skips every entry whose name starts with '.', including "." and "..". A missing directory gives
// an empty list, which the tests then flag.
std::vector<std::string> filesIn(const std::string& dir) {
    std::vector<std::string> paths;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') paths.push_back(dir + "/" + e->d_name);
        closedir(d);
    }
    return paths;
}

void expectSafe(Model& m) {
    // A 1 MiB ceiling on each text catches summaries that grow without bound from corrupt counts.
    EXPECT_LT(m.getAsString().size(), 1u << 20);
    EXPECT_LT(m.getDescriptionHTML().size(), 1u << 20);
}

const std::string kDir = QSM_TESTS_DIR "/regressions";

}  // namespace

TEST(RegressionInputs, ModelFiles) {
    const auto paths = filesIn(kDir + "/file");
    EXPECT_FALSE(paths.empty());
    for (const std::string& path : paths) {
        SCOPED_TRACE(path);
        // A std::logic_error counts as a proper refusal. Any other exception fails the test.
        try {
            std::unique_ptr<Model> m = Model::loadModelFile(path);
            expectSafe(*m);
        } catch (const std::logic_error&) {
        }
    }
}

TEST(RegressionInputs, MemoryStreams) {
    const auto paths = filesIn(kDir + "/stream");
    EXPECT_FALSE(paths.empty());
    for (const std::string& path : paths) {
        SCOPED_TRACE(path);
        std::ifstream in(path, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        std::string bytes = s.str();
        // Each stream is offered to modelFactory with both values of its last argument. A null
        // result is accepted as a refusal.
        for (int version : {1, 2}) {
            try {
                std::unique_ptr<Model> m = Model::modelFactory(&bytes[0], static_cast<int>(bytes.size()), version);
                if (m) expectSafe(*m);
            } catch (const std::logic_error&) {
            }
        }
    }
}
