#ifndef QSM_MODELS_GAUSSIAN_PROCESS_SQUAREDEXPONENTIALKERNEL_H
#define QSM_MODELS_GAUSSIAN_PROCESS_SQUAREDEXPONENTIALKERNEL_H

#include <Eigen/Core>

#include <cstdint>
#include <vector>

#include "numerics/Matrix.h"

// What the two Gaussian process models hold alike: the parameters of the
// squared-exponential kernel over the training descriptors,
//   k_i = theta1 * exp(-0.5 * sum_j (X_ij - x_j)^2 / s_j^2) + theta2,
// the training table X, the size of the descriptor pool the descriptors were
// chosen from, and their accessors. Each model stores and evaluates them in its
// own section and prediction; this part holds no ownership beyond its values.
class SquaredExponentialKernel {
public:
    float getTheta1() const { return theta1; }
    float getTheta2() const { return theta2; }
    float getTheta3() const { return theta3; }
    void setTheta1(float value) { theta1 = value; }
    void setTheta2(float value) { theta2 = value; }
    void setTheta3(float value) { theta3 = value; }
    const std::vector<float>& getScales() const { return scales; }
    void setScales(const std::vector<float>& values) { scales = values; }
    void setScales(const std::vector<double>& values);
    int getOrigDescs() const { return origDescs; }
    void setOrigDescs(int value) { origDescs = value; }

    const Matrix& getDescMatrix() const { return descMatrix; }
    void setDescMatrix(const Matrix& matrix);

    // Length scales relative to the spread of each training column and the size
    // of the descriptor pool (zeros when the pool size is unrecorded).
    std::vector<float> getNormScales() const;

protected:
    // Exchanges everything this part holds, for the models' copy-and-swap.
    void swapKernel(SquaredExponentialKernel& other) noexcept;

    float theta1 = 0.0f;
    float theta2 = 0.0f;
    float theta3 = 0.0f;
    std::vector<float> scales;
    std::int32_t origDescs = 10000;
    Matrix descMatrix;
    // descMatrix copied column by column (Eigen's storage order), so that the
    // kernel reads each descriptor's values for all rows in sequence.
    Eigen::MatrixXd descColumns;
};

#endif  // QSM_MODELS_GAUSSIAN_PROCESS_SQUAREDEXPONENTIALKERNEL_H
