/*
 * Google Test cases pin down Matrix: the General row-major and packed Symmetric storage, checked
 * access and its exact error messages, products, scalar operations, inverses, determinants, linear
 * solves, printing, and the binary record read and written through streams, files, Writer and
 * Reader. The anonymous-namespace helpers do the shared work. make builds a matrix from full
 * row-major values. full flattens it back through checked access, so both storage types compare as
 * plain vectors. dominant and positiveDefinite produce repeatable well-conditioned inputs.
 * Encoding tests compose expected bytes with le32, leDouble and leFloat, use temporary files, and
 * pass whole records to the Corruption checks for truncated and flipped input.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "encoding/Reader.h"
#include "encoding/Writer.h"
#include "numerics/Matrix.h"
#include "support/Corruption.h"
#include "support/TestFiles.h"

using namespace testing_support;

namespace {

// A matrix of the given type holding the full row-major values (only the upper
// triangle is taken for a Symmetric one).
Matrix make(unsigned rows, unsigned cols, const std::vector<double>& values, Matrix::Type type = Matrix::General) {
    // For a Symmetric matrix only the upper triangle (i <= j) is written, because checked access
    // to (i, j) and (j, i) reaches the same packed element. Writing the lower triangle too would
    // overwrite the upper values, so whatever the caller puts below the diagonal is ignored.
    // values must hold at least rows * cols entries.
    Matrix m(rows, cols, type);
    for (unsigned i = 0; i < rows; ++i)
        for (unsigned j = 0; j < cols; ++j)
            if (type == Matrix::General || i <= j) m(i, j) = values[i * cols + j];
    return m;
}

// Every element of the full matrix, through the checked access.
std::vector<double> full(const Matrix& m) {
    // Reading through operator() rather than getData() expands a packed Symmetric matrix to all
    // rows * cols values, e.g. 9 for a 3 x 3 that stores 6, so matrices of either type compare
    // element for element.
    std::vector<double> values;
    for (unsigned i = 0; i < m.rows(); ++i)
        for (unsigned j = 0; j < m.cols(); ++j) values.push_back(m(i, j));
    return values;
}

// Deterministic, diagonally dominant values: well conditioned, not symmetric.
std::vector<double> dominant(unsigned n, unsigned seed) {
    std::vector<double> v(n * n);
    std::uint32_t state = seed;
    for (unsigned i = 0; i < n; ++i)
        for (unsigned j = 0; j < n; ++j) {
            // The state advances by a linear congruential step that wraps modulo 2^32 through
            // uint32 overflow. state >> 8 keeps the top 24 bits, and dividing by 2^24 maps them to
            // [0, 1), so each entry starts in [-0.5, 0.5). The same seed always gives the same
            // values.
            state = state * 1664525u + 1013904223u;
            v[i * n + j] = static_cast<double>(state >> 8) / 16777216.0 - 0.5;
        }
    // Adding n makes each diagonal entry at least n - 0.5, while the other n - 1 entries of its
    // row sum in absolute value to less than (n - 1) / 2. Every row is therefore strictly
    // diagonally dominant and the matrix is invertible.
    for (unsigned i = 0; i < n; ++i) v[i * n + i] += n;
    return v;
}

// B^T B + n I for a dominant B: symmetric positive definite.
std::vector<double> positiveDefinite(unsigned n, unsigned seed) {
    const std::vector<double> b = dominant(n, seed);
    std::vector<double> v(n * n, 0.0);
    for (unsigned i = 0; i < n; ++i)
        for (unsigned j = 0; j < n; ++j) {
            // Accumulates (B^T B)(i, j) as the sum over k of B(k, i) B(k, j), which is symmetric
            // and positive semidefinite. The extra n on the diagonal lifts every eigenvalue by n,
            // making the result positive definite.
            for (unsigned k = 0; k < n; ++k) v[i * n + j] += b[k * n + i] * b[k * n + j];
            if (i == j) v[i * n + j] += n;
        }
    return v;
}

void expectIdentity(const Matrix& m, double tolerance) {
    // ASSERT_EQ returns from this void helper on a non-square matrix, so the loop never runs on
    // unequal dimensions.
    ASSERT_EQ(m.rows(), m.cols());
    for (unsigned i = 0; i < m.rows(); ++i)
        for (unsigned j = 0; j < m.cols(); ++j)
            EXPECT_NEAR(m(i, j), i == j ? 1.0 : 0.0, tolerance) << "at (" << i << ", " << j << ")";
}

template <class F>
std::string messageOf(F f) {
    try {
        f();
    } catch (const std::logic_error& e) {
        return e.what();
    }
    return "(nothing thrown)";
}

std::string streamBytes(const Matrix& m) {
    // The buffer is sized from getObjectSize, and the expectation checks that writeToStream
    // returns exactly that count, holding the size prediction and the writer to each other.
    std::string buffer(m.getObjectSize(), '\0');
    EXPECT_EQ(m.writeToStream(&buffer[0]), static_cast<int>(buffer.size()));
    return buffer;
}

}  // namespace

TEST(Matrix, StorageTypesAndElementCounts) {
    const Matrix empty;
    EXPECT_EQ(empty.getData(), nullptr);
    EXPECT_EQ(empty.rows(), 0u);
    EXPECT_EQ(empty.cols(), 0u);
    EXPECT_EQ(empty.type(), Matrix::General);

    // A Symmetric request with unequal dimensions falls back to General storage of all 12
    // elements; the object size is a 12-byte header plus 8 bytes per element.
    const Matrix fallback(3, 4, Matrix::Symmetric);
    EXPECT_EQ(fallback.type(), Matrix::General);
    EXPECT_EQ(fallback.elementCount(), 12u);
    EXPECT_EQ(fallback.getObjectSize(), 12 + 8 * 12);

    Matrix s(3, 3, Matrix::Symmetric);
    EXPECT_EQ(s.type(), Matrix::Symmetric);
    EXPECT_EQ(s.elementCount(), 6u);
    // 60 = 12 + 8 * 6: a 3 x 3 Symmetric matrix stores only n (n + 1) / 2 = 6 doubles.
    EXPECT_EQ(s.getObjectSize(), 60);
    for (double v : std::vector<double>(s.getData(), s.getData() + 6)) EXPECT_EQ(v, 0.0);  // new elements are zero
    // Writing below the diagonal lands in the mirrored upper element, which (0, 2) then reads
    // back.
    s(2, 0) = 7.5;
    EXPECT_EQ(s(0, 2), 7.5);
    // Packed upper triangle, row by row: (0,0) (0,1) (0,2) (1,1) (1,2) (2,2).
    s(1, 1) = 1.0;
    s(2, 1) = 2.0;
    // Trace of the packed array: (0, 2) holds 7.5 at index 2, s(1, 1) goes to index 3, and s(2, 1)
    // is stored as (1, 2) at index 4; indexes 0, 1 and 5 keep their zero.
    EXPECT_EQ(std::vector<double>(s.getData(), s.getData() + 6), (std::vector<double>{0, 0, 7.5, 1, 2, 0}));
    // unsafeSymmetricAccess takes the upper-triangle index directly, while checked access swaps
    // (2, 1) to (1, 2) first; both must address the same double.
    EXPECT_EQ(&s.unsafeSymmetricAccess(1, 2), &s(2, 1));

    Matrix g(2, 3);
    g(1, 2) = 4.0;
    EXPECT_EQ(g.getData()[5], 4.0);
    // Row-major General storage: (1, 2) is at 1 * 3 + 2 = 5 and (1, 0) at 1 * 3 + 0 = 3.
    EXPECT_EQ(&g.unsafeGeneralAccess(1, 0), g.getData() + 3);
}

TEST(Matrix, ErrorsHaveExactMessagesAndLeaveTheMatrixUnchanged) {
    Matrix g = make(2, 3, {1, 2, 3, 4, 5, 6});
    Matrix s = make(2, 2, {1, 2, 2, 3}, Matrix::Symmetric);
    Matrix empty;
    const std::string index = "Invalid matrix index";
    const std::string size = "Invalid operation: incorrect matrix size";
    // The same index message covers every out-of-range case: row 2 of a 2-row matrix, column 3 of
    // a 3-column one, (0, 2) in a 2 x 2 Symmetric matrix, any index into an empty matrix, and a
    // column past the end for getColumnVariance.
    EXPECT_EQ(messageOf([&] { g(2, 0); }), index);
    EXPECT_EQ(messageOf([&] { g(0, 3); }), index);
    EXPECT_EQ(messageOf([&] { s(0, 2); }), index);
    EXPECT_EQ(messageOf([&] { empty(0, 0); }), index);
    EXPECT_EQ(messageOf([&] { g.getColumnVariance(3); }), index);
    // Products check the inner dimension: 2 x 3 times 2 x 3 and 2 x 3 times 2 x 2 both fail since
    // 3 differs from 2.
    EXPECT_EQ(messageOf([&] { g * g; }), size);
    EXPECT_EQ(messageOf([&] { g.multiplyBy(s); }), size);
    // An empty matrix has its own messages for scalar multiplication and fill, distinct from the
    // size message.
    EXPECT_EQ(messageOf([&] { empty * 2.0; }), "Invalid operation: multiplication of NULL matrix");
    EXPECT_EQ(messageOf([&] { empty.fill(1.0); }), "Invalid operation: fill() of NULL matrix");
    EXPECT_EQ(messageOf([&] { g.solveAxb({1, 2}); }), size);  // not square
    EXPECT_EQ(messageOf([&] { s.solveAxb({1}); }), size);     // right-hand side too short
    // After every failed call the values read back as before, so none of the failures may leave a
    // partial change behind.
    EXPECT_EQ(full(g), (std::vector<double>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(full(s), (std::vector<double>{1, 2, 2, 3}));
    EXPECT_EQ(empty.getData(), nullptr);
}

TEST(Matrix, ProductsOfEveryStorageCombinationEqualTheFullProduct) {
    const std::vector<double> a = {2, -1, 0.5, -1, 3, 4, 0.5, 4, -2};
    const std::vector<double> b = {1, 0.25, -3, 0.25, 5, 2, -3, 2, 7};
    // Reference product by the plain triple loop. a and b are both symmetric, so building them as
    // Symmetric from their upper triangles loses nothing, and all four storage pairings must
    // reproduce these exact values.
    std::vector<double> expected(9, 0.0);
    for (unsigned i = 0; i < 3; ++i)
        for (unsigned j = 0; j < 3; ++j)
            for (unsigned k = 0; k < 3; ++k) expected[i * 3 + j] += a[i * 3 + k] * b[k * 3 + j];
    for (Matrix::Type ta : {Matrix::General, Matrix::Symmetric})
        for (Matrix::Type tb : {Matrix::General, Matrix::Symmetric}) {
            const Matrix r = make(3, 3, a, ta) * make(3, 3, b, tb);
            // A product is General whatever its operands, even Symmetric times Symmetric, whose
            // product need not be symmetric.
            EXPECT_EQ(r.type(), Matrix::General) << ta << tb;
            EXPECT_EQ(full(r), expected) << "types " << ta << " x " << tb;
            // multiplyBy must agree with operator* for every pairing.
            EXPECT_EQ(full(make(3, 3, a, ta).multiplyBy(make(3, 3, b, tb))), expected);
        }

    // Symmetric 3 x 3 times General 3 x 2.
    const Matrix r = make(3, 3, a, Matrix::Symmetric) * make(3, 2, {1, 2, 3, 4, 5, 6});
    EXPECT_EQ(r.rows(), 3u);
    EXPECT_EQ(r.cols(), 2u);
    // Worked row 0: 2*1 - 1*3 + 0.5*5 = 1.5 and 2*2 - 1*4 + 0.5*6 = 3. Rows 1 and 2 follow the
    // same way to 28, 34 and 2.5, 5.
    EXPECT_EQ(full(r), (std::vector<double>{1.5, 3.0, 28.0, 34.0, 2.5, 5.0}));

    // Inner dimension 0: a zero matrix of the outer dimensions.
    EXPECT_EQ(full(Matrix(2, 0) * Matrix(0, 3)), std::vector<double>(6, 0.0));
}

TEST(Matrix, ProductSumsInAscendingOrderFromZero) {
    // (1e16 + 1) rounds back to 1e16, so the ascending sum is 0; any other order
    // (or a fused multiply-add) gives 1 or 2.
    const Matrix a = make(1, 3, {1e16, 1, -1e16});
    const Matrix b = make(3, 1, {1, 1, 1});
    EXPECT_EQ((a * b)(0, 0), 0.0);
    // Starting from +0.0: a product of -0.0 terms is +0.0.
    EXPECT_FALSE(std::signbit((make(1, 1, {-0.0}) * make(1, 1, {1.0}))(0, 0)));
}

TEST(Matrix, ScalarOperationsTransposeTraceAndVariance) {
    Matrix s = make(2, 2, {1, 2, 2, 3}, Matrix::Symmetric);
    // Multiplying by a scalar returns a new matrix that keeps Symmetric storage and leaves s
    // alone, whereas scale changes s in place.
    const Matrix doubled = s * 2.0;
    EXPECT_EQ(doubled.type(), Matrix::Symmetric);
    EXPECT_EQ(full(doubled), (std::vector<double>{2, 4, 4, 6}));
    EXPECT_EQ(full(s), (std::vector<double>{1, 2, 2, 3}));
    s.scale(-1.0);
    EXPECT_EQ(full(s), (std::vector<double>{-1, -2, -2, -3}));
    // Trace of the negated matrix: -1 + -3 = -4.
    EXPECT_EQ(s.trace(), -4.0);
    // Transposing a Symmetric matrix keeps both the type and the values.
    EXPECT_EQ(s.getTranspose().type(), Matrix::Symmetric);
    EXPECT_EQ(full(s.getTranspose()), full(s));

    const Matrix g = make(2, 3, {1, 2, 3, 4, 5, 6});
    const Matrix t = g.getTranspose();
    EXPECT_EQ(t.rows(), 3u);
    EXPECT_EQ(t.cols(), 2u);
    EXPECT_EQ(full(t), (std::vector<double>{1, 4, 2, 5, 3, 6}));
    // A non-square matrix reports trace 0 here, not the sum 1 + 5 of its leading diagonal.
    EXPECT_EQ(g.trace(), 0.0);
    EXPECT_EQ(make(3, 3, {1, 9, 9, 9, 2, 9, 9, 9, 3}).trace(), 6.0);

    // Column 0 is 1, 2, 3, 4: mean 2.5, squared deviations 2.25 + 0.25 + 0.25 + 2.25 = 5. Dividing
    // by rows - 1 = 3 gives the sample variance 5/3.
    EXPECT_DOUBLE_EQ(make(4, 2, {1, 0, 2, 0, 3, 0, 4, 0}).getColumnVariance(0), 5.0 / 3.0);
    EXPECT_EQ(make(4, 2, {1, 0, 2, 0, 3, 0, 4, 0}).getColumnVariance(1), 0.0);
    EXPECT_TRUE(std::isnan(make(1, 1, {5}).getColumnVariance(0)));  // divisor 0
    EXPECT_EQ(Matrix(0, 2).getColumnVariance(1), 0.0);              // 0 / 4294967295
}

TEST(Matrix, FillResizeCopyAndMove) {
    Matrix s(3, 3, Matrix::Symmetric);
    // fill writes the 6 stored doubles, and checked access shows the value in all 9 positions.
    s.fill(2.5);
    EXPECT_EQ(full(s), std::vector<double>(9, 2.5));

    // The copy owns separate storage: writing to it leaves s at 2.5.
    Matrix copy(s);
    copy(0, 1) = 1.0;
    EXPECT_EQ(s(0, 1), 2.5);
    Matrix assigned;
    assigned = copy;
    EXPECT_EQ(assigned.type(), Matrix::Symmetric);
    EXPECT_EQ(full(assigned), full(copy));
    assigned = assigned;  // self-assignment keeps everything
    EXPECT_EQ(full(assigned), full(copy));
    const Matrix none;
    const Matrix defaultCopy(none);
    EXPECT_EQ(defaultCopy.getData(), nullptr);

    // Moving transfers the array and leaves the source empty, with zero rows and a null data
    // pointer.
    Matrix moved(std::move(copy));
    EXPECT_EQ(moved(1, 0), 1.0);
    EXPECT_EQ(copy.rows(), 0u);
    EXPECT_EQ(copy.getData(), nullptr);

    // Resizing discards the old values: the 4 x 4 Symmetric result stores 4 * 5 / 2 = 10 zeros.
    s.resize(4, 4);
    EXPECT_EQ(s.type(), Matrix::Symmetric);
    EXPECT_EQ(s.elementCount(), 10u);
    EXPECT_EQ(full(s), std::vector<double>(16, 0.0));
    s.resize(2, 3);  // a Symmetric matrix cannot have unequal dimensions
    EXPECT_EQ(s.type(), Matrix::General);
    EXPECT_EQ(s.elementCount(), 6u);
    EXPECT_EQ(full(s), std::vector<double>(6, 0.0));
    s(1, 2) = 1.0;
    // After the fallback to General, (1, 2) sits at row-major index 1 * 3 + 2 = 5.
    EXPECT_EQ(s.getData()[5], 1.0);

    Matrix fromEmpty;
    fromEmpty.resize(0, 0);
    EXPECT_NE(fromEmpty.getData(), nullptr);  // an array of no elements: fill is allowed
    EXPECT_NO_THROW(fromEmpty.fill(1.0));
}

TEST(Matrix, InverseTimesOriginalIsIdentity) {
    // Sizes 1, 2, 5 and 20 run from the scalar case up to a matrix where rounding can build up.
    // The seed varies with n, so each size gets different values.
    for (unsigned n : {1u, 2u, 5u, 20u}) {
        const Matrix g = make(n, n, dominant(n, n));
        const Matrix gi = g.getInverse();
        EXPECT_EQ(gi.type(), Matrix::General);
        // General inverses are checked from both sides; for Symmetric only s * si is checked, its
        // inverse being stored Symmetric as well.
        expectIdentity(g * gi, 1e-10);
        expectIdentity(gi * g, 1e-10);

        const Matrix s = make(n, n, positiveDefinite(n, n + 7), Matrix::Symmetric);
        const Matrix si = s.getInverse();
        EXPECT_EQ(si.type(), Matrix::Symmetric);
        expectIdentity(s * si, 1e-10);
    }
    // A non-symmetric inverse must not come back transposed.
    const Matrix inv = make(2, 2, {1, 2, 0, 1}).getInverse();
    // The inverse of [1 2; 0 1] is [1 -2; 0 1]; a transposed result would read [1 0; -2 1].
    EXPECT_EQ(full(inv), (std::vector<double>{1, -2, 0, 1}));
}

TEST(Matrix, InverseOfSingularNonSquareAndEmptyMatrices) {
    const Matrix singular = make(2, 2, {1, 2, 2, 4}).getInverse();
    // A singular matrix (second row twice the first) comes back filled with NaN rather than
    // throwing.
    for (double v : full(singular)) EXPECT_TRUE(std::isnan(v));
    // Not positive definite: the packed Cholesky route cannot invert it.
    const Matrix indefinite = make(2, 2, {1, 2, 2, 1}, Matrix::Symmetric).getInverse();
    for (double v : full(indefinite)) EXPECT_TRUE(std::isnan(v));

    const Matrix rect = make(2, 3, {1, 2, 3, 4, 5, 6});
    // getInverse returns a non-square matrix unchanged, and 0 x 0 gives an empty result.
    EXPECT_EQ(full(rect.getInverse()), full(rect));
    EXPECT_EQ(Matrix(0, 0).getInverse().rows(), 0u);
}

TEST(Matrix, DeterminantsAreProductsOfEigenvalues) {
    struct Case {
        const char* what;
        Matrix m;
        double det;
    };
    // Each expected determinant is the product of the listed eigenvalues, e.g. (1 + 2i)(1 - 2i) =
    // 1 + 4 = 5. The dense case by cofactors is 2*(0*5 + 1*4) + 3*(2*5 + 1) + 1*(2*4) = 8 + 33 + 8
    // = 49. The Symmetric one is 4*15 - 1*5 + 2*(0 - 6) = 43.
    const Case cases[] = {
        {"symmetric, eigenvalues 1 and 3", make(2, 2, {2, 1, 1, 2}, Matrix::Symmetric), 3.0},
        {"triangular, eigenvalues 2 3 4", make(3, 3, {2, 5, -1, 0, 3, 7, 0, 0, 4}), 24.0},
        {"rotation-scaling, eigenvalues 1 +- 2i", make(2, 2, {1, -2, 2, 1}), 5.0},
        {"pair 1 +- 2i and eigenvalue 3", make(3, 3, {1, -2, 0, 2, 1, 0, 0, 0, 3}), 15.0},
        {"dense, cofactor determinant 49", make(3, 3, {2, -3, 1, 2, 0, -1, 1, 4, 5}), 49.0},
        {"symmetric positive definite 3 x 3", make(3, 3, {4, 1, 2, 1, 3, 0, 2, 0, 5}, Matrix::Symmetric), 43.0},
    };
    for (const Case& c : cases) {
        // The determinant tolerance is relative, 1e-10 of its size; the logarithm's tolerance is
        // absolute.
        EXPECT_NEAR(c.m.getDeterminant(), c.det, 1e-10 * std::fabs(c.det)) << c.what;
        EXPECT_NEAR(c.m.logDeterminant(), std::log(c.det), 1e-10) << c.what;
    }
    // A negative real eigenvalue has no real logarithm.
    const Matrix negative = make(2, 2, {-1, 0, 0, 2});
    EXPECT_NEAR(negative.getDeterminant(), -2.0, 1e-12);
    // The determinant -2 is still returned, but logDeterminant gives NaN.
    EXPECT_TRUE(std::isnan(negative.logDeterminant()));

    // Non-square and 0 x 0 matrices report determinant 1 and log-determinant 0, as for an empty
    // product.
    EXPECT_EQ(make(2, 3, {1, 2, 3, 4, 5, 6}).getDeterminant(), 1.0);
    EXPECT_EQ(make(2, 3, {1, 2, 3, 4, 5, 6}).logDeterminant(), 0.0);
    EXPECT_EQ(Matrix(0, 0).getDeterminant(), 1.0);
    EXPECT_EQ(Matrix(0, 0).logDeterminant(), 0.0);
}

TEST(Matrix, SolveAxbSolvesTheSystemAsStored) {
    // Not symmetric: solving with the transpose would give (1.5, -0.5) instead.
    const Matrix g = make(2, 2, {2, 1, 0, 1});
    // Worked solve: the second row gives x1 = 1, then 2 x0 + 1 = 3 gives x0 = 1.
    EXPECT_EQ(g.solveAxb({3, 1}), (std::vector<float>{1.0f, 1.0f}));

    const unsigned n = 6;
    for (Matrix::Type type : {Matrix::General, Matrix::Symmetric}) {
        const Matrix a = make(n, n, type == Matrix::General ? dominant(n, 3) : positiveDefinite(n, 4), type);
        const std::vector<float> b = {1, -2, 3, 0.5f, 7, -1, 99};  // entries past n are ignored
        const std::vector<float> x = a.solveAxb(b);
        // The solution has exactly n entries, one per row, however long b is.
        ASSERT_EQ(x.size(), n);
        for (unsigned i = 0; i < n; ++i) {
            double ax = 0.0;
            for (unsigned k = 0; k < n; ++k) ax += a(i, k) * x[k];
            // Residual check: A x is rebuilt from the checked elements, and 1e-5 allows for x
            // coming back as float.
            EXPECT_NEAR(ax, b[i], 1e-5) << "row " << i << ", type " << type;
        }
    }
    // Symmetric indefinite systems are solved too.
    EXPECT_EQ(make(2, 2, {0, 1, 1, 0}, Matrix::Symmetric).solveAxb({2, 3}), (std::vector<float>{3.0f, 2.0f}));

    // A singular system yields NaN in every entry.
    for (float v : make(2, 2, {1, 2, 2, 4}).solveAxb({1, 1})) EXPECT_TRUE(std::isnan(v));
    EXPECT_TRUE(Matrix(0, 0).solveAxb({}).empty());
}

TEST(Matrix, PrintUsesTheStreamFormat) {
    std::ostringstream out;
    make(1, 2, {1, 2.5}).print(out);
    // Each element is followed by a tab, the last one included, and each row ends with a newline.
    EXPECT_EQ(out.str(), "1\t2.5\t\n");
    std::ostringstream fixed;
    fixed.precision(2);
    fixed << std::fixed;
    make(2, 2, {1, 2, 2, 3}, Matrix::Symmetric).print(fixed);
    // Precision and fixed format set on the stream carry through, and the packed matrix prints all
    // four positions.
    EXPECT_EQ(fixed.str(), "1.00\t2.00\t\n2.00\t3.00\t\n");
}

TEST(Matrix, EncodingIsPinnedAndRoundTrips) {
    const Matrix s = make(2, 2, {1.5, -2, -2, 4}, Matrix::Symmetric);
    // The record is rows, cols and a type flag (1 for Symmetric) as little-endian 32-bit values,
    // then the stored doubles in packed order. Here they are 1.5, -2 and 4, hence 12 + 8 * 3
    // bytes.
    const std::string expected = le32(2) + le32(2) + le32(1) + leDouble(1.5) + leDouble(-2) + leDouble(4);
    EXPECT_EQ(s.getObjectSize(), 12 + 8 * 3);
    EXPECT_EQ(streamBytes(s), expected);
    // The file writer produces the same bytes as the stream writer.
    EXPECT_EQ(bytesWrittenBy([&](std::FILE* f) { s.writeToFile(f); }), expected);

    const Matrix g = make(2, 3, {1, 2, 3, 4, 5, 6.25});
    const std::string gBytes = streamBytes(g);
    // General records carry flag 0 and all rows * cols doubles, here 12 + 8 * 6 bytes.
    EXPECT_EQ(gBytes.substr(0, 12), le32(2) + le32(3) + le32(0));
    EXPECT_EQ(gBytes.size(), 12u + 8 * 6);

    for (const Matrix* m : {&s, &g}) {
        std::string bytes = streamBytes(*m);
        Matrix fromStream;
        EXPECT_EQ(fromStream.readFromStream(&bytes[0], static_cast<int>(bytes.size())),
                  static_cast<int>(bytes.size()));
        EXPECT_EQ(fromStream.type(), m->type());
        EXPECT_EQ(full(fromStream), full(*m));

        File f = fileWithBytes(bytesWrittenBy([&](std::FILE* out) { m->writeToFile(out); }));
        // The file constructor takes a version number; version 9 reads elements as doubles.
        const Matrix fromFile(f.get(), 9);
        EXPECT_EQ(fromFile.type(), m->type());
        EXPECT_EQ(full(fromFile), full(*m));
    }

    // A default matrix is stored as 0 x 0 and comes back with an (empty) array.
    std::string emptyBytes = streamBytes(Matrix());
    EXPECT_EQ(emptyBytes, le32(0) + le32(0) + le32(0));
    Matrix back;
    EXPECT_EQ(back.readFromStream(&emptyBytes[0], 12), 12);
    EXPECT_EQ(back.rows(), 0u);

    // With a null buffer, writeToStream writes nothing and returns 0. Reading from null likewise
    // returns 0 and leaves the matrix as it was.
    EXPECT_EQ(g.writeToStream(nullptr), 0);
    Matrix untouched = g;
    EXPECT_EQ(untouched.readFromStream(nullptr, 100), 0);
    EXPECT_EQ(full(untouched), full(g));
}

TEST(Matrix, FileElementWidthFollowsTheVersion) {
    // Version 6 stores 4-byte floats; a trailing marker shows where reading stopped.
    const std::string marker = "END!";
    const std::string narrow = le32(2) + le32(1) + le32(0) + leFloat(0.5f) + leFloat(-3.25f) + marker;
    File f6 = fileWithBytes(narrow);
    // Version 6 reads each element as a 4-byte float and consumes exactly 8 bytes of data, so the
    // next read sees the marker.
    const Matrix m6(f6.get(), 6);
    EXPECT_EQ(full(m6), (std::vector<double>{0.5, -3.25}));
    char rest[5] = {};
    EXPECT_EQ(std::fread(rest, 1, 4, f6.get()), 4u);
    EXPECT_EQ(std::string(rest), marker);

    const std::string wide = le32(2) + le32(1) + le32(0) + leDouble(0.1) + leDouble(-3.25) + marker;
    File f7 = fileWithBytes(wide);
    // Version 7 reads 8-byte doubles; 0.1 compares equal only because no float conversion happens.
    const Matrix m7(f7.get(), 7);
    EXPECT_EQ(full(m7), (std::vector<double>{0.1, -3.25}));
    EXPECT_EQ(std::fread(rest, 1, 4, f7.get()), 4u);
    EXPECT_EQ(std::string(rest), marker);

    // Streams hold doubles whatever the version, and any non-zero flag is Symmetric.
    std::string stream = le32(1) + le32(1) + le32(7) + leDouble(0.1);
    Matrix s;
    // 20 = 12 header bytes + one 8-byte double; flag 7 counts as Symmetric.
    EXPECT_EQ(s.readFromStream(&stream[0], static_cast<int>(stream.size())), 20);
    EXPECT_EQ(s.type(), Matrix::Symmetric);
    EXPECT_EQ(s(0, 0), 0.1);
    qsm::Reader in = qsm::Reader::fromBuffer(stream.data(), stream.size());
    Matrix viaReader;
    viaReader.readFrom(in, false, 6);
    EXPECT_EQ(viaReader(0, 0), 0.1);
}

TEST(Matrix, DamagedRecordsAreRefusedBeforeAllocating) {
    const Matrix g = make(2, 3, {1, 2, 3, 4, 5, 6});
    const Matrix s = make(3, 3, positiveDefinite(3, 1), Matrix::Symmetric);
    for (const Matrix* m : {&g, &s}) {
        const std::string bytes = streamBytes(*m);
        // Each valid record is cut at every length short of full, and every cut must raise
        // std::logic_error, from a stream and from a file. Then every byte is flipped in turn, and
        // loading may only succeed or throw std::logic_error.
        expectEveryStreamPrefixRefused(bytes, [](char* b, int n) { Matrix x; x.readFromStream(b, n); });
        expectEveryFilePrefixRefused(bytes, [](std::FILE* f) { Matrix x(f, 9); });
        expectFlippedBytesHandled(bytes, [](char* b, int n) { Matrix x; x.readFromStream(b, n); });
    }
    // Counts no data could hold, including a product that overflows 32 bits and a
    // Symmetric record that is not square, are corrupt (not std::bad_alloc).
    const std::string hostile[] = {
        le32(0xFFFFFFFFu) + le32(0xFFFFFFFFu) + le32(0) + leDouble(1),
        le32(0x10000u) + le32(0x10000u) + le32(0) + leDouble(1),  // 2^32 elements
        le32(0xFFFFFFFFu) + le32(0xFFFFFFFFu) + le32(1) + leDouble(1),
        le32(1) + le32(2) + le32(1) + leDouble(1) + leDouble(2),
        le32(2) + le32(2) + le32(0) + leDouble(1) + leDouble(2) + leDouble(3),
        // No elements, but billions of rows that a report would walk.
        le32(0x7FFFFFFFu) + le32(0) + le32(0),
        le32(0) + le32(0x7FFFFFFFu) + le32(0),
    };
    // Each hostile record must throw std::logic_error from the stream reader without altering the
    // matrix it was read into, and must also throw from the file constructor.
    for (const std::string& bytes : hostile) {
        std::string copy = bytes;
        Matrix m = g;
        EXPECT_THROW(m.readFromStream(&copy[0], static_cast<int>(copy.size())), std::logic_error);
        EXPECT_EQ(full(m), full(g));  // unchanged
        File f = fileWithBytes(bytes);
        EXPECT_THROW(Matrix(f.get(), 9), std::logic_error);
    }
    // An empty matrix at the very end of the data keeps its shape.
    File emptyAtEnd = fileWithBytes(le32(0) + le32(40) + le32(0));
    EXPECT_EQ(Matrix(emptyAtEnd.get(), 9).cols(), 40u);
    // A version-6 file needs only 4 bytes per element: two floats are enough for 2 x 1.
    File enough = fileWithBytes(le32(2) + le32(1) + le32(0) + leFloat(1) + leFloat(2));
    EXPECT_NO_THROW(Matrix(enough.get(), 6));
    File tooShort = fileWithBytes(le32(2) + le32(1) + le32(0) + leFloat(1) + leFloat(2));
    EXPECT_THROW(Matrix(tooShort.get(), 7), std::logic_error);
}

TEST(Matrix, WriterAndReaderSectionsChainInOneBuffer) {
    const Matrix a = make(1, 2, {1, 2});
    const Matrix b = make(2, 2, {3, 4, 4, 5}, Matrix::Symmetric);
    // A counting Writer runs the same writes first to size the buffer; the real writes then fill
    // it exactly, and their total equals the sum of getObjectSize.
    qsm::Writer counter = qsm::Writer::counter();
    a.writeTo(counter);
    b.writeTo(counter);
    std::string buffer(counter.bytesWritten(), '\0');
    qsm::Writer out = qsm::Writer::toBuffer(&buffer[0]);
    a.writeTo(out);
    b.writeTo(out);
    EXPECT_EQ(out.bytesWritten(), static_cast<std::size_t>(a.getObjectSize() + b.getObjectSize()));
    qsm::Reader in = qsm::Reader::fromBuffer(buffer.data(), buffer.size());
    Matrix x, y;
    // Each readFrom consumes one record and leaves the Reader at the next, so two reads empty the
    // buffer and restore both types.
    x.readFrom(in, false, 9);
    y.readFrom(in, false, 9);
    EXPECT_EQ(in.remaining(), 0u);
    EXPECT_EQ(full(x), full(a));
    EXPECT_EQ(y.type(), Matrix::Symmetric);
    EXPECT_EQ(full(y), full(b));
}
