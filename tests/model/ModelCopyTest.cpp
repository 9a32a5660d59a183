/*
 * Tests the Model::copy overloads between the library's Matrix and Eigen matrices and vectors.
 * Each element must land at its own index, and destination elements outside the source's shape
 * must stay untouched. A destination smaller than the source in either dimension must make copy
 * throw std::logic_error with one fixed message. numbered() builds sources whose values show their
 * position, and expectSizeError() checks the thrown text.
 */
#include <gtest/gtest.h>

#include <Eigen/Core>

#include <functional>
#include <stdexcept>
#include <string>

#include "model/Model.h"
#include "numerics/Matrix.h"

namespace {

// Element (i, j) holds 10 × i + j, so element (2, 1) holds 21. For a symmetric matrix only the
// elements with j ≥ i are written.
Matrix numbered(unsigned rows, unsigned cols, Matrix::Type type = Matrix::General) {
    Matrix m(rows, cols, type);
    for (unsigned i = 0; i < rows; ++i)
        for (unsigned j = (type == Matrix::Symmetric ? i : 0); j < cols; ++j) m(i, j) = 10.0 * i + j;
    return m;
}

// Passes only on a std::logic_error with exactly this message. A normal return is recorded as a
// failure, and any other exception escapes the test.
void expectSizeError(const std::function<void()>& copy) {
    try {
        copy();
        ADD_FAILURE() << "no exception";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "Invalid operation: incorrect matrix size");
    }
}

}  // namespace

TEST(ModelCopy, MatrixToEigenKeepsEveryElementInPlace) {
    for (const Matrix& source : {numbered(2, 3), numbered(3, 3, Matrix::Symmetric)}) {
        // A larger destination keeps what lies outside the source's shape.
        Eigen::MatrixXd destination = Eigen::MatrixXd::Constant(4, 5, -1.0);
        Model::copy(destination, source);
        for (unsigned i = 0; i < 4; ++i)
            for (unsigned j = 0; j < 5; ++j)
                EXPECT_EQ(destination(i, j), i < source.rows() && j < source.cols() ? source(i, j) : -1.0)
                    << i << "," << j;
    }
    // A 2×2 destination is too narrow for a 2×3 source and too short for a 3×2 source.
    Eigen::MatrixXd small(2, 2);
    expectSizeError([&] { Model::copy(small, numbered(2, 3)); });
    expectSizeError([&] { Model::copy(small, numbered(3, 2)); });
}

TEST(ModelCopy, EigenToMatrix) {
    Eigen::MatrixXd source(2, 3);
    source << 1, 2, 3, 4, 5, 6;
    Matrix general(3, 4);
    general.fill(-1.0);
    Model::copy(general, source);
    for (unsigned i = 0; i < 3; ++i)
        for (unsigned j = 0; j < 4; ++j) EXPECT_EQ(general(i, j), i < 2 && j < 3 ? source(i, j) : -1.0);

    // A symmetric destination holds one element per pair; the later write wins.
    Eigen::MatrixXd square(2, 2);
    square << 1, 2, 3, 4;
    Matrix symmetric(2, 2, Matrix::Symmetric);
    Model::copy(symmetric, square);
    EXPECT_EQ(symmetric(0, 0), 1.0);
    // Element (0, 1) holds 3, the value of square(1, 0), not the 2 of square(0, 1).
    EXPECT_EQ(symmetric(0, 1), 3.0);
    EXPECT_EQ(symmetric(1, 1), 4.0);

    Matrix small(2, 2);
    small.fill(7.0);
    expectSizeError([&] { Model::copy(small, source); });
    // A refused copy leaves every element at 7, so the size check comes before any write.
    EXPECT_EQ(small(1, 1), 7.0);
}

TEST(ModelCopy, MatrixColumnToVector) {
    Eigen::VectorXd destination = Eigen::VectorXd::Constant(4, -1.0);
    // Only the source's first column is copied, giving 0, 10, 20, and the fourth element keeps its
    // −1.
    Model::copy(destination, numbered(3, 2));
    EXPECT_EQ(destination, (Eigen::VectorXd(4) << 0, 10, 20, -1).finished());
    Eigen::VectorXd small(2);
    expectSizeError([&] { Model::copy(small, numbered(3, 1)); });
    Eigen::VectorXd empty;
    // Copying an empty Matrix into an empty vector is not a size error.
    Model::copy(empty, Matrix());
    EXPECT_EQ(empty.size(), 0);
}
