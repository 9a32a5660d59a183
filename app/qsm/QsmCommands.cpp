#include "app/qsm/QsmCommands.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <unordered_map>
#include <vector>

#include "app/qsm/CsvReader.h"
#include "app/qsm/Output.h"
#include "encoding/Reader.h"
#include "model/CatModel.h"
#include "model/ContModel.h"
#include "model/Metadata.h"
#include "model/Version.h"

namespace {

std::vector<std::string> inputNames(const Model& model) {
    std::vector<std::string> names;
    for (std::size_t c = 0; c < model.getColumnCount(); ++c) names.push_back(model.getColumnName(c));
    return names;
}

Metadata metadataOf(const Model& model) {
    Metadata metadata(model.getModelID());
    metadata.extractData(const_cast<Model*>(&model));
    return metadata;
}

// A model file held in memory, read through a seekable memory FILE (the
// class readers seek), so a model can come through a pipe.
std::unique_ptr<Model> modelFromFileBytes(std::vector<char>& bytes) {
    std::FILE* file = fmemopen(bytes.data(), bytes.size(), "rb");
    if (file == nullptr) throw std::runtime_error("cannot read the model file from memory");
    try {
        std::unique_ptr<Model> model = Model::loadModelFile(file);
        std::fclose(file);
        return model;
    } catch (...) {
        std::fclose(file);
        throw;
    }
}

// Whether the first bytes of a would-be model read as a delimited text table:
// text (UTF-16 with its mark, or bytes without control characters) with a
// separator. No memory stream starts so: its first bytes are a small method
// number.
bool looksLikeTable(const char* data, std::size_t size) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(data);
    if (size >= 2 && ((p[0] == 0xFF && p[1] == 0xFE) || (p[0] == 0xFE && p[1] == 0xFF))) return true;
    const std::size_t n = std::min<std::size_t>(size, 4096);
    bool separator = false;
    for (std::size_t i = 0; i < n; ++i) {
        if (p[i] < 0x20 && p[i] != '\t' && p[i] != '\r' && p[i] != '\n') return false;
        separator = separator || p[i] == ',' || p[i] == ';' || p[i] == '\t';
    }
    return separator;
}

bool hasStreamForm(Model_Method method) {
    return method != METHOD_DTPLS && method != METHOD_EXACT && method != METHOD_ALERT;
}

}  // namespace

std::unique_ptr<Model> loadAnyModel(const std::string& path, bool olderStreamsAsVersion8, std::size_t maxBytes) {
    struct Closer {
        void operator()(std::FILE* f) const { std::fclose(f); }
    };
    // The library's own words ("Unable to open file", "Invalid file"), with the
    // path and the cause, which the library does not know.
    struct stat found {};
    if (stat(path.c_str(), &found) != 0)
        throw std::runtime_error(path + ": Unable to open file: " + std::strerror(errno));
    if (S_ISDIR(found.st_mode)) throw std::runtime_error(path + ": Unable to open file: it is a folder, not a model file");
    std::unique_ptr<std::FILE, Closer> file(std::fopen(path.c_str(), "rb"));
    if (!file) throw std::runtime_error(path + ": Unable to open file: " + std::strerror(errno));
    // A model file on disk is read where it lies, without a copy in memory.
    struct stat status {};
    const bool regular = fstat(fileno(file.get()), &status) == 0 && S_ISREG(status.st_mode);
    if (regular) {
        unsigned char head[4] = {0, 0, 0, 0};
        const bool isModelFile = std::fread(head, 1, 4, file.get()) == 4 && head[0] == 0x07 && head[1] == 0x21 &&
                                 head[2] == 0x08 && head[3] == 0x28;
        if (std::fseek(file.get(), 0, SEEK_SET) != 0) throw std::runtime_error("cannot read " + path);
        if (isModelFile) {
            try {
                return Model::loadModelFile(file.get());
            } catch (const std::exception& e) {
                throw std::runtime_error(path + ": " + e.what());
            }
        }
    }
    // Anything else is read once, in blocks, and the model built from the bytes,
    // so the path may be a pipe (/dev/stdin, a process substitution). The
    // limit holds while reading, so an endless source (/dev/zero) ends with an
    // error instead of taking all memory.
    const std::size_t limit = std::min(maxBytes, static_cast<std::size_t>(INT32_MAX));
    std::vector<char> bytes;
    if (regular) bytes.reserve(static_cast<std::size_t>(std::min<off_t>(status.st_size, limit)));
    char block[1 << 16];
    for (std::size_t got; (got = std::fread(block, 1, sizeof block, file.get())) > 0;) {
        if (got > limit - bytes.size())
            throw std::runtime_error(path + ": more than " + std::to_string(limit) +
                                     " bytes, too large for a model held in memory");
        if (bytes.capacity() - bytes.size() < got) bytes.reserve(std::min(limit, 2 * bytes.capacity() + got));
        bytes.insert(bytes.end(), block, block + got);
    }
    if (std::ferror(file.get())) throw std::runtime_error(path + ": Unable to open file: " + std::strerror(errno));
    if (bytes.empty()) throw std::runtime_error(path + ": Invalid file: the file is empty");
    if (looksLikeTable(bytes.data(), bytes.size()))
        throw std::runtime_error(path + ": Invalid file: this looks like a CSV table, not a model file");
    const unsigned char magic[4] = {0x07, 0x21, 0x08, 0x28};
    std::unique_ptr<Model> model;
    try {
        if (bytes.size() >= 4 && std::memcmp(bytes.data(), magic, 4) == 0) return modelFromFileBytes(bytes);
        model = Model::modelFactory(bytes.data(), static_cast<int>(bytes.size()), olderStreamsAsVersion8 ? 2 : 1);
    } catch (const std::exception& e) {
        throw std::runtime_error(path + ": " + e.what());
    }
    if (!model)
        throw std::runtime_error(path + ": models of method " + std::to_string(Model::queryModelStream(bytes.data())) +
                                 " have no memory stream form");
    return model;
}

void printInfo(const Model& model, bool json, std::ostream& out) {
    const Metadata m = metadataOf(model);
    const bool continuous = m.getType() == "TYPE_CONT";
    if (json) {
        nlohmann::json j;
        j["id"] = m.getID();
        j["name"] = m.getShortName();
        j["longName"] = m.getLongName();
        j["description"] = m.getDescription();
        j["header"] = m.getHeader();
        j["type"] = m.getType();
        j["method"] = m.getMethod();
        j["native"] = m.isNative();
        j["needsMolecule"] = m.needsMol();
        j["glowing"] = m.isGlowing();
        j["externalDescriptors"] = m.getExtDescNames();
        if (continuous) {
            j["range"] = {{"low", m.getRange().first}, {"high", m.getRange().second}};
            j["units"] = m.getUnits();
        } else {
            j["categories"] = m.getCategories();
        }
        j["inputs"] = inputNames(model);
        // The release of the tool (and library) that read the model.
        j["version"] = QSM_VERSION_STRING;
        // Texts are kept byte for byte; invalid UTF-8 is replaced rather than refused.
        out << j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
        return;
    }
    out << "ID:             " << m.getID() << "\n"
        << "Name:           " << m.getShortName() << "\n"
        << "Long name:      " << m.getLongName() << "\n"
        << "Description:    " << m.getDescription() << "\n"
        << "Column header:  " << m.getHeader() << "\n"
        << "Type:           " << m.getType() << "\n"
        << "Method:         " << m.getMethod() << "\n"
        << "Native:         " << (m.isNative() ? "yes" : "no") << "\n"
        << "Needs molecule: " << (m.needsMol() ? "yes" : "no") << "\n"
        << "Glowing:        " << (m.isGlowing() ? "yes" : "no") << "\n";
    if (continuous) {
        out << "Range:          " << m.getRange().first << " to " << m.getRange().second << "\n"
            << "Units:          " << m.getUnits() << "\n";
    } else {
        out << "Categories:     ";
        for (std::size_t i = 0; i < m.getCategories().size(); ++i) out << (i ? ", " : "") << m.getCategories()[i];
        out << "\n";
    }
    const std::vector<std::string> inputs = inputNames(model);
    out << "Inputs (" << inputs.size() << ", " << m.getExtDescs() << " external):\n";
    for (std::size_t i = 0; i < inputs.size(); ++i) out << "  " << (i + 1) << "\t" << inputs[i] << "\n";
}

void printDescription(Model& model, bool html, std::ostream& out) {
    if (html)
        out << model.getDescriptionHTML() << "\n";
    else
        out << model.getAsString();
}

void convertModel(Model& model, const std::string& path, bool toStream) {
    if (toStream && !hasStreamForm(model.getModelMethod()))
        throw std::runtime_error("models of method " + std::to_string(model.getModelMethod()) +
                                 " have no memory stream form: nothing can read such a stream back; "
                                 "keep it as a model file (--to file)");
    std::vector<char> buffer;
    if (toStream) {
        // The whole stream is made before the output is touched.
        buffer.resize(static_cast<std::size_t>(model.getModelSize()));
        const int written = model.writeToStream(buffer.data());
        if (written != static_cast<int>(buffer.size())) throw std::runtime_error("stream size mismatch");
    }
    OutputFile out(path);
    if (toStream) {
        if (!buffer.empty() && std::fwrite(buffer.data(), 1, buffer.size(), out.file()) != buffer.size())
            throw std::runtime_error("cannot write " + path + ": " + std::strerror(errno));
    } else {
        try {
            model.writeToFile(out.file());
        } catch (const std::exception& e) {
            throw std::runtime_error("cannot write " + path + ": " + e.what());
        }
    }
    out.commit();
}
