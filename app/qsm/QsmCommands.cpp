#include "app/qsm/QsmCommands.h"

#include <cctype>
#include <cerrno>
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

std::string number(double value) {
    char text[40];
    std::snprintf(text, sizeof text, "%.9g", value);
    return text;
}

// A CSV field, quoted when it holds a separator, a quote or a line end.
std::string csvField(const std::string& text) {
    if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '"') quoted += '"';
        quoted += c;
    }
    return quoted + "\"";
}

}  // namespace

std::unique_ptr<Model> loadAnyModel(const std::string& path, bool olderStreamsAsVersion8) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + path);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const unsigned char magic[4] = {0x07, 0x21, 0x08, 0x28};
    if (bytes.size() >= 4 && std::memcmp(bytes.data(), magic, 4) == 0) return Model::loadModelFile(path);
    if (bytes.size() > static_cast<std::size_t>(INT32_MAX)) throw std::runtime_error(path + ": stream too large");
    std::unique_ptr<Model> model = Model::modelFactory(bytes.empty() ? nullptr : bytes.data(),
                                                       static_cast<int>(bytes.size()), olderStreamsAsVersion8 ? 2 : 1);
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
    const std::string temporary = path + ".part";
    std::FILE* file = std::fopen(temporary.c_str(), "wb");
    if (file == nullptr) throw std::runtime_error("cannot create " + path);
    bool ok = true;
    std::string error;
    try {
        if (toStream) {
            std::vector<char> buffer(static_cast<std::size_t>(model.getModelSize()));
            const int written = model.writeToStream(buffer.data());
            if (written != static_cast<int>(buffer.size())) throw std::runtime_error("stream size mismatch");
            ok = std::fwrite(buffer.data(), 1, buffer.size(), file) == buffer.size();
        } else {
            model.writeToFile(file);
        }
    } catch (const std::exception& e) {
        ok = false;
        error = e.what();
    }
    ok = !std::ferror(file) && ok;
    ok = std::fclose(file) == 0 && ok;
    if (ok && std::rename(temporary.c_str(), path.c_str()) == 0) return;
    std::remove(temporary.c_str());
    throw std::runtime_error("cannot write " + path + (error.empty() ? "" : ": " + error));
}

namespace {

// A cell as a float: empty and "nan" (any case) are NaN; anything else must be a
// whole number in decimal notation.
bool parseCell(const std::string& cell, float& value) {
    std::size_t begin = cell.find_first_not_of(" \t");
    if (begin == std::string::npos) {
        value = std::nanf("");
        return true;
    }
    const std::size_t end = cell.find_last_not_of(" \t") + 1;
    const std::string text = cell.substr(begin, end - begin);
    if (text.size() == 3 && std::tolower(text[0]) == 'n' && std::tolower(text[1]) == 'a' &&
        std::tolower(text[2]) == 'n') {
        value = std::nanf("");
        return true;
    }
    char* stop = nullptr;
    errno = 0;
    const float parsed = std::strtof(text.c_str(), &stop);
    if (stop != text.c_str() + text.size()) return false;
    value = parsed;
    return true;
}

}  // namespace

std::size_t predictCsv(const Model& model, std::istream& in, std::ostream& out, const PredictOptions& options) {
    const ContModel* cont = dynamic_cast<const ContModel*>(&model);
    const CatModel* cat = dynamic_cast<const CatModel*>(&model);
    if (!cont && !cat) throw std::runtime_error("the model is neither continuous nor categorical");

    CsvReader reader(in);
    std::vector<std::string> header;
    if (!reader.next(header)) throw std::runtime_error("the input is empty: a header row is needed");
    const std::vector<std::string> inputs = inputNames(model);

    std::unordered_map<std::string, std::size_t> inputIndex;
    for (std::size_t c = 0; c < inputs.size(); ++c) inputIndex.emplace(inputs[c], c);
    const bool hasId = !header.empty() && inputIndex.find(header[0]) == inputIndex.end();

    // columns[c] is the CSV column feeding model input c.
    std::vector<std::size_t> columns(inputs.size());
    if (options.byPosition) {
        const std::size_t first = hasId ? 1 : 0;
        if (header.size() < first + inputs.size())
            throw std::runtime_error("the header has " + std::to_string(header.size() - first) +
                                     " input columns; the model needs " + std::to_string(inputs.size()));
        for (std::size_t c = 0; c < inputs.size(); ++c) columns[c] = first + c;
    } else {
        std::unordered_map<std::string, std::size_t> headerIndex;
        for (std::size_t i = header.size(); i-- > 0;) headerIndex[header[i]] = i;
        for (std::size_t c = 0; c < inputs.size(); ++c) {
            const auto found = headerIndex.find(inputs[c]);
            if (found == headerIndex.end())
                throw std::runtime_error("column '" + inputs[c] + "' (model input " + std::to_string(c + 1) +
                                         ") is missing from the header");
            columns[c] = found->second;
        }
    }

    out << csvField(hasId ? header[0] : "id");
    std::vector<std::string> categories;
    if (cont) {
        out << ",value,uncertainty\n";
    } else {
        categories = cat->getModelCategories();
        out << ",category";
        for (const auto& name : categories) out << "," << csvField(name);
        out << "\n";
    }

    std::vector<std::string> fields;
    std::vector<float> x(inputs.size());
    std::size_t rows = 0;
    while (reader.next(fields)) {
        const std::string where = "line " + std::to_string(reader.lineNumber());
        if (fields.size() != header.size())
            throw std::runtime_error(where + ": " + std::to_string(fields.size()) + " fields; the header has " +
                                     std::to_string(header.size()));
        for (std::size_t c = 0; c < inputs.size(); ++c) {
            if (!parseCell(fields[columns[c]], x[c]))
                throw std::runtime_error(where + ", column '" + header[columns[c]] + "': '" + fields[columns[c]] +
                                         "' is not a number");
        }
        ++rows;
        out << csvField(hasId ? fields[0] : std::to_string(rows));
        try {
            if (cont) {
                const std::pair<float, float> p = (*cont)(x);
                out << "," << number(p.first) << "," << number(p.second) << "\n";
            } else {
                const auto p = (*cat)(x);
                out << "," << csvField(p.first < categories.size() ? categories[p.first] : std::string());
                if (p.second.size() != categories.size())
                    throw std::runtime_error("the model gave " + std::to_string(p.second.size()) +
                                             " scores for " + std::to_string(categories.size()) + " categories");
                for (const auto& score : p.second) out << "," << number(score.second);
                out << "\n";
            }
        } catch (const std::exception& e) {
            throw std::runtime_error(where + ": " + e.what());
        }
        if (options.progress && rows % 10000 == 0) std::cerr << "\rscored " << rows << " rows" << std::flush;
    }
    if (options.progress && rows >= 10000) std::cerr << "\rscored " << rows << " rows" << std::endl;
    return rows;
}
