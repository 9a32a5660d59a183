#ifndef QSM_MODELS_GAUSSIAN_PROCESS_GAUSSIANPROCESSCONTMODEL_H
#define QSM_MODELS_GAUSSIAN_PROCESS_GAUSSIANPROCESSCONTMODEL_H

#include <Eigen/Core>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "model/ContModel.h"
#include "model/ModelEntryPoints.h"
#include "models/gaussian_process/GaussianProcessKernel.h"
#include "models/gaussian_process/SquaredExponentialKernel.h"
#include "numerics/Matrix.h"

// Gaussian process regression with a squared-exponential kernel over the
// training descriptors: the prediction is the posterior mean, the uncertainty
// the posterior standard deviation, both scaled by scaleFactor / 10 (the mean
// also shifted by shiftAmount).
//
// Kernel between an input x and training row i:
//   k_i = theta1 * exp(-0.5 * sum_j (X_ij - x_j)^2 / s_j^2) + theta2
// with the sum rounded to float after every term and k_i rounded to float.
//
// The model holds the kernel parameters and training table (its
// SquaredExponentialKernel part), the inverse of the training covariance and
// the training targets, and caches alphaVector = invCovMatrix * yVector. Hotelling data is
// read only from version-4 files (it takes no part in predictions); the model
// owns it and gives each copy a record of its own.
class GaussianProcessContModel : public ModelEntryPoints<GaussianProcessContModel, ContModel, METHOD_GAUSSIAN_PROCESS>, public SquaredExponentialKernel {
public:
    GaussianProcessContModel();
    GaussianProcessContModel(const std::string& name, const std::string& header);
    explicit GaussianProcessContModel(std::FILE* file);
    GaussianProcessContModel(const GaussianProcessContModel& other);
    GaussianProcessContModel& operator=(const GaussianProcessContModel& other);
    ~GaussianProcessContModel() override;

    const std::string getDescriptionHTML() const override;
    std::string getAsString() override;

    // (mean, standard deviation). An input whose length is not the column count
    // of the training table gives (0, 0). A model whose arrays disagree in size
    // cannot predict (std::logic_error).
    std::pair<float, float> operator()(const std::vector<float>& x) const override;
    // The input is a followed by b.
    std::pair<float, float> operator()(const std::vector<float>& a, const std::vector<float>& b) const override;
    // The prediction for x; atomContributions gets, per atom, the sum over
    // columns of the derivative of the mean times the atom's weight. atomWeights
    // holds one row per column in column order (at least one, at most one per
    // column, all of one length; std::invalid_argument otherwise). For an input
    // of the wrong length the result is (0, 0) and atomContributions is left
    // unchanged.
    std::pair<float, float> runGlowing(const std::vector<float>& x, const std::vector<std::vector<float>>& atomWeights,
                                       std::vector<float>& atomContributions) const override;
    // A chunk of rows at a time: the kernel vectors with the single-row rounding
    // of every element, then the means and variances in the library's own fixed
    // order, so that a row's result depends on the row and the model alone (not
    // on the block, the thread or the processor). They sum in another order than
    // the single-row path, so results agree with operator() to rounding: the mean
    // to a few float ulps, the standard deviation to about 1e-6 relative where
    // the variance is not lost to cancellation. No Hotelling test: domain
    // results are NotTested. The first batch after the arrays are set factors
    // the inverse covariance (O(n^3 / 3)).
    void predictBatch(const RowBlock& block, float* values, float* uncertainties,
                      DomainResult* domain = nullptr) const override;

    float getScaleFactor() const { return scaleFactor; }
    void setScaleFactor(float value) { scaleFactor = value; }
    float getShiftAmount() const { return shiftAmount; }
    void setShiftAmount(float value) { shiftAmount = value; }

    const EigenMatrix& getInvCovMatrix() const { return invCovMatrix; }
    // Both forms recompute alphaVector when the column count of the inverse
    // covariance equals the length of the targets.
    void setInvCovMatrix(const Matrix& matrix);
    void setInvCovMatrix(const EigenMatrix& matrix);
    const EigenVector& getYVector() const { return yVector; }
    // A column matrix: element (r, 0) becomes target r.
    void setYMatrix(const Matrix& matrix);
    void setYMatrix(const EigenVector& vector);

private:
    // The inherited entry points call the section reader and writer below.
    friend ModelEntryPoints;
    void swap(GaussianProcessContModel& other) noexcept;
    void readSection(qsm::Reader& in);
    void writeSection(qsm::Writer& out) const;
    void checkWritable() const;
    void updateAlpha();
    // Throws std::logic_error unless the arrays agree (n training rows, d columns).
    void checkConsistent() const;
    std::pair<float, float> predict(const qsm::gp::InputColumns& x, EigenVector& k) const;
    // The kernel vector k (n values) of input x.
    void kernel(const qsm::gp::InputColumns& x, double* k) const;
    // (mean, standard deviation) from k . alpha and k' invCov k.
    std::pair<float, float> posterior(double kAlpha, double q) const;

    float scaleFactor = 10.0f;
    float shiftAmount = 0.0f;
    EigenMatrix invCovMatrix;
    EigenVector yVector;
    EigenVector alphaVector;
    // For batches: the variance term's factor and alphaVector, packed.
    qsm::gp::Derived<qsm::gp::PackedColumns> batchPlan;
};

#endif  // QSM_MODELS_GAUSSIAN_PROCESS_GAUSSIANPROCESSCONTMODEL_H
