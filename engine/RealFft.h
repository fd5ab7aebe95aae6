#pragma once

#include <complex>

namespace orvane
{
/** Double-precision real FFTs of any size, on FFTW. Plans are made once per size and kept for the
    process's life; planning is serialised (FFTW's planner is not thread-safe), execution is not, so
    concurrent jobs transform in parallel. Transforms are unnormalised: forward then inverse scales
    by the size. */
namespace realFft
{
/** in: n samples (left untouched); out: n / 2 + 1 bins. */
void forward (int n, const double* in, std::complex<double>* out);

/** in: n / 2 + 1 bins (overwritten); out: n samples. */
void inverse (int n, std::complex<double>* in, double* out);
} // namespace realFft
} // namespace orvane
