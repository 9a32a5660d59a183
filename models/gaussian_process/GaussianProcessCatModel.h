#ifndef QSM_MODELS_GAUSSIAN_PROCESS_GAUSSIANPROCESSCATMODEL_H
#define QSM_MODELS_GAUSSIAN_PROCESS_GAUSSIANPROCESSCATMODEL_H

#include <Eigen/Core>

#include <string>
#include <utility>
#include <vector>

#include "model/CatModel.h"
#include "model/ModelEntryPoints.h"
#include "models/gaussian_process/GaussianProcessKernel.h"
#include "models/gaussian_process/SquaredExponentialKernel.h"
#include "numerics/Matrix.h"

// Two-class Gaussian process classification. The latent function has the
// squared-exponential kernel of the regression model, evaluated in double:
//   k_i = theta1 * exp(-0.5 * sum_j (X_ij - x_j)^2 / s_j^2) + theta2,
// with latent mean f = k' invH d and variance v = theta1 + theta2 - 2 k' invH L k
// (invH = invHMatrix, L = lambdaMatrix, d = dVector). The probability of the
// second category is p = 1 / (exp(-kappa f) + 1) with kappa = 1 / sqrt(1 + pi v / 8);
// the first category scores 1 - p, and the second is chosen when p >= 0.5.
class GaussianProcessCatModel : public ModelEntryPoints<GaussianProcessCatModel, CatModel, METHOD_GAUSSIAN_PROCESS_CAT>, public SquaredExponentialKernel {
public:
    using Result = std::pair<unsigned, std::vector<std::pair<std::string, float>>>;

    GaussianProcessCatModel();
    GaussianProcessCatModel(const std::string& name, const std::string& header);
    explicit GaussianProcessCatModel(std::FILE* file);
    GaussianProcessCatModel(const GaussianProcessCatModel& other);
    GaussianProcessCatModel& operator=(const GaussianProcessCatModel& other);
    ~GaussianProcessCatModel() override;

    const std::string getDescriptionHTML() const override;

    // An input whose length is not the column count of the training table is
    // reported on standard output and gives category 0 with score 1 (every other
    // category 0). A model without two categories or whose arrays disagree in
    // size cannot predict (std::logic_error).
    Result operator()(const std::vector<float>& x) const override;
    // Joins a and b and calls the one-vector form.
    Result operator()(const std::vector<float>& a, const std::vector<float>& b) const override;
    // The prediction for x; atomContributions gets, per atom, the sum over
    // columns of the derivative of p times the atom's weight. atomWeights holds
    // one row per column in column order (at least one, at most one per column,
    // all of one length; std::invalid_argument otherwise). For an input of the
    // wrong length the default result is returned without a message and
    // atomContributions is left unchanged.
    Result runGlowing(const std::vector<float>& x, const std::vector<std::vector<float>>& atomWeights,
                      std::vector<float>& atomContributions) const override;
    // A chunk of rows at a time: the kernel vectors with the single-row
    // arithmetic of every element, then the latent means and variances in the
    // library's own fixed order, so that a row's result depends on the row and
    // the model alone (not on the block, the thread or the processor). They sum
    // in another order than the single-row path, so the probabilities agree with
    // operator() to about 1e-6 relative (and the category with them, but for a
    // probability within that of 0.5). Scores beyond the two categories are NaN;
    // no Hotelling test, so the domain results are NotTested. The first batch
    // after the matrices are set derives a factor of invH L (one n x n x n
    // product and a factorisation).
    void predictBatch(const RowBlock& block, std::int32_t* categories, float* scores,
                      DomainResult* domain = nullptr) const override;

    const EigenMatrix& getLambdaMatrix() const { return lambdaMatrix; }
    void setLambdaMatrix(const EigenMatrix& matrix);
    const EigenMatrix& getInvHMatrix() const { return invHMatrix; }
    void setInvHMatrix(const EigenMatrix& matrix);
    const EigenVector& getVectordMatrix() const { return dVector; }
    void setVectordMatrix(const EigenVector& vector);

private:
    // What a prediction computes, kept for the contributions.
    struct Latent {
        EigenVector k;      // kernel vector
        EigenVector r;      // invH' k
        EigenVector s;      // L' r
        double f = 0.0;     // latent mean
        double v = 0.0;     // latent variance
        double kappa = 0.0;
        float p = 0.0f;     // probability of the second category
    };

    // The inherited entry points call the section reader and writer below.
    friend ModelEntryPoints;
    void swap(GaussianProcessCatModel& other) noexcept;
    void readSection(qsm::Reader& in);
    void writeSection(qsm::Writer& out) const;
    void checkWritable() const;
    void checkConsistent() const;
    // k, f, v, kappa and p for x; `lambdaK`, when given, receives lambda k.
    void latent(const std::vector<float>& x, Latent& out, EigenVector* lambdaK = nullptr) const;
    void lambdaPass(Latent& state, EigenVector* lambdaK) const;
    // The kernel vector k (n values) of input x.
    void kernel(const qsm::gp::InputColumns& x, double* k) const;
    // v, kappa and p from the latent mean f and q = k' invH L k.
    void probability(double q, Latent& state) const;
    Result resultFor(float p) const;
    Result defaultResult() const;
    // Recomputes invHTimesD once invH and d agree in size.
    void updateInvHTimesD();

    EigenMatrix lambdaMatrix;
    EigenMatrix invHMatrix;
    EigenVector dVector;
    // invHMatrix * dVector, the derivative of the latent mean along the kernel
    // vector; it does not depend on the input, so contributions need not form it.
    EigenVector invHTimesD;
    // For batches: the factor of the symmetric part of invH L, whose quadratic
    // form k' invH L k is the variance term (invH L itself when that part is not
    // positive definite), and invH d, packed.
    qsm::gp::Derived<qsm::gp::PackedColumns> batchPlan;
};

#endif  // QSM_MODELS_GAUSSIAN_PROCESS_GAUSSIANPROCESSCATMODEL_H
