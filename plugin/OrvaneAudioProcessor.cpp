/*
 * Each audio block records the host tempo, copies the raw input as a mono mix into a fixed capture
 * buffer while recording, and then zeroes non-finite samples and feeds the block's peak into a
 * decaying meter. The message thread starts, stops and reads the capture through atomics, where
 * release/acquire ordering makes every sample below writePosition readable once the reader sees
 * that position. prepareToPlay sizes the buffer and drops any take. The page's session text is
 * guarded by stateLock and saved in the host's state as one XML property. Each host restore bumps
 * hostRevision, so saveSessionSeenAt refuses a save based on an older state.
 */
#include "OrvaneAudioProcessor.h"
#include "OrvaneStateReader.h"
#include "OrvaneWebEditor.h"

#include <cmath>

OrvaneAudioProcessor::OrvaneAudioProcessor()
    : juce::AudioProcessor (BusesProperties()
                                .withInput ("Input", juce::AudioChannelSet::stereo(), true)
                                .withOutput ("Output", juce::AudioChannelSet::stereo(), true))
{
}

OrvaneAudioProcessor::~OrvaneAudioProcessor() = default;

const juce::String OrvaneAudioProcessor::getName() const { return "Velko"; }

void OrvaneAudioProcessor::prepareToPlay (double sampleRate, int)
{
    currentSampleRate = sampleRate;
    // The capacity is in samples at the host's rate: 48,000 Hz × 180 s gives 8,640,000. jmax keeps
    // a zero or negative rate from giving a negative size.
    captureCapacity = juce::jmax (0, static_cast<int> (sampleRate * captureSeconds));
    // The buffer is allocated here, off the audio thread, so appendToCapture only writes into
    // memory that already exists.
    captureBuffer.setSize (1, captureCapacity, false, true, true);
    captureBuffer.clear();

    // A running capture ends here and its samples are discarded.
    writePosition.store (0);
    captureFull.store (false);
    recording.store (false);
    // meterHold is only ever touched by processBlock, so it needs no atomic. It is reset together
    // with the published level.
    meterHold = 0.0f;
    meterLevel.store (0.0f);
}

void OrvaneAudioProcessor::releaseResources() {}

void OrvaneAudioProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi)
{
    juce::ScopedNoDenormals noDenormals;
    // Incoming MIDI is discarded, so the output block carries no events.
    midi.clear();

    updateHostTempo();

    // The take keeps the input exactly as it arrived, so it is copied before sanitising.
    if (recording.load (std::memory_order_acquire) && captureCapacity >= 1 && buffer.getNumChannels() >= 1)
        appendToCapture (buffer);

    const auto peak = sanitiseAndMeasurePeak (buffer);
    // The decay is 0.92 per block. A held peak of 1.0 becomes 0.92 after one silent block and
    // about 0.43 after ten. A louder block replaces it at once.
    meterHold = juce::jmax (meterHold * meterDecayPerBlock, peak);
    meterLevel.store (meterHold, std::memory_order_relaxed);
}

void OrvaneAudioProcessor::updateHostTempo() noexcept
{
    // Only a positive tempo is stored, so the last known value survives blocks where the host
    // gives no position, no tempo or zero.
    if (auto* playHead = getPlayHead())
        if (const auto position = playHead->getPosition())
            if (const auto bpm = position->getBpm(); bpm.hasValue() && *bpm > 0.0)
                hostBpm.store (*bpm, std::memory_order_relaxed);
}

void OrvaneAudioProcessor::appendToCapture (const juce::AudioBuffer<float>& buffer) noexcept
{
    const auto numChannels = buffer.getNumChannels();
    const auto numSamples = buffer.getNumSamples();
    // The channels are averaged: a stereo pair of 0.5 and 0.3 is stored as 0.4.
    const auto gain = 1.0f / static_cast<float> (numChannels);
    auto* dest = captureBuffer.getWritePointer (0);
    auto w = writePosition.load (std::memory_order_relaxed);

    // Writing stops at capacity, and the rest of the block is dropped rather than wrapped around.
    for (int i = 0; i < numSamples && w < captureCapacity; ++i, ++w)
    {
        float sum = 0.0f;

        for (int ch = 0; ch < numChannels; ++ch)
            sum += buffer.getReadPointer (ch)[i];

        dest[w] = gain * sum;
    }

    // Release: the samples below the published position are complete when a reader sees it.
    writePosition.store (w, std::memory_order_release);

    // When the buffer is full, recording is cleared so later blocks skip appending. captureFull
    // tells the page that the take ended by filling up rather than through stopCapture.
    if (w >= captureCapacity)
    {
        captureFull.store (true, std::memory_order_release);
        recording.store (false, std::memory_order_release);
    }
}

float OrvaneAudioProcessor::sanitiseAndMeasurePeak (juce::AudioBuffer<float>& buffer) noexcept
{
    float peak = 0.0f;

    for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
    {
        auto* samples = buffer.getWritePointer (ch);

        for (int i = 0; i < buffer.getNumSamples(); ++i)
        {
            // Non-finite samples are zeroed in place, so the host never receives them and they
            // never reach the peak.
            if (! std::isfinite (samples[i]))
                samples[i] = 0.0f;
            else
                peak = juce::jmax (peak, std::abs (samples[i]));
        }
    }

    return peak;
}

//==============================================================================
double OrvaneAudioProcessor::getTailLengthSeconds() const { return 0.0; }
bool OrvaneAudioProcessor::acceptsMidi() const            { return false; }
bool OrvaneAudioProcessor::producesMidi() const           { return true; }
bool OrvaneAudioProcessor::isMidiEffect() const           { return false; }
bool OrvaneAudioProcessor::supportsMPE() const            { return false; }

juce::AudioProcessorEditor* OrvaneAudioProcessor::createEditor() { return new OrvaneWebEditor (*this); }
bool OrvaneAudioProcessor::hasEditor() const                      { return true; }

int OrvaneAudioProcessor::getNumPrograms()                                 { return 1; }
int OrvaneAudioProcessor::getCurrentProgram()                              { return 0; }
void OrvaneAudioProcessor::setCurrentProgram (int)                         {}
const juce::String OrvaneAudioProcessor::getProgramName (int)              { return {}; }
void OrvaneAudioProcessor::changeProgramName (int, const juce::String&)    {}

bool OrvaneAudioProcessor::isBusesLayoutSupported (const BusesLayout& layout) const
{
    const auto out = layout.getMainOutputChannelSet();
    const auto in = layout.getMainInputChannelSet();

    // Only mono or stereo output is accepted. The input must be disabled or match the output, so
    // mono in with stereo out is rejected.
    if (out != juce::AudioChannelSet::mono() && out != juce::AudioChannelSet::stereo())
        return false;

    return in.isDisabled() || in == out;
}

//==============================================================================
juce::String OrvaneAudioProcessor::getSessionState() const
{
    const juce::ScopedLock lock (stateLock);
    return sessionState;
}

void OrvaneAudioProcessor::setSessionState (const juce::String& text)
{
    const juce::ScopedLock lock (stateLock);
    sessionState = text;
    // Every change is counted here, whoever made it, so the standalone app can tell when its saved
    // settings are behind.
    ++sessionChanges;
}

OrvaneAudioProcessor::Session OrvaneAudioProcessor::getSession() const
{
    const juce::ScopedLock lock (stateLock);
    return { sessionState, hostRevision };
}

bool OrvaneAudioProcessor::saveSessionSeenAt (const juce::String& text, juce::uint32 seenRevision)
{
    const juce::ScopedLock lock (stateLock);

    // A host restore since the page last read the session makes the page's text stale, so the save
    // is refused and the host's state is kept.
    if (seenRevision != hostRevision)
        return false;

    sessionState = text;
    ++sessionChanges;
    return true;
}

void OrvaneAudioProcessor::setSessionStateFromHost (const juce::String& text)
{
    const juce::ScopedLock lock (stateLock);
    sessionState = text;
    ++sessionChanges;
    // Only host restores move hostRevision, and that is what invalidates saves the page has not
    // yet made.
    ++hostRevision;
}

juce::uint32 OrvaneAudioProcessor::getHostRevision() const
{
    const juce::ScopedLock lock (stateLock);
    return hostRevision;
}

juce::uint32 OrvaneAudioProcessor::getSessionChanges() const
{
    const juce::ScopedLock lock (stateLock);
    return sessionChanges;
}

void OrvaneAudioProcessor::getStateInformation (juce::MemoryBlock& dest)
{
    // The session text travels as one property of a ValueTree, saved as JUCE's binary-wrapped XML.
    juce::ValueTree state ("ORVANE");
    state.setProperty ("version", 1, nullptr);
    state.setProperty ("ui", getSessionState(), nullptr);

    if (auto xml = state.createXml())
        copyXmlToBinary (*xml, dest);
}

void OrvaneAudioProcessor::setStateInformation (const void* data, int sizeInBytes)
{
    // Empty blobs and blobs above 64 MiB are ignored before any parsing.
    if (data == nullptr || sizeInBytes < 1 || sizeInBytes > maxStateBytes)
        return;

    juce::String refusal;
    const auto text = OrvaneStateReader::readSessionText (data, static_cast<size_t> (sizeInBytes), refusal);

    // A refused state leaves the session as it is: fresh, when a host is restoring a project.
    if (refusal.isNotEmpty())
        juce::Logger::writeToLog ("state refused: " + refusal);

    // Logging the refusal and applying the text are independent steps. Only a returned text
    // replaces the session and counts as a host revision.
    if (text.has_value())
        setSessionStateFromHost (*text);
}

//==============================================================================
void OrvaneAudioProcessor::startCapture()
{
    writePosition.store (0, std::memory_order_relaxed);
    captureFull.store (false, std::memory_order_relaxed);
    // The take's rate is fixed here, so capturedSeconds and the WAV header use the rate the
    // samples were recorded at.
    captureSampleRate = currentSampleRate;
    // Stored last with release, so the audio thread never sees the flag before the reset.
    recording.store (true, std::memory_order_release);
}

void OrvaneAudioProcessor::stopCapture()
{
    recording.store (false, std::memory_order_release);
}

double OrvaneAudioProcessor::capturedSeconds() const
{
    // If the take's rate is not positive, the current rate is used. For example, 96,000 samples at
    // 48,000 Hz read as 2 s.
    const auto rate = captureSampleRate > 0.0 ? captureSampleRate : currentSampleRate;
    return writePosition.load (std::memory_order_acquire) / rate;
}

juce::var OrvaneAudioProcessor::captureStatus() const
{
    // The object is released into a var, which then owns it.
    auto status = std::make_unique<juce::DynamicObject>();
    status->setProperty ("capturing", recording.load (std::memory_order_acquire));
    status->setProperty ("seconds", capturedSeconds());
    status->setProperty ("full", captureFull.load (std::memory_order_acquire));
    status->setProperty ("maxSeconds", captureSeconds);
    return juce::var (status.release());
}

bool OrvaneAudioProcessor::writeCaptureWav (juce::MemoryBlock& out) const
{
    // This acquire pairs with the release in appendToCapture, so all of these samples are
    // complete. The count is read once, so a take that is still running is written only up to this
    // point.
    const auto numSamples = writePosition.load (std::memory_order_acquire);

    if (numSamples < 1)
        return false;

    out.reset();

    {
        juce::WavAudioFormat wav;
        // The false flag makes the stream write from the start of out instead of appending to what
        // it held.
        auto stream = std::make_unique<juce::MemoryOutputStream> (out, false);
        std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (stream.get(), captureSampleRate,
                                                                             juce::AudioChannelSet::mono(),
                                                                             16, {}, 0));
        if (writer == nullptr)
            return false;

        stream.release(); // the writer owns the stream from here on

        const float* channels[] = { captureBuffer.getReadPointer (0) };

        if (! writer->writeFromFloatArrays (channels, 1, numSamples))
            return false;
    }

    // The writer was destroyed when the block above closed, which finishes the WAV data in out.
    // Only after that is the size checked.
    return out.getSize() > 0;
}

//==============================================================================
juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    // JUCE's plug-in wrappers call this to create each instance and take ownership of it.
    return new OrvaneAudioProcessor();
}
