/*
 * Opens decoded audio and turns it into one conditioned mono signal at analysisRate. openAudio
 * routes the bytes through openAudioReader, then checkAudio caps the length and rejects unusable
 * files. readMonoMix or readInterleavedStereo then pull the audio out in blocks of
 * readBlockFrames. prepareSignal runs its steps in a fixed order: boundLevel, resampling to
 * analysisRate, tuning estimate, pitch shift, focus filters, normalisation. Bounding comes first
 * so the later sums cannot overflow, and normalisation comes last so it undoes any level change
 * made by the filters. The job's beat() is called between the stages.
 */
#include "AudioPreparation.h"
#include "AudioDecoders.h"
#include "FFmpegAudioFormat.h"
#include "RealFft.h"

#include <cmath>

namespace orvane
{
OpenedAudio openAudio (const juce::MemoryBlock& bytes)
{
    return openAudio (bytes.getData(), bytes.getSize());
}

OpenedAudio openAudio (const void* data, size_t size, std::atomic<juce::uint32>* workCounter)
{
    return checkAudio (openAudioReader (data, size, workCounter));
}

OpenedAudio checkAudio (std::unique_ptr<juce::AudioFormatReader> reader)
{
    OpenedAudio opened;

    if (reader == nullptr)
    {
        opened.failure = "unsupported audio format";
        return opened;
    }

    // The length is capped before the minimum check, so a 50,000,000-frame file is kept and read
    // as its first 40,000,000 frames.
    opened.length = std::min (reader->lengthInSamples, maxSourceFrames);
    opened.sampleRate = reader->sampleRate;
    opened.numChannels = static_cast<int> (reader->numChannels);
    opened.reader = std::move (reader);

    // The reader is kept even on failure, so callers must test `failure` rather than `reader`.
    // "audio too short" also covers a rate below 8,000 Hz and a file with no channels.
    if (opened.length < minSourceFrames || opened.sampleRate < minSourceRate || opened.numChannels < 1)
        opened.failure = "audio too short";

    return opened;
}

std::vector<float> readMonoMix (juce::AudioFormatReader& reader, juce::int64 length, std::atomic<float>* progress)
{
    const auto channels = static_cast<int> (reader.numChannels);
    // Reserved, not filled: its pages are touched block by block, as the reader lets go of its own.
    std::vector<float> mono;
    // The vector is reserved, so each later resize within that capacity never reallocates, and
    // `out` stays valid.
    mono.reserve (static_cast<size_t> (std::max<juce::int64> (length, 0)));
    juce::AudioBuffer<float> block (channels, readBlockFrames);

    // Reading front to back once: a reader holding the decoded file can free what is mixed.
    auto* releasable = dynamic_cast<ReleasableAudioReader*> (&reader);

    for (juce::int64 start = 0; start < length; start += readBlockFrames)
    {
        // The last block is partial: with 100,000 frames the blocks hold 65,536 and then 34,464
        // frames.
        const auto count = static_cast<int> (std::min<juce::int64> (readBlockFrames, length - start));
        // Clearing means no sample of the previous block survives where a read leaves the buffer
        // untouched.
        block.clear();
        reader.read (&block, 0, count, start, true, true);

        mono.resize (static_cast<size_t> (start + count));
        auto* out = mono.data() + start;

        for (int i = 0; i < count; ++i)
        {
            // In double: channels near the largest float would overflow a float sum.
            double sum = 0.0;

            for (int c = 0; c < channels; ++c)
                sum += block.getReadPointer (c)[i];

            out[i] = static_cast<float> (sum / channels);
        }

        // Releasing is only done after the block is mixed; reading these frames again afterwards
        // is not possible.
        if (releasable != nullptr)
            releasable->releaseBefore (start + count);

        if (progress != nullptr)
            progress->store (0.05f * static_cast<float> (start) / static_cast<float> (length));
    }

    return mono;
}

std::vector<float> readInterleavedStereo (juce::AudioFormatReader& reader, juce::int64 length, std::atomic<float>* progress)
{
    const auto channels = static_cast<int> (reader.numChannels);
    // The whole output is allocated up front. This reader is not released, so there is no memory
    // to hand back block by block.
    std::vector<float> stereo (2 * static_cast<size_t> (std::max<juce::int64> (length, 0)));
    juce::AudioBuffer<float> block (channels, readBlockFrames);

    for (juce::int64 start = 0; start < length; start += readBlockFrames)
    {
        const auto count = static_cast<int> (std::min<juce::int64> (readBlockFrames, length - start));
        block.clear();
        reader.read (&block, 0, count, start, true, true);

        const auto* left = block.getReadPointer (0);
        // A one-channel file reads channel 0 on both sides.
        const auto* right = block.getReadPointer (channels > 1 ? 1 : 0);
        auto* out = stereo.data() + 2 * start;

        for (int i = 0; i < count; ++i)
        {
            out[2 * i] = left[i];
            out[2 * i + 1] = right[i];
        }

        if (progress != nullptr)
            progress->store (0.01f * static_cast<float> (start) / static_cast<float> (length));
    }

    return stereo;
}

std::vector<float> resampleLagrange (const std::vector<float>& in, double speedRatio, int outLength)
{
    std::vector<float> out (static_cast<size_t> (std::max (outLength, 0)));
    juce::LagrangeInterpolator interpolator;
    interpolator.reset();
    // `speedRatio` is the number of input samples per output sample: taking 44,100 Hz down to
    // 22,050 Hz uses 2.0.
    interpolator.process (speedRatio, in.data(), out.data(), static_cast<int> (out.size()));
    return out;
}

TuningEstimate estimateTuningCents (const std::vector<float>& x, double rate)
{
    constexpr int n = 16384;
    const auto length = static_cast<juce::int64> (x.size());

    if (length < n || rate <= 0.0)
        return {};

    std::vector<double> window (n);

    for (int i = 0; i < n; ++i)
        window[static_cast<size_t> (i)] = 0.5 - 0.5 * std::cos (2.0 * juce::MathConstants<double>::pi * i / (n - 1));

    // The search covers the bins from 55 Hz to 1,500 Hz. At 22,050 Hz that is bins 40 to 1,115,
    // each about 1.35 Hz wide. The cap of 8,191 keeps b + 1 inside the n / 2 + 1 spectrum.
    const auto lo = std::max (1, static_cast<int> (std::floor (55.0 * n / rate)));
    const auto hi = std::min (8191, static_cast<int> (std::ceil (1500.0 * n / rate)));
    // One frame is added per 8,192 samples beyond the first 16,384, up to 24: 100,000 samples give
    // 1 + 83,616 / 8,192 = 11 frames.
    const auto frames = static_cast<int> (juce::jlimit<juce::int64> (1, 24, 1 + (length - n) / 8192));

    std::vector<double> frame (n);
    std::vector<std::complex<double>> spectrum (n / 2 + 1);
    std::vector<double> magnitude (n / 2 + 1);
    double sumRe = 0.0, sumIm = 0.0, weight = 0.0;

    for (int k = 0; k < frames; ++k)
    {
        // Frame starts are spread evenly from 0 to length - n, so the last frame ends at the
        // signal's end.
        const auto start = frames > 1 ? static_cast<juce::int64> (k) * (length - n) / (frames - 1) : 0;

        for (int i = 0; i < n; ++i)
            frame[static_cast<size_t> (i)] = x[static_cast<size_t> (start + i)] * window[static_cast<size_t> (i)];

        realFft::forward (n, frame.data(), spectrum.data());

        double frameMax = 1e-12;

        for (int b = lo; b <= hi; ++b)
        {
            magnitude[static_cast<size_t> (b)] = std::abs (spectrum[static_cast<size_t> (b)]);
            frameMax = std::max (frameMax, magnitude[static_cast<size_t> (b)]);
        }

        for (int b = lo + 1; b < hi; ++b)
        {
            const auto m = magnitude[static_cast<size_t> (b)];
            const auto a = magnitude[static_cast<size_t> (b - 1)];
            const auto c = magnitude[static_cast<size_t> (b + 1)];

            // Only a local maximum of at least 15% of the frame's strongest bin counts. It must be
            // strictly above its left neighbour, so a flat pair of bins counts once.
            if (m < 0.15 * frameMax || ! (m > a) || ! (m >= c))
                continue;

            const auto d = a - 2.0 * m + c;
            // Parabolic interpolation over the three magnitudes gives the peak's fractional bin
            // offset. A flat curvature gives zero.
            const auto delta = std::abs (d) > 1e-12 ? 0.5 * (a - c) / d : 0.0;
            const auto hz = (b + delta) * rate / n;

            if (hz <= 0.0)
                continue;

            const auto cents = 1200.0 * std::log2 (hz / 440.0);
            // This is the offset from the nearest semitone, in [-50, 50]: a peak at 445 Hz is 19.6
            // cents above A and leaves 19.6.
            const auto residual = cents - 100.0 * std::round (cents / 100.0);
            // Mapping ±50 cents onto ±pi makes +50 and -50, which are the same offset, average as
            // neighbours on a circle rather than cancel out.
            const auto angle = residual / 50.0 * juce::MathConstants<double>::pi;
            sumRe += m * std::cos (angle);
            sumIm += m * std::sin (angle);
            weight += m;
        }
    }

    if (weight < 1e-9)
        return {};

    // The circular mean is turned back into cents. Confidence is the resultant's length over the
    // total weight: 1 when every peak agrees, near 0 when the peaks scatter.
    return { static_cast<float> (std::atan2 (sumIm, sumRe) / juce::MathConstants<double>::pi * 50.0),
             static_cast<float> (std::sqrt (sumRe * sumRe + sumIm * sumIm) / weight) };
}

namespace
{
struct Biquad
{
    float b0, b1, b2, a1, a2;

    void process (std::vector<float>& x) const
    {
        // The state starts at zero on every call, so each pass filters as if silence came before
        // the signal.
        float x1 = 0.0f, x2 = 0.0f, y1 = 0.0f, y2 = 0.0f;

        for (auto& sample : x)
        {
            const auto in = sample;
            const auto y = b0 * in + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
            x2 = x1;
            x1 = in;
            y2 = y1;
            y1 = y;
            sample = y;
        }
    }
};

// The filters are specified in single precision, 2 pi included, so results match bit for bit.
constexpr float twoPi = 6.2831855f;

Biquad highPass (float cornerHz)
{
    const auto w0 = twoPi * cornerHz / static_cast<float> (analysisRate);
    // These are second-order cookbook coefficients with alpha = sin(w0) / 1.414, that is Q of
    // about 0.707, all divided by a0 so the recursion needs no a0 term.
    const auto cosW0 = std::cos (w0), alpha = std::sin (w0) / 1.414f, a0 = 1.0f + alpha;
    return { (1.0f + cosW0) / 2.0f / a0, -(1.0f + cosW0) / a0, (1.0f + cosW0) / 2.0f / a0,
             -2.0f * cosW0 / a0, (1.0f - alpha) / a0 };
}

Biquad lowPass (float cornerHz)
{
    const auto w0 = twoPi * cornerHz / static_cast<float> (analysisRate);
    const auto cosW0 = std::cos (w0), alpha = std::sin (w0) / 1.414f, a0 = 1.0f + alpha;
    return { (1.0f - cosW0) / 2.0f / a0, (1.0f - cosW0) / a0, (1.0f - cosW0) / 2.0f / a0,
             -2.0f * cosW0 / a0, (1.0f - alpha) / a0 };
}

/** Resamples after padding the signal in place (no copy of the signal is made). */
std::vector<float> resamplePadded (std::vector<float>&& signal, double speedRatio, int outLength)
{
    // The zeros let the interpolator read past the last real sample, as resampleLagrange requires.
    signal.resize (signal.size() + resamplerPadding, 0.0f);
    auto out = resampleLagrange (signal, speedRatio, outLength);
    // The padded input is freed before the output is returned, so only one long buffer outlives
    // this call.
    signal = {};
    return out;
}
} // namespace

void applyFocusFilters (std::vector<float>& x, float highPassHz, float lowPassHz)
{
    if (highPassHz > 0.0f)
        highPass (highPassHz).process (x);

    // A low-pass corner at or above 11,025 Hz, half the analysis rate, is skipped.
    if (lowPassHz > 0.0f && lowPassHz < static_cast<float> (analysisRate / 2.0))
        lowPass (lowPassHz).process (x);
}

void normalizeSignal (std::vector<float>& x)
{
    double sum = 0.0;

    for (const auto v : x)
        sum += v;

    // The max with 1 keeps an empty signal from dividing by zero.
    const auto mean = static_cast<float> (sum / static_cast<double> (std::max<size_t> (x.size(), 1)));
    float peak = 0.0f;

    for (const auto v : x)
        peak = std::max (peak, std::abs (v - mean));

    // A peak of 0.5 gives a gain of 1.9, bringing it to 0.95.
    const auto gain = peak > 0.0001f ? 0.95f / peak : 1.0f;

    for (auto& v : x)
        v = (v - mean) * gain;
}

bool boundLevel (std::vector<float>& x)
{
    float peak = 0.0f;

    for (const auto v : x)
    {
        if (! std::isfinite (v))
            return false;

        peak = std::max (peak, std::abs (v));
    }

    // A float file may hold any value: above full scale, the resampler's and the filters' sums
    // could overflow to infinity (and the normalisation then to NaN). The level is set again at
    // the end, so only the shape of the signal matters here.
    if (peak > 1.0f)
        for (auto& v : x)
            v /= peak;

    return true;
}

std::vector<float> prepareSignal (std::vector<float> signal, double rate, NativeJob& job)
{
    if (! boundLevel (signal))
    {
        job.fail ("the audio holds samples that are not numbers");
        return {};
    }

    // The signal is resampled only when the rate differs by 1 Hz or more. At 44,100 Hz it is
    // halved in length with a ratio of 2.0.
    if (std::abs (rate - analysisRate) >= 1.0)
    {
        const auto outLength = static_cast<int> (std::ceil (static_cast<double> (signal.size()) * analysisRate / rate));
        signal = resamplePadded (std::move (signal), rate / analysisRate, outLength);
    }

    job.beat();
    const auto tuning = estimateTuningCents (signal, analysisRate);
    job.beat();
    // The estimate is trusted only when its confidence is above 0.55 and it lies within ±50 cents.
    // Otherwise `tuning` reports 0.
    const auto confident = tuning.confidence > 0.55f && std::abs (tuning.cents) <= 50.0f;
    job.tuning = confident ? tuning.cents : 0.0f;

    // Auto-tuning ignores offsets under 8 cents. A confident +20-cent estimate adds -20 cents to
    // the shift.
    const auto correction = job.autoTune && confident && std::abs (tuning.cents) >= 8.0f ? -static_cast<double> (tuning.cents) : 0.0;
    const auto shiftCents = job.semitones * 100.0 + static_cast<double> (job.fineCents) + correction;

    if (std::abs (shiftCents) >= 1.0)
    {
        const auto ratio = std::pow (2.0, shiftCents / 1200.0);
        // A +1,200-cent shift gives a ratio of 2: half as many samples, so the pitch is an octave
        // up at the same rate. `timeScale` records that ratio.
        const auto outLength = std::max (1, static_cast<int> (std::floor (static_cast<double> (signal.size()) / ratio)));
        signal = resamplePadded (std::move (signal), ratio, outLength);
        job.timeScale = static_cast<float> (ratio);
    }

    job.beat();
    applyFocusFilters (signal, job.highPassHz, job.lowPassHz);
    job.beat();
    normalizeSignal (signal);
    return signal;
}
} // namespace orvane
