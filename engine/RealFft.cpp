#include "RealFft.h"

#include <fftw3.h>

#include <map>
#include <mutex>

namespace orvane::realFft
{
namespace
{
struct Plans
{
    fftw_plan forward = nullptr;
    fftw_plan inverse = nullptr;
};

/** Plans for size n, made on first use. FFTW_UNALIGNED lets callers pass any arrays to the
    new-array execute functions; FFTW_ESTIMATE plans without touching the arrays. */
const Plans& plansFor (int n)
{
    static std::mutex plannerLock;
    static auto* cache = new std::map<int, Plans>(); // never destroyed: jobs may outlive static destruction

    const std::lock_guard<std::mutex> lock (plannerLock);
    auto& plans = (*cache)[n];

    if (plans.forward == nullptr)
    {
        auto* samples = fftw_alloc_real (static_cast<size_t> (n));
        auto* bins = fftw_alloc_complex (static_cast<size_t> (n / 2 + 1));
        plans.forward = fftw_plan_dft_r2c_1d (n, samples, bins, FFTW_ESTIMATE | FFTW_UNALIGNED | FFTW_PRESERVE_INPUT);
        plans.inverse = fftw_plan_dft_c2r_1d (n, bins, samples, FFTW_ESTIMATE | FFTW_UNALIGNED);
        fftw_free (samples);
        fftw_free (bins);
    }

    return plans;
}
} // namespace

void forward (int n, const double* in, std::complex<double>* out)
{
    // FFTW_PRESERVE_INPUT: the input is only read, whatever the signature says.
    fftw_execute_dft_r2c (plansFor (n).forward, const_cast<double*> (in), reinterpret_cast<fftw_complex*> (out));
}

void inverse (int n, std::complex<double>* in, double* out)
{
    fftw_execute_dft_c2r (plansFor (n).inverse, reinterpret_cast<fftw_complex*> (in), out);
}
} // namespace orvane::realFft
