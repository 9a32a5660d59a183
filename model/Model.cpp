/*
 * Implements the base model's persistence and its input checks. The base section is read from
 * files (line texts) or from memory streams (C strings), and both share one tail encoding. Each
 * reader gathers every value into locals and commits them only at the end, so a throw leaves the
 * model unchanged. writeToStream sizes the whole chain through the virtual getModelSize before
 * writing. The checks throw std::invalid_argument with the sizes they found.
 */
#include "model/Model.h"

#include "model/Batch.h"

#include <limits>
#include <sstream>
#include <stdexcept>

#include "encoding/Reader.h"
#include "encoding/Writer.h"

using qsm::Reader;
using qsm::Writer;

namespace {

// Used only by getAsString. The random forest, alert and categorical Gaussian process methods fall
// through to "Unknown".
const char* summaryMethodLabel(Model_Method method) {
    switch (static_cast<int>(method)) {
        case METHOD_PLS: return "PLS";
        case METHOD_GAUSSIAN_PROCESS: return "Gaussian Process";
        case METHOD_RBF: return "Radial Basis Function";
        case METHOD_DECISION_TREE: return "Decision Tree";
        case METHOD_DTPLS: return "Decision Tree/PLS Model";
        case METHOD_EXACT: return "Exact Continuous";
        default: return "Unknown";
    }
}

// Versions are compared as unsigned numbers, so a negative version is refused too.
void checkVersion(std::int32_t version) {
    // For example, -1 converts to 4294967295 and is refused, while 0 through FORMAT_VERSION (9)
    // pass.
    if (static_cast<std::uint32_t>(version) > static_cast<std::uint32_t>(Model::FORMAT_VERSION))
        throw std::logic_error("Invalid model file version");
}

}  // namespace

Model::Model() = default;

Model::Model(std::FILE* file) {
    // Reads the base section from the file's current position, and any read failure throws out of
    // the constructor.
    Reader in = Reader::fromFile(file);
    readFileSection(in);
}

Model::Model(const Model& other) = default;

// Everything that can fail (the texts and lists) is copied before any field
// changes.
Model& Model::operator=(const Model& other) {
    if (this == &other) return *this;
    std::string id = other.modelID;
    std::string name = other.modelName;
    std::string longName = other.modelLongName;
    std::string header = other.modelHeader;
    std::string description = other.modelDescription;
    std::vector<std::pair<std::string, std::string>> descriptorList = other.descriptors;
    std::vector<std::string> externalList = other.externalDescriptors;
    modelID.swap(id);
    modelName.swap(name);
    modelLongName.swap(longName);
    modelHeader.swap(header);
    modelDescription.swap(description);
    descriptors.swap(descriptorList);
    externalDescriptors.swap(externalList);
    // From here on only enums, flags, float pairs and the pointer are assigned. None of these can
    // throw, so the strong guarantee holds once the swaps are done.
    modelType = other.modelType;
    modelMethod = other.modelMethod;
    modelVersion = other.modelVersion;
    native = other.native;
    trainingSetStats = other.trainingSetStats;
    validationSetStats = other.validationSetStats;
    testSetStats = other.testSetStats;
    hotellingsData = other.hotellingsData;
    hack = other.hack;
    return *this;
}

Model::~Model() = default;

void Model::swap(Model& other) noexcept {
    using std::swap;
    swap(modelID, other.modelID);
    swap(modelName, other.modelName);
    swap(modelLongName, other.modelLongName);
    swap(modelHeader, other.modelHeader);
    swap(modelDescription, other.modelDescription);
    swap(modelType, other.modelType);
    swap(modelMethod, other.modelMethod);
    swap(modelVersion, other.modelVersion);
    swap(descriptors, other.descriptors);
    swap(externalDescriptors, other.externalDescriptors);
    swap(native, other.native);
    swap(trainingSetStats, other.trainingSetStats);
    swap(validationSetStats, other.validationSetStats);
    swap(testSetStats, other.testSetStats);
    swap(hotellingsData, other.hotellingsData);
    swap(hack, other.hack);
}

int Model::streamSize(int parentSize, const Writer& section) {
    // The sum is widened to 64 bits so it cannot wrap before the check. For example, 2,000,000,000
    // plus 200,000,000 gives 2,200,000,000, which is above INT_MAX (2,147,483,647) and is refused
    // rather than turning negative.
    return qsm::sizeAsInt(static_cast<std::uint64_t>(parentSize) + section.bytesWritten(), "Model stream");
}

const std::string& Model::getColumnName(std::size_t c) const {
    // Precondition: c < getColumnCount(). For example, with externals ["a","b"] and descriptors
    // ("x",…),("y",…), c = 3 yields descriptors[1].first, "y".
    return c < externalDescriptors.size() ? externalDescriptors[c] : descriptors[c - externalDescriptors.size()].first;
}

// Base file section:
//   magic 0x28082107, version, model ID (line; kept from version 9 on), method,
//   name (line), column header (line), long name (multi-line), description
//   (multi-line), type, descriptor count D, D x (name line, second text line),
//   external count E, E name lines, native flag, 3 x (float, float) statistics.
// The section is read completely before any field changes.
void Model::readFileSection(Reader& in) {
    if (in.getUInt32() != FILE_MAGIC) throw std::logic_error("Invalid model file");
    const std::int32_t version = in.getInt32();
    // The version is checked before any text is read, so a file newer than FORMAT_VERSION fails
    // before its texts are read.
    checkVersion(version);
    std::string id = in.getLine();
    const Model_Method method = static_cast<Model_Method>(in.getInt32());
    std::string name = in.getLine();
    std::string header = in.getLine();
    std::string longName = in.getMultiLineText();
    std::string description = in.getMultiLineText();
    // The tail commits its own fields only after it has fully read. If it throws, nothing here has
    // changed yet, and the swaps below cannot throw.
    readCommonTail(in, true);
    modelVersion = version;
    // An older file's ID line is read and discarded, and modelID keeps the value it had before.
    if (version == FORMAT_VERSION) modelID.swap(id);
    modelMethod = method;
    modelName.swap(name);
    modelHeader.swap(header);
    modelLongName.swap(longName);
    modelDescription.swap(description);
}

void Model::writeFileSection(Writer& out) const {
    out.putUInt32(FILE_MAGIC);
    // Always writes FORMAT_VERSION, so a model read from a version 7 or 8 source is saved in the
    // version 9 layout, ID line included.
    out.putInt32(FORMAT_VERSION);
    out.putLine(modelID);
    out.putInt32(modelMethod);
    out.putLine(modelName);
    out.putLine(modelHeader);
    out.putMultiLineText(modelLongName);
    out.putMultiLineText(modelDescription);
    writeCommonTail(out, true);
}

// Base stream section:
//   method, magic, version, name, column header, long name, description (C
//   strings), then the same tail as the file section with C strings for the
//   descriptor texts. The stream carries no model ID.
// Older streams have no magic and no version: the name starts at byte 4. They
// are read as version 7, or 8 when setHack was called.
// The section is read completely before any field changes.
void Model::readStreamSection(Reader& in) {
    const Model_Method method = static_cast<Model_Method>(in.getInt32());
    // With no magic and no hack, the version stays whatever the model held: 7 for a fresh model,
    // or the value from setModelVersion.
    std::int32_t version = modelVersion;
    // Peeking leaves the four bytes in place, so in an older stream they are read again as the
    // start of the name.
    if (in.peekUInt32() == FILE_MAGIC) {
        in.getUInt32();
        version = in.getInt32();
        checkVersion(version);
    } else if (hack) {
        // The hack only matters when the magic is absent; a stream that carries a version uses it.
        version = 8;
    }
    std::string name = in.getCString();
    std::string header = in.getCString();
    std::string longName = in.getCString();
    std::string description = in.getCString();
    readCommonTail(in, false);
    modelMethod = method;
    modelVersion = version;
    modelName.swap(name);
    modelHeader.swap(header);
    modelLongName.swap(longName);
    modelDescription.swap(description);
}

void Model::writeStreamSection(Writer& out) const {
    out.putInt32(modelMethod);
    // Streams are always written in the newer layout with magic and version, even for a model read
    // from an older stream.
    out.putUInt32(FILE_MAGIC);
    out.putInt32(FORMAT_VERSION);
    out.putCString(modelName);
    out.putCString(modelHeader);
    out.putCString(modelLongName);
    out.putCString(modelDescription);
    writeCommonTail(out, false);
}

// The lists read replace those the model held; nothing changes unless the
// whole tail reads.
void Model::readCommonTail(Reader& in, bool file) {
    auto text = [&in, file]() { return file ? in.getLine() : in.getCString(); };
    const Model_Type type = static_cast<Model_Type>(in.getInt32());
    // The raw int32 count goes through in.checkCount before it bounds the loop.
    const std::size_t count = in.checkCount(in.getInt32(), 2);
    std::vector<std::pair<std::string, std::string>> descriptorList;
    for (std::size_t i = 0; i < count; ++i) {
        std::string name = text();
        std::string second = text();
        descriptorList.emplace_back(std::move(name), std::move(second));
    }
    const std::size_t externalCount = in.checkCount(in.getInt32(), 1);
    std::vector<std::string> externalList;
    for (std::size_t i = 0; i < externalCount; ++i) externalList.push_back(text());
    const bool nativeFlag = in.getFlag();
    // The six statistics land in a local array first, so the pairs change only after every read
    // has succeeded.
    float stats[6];
    for (float& value : stats) value = in.getFloat();
    modelType = type;
    descriptors.swap(descriptorList);
    externalDescriptors.swap(externalList);
    native = nativeFlag;
    trainingSetStats = {stats[0], stats[1]};
    validationSetStats = {stats[2], stats[3]};
    testSetStats = {stats[4], stats[5]};
}

void Model::writeCommonTail(Writer& out, bool file) const {
    // The same lambda trick as the reader keeps the file and stream tails byte-for-byte parallel
    // apart from text encoding.
    auto text = [&out, file](const std::string& t) { file ? out.putLine(t) : out.putCString(t); };
    out.putInt32(modelType);
    out.putInt32(static_cast<std::int32_t>(descriptors.size()));
    for (const auto& d : descriptors) {
        text(d.first);
        text(d.second);
    }
    out.putInt32(static_cast<std::int32_t>(externalDescriptors.size()));
    for (const auto& name : externalDescriptors) text(name);
    out.putFlag(native);
    out.putFloat(trainingSetStats.first);
    out.putFloat(trainingSetStats.second);
    out.putFloat(validationSetStats.first);
    out.putFloat(validationSetStats.second);
    out.putFloat(testSetStats.first);
    out.putFloat(testSetStats.second);
}

int Model::readFromStream(char* buffer, int length) {
    // A null buffer returns 0 and leaves the model untouched. A non-positive length gives the
    // reader zero bytes.
    if (buffer == nullptr) return 0;
    Reader in = Reader::fromBuffer(buffer, length > 0 ? static_cast<std::size_t>(length) : 0);
    readStreamSection(in);
    // Returns the bytes this section consumed, which lets a caller locate the end of the base
    // section.
    return static_cast<int>(in.consumed());
}

int Model::writeToStream(char* buffer) {
    if (buffer == nullptr) return 0;
    // Every class's writer starts here: the size of the whole chain is checked
    // before the first byte is written.
    getModelSize();
    Writer out = Writer::toBuffer(buffer);
    writeStreamSection(out);
    return static_cast<int>(out.bytesWritten());
}

void Model::writeToFile(std::FILE* file) {
    // A null file is ignored without writing or reporting anything.
    if (file == nullptr) return;
    Writer out = Writer::toFile(file);
    writeFileSection(out);
}

int Model::getModelSize() {
    // The counting writer runs the same writeStreamSection as writeToStream, so the size it
    // reports equals the bytes that call writes.
    Writer out = Writer::counter();
    writeStreamSection(out);
    // The base class has no parent section, so its parent size is 0.
    return streamSize(0, out);
}

std::string Model::getAsString() {
    std::ostringstream s;
    s << "Model Name: " << modelName << std::endl;
    s << "Model Long Name: " << modelLongName << std::endl;
    s << "Model Column Header: " << modelHeader << std::endl;
    // Every type other than MODEL_CONTINUOUS prints as "Classification".
    s << "Model Type: " << (modelType == MODEL_CONTINUOUS ? "Continuous" : "Classification") << std::endl;
    s << "Modeling Method: " << summaryMethodLabel(modelMethod) << std::endl;
    s << "Description: " << modelDescription << std::endl;
    return s.str();
}

void Model::writeString(std::FILE* file, const std::string& text) {
    if (file == nullptr) return;
    Writer out = Writer::toFile(file);
    out.putLine(text);
}

std::string Model::readNextString(std::FILE* file, int /*limit*/) {
    // The limit is ignored: a fresh Reader reads one whole line from the file's current position.
    Reader in = Reader::fromFile(file);
    return in.getLine();
}

void Model::writeStringMultiLine(std::FILE* file, const std::string& text) {
    if (file == nullptr) return;
    Writer out = Writer::toFile(file);
    out.putMultiLineText(text);
}

std::string Model::readStringMultiLine(std::FILE* file, int /*limit*/) {
    Reader in = Reader::fromFile(file);
    return in.getMultiLineText();
}

void Model::expectMethod(Model_Method method, const Reader& in) const {
    if (modelMethod != method)
        in.corrupt("method " + std::to_string(static_cast<int>(modelMethod)) + " does not match the model class (" +
                   std::to_string(static_cast<int>(method)) + ")");
}

void Model::checkInputLength(std::size_t got, std::size_t expected) {
    if (got != expected)
        throw std::invalid_argument("Input has " + std::to_string(got) + " values; the model expects " +
                                    std::to_string(expected));
}

void Model::checkBlock(const RowBlock& block) const {
    if (block.columns != getColumnCount())
        throw std::invalid_argument("Block has " + std::to_string(block.columns) + " columns; the model expects " +
                                    std::to_string(getColumnCount()));
    // The stride and data rules apply only to blocks with rows. A zero-row block passes with any
    // stride and with null data, as does a block with rows but zero columns.
    if (block.rows > 0 && block.stride < block.columns)
        throw std::invalid_argument("Block row stride " + std::to_string(block.stride) + " is below its " +
                                    std::to_string(block.columns) + " columns");
    if (block.rows > 0 && block.columns > 0 && block.data == nullptr)
        throw std::invalid_argument("Block of " + std::to_string(block.rows) + " rows has no data");
}

void Model::checkAtomWeights(const std::vector<std::vector<float>>& atomWeights, std::size_t columns) {
    // Passing columns as both bounds demands exactly one row per column.
    checkAtomWeights(atomWeights, columns, columns);
}

void Model::checkAtomWeights(const std::vector<std::vector<float>>& atomWeights, std::size_t minRows,
                             std::size_t maxRows) {
    // Builds the message from the bounds. For example, (3,3) gives "3", (2,SIZE_MAX) gives "at
    // least 2", and (2,5) gives "2 to 5".
    const std::string expected = minRows == maxRows   ? std::to_string(minRows)
                                 : maxRows == SIZE_MAX ? "at least " + std::to_string(minRows)
                                                       : std::to_string(minRows) + " to " + std::to_string(maxRows);
    // Checked first because with minRows 0 an empty list would otherwise pass the range test.
    if (atomWeights.empty()) throw std::invalid_argument("Atom weights are empty; the model expects " + expected + " rows");
    if (atomWeights.size() < minRows || atomWeights.size() > maxRows)
        throw std::invalid_argument("Atom weights have " + std::to_string(atomWeights.size()) +
                                    " rows; the model expects " + expected);
    // The atom count comes from the first row. All rows may be empty, which gives zero atoms
    // without an error.
    const std::size_t atoms = atomWeights.front().size();
    for (const auto& row : atomWeights)
        if (row.size() != atoms)
            throw std::invalid_argument("Atom weight rows differ in length: " + std::to_string(row.size()) +
                                        " and " + std::to_string(atoms));
}
