#pragma once

#include <juce_audio_formats/juce_audio_formats.h>

#include <atomic>

namespace orvane
{
/** A reader holding decoded audio that a caller reading front to back once can let go of as it
    goes, so the decoded file and what is made of it are not both held whole. */
class ReleasableAudioReader
{
public:
    virtual ~ReleasableAudioReader() = default;

    /** Frees what lies wholly before `frame`; reading it afterwards fails (and reads silence). */
    virtual void releaseBefore (juce::int64 frame) = 0;
};

/** Reads the compressed audio JUCE has no reader for (AAC and ALAC in MP4, Opus, WMA, Matroska,
    ADTS) through FFmpeg, from the bytes of any juce::InputStream. Read-only: it makes no writers.

    Files arrive from anywhere, so FFmpeg is kept on a short leash:
    - its I/O is a custom context over the stream alone: no file names, no protocols, and every
      attempt by a demuxer to open another resource (playlists, references, sequences) is refused;
    - only the demuxers of allowedDemuxers() and the decoders of the audio codecs in the .cpp's list
      are used, the demuxer must win the probe with a score of at least minimumProbeScore, and
      decoding runs on the calling thread alone;
    - the whole stream is decoded while the reader is made, into 32-bit float at the stream's own
      rate and channel count, so lengthInSamples is the decoded length rather than a header's
      estimate; FFmpeg's state is freed before the reader is returned.

    Decoding stops after maxFrames sample frames, or sooner when the decoded audio would pass
    maxDecodedSamples floats over all channels, which bounds the memory a small, highly
    compressible file can claim. Readers are ReleasableAudioReaders. They have format name "FFmpeg" and put the demuxer and decoder
    they used into metadataValues under "demuxer" and "codec". */
class OrvaneFFmpegAudioFormat : public juce::AudioFormat
{
public:
    /** More than the engine ever reads of one file. */
    static constexpr juce::int64 defaultMaxFrames = 40'000'000;
    static constexpr juce::int64 maxDecodedSamples = juce::int64 { 1 } << 28;
    static constexpr int maxChannels = 64;
    static constexpr int minimumProbeScore = 25;

    /** demuxers: short demuxer names ("mov", "ogg", ...) this instance may use, a subset of
        allowedDemuxers(); empty allows all of them. packetCounter, when given, is counted up for
        every packet read, so that a long decode can be seen to be at work from another thread. */
    explicit OrvaneFFmpegAudioFormat (const juce::StringArray& demuxers = {},
                                      juce::int64 maxFrames = defaultMaxFrames,
                                      std::atomic<juce::uint32>* packetCounter = nullptr);

    /** The short names of the demuxers any instance may use. */
    static juce::StringArray allowedDemuxers();

    juce::Array<int> getPossibleSampleRates() override { return {}; }
    juce::Array<int> getPossibleBitDepths() override { return {}; }
    bool canDoStereo() override { return true; }
    bool canDoMono() override { return true; }
    bool isCompressed() override { return true; }

    /** Null when the stream is not whitelisted audio FFmpeg can decode at least one frame of. */
    juce::AudioFormatReader* createReaderFor (juce::InputStream* sourceStream,
                                              bool deleteStreamIfOpeningFails) override;

    using juce::AudioFormat::createWriterFor;
    juce::AudioFormatWriter* createWriterFor (juce::OutputStream*, double, unsigned int, int,
                                              const juce::StringPairArray&, int) override
    {
        return nullptr;
    }

private:
    juce::StringArray demuxers;
    juce::int64 maxFrames;
    std::atomic<juce::uint32>* packetsRead;
};
} // namespace orvane
