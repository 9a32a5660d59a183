#include "numerics/Matrix.h"

#include <Eigen/Cholesky>
#include <Eigen/Core>
#include <Eigen/Eigenvalues>
#include <Eigen/LU>

#include <algorithm>
#include <cmath>
#include <limits>
#include <ostream>
#include <stdexcept>
#include <string>

#include "encoding/Reader.h"
#include "encoding/Writer.h"

using qsm::Reader;
using qsm::Writer;

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// A new zeroed array of `count` doubles (an array of no elements is still an
// array: it marks a matrix with dimensions, unlike a default one).
std::unique_ptr<double[]> allocate(std::size_t count) { return std::unique_ptr<double[]>(new double[count]()); }

// Every element of a square matrix, unpacked, for the factorisations.
Eigen::MatrixXd dense(const Matrix& m) {
    Eigen::MatrixXd out(m.rows(), m.cols());
    for (unsigned i = 0; i < m.rows(); ++i)
        for (unsigned j = 0; j < m.cols(); ++j) out(i, j) = m(i, j);
    return out;
}

// An LU factor with an exactly zero pivot belongs to a singular matrix: the
// factorisation itself goes on, but its inverse or solution would be made of
// infinities and NaNs that must not pass for one.
bool singular(const Eigen::PartialPivLU<Eigen::MatrixXd>& lu) {
    return (lu.matrixLU().diagonal().array() == 0.0).any();
}

}  // namespace

Matrix::Matrix() = default;

Matrix::Matrix(unsigned rows, unsigned cols, Matrix::Type type)
    : rows_(rows), cols_(cols), type_(type == Symmetric && rows == cols ? Symmetric : General) {
    elements_ = allocate(elementCount());
}

Matrix::Matrix(const Matrix& other) : rows_(other.rows_), cols_(other.cols_), type_(other.type_) {
    if (other.elements_) {
        const std::size_t count = elementCount();
        elements_ = allocate(count);
        std::copy(other.elements_.get(), other.elements_.get() + count, elements_.get());
    }
}

Matrix::Matrix(Matrix&& other) noexcept
    : elements_(std::move(other.elements_)), rows_(other.rows_), cols_(other.cols_), type_(other.type_) {
    other.rows_ = 0;
    other.cols_ = 0;
    other.type_ = General;
}

void Matrix::readFromFile(std::FILE* file, int version) {
    Reader in = Reader::fromFile(file);
    readFrom(in, true, version);
}

Matrix& Matrix::operator=(const Matrix& other) {
    if (this != &other) {
        Matrix copy(other);
        *this = std::move(copy);
    }
    return *this;
}

Matrix& Matrix::operator=(Matrix&& other) noexcept {
    if (this != &other) {
        elements_ = std::move(other.elements_);
        rows_ = other.rows_;
        cols_ = other.cols_;
        type_ = other.type_;
        other.rows_ = 0;
        other.cols_ = 0;
        other.type_ = General;
    }
    return *this;
}

Matrix::~Matrix() = default;

std::size_t Matrix::countFor(unsigned rows, unsigned cols, Matrix::Type type) {
    const std::size_t r = rows;
    return type == Symmetric ? r * (r + 1) / 2 : r * cols;
}

void Matrix::checkIndex(unsigned i, unsigned j) const {
    if (i >= rows_ || j >= cols_) throw std::logic_error("Invalid matrix index");
}

double& Matrix::operator()(unsigned i, unsigned j) {
    checkIndex(i, j);
    return type_ == Symmetric ? unsafeSymmetricAccess(i, j) : unsafeGeneralAccess(i, j);
}

const double& Matrix::operator()(unsigned i, unsigned j) const {
    checkIndex(i, j);
    return type_ == Symmetric ? unsafeSymmetricAccess(i, j) : unsafeGeneralAccess(i, j);
}

void Matrix::scale(double s) {
    const std::size_t count = elements_ ? elementCount() : 0;
    for (std::size_t k = 0; k < count; ++k) elements_[k] *= s;
}

Matrix Matrix::operator*(double s) const {
    if (!elements_) throw std::logic_error("Invalid operation: multiplication of NULL matrix");
    Matrix result(*this);
    result.scale(s);
    return result;
}

Matrix Matrix::toGeneral() const {
    if (type_ == General) return *this;
    Matrix full(rows_, cols_, General);
    for (unsigned i = 0; i < rows_; ++i)
        for (unsigned j = 0; j < cols_; ++j) full.unsafeGeneralAccess(i, j) = unsafeSymmetricAccess(i, j);
    return full;
}

// R(i, j) = sum over k of A(i, k) B(k, j), each sum started at 0.0 and taken in
// ascending k. Running k in the middle loop keeps that order for every element
// while both operands and the result are walked row by row.
Matrix Matrix::operator*(const Matrix& b) const {
    if (cols_ != b.rows_) throw std::logic_error("Invalid operation: incorrect matrix size");
    Matrix result(rows_, b.cols_, General);
    const Matrix aFull = type_ == Symmetric ? toGeneral() : Matrix();
    const Matrix bFull = b.type_ == Symmetric ? b.toGeneral() : Matrix();
    const double* a = type_ == Symmetric ? aFull.getData() : getData();
    const double* bData = b.type_ == Symmetric ? bFull.getData() : b.getData();
    const std::size_t n = cols_;
    const std::size_t m = b.cols_;
    double* r = result.data();
    for (std::size_t i = 0; i < rows_; ++i) {
        double* row = r + i * m;
        for (std::size_t k = 0; k < n; ++k) {
            const double aik = a[i * n + k];
            const double* bRow = bData + k * m;
            for (std::size_t j = 0; j < m; ++j) row[j] = row[j] + aik * bRow[j];
        }
    }
    return result;
}

Matrix Matrix::getTranspose() const {
    if (type_ == Symmetric) return *this;
    Matrix t(cols_, rows_, General);
    if (!elements_) return t;
    for (unsigned i = 0; i < rows_; ++i)
        for (unsigned j = 0; j < cols_; ++j) t.unsafeGeneralAccess(j, i) = unsafeGeneralAccess(i, j);
    return t;
}

// The factorisations are Eigen's own, so that the library calls no BLAS or
// LAPACK (whose threaded builds would start threads behind the caller's back).
// A Symmetric matrix is inverted through its Cholesky factor, so it must be
// positive definite; a General one through an LU factor with partial pivoting.
Matrix Matrix::getInverse() const {
    Matrix result(*this);
    if (rows_ != cols_ || rows_ == 0) return result;
    const Eigen::MatrixXd a = dense(*this);
    bool ok = !a.hasNaN();
    Eigen::MatrixXd inverse;
    if (ok && type_ == Symmetric) {
        const Eigen::LLT<Eigen::MatrixXd> llt(a);
        ok = llt.info() == Eigen::Success;
        if (ok) inverse = llt.solve(Eigen::MatrixXd::Identity(a.rows(), a.cols()));
    } else if (ok) {
        const Eigen::PartialPivLU<Eigen::MatrixXd> lu(a);
        ok = !singular(lu);
        if (ok) inverse = lu.inverse();
    }
    // A singular (or, for Symmetric, not positive definite) matrix has no
    // inverse; a result of NaN says so.
    if (!ok) {
        result.fill(kNaN);
        return result;
    }
    for (unsigned i = 0; i < rows_; ++i)
        for (unsigned j = type_ == Symmetric ? i : 0; j < cols_; ++j) result(i, j) = inverse(i, j);
    return result;
}

// Symmetric matrices: the eigenvalues in ascending order. General ones: a
// complex pair is listed as two neighbours, the positive imaginary part first.
bool Matrix::eigenvalues(std::vector<double>& wr, std::vector<double>& wi) const {
    wr.assign(rows_, 0.0);
    wi.assign(rows_, 0.0);
    if (rows_ == 0) return true;
    const Eigen::MatrixXd a = dense(*this);
    if (!a.allFinite()) return false;
    if (type_ == Symmetric) {
        const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> solver(a, Eigen::EigenvaluesOnly);
        if (solver.info() != Eigen::Success) return false;
        for (unsigned k = 0; k < rows_; ++k) wr[k] = solver.eigenvalues()[k];
    } else {
        const Eigen::EigenSolver<Eigen::MatrixXd> solver(a, false);
        if (solver.info() != Eigen::Success) return false;
        for (unsigned k = 0; k < rows_; ++k) {
            wr[k] = solver.eigenvalues()[k].real();
            wi[k] = solver.eigenvalues()[k].imag();
        }
    }
    return true;
}

// Complex eigenvalues of a real matrix come in conjugate pairs, listed next to
// each other with the positive imaginary part first; a pair contributes its
// real product a² + b² (its logarithm 2 log|a + bi|).
double Matrix::getDeterminant() const {
    if (rows_ != cols_) return 1.0;
    std::vector<double> wr, wi;
    if (!eigenvalues(wr, wi)) return kNaN;
    double det = 1.0;
    for (std::size_t k = 0; k < wr.size(); ++k) {
        if (wi[k] != 0.0 && k + 1 < wr.size()) {
            det = det * (wr[k] * wr[k] + wi[k] * wi[k]);
            ++k;
        } else {
            det = det * wr[k];
        }
    }
    return det;
}

double Matrix::logDeterminant() const {
    if (rows_ != cols_) return 0.0;
    std::vector<double> wr, wi;
    if (!eigenvalues(wr, wi)) return kNaN;
    double sum = 0.0;
    for (std::size_t k = 0; k < wr.size(); ++k) {
        if (wi[k] != 0.0 && k + 1 < wr.size()) {
            sum = sum + 2.0 * std::log(std::hypot(wr[k], wi[k]));
            ++k;
        } else {
            sum = sum + std::log(wr[k]);
        }
    }
    return sum;
}

double Matrix::trace() const {
    if (rows_ != cols_) return 0.0;
    double sum = 0.0;
    for (unsigned i = 0; i < rows_; ++i) sum = sum + (*this)(i, i);
    return sum;
}

// Welford's running mean and sum of squared deviations. The divisor is the
// unsigned rows - 1: no rows give 0 / 4294967295 = 0, one row 0 / 0 = NaN.
double Matrix::getColumnVariance(unsigned c) const {
    if (c >= cols_) throw std::logic_error("Invalid matrix index");
    double mean = 0.0;
    double m2 = 0.0;
    for (unsigned i = 0; i < rows_; ++i) {
        const double k = static_cast<double>(i) + 1.0;
        const double x = (*this)(i, c);
        const double delta = x - mean;
        mean = mean + delta / k;
        m2 = m2 + (x - mean) * delta;
    }
    const unsigned divisor = rows_ - 1u;
    return m2 / static_cast<double>(divisor);
}

void Matrix::fill(const double& v) {
    if (!elements_) throw std::logic_error("Invalid operation: fill() of NULL matrix");
    std::fill(elements_.get(), elements_.get() + elementCount(), v);
}

void Matrix::resize(unsigned rows, unsigned cols) {
    const Matrix::Type type = type_ == Symmetric && rows == cols ? Symmetric : General;
    std::unique_ptr<double[]> elements = allocate(countFor(rows, cols, type));
    elements_ = std::move(elements);
    rows_ = rows;
    cols_ = cols;
    type_ = type;
}

// One LU factor with partial pivoting for both storage types.
std::vector<float> Matrix::solveAxb(const std::vector<float>& b) const {
    if (rows_ != cols_ || b.size() < rows_) throw std::logic_error("Invalid operation: incorrect matrix size");
    const std::size_t count = rows_;
    if (count == 0) return {};
    const Eigen::MatrixXd a = dense(*this);
    Eigen::VectorXd rhs(static_cast<Eigen::Index>(count));
    for (std::size_t k = 0; k < count; ++k) rhs[static_cast<Eigen::Index>(k)] = b[k];
    const Eigen::PartialPivLU<Eigen::MatrixXd> lu(a);
    if (a.hasNaN() || singular(lu)) return std::vector<float>(count, std::numeric_limits<float>::quiet_NaN());
    const Eigen::VectorXd x = lu.solve(rhs);
    std::vector<float> result(count);
    for (std::size_t k = 0; k < count; ++k) result[k] = static_cast<float>(x[static_cast<Eigen::Index>(k)]);
    return result;
}

void Matrix::print(std::ostream& out) const {
    for (unsigned i = 0; i < rows_; ++i) {
        for (unsigned j = 0; j < cols_; ++j) out << (*this)(i, j) << "\t";
        out << std::endl;
    }
}

// Record (model files and memory streams alike):
//   rows, cols (unsigned 32-bit), type flag (32-bit; 0 General, 1 Symmetric;
//   any non-zero value reads as Symmetric), then the elements in storage order
//   as doubles. Model files older than version 7 hold 4-byte floats instead;
//   they are widened on reading. Writers always write doubles.
void Matrix::writeTo(Writer& out) const {
    out.putUInt32(rows_);
    out.putUInt32(cols_);
    out.putUInt32(type_ == Symmetric ? 1u : 0u);
    if (elements_) out.putDoubles(elements_.get(), elementCount());
}

// The element count follows the type flag; a Symmetric record must be square,
// since its elements are addressed through the row count alone. The count is
// checked against the remaining bytes before anything is allocated, and the
// matrix changes only once the whole record has been read.
void Matrix::readFrom(Reader& in, bool file, int version) {
    const std::uint32_t rows = in.getUInt32();
    const std::uint32_t cols = in.getUInt32();
    const Matrix::Type type = in.getUInt32() != 0 ? Symmetric : General;
    if (type == Symmetric && rows != cols)
        in.corrupt("symmetric matrix with " + std::to_string(rows) + " rows and " + std::to_string(cols) +
                   " columns");
    const std::uint64_t count = type == Symmetric ? static_cast<std::uint64_t>(rows) * (rows + 1ull) / 2
                                                  : static_cast<std::uint64_t>(rows) * cols;
    const bool narrow = file && version < 7;
    const std::size_t width = narrow ? sizeof(float) : sizeof(double);
    // An empty matrix (0 x d or n x 0) holds no data to bound its other
    // dimension, yet reports walk its rows; such a dimension is capped instead.
    const std::uint32_t maxEmptyDimension = 1u << 16;
    if (count > in.remaining() / width || (count == 0 && (rows > maxEmptyDimension || cols > maxEmptyDimension)))
        in.corrupt("matrix of " + std::to_string(rows) + " x " + std::to_string(cols) +
                   " exceeds the remaining data");
    const std::size_t n = static_cast<std::size_t>(count);
    std::unique_ptr<double[]> elements = allocate(n);
    if (narrow) {
        std::vector<float> stored(n);
        in.getFloats(stored.data(), n);
        std::copy(stored.begin(), stored.end(), elements.get());
    } else {
        in.getDoubles(elements.get(), n);
    }
    elements_ = std::move(elements);
    rows_ = rows;
    cols_ = cols;
    type_ = type;
}

int Matrix::readFromStream(char* buffer, int length) {
    if (buffer == nullptr) return 0;
    Reader in = Reader::fromBuffer(buffer, length > 0 ? static_cast<std::size_t>(length) : 0);
    readFrom(in, false, 0);
    return static_cast<int>(in.consumed());
}

int Matrix::writeToStream(char* buffer) const {
    if (buffer == nullptr) return 0;
    // A record whose size an int cannot count is refused before anything is written.
    getObjectSize();
    Writer out = Writer::toBuffer(buffer);
    writeTo(out);
    return static_cast<int>(out.bytesWritten());
}

void Matrix::writeToFile(std::FILE* file) const {
    if (file == nullptr) return;
    Writer out = Writer::toFile(file);
    writeTo(out);
}

int Matrix::getObjectSize() const {
    Writer out = Writer::counter();
    writeTo(out);
    return qsm::sizeAsInt(out.bytesWritten(),
                          "Matrix record of " + std::to_string(rows_) + " x " + std::to_string(cols_));
}
