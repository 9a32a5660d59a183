#ifndef QSM_MODELS_LINEAR_ALERTMODEL_H
#define QSM_MODELS_LINEAR_ALERTMODEL_H

#include <string>
#include <utility>
#include <vector>

#include "model/ContModel.h"
#include "model/ModelEntryPoints.h"

// Continuous model that counts structural alerts: one threshold per input
// column, and the prediction is the number of input values that reach their
// threshold, with an uncertainty of 0. Per-atom contributions are the average
// atom weights of the alerts that fire.
//
// The model neither uses nor releases Hotelling data; a record set on it stays
// with the caller.
class AlertModel : public ModelEntryPoints<AlertModel, ContModel, METHOD_ALERT> {
public:
    AlertModel();
    explicit AlertModel(std::FILE* file);
    AlertModel(const AlertModel& other) = default;
    AlertModel& operator=(const AlertModel& other);
    ~AlertModel() override;

    const std::string getDescriptionHTML() const override;

    // Inputs may be shorter than the thresholds (missing columns never fire);
    // a longer one is refused with std::invalid_argument.
    std::pair<float, float> operator()(const std::vector<float>& x) const override;
    std::pair<float, float> operator()(const std::vector<float>& a, const std::vector<float>& b) const override;
    // `atomWeights` needs at least one row per input value, all rows of the same
    // length (std::invalid_argument otherwise); rows past the input are unused.
    std::pair<float, float> runGlowing(const std::vector<float>& x, const std::vector<std::vector<float>>& atomWeights,
                                       std::vector<float>& atomContributions) const override;
    // Rows scored as operator() scores them (no Hotelling test: the domain results are NotTested).
    void predictBatch(const RowBlock& block, float* values, float* uncertainties,
                      DomainResult* domain = nullptr) const override;

    const std::vector<float>& getThresholds() const { return thresholds; }
    void setThresholds(const std::vector<float>& values) { thresholds = values; }

private:
    // The inherited entry points call the section reader and writer below.
    friend ModelEntryPoints;
    void swap(AlertModel& other) noexcept;
    void readSection(qsm::Reader& in);
    void writeSection(qsm::Writer& out) const;
    void checkStreamWritable() const;
    void checkInput(std::size_t length) const;
    // Number of positions of `a` followed by `b` whose value reaches its threshold.
    template <class OnFire>
    float countAlerts(const std::vector<float>& a, const std::vector<float>& b, OnFire onFire) const;

    std::vector<float> thresholds;
};

#endif  // QSM_MODELS_LINEAR_ALERTMODEL_H
