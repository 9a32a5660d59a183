#ifndef QSM_NUMERICS_FDISTRIBUTION_H
#define QSM_NUMERICS_FDISTRIBUTION_H

// F-distribution quantile for the Hotelling coefficients, with the special
// functions it is built on.

// The value f with P(F <= f) = p for F(d1, d2), found by a decimal step search
// down to steps of 1e-6. Returns 0 when the distribution is undefined (no
// degrees of freedom, or a distribution function that is NaN).
float fQuantile(float d1, float d2, double p);
// Regularised incomplete beta function I_x(a, b); 0 outside [0, 1].
double incompleteBeta(double a, double b, double x);
// Continued fraction of the incomplete beta function (at most 99 terms).
double betaContinuedFraction(double a, double b, double x);
// ln Γ(z) by the Lanczos series.
double logGamma(double z);

#endif  // QSM_NUMERICS_FDISTRIBUTION_H
