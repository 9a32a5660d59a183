/*
 * Finds F-distribution quantiles by a decimal step search over the distribution function. That
 * function is the regularised incomplete beta function at d1·X / (d2 + d1·X), with a = d1/2 and b
 * = d2/2. incompleteBeta multiplies a log-gamma prefactor by a continued fraction, evaluated on
 * whichever side of its argument converges quickly.
 */
#include "numerics/FDistribution.h"

#include <cmath>

double logGamma(double z) {
    const double x = z - 1.0;
    double tmp = x + 5.5;
    tmp -= (x + 0.5) * std::log(tmp);
    const double ser = 1.0 + 76.18009173 / (x + 1.0) - 86.50532033 / (x + 2.0) + 24.01409822 / (x + 3.0) -
                       1.231739516 / (x + 4.0) + 0.00120858003 / (x + 5.0) - 5.36382e-06 / (x + 6.0);
    return -tmp + std::log(2.50662827465 * ser);
}

double betaContinuedFraction(double a, double b, double x) {
    const double qab = a + b;
    const double qap = a + 1.0;
    const double qam = a - 1.0;
    double am = 1.0, bm = 1.0, az = 1.0;
    double bz = 1.0 - qab * x / qap;
    for (int m = 1; m <= 99; ++m) {
        const double em = m;
        const double tem = em + em;
        double d = em * (b - em) * x / ((qam + tem) * (a + tem));
        const double ap = az + d * am;
        const double bp = bz + d * bm;
        d = -(a + em) * (qab + em) * x / ((qap + tem) * (a + tem));
        const double app = ap + d * az;
        const double bpp = bp + d * bz;
        const double aold = az;
        am = ap / bpp;
        bm = bp / bpp;
        az = app / bpp;
        bz = 1.0;
        // Stops once the relative change falls below 3e-7; after 99 terms the last estimate is
        // returned unconverged.
        if (3e-7 * std::fabs(az) > std::fabs(az - aold)) return az;
    }
    return az;
}

double incompleteBeta(double a, double b, double x) {
    // At x = 0 or x = 1 the prefactor stays 0, so the result is 0 or 1 exactly.
    if (x < 0.0 || x > 1.0) return 0.0;
    double bt = 0.0;
    if (x != 0.0 && x != 1.0)
        bt = std::exp(logGamma(a + b) - logGamma(a) - logGamma(b) + a * std::log(x) + b * std::log(1.0 - x));
    // Below (a + 1) / (a + b + 2) the fraction converges directly; above it the symmetry I_x(a, b)
    // = 1 − I_{1−x}(b, a) is used. For a = b = 1 the split is 0.5, so x = 0.3 takes the direct
    // branch.
    if (x < (a + 1.0) / (a + b + 2.0)) return bt * betaContinuedFraction(a, b, x) / a;
    return 1.0 - bt * betaContinuedFraction(b, a, 1.0 - x) / b;
}

float fQuantile(float d1, float d2, double p) {
    // With no retained component (or no residual freedom) the distribution
    // function is NaN everywhere and the search would never settle.
    if (!(d1 > 0.0f) || !(d2 > 0.0f)) return 0.0f;
    auto cdf = [d1, d2](double X) { return incompleteBeta(d1 / 2.0, d2 / 2.0, d1 * X / (d2 + d1 * X)); };
    double X = 1.0;
    double step = 1.0;
    bool up = true;
    double value = cdf(X);
    // The search ends after a bounded number of moves even for a probability it
    // cannot reach (p of 1 or more climbs forever in steps of 1).
    for (long moves = 0; moves < 1000000L; ++moves) {
        if (std::isnan(value)) return 0.0f;
        // Each reversal of direction divides the step by ten, so X overshoots p and then creeps
        // back. The steps go 1, then 0.1, and on down to 1e-6.
        if (p > value) {
            if (!up) {
                step /= 10.0;
                up = true;
            }
            X += step;
        } else {
            if (up) {
                step /= 10.0;
                up = false;
            }
            X -= step;
        }
        value = cdf(X);
        // Checked after the move, so the final move of 1e-6 is applied before leaving, following
        // the sixth reversal.
        if (step <= 3e-6) break;
    }
    return static_cast<float>(X);
}
