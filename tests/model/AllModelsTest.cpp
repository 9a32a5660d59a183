// Every model class through the public loaders: identification, loading as the
// right class, metadata, exact round trips, and damaged files and streams.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>
#include <typeinfo>

#include "model/CatModel.h"
#include "model/ContModel.h"
#include "model/Metadata.h"
#include "support/Corruption.h"
#include "support/SampleModels.h"
#include "support/TestFiles.h"

using namespace testing_support;

namespace {

std::string fileBytes(Model& m) {
    return bytesWrittenBy([&](std::FILE* f) { m.writeToFile(f); });
}

std::string streamBytes(Model& m) {
    // The buffer is sized by getModelSize, and writeToStream must report writing exactly that many
    // bytes.
    std::string buffer(static_cast<std::size_t>(m.getModelSize()), '\0');
    EXPECT_EQ(m.writeToStream(&buffer[0]), static_cast<int>(buffer.size()));
    return buffer;
}

// Predictions of two models of the same class agree exactly on the sample inputs.
void expectSamePredictions(const Model& a, const Model& b) {
    for (const auto& x : sampleInputs(a)) {
        if (auto ca = dynamic_cast<const ContModel*>(&a)) {
            const auto pa = (*ca)(x);
            const auto pb = dynamic_cast<const ContModel&>(b)(x);
            // pa.first != pa.first holds only for NaN, so two NaN first values count as agreement
            // even though == would call them unequal.
            EXPECT_TRUE(pa == pb || (pa.first != pa.first && pb.first != pb.first)) << pa.first << " " << pb.first;
        } else {
            EXPECT_EQ(dynamic_cast<const CatModel&>(a)(x), dynamic_cast<const CatModel&>(b)(x));
        }
    }
}

class AllModels : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the XXXXXX in name in place and creates the directory; its result is
        // copied into dir before name goes out of scope.
        char name[] = "/tmp/qsm_allXXXXXX";
        dir = mkdtemp(name);
    }
    // Removes the directory and every file a test wrote into it; SetUp creates a fresh one for
    // each test.
    void TearDown() override { std::system(("rm -rf '" + dir + "'").c_str()); }
    std::string write(const std::string& name, const std::string& bytes) {
        const std::string path = dir + "/" + name;
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }
    std::string dir;
};

}  // namespace

TEST_F(AllModels, FilesAreIdentifiedLoadedAndSummarised) {
    for (SampleModel& s : allSampleModels()) {
        SCOPED_TRACE(s.name);
        Model& m = *s.model;
        const std::string bytes = fileBytes(m);
        const std::string path = write(s.name + ".qsm", bytes);
        // The file header alone must yield the model's method and ID.
        EXPECT_EQ(Model::queryModelFile(path), std::make_pair(m.getModelMethod(), m.getModelID()));

        std::unique_ptr<Model> loaded = Model::loadModelFile(path);
        ASSERT_TRUE(loaded);
        EXPECT_EQ(typeid(*loaded), typeid(m));
        // Writing the loaded model must reproduce the original file bytes exactly, which also
        // checks that loading kept every stored field.
        EXPECT_EQ(fileBytes(*loaded), bytes);
        expectSamePredictions(m, *loaded);

        const Metadata md = Model::getMetadata(path);
        EXPECT_EQ(md.getID(), m.getModelID());
        EXPECT_EQ(md.getMethod(), Metadata::methodLabel(m.getModelMethod()));
        EXPECT_EQ(md.getShortName(), m.getModelName());
        EXPECT_EQ(md.getHeader(), m.getModelHeader());
        EXPECT_EQ(md.getExtDescNames(), m.getExternalDescriptors());
        // A model counts as glowing exactly when it has no external descriptors.
        EXPECT_EQ(md.isGlowing(), m.getExternalDescriptors().empty());
        if (auto c = dynamic_cast<ContModel*>(&m)) {
            EXPECT_EQ(md.getType(), "TYPE_CONT");
            EXPECT_EQ(md.getRange(), c->getRange());
            EXPECT_EQ(md.getUnits(), c->getUnitsAsString());
        } else {
            EXPECT_EQ(md.getType(), "TYPE_CAT");
            EXPECT_EQ(md.getCategories(), dynamic_cast<CatModel&>(m).getModelCategories());
        }
    }
}

TEST_F(AllModels, StreamsGoThroughTheFactory) {
    for (SampleModel& s : allSampleModels()) {
        SCOPED_TRACE(s.name);
        Model& m = *s.model;
        std::string stream = streamBytes(m);
        EXPECT_EQ(Model::queryModelStream(stream.data()), m.getModelMethod());
        std::unique_ptr<Model> loaded = Model::modelFactory(&stream[0], static_cast<int>(stream.size()), 1);
        // For samples without a stream form the factory must return null rather than build a
        // model.
        if (!s.hasStreamForm) {
            EXPECT_EQ(loaded, nullptr);
            continue;
        }
        ASSERT_TRUE(loaded);
        EXPECT_EQ(typeid(*loaded), typeid(m));
        EXPECT_EQ(streamBytes(*loaded), stream);
        expectSamePredictions(m, *loaded);
    }
}

TEST_F(AllModels, DamagedFilesAndStreamsAreRefused) {
    for (SampleModel& s : allSampleModels()) {
        SCOPED_TRACE(s.name);
        Model& m = *s.model;
        // Each truncated copy of the file, handed over as a FILE, must be refused by the
        // path-based loader.
        expectEveryFilePrefixRefused(fileBytes(m), [&](std::FILE* f) {
            // The loader opens by path; write the prefix where it can find it.
            const std::string prefix = allBytes(f);
            Model::loadModelFile(write("cut.qsm", prefix));
        });
        if (!s.hasStreamForm) continue;
        const std::string stream = streamBytes(m);
        expectEveryStreamPrefixRefused(stream, [](char* buffer, int length) {
            Model::modelFactory(buffer, length, 1);
        });
        expectFlippedBytesHandled(stream, [](char* buffer, int length) {
            Model::modelFactory(buffer, length, 2);
        });
    }
}

// Reading a stream into a model that already holds data replaces it whole: the
// model's own stream gives the same model back, and a stream that fails
// part-way leaves the model exactly as it was.
TEST_F(AllModels, StreamReadIntoAFilledModelReplacesItWholeOrNotAtAll) {
    // Two separate sets of samples: the models in samples are read into over and over, while the
    // references stay untouched for the final prediction check.
    std::vector<SampleModel> references = allSampleModels();
    std::vector<SampleModel> samples = allSampleModels();
    for (std::size_t i = 0; i < samples.size(); ++i) {
        SCOPED_TRACE(samples[i].name);
        Model& m = *samples[i].model;
        const std::string file = fileBytes(m);
        const std::string stream = streamBytes(m);
        for (std::size_t cut = 0; cut < stream.size(); ++cut) {
            // The buffer holds exactly the cut prefix, or one byte when the cut is zero, so any
            // read past the prefix leaves the allocation.
            std::unique_ptr<char[]> buffer(new char[cut == 0 ? 1 : cut]);
            std::copy(stream.begin(), stream.begin() + cut, buffer.get());
            EXPECT_THROW(m.readFromStream(buffer.get(), static_cast<int>(cut)), std::logic_error) << "cut at " << cut;
            // ASSERT stops at the first cut that changed the model, because every later cut would
            // then start from a damaged model.
            ASSERT_EQ(fileBytes(m), file) << "stream cut at byte " << cut << " of " << stream.size();
        }
        std::string whole = stream;
        // With the whole stream the read succeeds and returns its length, and the model's file and
        // stream bytes match those from before every failed attempt.
        EXPECT_EQ(m.readFromStream(&whole[0], static_cast<int>(whole.size())), static_cast<int>(whole.size()));
        EXPECT_EQ(fileBytes(m), file);
        EXPECT_EQ(streamBytes(m), stream);
        expectSamePredictions(m, *references[i].model);
    }
}
