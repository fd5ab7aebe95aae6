#include "StemSeparation.h"
#include "AudioPreparation.h"
#include "InferenceRuntime.h"
#include "RealFft.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <mutex>

namespace orvane
{
namespace
{
using Complex = std::complex<double>;

/** Short-time Fourier transforms with a periodic Hann window, frames every `hop` samples over a
    signal padded by half a window at each end by reflection (the edge sample not repeated). Frames
    are taken and put back one at a time, so a caller holds only the frames it works on. */
class ShortTimeTransform
{
public:
    ShortTimeTransform (int fftSize, int hopSize)
        : size (fftSize), hop (hopSize), window (static_cast<size_t> (fftSize)), frame (static_cast<size_t> (fftSize))
    {
        for (int i = 0; i < size; ++i)
            window[static_cast<size_t> (i)] = 0.5 - 0.5 * std::cos (2.0 * juce::MathConstants<double>::pi * i / size);
    }

    int bins() const { return size / 2 + 1; }
    int framesFor (int n) const { return n / hop + 1; }

    /** The bins() bins of frame j of the n samples at x. */
    void analyse (const float* x, int n, int j, Complex* out)
    {
        for (int i = 0; i < size; ++i)
        {
            // Reflection about the edges; what still falls outside the signal counts as silence.
            const int at = j * hop + i - size / 2;
            const int reflected = at < 0 ? -at : (at >= n ? 2 * (n - 1) - at : at);
            const double sample = reflected >= 0 && reflected < n ? x[reflected] : 0.0;
            frame[static_cast<size_t> (i)] = sample * window[static_cast<size_t> (i)];
        }

        realFft::forward (size, frame.data(), out);
    }

    /** Sums for putting frames back into n samples. */
    struct Synthesis
    {
        std::vector<double> sum, weight;
    };

    Synthesis startSynthesis (int n) const
    {
        return { std::vector<double> (static_cast<size_t> (n + size)), std::vector<double> (static_cast<size_t> (n + size)) };
    }

    /** Adds frame j, from its bins (overwritten), windowed into the sums. */
    void synthesise (Complex* bins, int j, Synthesis& into)
    {
        realFft::inverse (size, bins, frame.data());

        for (int i = 0; i < size; ++i)
        {
            const auto w = window[static_cast<size_t> (i)];
            const auto at = static_cast<size_t> (j * hop + i);

            if (at < into.sum.size())
            {
                into.sum[at] += frame[static_cast<size_t> (i)] / size * w;
                into.weight[at] += w * w;
            }
        }
    }

    /** The n samples the frames give: each sum over its squared windows where those exceed
        `weightFloor`, else 0. */
    std::vector<float> finish (const Synthesis& from, int n, double weightFloor) const
    {
        std::vector<float> out (static_cast<size_t> (n));

        for (int i = 0; i < n; ++i)
        {
            const auto at = static_cast<size_t> (i + size / 2);
            out[static_cast<size_t> (i)] = from.weight[at] > weightFloor ? static_cast<float> (from.sum[at] / from.weight[at]) : 0.0f;
        }

        return out;
    }

private:
    int size, hop;
    std::vector<double> window, frame;
};

constexpr int segmentLength = 661500; // 15 s at 44,100 Hz
constexpr int segmentMargin = 44100;  // 1 s of context on either side

std::vector<float> toModelRate (std::vector<float> channel, double rate)
{
    if (std::abs (rate - stemModelRate) < 1.0)
        return channel;

    const auto outLength = static_cast<int> (std::ceil (static_cast<double> (channel.size()) * stemModelRate / rate));
    channel.resize (channel.size() + resamplerPadding, 0.0f);
    return resampleLagrange (channel, rate / stemModelRate, outLength);
}

/** Runs the model on `input` and answers its first output's values, which must have the input's shape. */
std::vector<float> runModel (Ort::Session& session, std::vector<float>& input, const std::vector<int64_t>& shape)
{
    Ort::AllocatorWithDefaultOptions allocator;
    const auto inputName = std::string (session.GetInputNameAllocated (0, allocator).get());
    const auto outputName = std::string (session.GetOutputNameAllocated (0, allocator).get());
    const char* inputNames[] = { inputName.c_str() };
    const char* outputNames[] = { outputName.c_str() };

    const auto memory = Ort::MemoryInfo::CreateCpu (OrtArenaAllocator, OrtMemTypeDefault);
    auto tensor = Ort::Value::CreateTensor<float> (memory, input.data(), input.size(), shape.data(), shape.size());
    auto outputs = session.Run (Ort::RunOptions { nullptr }, inputNames, &tensor, 1, outputNames, 1);

    const auto info = outputs.front().GetTensorTypeAndShapeInfo();

    if (info.GetShape() != shape || info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT)
        throw std::runtime_error ("the stem model's output is not the shape of its input");

    const auto* values = outputs.front().GetTensorData<float>();

    if (! std::all_of (values, values + input.size(), [] (float v) { return std::isfinite (v); }))
        throw std::runtime_error ("the stem model gave values that are not numbers");

    return { values, values + input.size() };
}

/** One extended segment of one channel through the model's framing: `chunks` chunks of the
    channel's samples [from, from + length), with `trim` zeros ahead, in the input tensor. */
void fillChunks (const std::vector<float>& channel, int from, int length, int chunks, int slot, const StemDims& d,
                 ShortTimeTransform& stft, std::vector<float>& tensor)
{
    std::vector<float> padded (static_cast<size_t> (d.trim + chunks * d.genSize + d.trim), 0.0f);
    std::copy_n (channel.begin() + from, length, padded.begin() + d.trim);

    const auto plane = static_cast<size_t> (d.dimF) * static_cast<size_t> (d.dimT);
    std::vector<Complex> bins (static_cast<size_t> (d.bins));

    for (int a = 0; a < chunks; ++a)
    {
        const auto* chunk = padded.data() + static_cast<size_t> (a) * static_cast<size_t> (d.genSize);
        auto* real = tensor.data() + (static_cast<size_t> (a) * 4 + static_cast<size_t> (slot)) * plane;
        auto* imaginary = real + plane;

        // A chunk of chunkSize samples gives exactly dimT frames; the top bin is not fed.
        for (int j = 0; j < d.dimT; ++j)
        {
            stft.analyse (chunk, d.chunkSize, j, bins.data());

            for (int k = 0; k < d.dimF; ++k)
            {
                const auto at = static_cast<size_t> (k) * static_cast<size_t> (d.dimT) + static_cast<size_t> (j);
                real[at] = static_cast<float> (bins[static_cast<size_t> (k)].real());
                imaginary[at] = static_cast<float> (bins[static_cast<size_t> (k)].imag());
            }
        }
    }
}

/** The samples the model's spectra give for one channel of a segment, `length` of them. */
std::vector<float> rebuildChannel (const std::vector<float>& spectra, int length, int chunks, int slot, const StemDims& d,
                                   ShortTimeTransform& stft)
{
    std::vector<float> out (static_cast<size_t> (chunks) * static_cast<size_t> (d.genSize));
    std::vector<Complex> bins (static_cast<size_t> (d.bins));
    const auto plane = static_cast<size_t> (d.dimF) * static_cast<size_t> (d.dimT);

    for (int a = 0; a < chunks; ++a)
    {
        const auto* real = spectra.data() + (static_cast<size_t> (a) * 4 + static_cast<size_t> (slot)) * plane;
        const auto* imaginary = real + plane;
        auto synthesis = stft.startSynthesis (d.chunkSize);

        for (int j = 0; j < d.dimT; ++j)
        {
            for (int k = 0; k < d.dimF; ++k)
            {
                const auto at = static_cast<size_t> (k) * static_cast<size_t> (d.dimT) + static_cast<size_t> (j);
                bins[static_cast<size_t> (k)] = { real[at], imaginary[at] };
            }

            bins[static_cast<size_t> (d.dimF)] = {}; // the top bin, which the model never saw
            stft.synthesise (bins.data(), j, synthesis);
        }

        const auto samples = stft.finish (synthesis, d.chunkSize, 1.0e-9);
        std::copy_n (samples.begin() + d.trim, d.genSize, out.begin() + static_cast<ptrdiff_t> (a) * d.genSize);
    }

    out.resize (static_cast<size_t> (length));
    return out;
}

/** Up to `capacity` values kept in order as a window slides over them: a median in constant time,
    and each step (one value in, one out) in a few moves instead of a new selection. */
class SlidingMedian
{
public:
    explicit SlidingMedian (int capacity) : values (static_cast<size_t> (capacity)) {}

    void add (float v)
    {
        const auto end = values.begin() + count;
        const auto at = std::upper_bound (values.begin(), end, v);
        std::move_backward (at, end, end + 1);
        *at = v;
        ++count;
    }

    void remove (float v)
    {
        const auto end = values.begin() + count;
        const auto at = std::lower_bound (values.begin(), end, v);

        if (at == end)
            return;

        std::move (at + 1, end, at);
        --count;
    }

    /** The value of rank count / 2: the upper middle one when the count is even. */
    float median() const { return values[static_cast<size_t> (count / 2)]; }

private:
    std::vector<float> values;
    ptrdiff_t count = 0;
};
} // namespace

StemDims StemDims::fromInputShape (const std::vector<int64_t>& shape)
{
    StemDims d;

    if (shape.size() != 4 || shape[2] <= 0 || shape[3] <= 0 || shape[2] > (1 << 20) || shape[3] > (1 << 20))
        return d;

    d.dimF = static_cast<int> (shape[2]);
    d.dimT = static_cast<int> (shape[3]);
    d.nFFT = 2 * d.dimF;
    d.bins = d.dimF + 1;
    d.trim = d.dimF;
    d.chunkSize = (d.dimT - 1) * d.hop;
    d.genSize = d.chunkSize - d.nFFT;
    return d;
}

juce::File stemModelFile()
{
    return juce::File::getSpecialLocation (juce::File::currentExecutableFile).getSiblingFile (stemModelFileName);
}

std::unique_ptr<StemModel> openStemModel (const juce::File& file)
{
    if (! file.existsAsFile())
        return nullptr;

    try
    {
        auto& env = stemModelEnv(); // first: it loads the runtime the options are made with
        auto options = createModelSessionOptions();
        auto model = std::make_unique<StemModel>();
        model->session = std::make_shared<Ort::Session> (env, file.getFullPathName().toRawUTF8(), options);
        model->dims = StemDims::fromInputShape (model->session->GetInputTypeInfo (0).GetTensorTypeAndShapeInfo().GetShape());
        return model->dims.usable() ? std::move (model) : nullptr;
    }
    catch (const std::exception&)
    {
        return nullptr;
    }
}

const StemModel* loadStemModel()
{
    static std::mutex mutex;
    static bool attempted = false;
    static std::unique_ptr<StemModel>* model = new std::unique_ptr<StemModel>(); // outlives static destruction

    const std::lock_guard<std::mutex> lock (mutex);

    if (! attempted)
    {
        attempted = true;
        *model = openStemModel (stemModelFile());
    }

    return model->get();
}

StemResult separateStems (const float* interleavedStereo, int frames, double rate, Ort::Session& session,
                          const StemDims& d, NativeJob* progressSink)
{
    StemResult result;

    try
    {
        if (d.dimF <= 0 || d.dimT <= 0 || d.chunkSize <= 0 || d.genSize <= 0)
            throw std::runtime_error ("invalid UVR model dims");

        std::vector<float> left (static_cast<size_t> (std::max (frames, 0))), right (left.size());

        for (size_t i = 0; i < left.size(); ++i)
        {
            left[i] = interleavedStereo[2 * i];
            right[i] = interleavedStereo[2 * i + 1];
        }

        left = toModelRate (std::move (left), rate);
        right = toModelRate (std::move (right), rate);

        const int f = static_cast<int> (left.size());
        result.separated.assign (2 * static_cast<size_t> (f), 0.0f);
        result.residual.assign (2 * static_cast<size_t> (f), 0.0f);

        ShortTimeTransform stft (d.nFFT, d.hop);
        int t = segmentLength, o = segmentMargin;

        if (f < segmentLength)
        {
            t = f;
            o = std::min (f, segmentMargin);
        }

        for (int v = 0; v < f; v += t)
        {
            const int w0 = std::max (0, v - o);
            const int end = static_cast<int> (std::min<int64_t> (f, static_cast<int64_t> (v) + t + o));
            const int length = end - w0;
            const int pad = d.genSize - length % d.genSize;
            const int chunks = (length + pad) / d.genSize;

            const std::vector<int64_t> shape { chunks, 4, d.dimF, d.dimT };
            std::vector<float> tensor (static_cast<size_t> (chunks) * 4 * static_cast<size_t> (d.dimF) * static_cast<size_t> (d.dimT), 0.0f);
            fillChunks (left, w0, length, chunks, 0, d, stft, tensor);
            fillChunks (right, w0, length, chunks, 2, d, stft, tensor);

            auto spectra = runModel (session, tensor, shape);

            for (auto& value : tensor)
                value = -value;

            const auto negated = runModel (session, tensor, shape);
            tensor = {};

            for (size_t i = 0; i < spectra.size(); ++i)
                spectra[i] = (spectra[i] - negated[i]) * 0.5f;

            const auto outLeft = rebuildChannel (spectra, length, chunks, 0, d, stft);
            const auto outRight = rebuildChannel (spectra, length, chunks, 2, d, stft);

            // Each segment writes its own span only; the margins were context.
            const int first = w0 > 0 ? o : 0;
            const int last = end < f ? length - o : length;

            for (int i = first; i < last; ++i)
            {
                const auto x = static_cast<size_t> (w0 + i);
                const auto at = static_cast<size_t> (i);
                result.separated[2 * x] = outLeft[at];
                result.separated[2 * x + 1] = outRight[at];
                result.residual[2 * x] = left[x] - outLeft[at];
                result.residual[2 * x + 1] = right[x] - outRight[at];
            }

            if (progressSink != nullptr)
            {
                progressSink->progress.store (0.01f + 0.045f * static_cast<float> (end) / static_cast<float> (f));
                progressSink->beat();
            }

            if (end == f)
                break;
        }

        result.frameCount = f;
        result.ok = true;
    }
    catch (const std::exception& e)
    {
        result = {};
        result.error = e.what();
    }

    return result;
}

void attenuatePercussion (std::vector<float>& mono, NativeJob* progressSink)
{
    constexpr int size = 4096, hop = 1024, reach = 8, span = 2 * reach + 1;
    const int n = static_cast<int> (mono.size());

    if (n < size)
        return;

    ShortTimeTransform stft (size, hop);
    const int frames = stft.framesFor (n), bins = stft.bins();

    // The frames within reach of the one being masked, in a ring: spectra and their magnitudes.
    std::vector<Complex> spectra (static_cast<size_t> (span) * static_cast<size_t> (bins));
    std::vector<float> magnitudes (spectra.size());
    const auto slot = [bins] (int frame, int bin) { return static_cast<size_t> (frame % span) * static_cast<size_t> (bins) + static_cast<size_t> (bin); };

    const auto analyse = [&] (int frame)
    {
        stft.analyse (mono.data(), n, frame, spectra.data() + slot (frame, 0));

        for (int k = 0; k < bins; ++k)
            magnitudes[slot (frame, k)] = static_cast<float> (std::abs (spectra[slot (frame, k)]));
    };

    // Steady across time: harmonic. Spread across frequency within one frame: percussive. Each
    // bin's window over time moves on by a frame per frame; each frame's window over frequency
    // moves on by a bin per bin.
    std::vector<SlidingMedian> overTime (static_cast<size_t> (bins), SlidingMedian (span));
    SlidingMedian overFrequency (span);

    for (int u = 0; u < std::min (frames, reach + 1); ++u)
    {
        analyse (u);

        for (int k = 0; k < bins; ++k)
            overTime[static_cast<size_t> (k)].add (magnitudes[slot (u, k)]);
    }

    auto synthesis = stft.startSynthesis (n);
    std::vector<Complex> masked (static_cast<size_t> (bins));

    for (int t = 0; t < frames; ++t)
    {
        if (t > 0)
        {
            const int leaving = t - reach - 1, arriving = t + reach;

            if (leaving >= 0)
                for (int k = 0; k < bins; ++k)
                    overTime[static_cast<size_t> (k)].remove (magnitudes[slot (leaving, k)]);

            if (arriving < frames)
            {
                analyse (arriving); // its slot was the leaving frame's

                for (int k = 0; k < bins; ++k)
                    overTime[static_cast<size_t> (k)].add (magnitudes[slot (arriving, k)]);
            }
        }

        overFrequency = SlidingMedian (span);

        for (int b = 0; b < std::min (bins, reach + 1); ++b)
            overFrequency.add (magnitudes[slot (t, b)]);

        for (int k = 0; k < bins; ++k)
        {
            if (k > 0)
            {
                if (k - reach - 1 >= 0)
                    overFrequency.remove (magnitudes[slot (t, k - reach - 1)]);

                if (k + reach < bins)
                    overFrequency.add (magnitudes[slot (t, k + reach)]);
            }

            const double harmonic = overTime[static_cast<size_t> (k)].median();
            const double percussive = overFrequency.median();
            const auto mask = (harmonic * harmonic + 1.0e-10) / (percussive * percussive + harmonic * harmonic + 2.0e-10);
            masked[static_cast<size_t> (k)] = spectra[slot (t, k)] * mask;
        }

        stft.synthesise (masked.data(), t, synthesis);

        if (progressSink != nullptr && t % 128 == 0)
        {
            progressSink->progress.store (0.048f + 0.002f * static_cast<float> (t) / static_cast<float> (frames));
            progressSink->beat();
        }
    }

    mono = stft.finish (synthesis, n, 1.0e-8);
}
} // namespace orvane
