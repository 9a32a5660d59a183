#ifndef QSM_NUMERICS_LAPACK_H
#define QSM_NUMERICS_LAPACK_H

// The Fortran LAPACK routines the library calls, declared once. Arguments are
// passed by reference and matrices are column-major, as Fortran expects.

extern "C" {

void dgesvd_(const char* jobu, const char* jobvt, const int* m, const int* n, double* a, const int* lda, double* s,
             double* u, const int* ldu, double* vt, const int* ldvt, double* work, const int* lwork, int* info);

}  // extern "C"

#endif  // QSM_NUMERICS_LAPACK_H
