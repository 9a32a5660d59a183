// Identification of stored models and creation of the class that reads them.

#include <cstdio>
#include <stdexcept>

#include "model/Metadata.h"
#include "model/Model.h"
#include "encoding/Reader.h"
#include "models/decision_tree/DTreeModel.h"
#include "models/gaussian_process/GaussianProcessCatModel.h"
#include "models/gaussian_process/GaussianProcessContModel.h"
#include "models/linear/AlertModel.h"
#include "models/linear/DTPLSModel.h"
#include "models/linear/ExactContModel.h"
#include "models/linear/PLSModel.h"
#include "models/random_forest/RandomForestClassificationModel.h"
#include "models/random_forest/RandomForestRegressionModel.h"
#include "models/rbf/RBFModel.h"

using qsm::Reader;

namespace {

// Deleter for the File handle below. std::unique_ptr calls it only for a non-null pointer, so a
// failed fopen never reaches fclose.
struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Classes with a memory-stream reader; the decision-tree/PLS, exact and alert
// models have none.
std::unique_ptr<Model> newModelForStream(Model_Method method) {
    // Returns an empty model of the class for method, which the caller then fills with
    // readFromStream. The DTPLS, exact and alert methods, and any method not listed, give nullptr
    // rather than an exception.
    switch (method) {
        case METHOD_PLS: return std::unique_ptr<Model>(new PLSModel());
        case METHOD_GAUSSIAN_PROCESS: return std::unique_ptr<Model>(new GaussianProcessContModel());
        case METHOD_RBF: return std::unique_ptr<Model>(new RBFModel());
        case METHOD_DECISION_TREE: return std::unique_ptr<Model>(new DTreeModel());
        case METHOD_GAUSSIAN_PROCESS_CAT: return std::unique_ptr<Model>(new GaussianProcessCatModel());
        case METHOD_RANDOM_FOREST_REGRESSION: return std::unique_ptr<Model>(new RandomForestRegressionModel());
        case METHOD_RANDOM_FOREST_CLASSIFICATION:
            return std::unique_ptr<Model>(new RandomForestClassificationModel());
        default: return nullptr;
    }
}

// Each constructor reads the whole model from file, header included, so file must be positioned at
// the start of the header. Any method not listed here throws.
std::unique_ptr<Model> newModelFromFile(Model_Method method, std::FILE* file) {
    switch (method) {
        case METHOD_PLS: return std::unique_ptr<Model>(new PLSModel(file));
        case METHOD_GAUSSIAN_PROCESS: return std::unique_ptr<Model>(new GaussianProcessContModel(file));
        case METHOD_RBF: return std::unique_ptr<Model>(new RBFModel(file));
        case METHOD_DECISION_TREE: return std::unique_ptr<Model>(new DTreeModel(file));
        case METHOD_DTPLS: return std::unique_ptr<Model>(new DTPLSModel(file));
        case METHOD_GAUSSIAN_PROCESS_CAT: return std::unique_ptr<Model>(new GaussianProcessCatModel(file));
        case METHOD_RANDOM_FOREST_REGRESSION: return std::unique_ptr<Model>(new RandomForestRegressionModel(file));
        case METHOD_RANDOM_FOREST_CLASSIFICATION:
            return std::unique_ptr<Model>(new RandomForestClassificationModel(file));
        case METHOD_EXACT: return std::unique_ptr<Model>(new ExactContModel(file));
        case METHOD_ALERT: return std::unique_ptr<Model>(new AlertModel(file));
        default: throw std::logic_error("Unable to create model from file");
    }
}

}  // namespace

// Reads only the first four bytes, the method number that leads a stream. Values above 11 are
// refused, and anything else is cast to Model_Method.
Model_Method Model::queryModelStream(const char* buffer) {
    if (buffer == nullptr) throw std::logic_error("No model data to read");
    const std::uint32_t method = Reader::fromBuffer(buffer, 4).getUInt32();
    if (method > 11u) throw std::logic_error("Invalid method type");
    return static_cast<Model_Method>(method);
}

// A null buffer goes on to queryModelStream and throws there. A non-null buffer too short for the
// method field is refused first. Methods with no stream reader return nullptr with nothing read.
// setHack is applied before reading, so it is in effect while the stream is read. The byte count
// from readFromStream is dropped.
std::unique_ptr<Model> Model::modelFactory(char* buffer, int length, int version) {
    if (buffer != nullptr && length < 4) throw std::logic_error("Truncated model stream");
    std::unique_ptr<Model> model = newModelForStream(queryModelStream(buffer));
    if (!model) return nullptr;
    if (version > 1) model->setHack();
    model->readFromStream(buffer, length);
    return model;
}

namespace {

// (method, model ID) from the header of the model file `file` is positioned at.
std::pair<Model_Method, std::string> queryHeader(std::FILE* file) {
    std::uint32_t magic = 0;
    std::int32_t version = 0, method = 0;
    std::string id;
    try {
        // Reading leaves the file past the header, so callers that go on to read the model either
        // rewind it or reopen it.
        Reader in = Reader::fromFile(file);
        magic = in.getUInt32();
        version = in.getInt32();
        id = in.getLine();
        method = in.getInt32();
    } catch (const std::logic_error&) {
        // Too short to hold a model file header.
        throw std::logic_error("Invalid file");
    }
    // The magic is checked only after all four fields have been read, so a file too short for them
    // is reported as Invalid file by the catch above.
    if (magic != Model::FILE_MAGIC) throw std::logic_error("Invalid file");
    if (version > Model::FORMAT_VERSION) throw std::logic_error("Invalid version");
    // A file in an older format gives an empty ID: its header line is read and then dropped.
    if (version < Model::FORMAT_VERSION) id.clear();
    return {static_cast<Model_Method>(method), id};
}

}  // namespace

// Opens its own handle, which File closes on return, so no caller's file is moved or closed.
std::pair<Model_Method, std::string> Model::queryModelFile(std::string path) {
    File file(std::fopen(path.c_str(), "rb"));
    if (!file) throw std::logic_error("Unable to open file");
    return queryHeader(file.get());
}

// Works on a caller's open file that need not be at offset 0. The header is read from the current
// position, and that position is then restored so the constructor reads the header itself. The
// file stays open for the caller to close.
std::unique_ptr<Model> Model::loadModelFile(std::FILE* file) {
    if (file == nullptr) throw std::logic_error("No model file to read");
    const long start = std::ftell(file);
    if (start < 0) throw std::logic_error("Unable to read model file: it cannot be measured");
    const Model_Method method = queryHeader(file).first;
    if (std::fseek(file, start, SEEK_SET) != 0) throw std::logic_error("Unable to read model file: it cannot be measured");
    return newModelFromFile(method, file);
}

namespace {

// Reopens path so the constructor starts at the header. The handle is closed once the model is
// built, or when the constructor throws.
std::unique_ptr<Model> loadQueried(const std::string& path, Model_Method method) {
    File file(std::fopen(path.c_str(), "rb"));
    if (!file) throw std::logic_error("Unable to open model file");
    return newModelFromFile(method, file.get());
}

}  // namespace

// Opens the file twice: once to learn the method and once to read the model.
std::unique_ptr<Model> Model::loadModelFile(const std::string& path) {
    return loadQueried(path, queryModelFile(path).first);
}

// The ID comes from the header query and the rest from a fully loaded model, which is released on
// return.
Metadata Model::getMetadata(std::string path) {
    const std::pair<Model_Method, std::string> query = queryModelFile(path);
    Metadata metadata(query.second);
    std::unique_ptr<Model> model = loadQueried(path, query.first);
    metadata.extractData(model.get());
    return metadata;
}
