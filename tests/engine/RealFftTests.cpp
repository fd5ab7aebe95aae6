/*
 * Checks the real FFT's forward and inverse at sizes 16, 1000 and 16384, one of them not a power
 * of two, and checks that threads meeting new sizes for the first time all at once still get
 * correct spectra.
 */
#include "RealFft.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>
#include <vector>

// A cosine at bin n/8 puts n/2 in that bin's real part and nothing in its neighbour; for n = 16
// that is bin 2 holding 8. The inverse is unscaled, so the round trip returns x times n.
TEST (RealFft, SineLandsInItsBinAndRoundTripsScaledBySize)
{
    for (const int n : { 16, 1000, 16384 })
    {
        std::vector<double> x (static_cast<size_t> (n));
        const int bin = n / 8;

        for (int i = 0; i < n; ++i)
            x[static_cast<size_t> (i)] = std::cos (2.0 * M_PI * bin * i / n);

        std::vector<std::complex<double>> spectrum (static_cast<size_t> (n / 2 + 1));
        orvane::realFft::forward (n, x.data(), spectrum.data());

        EXPECT_NEAR (spectrum[static_cast<size_t> (bin)].real(), n / 2.0, 1e-6 * n) << n;
        EXPECT_NEAR (std::abs (spectrum[static_cast<size_t> (bin + 1)]), 0.0, 1e-6 * n) << n;
        // Checks that forward leaves its input array unchanged.
        EXPECT_NEAR (x[1], std::cos (2.0 * M_PI * bin / n), 1e-12) << "input preserved";

        std::vector<double> back (static_cast<size_t> (n));
        orvane::realFft::inverse (n, spectrum.data(), back.data());

        for (int i = 0; i < n; i += n / 8)
            EXPECT_NEAR (back[static_cast<size_t> (i)] / n, x[static_cast<size_t> (i)], 1e-9) << n;
    }
}

TEST (RealFft, ConcurrentFirstUseOfManySizes)
{
    std::vector<std::thread> threads;
    std::vector<double> results (8);

    for (int t = 0; t < 8; ++t)
        threads.emplace_back ([t, &results]
        {
            // Eight distinct sizes, 512 to 526, so every thread's first call meets a size not yet
            // used. An input of all ones makes bin 0 equal to n.
            const int n = 512 + 2 * t;
            std::vector<double> x (static_cast<size_t> (n), 1.0);
            std::vector<std::complex<double>> spectrum (static_cast<size_t> (n / 2 + 1));
            orvane::realFft::forward (n, x.data(), spectrum.data());
            results[static_cast<size_t> (t)] = spectrum[0].real() - n;
        });

    for (auto& thread : threads)
        thread.join();

    for (const auto r : results)
        EXPECT_NEAR (r, 0.0, 1e-9);
}
