#ifndef QSM_MODEL_CATMODEL_H
#define QSM_MODEL_CATMODEL_H

#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "model/Batch.h"
#include "model/Model.h"
#include "model/ModelEntryPoints.h"
#include "numerics/Matrix.h"

// Abstract base of every categorical (classification) model: the category
// names, the thresholds between consecutive categories (one fewer than the
// categories), a classified flag, and the confusion matrices of the training,
// validation and test sets. Confusion matrix element (i, j) counts molecules
// predicted in category i whose observed category is j.
//
// A prediction is the index of the chosen category and one (category name,
// score) pair per category, in category order.
class CatModel : public ModelEntryPoints<CatModel, Model> {
public:
    CatModel();
    explicit CatModel(std::FILE* file);
    CatModel(const CatModel& other) = default;
    // Strong guarantee: a failed allocation leaves this model as it was.
    CatModel& operator=(const CatModel& other);
    ~CatModel() override;

    std::string getAsString() override;

    virtual std::pair<unsigned, std::vector<std::pair<std::string, float>>> operator()(
        const std::vector<float>& a, const std::vector<float>& b) const = 0;
    virtual std::pair<unsigned, std::vector<std::pair<std::string, float>>> operator()(
        const std::vector<float>& x) const = 0;
    virtual std::pair<unsigned, std::vector<std::pair<std::string, float>>> runGlowing(
        const std::vector<float>& x, const std::vector<std::vector<float>>& atomWeights,
        std::vector<float>& atomContributions) const = 0;

    // Scores every row of `block`: categories[r] is the chosen category's index
    // and scores[r * k + c] the score of category c, with k the number of
    // categories (getModelCategories().size()); `domain`, when not null, gets
    // domain[r]. Each row's result is what operator()(row) gives. Single-threaded;
    // may run concurrently on one model. A block whose column count differs
    // from getColumnCount() throws std::invalid_argument before anything is
    // written.
    virtual void predictBatch(const RowBlock& block, std::int32_t* categories, float* scores,
                              DomainResult* domain = nullptr) const;

    std::vector<std::string> getModelCategories() const { return categories; }
    void setModelCategories(std::vector<std::string> names) { categories = std::move(names); }
    std::vector<float> getModelThresholds() const { return thresholds; }
    void setModelThresholds(std::vector<float> values) { thresholds = std::move(values); }
    void setClassified(bool value) { classified = value; }
    bool isClassified() const { return classified; }

    const Matrix& getTrainingConfusionMatrix() const { return trainingConfusionMatrix; }
    const Matrix& getValidationConfusionMatrix() const { return validationConfusionMatrix; }
    const Matrix& getTestConfusionMatrix() const { return testConfusionMatrix; }
    void setTrainingConfusionMatrix(const Matrix& m) { trainingConfusionMatrix = m; }
    void setValidationConfusionMatrix(const Matrix& m) { validationConfusionMatrix = m; }
    void setTestConfusionMatrix(const Matrix& m) { testConfusionMatrix = m; }

protected:
    // Exchanges every field with `other` (see Model::swap).
    void swap(CatModel& other) noexcept;

    // HTML table of a confusion matrix (observed categories as rows, predicted
    // as columns) followed by each category's sensitivity and specificity. A
    // matrix with fewer rows or columns than there are names (a model without a
    // validation or test set has an empty one), or an empty name list, gives
    // the empty string.
    static std::string formatMatrix(const Matrix& m, const std::vector<std::string>& names);
    // The HTML of the categories and the confusion matrices: "Data was classified
    // into n classes", then the class list (the thresholds between the
    // categories when the model has at least two categories and a threshold
    // between each pair and is not marked classified; the class names
    // otherwise), then the training and validation matrices and, when it has
    // rows, the test matrix, each through formatMatrix.
    void writeCategoriesHTML(std::ostream& s) const;
    // E = sum over categories of j x score j, in category order, in single
    // precision: the expected category that per-atom contributions compare.
    static float expectedCategory(const std::vector<std::pair<std::string, float>>& scores);

    std::vector<std::string> categories;
    std::vector<float> thresholds;
    bool classified = false;
    Matrix trainingConfusionMatrix;
    Matrix validationConfusionMatrix;
    Matrix testConfusionMatrix;

private:
    // The inherited entry points call the section reader and writer below.
    friend ModelEntryPoints;
    void readSection(qsm::Reader& in);
    void writeSection(qsm::Writer& out) const;
    void checkWritable() const;
};

#endif  // QSM_MODEL_CATMODEL_H
