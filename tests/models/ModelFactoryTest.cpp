// Identification, loading and metadata of stored models.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

#include "model/Metadata.h"
#include "model/Model.h"
#include "models/linear/PLSModel.h"
#include "support/TestFiles.h"

using namespace testing_support;

namespace {

// Fixture that gives each test a fresh temporary directory for the model files it writes, and
// removes it afterwards.
class ModelFactory : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array.
        char name[] = "/tmp/qsm_factoryXXXXXX";
        dir = mkdtemp(name);
    }
    void TearDown() override { std::system(("rm -rf '" + dir + "'").c_str()); }

    // Writes the bytes unchanged in binary mode and returns the full path.
    std::string writeFile(const std::string& name, const std::string& bytes) {
        const std::string path = dir + "/" + name;
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }
    // Runs fn and returns the message of any logic_error, which includes invalid_argument and
    // out_of_range. Returns "no error" if fn returns normally; other exception types pass through.
    std::string error(const std::function<void()>& fn) {
        try {
            fn();
        } catch (const std::logic_error& e) {
            return e.what();
        }
        return "no error";
    }

    std::string dir;
};

// Minimal PLS model: one descriptor "a", coefficient 2, range 1..3 in nM, and ID "ID-7". The ID,
// range and units are checked after reading back.
PLSModel plsModel() {
    PLSModel m;
    m.setModelID("ID-7");
    m.setDescriptors({{"a", ""}});
    m.setModelCoefficients({2.0f});
    m.setModelRawCoefficients({2.0f});
    m.setRange({1.0f, 3.0f});
    m.setModelUnits(ContModelUnits::NM);
    return m;
}

}  // namespace

TEST_F(ModelFactory, QueryStream) {
    // The query and the factory both refuse a null buffer with the same message.
    EXPECT_EQ(error([] { Model::queryModelStream(nullptr); }), "No model data to read");
    EXPECT_EQ(error([] { Model::modelFactory(nullptr, 10, 1); }), "No model data to read");
    // The first four bytes are read as a little-endian method code. 12 and the largest 32-bit
    // value are rejected.
    for (std::uint32_t method : {12u, 0xFFFFFFFFu}) {
        std::string bytes = le32(method);
        EXPECT_EQ(error([&] { Model::queryModelStream(bytes.data()); }), "Invalid method type");
    }
    // For these codes, followed by 100 zero bytes, the factory returns nullptr instead of
    // throwing.
    for (std::uint32_t method : {4u, 5u, 6u, 7u, 11u}) {
        std::string bytes = le32(method) + std::string(100, '\0');
        EXPECT_EQ(Model::modelFactory(&bytes[0], static_cast<int>(bytes.size()), 1), nullptr) << method;
    }
    // Two bytes cannot hold the four-byte method word, so the factory throws.
    std::string shortBuffer = "\0\0";
    EXPECT_THROW(Model::modelFactory(&shortBuffer[0], 2, 1), std::logic_error);
}

TEST_F(ModelFactory, FactoryReadsStreamsOfBothLayouts) {
    PLSModel m = plsModel();
    // getModelSize gives the exact buffer size that writeToStream fills.
    std::string stream(m.getModelSize(), '\0');
    m.writeToStream(&stream[0]);
    EXPECT_EQ(Model::queryModelStream(stream.data()), METHOD_PLS);
    std::unique_ptr<Model> current = Model::modelFactory(&stream[0], static_cast<int>(stream.size()), 1);
    ASSERT_TRUE(dynamic_cast<PLSModel*>(current.get()));
    EXPECT_EQ(current->getModelVersion(), 9);
    // Dropping bytes 4..11 gives the older layout. The factory's third argument then picks its
    // version: 1 gives 7, and 2 gives 8.
    std::string older = stream.substr(0, 4) + stream.substr(12);
    EXPECT_EQ(Model::modelFactory(&older[0], static_cast<int>(older.size()), 1)->getModelVersion(), 7);
    EXPECT_EQ(Model::modelFactory(&older[0], static_cast<int>(older.size()), 2)->getModelVersion(), 8);
}

TEST_F(ModelFactory, QueryFileErrorsAndVersions) {
    PLSModel m = plsModel();
    const std::string bytes = bytesWrittenBy([&](std::FILE* f) { m.writeToFile(f); });
    // The file query returns the method and the model ID.
    EXPECT_EQ(Model::queryModelFile(writeFile("m.qsm", bytes)), std::make_pair(METHOD_PLS, std::string("ID-7")));
    // Overwriting the version word at offset 4 with 8 still yields PLS, but the ID comes back
    // empty.
    const std::string v8 = writeFile("v8.qsm", bytes.substr(0, 4) + le32(8) + bytes.substr(8));
    EXPECT_EQ(Model::queryModelFile(v8), std::make_pair(METHOD_PLS, std::string()));

    EXPECT_EQ(error([&] { Model::queryModelFile(dir + "/missing"); }), "Unable to open file");
    EXPECT_EQ(error([&] { Model::getMetadata(dir + "/missing"); }), "Unable to open file");
    // Plain text, an empty file and version 10 are each refused with the message shown.
    EXPECT_EQ(error([&] { Model::queryModelFile(writeFile("t.txt", "just some text\n")); }), "Invalid file");
    EXPECT_EQ(error([&] { Model::queryModelFile(writeFile("e", "")); }), "Invalid file");
    EXPECT_EQ(error([&] { Model::queryModelFile(writeFile("v10", bytes.substr(0, 4) + le32(10) + bytes.substr(8))); }),
              "Invalid version");
    // -1 passes the signed test of the query, then fails the reader's unsigned test.
    const std::string minus = writeFile("m1", bytes.substr(0, 4) + le32(0xFFFFFFFF) + bytes.substr(8));
    EXPECT_NO_THROW(Model::queryModelFile(minus));
    EXPECT_EQ(error([&] { Model::getMetadata(minus); }), "Invalid model file version");
    std::string noClass = bytes;
    // Writes 6 over bytes 13..16. QueryStream shows the factory returns nullptr for method 6, so
    // building a model from the file fails.
    noClass.replace(13, 4, le32(6));
    EXPECT_EQ(error([&] { Model::getMetadata(writeFile("six", noClass)); }), "Unable to create model from file");
}

TEST_F(ModelFactory, MetadataOfContinuousModel) {
    PLSModel m = plsModel();
    m.setModelName("short");
    m.setModelLongName("long");
    m.setModelDescription("desc");
    m.setModelHeader("hdr");
    const std::string path = writeFile("m.qsm", bytesWrittenBy([&](std::FILE* f) { m.writeToFile(f); }));
    const Metadata md = Model::getMetadata(path);
    EXPECT_EQ(md.getID(), "ID-7");
    EXPECT_EQ(md.getType(), "TYPE_CONT");
    EXPECT_EQ(md.getMethod(), "PLS");
    EXPECT_EQ(md.getHeader(), "hdr");
    EXPECT_EQ(md.getShortName(), "short");
    EXPECT_EQ(md.getLongName(), "long");
    EXPECT_EQ(md.getDescription(), "desc");
    // With only molecule descriptors, the model is glowing and needs a molecule.
    EXPECT_TRUE(md.isGlowing());
    EXPECT_EQ(md.getExtDescs(), 0u);
    EXPECT_TRUE(md.needsMol());
    EXPECT_EQ(md.getRange(), std::make_pair(1.0f, 3.0f));
    EXPECT_EQ(md.getUnits(), "nM");
    EXPECT_FALSE(md.isNative());

    // With one external descriptor and no others, glowing and needsMol are cleared and one
    // external descriptor is counted.
    m.setExternalDescriptors({"e"});
    m.setDescriptors({});
    const std::string path2 = writeFile("m2.qsm", bytesWrittenBy([&](std::FILE* f) { m.writeToFile(f); }));
    const Metadata md2 = Model::getMetadata(path2);
    EXPECT_FALSE(md2.isGlowing());
    EXPECT_EQ(md2.getExtDescs(), 1u);
    EXPECT_FALSE(md2.needsMol());
}

TEST(Metadata, LabelsAndSetters) {
    const std::pair<int, const char*> labels[] = {
        {0, "PLS"}, {1, "Gaussian Process"}, {2, "Radial Basis Function"}, {3, "Decision Tree"},
        {4, "Decision Tree with PLS"}, {5, "Exact continuous"}, {6, "Unknown"}, {8, "Unknown"},
        {9, "Random Forests - Regression"}, {10, "Random Forests - Classification"}, {11, "Alert model"},
        {12, "Unknown"}};
    // Codes 6, 8 and 12 all map to "Unknown".
    for (const auto& l : labels) EXPECT_EQ(Metadata::methodLabel(l.first), l.second);
    // Metadata built from a name alone needs a molecule and is not glowing.
    Metadata md("x");
    EXPECT_TRUE(md.needsMol());
    EXPECT_FALSE(md.isGlowing());
    md.setExtDescNames({"a", "b"});
    EXPECT_EQ(md.getExtDescs(), 2u);
}

// A model file already in memory (a pipe's bytes) loads through a memory FILE
// as the class of its method; the header's checks apply as for a path.
TEST_F(ModelFactory, LoadsModelFileFromOpenFile) {
    PLSModel m = plsModel();
    std::string bytes = bytesWrittenBy([&](std::FILE* f) { m.writeToFile(f); });
    // Opens the string's buffer as a read-only FILE and closes it on both the normal and the
    // throwing path, rethrowing any exception.
    auto loadBytes = [](std::string& data) {
        std::FILE* f = fmemopen(&data[0], data.size(), "rb");
        std::unique_ptr<Model> model;
        try {
            model = Model::loadModelFile(f);
        } catch (...) {
            std::fclose(f);
            throw;
        }
        std::fclose(f);
        return model;
    };
    std::unique_ptr<Model> loaded = loadBytes(bytes);
    ASSERT_NE(dynamic_cast<PLSModel*>(loaded.get()), nullptr);
    EXPECT_EQ(loaded->getModelID(), "ID-7");
    // The loaded model gives the same prediction at input 3 as the one written.
    EXPECT_EQ((*dynamic_cast<PLSModel*>(loaded.get()))({3.0f}).first, m({3.0f}).first);

    std::string text = "just some text\n";
    EXPECT_EQ(error([&] { loadBytes(text); }), "Invalid file");
    // Dropping the last three bytes must raise some logic_error, whatever its message.
    std::string cut = bytes.substr(0, bytes.size() - 3);
    EXPECT_NE(error([&] { loadBytes(cut); }), "no error");
    // A null FILE* is refused with its own message.
    EXPECT_EQ(error([&] { Model::loadModelFile(static_cast<std::FILE*>(nullptr)); }), "No model file to read");
}
