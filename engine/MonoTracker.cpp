/*
 * Follows one pitch line through mono audio at 22,050 Hz and writes it into the same frame and
 * onset grids the note model fills. For each frame it builds a cumulative-mean normalised
 * difference in the manner of YIN, using FFT correlation. The dips of that difference become a
 * probability over voiced semitone states plus one unvoiced state, found by spreading a prior over
 * forty voicing thresholds. A Viterbi pass then picks the cheapest state path, charging for pitch
 * leaps and for voicing changes. Runs of a voiced state of at least minRunFrames frames are
 * written as notes, with frames timed by frameCentre and counted by frameCount.
 */
#include "MonoTracker.h"
#include "RealFft.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>

namespace orvane
{
namespace monoTracker
{
namespace
{
constexpr int fftSize = 4096; // smallest power of two holding a whole frame span
// Dips at or above this value never become pitch candidates.
constexpr double candidateCeiling = 0.6;
constexpr double flatEpsilon = 1.0e-12;
constexpr double sampleRate = 22050.0;
constexpr float probabilityFloor = 1.0e-6f;
// Costs share units with the observation costs (negative log probability): this much per semitone
// moved between frames.
constexpr float semitoneStepCost = 0.55f;
// Charged for each switch between voiced and unvoiced, whatever the pitch.
constexpr float voicingChangeCost = 1.6f;
// A pitch cannot move by more than this many semitones in one frame step.
constexpr int maxLeap = 15;

/** Forty voicing thresholds spread over 0.01…0.5, weighted towards low ones by s (1 − s)^10. */
struct ThresholdPrior
{
    static constexpr int count = 40;
    std::array<double, count> threshold {};
    std::array<double, count> weight {};
    double total = 0.0;

    ThresholdPrior()
    {
        for (int j = 0; j < count; ++j)
        {
            // Example: j = 0 gives s = 0.016125 and j = 39 gives s = 0.493875. The weight s (1 −
            // s)^10 peaks near s = 1/11.
            const auto s = 0.01 + 0.49 * (j + 0.5) / count;
            threshold[static_cast<size_t> (j)] = s;
            weight[static_cast<size_t> (j)] = s * std::pow (1.0 - s, 10.0);
            total += weight[static_cast<size_t> (j)];
        }
    }
};

const ThresholdPrior& thresholdPrior()
{
    static const ThresholdPrior prior;
    return prior;
}

/** Buffers for one frame's difference function, reused from frame to frame. */
struct FrameWorkspace
{
    std::vector<double> span = std::vector<double> (frameSpan);
    // Prefix sums of squared samples, one longer than the span, so the energy of any stretch of
    // the span is a difference of two entries.
    std::vector<double> runningEnergy = std::vector<double> (frameSpan + 1);
    std::vector<double> paddedWindow = std::vector<double> (fftSize, 0.0);
    std::vector<double> paddedSpan = std::vector<double> (fftSize, 0.0);
    std::vector<double> correlation = std::vector<double> (fftSize);
    std::vector<std::complex<double>> windowSpectrum = std::vector<std::complex<double>> (fftSize / 2 + 1);
    std::vector<std::complex<double>> spanSpectrum = std::vector<std::complex<double>> (fftSize / 2 + 1);
    std::vector<double> dPrime = std::vector<double> (maxLag + 1);
};

void computeDifference (const std::vector<float>& x, int t, FrameWorkspace& w)
{
    // The span starts half a window before the frame's centre. Samples before the input or past
    // its end read as zero, so edge frames are padded with zeros.
    const auto first = frameCentre (t) - windowLength / 2;
    const auto size = static_cast<int64_t> (x.size());

    for (int j = 0; j < frameSpan; ++j)
    {
        const auto i = first + j;
        const auto v = (i >= 0 && i < size) ? static_cast<double> (x[static_cast<size_t> (i)]) : 0.0;
        // A non-finite sample would turn the whole frame's correlation into NaN through the FFT.
        w.span[static_cast<size_t> (j)] = std::isfinite (v) ? v : 0.0;
    }

    w.runningEnergy[0] = 0.0;

    for (int i = 0; i < frameSpan; ++i)
        w.runningEnergy[static_cast<size_t> (i + 1)] = w.runningEnergy[static_cast<size_t> (i)]
                                                       + w.span[static_cast<size_t> (i)] * w.span[static_cast<size_t> (i)];

    // Energy of the fixed reference window, which is the span's first windowLength samples.
    const auto energy = w.runningEnergy[windowLength];

    std::copy (w.span.begin(), w.span.begin() + windowLength, w.paddedWindow.begin());
    std::copy (w.span.begin(), w.span.end(), w.paddedSpan.begin());
    realFft::forward (fftSize, w.paddedWindow.data(), w.windowSpectrum.data());
    realFft::forward (fftSize, w.paddedSpan.data(), w.spanSpectrum.data());

    // Multiplying by the conjugate of the window's spectrum turns the inverse transform into the
    // cross-correlation of the window with the span, shifted by each lag.
    for (size_t k = 0; k < w.spanSpectrum.size(); ++k)
        w.spanSpectrum[k] *= std::conj (w.windowSpectrum[k]);

    // Lags stay below 4096 − 2948, so the circular correlation never wraps into the window.
    realFft::inverse (fftSize, w.spanSpectrum.data(), w.correlation.data());

    w.dPrime[0] = 1.0;
    double cumulative = 0.0;

    for (int tau = 1; tau <= maxLag; ++tau)
    {
        // Dividing by fftSize scales the inverse transform's output back to the correlation sum.
        const auto r = w.correlation[static_cast<size_t> (tau)] / fftSize;
        // The energy of the span at offset tau; with r, it expands the sum over i of (x[i] − x[i +
        // tau])².
        const auto shiftedEnergy = w.runningEnergy[static_cast<size_t> (tau + windowLength)]
                                   - w.runningEnergy[static_cast<size_t> (tau)];
        // Rounding in the FFT can push a near-perfect match slightly below zero.
        const auto d = std::max (0.0, energy + shiftedEnergy - 2.0 * r);
        cumulative += d;
        // d is divided by the mean of d over lags 1…tau. Silent frames, whose running sum stays
        // near zero, get 1 everywhere, so they show no dip and count as unvoiced.
        w.dPrime[static_cast<size_t> (tau)] = cumulative > flatEpsilon ? d * tau / cumulative : 1.0;
    }
}
} // namespace

std::vector<double> normalisedDifference (const std::vector<float>& x, int t)
{
    // A fresh workspace per call; observations reuses one workspace across all frames.
    FrameWorkspace workspace;
    computeDifference (x, t, workspace);
    return workspace.dPrime;
}

void observeFrame (const double* dPrime, float* observation)
{
    std::fill (observation, observation + numStates, 0.0f);

    std::array<int, maxLag> candidates;
    std::array<double, maxLag> mass;
    int numCandidates = 0;

    // Candidates are local minima below the ceiling: strictly below the left neighbour and not
    // above the right. Reading dPrime[tau + 1] at maxLag − 1 stays inside the array, which has
    // maxLag + 1 entries.
    for (int tau = minLag; tau < maxLag; ++tau)
        if (dPrime[tau] < dPrime[tau - 1] && dPrime[tau] <= dPrime[tau + 1] && dPrime[tau] < candidateCeiling)
            candidates[static_cast<size_t> (numCandidates++)] = tau;

    std::fill (mass.begin(), mass.begin() + numCandidates, 0.0);
    const auto& prior = thresholdPrior();
    double unvoicedMass = 0.0;

    // Each threshold gives its weight to the first candidate below it, which is the smallest lag
    // and so the highest pitch; if none lies below it, the weight goes to unvoiced. Example: dips
    // of 0.3 at lag 50 and 0.1 at lag 100 send thresholds up to 0.1 to unvoiced, those up to 0.3
    // to lag 100, and higher ones to lag 50.
    for (int j = 0; j < ThresholdPrior::count; ++j)
    {
        const auto s = prior.threshold[static_cast<size_t> (j)];
        const auto w = prior.weight[static_cast<size_t> (j)];
        const auto* firstBelow = std::find_if (candidates.begin(), candidates.begin() + numCandidates,
                                               [dPrime, s] (int tau) { return dPrime[tau] < s; });

        if (firstBelow == candidates.begin() + numCandidates)
            unvoicedMass += w;
        else
            mass[static_cast<size_t> (firstBelow - candidates.begin())] += w;
    }

    for (int k = 0; k < numCandidates; ++k)
    {
        if (mass[static_cast<size_t> (k)] <= 0.0)
            continue;

        const auto tau = candidates[static_cast<size_t> (k)];
        const auto a = dPrime[tau - 1], b = dPrime[tau], c = dPrime[tau + 1];
        const auto den = c + a - 2.0 * b;
        // Refines the lag with a parabola through three points. Example: a = 0.5, b = 0.2, c = 0.3
        // gives den = 0.4 and a lag of tau + 0.25. A near-flat curvature keeps the integer lag.
        const auto refined = std::abs (den) > flatEpsilon ? tau + 0.5 * (a - c) / den : static_cast<double> (tau);

        // The negated test also skips NaN.
        if (! (refined > 0.0))
            continue;

        const auto f0 = sampleRate / refined;

        if (! (f0 > 0.0))
            continue;

        // Rounds to the nearest MIDI note. Example: a lag of 50 gives 441 Hz, which is 69.04 and
        // so note 69.
        const auto midi = std::round (69.0 + 12.0 * std::log2 (f0 / 440.0));

        // Mass of pitches outside the voiced range is dropped, and candidates that round to the
        // same note add together.
        if (midi >= lowestMidi && midi <= lowestMidi + voicedStates - 1)
        {
            auto& o = observation[static_cast<int> (midi) - lowestMidi];
            o = static_cast<float> (o + mass[static_cast<size_t> (k)] / prior.total);
        }
    }

    observation[unvoiced] = static_cast<float> (unvoicedMass / prior.total);
}

std::vector<float> observations (const std::vector<float>& x, int T)
{
    if (T < 1)
        return {};

    std::vector<float> result (static_cast<size_t> (T) * numStates, 0.0f);
    FrameWorkspace workspace;

    for (int t = 0; t < T; ++t)
    {
        computeDifference (x, t, workspace);
        observeFrame (workspace.dPrime.data(), result.data() + static_cast<size_t> (t) * numStates);
    }

    return result;
}

std::vector<int> decodePath (const std::vector<float>& observation)
{
    // A trailing partial row, if any, is ignored.
    const auto T = observation.size() / numStates;

    if (T == 0)
        return {};

    auto cost = [&observation] (size_t t, int s)
    {
        // The floor caps a state's cost near 13.8, so states given no probability stay reachable.
        return -std::log (std::max (observation[t * numStates + static_cast<size_t> (s)], probabilityFloor));
    };

    std::array<float, numStates> previous {}, current {};
    // State indices are stored as 16-bit values, so numStates must fit in that range.
    std::vector<uint16_t> backPointer (T * numStates, 0);

    for (int s = 0; s < numStates; ++s)
        previous[static_cast<size_t> (s)] = cost (0, s);

    for (size_t t = 1; t < T; ++t)
    {
        auto* back = backPointer.data() + t * numStates;

        for (int s = 0; s < voicedStates; ++s)
        {
            // Strictly-smaller replacement: ties go to the lowest previous pitch, and voiced over unvoiced.
            const auto lo = std::max (0, s - maxLeap), hi = std::min (voicedStates - 1, s + maxLeap);
            auto best = previous[static_cast<size_t> (lo)] + semitoneStepCost * static_cast<float> (s - lo);
            int winner = lo;

            for (int l = lo + 1; l <= hi; ++l)
            {
                const auto candidate = previous[static_cast<size_t> (l)] + semitoneStepCost * static_cast<float> (std::abs (s - l));

                if (candidate < best)
                {
                    best = candidate;
                    winner = l;
                }
            }

            const auto fromUnvoiced = previous[unvoiced] + voicingChangeCost;

            if (fromUnvoiced < best)
            {
                best = fromUnvoiced;
                winner = unvoiced;
            }

            current[static_cast<size_t> (s)] = best + cost (t, s);
            back[s] = static_cast<uint16_t> (winner);
        }

        // Staying unvoiced has no transition cost, and ties keep the unvoiced state because
        // replacement needs a strictly smaller cost.
        auto best = previous[unvoiced];
        int winner = unvoiced;

        for (int l = 0; l < voicedStates; ++l)
        {
            const auto candidate = previous[static_cast<size_t> (l)] + voicingChangeCost;

            if (candidate < best)
            {
                best = candidate;
                winner = l;
            }
        }

        current[unvoiced] = best + cost (t, unvoiced);
        back[unvoiced] = static_cast<uint16_t> (winner);
        std::swap (previous, current);
    }

    std::vector<int> path (T);
    // The path ends in the cheapest final state, and the first one wins a tie.
    path[T - 1] = static_cast<int> (std::min_element (previous.begin(), previous.end()) - previous.begin());

    for (auto t = T - 1; t > 0; --t)
        path[t - 1] = backPointer[t * numStates + static_cast<size_t> (path[t])];

    return path;
}

void writeRuns (const std::vector<int>& path, std::vector<float>& frames, std::vector<float>& onsets)
{
    // Rows are limited to the shortest of the path and the two grids, so mismatched sizes cannot
    // write out of range.
    const auto rows = std::min ({ path.size(), frames.size() / noteColumns, onsets.size() / noteColumns });
    size_t start = 0;

    while (start < rows)
    {
        const auto state = path[start];
        auto end = start + 1;

        while (end < rows && path[end] == state)
            ++end;

        // Unvoiced runs, and voiced runs shorter than minRunFrames, leave the grids untouched.
        if (state >= 0 && state < voicedStates && end - start >= static_cast<size_t> (minRunFrames))
        {
            // Column 0 is MIDI note 21.
            const auto key = static_cast<size_t> (state + lowestMidi - 21);

            for (auto f = start; f < end; ++f)
                frames[f * noteColumns + key] = std::max (frames[f * noteColumns + key], frameValue);

            // Only a run's first row is marked as an onset.
            onsets[start * noteColumns + key] = onsetValue;
        }

        start = end;
    }
}

int64_t frameCentre (int t)
{
    // The page times row f as f × 256 samples less 227.69 samples for every 172 rows: the Basic
    // Pitch library's correction for the note model's overlapping 43,844-sample windows.
    constexpr int rowsPerWindow = 172;
    constexpr double windowSamples = 43844.0;
    // With a hop of 256: (172 − 171.265625) × 256 = 188, plus 0.0018 × 22,050 = 39.69, giving
    // 227.69.
    const double shiftPerWindow = (rowsPerWindow - windowSamples / hop) * hop + 0.0018 * sampleRate;
    // Integer division applies the shift in whole steps every 172 rows. Example: t = 344 gives
    // 88,064 − round(455.38) = 87,609.
    return static_cast<int64_t> (t) * hop - std::llround (shiftPerWindow * (t / rowsPerWindow));
}

int frameCount (size_t n)
{
    const auto fits = [n] (int64_t t) { return frameCentre (static_cast<int> (t)) + hop <= static_cast<int64_t> (n); };
    // Frame centres only ever move forwards, so the frames that fit are a prefix: search for its
    // end. Centres advance by more than 254 samples per frame on average, so hi never fits.
    int64_t lo = 0;
    // Centres advance about 256 − 227.69 / 172 ≈ 254.68 samples per frame, more than hop − 2 =
    // 254, so this bound lies past the last frame that fits.
    int64_t hi = std::min<int64_t> (static_cast<int64_t> (n / (hop - 2)) + 2, std::numeric_limits<int>::max());

    while (lo < hi)
    {
        const auto mid = lo + (hi - lo) / 2;
        if (fits (mid))
            lo = mid + 1;
        else
            hi = mid;
    }
    // lo is the first frame that does not fit, which equals the number that do; an input shorter
    // than one hop gives 0.
    return static_cast<int> (lo);
}
} // namespace monoTracker

void trackMonophonic (const std::vector<float>& x, int T, std::vector<float>& frames, std::vector<float>& onsets)
{
    // With no frames both grids are left empty.
    if (T < 1)
    {
        frames.clear();
        onsets.clear();
        return;
    }

    // The grids are zeroed first, so writeRuns only has to mark the notes it finds.
    frames.assign (static_cast<size_t> (T) * noteColumns, 0.0f);
    onsets.assign (static_cast<size_t> (T) * noteColumns, 0.0f);
    const auto path = monoTracker::decodePath (monoTracker::observations (x, T));
    monoTracker::writeRuns (path, frames, onsets);
}

void runMonoTracker (const std::vector<float>& x, NativeJob& job)
{
    const auto T = monoTracker::frameCount (x.size());
    const auto rows = static_cast<size_t> (T);
    trackMonophonic (x, T, job.frames, job.onsets);
    // The tracker gives no contour output, so the contour grid is all zeros of the same row count.
    job.contours.assign (rows * contourColumns, 0.0f);
    job.numFrames = T;
    // Called only after the frames, onsets, contours and frame count have all been set.
    job.finish();
}
} // namespace orvane
