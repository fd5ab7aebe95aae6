#include "AudioDecoders.h"

#include "FFmpegAudioFormat.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace orvane
{
namespace
{
bool startsWith (const uint8_t* data, size_t size, size_t at, const char* magic, size_t length)
{
    return size >= at + length && std::memcmp (data + at, magic, length) == 0;
}

/** The length in bytes of the MPEG audio frame whose header is at b, or 0 when b holds no such
    header. Free-format frames (bit rate index 0) carry no length and are not taken. */
int mpegFrameLength (const uint8_t* b, size_t size)
{
    if (size < 4 || b[0] != 0xff || (b[1] & 0xe0) != 0xe0)
        return 0;

    const int version = (b[1] >> 3) & 3; // 3: MPEG-1, 2: MPEG-2, 0: MPEG-2.5
    const int layer = 4 - ((b[1] >> 1) & 3);
    const int bitrateIndex = b[2] >> 4, rateIndex = (b[2] >> 2) & 3, padding = (b[2] >> 1) & 1;

    if (version == 1 || layer == 4 || bitrateIndex == 0 || bitrateIndex == 15 || rateIndex == 3)
        return 0;

    static const int kbps[5][16] = {
        { 0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448 }, // MPEG-1 layer I
        { 0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384 },    // MPEG-1 layer II
        { 0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320 },     // MPEG-1 layer III
        { 0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256 },    // MPEG-2 layer I
        { 0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160 },         // MPEG-2 layers II, III
    };
    static const int rates[3] = { 44100, 48000, 32000 };

    const bool mpeg1 = version == 3;
    const int row = mpeg1 ? layer - 1 : (layer == 1 ? 3 : 4);
    const int bitrate = kbps[row][bitrateIndex] * 1000;
    const int rate = rates[rateIndex] >> (mpeg1 ? 0 : (version == 2 ? 1 : 2));

    if (layer == 1)
        return (12 * bitrate / rate + padding) * 4;

    return (layer == 3 && ! mpeg1 ? 72 : 144) * bitrate / rate + padding;
}

/** Samples per channel in the MPEG audio frame whose header mpegFrameLength() accepted. */
int mpegFrameSamples (const uint8_t* b)
{
    const int layer = 4 - ((b[1] >> 1) & 3);
    const bool mpeg1 = ((b[1] >> 3) & 3) == 3;
    return layer == 1 ? 384 : (layer == 3 && ! mpeg1 ? 576 : 1152);
}

/** An upper bound on the samples an MPEG audio stream's bytes still hold: every complete frame,
    found as a decoder finds them, stepping over damage byte by byte. */
juce::int64 mpegSamplesPresent (const uint8_t* b, size_t size)
{
    juce::int64 samples = 0;
    size_t at = 0;

    while (at + 4 <= size)
    {
        const auto length = static_cast<size_t> (mpegFrameLength (b + at, size - at));

        if (length == 0)
        {
            ++at;
            continue;
        }

        if (length > size - at)
            break;

        samples += mpegFrameSamples (b + at);
        at += length;
    }

    return samples;
}

/** The length in bytes of the ADTS frame whose header is at b, or 0. Layer bits 00 set ADTS apart
    from MPEG audio, whose layer is never 00. */
int adtsFrameLength (const uint8_t* b, size_t size)
{
    if (size < 7 || b[0] != 0xff || (b[1] & 0xf6) != 0xf0 || ((b[2] >> 2) & 0xf) > 12)
        return 0;

    const int length = ((b[3] & 3) << 11) | (b[4] << 3) | (b[5] >> 5);
    return length >= 7 ? length : 0;
}

/** Whether bytes start with a run of frames that each end where the next begins, as a stream of
    these frames does and noise after a chance sync word does not. Three frames are checked, fewer
    when the bytes end first; the fields that cannot change within a stream must agree. */
bool framesFollowEachOther (const uint8_t* b, size_t size, int (*frameLength) (const uint8_t*, size_t),
                           uint8_t fixedIn1, uint8_t fixedIn2)
{
    size_t position = 0;

    for (int frame = 0; frame < 3; ++frame)
    {
        const auto length = frameLength (b + position, size - position);

        if (length == 0)
            return false;

        if (((b[position + 1] ^ b[1]) & fixedIn1) != 0 || ((b[position + 2] ^ b[2]) & fixedIn2) != 0)
            return false;

        position += static_cast<size_t> (length);

        if (position + 7 > size)
            return true;
    }

    return true;
}

bool isMpegAudioStream (const uint8_t* b, size_t size)
{
    // Version and layer in byte 1 and the rate in byte 2 stay; the bit rate may not.
    return framesFollowEachOther (b, size, mpegFrameLength, 0xfe, 0x0c);
}

bool isAdtsStream (const uint8_t* b, size_t size)
{
    // Version and layer in byte 1, profile and rate in byte 2.
    return framesFollowEachOther (b, size, adtsFrameLength, 0xfe, 0xfc);
}

AudioContainer detectAt (const uint8_t* b, size_t size)
{
    if (size < 4)
        return AudioContainer::unknown;

    if ((startsWith (b, size, 0, "RIFF", 4) || startsWith (b, size, 0, "RF64", 4)) && startsWith (b, size, 8, "WAVE", 4))
        return AudioContainer::wav;

    if (startsWith (b, size, 0, "FORM", 4) && (startsWith (b, size, 8, "AIFF", 4) || startsWith (b, size, 8, "AIFC", 4)))
        return AudioContainer::aiff;

    if (startsWith (b, size, 0, "fLaC", 4))
        return AudioContainer::flac;

    if (startsWith (b, size, 0, "OggS", 4))
    {
        // The first page's segment table ends at 27 + its length; the first packet follows.
        const size_t packet = size > 26 ? 27 + size_t { b[26] } : size;
        return startsWith (b, size, packet, "\x01vorbis", 7) ? AudioContainer::oggVorbis : AudioContainer::ogg;
    }

    if (startsWith (b, size, 4, "ftyp", 4))
        return AudioContainer::mp4;

    static const uint8_t asfHeader[] = { 0x30, 0x26, 0xb2, 0x75, 0x8e, 0x66, 0xcf, 0x11,
                                         0xa6, 0xd9, 0x00, 0xaa, 0x00, 0x62, 0xce, 0x6c };

    if (size >= sizeof (asfHeader) && std::memcmp (b, asfHeader, sizeof (asfHeader)) == 0)
        return AudioContainer::asf;

    if (startsWith (b, size, 0, "\x1a\x45\xdf\xa3", 4))
        return AudioContainer::matroska;

    if (isAdtsStream (b, size))
        return AudioContainer::adts;

    if (isMpegAudioStream (b, size))
        return AudioContainer::mpegAudio;

    return AudioContainer::unknown;
}

const char* ffmpegDemuxerFor (AudioContainer container)
{
    switch (container)
    {
        case AudioContainer::wav: return "wav";
        case AudioContainer::aiff: return "aiff";
        case AudioContainer::flac: return "flac";
        case AudioContainer::oggVorbis:
        case AudioContainer::ogg: return "ogg";
        case AudioContainer::mpegAudio: return "mp3";
        case AudioContainer::adts: return "aac";
        case AudioContainer::mp4: return "mov";
        case AudioContainer::asf: return "asf";
        case AudioContainer::matroska: return "matroska";
        case AudioContainer::unknown: break;
    }

    return nullptr;
}

std::unique_ptr<juce::AudioFormat> juceFormatFor (AudioContainer container)
{
    switch (container)
    {
        case AudioContainer::wav: return std::make_unique<juce::WavAudioFormat>();
        case AudioContainer::aiff: return std::make_unique<juce::AiffAudioFormat>();
        case AudioContainer::flac: return std::make_unique<juce::FlacAudioFormat>();
        case AudioContainer::oggVorbis: return std::make_unique<juce::OggVorbisAudioFormat>();
        case AudioContainer::mpegAudio: return std::make_unique<juce::MP3AudioFormat>();
        default: return nullptr;
    }
}

//==============================================================================
/** CRC-8 of FLAC frame headers: polynomial x^8 + x^2 + x + 1, initial value 0. */
uint8_t flacCrc8 (const uint8_t* data, size_t size)
{
    uint8_t crc = 0;

    for (size_t i = 0; i < size; ++i)
    {
        crc ^= data[i];

        for (int bit = 0; bit < 8; ++bit)
            crc = static_cast<uint8_t> ((crc & 0x80) != 0 ? (crc << 1) ^ 0x07 : crc << 1);
    }

    return crc;
}

struct FlacFrame
{
    juce::int64 firstSample = -1;
    int blockSize = 0;
};

/** The FLAC frame whose header (checked by its CRC) starts at b. fixedBlockSize: the stream's block
    size when it numbers frames rather than samples. */
FlacFrame flacFrameAt (const uint8_t* b, size_t size, int fixedBlockSize)
{
    if (size < 6 || b[0] != 0xff || (b[1] & 0xfe) != 0xf8)
        return {};

    const int blockCode = b[2] >> 4, rateCode = b[2] & 0xf;
    const int channelCode = b[3] >> 4, depthCode = (b[3] >> 1) & 7;

    if (blockCode == 0 || rateCode == 15 || channelCode > 10 || depthCode == 3 || (b[3] & 1) != 0)
        return {};

    // The frame or sample number, coded like UTF-8 in one to seven bytes.
    size_t at = 4;
    int extra = 0;
    uint64_t number = b[at];

    if ((number & 0x80) != 0)
    {
        while (extra < 7 && (b[at] & (0x40 >> extra)) != 0)
            ++extra;

        if (extra == 0 || extra > 6)
            return {};

        number &= 0x3fu >> extra;
    }

    if (at + 1 + static_cast<size_t> (extra) > size)
        return {};

    for (int i = 1; i <= extra; ++i)
    {
        if ((b[at + static_cast<size_t> (i)] & 0xc0) != 0x80)
            return {};

        number = (number << 6) | (b[at + static_cast<size_t> (i)] & 0x3fu);
    }

    at += 1 + static_cast<size_t> (extra);
    const size_t blockBytes = blockCode == 6 ? 1 : blockCode == 7 ? 2 : 0;
    const size_t rateBytes = rateCode == 12 ? 1 : (rateCode == 13 || rateCode == 14) ? 2 : 0;

    if (at + blockBytes + rateBytes + 1 > size)
        return {};

    int blockSize = 0;

    if (blockCode == 1)
        blockSize = 192;
    else if (blockCode <= 5)
        blockSize = 576 << (blockCode - 2);
    else if (blockCode == 6)
        blockSize = b[at] + 1;
    else if (blockCode == 7)
        blockSize = ((b[at] << 8) | b[at + 1]) + 1;
    else
        blockSize = 256 << (blockCode - 8);

    at += blockBytes + rateBytes;

    if (flacCrc8 (b, at) != b[at])
        return {};

    const bool numbersFrames = (b[1] & 1) == 0;
    FlacFrame frame;
    frame.blockSize = blockSize;
    frame.firstSample = numbersFrames ? static_cast<juce::int64> (number) * fixedBlockSize : static_cast<juce::int64> (number);
    return frame;
}

/** How many samples of a FLAC file its bytes still hold, at most claimed (the header's count). The
    last frame header in the bytes tells where the audio stops; when the stream goes on past that
    frame, the file was cut and the frame itself may be incomplete, so it does not count. */
juce::int64 flacSamplesPresent (const uint8_t* b, size_t size, juce::int64 claimed)
{
    // "fLaC", then the STREAMINFO block, whose first field is the minimum block size.
    if (size < 42 || claimed <= 0)
        return claimed;

    const int fixedBlockSize = (b[8] << 8) | b[9];

    for (size_t at = size - 2; at >= 42; --at)
    {
        if (b[at] != 0xff || (b[at + 1] & 0xfe) != 0xf8)
            continue;

        const auto frame = flacFrameAt (b + at, size - at, fixedBlockSize);

        if (frame.firstSample < 0 || frame.firstSample > claimed)
            continue;

        return frame.firstSample + frame.blockSize >= claimed ? claimed : frame.firstSample;
    }

    return 0;
}

//==============================================================================
/** Hands on another reader's floats with NaN and infinity made silence: decoders of damaged
    streams (JUCE's MP3 decoder, for one) and float files with damaged bytes produce them, and a
    single one would poison every sum over the signal. Reads past lengthInSamples give silence. */
class FiniteFloatReader final : public juce::AudioFormatReader
{
public:
    explicit FiniteFloatReader (std::unique_ptr<juce::AudioFormatReader> toWrap)
        : juce::AudioFormatReader (nullptr, toWrap->getFormatName()), source (std::move (toWrap))
    {
        sampleRate = source->sampleRate;
        bitsPerSample = source->bitsPerSample;
        lengthInSamples = source->lengthInSamples;
        numChannels = source->numChannels;
        usesFloatingPointData = true;
        metadataValues = source->metadataValues;
    }

    bool readSamples (int* const* destChannels, int numDestChannels, int startOffsetInDestBuffer,
                      juce::int64 startSampleInFile, int numSamples) override
    {
        const auto available = static_cast<int> (juce::jlimit<juce::int64> (0, numSamples, lengthInSamples - startSampleInFile));
        bool ok = true;

        if (available > 0)
            ok = source->readSamples (destChannels, numDestChannels, startOffsetInDestBuffer, startSampleInFile, available);

        for (int c = 0; c < numDestChannels; ++c)
        {
            if (destChannels[c] == nullptr)
                continue;

            auto* samples = reinterpret_cast<float*> (destChannels[c]) + startOffsetInDestBuffer;

            for (int i = 0; i < available; ++i)
                if (! std::isfinite (samples[i]))
                    samples[i] = 0.0f;

            std::fill (samples + available, samples + numSamples, 0.0f);
        }

        return ok;
    }

    juce::AudioChannelSet getChannelLayout() override { return source->getChannelLayout(); }

private:
    std::unique_ptr<juce::AudioFormatReader> source;
};

bool isPlausible (const juce::AudioFormatReader& reader)
{
    return reader.numChannels >= 1 && reader.numChannels <= static_cast<unsigned int> (maxReaderChannels)
           && std::isfinite (reader.sampleRate) && reader.sampleRate > 0.0 && reader.sampleRate <= maxReaderSampleRate
           && reader.lengthInSamples >= 0;
}

std::unique_ptr<juce::AudioFormatReader> readWith (juce::AudioFormat& format, const uint8_t* data, size_t size)
{
    auto stream = std::make_unique<juce::MemoryInputStream> (data, size, false);
    std::unique_ptr<juce::AudioFormatReader> reader (format.createReaderFor (stream.get(), false));

    if (reader == nullptr)
        return nullptr;

    stream.release(); // owned by the reader

    if (! isPlausible (*reader))
        return nullptr;

    const auto name = reader->getFormatName();
    const bool pcm = name == "WAV file" || name == "AIFF file";

    // JUCE's PCM readers copy whole frames through a 5,760-byte buffer: a frame wider than that
    // (a header claiming thousands of bits per sample) makes them loop for ever. Other widths
    // they mis-read; FFmpeg gets those files.
    if (pcm && reader->bitsPerSample != 8 && reader->bitsPerSample != 16 && reader->bitsPerSample != 24
        && reader->bitsPerSample != 32)
        return nullptr;

    // JUCE takes a file's length from its header; a file cut short claims frames it no longer has,
    // which would read as silence. A PCM file holds no more frames than its bytes can carry.
    if (pcm)
    {
        const auto bitsPerFrame = static_cast<juce::int64> (reader->bitsPerSample) * reader->numChannels;
        reader->lengthInSamples = std::min (reader->lengthInSamples, static_cast<juce::int64> (size) * 8 / bitsPerFrame);
    }
    else if (name == "FLAC file")
    {
        reader->lengthInSamples = flacSamplesPresent (data, size, reader->lengthInSamples);
    }
    else if (name == "MP3 file")
    {
        // A VBR header states the length of the whole file, however much of it is left.
        reader->lengthInSamples = std::min (reader->lengthInSamples, mpegSamplesPresent (data, size));
    }

    if (reader->usesFloatingPointData && name != "FFmpeg") // FFmpeg's reader cleans its own samples
        return std::make_unique<FiniteFloatReader> (std::move (reader));

    return reader;
}
} // namespace

DetectedContainer detectContainer (const void* data, size_t size)
{
    const auto* bytes = static_cast<const uint8_t*> (data);

    if (bytes == nullptr)
        return {};

    size_t offset = 0;

    // ID3v2 tags: "ID3", version, flags, then a 28-bit size in four 7-bit bytes.
    for (int tags = 0; tags < 16 && startsWith (bytes, size, offset, "ID3", 3) && size - offset >= 10; ++tags)
    {
        const uint8_t* tag = bytes + offset;

        if (((tag[6] | tag[7] | tag[8] | tag[9]) & 0x80) != 0)
            return {};

        const size_t body = (size_t { tag[6] } << 21) | (size_t { tag[7] } << 14) | (size_t { tag[8] } << 7) | tag[9];
        const size_t length = 10 + body + ((tag[5] & 0x10) != 0 ? 10 : 0);

        if (length > size - offset)
            return {};

        offset += length;
    }

    if (offset == 0)
        return { detectAt (bytes, size), 0 };

    for (size_t padding = 0; offset < size && bytes[offset] == 0 && padding < 65536; ++padding)
        ++offset;

    // Only a stream that can carry an ID3 tag is believed after one.
    const auto container = detectAt (bytes + offset, size - offset);

    if (container == AudioContainer::mpegAudio || container == AudioContainer::flac || container == AudioContainer::adts)
        return { container, offset };

    return {};
}

std::unique_ptr<juce::AudioFormatReader> openAudioReader (const void* data, size_t size, std::atomic<juce::uint32>* workCounter)
{
    const auto detected = detectContainer (data, size);
    const char* demuxer = ffmpegDemuxerFor (detected.container);

    if (demuxer == nullptr)
        return nullptr;

    const auto* start = static_cast<const uint8_t*> (data) + detected.offset;
    const size_t length = size - detected.offset;
    std::unique_ptr<juce::AudioFormatReader> fromJuce;

    if (auto format = juceFormatFor (detected.container))
    {
        fromJuce = readWith (*format, start, length);

        // A zero length may only mean the header did not say (FLAC written as a stream, say).
        if (fromJuce != nullptr && fromJuce->lengthInSamples > 0)
            return fromJuce;
    }

    OrvaneFFmpegAudioFormat ffmpeg (juce::StringArray { demuxer }, OrvaneFFmpegAudioFormat::defaultMaxFrames, workCounter);

    if (auto fromFFmpeg = readWith (ffmpeg, start, length))
        return fromFFmpeg;

    return fromJuce;
}

std::unique_ptr<juce::AudioFormatReader> openAudioReader (const juce::MemoryBlock& bytes)
{
    return openAudioReader (bytes.getData(), bytes.getSize());
}
} // namespace orvane
