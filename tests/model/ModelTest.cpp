// Base sections of model files and memory streams, version handling and the
// text summaries, exercised through the simplest concrete model.

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "models/linear/PLSModel.h"
#include "support/TestFiles.h"

using namespace testing_support;

namespace {

// A PLS model with every base field set; two columns (one external).
PLSModel sampleModel() {
    PLSModel m;
    m.setModelID("ID-1");
    m.setModelName("Solubility");
    m.setModelHeader("logS");
    m.setModelLongName("Aqueous\nsolubility");
    m.setModelDescription("");
    m.setDescriptors({{"MW", "weight"}});
    m.setExternalDescriptors({"ext"});
    m.setTrainingSetStats({0.5f, 1.5f});
    m.setValidationSetStats({0.25f, 2.0f});
    m.setTestSetStats({-1.0f, 3.0f});
    m.setModelCoefficients({1.0f, 2.0f});
    m.setModelRawCoefficients({3.0f, 4.0f});
    return m;
}

// Expected bytes of the base sections of sampleModel().
std::string stats() {
    // Six floats, three pairs in the order of sampleModel's training, validation and test
    // statistics.
    return leFloat(0.5f) + leFloat(1.5f) + leFloat(0.25f) + leFloat(2.0f) + leFloat(-1.0f) + leFloat(3.0f);
}

// The method word starts at offset 13, after the 4-byte magic, the 4-byte version and the 5 bytes
// of "ID-1\n". A count precedes the long name (2, one per line). The empty description is written
// as a count of 1 and one empty line.
const std::string kBaseFile = le32(0x28082107) + le32(9) + "ID-1\n" + le32(0) + "Solubility\nlogS\n" + le32(2) +
                              "Aqueous\nsolubility\n" + le32(1) + "\n" + le32(0) + le32(1) + "MW\nweight\n" +
                              le32(1) + "ext\n" + std::string(1, '\0') + stats();

// The stream layout starts with an extra zero word and holds no model ID. Its texts end in NUL
// rather than newline, and the long name keeps its inner "\n".
const std::string kBaseStream = le32(0) + le32(0x28082107) + le32(9) + std::string("Solubility\0logS\0", 16) +
                                std::string("Aqueous\nsolubility\0\0", 20) + le32(0) + le32(1) +
                                std::string("MW\0weight\0", 10) + le32(1) + std::string("ext\0", 4) +
                                std::string(1, '\0') + stats();

}  // namespace

TEST(ModelBase, FileSectionLayout) {
    PLSModel m = sampleModel();
    const std::string bytes = bytesWrittenBy([&](std::FILE* f) { m.writeToFile(f); });
    ASSERT_GE(bytes.size(), kBaseFile.size());
    EXPECT_EQ(bytes.substr(0, kBaseFile.size()), kBaseFile);
}

TEST(ModelBase, StreamSectionLayoutAndSize) {
    PLSModel m = sampleModel();
    // Filling with 0xEE makes any byte that writeToStream skips show in the comparison. The
    // returned count must equal getModelSize exactly.
    std::string buffer(m.getModelSize(), '\xEE');
    EXPECT_EQ(m.writeToStream(&buffer[0]), static_cast<int>(buffer.size()));
    EXPECT_EQ(buffer.substr(0, kBaseStream.size()), kBaseStream);
}

TEST(ModelBase, DefaultStreamSectionMeasures83Bytes) {
    // 53 + "New name" + "Header" + "New name" + "New desc"; the continuous
    // section adds 20; an empty PLS section holds the free term, Qsqr, components,
    // two Hotelling coefficients and the dimension (24) and an empty record (16).
    PLSModel m;
    EXPECT_EQ(m.Model::getModelSize(), 83);
    // Each class level's getModelSize adds its own section to the size of the level below.
    EXPECT_EQ(m.ContModel::getModelSize(), 83 + 20);
    EXPECT_EQ(m.getModelSize(), 83 + 20 + 24 + 16);
}

TEST(ModelBase, FileRoundTripKeepsEveryField) {
    PLSModel m = sampleModel();
    File f(std::tmpfile());
    m.writeToFile(f.get());
    std::rewind(f.get());
    PLSModel back(f.get());
    EXPECT_EQ(back.getModelID(), "ID-1");
    EXPECT_EQ(back.getModelMethod(), METHOD_PLS);
    EXPECT_EQ(back.getModelName(), "Solubility");
    EXPECT_EQ(back.getModelHeader(), "logS");
    // Reading a file turns the stored "\n" of the long name into "\r\n". A stream round trip keeps
    // "\n".
    EXPECT_EQ(back.getModelLongName(), "Aqueous\r\nsolubility");
    EXPECT_EQ(back.getModelDescription(), "");
    EXPECT_EQ(back.getModelType(), MODEL_CONTINUOUS);
    EXPECT_EQ(back.getDescriptors(), m.getDescriptors());
    EXPECT_EQ(back.getExternalDescriptors(), m.getExternalDescriptors());
    EXPECT_FALSE(back.isNative());
    EXPECT_EQ(back.getTrainingSetStats(), m.getTrainingSetStats());
    EXPECT_EQ(back.getValidationSetStats(), m.getValidationSetStats());
    EXPECT_EQ(back.getTestSetStats(), m.getTestSetStats());
    EXPECT_EQ(back.getModelVersion(), 9);
    // The constructor must consume exactly what writeToFile wrote, so the next read hits EOF.
    EXPECT_EQ(std::fgetc(f.get()), EOF);
}

TEST(ModelBase, TextsAtTheLineLimitsRoundTrip) {
    PLSModel m = sampleModel();
    // Texts of these lengths, up to a 3000-character descriptor description, must come back whole
    // from a file.
    m.setModelID(std::string(94, 'i'));
    m.setModelName(std::string(94, 'n'));
    m.setModelHeader(std::string(94, 'h'));
    m.setDescriptors({{std::string(1022, 'd'), std::string(3000, 's')}});
    File f(std::tmpfile());
    m.writeToFile(f.get());
    std::rewind(f.get());
    PLSModel back(f.get());
    EXPECT_EQ(back.getModelID(), m.getModelID());
    EXPECT_EQ(back.getModelName(), m.getModelName());
    EXPECT_EQ(back.getModelHeader(), m.getModelHeader());
    EXPECT_EQ(back.getDescriptors(), m.getDescriptors());
}

TEST(ModelBase, StreamRoundTripKeepsIdAndReturnsSameCount) {
    PLSModel m = sampleModel();
    std::string buffer(m.getModelSize(), '\0');
    const int written = m.writeToStream(&buffer[0]);
    PLSModel back;
    back.setModelID("kept");
    // The count read equals the count written. The ID set beforehand survives because the stream
    // carries none.
    EXPECT_EQ(back.readFromStream(&buffer[0], static_cast<int>(buffer.size())), written);
    EXPECT_EQ(back.getModelID(), "kept");
    EXPECT_EQ(back.getModelLongName(), "Aqueous\nsolubility");
    EXPECT_EQ(back.getExternalDescriptors(), m.getExternalDescriptors());
    EXPECT_EQ(back.getModelVersion(), 9);
}

TEST(ModelBase, FileVersionsAndMagic) {
    PLSModel m = sampleModel();
    const std::string bytes = bytesWrittenBy([&](std::FILE* f) { m.writeToFile(f); });
    auto load = [](const std::string& data) {
        File f = fileWithBytes(data);
        return PLSModel(f.get());
    };
    auto message = [&](const std::string& data) {
        try {
            load(data);
        } catch (const std::logic_error& e) {
            return std::string(e.what());
        }
        return std::string("no error");
    };
    // A zeroed magic is refused as an invalid file. Version 10, one above the current 9, and
    // 0xFFFFFFFF are both refused as bad versions.
    EXPECT_EQ(message(le32(0) + bytes.substr(4)), "Invalid model file");
    EXPECT_EQ(message(bytes.substr(0, 4) + le32(10) + bytes.substr(8)), "Invalid model file version");
    EXPECT_EQ(message(bytes.substr(0, 4) + le32(0xFFFFFFFF) + bytes.substr(8)), "Invalid model file version");
    // Version 8: the ID line is read and dropped.
    PLSModel v8 = load(bytes.substr(0, 4) + le32(8) + bytes.substr(8));
    // The bytes still hold "ID-1\n", yet a version 8 file yields an empty ID.
    EXPECT_EQ(v8.getModelID(), "");
    EXPECT_EQ(v8.getModelName(), "Solubility");
    EXPECT_EQ(v8.getModelVersion(), 8);
}

TEST(ModelBase, OlderStreamLayoutWithoutMagic) {
    PLSModel m = sampleModel();
    std::string current(m.getModelSize(), '\0');
    const int size = m.writeToStream(&current[0]);
    // The older layout is the same without the magic and version.
    std::string older = current.substr(0, 4) + current.substr(12);
    PLSModel plain;
    // Eight fewer bytes are consumed. Without a magic the version is taken as 7, or as 8 once
    // setHack has been called.
    EXPECT_EQ(plain.readFromStream(&older[0], static_cast<int>(older.size())), size - 8);
    EXPECT_EQ(plain.getModelVersion(), 7);
    EXPECT_EQ(plain.getModelName(), "Solubility");
    PLSModel hacked;
    hacked.setHack();
    hacked.readFromStream(&older[0], static_cast<int>(older.size()));
    EXPECT_EQ(hacked.getModelVersion(), 8);
}

TEST(ModelBase, MethodOfAnotherClassIsRefused) {
    PLSModel m = sampleModel();
    std::string bytes = bytesWrittenBy([&](std::FILE* f) { m.writeToFile(f); });
    // Puts the RBF method in the method word. A PLS constructor must refuse a file written for
    // another method.
    bytes.replace(13, 4, le32(METHOD_RBF));  // after magic, version and "ID-1\n"
    File f = fileWithBytes(bytes);
    EXPECT_THROW(PLSModel{f.get()}, std::logic_error);
}

TEST(ModelBase, NullFilesAndBuffers) {
    PLSModel m = sampleModel();
    // A null FILE makes writeToFile return without throwing. Null buffers give a count of 0, while
    // constructing from a null FILE throws.
    m.writeToFile(nullptr);
    EXPECT_EQ(m.writeToStream(nullptr), 0);
    EXPECT_EQ(m.readFromStream(nullptr, 100), 0);
    EXPECT_THROW(PLSModel(static_cast<std::FILE*>(nullptr)), std::logic_error);
}

TEST(ModelBase, TextSummary) {
    PLSModel m;
    const std::string base = m.Model::getAsString();
    EXPECT_EQ(base,
              "Model Name: New name\nModel Long Name: New name\nModel Column Header: Header\n"
              "Model Type: Continuous\nModeling Method: PLS\nDescription: New desc\n");
    EXPECT_TRUE(m.getColumnCount() == 0 && !m.isUsingExternalDescriptors());
    m.setDescriptors({{"a", "b"}});
    // Ordinary descriptors alone do not count as using external descriptors.
    EXPECT_FALSE(m.isUsingExternalDescriptors());
}
