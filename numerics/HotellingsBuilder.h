#ifndef QSM_NUMERICS_HOTELLINGSBUILDER_H
#define QSM_NUMERICS_HOTELLINGSBUILDER_H

// Builds Hotelling's T² data from training rows by principal component analysis.

#include "numerics/HOTI.h"

// Fills `record` (created for n = record->dimension variables) from N rows of n
// doubles each and returns the F(B, N - B) quantile at `probability`, B being
// the number of retained components. Throws std::logic_error "Failed to compute
// PCA when generating hotellings data" when the decomposition cannot run.
float generateHotellingsData(const double* const* rows, unsigned N, HOTI* record, double probability);
// Means, covariance (divisor N) and its singular value decomposition into the
// record's means, eigenvalues and loadings; false when the covariance is not
// finite (a row with NaN, an infinity or values whose products overflow) or the
// decomposition does not converge.
bool computePCA(const double* const* rows, unsigned N, HOTI* record);

#endif  // QSM_NUMERICS_HOTELLINGSBUILDER_H
