/*
 * Tests a monophonic pitch tracker stage by stage, then end to end. A frame's normalised
 * difference table feeds observeFrame, which spreads 40 weighted threshold votes over 74 states:
 * semitone states, where state s is MIDI s + 24, plus an unvoiced one. observations builds these
 * rows for every frame, decodePath picks one state per frame, and writeRuns turns that path into
 * 88-key frame and onset activations. trackMonophonic chains the stages, and runMonoTracker also
 * fills a NativeJob's frame count, zeroed contours and Done state. The helpers synthesise
 * phase-continuous tones, reproduce the page's row timing and parse activations back into note
 * runs.
 */
#include "MonoTracker.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <vector>

namespace
{
namespace mt = orvane::monoTracker;

// The sample rate all tests synthesise at; one row is 256 samples, so a second of audio holds
// 22050 / 256 = 86 whole rows.
constexpr double rate = 22050.0;
constexpr int unvoiced = mt::unvoiced;

// Equal temperament around A4: MIDI 69 gives 440 Hz, and MIDI 71 gives 493.88 Hz.
double midiToHz (double midi) { return 440.0 * std::pow (2.0, (midi - 69.0) / 12.0); }

/** Sine segments played one after another with continuous phase. */
std::vector<float> tones (const std::vector<std::pair<double, int>>& hzAndSamples, double amplitude = 1.0)
{
    std::vector<float> x;
    // The phase carries over from one segment to the next, so a change of pitch has no jump in the
    // waveform that could read as a change of its own.
    double phase = 0.0;

    for (const auto& [hz, samples] : hzAndSamples)
        for (int i = 0; i < samples; ++i)
        {
            x.push_back (static_cast<float> (amplitude * std::sin (phase)));
            phase += 2.0 * M_PI * hz / rate;
        }

    return x;
}

// A single segment of tones, so it starts at phase zero.
std::vector<float> sine (double hz, int samples, double amplitude = 1.0) { return tones ({ { hz, samples } }, amplitude); }

/** The page's time of activation row f, the same for the note model's rows and the tracker's:
    256 samples per row, less 10.3 ms for every 172 rows. */
double pageSeconds (int f)
{
    // 172 − 43844 / 256 = 0.734375 rows, or 8.53 ms, plus 1.8 ms gives the 10.3 ms each block of
    // 172 rows loses.
    const double windowShift = (256.0 / rate) * (172.0 - 43844.0 / 256.0) + 0.0018;
    // f / 172 is integer division, so the shift steps once per 172 rows: row 171 is at 1.98531 s,
    // and row 172 is at 1.99692 − 0.01033 = 1.98659 s.
    return f * 256.0 / rate - windowShift * (f / 172);
}

// key is 0 to 87, and frames first to end are half-open, so the length of the run is end − first.
struct NoteRun
{
    int key, first, end;
    bool operator== (const NoteRun& o) const { return key == o.key && first == o.first && end == o.end; }
};

// Lets gtest print runs when comparisons of NoteRun vectors fail.
std::ostream& operator<< (std::ostream& os, const NoteRun& r)
{
    return os << "{key " << r.key << ", frames " << r.first << ".." << r.end << "}";
}

/** The notes the activations hold, checked for the only values the tracker may write: 0.9 over a
    run, 0.95 at its first frame, zero everywhere else. */
std::vector<NoteRun> runsOf (const std::vector<float>& frames, const std::vector<float>& onsets, int T)
{
    // Both arrays are row-major, with one row of 88 keys per frame, so key k of frame t is at t *
    // 88 + k.
    EXPECT_EQ (frames.size(), static_cast<size_t> (T) * 88);
    EXPECT_EQ (onsets.size(), static_cast<size_t> (T) * 88);
    std::vector<NoteRun> runs;
    int onsetCount = 0;

    for (int t = 0; t < T; ++t)
        for (int k = 0; k < 88; ++k)
        {
            const auto f = frames[static_cast<size_t> (t * 88 + k)];
            const auto o = onsets[static_cast<size_t> (t * 88 + k)];
            // The tracker writes the constants themselves, so exact float equality holds.
            EXPECT_TRUE (f == 0.0f || f == 0.9f) << "frame " << t << " key " << k << " = " << f;
            EXPECT_TRUE (o == 0.0f || o == 0.95f) << "onset " << t << " key " << k << " = " << o;
            onsetCount += o != 0.0f ? 1 : 0;

            // A run starts at a non-zero frame whose previous row on the same key is zero, or at
            // frame 0.
            const bool starts = f != 0.0f && (t == 0 || frames[static_cast<size_t> ((t - 1) * 88 + k)] == 0.0f);

            if (starts)
            {
                int end = t;

                // Walks to the first zero row or to T, so end is exclusive.
                while (end < T && frames[static_cast<size_t> (end * 88 + k)] != 0.0f)
                    ++end;

                runs.push_back ({ k, t, end });
            }

            // Runs of one key never touch, so every onset starts a run and every run has one.
            EXPECT_EQ (o != 0.0f, starts) << "frame " << t << " key " << k;
        }

    // Counts the onsets over all keys, so an onset with no run behind it fails here even if the
    // per-cell checks pass.
    EXPECT_EQ (onsetCount, static_cast<int> (runs.size()));
    // Puts the runs in time order, as the expected lists are written.
    std::sort (runs.begin(), runs.end(), [] (const NoteRun& a, const NoteRun& b) { return a.first < b.first; });
    return runs;
}

/** A row of 74 observations from a few entries, the rest zero. */
std::vector<float> rows (const std::vector<std::map<int, float>>& entries)
{
    // Each map gives state index to probability for one frame; states it leaves out stay at zero.
    std::vector<float> obs (entries.size() * mt::numStates, 0.0f);

    for (size_t t = 0; t < entries.size(); ++t)
        for (const auto& [state, p] : entries[t])
            obs[t * mt::numStates + static_cast<size_t> (state)] = p;

    return obs;
}

/** The 40 thresholds and their weights, straight from their definition. */
struct Prior
{
    // s holds the thresholds, w their unnormalised weights and total the weights' sum, so w[j] /
    // total is the share of vote j.
    double s[40], w[40], total = 0.0;

    Prior()
    {
        for (int j = 0; j < 40; ++j)
        {
            // The thresholds are the midpoints of 40 equal cells over 0.01 to 0.5: j = 0 gives
            // 0.016125, and j = 39 gives 0.493875.
            s[j] = 0.01 + 0.49 * (j + 0.5) / 40.0;
            // The weight s(1 − s)^10 peaks near s = 1/11, so the low thresholds carry most of the
            // vote.
            w[j] = s[j] * std::pow (1.0 - s[j], 10.0);
            total += w[j];
        }
    }
};

/** A probability whose cost, as the decoder computes it in float, is exactly 1.6, the price of
    changing voicing; used to build exact ties. */
float probabilityCosting1p6()
{
    // The float exp and log round, so the cost −ln p of exp(−1.6) may miss 1.6 by an ulp; the loop
    // nudges p one ulp at a time toward the exact value.
    auto p = std::exp (-1.6f);

    for (int step = 0; step < 64; ++step)
    {
        if (-std::log (p) == 1.6f)
            return p;

        // A cost above 1.6 means that p is too small, so the step goes up toward 1; otherwise it
        // goes down toward 0.
        p = std::nextafter (p, -std::log (p) > 1.6f ? 1.0f : 0.0f);
    }

    // −1 marks failure, which the decode test rejects before building ties.
    return -1.0f;
}
} // namespace

//==============================================================================
TEST (MonoTrackerJob, RowCountsAndDoneForAnyLength)
{
    // Fewer than 256 samples leave no frame; 256 to 511 decode frame 0 alone.
    const std::pair<size_t, int> cases[] = { { 0, 0 }, { 1, 0 }, { 255, 0 }, { 256, 1 }, { 511, 1 },
                                             { 512, 2 }, { 22050, 86 } };

    // 22050 samples give 86 frames, since 22050 / 256 = 86.13; 255 samples give none.
    for (const auto& [samples, T] : cases)
    {
        for (const bool tone : { false, true })
        {
            SCOPED_TRACE (::testing::Message() << samples << " samples, " << (tone ? "440 Hz" : "silence"));
            orvane::NativeJob job;
            // Seeds the contours with ones; the all-zero check below then proves that the job
            // resized and cleared them.
            job.contours.assign (5, 1.0f); // stale content must not survive
            const auto x = tone ? sine (440.0, static_cast<int> (samples)) : std::vector<float> (samples, 0.0f);

            orvane::runMonoTracker (x, job);

            EXPECT_EQ (job.state.load(), orvane::Done);
            EXPECT_TRUE (job.reason.isEmpty());
            EXPECT_EQ (job.numFrames, T);
            EXPECT_EQ (job.contours.size(), static_cast<size_t> (T) * 264);
            EXPECT_TRUE (std::all_of (job.contours.begin(), job.contours.end(), [] (float v) { return v == 0.0f; }));
            const auto runs = runsOf (job.frames, job.onsets, T);

            // Fewer than 5 frames can hold no run, and silence never holds one; short tones are
            // left unchecked between 5 and 19 frames.
            if (tone && T >= 20)
                EXPECT_EQ (runs.size(), 1u);
            else if (T < 5)
                EXPECT_TRUE (runs.empty()) << "a run needs five frames";
            else if (! tone)
                EXPECT_TRUE (runs.empty());
        }
    }
}

TEST (MonoTrackerJob, FramesLieWhereThePageTimesEveryRow)
{
    // frameCentre gives a position in samples; it must match the page's time for the same row to
    // within half a sample, also past the 172-row steps.
    for (const int t : { 0, 1, 171, 172, 173, 343, 344, 1000, 15500 })
        EXPECT_NEAR (static_cast<double> (mt::frameCentre (t)), pageSeconds (t) * rate, 0.5) << t;

    for (const size_t n : { size_t { 0 }, size_t { 255 }, size_t { 256 }, size_t { 511 }, size_t { 44032 }, size_t { 44300 },
                            size_t { 22050 * 20 }, size_t { 22050 * 180 + 77 } })
    {
        const auto T = mt::frameCount (n);
        // Below 172 * 256 = 44032 samples, no shift has happened yet, so the count is plain n /
        // 256.
        if (n < 172 * 256)
            EXPECT_EQ (T, static_cast<int> (n / 256)) << n;
        // T is the largest count whose last frame, plus 256, still fits in n: frame T − 1 fits,
        // and frame T does not.
        EXPECT_TRUE (T == 0 || mt::frameCentre (T - 1) + 256 <= static_cast<int64_t> (n)) << n;
        EXPECT_GT (mt::frameCentre (T) + 256, static_cast<int64_t> (n)) << n;
    }
}

TEST (MonoTrackerJob, ANoteLateInALongTakeIsTimedAsANoteEarlyInIt)
{
    // A4 from 0.5 s and B4 from 17 s. The tracker's window hears a note a little before it
    // starts; rows timed the page's way must show the same lead for both notes, not one that
    // grows by 10.3 ms with every 2 s of the take.
    const int second = 22050;
    auto x = std::vector<float> (static_cast<size_t> (second / 2), 0.0f);
    const auto append = [&x] (const std::vector<float>& part) { x.insert (x.end(), part.begin(), part.end()); };
    // State 45 is MIDI 69, A4, and appears as key 48; B4 at MIDI 71 is key 50.
    append (sine (midiToHz (69), second));
    append (std::vector<float> (static_cast<size_t> (15.5 * second), 0.0f));
    append (sine (midiToHz (71), second));
    append (std::vector<float> (static_cast<size_t> (second / 2), 0.0f));

    orvane::NativeJob job;
    orvane::runMonoTracker (x, job);
    const auto runs = runsOf (job.frames, job.onsets, job.numFrames);

    ASSERT_EQ (runs.size(), 2u);
    EXPECT_EQ (runs[0].key, 48);
    EXPECT_EQ (runs[1].key, 50);
    // Both leads are measured on the page's clock; the note at 17 s sits past eight 172-row steps,
    // so timing by plain row × 256 would add about 85 ms to its lead.
    const auto earlyLead = 0.5 - pageSeconds (runs[0].first);
    const auto lateLead = 17.0 - pageSeconds (runs[1].first);
    // The two leads may differ by at most one row.
    EXPECT_NEAR (lateLead, earlyLead, 256.0 / rate);
    EXPECT_LT (std::abs (earlyLead), 1024.0 / rate) << "no further ahead than half a window";
}

TEST (MonoTrackerJob, NegativeOrZeroFrameCountEmptiesTheOutputs)
{
    for (const int T : { 0, -1, -1000 })
    {
        // The outputs start with stale content, so the emptiness check shows they are cleared and
        // not just left unfilled.
        std::vector<float> frames (88, 1.0f), onsets (88, 1.0f);
        orvane::trackMonophonic (sine (440.0, 22050), T, frames, onsets);
        EXPECT_TRUE (frames.empty()) << T;
        EXPECT_TRUE (onsets.empty()) << T;
    }
}

TEST (MonoTrackerJob, FramesPastTheSignalReadSilence)
{
    // The job passes one frame per 256 samples, but more frames than that only see zeros.
    const auto x = sine (440.0, 22050);
    // 200 frames against the 86 the signal fills; the windows of frames from 91 on begin past the
    // last sample.
    const int T = 200;
    // frames has three stale elements and onsets none, so the outputs must be sized to T * 88
    // whatever they held.
    std::vector<float> frames (3, 7.0f), onsets;
    orvane::trackMonophonic (x, T, frames, onsets);
    const auto runs = runsOf (frames, onsets, T);

    ASSERT_EQ (runs.size(), 1u);
    EXPECT_EQ (runs[0].key, 48);
    EXPECT_LE (runs[0].end, 86 + 8) << "the note cannot outlast the window that still sees the tone";
}

//==============================================================================
TEST (MonoTrackerTones, SteadySineIsOneRunOnItsKey)
{
    struct Case
    {
        double midi;
        double amplitude;
    };

    // The amplitudes span 33 decades, so the voicing decision must not depend on level. MIDI 64.3
    // must land on the nearest key, and MIDI 24 and 93 test the range.
    const Case cases[] = { { 69, 1.0 }, { 69, 1.0e-3 }, { 69, 1.0e30 }, { 24, 1.0 }, { 33, 0.5 }, { 45, 1.0 },
                           { 57, 1.0 }, { 64.3, 1.0 }, { 81, 1.0 }, { 93, 1.0 } };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (::testing::Message() << "MIDI " << c.midi << " amplitude " << c.amplitude);
        const auto x = sine (midiToHz (c.midi), 22050 * 2, c.amplitude);
        const int T = static_cast<int> (x.size() / 256);
        std::vector<float> frames, onsets;
        orvane::trackMonophonic (x, T, frames, onsets);
        const auto runs = runsOf (frames, onsets, T);

        ASSERT_EQ (runs.size(), 1u);
        // The key is the rounded MIDI number minus 21, so MIDI 69 is key 48.
        EXPECT_EQ (runs[0].key, static_cast<int> (std::round (c.midi)) - 21);
        // The edges see half a window of tone; the body must be one unbroken run.
        EXPECT_LE (runs[0].first, 8);
        EXPECT_GE (runs[0].end, T - 8);
    }
}

TEST (MonoTrackerTones, Steady440HzFillsKey48WithOneOnset)
{
    const auto x = sine (440.0, 22050);
    orvane::NativeJob job;
    orvane::runMonoTracker (x, job);
    ASSERT_EQ (job.numFrames, 86);
    const auto runs = runsOf (job.frames, job.onsets, job.numFrames);

    ASSERT_EQ (runs.size(), 1u);
    EXPECT_EQ (runs[0].key, 48);
    EXPECT_EQ (job.onsets[static_cast<size_t> (runs[0].first * 88 + 48)], 0.95f);

    for (int t = runs[0].first; t < runs[0].end; ++t)
        EXPECT_EQ (job.frames[static_cast<size_t> (t * 88 + 48)], 0.9f) << t;

    // Every body frame votes fully for A4.
    const auto obs = mt::observations (x, job.numFrames);

    for (int t = 8; t < job.numFrames - 8; ++t)
    {
        // Index 45 is the A4 state; a full vote there and none for unvoiced means all 40
        // thresholds found the same dip.
        EXPECT_NEAR (obs[static_cast<size_t> (t * 74 + 45)], 1.0f, 1e-6f) << t;
        EXPECT_NEAR (obs[static_cast<size_t> (t * 74 + unvoiced)], 0.0f, 1e-6f) << t;
    }
}

TEST (MonoTrackerTones, PitchChangeStartsANewRunWithItsOwnOnset)
{
    const int half = 22050 / 2;
    // Each half is 11025 samples, so the change falls at row 11025 / 256 ≈ 43.
    const auto x = tones ({ { midiToHz (69), half }, { midiToHz (71), half } });
    const int T = static_cast<int> (x.size() / 256);
    std::vector<float> frames, onsets;
    orvane::trackMonophonic (x, T, frames, onsets);
    const auto runs = runsOf (frames, onsets, T);

    ASSERT_EQ (runs.size(), 2u);
    EXPECT_EQ (runs[0].key, 48);
    EXPECT_EQ (runs[1].key, 50);
    EXPECT_LE (runs[0].end, runs[1].first);
    EXPECT_NEAR (runs[1].first, half / 256.0, 8.0) << "the change sits where the tone changes";
}

TEST (MonoTrackerTones, NonFiniteSamplesCountAsSilence)
{
    auto clean = sine (440.0, 22050);
    auto dirty = clean;

    for (const size_t i : { 3000u, 3001u, 9000u, 15000u })
    {
        // Zeroing in the clean copy the samples that the dirty copy spoils gives the exact result
        // that the non-finite values must match.
        clean[i] = 0.0f;
        dirty[i] = i == 9000u ? std::numeric_limits<float>::infinity()
                              : (i == 15000u ? -std::numeric_limits<float>::infinity()
                                             : std::numeric_limits<float>::quiet_NaN());
    }

    std::vector<float> cleanFrames, cleanOnsets, dirtyFrames, dirtyOnsets;
    orvane::trackMonophonic (clean, 86, cleanFrames, cleanOnsets);
    orvane::trackMonophonic (dirty, 86, dirtyFrames, dirtyOnsets);
    EXPECT_EQ (dirtyFrames, cleanFrames);
    EXPECT_EQ (dirtyOnsets, cleanOnsets);
    EXPECT_EQ (runsOf (dirtyFrames, dirtyOnsets, 86).size(), 1u);

    for (const auto bad : { std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity() })
    {
        orvane::NativeJob job;
        // A signal that is entirely NaN or infinity must still finish as Done, with no runs.
        orvane::runMonoTracker (std::vector<float> (5000, bad), job);
        EXPECT_EQ (job.state.load(), orvane::Done);
        EXPECT_TRUE (runsOf (job.frames, job.onsets, job.numFrames).empty());
    }
}

TEST (MonoTrackerTones, SilenceAndToneFreeSignalsAreUnvoiced)
{
    struct Case
    {
        const char* name;
        std::vector<float> x;
    };

    // For zeros and a constant, every lag's difference is zero, so the cumulative sum stays zero
    // and every d′ is 1: there is no dip. 20 Hz has a period of 1102.5 samples, beyond the
    // 900-sample lag limit.
    const Case cases[] = {
        { "zeros", std::vector<float> (22050, 0.0f) },
        { "constant", std::vector<float> (22050, 0.5f) },
        { "20 Hz, longer than the longest lag", sine (20.0, 22050 * 2) },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const int T = static_cast<int> (c.x.size() / 256);
        const auto obs = mt::observations (c.x, T);

        // Away from the edges, where the signal's start or end would look like a change.
        for (int t = 8; t < T - 8; ++t)
        {
            EXPECT_NEAR (obs[static_cast<size_t> (t * 74 + unvoiced)], 1.0f, 1e-6f) << t;

            for (int s = 0; s < mt::voicedStates; ++s)
                ASSERT_EQ (obs[static_cast<size_t> (t * 74 + s)], 0.0f) << t << " " << s;
        }

        // The decoded path is checked only for zeros, where the observations are unvoiced at every
        // frame, edges included.
        if (std::string (c.name) == "zeros")
        {
            const auto path = mt::decodePath (obs);
            EXPECT_TRUE (std::all_of (path.begin(), path.end(), [] (int s) { return s == unvoiced; }));
        }

        std::vector<float> frames, onsets;
        orvane::trackMonophonic (c.x, T, frames, onsets);
        EXPECT_TRUE (runsOf (frames, onsets, T).empty());
    }
}

TEST (MonoTrackerTones, PitchBelowTheLowestStateAddsNoVoicedObservation)
{
    // 28 Hz has a lag under 900 but rounds to MIDI 21, below the lowest state.
    const auto x = sine (28.0, 22050 * 2);
    const int T = static_cast<int> (x.size() / 256);
    const auto obs = mt::observations (x, T);

    for (int t = 8; t < T - 8; ++t)
        for (int s = 0; s < mt::voicedStates; ++s)
            ASSERT_EQ (obs[static_cast<size_t> (t * 74 + s)], 0.0f) << t << " " << s;
}

TEST (MonoTrackerTones, ShortNotesNeedFiveFrames)
{
    // A short B4 inside a held A4: the decoded path holds B4 for a number of frames that grows
    // with its length, and the activations must show exactly the path's runs of five frames or
    // more. The scan must meet runs of both four and five frames.
    const int held = 22050 / 2;
    bool sawFour = false, sawFive = false;

    // Steps of 64 samples up to 3072, or 12 frames, so B4's decoded length passes through every
    // short count.
    for (int length = 0; length <= 3072; length += 64)
    {
        const auto x = tones ({ { midiToHz (69), held }, { midiToHz (71), length }, { midiToHz (69), held } });
        const int T = static_cast<int> (x.size() / 256);
        const auto path = mt::decodePath (mt::observations (x, T));

        std::vector<NoteRun> expected;

        // Splits the path into maximal runs [a, b) of one state; b becomes the next a.
        for (int a = 0, b = 0; a < T; a = b)
        {
            for (b = a; b < T && path[static_cast<size_t> (b)] == path[static_cast<size_t> (a)];)
                ++b;

            const auto state = path[static_cast<size_t> (a)];

            // State 47 is B4, MIDI 71.
            if (state == 47)
            {
                sawFour |= b - a == 4;
                sawFive |= b - a == 5;
            }

            // Mirrors what writeRuns must do: voiced runs of at least five frames, with key =
            // state + 3.
            if (state != unvoiced && b - a >= 5)
                expected.push_back ({ state + 3, a, b });
        }

        std::vector<float> frames, onsets;
        orvane::trackMonophonic (x, T, frames, onsets);
        EXPECT_EQ (runsOf (frames, onsets, T), expected) << length << " samples of B4";
    }

    EXPECT_TRUE (sawFour);
    EXPECT_TRUE (sawFive);
}

//==============================================================================
TEST (MonoTrackerDifference, MatchesTheDirectSums)
{
    // A fixed seed keeps the noise, and so the expected sums, the same on every run.
    std::mt19937 random (4);
    std::normal_distribution<float> noise;
    std::vector<float> x (6000);

    for (size_t i = 0; i < x.size(); ++i)
        x[i] = 0.7f * static_cast<float> (std::sin (2.0 * M_PI * 180.0 * static_cast<double> (i) / rate)) + 0.3f * noise (random);

    // Frame 0 starts 1024 samples before the signal; frame 30 runs past its end; frame 40 sees nothing.
    for (const int t : { 0, 1, 12, 22, 30, 40 })
    {
        // Each frame reads 2948 samples, 2048 to compare plus 900 lags, starting at t * 256 −
        // 1024; samples outside the signal read as zero.
        std::vector<double> e (2948);

        for (int j = 0; j < 2948; ++j)
        {
            const auto i = t * 256 - 1024 + j;
            e[static_cast<size_t> (j)] = i >= 0 && i < static_cast<int> (x.size()) ? x[static_cast<size_t> (i)] : 0.0;
        }

        // Lag 0 stays 1, as it does in the implementation.
        std::vector<double> expected (901, 1.0);
        double cumulative = 0.0, energy = 0.0;

        for (int j = 0; j < 2048; ++j)
            energy += e[static_cast<size_t> (j)] * e[static_cast<size_t> (j)];

        for (int tau = 1; tau <= 900; ++tau)
        {
            double d = 0.0;

            for (int j = 0; j < 2048; ++j)
            {
                const auto diff = e[static_cast<size_t> (j)] - e[static_cast<size_t> (j + tau)];
                d += diff * diff;
            }

            cumulative += d;
            // This is the cumulative-mean normalisation: d′(τ) = d(τ) · τ / Σ d(1..τ). When the
            // running sum is under 1e-12, as on silence, d′ is 1, so no dip appears.
            expected[static_cast<size_t> (tau)] = cumulative > 1e-12 ? d * tau / cumulative : 1.0;
        }

        const auto actual = mt::normalisedDifference (x, t);
        ASSERT_EQ (actual.size(), 901u);
        EXPECT_EQ (actual[0], 1.0);

        for (int tau = 1; tau <= 900; ++tau)
            ASSERT_NEAR (actual[static_cast<size_t> (tau)], expected[static_cast<size_t> (tau)], 1e-9 + 1e-9 * energy)
                << "frame " << t << " lag " << tau;

        // Frame 40's window starts at 9216, past all 6000 samples, so its table must be entirely
        // 1.
        if (t == 40)
            EXPECT_EQ (energy, 0.0) << "the table should include a frame beyond the signal";
    }
}

//==============================================================================
TEST (MonoTrackerObservation, ThresholdVotesAndStates)
{
    struct Dip
    {
        int lag;
        // For example, lag 50 is 441 Hz, MIDI 69.04, state 45; lag 12 is 1837.5 Hz, MIDI 93.75,
        // state 70; and lag 899 is 24.5 Hz, MIDI 19, so its state is −1.
        int state; // the semitone state its refined lag lands on; -1 outside 24…96
    };

    struct Case
    {
        const char* name;
        // Values written at lag 900 are outside the scanned range; 0.6 and up are never
        // candidates.
        std::vector<std::pair<int, double>> values; // d′ at these lags; 1 elsewhere
        std::vector<Dip> candidates;                // in lag order
    };

    const Case cases[] = {
        { "no dip", {}, {} },
        { "one deep dip, A4", { { 50, 0.0 } }, { { 50, 45 } } },
        { "one moderate dip: low thresholds find nothing", { { 50, 0.2 } }, { { 50, 45 } } },
        { "first dip below the threshold wins", { { 50, 0.3 }, { 100, 0.1 } }, { { 50, 45 }, { 100, 33 } } },
        { "same semitone adds up", { { 100, 0.3 }, { 101, 0.9 }, { 102, 0.1 } }, { { 100, 33 }, { 102, 33 } } },
        { "lag 11 is too short", { { 11, 0.0 } }, {} },
        { "lag 12 is the shortest", { { 12, 0.0 } }, { { 12, 70 } } },
        { "lag 899 rounds below MIDI 24", { { 899, 0.0 } }, { { 899, -1 } } },
        { "lag 900 is never a candidate", { { 900, 0.0 } }, {} },
        { "0.6 is too high", { { 70, 0.6 } }, {} },
        { "just under 0.6 is a candidate no threshold reaches", { { 70, 0.59 } }, { { 70, 42 } } },
        { "a dip equal to a threshold is not below it", { { 50, 0.01 + 0.49 * (5 + 0.5) / 40 } }, { { 50, 45 } } },
        { "plateau: only its first lag", { { 60, 0.2 }, { 61, 0.2 } }, { { 60, 42 } } },
        { "rising into a lower value is no minimum", { { 80, 0.3 }, { 81, 0.2 }, { 82, 0.1 } }, { { 82, 37 } } },
        // Unrefined, lag 52 is 424.0 Hz (MIDI 68); the parabola moves it to 51.56, 427.7 Hz (MIDI 69).
        { "refinement crosses a semitone", { { 51, 0.15 }, { 52, 0.1 }, { 53, 0.9 } }, { { 52, 45 } } },
    };

    const Prior prior;

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        std::vector<double> dPrime (901, 1.0);

        for (const auto& [lag, value] : c.values)
            dPrime[static_cast<size_t> (lag)] = value;

        std::vector<double> expected (74, 0.0);

        // The expected votes: each threshold j gives its share to the first candidate, in lag
        // order, that is strictly below s[j]. With no such candidate the share goes to unvoiced;
        // with a candidate outside the states, the share is dropped.
        for (int j = 0; j < 40; ++j)
        {
            const auto first = std::find_if (c.candidates.begin(), c.candidates.end(),
                                             [&] (const Dip& d) { return dPrime[static_cast<size_t> (d.lag)] < prior.s[j]; });

            if (first == c.candidates.end())
                expected[unvoiced] += prior.w[j] / prior.total;
            else if (first->state >= 0)
                expected[static_cast<size_t> (first->state)] += prior.w[j] / prior.total;
        }

        // Filled with −1, so any entry that observeFrame leaves unwritten fails the comparison.
        std::vector<float> obs (74, -1.0f);
        mt::observeFrame (dPrime.data(), obs.data());

        for (int s = 0; s < 74; ++s)
            EXPECT_NEAR (obs[static_cast<size_t> (s)], expected[static_cast<size_t> (s)], 1e-6) << "state " << s;
    }
}

//==============================================================================
TEST (MonoTrackerDecode, TieRulesLeapLimitAndSmoothing)
{
    const auto tieP = probabilityCosting1p6();
    ASSERT_GT (tieP, 0.0f) << "no probability costs exactly 1.6 in float";

    struct Case
    {
        const char* name;
        std::vector<std::map<int, float>> observations;
        std::vector<int> path;
    };

    // For the leaps, staying on state 0 with p = 1e-4 costs −ln p = 9.21, and a leap of 15 costs
    // 8.25, so it is taken. A leap of 16 would cost 8.8, still cheaper, so rejecting it shows the
    // limit and not the price. Going 40 → 52 → 40 costs 2 × 6.6 against 0.8 for staying.
    const Case cases[] = {
        { "voiced tie goes to the lowest previous pitch", { { { 10, 0.5f }, { 12, 0.5f } }, { { 11, 1.0f } } }, { 10, 11 } },
        { "voiced wins a tie with unvoiced", { { { 10, tieP }, { unvoiced, 1.0f } }, { { 10, 1.0f } } }, { 10, 10 } },
        { "unvoiced stays on a tie", { { { unvoiced, tieP }, { 20, 1.0f } }, { { unvoiced, 1.0f } } }, { unvoiced, unvoiced } },
        { "unvoiced comes from the lowest of tied pitches", { { { 5, 0.5f }, { 30, 0.5f } }, { { unvoiced, 1.0f } } }, { 5, unvoiced } },
        { "final tie goes to the lowest state", { { { 3, 0.5f }, { 7, 0.5f } } }, { 3 } },
        { "final tie prefers voiced", { { { 20, 0.5f }, { unvoiced, 0.5f } } }, { 20 } },
        { "nothing observed: lowest state", { {} }, { 0 } },
        // Staying on state 0 costs 9.2; leaping costs 0.55 a semitone.
        { "a leap of 15 is allowed", { { { 0, 1.0f } }, { { 15, 1.0f }, { 0, 1.0e-4f } } }, { 0, 15 } },
        { "a leap of 16 is not", { { { 0, 1.0f } }, { { 16, 1.0f }, { 0, 1.0e-4f } } }, { 0, 0 } },
        { "leaps cost per semitone", { { { 40, 1.0f } }, { { 40, 0.45f }, { 52, 0.55f } }, { { 40, 1.0f } } }, { 40, 40, 40 } },
        // A semitone costs 0.55 and a change of voicing 1.6; staying here costs −ln p.
        { "staying for 0.525 beats a semitone", { { { 40, 1.0f } }, { { 41, 1.0f }, { 40, std::exp (-0.525f) } } }, { 40, 40 } },
        { "a semitone beats staying for 0.575", { { { 40, 1.0f } }, { { 41, 1.0f }, { 40, std::exp (-0.575f) } } }, { 40, 41 } },
        { "staying unvoiced for 1.575 beats voicing", { { { unvoiced, 1.0f } }, { { 40, 1.0f }, { unvoiced, std::exp (-1.575f) } } }, { unvoiced, unvoiced } },
        { "voicing beats staying unvoiced for 1.625", { { { unvoiced, 1.0f } }, { { 40, 1.0f }, { unvoiced, std::exp (-1.625f) } } }, { unvoiced, 40 } },
        { "unvoicing beats staying for 1.625", { { { 40, 1.0f } }, { { unvoiced, 1.0f }, { 40, std::exp (-1.625f) } } }, { 40, unvoiced } },
        { "a clear gap is unvoiced", { { { 45, 1.0f } }, { { unvoiced, 1.0f } }, { { 45, 1.0f } } }, { 45, unvoiced, 45 } },
        { "an unsure gap is bridged", { { { 45, 1.0f } }, { { unvoiced, 0.5f }, { 45, 0.5f } }, { { 45, 1.0f } } }, { 45, 45, 45 } },
        { "the highest state", { { { 72, 1.0f } }, { { 72, 1.0f } } }, { 72, 72 } },
    };

    for (const auto& c : cases)
        EXPECT_EQ (mt::decodePath (rows (c.observations)), c.path) << c.name;

    // An empty observation list decodes to an empty path.
    EXPECT_TRUE (mt::decodePath ({}).empty());
}

TEST (MonoTrackerDecode, ToneBetweenSilencesNeedsFiveFrames)
{
    for (int held = 1; held <= 7; ++held)
    {
        // Six unvoiced frames on each side, so the tone never touches the signal's edges.
        std::vector<std::map<int, float>> entries (6, { { unvoiced, 1.0f } });

        for (int i = 0; i < held; ++i)
            entries.push_back ({ { 45, 1.0f } });

        for (int i = 0; i < 6; ++i)
            entries.push_back ({ { unvoiced, 1.0f } });

        const auto path = mt::decodePath (rows (entries));
        const auto T = static_cast<int> (entries.size());
        std::vector<float> frames (static_cast<size_t> (T) * 88, 0.0f), onsets = frames;
        mt::writeRuns (path, frames, onsets);
        const auto runs = runsOf (frames, onsets, T);

        if (held < 5)
            EXPECT_TRUE (runs.empty()) << held;
        else
            EXPECT_EQ (runs, (std::vector<NoteRun> { { 48, 6, 6 + held } })) << held;
    }
}

TEST (MonoTrackerRuns, VoicedRunsOfFiveOrMore)
{
    // Takes the path by value and returns the extended copy, so the calls nest to build a path
    // left to right.
    auto repeat = [] (std::vector<int> path, int state, int count)
    {
        path.insert (path.end(), static_cast<size_t> (count), state);
        return path;
    };

    struct Case
    {
        const char* name;
        std::vector<int> path;
        std::vector<NoteRun> runs;
    };

    // Key = state + 3: state 10 is key 13, state 0 is key 3, and state 72 is key 75. A run at
    // frame 0 or one that reaches the last frame still counts.
    const Case cases[] = {
        { "empty", {}, {} },
        { "unvoiced", repeat ({}, unvoiced, 9), {} },
        { "four frames", repeat (repeat ({ unvoiced }, 10, 4), unvoiced, 1), {} },
        { "five frames", repeat (repeat ({ unvoiced }, 10, 5), unvoiced, 1), { { 13, 1, 6 } } },
        { "at both ends", repeat (repeat (repeat ({}, 0, 5), unvoiced, 2), 72, 6), { { 3, 0, 5 }, { 75, 7, 13 } } },
        { "pitch change starts a run", repeat (repeat ({}, 10, 5), 12, 5), { { 13, 0, 5 }, { 15, 5, 10 } } },
        { "a short neighbour does not count", repeat (repeat ({}, 10, 5), 12, 4), { { 13, 0, 5 } } },
        { "an interruption splits a run", repeat (repeat (repeat ({}, 10, 3), unvoiced, 1), 10, 3), {} },
        { "same key after a gap has two onsets", repeat (repeat (repeat ({}, 10, 5), unvoiced, 1), 10, 5),
          { { 13, 0, 5 }, { 13, 6, 11 } } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto T = static_cast<int> (c.path.size());
        // The outputs come pre-sized and zeroed, as the job would pass them.
        std::vector<float> frames (static_cast<size_t> (T) * 88, 0.0f), onsets = frames;
        mt::writeRuns (c.path, frames, onsets);
        EXPECT_EQ (runsOf (frames, onsets, T), c.runs);
    }
}
