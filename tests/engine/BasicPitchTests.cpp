/*
 * Checks the Basic Pitch runner end to end. It covers the framing helpers that say how many model
 * windows and kept rows a signal length yields, the byte layout of the activation blob built from
 * a job, the level and smoothing options, and how runBasicPitch joins the kept rows of each window
 * into a NativeJob. Most runner checks use small test models whose outputs echo an input sample, a
 * per-output tag and the column, so each value in the job shows which window row and output it
 * came from. The last check runs the embedded note model on a synthetic two-note chord.
 */
#include "ActivationBlob.h"
#include "BasicPitch.h"
#include "InferenceRuntime.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numeric>
#include <set>

TEST (BasicPitchFraming, WindowCounts)
{
    // One window covers up to 32324 samples and each further 36164 adds one: 32325 needs two,
    // 32324 + 36164 = 68488 still needs two, and 68489 needs three. Zero samples still count as
    // one window.
    const std::pair<size_t, int> cases[] = { { 0, 1 }, { 1, 1 }, { 32324, 1 }, { 32325, 2 },
                                             { 32324 + 36164, 2 }, { 32325 + 36164, 3 } };

    for (const auto& [samples, windows] : cases)
        EXPECT_EQ (orvane::basicPitch::windowCount (samples), windows) << samples;
}

TEST (ActivationBlob, LayoutIsFramesOnsetsContours)
{
    orvane::NativeJob job;
    // Three rows, so the vectors below hold 88 frame, 88 onset and 264 contour values per row.
    job.numFrames = 3;

    // Frames count up from 0 and onsets from 1000, so a value read back names both its array and
    // its index.
    for (int i = 0; i < 3 * 88; ++i)
    {
        job.frames.push_back (static_cast<float> (i));
        job.onsets.push_back (1000.0f + static_cast<float> (i));
    }

    // Contours count down from 0, so apart from index 0 they differ from every frame and onset
    // value.
    for (int i = 0; i < 3 * 264; ++i)
        job.contours.push_back (-static_cast<float> (i));

    const auto blob = orvane::activationBlob (job);
    // Each row takes 88 + 88 + 264 floats of 4 bytes, which is 1760 bytes, so three rows make
    // 5280.
    ASSERT_EQ (blob.getSize(), 1760u * 3);

    // Reads four bytes at an offset as a little-endian integer and copies its bits into a float;
    // memcpy moves the bits without reinterpreting a pointer.
    auto floatAt = [&blob] (size_t byteOffset)
    {
        const auto bits = juce::ByteOrder::littleEndianInt (static_cast<const char*> (blob.getData()) + byteOffset);
        float value;
        std::memcpy (&value, &bits, sizeof (value));
        return value;
    };

    EXPECT_EQ (floatAt (0), 0.0f);
    EXPECT_EQ (floatAt (4 * 88), 88.0f); // row 1 of frames
    // All 264 frame values come first, filling 1056 = 352 × 3 bytes, so the onsets start at byte
    // 1056. The last onset, index 263, sits 4 × 263 bytes further on.
    EXPECT_EQ (floatAt (352 * 3), 1000.0f);
    EXPECT_EQ (floatAt (352 * 3 + 4 * 263), 1263.0f);
    // The onsets end at byte 2112 = 704 × 3, where the contours begin with 0 then -1. The final
    // float, at byte 5276, is contour 791 = 3 × 264 - 1.
    EXPECT_EQ (floatAt (704 * 3), 0.0f);
    EXPECT_EQ (floatAt (704 * 3 + 4), -1.0f);
    EXPECT_EQ (floatAt (1760 * 3 - 4), -791.0f);

    // A default job with no rows gives a blob of zero bytes.
    orvane::NativeJob empty;
    EXPECT_EQ (orvane::activationBlob (empty).getSize(), 0u);
}

namespace
{
juce::File testModel (const char* name)
{
    // Test models live in the directory named by VELKO_TEST_MODELS_DIR, which the build has to
    // define.
    return juce::File (VELKO_TEST_MODELS_DIR).getChildFile (name);
}

std::unique_ptr<Ort::Session> openModel (const juce::File& file)
{
    // EXPECT rather than ASSERT, because a fatal assertion cannot return from a function that
    // returns a value.
    EXPECT_TRUE (orvane::loadInferenceRuntime());
    auto options = orvane::createModelSessionOptions();
    // The session opens the model file by its full UTF-8 path, using orvane's session options and
    // its shared note-model environment.
    return std::make_unique<Ort::Session> (orvane::noteModelEnv(), file.getFullPathName().toRawUTF8(), options);
}

/** The test models put input sample 256 t of the window, plus a tag naming the output, plus the
    column in thousandths into row t. */
float markedValue (float sample, float tag, int column)
{
    // Worked example: sample 0.25 with the frame tag 30 at column 5 gives 30.255. Columns add at
    // most 0.263 and ramp samples stay under 0.5, so a value never reaches the next tag 10 away.
    return sample + tag + static_cast<float> (column) / 1000.0f;
}

constexpr float onsetTag = 20.0f, frameTag = 30.0f, contourTag = 10.0f;

/** A signal whose samples are distinct and small, so a kept row names the sample it came from. */
std::vector<float> rampSignal (size_t length)
{
    std::vector<float> x (length);

    // Samples rise by 1/131072 and wrap every 65536, so every value stays in [0, 0.5).
    for (size_t i = 0; i < length; ++i)
        x[i] = static_cast<float> (i % 65536) / 131072.0f;

    return x;
}
} // namespace

TEST (BasicPitchRunner, KeepsRowsFifteenToOneHundredFiftySixOfEveryWindow)
{
    auto session = openModel (testModel ("row-marking.onnx"));

    // The rows that start within the signal, out of 142 per window computed.
    struct Case { size_t samples; int rows; };
    // Worked example: 100000 samples fill windows 0 and 1 (284 rows), and window 2 starts at
    // 72328, leaving 27672 samples, or 109 rows of 256, for 393 in all. 32325 samples need two
    // windows yet keep only 127 rows, because window 1's first row starts at 36164.
    const Case cases[] = { { 22050, 87 }, { 32325, 127 }, { 72328, 284 }, { 100000, 393 } };

    for (const auto& c : cases)
    {
        const auto x = rampSignal (c.samples);
        orvane::NativeJob job;
        // Default options: no level rule, no smoothing, default threading.
        orvane::runBasicPitch (*session, x, job);

        ASSERT_EQ (job.state.load(), orvane::Done) << c.samples;
        EXPECT_EQ (job.numFrames, c.rows) << c.samples;
        EXPECT_EQ (job.frames.size(), static_cast<size_t> (c.rows) * 88);
        EXPECT_EQ (job.onsets.size(), static_cast<size_t> (c.rows) * 88);
        EXPECT_EQ (job.contours.size(), static_cast<size_t> (c.rows) * 264);
        // Progress ends at exactly 1 on success.
        EXPECT_FLOAT_EQ (job.progress.load(), 1.0f);

        // Row r of window w came from padded sample 36164 w + 256 (15 + r'), i.e. signal sample
        // 36164 w + 256 r' (the 3,840 zeros fill the dropped frames of window 0).
        for (int row = 0; row < c.rows; row += 47)
        {
            const auto window = row / 142, within = row % 142;
            const auto sampleIndex = static_cast<size_t> (36164 * window + 256 * within);
            // Window w's row r' is checked against the sample the model saw at that row, so a row
            // taken from the wrong window or offset shows as a different sample.
            const auto sample = sampleIndex < x.size() ? x[sampleIndex] : 0.0f;

            // Columns 5, 87 and 263 also check that the column part of the mark lands in the right
            // slot of each output.
            EXPECT_NEAR (job.frames[static_cast<size_t> (row) * 88 + 5], markedValue (sample, frameTag, 5), 1e-4) << row;
            EXPECT_NEAR (job.onsets[static_cast<size_t> (row) * 88 + 87], markedValue (sample, onsetTag, 87), 1e-4) << row;
            EXPECT_NEAR (job.contours[static_cast<size_t> (row) * 264 + 263], markedValue (sample, contourTag, 263), 1e-4) << row;
        }
    }
}

TEST (BasicPitchFraming, RowsWithinTheSignal)
{
    // Window k's kept row r starts at sample 36,164 k + 256 r; the counts are worked by hand.
    const std::pair<size_t, size_t> cases[] = { { 0, 0 },         { 1, 1 },         { 255, 1 },       { 256, 1 },
                                                { 257, 2 },       { 22050, 87 },    { 36163, 142 },   { 36164, 142 },
                                                { 36165, 143 },   { 72328, 284 },   { 72329, 285 },   { 100000, 393 },
                                                { 180 * 22050, 109 * 142 + 106 } };

    // Kept rows are those that start before the end of the signal. 257 samples give 2 rows because
    // row 1 starts at 256, and 36165 gives 143 because window 1's row 0 starts at 36164. For 180 ×
    // 22050 = 3969000, 109 hops reach 3941876 and leave 27124 samples, which is 106 rows.
    for (const auto& [samples, rows] : cases)
        EXPECT_EQ (orvane::basicPitch::rowsWithinSignal (samples), rows) << samples;
}

TEST (BasicPitchRunner, KeepsEveryRowThatStartsWithinTheAudio)
{
    // Lengths around a frame, a window's reach and the window hop: the last row kept starts before
    // the end of the audio, and the next one (computed from the zero padding alone, where the
    // model may fire) is dropped.
    auto session = openModel (testModel ("row-marking.onnx"));

    for (const size_t samples : { size_t { 255 }, size_t { 257 }, size_t { 513 }, size_t { 32324 }, size_t { 32325 },
                                  size_t { 36163 }, size_t { 36164 }, size_t { 36165 }, size_t { 72328 }, size_t { 72329 },
                                  size_t { 108492 }, size_t { 220500 } })
    {
        orvane::NativeJob job;
        orvane::runBasicPitch (*session, rampSignal (samples), job);
        ASSERT_EQ (job.state.load(), orvane::Done) << samples;

        // Maps a job row back to the signal sample where it starts: 142 rows per window, 36164
        // samples per hop, 256 samples per row.
        const auto rowStart = [] (int row) { return static_cast<size_t> (36164 * (row / 142) + 256 * (row % 142)); };
        const auto rows = job.numFrames;
        ASSERT_GT (rows, 0) << samples;
        // The last kept row starts inside the audio and the next row would not, so no row is
        // missing and none is extra.
        EXPECT_LT (rowStart (rows - 1), samples) << samples;
        EXPECT_GE (rowStart (rows), samples) << samples;
        EXPECT_EQ (static_cast<size_t> (rows), orvane::basicPitch::rowsWithinSignal (samples)) << samples;
        EXPECT_EQ (job.contours.size(), static_cast<size_t> (rows) * 264) << samples;
    }
}

TEST (BasicPitchRunner, WindowsRunOnSeveralThreadsGiveTheSameRowsInOrder)
{
    auto session = openModel (testModel ("row-marking.onnx"));

    // One window, fewer windows than threads, and many windows per thread.
    for (const size_t samples : { size_t { 20000 }, size_t { 100000 }, size_t { 1000000 } })
    {
        const auto x = rampSignal (samples);
        orvane::NativeJob alone, shared;
        // The same signal runs through engineModelRun on one thread and on three. 1000000 samples
        // need 1 + ceil(967676 / 36164) = 28 windows, several per thread.
        orvane::runBasicPitch (*session, x, alone, orvane::engineModelRun, 1);
        orvane::runBasicPitch (*session, x, shared, orvane::engineModelRun, 3);

        ASSERT_EQ (shared.state.load(), orvane::Done) << samples;
        // Equal vectors mean that windows run in parallel still write their rows in window order.
        EXPECT_EQ (shared.numFrames, alone.numFrames) << samples;
        EXPECT_EQ (shared.frames, alone.frames) << samples;
        EXPECT_EQ (shared.onsets, alone.onsets) << samples;
        EXPECT_EQ (shared.contours, alone.contours) << samples;
        EXPECT_FLOAT_EQ (shared.progress.load(), 1.0f) << samples;
    }
}

TEST (BasicPitchLevel, GainsAreFiniteAndLeaveSilenceAlone)
{
    // The levels 1e-8 and 1e-10 fall on either side of the point below which the gain stays at 1.
    const std::vector<float> half (1000, 0.5f), faint (1000, 1.0e-8f), rounding (1000, 1.0e-10f), zeros (1000, 0.0f);
    struct Case { const char* name; const std::vector<float>& samples; size_t count; float gain; };
    const Case cases[] = {
        { "a steady level", half, half.size(), 0.1f },          // 0.05 / 0.5
        { "near silence is brought up", faint, faint.size(), 5.0e6f },
        { "below rounding: left alone", rounding, rounding.size(), 1.0f },
        { "digital silence: left alone", zeros, zeros.size(), 1.0f },
        { "no samples at all", zeros, 0, 1.0f },
    };

    for (const auto& c : cases)
    {
        // The expected gains are the target over a constant level: 0.05 / 0.5 = 0.1 and 0.05 /
        // 1e-8 = 5e6. A count of zero must give a finite 1.
        const auto gain = orvane::levelGain (c.samples.data(), c.count, 0.05f);
        EXPECT_TRUE (std::isfinite (gain)) << c.name;
        // The tolerance scales with the expected gain, so 5e6 may be off by 50.
        EXPECT_NEAR (gain, c.gain, c.gain * 1.0e-5f) << c.name;
    }
}

TEST (BasicPitchLevel, EachRuleScalesWhatTheModelHears)
{
    auto session = openModel (testModel ("row-marking.onnx"));
    using Rule = orvane::ModelLevel::Rule;
    constexpr float target = 0.01f;

    // Music, then a stretch of digital silence that one whole window (the third) falls inside.
    auto x = rampSignal (150000);
    // Signal samples 40000 to 119999 become zero. Window 2 starts at padded sample 72328, which is
    // signal sample 68488, and over 43844 samples reaches 112331, inside the silence.
    std::fill (x.begin() + 40000, x.begin() + 120000, 0.0f);
    // Window 0 is treated as 43844 padded samples whose first 3840 are padding, so its signal part
    // is samples 0 to 40003. windowRms should scale it by the gain of that stretch alone.
    const auto windowZeroGain = orvane::levelGain (x.data(), 43844 - 3840, target);
    const auto signalGain = orvane::levelGain (x.data(), x.size(), target);

    struct Case { Rule rule; float gainOfWindowZero; };
    // asPrepared leaves the samples unscaled, signalRms applies one gain to the whole signal, and
    // windowRms applies one gain per window.
    const Case cases[] = { { Rule::asPrepared, 1.0f }, { Rule::signalRms, signalGain }, { Rule::windowRms, windowZeroGain } };

    for (const auto& c : cases)
    {
        orvane::NativeJob job;
        // Options are the level rule with its target, and smoothing off. Any finite gain keeps the
        // silent window at zero, so its rows must carry only the mark of sample 0 under every
        // rule.
        orvane::runBasicPitch (*session, x, job, { { c.rule, target }, false });
        ASSERT_EQ (job.state.load(), orvane::Done) << static_cast<int> (c.rule);

        // Row r of the first window describes signal sample 256 r.
        for (const int row : { 3, 50, 140 })
            EXPECT_NEAR (job.frames[static_cast<size_t> (row) * 88 + 5],
                         markedValue (x[static_cast<size_t> (256 * row)] * c.gainOfWindowZero, frameTag, 5), 1e-4)
                << static_cast<int> (c.rule) << " row " << row;

        // The silent window's rows are the model's answer to silence, whatever the rule.
        for (int row = 2 * 142; row < 3 * 142; ++row)
            ASSERT_NEAR (job.frames[static_cast<size_t> (row) * 88 + 5], markedValue (0.0f, frameTag, 5), 1e-6)
                << static_cast<int> (c.rule) << " row " << row;
    }
}

TEST (BasicPitchSmoothing, EachRowTakesInTheNextAndTheLastStays)
{
    // At width 2 each row becomes the mean of itself and the next row, and the last row is kept.
    // Rows (0,4), (2,8), (6,6) become (1,6), (4,7), (6,6).
    const std::pair<std::vector<float>, std::vector<float>> cases[] = {
        { {}, {} },
        { { 1, 2 }, { 1, 2 } },                                  // one row: as it was
        { { 0, 4, 2, 8, 6, 6 }, { 1, 6, 4, 7, 6, 6 } },          // three rows of two
        { { 1, 1, 1 }, { 1, 1, 1 } },                            // a partial row is not a row
    };

    for (const auto& [rows, expected] : cases)
    {
        auto smoothed = rows;
        orvane::smoothOverTime (smoothed, 2);
        EXPECT_EQ (smoothed, expected);
    }

    // Through the runner: frames and onsets smoothed, the contours and the row count untouched.
    auto session = openModel (testModel ("row-marking.onnx"));
    const auto x = rampSignal (100000);
    orvane::NativeJob plain, smoothed;
    orvane::runBasicPitch (*session, x, plain);
    // Default level options, with smoothing turned on.
    orvane::runBasicPitch (*session, x, smoothed, { {}, true });
    ASSERT_EQ (smoothed.numFrames, plain.numFrames);
    // Contours pass through unsmoothed.
    EXPECT_EQ (smoothed.contours, plain.contours);

    const auto rows = static_cast<size_t> (plain.numFrames);

    for (const size_t row : { size_t { 0 }, size_t { 141 }, size_t { 142 }, rows - 2, rows - 1 })
        for (const size_t column : { size_t { 0 }, size_t { 87 } })
        {
            const auto at = row * 88 + column;
            // The last row pairs with itself and so stays as it was. Rows 141 and 142 straddle a
            // window boundary, so smoothing runs over the joined rows rather than within each
            // window.
            const auto next = row + 1 < rows ? at + 88 : at;
            EXPECT_FLOAT_EQ (smoothed.frames[at], 0.5f * (plain.frames[at] + plain.frames[next])) << row;
            EXPECT_FLOAT_EQ (smoothed.onsets[at], 0.5f * (plain.onsets[at] + plain.onsets[next])) << row;
        }
}

TEST (BasicPitchRunner, RecognisesOutputsByWidthAndOrder)
{

    // One model emits its outputs in a different order and the other adds outputs; both must still
    // be mapped to onsets, frames and contours.
    for (const auto* model : { "reordered.onnx", "extra-outputs.onnx" })
    {
        auto session = openModel (testModel (model));
        orvane::NativeJob job;
        orvane::runBasicPitch (*session, rampSignal (5000), job);

        ASSERT_EQ (job.state.load(), orvane::Done) << model;
        ASSERT_EQ (job.numFrames, 20) << model; // ceil(5000 / 256)
        // Row 0 is signal sample 0, which is 0: the values are the tags.
        EXPECT_NEAR (job.onsets[0], onsetTag, 1e-4) << model;
        EXPECT_NEAR (job.frames[0], frameTag, 1e-4) << model;
        EXPECT_NEAR (job.contours[0], contourTag, 1e-4) << model;
    }
}

TEST (BasicPitchRunner, RefusesModelsWhoseOutputsCannotBeToldApart)
{
    // This model lacks the 264-wide contour output, so the runner cannot tell its 88-wide outputs
    // apart.
    auto session = openModel (testModel ("missing-contour.onnx"));
    orvane::NativeJob job;
    orvane::runBasicPitch (*session, rampSignal (5000), job);

    EXPECT_EQ (job.state.load(), orvane::Failed);
    EXPECT_EQ (job.reason, "unexpected model outputs");
    EXPECT_TRUE (job.frames.empty() && job.onsets.empty() && job.contours.empty());
    // On failure the job keeps no partial rows and its progress stays at 0.
    EXPECT_EQ (job.progress.load(), 0.0f);
}

TEST (BasicPitchRunner, OutputsTooShortForTheirFramingAddNothing)
{
    // A model whose outputs are too short yields Done with zero rows, not Failed.
    auto session = openModel (testModel ("short-window.onnx"));
    orvane::NativeJob job;
    orvane::runBasicPitch (*session, rampSignal (50000), job);

    EXPECT_EQ (job.state.load(), orvane::Done);
    EXPECT_EQ (job.numFrames, 0);
    EXPECT_EQ (orvane::activationBlob (job).getSize(), 0u);
}

TEST (BasicPitchRunner, GarbageModelBytesRaiseTheRuntimesError)
{
    ASSERT_TRUE (orvane::loadInferenceRuntime());
    const char garbage[] = "this is not an ONNX model";
    auto options = orvane::createModelSessionOptions();

    try
    {
        // The session is built straight from the bytes in memory; sizeof includes the string's
        // terminating zero.
        Ort::Session session (orvane::noteModelEnv(), garbage, sizeof (garbage), options);
        FAIL() << "a session was created from garbage";
    }
    catch (const Ort::Exception& e)
    {
        // The runtime's exception carries a non-empty message.
        EXPECT_GT (std::strlen (e.what()), 0u);
    }
}

TEST (NoteModel, EmbeddedModelTurnsAChordIntoItsNotes)
{
    size_t size = 0;
    // noteModelData returns the embedded bytes and writes their size through its argument.
    ASSERT_NE (orvane::noteModelData (size), nullptr);
    EXPECT_GT (size, 100000u);

    // Two seconds of an A3 + E4 dyad with piano-like decay.
    std::vector<float> x (44100);

    for (size_t i = 0; i < x.size(); ++i)
    {
        // The chord is synthesised at 22050 Hz, so 44100 samples last two seconds.
        const auto t = static_cast<double> (i) / 22050.0;
        double v = 0.0;

        for (const auto hz : { 220.0, 329.63 })
            for (int h = 1; h <= 4; ++h)
                v += std::sin (2.0 * juce::MathConstants<double>::pi * hz * h * t) / (h * h);

        // Each note is the sum of harmonics 1 to 4 at 1/h² amplitude, scaled by 0.3 and decaying
        // as exp(-1.5 t).
        x[i] = static_cast<float> (0.3 * v * std::exp (-1.5 * t));
    }

    orvane::NativeJob job;
    // This overload takes no session and runs the shared embedded model.
    orvane::runBasicPitch (x, job);
    ASSERT_EQ (job.state.load(), orvane::Done) << job.reason;
    ASSERT_EQ (job.numFrames, 173); // 142 rows of the first window and 31 of the second

    // Over the first second, the strongest note columns are A3 (MIDI 57) and E4 (MIDI 64).
    std::vector<double> energy (88, 0.0);

    // Rows are 256 / 22050 ≈ 11.6 ms apart, so rows 5 to 79 cover about 0.06 s to 0.93 s.
    for (int row = 5; row < 80; ++row)
        for (int k = 0; k < 88; ++k)
            energy[static_cast<size_t> (k)] += job.frames[static_cast<size_t> (row) * 88 + static_cast<size_t> (k)];

    std::vector<int> order (88);
    std::iota (order.begin(), order.end(), 0);
    std::sort (order.begin(), order.end(), [&] (int a, int b) { return energy[(size_t) a] > energy[(size_t) b]; });
    // Column k is MIDI note k + 21, so the 88 columns span notes 21 to 108.
    const std::set<int> topTwo { order[0] + 21, order[1] + 21 };
    EXPECT_EQ (topTwo, (std::set<int> { 57, 64 }));

    // Every frame value must fall within [0, 1].
    for (const auto value : job.frames)
        ASSERT_TRUE (value >= 0.0f && value <= 1.0f);

    // The shared session is created once.
    EXPECT_EQ (&orvane::noteModelSession(), &orvane::noteModelSession());
}
