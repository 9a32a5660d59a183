#ifndef QSM_MODEL_CONTMODEL_H
#define QSM_MODEL_CONTMODEL_H

#include <string>
#include <utility>
#include <vector>

#include "model/Batch.h"
#include "model/Model.h"
#include "model/ModelEntryPoints.h"

namespace ContModelUnits {
enum Model_Units : std::int32_t {
    OTHER = 0,
    UM = 1,
    LOG_UM = 2,
    NM = 3,
    LOG_NM = 4,
    PKI_PIC50 = 5,
    RATIO = 6,
    LOG_RATIO = 7,
    PERCENT = 8
};
}  // namespace ContModelUnits

// Abstract base of every continuous (regression) model: units, expected range,
// the uncertainties reported inside the 95% and 99% Hotelling regions, and the
// two F quantiles defining those regions. The quantiles are stored by the
// concrete classes in their own sections.
class ContModel : public ModelEntryPoints<ContModel, Model> {
public:
    ContModel();
    explicit ContModel(std::FILE* file);
    ContModel(const ContModel& other) = default;
    // Strong guarantee: the Model part gives it, and the fields of this class
    // are plain values that copy without failing.
    ContModel& operator=(const ContModel& other) = default;
    ~ContModel() override;

    std::string getAsString() override;

    virtual std::pair<float, float> operator()(const std::vector<float>& a, const std::vector<float>& b) const = 0;
    virtual std::pair<float, float> operator()(const std::vector<float>& x) const = 0;
    virtual std::pair<float, float> runGlowing(const std::vector<float>& x,
                                               const std::vector<std::vector<float>>& atomWeights,
                                               std::vector<float>& atomContributions) const = 0;

    // Scores every row of `block` into values[r] and uncertainties[r] (and,
    // when `domain` is not null, domain[r]): each row's result is what
    // operator()(row) gives. Single-threaded; may run concurrently on one model.
    // A block whose column count differs from getColumnCount() throws
    // std::invalid_argument before anything is written.
    virtual void predictBatch(const RowBlock& block, float* values, float* uncertainties,
                              DomainResult* domain = nullptr) const;

    ContModelUnits::Model_Units getModelUnits() const { return units; }
    void setModelUnits(ContModelUnits::Model_Units value) { units = value; }
    const std::pair<float, float>& getRange() const { return range; }
    void setRange(const std::pair<float, float>& value) { range = value; }
    float getModel95Uncertainty() const { return model95Uncertainty; }
    void setModel95Uncertainty(float value) { model95Uncertainty = value; }
    float getModel99Uncertainty() const { return model99Uncertainty; }
    void setModel99Uncertainty(float value) { model99Uncertainty = value; }
    float getHotellings95Coeff() const { return hotellings95Coeff; }
    void setHotellings95Coeff(float value) { hotellings95Coeff = value; }
    float getHotellings99Coeff() const { return hotellings99Coeff; }
    void setHotellings99Coeff(float value) { hotellings99Coeff = value; }
    std::string getUnitsAsString() const;

    // Reported outside the 99% Hotelling region: the float with bits 0x7F7FFFEE.
    static const float OUTSIDE_UNCERTAINTY;

protected:
    // Exchanges every field with `other` (see Model::swap).
    void swap(ContModel& other) noexcept;

    // The uncertainty rule shared by the models that test their Hotelling data:
    // inside the 95% region the 95% uncertainty; with no 99% coefficient, or
    // inside the 99% region, the 99% uncertainty; otherwise OUTSIDE_UNCERTAINTY.
    // It is applied to a row whose T² statistic against `record` is
    // `statistic` (one statistic serves both levels: inside a level means
    // statistic < hotellingsLimit(coefficient, record)). When `domain` is not
    // null it receives the statistic, the limits of the levels this model tests
    // and the verdict. A level whose coefficient is 0 is not tested: its limit
    // is NaN and no row is inside it, so a row outside the 95% region of a
    // model without a 99% coefficient is Outside although it gets the 99%
    // uncertainty, and a model with neither coefficient gives NotTested (every
    // field NaN) for every row.
    float hotellingsUncertainty(float statistic, const HOTI* record, DomainResult* domain) const;

    // The same rule over a block of rows with the centred T² test of `record`:
    // uncertainties[r] for each row and, when `domain` is not null, the row's
    // statistic, limits and verdict from the same test.
    void hotellingsUncertainties(const RowBlock& block, const HOTI* record, float* uncertainties,
                                 DomainResult* domain) const;

    ContModelUnits::Model_Units units = ContModelUnits::OTHER;
    std::pair<float, float> range{0.0f, 0.0f};
    float model95Uncertainty = 0.0f;
    float model99Uncertainty = -1.0f;
    float hotellings95Coeff = 0.0f;
    float hotellings99Coeff = 0.0f;

private:
    // The inherited entry points call the section reader and writer below.
    friend ModelEntryPoints;
    void readSection(qsm::Reader& in);
    void writeSection(qsm::Writer& out) const;
};

#endif  // QSM_MODEL_CONTMODEL_H
