#ifndef QSM_MODEL_METADATA_H
#define QSM_MODEL_METADATA_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

class Model;

// Short description of a stored model for listing it and deciding how to run
// it: names, type and method labels, the descriptors it needs, whether it can
// give per-atom contributions, its range and units or its categories.
class Metadata {
public:
    explicit Metadata(std::string id = std::string()) : id(std::move(id)) {}

    // Fills the record from a model (the ID and folder are left as they are).
    void extractData(Model* model);

    const std::string& getID() const { return id; }
    const std::string& getFolder() const { return folder; }
    const std::string& getType() const { return type; }
    const std::string& getHeader() const { return header; }
    const std::string& getMethod() const { return method; }
    std::uint32_t getExtDescs() const { return extDescs; }
    const std::vector<std::string>& getExtDescNames() const { return extDescNames; }
    bool isGlowing() const { return glowing; }
    bool isInteractive() const { return interactive; }
    bool isGlowingInteractive() const { return glowingInteractive; }
    const std::string& getShortName() const { return shortName; }
    const std::string& getLongName() const { return longName; }
    const std::string& getDescription() const { return description; }
    bool isNative() const { return native; }
    bool needsMol() const { return needsMolecule; }
    const std::pair<float, float>& getRange() const { return range; }
    const std::string& getUnits() const { return units; }
    const std::vector<std::string>& getCategories() const { return categories; }

    void setFolder(const std::string& value) { folder = value; }
    void setType(const std::string& value) { type = value; }
    void setHeader(const std::string& value) { header = value; }
    void setMethod(const std::string& value) { method = value; }
    void setExtDescNames(const std::vector<std::string>& names) {
        extDescNames = names;
        extDescs = static_cast<std::uint32_t>(names.size());
    }
    void setGlowing(bool value) { glowing = value; }
    void setInteractive(bool value) { interactive = value; }
    void setGlowingInteractive(bool value) { glowingInteractive = value; }
    void setShortName(const std::string& value) { shortName = value; }
    void setLongName(const std::string& value) { longName = value; }
    void setDescription(const std::string& value) { description = value; }
    void setNeedsMol(bool value) { needsMolecule = value; }
    void setRange(const std::pair<float, float>& value) { range = value; }
    void setUnits(const std::string& value) { units = value; }
    void setCategories(const std::vector<std::string>& value) { categories = value; }

    // Method label of the metadata ("Decision Tree with PLS", "Alert model", ...;
    // "Unknown" for any value without one).
    static std::string methodLabel(int method);

private:
    std::string id;
    std::string folder;
    std::string type;
    std::string header;
    std::string method;
    std::uint32_t extDescs = 0;
    std::vector<std::string> extDescNames;
    bool glowing = false;
    bool interactive = false;
    bool glowingInteractive = false;
    std::string shortName;
    std::string longName;
    std::string description;
    bool native = false;
    bool needsMolecule = true;
    std::pair<float, float> range{0.0f, 0.0f};
    std::string units;
    std::vector<std::string> categories;
};

#endif  // QSM_MODEL_METADATA_H
