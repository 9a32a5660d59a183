#ifndef QSM_MODEL_MODEL_H
#define QSM_MODEL_MODEL_H

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "numerics/HOTI.h"

namespace qsm {
class Reader;
class Writer;
}  // namespace qsm
class Metadata;
struct RowBlock;

class Matrix;

// The dense double matrices and column vectors of the Gaussian process models
// (Eigen's MatrixXd and VectorXd), declared here so that this header does not
// pull in Eigen.
namespace Eigen {
template <typename Scalar, int Rows, int Cols, int Options, int MaxRows, int MaxCols>
class Matrix;
}  // namespace Eigen
using EigenMatrix = Eigen::Matrix<double, -1, -1, 0, -1, -1>;
using EigenVector = Eigen::Matrix<double, -1, 1, 0, -1, 1>;

enum Model_Type : std::int32_t { MODEL_CONTINUOUS = 0, MODEL_CATEGORICAL = 1 };

enum Model_Method : std::int32_t {
    METHOD_PLS = 0,
    METHOD_GAUSSIAN_PROCESS = 1,
    METHOD_RBF = 2,
    METHOD_DECISION_TREE = 3,
    METHOD_DTPLS = 4,
    METHOD_EXACT = 5,
    METHOD_GAUSSIAN_PROCESS_CAT = 8,
    METHOD_RANDOM_FOREST_REGRESSION = 9,
    METHOD_RANDOM_FOREST_CLASSIFICATION = 10,
    METHOD_ALERT = 11
};

// Abstract base of every prediction model: identifying texts, type and method,
// the descriptor names the model expects (external descriptors first, then
// descriptors: that is the column order of every input vector), three quality
// statistics pairs and a reference to the model's Hotelling's T² data.
//
// Persistence: a model file is a chain of sections written through an open
// FILE*, read back by each class's FILE* constructor; a memory stream is the same
// chain in a caller's buffer (writeToStream / readFromStream / getModelSize).
// Readers throw std::logic_error on foreign, truncated or corrupt data.
//
// Ownership of `hotellingsData`: Model never releases it. Every concrete class
// that uses Hotelling data releases it in its destructor with freeHOTI and gives
// each copy a record of its own, so no record is released twice.
class Model {
public:
    static const std::uint32_t FILE_MAGIC = 0x28082107;
    static const std::int32_t FORMAT_VERSION = 9;

    // Identification and loading of stored models.
    //
    // The method of a memory stream (its first integer); "No model data to
    // read" for a null buffer, "Invalid method type" above 11.
    static Model_Method queryModelStream(const char* buffer);
    // A new model of the stream's class, read from the stream; null for methods
    // that have no stream reader (4, 5, 11). With `version` above 1 a stream in
    // the older layout (no magic) is read as format version 8, else as 7.
    static std::unique_ptr<Model> modelFactory(char* buffer, int length, int version);
    // (method, model ID) of a model file, without loading it; the ID is empty
    // below version 9.
    static std::pair<Model_Method, std::string> queryModelFile(std::string path);
    // Loads a model file as the class of its method.
    static std::unique_ptr<Model> loadModelFile(const std::string& path);
    // The same from an open, seekable FILE positioned at the start of a model
    // file (a file in memory, say); the FILE stays the caller's.
    static std::unique_ptr<Model> loadModelFile(std::FILE* file);
    // Loads a model file and condenses it into a Metadata record.
    static Metadata getMetadata(std::string path);

    Model();
    explicit Model(std::FILE* file);
    Model(const Model& other);
    // Copies every field, the Hotelling record as a reference. Gives the strong
    // guarantee: a failed allocation leaves this model as it was.
    Model& operator=(const Model& other);
    virtual ~Model();

    // The concrete classes read a stream into a copy of the model and swap it
    // in once the whole stream has read: a failed read leaves the model as it
    // was, and what the stream carries replaces what the model held.
    virtual int readFromStream(char* buffer, int length);
    // A model whose stream an int cannot count (more than INT_MAX bytes) is
    // refused with std::length_error: by getModelSize rather than returning a
    // wrapped size, by writeToStream before writing anything.
    virtual int writeToStream(char* buffer);
    virtual void writeToFile(std::FILE* file);
    virtual int getModelSize();
    virtual const std::string getDescriptionHTML() const = 0;
    virtual std::string getAsString();
    virtual const std::pair<float, float>& getTrainingSetStats() const { return trainingSetStats; }
    virtual const std::pair<float, float>& getValidationSetStats() const { return validationSetStats; }
    virtual const std::pair<float, float>& getTestSetStats() const { return testSetStats; }

    const std::string& getModelID() const { return modelID; }
    const std::string& getModelName() const { return modelName; }
    const std::string& getModelLongName() const { return modelLongName; }
    const std::string& getModelHeader() const { return modelHeader; }
    const std::string& getModelDescription() const { return modelDescription; }
    void setModelID(std::string id) { modelID = std::move(id); }
    void setModelName(std::string name) { modelName = std::move(name); }
    void setModelLongName(std::string name) { modelLongName = std::move(name); }
    void setModelHeader(std::string header) { modelHeader = std::move(header); }
    void setModelDescription(std::string description) { modelDescription = std::move(description); }

    Model_Type getModelType() const { return modelType; }
    Model_Method getModelMethod() const { return modelMethod; }
    int getModelVersion() const { return modelVersion; }
    void setModelVersion(int version) { modelVersion = version; }

    const std::vector<std::pair<std::string, std::string>>& getDescriptors() const { return descriptors; }
    void setDescriptors(const std::vector<std::pair<std::string, std::string>>& list) { descriptors = list; }
    const std::vector<std::string>& getExternalDescriptors() const { return externalDescriptors; }
    void setExternalDescriptors(const std::vector<std::string>& names) { externalDescriptors = names; }
    bool isUsingExternalDescriptors() const { return !externalDescriptors.empty(); }

    void setTrainingSetStats(const std::pair<float, float>& stats) { trainingSetStats = stats; }
    void setValidationSetStats(const std::pair<float, float>& stats) { validationSetStats = stats; }
    void setTestSetStats(const std::pair<float, float>& stats) { testSetStats = stats; }

    HOTI* getHotellingsData() const { return hotellingsData; }
    // Stores the reference; a record held before is left to the caller.
    void setHotellingsData(HOTI* data) { hotellingsData = data; }

    bool isNative() const { return native; }
    // Makes the stream reader take an older stream (no magic) as version 8.
    void setHack() { hack = true; }

    // Number of input columns: external descriptors, then descriptors.
    std::size_t getColumnCount() const { return externalDescriptors.size() + descriptors.size(); }
    // Name of input column c (external descriptor names come first).
    const std::string& getColumnName(std::size_t c) const;

    // Element-wise copies between Matrix and the dense Eigen arrays: element
    // (r, c) of the destination becomes element (r, c) of the source (element r
    // of a vector becomes element (r, 0) of the source), over the source's shape.
    // The destination is not resized; one smaller than the source is refused with
    // std::logic_error "Invalid operation: incorrect matrix size" before anything
    // is written.
    static void copy(EigenMatrix& destination, const Matrix& source);
    static void copy(Matrix& destination, const EigenMatrix& source);
    static void copy(EigenVector& destination, const Matrix& source);

protected:
    // Exchanges every field with `other`, the Hotelling record included; never
    // throws. The concrete classes assign by copying the source and swapping
    // the copy in, and read streams the same way.
    void swap(Model& other) noexcept;
    // The stream size of a class: its parent's size plus what `section` counted
    // for the class's own section; std::length_error above INT_MAX.
    static int streamSize(int parentSize, const qsm::Writer& section);

    // Line-string and multi-line-text primitives of model files, for sections
    // that work on a FILE* directly. `limit` is the line length older readers
    // allowed; lines are read whole whatever their length.
    static void writeString(std::FILE* file, const std::string& text);
    static std::string readNextString(std::FILE* file, int limit);
    static void writeStringMultiLine(std::FILE* file, const std::string& text);
    static std::string readStringMultiLine(std::FILE* file, int limit);

    // Fails unless the method read from a file or stream is `method`: a section
    // of one class read as another would be garbage.
    void expectMethod(Model_Method method, const qsm::Reader& in) const;
    // Throws std::invalid_argument unless an input vector has `got` == `expected`
    // entries.
    static void checkInputLength(std::size_t got, std::size_t expected);
    // Throws std::invalid_argument unless a block of rows has exactly this
    // model's column count, a stride of at least its columns and data for its rows.
    void checkBlock(const RowBlock& block) const;
    // Throws std::invalid_argument unless `atomWeights` has one row per column
    // (`columns` rows), at least one row, and rows of equal length.
    static void checkAtomWeights(const std::vector<std::vector<float>>& atomWeights, std::size_t columns);
    // The same for models whose contribution sums take a range of row counts:
    // at least one row, between `minRows` and `maxRows` rows, of equal length.
    static void checkAtomWeights(const std::vector<std::vector<float>>& atomWeights, std::size_t minRows,
                                 std::size_t maxRows);

    std::string modelID;
    std::string modelName = "New name";
    std::string modelLongName = "New name";
    std::string modelHeader = "Header";
    std::string modelDescription = "New desc";
    Model_Type modelType = MODEL_CONTINUOUS;
    Model_Method modelMethod = METHOD_PLS;
    std::int32_t modelVersion = 7;
    std::vector<std::pair<std::string, std::string>> descriptors;
    std::vector<std::string> externalDescriptors;
    bool native = false;
    std::pair<float, float> trainingSetStats{0.0f, 0.0f};
    std::pair<float, float> validationSetStats{0.0f, 0.0f};
    std::pair<float, float> testSetStats{0.0f, 0.0f};
    HOTI* hotellingsData = nullptr;
    bool hack = false;

private:
    void readFileSection(qsm::Reader& in);
    void writeFileSection(qsm::Writer& out) const;
    void readStreamSection(qsm::Reader& in);
    void writeStreamSection(qsm::Writer& out) const;
    // Descriptors, external names, flag and statistics: the tail that files and
    // streams share apart from the text encoding.
    void readCommonTail(qsm::Reader& in, bool file);
    void writeCommonTail(qsm::Writer& out, bool file) const;
};

#endif  // QSM_MODEL_MODEL_H
