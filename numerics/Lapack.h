#ifndef QSM_NUMERICS_LAPACK_H
#define QSM_NUMERICS_LAPACK_H

// The Fortran LAPACK and BLAS routines the library calls, declared once. Arguments are
// passed by reference and matrices are column-major, as Fortran expects.

extern "C" {

void dgesvd_(const char* jobu, const char* jobvt, const int* m, const int* n, double* a, const int* lda, double* s,
             double* u, const int* ldu, double* vt, const int* ldvt, double* work, const int* lwork, int* info);

// Cholesky factor and inverse of a packed symmetric positive definite matrix.
void dpptrf_(const char* uplo, const int* n, double* ap, int* info);
void dpptri_(const char* uplo, const int* n, double* ap, int* info);

// LU factor and inverse of a general square matrix.
void dgetrf_(const int* m, const int* n, double* a, const int* lda, int* ipiv, int* info);
void dgetri_(const int* n, double* a, const int* lda, const int* ipiv, double* work, const int* lwork, int* info);

// Eigenvalues of a packed symmetric matrix and of a general square matrix.
void dspev_(const char* jobz, const char* uplo, const int* n, double* ap, double* w, double* z, const int* ldz,
            double* work, int* info);
void dgeev_(const char* jobvl, const char* jobvr, const int* n, double* a, const int* lda, double* wr, double* wi,
            double* vl, const int* ldvl, double* vr, const int* ldvr, double* work, const int* lwork, int* info);

// Linear solves with a packed symmetric and with a general square matrix.
void dspsv_(const char* uplo, const int* n, const int* nrhs, double* ap, int* ipiv, double* b, const int* ldb,
            int* info);
void dgesv_(const int* n, const int* nrhs, double* a, const int* lda, int* ipiv, double* b, const int* ldb,
            int* info);

// General matrix product C = alpha op(A) op(B) + beta C (BLAS level 3).
void dgemm_(const char* transa, const char* transb, const int* m, const int* n, const int* k, const double* alpha,
            const double* a, const int* lda, const double* b, const int* ldb, const double* beta, double* c,
            const int* ldc);

}  // extern "C"

#endif  // QSM_NUMERICS_LAPACK_H
