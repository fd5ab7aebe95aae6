#pragma once

#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>

/** The plug-in's audio processor: pass-through with a level meter, the host tempo, the capture of
    its input, and the page's session state kept in the host project.

    The audio thread only runs processBlock, which neither allocates nor locks; everything it shares
    with the message thread is an atomic. */
class OrvaneAudioProcessor final : public juce::AudioProcessor
{
public:
    static constexpr int captureSeconds = 180;
    static constexpr int maxStateBytes = 64 * 1024 * 1024;
    static constexpr float meterDecayPerBlock = 0.92f;

    OrvaneAudioProcessor();
    ~OrvaneAudioProcessor() override;

    const juce::String getName() const override;
    void prepareToPlay (double sampleRate, int maximumBlockSize) override;
    void releaseResources() override;
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;
    using juce::AudioProcessor::processBlock;

    double getTailLengthSeconds() const override;
    bool acceptsMidi() const override;
    bool producesMidi() const override;
    bool isMidiEffect() const override;
    bool supportsMPE() const override;

    juce::AudioProcessorEditor* createEditor() override;
    bool hasEditor() const override;

    int getNumPrograms() override;
    int getCurrentProgram() override;
    void setCurrentProgram (int index) override;
    const juce::String getProgramName (int index) override;
    void changeProgramName (int index, const juce::String& newName) override;

    void getStateInformation (juce::MemoryBlock& dest) override;
    void setStateInformation (const void* data, int sizeInBytes) override;

    bool isBusesLayoutSupported (const BusesLayout& layout) const override;

    //==============================================================================
    juce::String getSessionState() const;
    void setSessionState (const juce::String& text);

    /** The session text with the number of states the host has set so far: a page that saves
        names the revision it has seen, so that it never saves over a state it has not shown. */
    struct Session
    {
        juce::String text;
        juce::uint32 revision = 0;
    };

    Session getSession() const;

    /** Replaces the session only when no state has been set since `seenRevision`; false otherwise. */
    bool saveSessionSeenAt (const juce::String& text, juce::uint32 seenRevision);

    /** Counts the states the host has set (setStateInformation). */
    juce::uint32 getHostRevision() const;

    /** Counts every change of the session, whoever made it: the standalone app saves its settings
        when this moves. */
    juce::uint32 getSessionChanges() const;

    /** Input level for the meter: a peak that decays by a fixed factor per processed block. */
    float getMeterLevel() const noexcept          { return meterLevel.load (std::memory_order_relaxed); }

    /** Last positive tempo the host reported; 0 until one was seen. */
    double getHostBpm() const noexcept            { return hostBpm.load (std::memory_order_relaxed); }

    //==============================================================================
    // Input capture. All of these run on the message thread.
    void startCapture();

    /** Stops appending. The take stays until the next startCapture or prepareToPlay. */
    void stopCapture();

    /** { capturing, seconds, full, maxSeconds } as the page reads it. */
    juce::var captureStatus() const;

    /** Seconds captured so far, at the rate the take is recorded with. */
    double capturedSeconds() const;

    /** Writes the take as a 16-bit mono WAV file; false when nothing was captured. */
    bool writeCaptureWav (juce::MemoryBlock& out) const;

    int getCaptureCapacity() const noexcept       { return captureCapacity; }

private:
    void appendToCapture (const juce::AudioBuffer<float>& buffer) noexcept;
    float sanitiseAndMeasurePeak (juce::AudioBuffer<float>& buffer) noexcept;
    void updateHostTempo() noexcept;

    double currentSampleRate = 44100.0;
    juce::AudioBuffer<float> captureBuffer;
    int captureCapacity = 0;
    std::atomic<bool> recording { false };
    std::atomic<int> writePosition { 0 };
    std::atomic<bool> captureFull { false };
    double captureSampleRate = 44100.0;
    std::atomic<float> meterLevel { 0.0f };
    float meterHold = 0.0f;
    std::atomic<double> hostBpm { 0.0 };
    void setSessionStateFromHost (const juce::String& text);

    juce::String sessionState;
    juce::uint32 hostRevision = 0, sessionChanges = 0;
    juce::CriticalSection stateLock;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (OrvaneAudioProcessor)
};
