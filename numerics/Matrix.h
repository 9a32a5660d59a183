#ifndef QSM_NUMERICS_MATRIX_H
#define QSM_NUMERICS_MATRIX_H

// Small dense matrix of doubles, as models keep it (confusion matrices,
// training descriptors, kernel matrices) and store it in model files and
// memory streams.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <iosfwd>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

namespace qsm {
class Reader;
class Writer;
}  // namespace qsm

// Storage: one contiguous array of doubles.
//   General    rows x cols elements, row by row: (i, j) at cols * i + j.
//   Symmetric  square n x n, only the upper triangle, row by row: n(n+1)/2
//              elements, (i, j) with i <= j at i(2n - i - 1)/2 + j, (i, j) with
//              i > j shares the element of (j, i). This is LAPACK's packed
//              lower triangle in column-major order, so the array goes to the
//              packed routines unchanged.
// A General matrix can be viewed without copying as
//   Eigen::Map<const Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>>(
//       m.getData(), m.rows(), m.cols())
// and filled the same way through data().
//
// A default-constructed matrix has no element array (0 x 0, General); every
// other matrix has one, possibly of zero elements. New elements are zero.
class Matrix {
public:
    enum Type : std::int32_t { General = 0, Symmetric = 1 };

    Matrix();
    // A Symmetric type with rows != cols becomes General.
    Matrix(unsigned rows, unsigned cols, Matrix::Type type = General);
    Matrix(const Matrix& other);
    Matrix(Matrix&& other) noexcept;
    // Reads one record in the file encoding from the current position of an
    // open file; `version` is the model file's format version (below 7 the
    // elements are stored as 4-byte floats). Declared as a template taking only
    // a FILE*, so that a literal 0 (Matrix(0, n)) still means zero rows and not
    // a null file.
    template <class File, class = typename std::enable_if<std::is_same<File, std::FILE>::value>::type>
    Matrix(File* file, int version) {
        readFromFile(file, version);
    }
    Matrix& operator=(const Matrix& other);
    Matrix& operator=(Matrix&& other) noexcept;
    virtual ~Matrix();

    unsigned rows() const { return rows_; }
    unsigned cols() const { return cols_; }
    Matrix::Type type() const { return type_; }
    // The element array in storage order; null for a default-constructed matrix.
    const double* getData() const { return elements_.get(); }
    double* data() { return elements_.get(); }
    // Number of stored elements (rows * cols, or n(n+1)/2 when Symmetric).
    std::size_t elementCount() const { return countFor(rows_, cols_, type_); }

    // Element (i, j); "Invalid matrix index" unless i < rows and j < cols.
    double& operator()(unsigned i, unsigned j);
    const double& operator()(unsigned i, unsigned j) const;
    // Unchecked: the element at cols * i + j whatever the type.
    double& unsafeGeneralAccess(unsigned i, unsigned j) { return elements_[generalIndex(i, j)]; }
    const double& unsafeGeneralAccess(unsigned i, unsigned j) const { return elements_[generalIndex(i, j)]; }
    // Unchecked: the packed element of (min(i, j), max(i, j)), n = rows.
    double& unsafeSymmetricAccess(unsigned i, unsigned j) { return elements_[symmetricIndex(i, j)]; }
    const double& unsafeSymmetricAccess(unsigned i, unsigned j) const { return elements_[symmetricIndex(i, j)]; }

    // Multiplies every stored element by s.
    void scale(double s);
    // A copy with every stored element multiplied by s.
    Matrix operator*(double s) const;
    // The ordinary product of any combination of General and Symmetric
    // operands, as a General rows x b.cols matrix. Each element is summed in
    // ascending k from 0.0.
    Matrix operator*(const Matrix& b) const;
    Matrix multiplyBy(const Matrix& b) const { return *this * b; }
    // Symmetric: a copy. General: the cols x rows transpose.
    Matrix getTranspose() const;
    // The inverse of a square matrix (Symmetric ones must be positive definite
    // and stay Symmetric); a non-square matrix comes back unchanged. When the
    // matrix cannot be inverted every element of the result is NaN.
    Matrix getInverse() const;
    // Product / sum of logarithms of the eigenvalues; 1.0 / 0.0 when not square.
    double getDeterminant() const;
    double logDeterminant() const;
    // Sum of the diagonal; 0.0 when not square.
    double trace() const;
    // Sample variance of column c (divisor rows - 1 as an unsigned value).
    double getColumnVariance(unsigned c) const;
    void fill(const double& v);
    // New dimensions and a new zeroed element array; the contents are lost. A
    // Symmetric matrix given unequal dimensions becomes General.
    void resize(unsigned rows, unsigned cols);
    // Solves A x = b for the matrix as stored, with the first n entries of b
    // (n = rows). Every entry of the result is NaN when A is singular.
    std::vector<float> solveAxb(const std::vector<float>& b) const;
    // Rows on lines, each element followed by a tab, with the stream's format.
    void print(std::ostream& out) const;

    // Stream encoding at `buffer`; the readers take at most `length` bytes.
    virtual int readFromStream(char* buffer, int length);
    virtual int writeToStream(char* buffer) const;
    virtual void writeToFile(std::FILE* file) const;
    // Size of the stream encoding: 12 + 8 x element count. Above INT_MAX it
    // throws std::length_error rather than return a wrapped size, and so does
    // writeToStream, before writing anything.
    virtual int getObjectSize() const;

    // The record as model sections embed it (see Matrix.cpp for the layout).
    // Files and streams are written alike; on reading, `file` and the model's
    // format `version` decide the element width.
    void writeTo(qsm::Writer& out) const;
    void readFrom(qsm::Reader& in, bool file, int version);

private:
    void readFromFile(std::FILE* file, int version);
    static std::size_t countFor(unsigned rows, unsigned cols, Matrix::Type type);
    std::size_t generalIndex(unsigned i, unsigned j) const { return static_cast<std::size_t>(cols_) * i + j; }
    std::size_t symmetricIndex(unsigned i, unsigned j) const {
        if (i > j) std::swap(i, j);
        const std::size_t r = i;
        return r * (2 * static_cast<std::size_t>(rows_) - r - 1) / 2 + j;
    }
    void checkIndex(unsigned i, unsigned j) const;
    // A General copy holding every element (Symmetric matrices unpacked).
    Matrix toGeneral() const;
    // Eigenvalues (real parts in wr, imaginary parts in wi); false when the
    // eigenvalue routine fails.
    bool eigenvalues(std::vector<double>& wr, std::vector<double>& wi) const;

    std::unique_ptr<double[]> elements_;
    unsigned rows_ = 0;
    unsigned cols_ = 0;
    Matrix::Type type_ = General;
};

#endif  // QSM_NUMERICS_MATRIX_H
