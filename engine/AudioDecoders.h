#pragma once

#include <juce_audio_formats/juce_audio_formats.h>

#include <atomic>
#include <memory>

namespace orvane
{
/** What the first bytes of a file say it is.

    | leading bytes                                   | container     | reader                          |
    |-------------------------------------------------|---------------|---------------------------------|
    | "RIFF" or "RF64", "WAVE" at 8                   | wav           | JUCE WAV, else FFmpeg (wav)     |
    | "FORM", "AIFF" or "AIFC" at 8                   | aiff          | JUCE AIFF, else FFmpeg (aiff)   |
    | "fLaC"                                          | flac          | JUCE FLAC, else FFmpeg (flac)   |
    | "OggS", first packet "\x01vorbis"               | oggVorbis     | JUCE Ogg Vorbis, else FFmpeg    |
    | "OggS", any other first packet (Opus, ...)      | ogg           | FFmpeg (ogg)                    |
    | MPEG audio frames (layer I-III) *               | mpegAudio     | JUCE MP3, else FFmpeg (mp3)     |
    | ADTS frames (AAC) *                             | adts          | FFmpeg (aac)                    |
    | "ftyp" at 4 (MP4, M4A)                          | mp4           | FFmpeg (mov)                    |
    | ASF header GUID (WMA)                           | asf           | FFmpeg (asf)                    |
    | EBML magic 1A 45 DF A3 (WebM, MKA)              | matroska      | FFmpeg (matroska)               |
    | "ID3" tag                                       | what follows the tag and any zero padding, read  |
    |                                                 | from there (MP3, and FLAC or ADTS with a tag)    |
    | anything else, or fewer than 4 bytes            | unknown       | none                            |

    * A frame header at the start and, where the bytes go on, the next two frames' headers exactly
      where each frame ends, with the same version, layer and rate; a sync word followed by noise is
      not a stream. Free-format MPEG frames, which state no length, are not taken.

    The bytes decide: readers are never offered a file to guess at, because JUCE's MP3 reader claims
    almost anything and FFmpeg's probe can be steered by crafted data. When a JUCE reader refuses a
    file of its type (an A-law WAV, say), FFmpeg gets it, held to the same container. */
enum class AudioContainer
{
    unknown,
    wav,
    aiff,
    flac,
    oggVorbis,
    ogg,
    mpegAudio,
    adts,
    mp4,
    asf,
    matroska,
};

/** The container of the bytes at data, and where its own data starts (after ID3 tags). */
struct DetectedContainer
{
    AudioContainer container = AudioContainer::unknown;
    size_t offset = 0;
};

DetectedContainer detectContainer (const void* data, size_t size);

/** The highest sample rate and channel count a reader may report; corrupt headers claim more. */
constexpr double maxReaderSampleRate = 1'000'000.0;
constexpr int maxReaderChannels = 64;

/** A reader for the audio in bytes, routed by detectContainer(), or null when no reader accepts it.

    The reader reads in place from bytes, which must outlive it. Every reader returned has 1 to
    maxReaderChannels channels, a finite sample rate in (0, maxReaderSampleRate], a length of at
    least zero, and only finite samples. A file cut short reads as its surviving start: lengths
    JUCE takes from headers are cut to what the bytes hold (PCM by their size, FLAC by its last
    frame header, MP3 by its complete frames), and FFmpeg decodes what there is. FFmpeg decodes
    the whole file here; `workCounter`, when given, is counted up as it goes. */
std::unique_ptr<juce::AudioFormatReader> openAudioReader (const juce::MemoryBlock& bytes);
std::unique_ptr<juce::AudioFormatReader> openAudioReader (const void* data, size_t size,
                                                          std::atomic<juce::uint32>* workCounter = nullptr);
} // namespace orvane
