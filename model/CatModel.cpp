#include "model/CatModel.h"

#include <iomanip>
#include <limits>
#include <sstream>
#include <stdexcept>

#include "encoding/Reader.h"
#include "encoding/Writer.h"

using qsm::Reader;
using qsm::Writer;

namespace {

void writeRows(std::ostream& s, const Matrix& m) {
    for (unsigned i = 0; i < m.rows(); ++i) {
        for (unsigned j = 0; j < m.cols(); ++j) s << " " << m(i, j);
        s << std::endl;
    }
}

}  // namespace

CatModel::CatModel() { modelType = MODEL_CATEGORICAL; }

CatModel::CatModel(std::FILE* file) : ModelEntryPoints(file) { readFileSection(file); }

// The lists and matrices are copied before anything changes; the Model part
// gives the strong guarantee itself.
CatModel& CatModel::operator=(const CatModel& other) {
    if (this == &other) return *this;
    std::vector<std::string> names = other.categories;
    std::vector<float> values = other.thresholds;
    Matrix training(other.trainingConfusionMatrix);
    Matrix validation(other.validationConfusionMatrix);
    Matrix test(other.testConfusionMatrix);
    Model::operator=(other);
    categories.swap(names);
    thresholds.swap(values);
    classified = other.classified;
    trainingConfusionMatrix = std::move(training);
    validationConfusionMatrix = std::move(validation);
    testConfusionMatrix = std::move(test);
    return *this;
}

CatModel::~CatModel() = default;

void CatModel::swap(CatModel& other) noexcept {
    using std::swap;
    Model::swap(other);
    swap(categories, other.categories);
    swap(thresholds, other.thresholds);
    swap(classified, other.classified);
    swap(trainingConfusionMatrix, other.trainingConfusionMatrix);
    swap(validationConfusionMatrix, other.validationConfusionMatrix);
    swap(testConfusionMatrix, other.testConfusionMatrix);
}

// Reference batch path: each row through operator(). Classes with a faster
// path override it and keep every row's result the same. A category the
// prediction gives no score for scores NaN.
void CatModel::predictBatch(const RowBlock& block, std::int32_t* chosen, float* scores,
                            DomainResult* domain) const {
    checkBlock(block);
    const std::size_t k = categories.size();
    std::vector<float> row(block.columns);
    for (std::size_t r = 0; r < block.rows; ++r) {
        const float* source = block.data + r * block.stride;
        row.assign(source, source + block.columns);
        const auto p = (*this)(row);
        chosen[r] = static_cast<std::int32_t>(p.first);
        for (std::size_t c = 0; c < k; ++c)
            scores[r * k + c] = c < p.second.size() ? p.second[c].second : std::numeric_limits<float>::quiet_NaN();
        if (domain != nullptr) domain[r] = DomainResult{};
    }
}

void CatModel::writeCategoriesHTML(std::ostream& s) const {
    const std::size_t n = categories.size();
    s << "<p>Data was classified into " << n << " classes</p><ul>";
    if (classified || n < 2 || thresholds.size() < n - 1) {
        for (const std::string& name : categories) s << "<li>class " << name << "</li>";
    } else {
        s << "<li>Y &lt;= " << thresholds[0] << ", class " << categories[0] << "</li>";
        for (std::size_t j = 1; j + 1 < n; ++j)
            s << "<li>" << thresholds[j - 1] << "&lt; Y &lt;= " << thresholds[j] << ", class " << categories[j]
              << "</li>";
        s << "<li>" << thresholds[n - 2] << "&lt; Y, class " << categories[n - 1] << "</li>";
    }
    s << "</ul>" << "<p></p>";
    s << "<p><h4>Confusion matrices</h4></p>" << "<p></p>";
    s << "<p><h4>Training set</h4></p>" << formatMatrix(trainingConfusionMatrix, categories) << "<p></p>";
    s << "<p><h4>Validation set</h4></p>" << formatMatrix(validationConfusionMatrix, categories) << "<p></p>";
    if (testConfusionMatrix.rows() > 0)
        s << "<p><h4>Test set</h4></p>" << formatMatrix(testConfusionMatrix, categories);
}

float CatModel::expectedCategory(const std::vector<std::pair<std::string, float>>& scores) {
    float e = 0.0f;
    for (std::size_t j = 0; j < scores.size(); ++j) e = static_cast<float>(j) * scores[j].second + e;
    return e;
}

// Section:
//   category count c (32-bit), c category names (line strings in files, C
//   strings in streams), c - 1 thresholds (floats, no count), then the
//   training, validation and test confusion matrices as Matrix records. In
//   files older than version 7 the matrix elements are 4-byte floats.
// The model changes only once the whole section has been read.
void CatModel::readSection(Reader& in) {
    const bool file = in.isFile();
    const std::size_t count = in.checkCount(in.getInt32(), 1);
    std::vector<std::string> names;
    names.reserve(count);
    for (std::size_t i = 0; i < count; ++i) names.push_back(file ? in.getLine() : in.getCString());
    std::vector<float> values;
    if (count > 1) in.appendFloats(values, count - 1);
    Matrix training, validation, test;
    training.readFrom(in, file, modelVersion);
    validation.readFrom(in, file, modelVersion);
    test.readFrom(in, file, modelVersion);
    categories = std::move(names);
    thresholds = std::move(values);
    trainingConfusionMatrix = std::move(training);
    validationConfusionMatrix = std::move(validation);
    testConfusionMatrix = std::move(test);
}

void CatModel::writeSection(Writer& out) const {
    out.putInt32(static_cast<std::int32_t>(categories.size()));
    for (const auto& name : categories) out.isFile() ? out.putLine(name) : out.putCString(name);
    out.putFloats(thresholds.data(), thresholds.size());
    trainingConfusionMatrix.writeTo(out);
    validationConfusionMatrix.writeTo(out);
    testConfusionMatrix.writeTo(out);
}

// The section stores no threshold count: readers take one fewer than the
// categories. A model holding another number would be written out of step
// with everything after it, so it is refused before anything is written.
void CatModel::checkWritable() const {
    const std::size_t expected = categories.empty() ? 0 : categories.size() - 1;
    if (thresholds.size() != expected)
        throw std::logic_error("Cannot write categorical model: " + std::to_string(thresholds.size()) +
                               " thresholds for " + std::to_string(categories.size()) + " categories");
}

std::string CatModel::getAsString() {
    std::ostringstream s;
    s << Model::getAsString() << std::endl;
    s << "Model Categories:" << std::endl;
    for (const auto& name : categories) s << "   " << name << std::endl;
    s << std::endl << "Model Thresholds: " << std::endl;
    for (float t : thresholds) s << "   " << t << std::endl;
    s << "Training set Kappa: " << trainingSetStats.first << "  Accuracy: " << trainingSetStats.second << std::endl;
    s << "Validation set Kappa: " << validationSetStats.first << "  Accuracy: " << validationSetStats.second
      << std::endl;
    s << "Test set Kappa: " << testSetStats.first << "  Accuracy: " << testSetStats.second << std::endl;
    s << std::endl << "Training confusion matrix:" << std::endl;
    writeRows(s, trainingConfusionMatrix);
    s << std::endl << "Validation confusion matrix:" << std::endl;
    writeRows(s, validationConfusionMatrix);
    s << std::endl << "Test confusion matrix:" << std::endl;
    writeRows(s, testConfusionMatrix);
    s << std::endl;
    return s.str();
}

// Element (i, j) counts molecules predicted as i and observed as j, so the row
// of observed category r shows m(c, r) under predicted category c. Sensitivity
// of k: m(k, k) over everything observed as k; specificity: m(k, k) over
// everything predicted as k. Sums are kept in single precision.
std::string CatModel::formatMatrix(const Matrix& m, const std::vector<std::string>& names) {
    const unsigned n = static_cast<unsigned>(names.size());
    // A matrix that cannot hold the table (fewer rows or columns than
    // categories, or more rows than columns for the row sums) gives no table
    // rather than an exception from describing a model.
    if (n == 0 || m.rows() < n || m.cols() < n || m.rows() > m.cols()) return std::string();

    std::vector<float> sensitivity(n), specificity(n);
    for (unsigned k = 0; k < n; ++k) {
        const float diagonal = static_cast<float>(m(k, k));
        float observed = 0.0f;
        float predicted = 0.0f;
        for (unsigned i = 0; i < m.rows(); ++i) {
            observed = static_cast<float>(observed + m(i, k));
            predicted = static_cast<float>(predicted + m(k, i));
        }
        sensitivity[k] = diagonal / observed;
        specificity[k] = diagonal / predicted;
    }

    const unsigned w = 100;
    std::ostringstream s;
    s.precision(3);
    s << "<table width=" << (n + 2) * w << ">";
    s << "<tr><th width=" << w << "></th><th width=" << w << " align=left></th><th width=" << w
      << " align=left colspan=" << n << ">Predicted</th></tr>";
    s << "<tr><td width=" << w << "></td><td width=" << w << "></td>";
    for (unsigned k = 0; k < n; ++k) s << "<td width=" << w << ">" << names[k] << "</td>";
    s << "</tr>";
    for (unsigned r = 0; r < n; ++r) {
        if (r == 0)
            s << "<tr><td width=" << w << "><b>Observed</b></td>";
        else
            s << "<tr><td width=" << w << "></td>";
        s << "<td width=" << w << ">" << names[r] << "</td>";
        for (unsigned c = 0; c < n; ++c) s << "<td width=" << w << ">" << m(c, r) << "</td>";
        s << "</tr>";
    }
    s << "</table>" << "<p></p>" << "<ul>";
    for (unsigned k = 0; k < n; ++k) {
        s << "<li>Sensitivity for " << names[k] << std::setw(4) << ": " << sensitivity[k] << "</li>";
        s << "<li>Specificity for " << names[k] << std::setw(4) << ": " << specificity[k] << "</li>";
    }
    s << "</ul>" << "<p></p>";
    return s.str();
}
