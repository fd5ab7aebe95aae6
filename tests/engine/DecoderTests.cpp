/*
 * Builds audio files in memory in many formats and decodes them through orvane::openAudioReader
 * and OrvaneFFmpegAudioFormat. The files come from JUCE's writers, from hand-written RF64 and AIFF
 * bytes, and from an FFmpeg encode-and-mux path that writes into a seekable memory target. A
 * parameterized suite runs four checks on every FormatCase, and one cached fixture per case name
 * serves all four: full decodes against the source, truncated copies, bare prefixes and seeded
 * corrupt copies. Lossless cases are compared sample by sample, lossy ones by correlation at the
 * lag where channel 0's sweep lines up best. Further tests cover detectContainer's reading of
 * leading bytes, refusal of non-audio and playlist input, and the FFmpeg reader's lists, frame
 * limit, packet counter and edge reads.
 */
#include "AudioDecoders.h"
#include "FFmpegAudioFormat.h"

#include <gtest/gtest.h>

extern "C"
{
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/mem.h>
}

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace
{
using orvane::AudioContainer;

constexpr double twoPi = 6.283185307179586;

//==============================================================================
// The source signal. Channel 0 is a sweep, so it lines up with its decoded self at one lag only;
// the other channels are tones of their own, far from each other, so a swapped channel shows.
juce::AudioBuffer<float> makeSignal (int channels, int rate, double seconds)
{
    // The length is rounded to the nearest frame, so 2 s at 44100 Hz gives 88200.
    const int n = static_cast<int> (std::lround (rate * seconds));
    juce::AudioBuffer<float> signal (channels, n);

    for (int i = 0; i < n; ++i)
    {
        const double t = static_cast<double> (i) / rate;
        // The sweep's top frequency is capped at 3000 Hz and at 0.4 of the rate, below Nyquist.
        // Every rate used here is at least 8000 Hz, where 0.4 gives 3200, so the cap is always
        // 3000.
        const double top = std::min (3000.0, 0.4 * rate);
        // The phase is the integral of a frequency rising linearly from 150 Hz at t = 0 to the top
        // at t = seconds, so each lag sees a different frequency.
        const double sweepPhase = twoPi * (150.0 * t + (top - 150.0) * t * t / (2.0 * seconds));
        signal.setSample (0, i, static_cast<float> (0.5 * std::sin (sweepPhase)));

        for (int c = 1; c < channels; ++c)
        {
            // Channel c gets 220 × 1.5^(c-1) Hz: 220, 330, 495, 742.5 and 1113.75 Hz for channels
            // 1 to 5.
            const double f = 220.0 * std::pow (1.5, c - 1);
            // The amplitude swells between 0.6 and 1.0 at 0.7 Hz, with a phase of its own per
            // channel, so the peak is 0.45.
            const double swell = 0.6 + 0.4 * std::sin (twoPi * 0.7 * t + c);
            signal.setSample (c, i, static_cast<float> (0.45 * swell * std::sin (twoPi * f * t)));
        }
    }

    return signal;
}

//==============================================================================
// Fixtures through JUCE's writers.
juce::MemoryBlock writeWithJuce (juce::AudioFormat& format, const juce::AudioBuffer<float>& signal, int rate,
                                 int bits, int quality = 0)
{
    juce::MemoryBlock block;
    // The stream writes into block without owning it. On success the writer takes the stream, so
    // it is deleted here only when no writer is made.
    auto* out = new juce::MemoryOutputStream (block, false);
    std::unique_ptr<juce::AudioFormatWriter> writer (format.createWriterFor (out, rate, static_cast<unsigned int> (signal.getNumChannels()),
                                                                              bits, {}, quality));

    if (writer == nullptr)
    {
        delete out;
        ADD_FAILURE() << "no " << format.getFormatName() << " writer";
        return {};
    }

    writer->writeFromAudioSampleBuffer (signal, 0, signal.getNumSamples());
    writer.reset(); // finishes the header and the stream
    return block;
}

int16_t toInt16 (float x)
{
    // Samples are clamped to ±1 and scaled by 32767, so 1.0 gives 32767 and -1.0 gives -32767.
    return static_cast<int16_t> (std::lround (juce::jlimit (-1.0f, 1.0f, x) * 32767.0f));
}

/** A 16-bit RF64 file, the 64-bit WAV variant JUCE writes only past 4 GB. */
juce::MemoryBlock writeRf64 (const juce::AudioBuffer<float>& signal, int rate)
{
    const int channels = signal.getNumChannels(), n = signal.getNumSamples();
    // The byte count of interleaved 16-bit data, computed in 64 bits.
    const auto dataBytes = static_cast<juce::int64> (n) * channels * 2;
    juce::MemoryOutputStream out;
    out.write ("RF64", 4);
    // The 32-bit RIFF size is -1, so a reader has to take the sizes from the ds64 chunk.
    out.writeInt (-1);
    out.write ("WAVE", 4);
    out.write ("ds64", 4);
    // The ds64 body is 28 bytes: three 64-bit values (RIFF size, data size, sample count) and a
    // 32-bit table count of zero.
    out.writeInt (28);
    // The RIFF size counts "WAVE" (4), the ds64 chunk (8 + 28 = 36), the fmt chunk (8 + 16 = 24)
    // and the data chunk header (8), then the samples.
    out.writeInt64 (4 + 36 + 24 + 8 + dataBytes);
    out.writeInt64 (dataBytes);
    out.writeInt64 (n);
    out.writeInt (0);
    out.write ("fmt ", 4);
    // A 16-byte PCM fmt body: format tag 1, channels, rate, byte rate, block align and bits per
    // sample.
    out.writeInt (16);
    out.writeShort (1);
    out.writeShort (static_cast<short> (channels));
    out.writeInt (rate);
    out.writeInt (rate * channels * 2);
    out.writeShort (static_cast<short> (channels * 2));
    out.writeShort (16);
    out.write ("data", 4);
    // The data chunk's size is -1 as well; its real size is the ds64 value.
    out.writeInt (-1);

    // Frames are written interleaved, one sample per channel within each frame.
    for (int i = 0; i < n; ++i)
        for (int c = 0; c < channels; ++c)
            out.writeShort (toInt16 (signal.getSample (c, i)));

    return out.getMemoryBlock();
}

/** An ID3v2.4 tag with a title and padding, as taggers put in front of MP3, FLAC and AAC files. */
juce::MemoryBlock withId3Tag (const juce::MemoryBlock& file)
{
    juce::MemoryOutputStream body;
    // One title frame: a 4-byte id, a big-endian size of 6, two flag bytes, then a 5-byte text
    // field and a trailing zero, which together make up the 6.
    body.write ("TIT2", 4);
    body.writeIntBigEndian (6);
    body.writeShort (0);
    body.write ("\x03Sine", 5);
    body.writeByte (0);
    // 300 zero bytes of padding follow the frame, so a reader has to skip a tag body that is
    // mostly empty.
    body.writeRepeatedByte (0, 300);

    // The body is 10 + 6 + 300 = 316 bytes.
    const auto size = static_cast<int> (body.getDataSize());
    juce::MemoryOutputStream out;
    out.write ("ID3\x04\x00\x00", 6);

    // The size goes out as four 7-bit groups, high first, with top bits clear, so 316 becomes 0,
    // 0, 2, 60.
    for (int shift = 21; shift >= 0; shift -= 7)
        out.writeByte (static_cast<char> ((size >> shift) & 0x7f));

    // The tag is placed in front of the unchanged file.
    out << body.getMemoryBlock() << file;
    return out.getMemoryBlock();
}

//==============================================================================
// Fixtures through libavformat and libavcodec, written to memory. The samples are converted here
// by hand so that the decoder's own conversion is not also the fixture's.
struct MemoryTarget
{
    // The bytes written so far; position is where the next write lands, and after a seek it can
    // sit before the end.
    std::vector<uint8_t> bytes;
    int64_t position = 0;
};

int writeToTarget (void* opaque, uint8_t* buffer, int size)
{
    auto& target = *static_cast<MemoryTarget*> (opaque);
    // A write after a backward seek overwrites in place. A write past the end grows the vector,
    // and any gap left by seeking beyond the end is zero-filled.
    const auto end = static_cast<size_t> (target.position) + static_cast<size_t> (size);

    if (end > target.bytes.size())
        target.bytes.resize (end);

    std::memcpy (target.bytes.data() + target.position, buffer, static_cast<size_t> (size));
    target.position += size;
    return size;
}

int64_t seekInTarget (void* opaque, int64_t offset, int whence)
{
    auto& target = *static_cast<MemoryTarget*> (opaque);

    // AVSEEK_FORCE is masked off, AVSEEK_SIZE reports the size without moving, and any other
    // whence fails with -1.
    switch (whence & ~AVSEEK_FORCE)
    {
        case AVSEEK_SIZE: return static_cast<int64_t> (target.bytes.size());
        case SEEK_SET: target.position = offset; break;
        case SEEK_CUR: target.position += offset; break;
        case SEEK_END: target.position = static_cast<int64_t> (target.bytes.size()) + offset; break;
        default: return -1;
    }

    return target.position;
}

// Fills a frame in the encoder's sample format from signal frames [start, start + count). Slots
// past count are zero, so a last frame padded to full size ends in silence.
void fillFrame (AVFrame& frame, const juce::AudioBuffer<float>& signal, int start, int count)
{
    const int channels = signal.getNumChannels();
    const auto format = static_cast<AVSampleFormat> (frame.format);
    const bool planar = av_sample_fmt_is_planar (format) != 0;

    for (int i = 0; i < frame.nb_samples; ++i)
        for (int c = 0; c < channels; ++c)
        {
            const float x = i < count ? signal.getSample (c, start + i) : 0.0f;
            // Planar formats have one plane per channel indexed by i; packed formats have one
            // interleaved plane indexed by i × channels + c.
            const int plane = planar ? c : 0;
            const int index = planar ? i : i * channels + c;

            // av_get_packed_sample_fmt maps each planar format to its packed twin, so one switch
            // serves both layouts.
            switch (av_get_packed_sample_fmt (format))
            {
                case AV_SAMPLE_FMT_FLT: reinterpret_cast<float*> (frame.data[plane])[index] = x; break;
                case AV_SAMPLE_FMT_S16: reinterpret_cast<int16_t*> (frame.data[plane])[index] = toInt16 (x); break;
                case AV_SAMPLE_FMT_S32:
                    reinterpret_cast<int32_t*> (frame.data[plane])[index] = static_cast<int32_t> (std::lround (juce::jlimit (-1.0f, 1.0f, x) * 2147483392.0));
                    break;
                // Any other sample format fails the case rather than leaving the frame unfilled.
                default: FAIL() << "fixture encoder cannot fill " << av_get_sample_fmt_name (format);
            }
        }
}

// What to encode with: the muxer and encoder short names as FFmpeg knows them, a bit rate for the
// codec context, and muxer options handed to avformat_write_header.
struct FFmpegEncoding
{
    const char* muxer;
    const char* encoder;
    juce::int64 bitRate = 0;
    const char* muxerOptions = ""; // "key=value:key=value"
};

// Encodes the signal with the named encoder into the named muxer, entirely in memory. It returns
// the file's bytes, or an empty block after ADD_FAILURE.
juce::MemoryBlock encodeWithFFmpeg (const FFmpegEncoding& encoding, const juce::AudioBuffer<float>& signal, int rate)
{
    MemoryTarget target;
    AVFormatContext* output = nullptr;
    AVCodecContext* codec = nullptr;
    AVIOContext* io = nullptr;
    AVFrame* frame = av_frame_alloc();
    AVPacket* packet = av_packet_alloc();
    AVDictionary* options = nullptr;
    bool ok = false;

    // One guard frees everything on every return path, including the early ones before the codec
    // or muxer exists.
    const juce::ScopeGuard cleanUp { [&]
    {
        av_dict_free (&options);
        av_packet_free (&packet);
        av_frame_free (&frame);
        avcodec_free_context (&codec);
        avformat_free_context (output);

        // avio_context_free frees the context but not its buffer, so the buffer, which libavformat
        // may have replaced, is freed through io first.
        if (io != nullptr)
            av_freep (&io->buffer);

        avio_context_free (&io);
    } };

    const AVCodec* encoder = avcodec_find_encoder_by_name (encoding.encoder);

    // avformat_alloc_output_context2 picks the muxer by short name; a missing encoder or muxer
    // ends the case here.
    if (encoder == nullptr || avformat_alloc_output_context2 (&output, nullptr, encoding.muxer, nullptr) < 0)
    {
        ADD_FAILURE() << "no " << encoding.encoder << " encoder or " << encoding.muxer << " muxer";
        return {};
    }

    codec = avcodec_alloc_context3 (encoder);
    codec->sample_rate = rate;
    av_channel_layout_default (&codec->ch_layout, signal.getNumChannels());
    // The encoder's first listed sample format is used; fillFrame handles float, 16-bit and 32-bit
    // integer in either layout.
    codec->sample_fmt = encoder->sample_fmts[0];
    codec->bit_rate = encoding.bitRate;
    // A time base of one sample makes pts a plain frame count.
    codec->time_base = { 1, rate };

    // Containers that keep codec setup in their header need it from the encoder as extradata.
    if ((output->oformat->flags & AVFMT_GLOBALHEADER) != 0)
        codec->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;

    AVStream* stream = avformat_new_stream (output, nullptr);
    // A 64 KiB buffer with the write flag set and no read callback. The seek callback lets a muxer
    // go back and rewrite earlier bytes.
    io = avio_alloc_context (static_cast<unsigned char*> (av_malloc (1 << 16)), 1 << 16, 1, &target, nullptr, writeToTarget, seekInTarget);
    output->pb = io;
    // Parses "key=value:key=value"; entries the muxer uses are consumed and the guard frees the
    // rest.
    av_dict_parse_string (&options, encoding.muxerOptions, "=", ":", 0);

    if (avcodec_open2 (codec, encoder, nullptr) < 0 || avcodec_parameters_from_context (stream->codecpar, codec) < 0)
    {
        ADD_FAILURE() << "cannot open " << encoding.encoder;
        return {};
    }

    // The stream's time base is set before the header is written. The muxer may change it while
    // writing, which is why packets are rescaled below.
    stream->time_base = codec->time_base;

    if (avformat_write_header (output, &options) < 0)
    {
        ADD_FAILURE() << "cannot start " << encoding.muxer;
        return {};
    }

    // Sends a frame, or null to start flushing, then drains every packet the encoder has ready
    // into the muxer, stamped with the stream's index and time base.
    auto sendAndWrite = [&] (AVFrame* toSend)
    {
        if (avcodec_send_frame (codec, toSend) < 0)
            return false;

        while (avcodec_receive_packet (codec, packet) >= 0)
        {
            av_packet_rescale_ts (packet, codec->time_base, stream->time_base);
            packet->stream_index = stream->index;

            if (av_interleaved_write_frame (output, packet) < 0)
                return false;
        }

        return true;
    };

    // Encoders that report no frame size get 1024-sample frames.
    const int frameSize = codec->frame_size > 0 ? codec->frame_size : 1024;
    // Without either capability the encoder needs full frames, so the last frame goes out at full
    // size and is padded with zeros.
    const bool shortLastFrame = (encoder->capabilities & (AV_CODEC_CAP_SMALL_LAST_FRAME | AV_CODEC_CAP_VARIABLE_FRAME_SIZE)) != 0;
    frame->format = codec->sample_fmt;
    frame->sample_rate = rate;
    frame->nb_samples = frameSize;
    av_channel_layout_copy (&frame->ch_layout, &codec->ch_layout);
    ok = av_frame_get_buffer (frame, 0) >= 0;

    for (int start = 0; ok && start < signal.getNumSamples(); start += frameSize)
    {
        const int count = std::min (frameSize, signal.getNumSamples() - start);
        // The encoder may still hold the previous buffer, so the frame is made writable before it
        // is refilled.
        ok = av_frame_make_writable (frame) >= 0;
        // Worked example: 88200 frames in blocks of 1024 leave a last block of 136. That block is
        // sent as 136 only when short last frames are allowed, and as 1024 otherwise.
        frame->nb_samples = count < frameSize && ! shortLastFrame ? frameSize : count;
        fillFrame (*frame, signal, start, count);
        // pts counts samples, because the codec's time base is 1/rate.
        frame->pts = start;
        ok = ok && sendAndWrite (frame);
    }

    // Sending null drains the samples the encoder still holds; the trailer then finishes the
    // container.
    ok = ok && sendAndWrite (nullptr) && av_write_trailer (output) >= 0;
    // Pushes the last buffered bytes into the target before they are copied out.
    avio_flush (io);

    if (! ok)
    {
        ADD_FAILURE() << "encoding " << encoding.encoder << " in " << encoding.muxer << " failed";
        return {};
    }

    return juce::MemoryBlock (target.bytes.data(), target.bytes.size());
}

//==============================================================================
std::unique_ptr<juce::AudioFormatReader> openBytes (const juce::MemoryBlock& bytes)
{
    return orvane::openAudioReader (bytes);
}

juce::AudioBuffer<float> readAll (juce::AudioFormatReader& reader)
{
    // The buffer is sized from the reader's stated length and filled from sample 0 in one read.
    juce::AudioBuffer<float> audio (static_cast<int> (reader.numChannels), static_cast<int> (reader.lengthInSamples));
    reader.read (&audio, 0, audio.getNumSamples(), 0, true, true);
    return audio;
}

/** Normalised correlation of decoded[i + lag] with source[i] over source frames [from, to). */
double correlation (const juce::AudioBuffer<float>& decoded, int decodedChannel, const juce::AudioBuffer<float>& source,
                    int sourceChannel, int lag, int from, int to)
{
    // Worked example: with lag -100 and from 0, from becomes 100 so a[i + lag] starts at 0. to
    // drops so that i + lag stays below the decoded length.
    from = std::max (from, -lag);
    to = std::min (to, decoded.getNumSamples() - lag);
    double ab = 0, aa = 0, bb = 0;
    const float* a = decoded.getReadPointer (decodedChannel);
    const float* b = source.getReadPointer (sourceChannel);

    for (int i = from; i < to; ++i)
    {
        ab += static_cast<double> (a[i + lag]) * b[i];
        aa += static_cast<double> (a[i + lag]) * a[i + lag];
        bb += static_cast<double> (b[i]) * b[i];
    }

    // Returns 0 when either side is silent, so a silent decode never divides by zero.
    return aa > 0 && bb > 0 ? ab / std::sqrt (aa * bb) : 0.0;
}

/** The lag at which channel 0 of decoded best matches the source's sweep, searched on a window
    in the source's second quarter. */
int bestLag (const juce::AudioBuffer<float>& decoded, const juce::AudioBuffer<float>& source, int maxLag, int window)
{
    // The search window starts at the second quarter of the source.
    const int from = source.getNumSamples() / 4;
    int best = 0;
    // -2 is below any correlation in [-1, 1], so the first lag always replaces it; on a tie the
    // earlier lag stays.
    double bestValue = -2.0;

    for (int lag = -maxLag; lag <= maxLag; ++lag)
    {
        const double value = correlation (decoded, 0, source, 0, lag, from, from + window);

        if (value > bestValue)
        {
            bestValue = value;
            best = lag;
        }
    }

    return best;
}

//==============================================================================
struct FormatCase
{
    std::string name;
    int channels;
    int rate;
    std::function<juce::MemoryBlock (const juce::AudioBuffer<float>&, int)> make;
    juce::String formatName;  // of the reader that must open it
    juce::String demuxer;     // FFmpeg readers: demuxer and decoder
    juce::String codec;
    double tolerance;         // lossless: largest sample error; lossy: 0
    int shorter, longer;      // how far the decoded length may fall short of or pass the source's
    bool cutStartReadable;    // whether a file cut short still reads its start
};

constexpr double seconds = 2.0;
// About two steps of 16-bit audio, as 1/16384 = 2/32768.
constexpr double sixteenBit = 1.0 / 16384.0;

// Each call builds a fresh format object from the factory and owns it for the length of the write.
auto juceWriter (std::function<juce::AudioFormat*()> format, int bits, int quality = 0)
{
    return [format, bits, quality] (const juce::AudioBuffer<float>& s, int rate)
    {
        std::unique_ptr<juce::AudioFormat> f (format());
        return writeWithJuce (*f, s, rate, bits, quality);
    };
}

auto ffmpegWriter (FFmpegEncoding encoding)
{
    return [encoding] (const juce::AudioBuffer<float>& s, int rate) { return encodeWithFFmpeg (encoding, s, rate); };
}

const std::vector<FormatCase>& formatCases()
{
    // Built once on first call. The moov_size option makes the ipod muxer reserve room for its
    // index at the file's start, so a cut copy still opens; m4a_aac_moov_last leaves it out and is
    // expected to refuse a cut copy. Lossy cases let the decoded length run over by a frame or two
    // of encoder padding, such as 2 × 1152 for MP3, and WMA may fall short or run over by 2048.
    static const std::vector<FormatCase> cases {
        { "wav16", 2, 44100, juceWriter ([] { return new juce::WavAudioFormat(); }, 16), "WAV file", {}, {}, sixteenBit, 0, 0, true },
        { "wav24_6ch", 6, 48000, juceWriter ([] { return new juce::WavAudioFormat(); }, 24), "WAV file", {}, {}, 1.0e-6, 0, 0, true },
        { "wav_float_mono", 1, 8000, juceWriter ([] { return new juce::WavAudioFormat(); }, 32), "WAV file", {}, {}, 1.0e-7, 0, 0, true },
        { "rf64", 2, 44100, writeRf64, "WAV file", {}, {}, sixteenBit, 0, 0, true },
        { "aiff16", 2, 44100, juceWriter ([] { return new juce::AiffAudioFormat(); }, 16), "AIFF file", {}, {}, sixteenBit, 0, 0, true },
        { "flac16", 2, 44100, juceWriter ([] { return new juce::FlacAudioFormat(); }, 16, 5), "FLAC file", {}, {}, sixteenBit, 0, 0, true },
        { "flac24_6ch", 6, 96000, juceWriter ([] { return new juce::FlacAudioFormat(); }, 24, 5), "FLAC file", {}, {}, 1.0e-6, 0, 0, true },
        { "flac_id3", 2, 44100,
          [] (const juce::AudioBuffer<float>& s, int rate)
          {
              // Encodes the same FLAC file as flac16, then puts the ID3 tag in front, so the
              // reader must skip the tag to find the stream.
              juce::FlacAudioFormat flac;
              return withId3Tag (writeWithJuce (flac, s, rate, 16, 5));
          },
          "FLAC file", {}, {}, sixteenBit, 0, 0, true },
        { "ogg_vorbis", 2, 44100, juceWriter ([] { return new juce::OggVorbisAudioFormat(); }, 16, 4), "Ogg-Vorbis file", {}, {}, 0, 0, 0, true },
        { "mp3", 2, 44100, ffmpegWriter ({ "mp3", "libmp3lame", 192000 }), "MP3 file", {}, {}, 0, 0, 2 * 1152, true },
        { "mp3_bare", 1, 32000, ffmpegWriter ({ "mp3", "libmp3lame", 96000, "id3v2_version=0:write_xing=0" }), "MP3 file", {}, {}, 0, 0, 2 * 1152, true },
        { "m4a_aac", 2, 44100, ffmpegWriter ({ "ipod", "aac", 160000, "moov_size=16384" }), "FFmpeg", "mov", "aac", 0, 0, 1024, true },
        { "m4a_aac_moov_last", 2, 44100, ffmpegWriter ({ "ipod", "aac", 160000 }), "FFmpeg", "mov", "aac", 0, 0, 1024, false },
        { "m4a_alac", 2, 44100, ffmpegWriter ({ "ipod", "alac", 0, "moov_size=16384" }), "FFmpeg", "mov", "alac", sixteenBit, 0, 0, true },
        { "adts_aac", 2, 44100, ffmpegWriter ({ "adts", "aac", 160000 }), "FFmpeg", "aac", "aac", 0, 0, 2 * 1024, true },
        { "ogg_opus", 2, 48000, ffmpegWriter ({ "ogg", "libopus", 128000 }), "FFmpeg", "ogg", "opus", 0, 0, 960, true },
        { "webm_opus", 2, 48000, ffmpegWriter ({ "webm", "libopus", 128000 }), "FFmpeg", "matroska", "opus", 0, 0, 960, true },
        { "mka_vorbis_mono", 1, 22050, ffmpegWriter ({ "matroska", "libvorbis", 64000 }), "FFmpeg", "matroska", "vorbis", 0, 0, 1024, true },
        { "mka_flac_6ch", 6, 44100, ffmpegWriter ({ "matroska", "flac" }), "FFmpeg", "matroska", "flac", sixteenBit, 0, 0, true },
        { "wma", 2, 44100, ffmpegWriter ({ "asf", "wmav2", 128000 }), "FFmpeg", "asf", "wmav2", 0, 2048, 2048, true },
        { "wav_alaw", 1, 8000, ffmpegWriter ({ "wav", "pcm_alaw" }), "FFmpeg", "wav", "pcm_alaw", 0, 0, 0, true },
    };

    return cases;
}

// GoogleTest uses this overload to print a FormatCase parameter by its name.
void PrintTo (const FormatCase& c, std::ostream* os)
{
    *os << c.name;
}

// A case's source signal together with the file made from it.
struct Fixture
{
    juce::AudioBuffer<float> source;
    juce::MemoryBlock bytes;
};

/** Each case's source and file, made once. */
const Fixture& fixtureFor (const FormatCase& c)
{
    // The cache is keyed by case name and shared by the parameterized tests and the lookups below,
    // so each fixture is built once per run.
    static std::map<std::string, Fixture> made;
    auto found = made.find (c.name);

    if (found == made.end())
    {
        Fixture fixture;
        fixture.source = makeSignal (c.channels, c.rate, seconds);
        fixture.bytes = c.make (fixture.source, c.rate);
        // Map nodes do not move as more are added, so references handed out earlier stay valid.
        found = made.emplace (c.name, std::move (fixture)).first;
    }

    return found->second;
}

class DecoderFormat : public ::testing::TestWithParam<FormatCase>
{
};

/** Lag and per-channel correlations of a decode against its source, over source frames [from, to). */
void expectMatchesSource (const FormatCase& c, const juce::AudioBuffer<float>& decoded, const juce::AudioBuffer<float>& source,
                          int from, int to)
{
    // Lossless decodes are compared with no lag: each channel's largest error over the range must
    // stay within the case's tolerance.
    if (c.tolerance > 0)
    {
        for (int ch = 0; ch < c.channels; ++ch)
        {
            float worst = 0;

            for (int i = from; i < to; ++i)
                worst = std::max (worst, std::abs (decoded.getSample (ch, i) - source.getSample (ch, i)));

            EXPECT_LE (worst, c.tolerance) << "channel " << ch;
        }

        return;
    }

    // Searches lags of ±3000 frames over a window of a quarter second.
    const int lag = bestLag (decoded, source, 3000, c.rate / 4);
    EXPECT_LE (std::abs (lag), 3000);

    // A-law keeps about 12 bits; the perceptual codecs at these rates keep the waveform closely.
    for (int ch = 0; ch < c.channels; ++ch)
        for (int other = 0; other < c.channels; ++other)
        {
            // Each decoded channel is correlated with every source channel at the same lag. Its
            // own must exceed 0.97 and each other must stay under 0.3, so a swapped or mixed
            // channel fails.
            const double r = correlation (decoded, ch, source, other, lag, from, to);

            if (other == ch)
                EXPECT_GT (r, 0.97) << "channel " << ch << " at lag " << lag;
            else
                EXPECT_LT (std::abs (r), 0.3) << "channel " << ch << " against source channel " << other;
        }
}

TEST_P (DecoderFormat, DecodesToTheSourceLengthRateAndContent)
{
    const auto& c = GetParam();
    const auto& fixture = fixtureFor (c);
    // Empty bytes mean the fixture's encode already failed and reported it.
    ASSERT_GT (fixture.bytes.getSize(), 0u);

    auto reader = openBytes (fixture.bytes);
    ASSERT_NE (reader, nullptr);
    EXPECT_EQ (reader->getFormatName(), c.formatName);

    if (c.demuxer.isNotEmpty())
    {
        // FFmpeg-backed readers report the demuxer and codec they chose in their metadata.
        EXPECT_EQ (reader->metadataValues["demuxer"], c.demuxer);
        EXPECT_EQ (reader->metadataValues["codec"], c.codec);
    }

    EXPECT_EQ (reader->sampleRate, c.rate);
    ASSERT_EQ (static_cast<int> (reader->numChannels), c.channels);

    const int n = fixture.source.getNumSamples();
    // The stated length must fall within the case's slack around the source length.
    EXPECT_GE (reader->lengthInSamples, n - c.shorter);
    EXPECT_LE (reader->lengthInSamples, n + c.longer);

    const auto decoded = readAll (*reader);
    // At least half the source must decode, so the comparison range below is never empty.
    ASSERT_GE (decoded.getNumSamples(), n / 2);
    // Compares from frame 2048 to 4096 frames before the shorter end, away from both ends of the
    // file.
    expectMatchesSource (c, decoded, fixture.source, 2048, std::min (n, decoded.getNumSamples()) - 4096);
}

TEST_P (DecoderFormat, FileCutShortKeepsItsStartOrFails)
{
    const auto& c = GetParam();
    const auto& fixture = fixtureFor (c);
    ASSERT_GT (fixture.bytes.getSize(), 0u);
    // Keeps the first 80% of the file's bytes.
    const juce::MemoryBlock cut (fixture.bytes.getData(), fixture.bytes.getSize() * 8 / 10);

    auto reader = openBytes (cut);

    if (! c.cutStartReadable)
    {
        // A case marked unreadable when cut must give no reader at all.
        EXPECT_EQ (reader, nullptr);
        return;
    }

    ASSERT_NE (reader, nullptr);
    const int n = fixture.source.getNumSamples();
    EXPECT_LE (reader->lengthInSamples, n + c.longer);

    // Lengths stated in headers are cut to what the bytes hold, or the whole file is decoded.
    EXPECT_LT (reader->lengthInSamples, n * 85 / 100);

    // Pages and clusters hold up to a second; what is left of the first 40% is complete.
    const auto decoded = readAll (*reader);
    // 40% of the source is n × 2 / 5; 88200 frames at 44.1 kHz gives 35280.
    ASSERT_GE (decoded.getNumSamples(), n * 2 / 5);
    expectMatchesSource (c, decoded, fixture.source, 2048, n * 2 / 5);
}

TEST_P (DecoderFormat, EmptyFileAndBareHeadersFailCleanly)
{
    const auto& fixture = fixtureFor (GetParam());
    ASSERT_GT (fixture.bytes.getSize(), 0u);

    // An empty block gives no reader.
    EXPECT_EQ (openBytes (juce::MemoryBlock()), nullptr);

    // Too little to hold 256 frames: no reader, or one too short for any job to use.
    for (const size_t size : { 1, 3, 4, 8, 12, 16, 27, 32, 44, 64 })
    {
        // The prefix is never longer than the file.
        const juce::MemoryBlock prefix (fixture.bytes.getData(), std::min (size, fixture.bytes.getSize()));
        auto reader = openBytes (prefix); // reads in place: prefix outlives it

        if (reader != nullptr)
        {
            EXPECT_LT (reader->lengthInSamples, 256) << size << " bytes";
            // The whole of a short reader is still read, so the read itself must not fault.
            readAll (*reader);
        }
    }
}

/** Reads everything a reader offers, block by block, and checks it is usable. */
void expectSaneReader (juce::AudioFormatReader& reader, juce::int64 sourceLength, const std::string& what)
{
    // The channel count and rate must lie within the bounds orvane sets for its readers.
    EXPECT_GE (reader.numChannels, 1u) << what;
    EXPECT_LE (reader.numChannels, static_cast<unsigned int> (orvane::maxReaderChannels)) << what;
    EXPECT_TRUE (std::isfinite (reader.sampleRate) && reader.sampleRate > 0 && reader.sampleRate <= orvane::maxReaderSampleRate) << what;
    EXPECT_GE (reader.lengthInSamples, 0) << what;

    constexpr int block = 1 << 16;
    juce::AudioBuffer<float> buffer (static_cast<int> (reader.numChannels), block);
    const auto length = std::min (reader.lengthInSamples, 4 * sourceLength); // corrupt headers may claim more

    // Reads in blocks of 65536 frames, up to the capped length.
    for (juce::int64 start = 0; start < length; start += block)
    {
        const int count = static_cast<int> (std::min<juce::int64> (block, length - start));
        reader.read (&buffer, 0, count, start, true, true);

        for (int c = 0; c < buffer.getNumChannels(); ++c)
            for (int i = 0; i < count; ++i)
                if (! std::isfinite (buffer.getSample (c, i)))
                {
                    // Stops at the first non-finite sample, so one bad block reports once.
                    ADD_FAILURE() << what << ": sample " << start + i << " of channel " << c << " is not finite";
                    return;
                }
    }
}

TEST_P (DecoderFormat, SeededCorruptCopiesDecodeWithoutFault)
{
    const auto& c = GetParam();
    const auto& fixture = fixtureFor (c);
    const auto* original = static_cast<const uint8_t*> (fixture.bytes.getData());
    const size_t size = fixture.bytes.getSize();
    ASSERT_GT (size, 0u);
    // 0x5eed plus 16 bits of the name's hash gives each case its own byte sequence. std::hash
    // depends on the standard library, so the sequences can differ between builds.
    std::mt19937 random (0x5eed + static_cast<unsigned int> (std::hash<std::string>() (c.name) & 0xffff));

    for (int variant = 0; variant < 48; ++variant)
    {
        std::vector<uint8_t> bytes (original, original + size);
        // The 48 variants cycle through four kinds, 12 of each. A cut keeps a random length from 0
        // to size - 1, so it is always shorter and may be empty.
        const int kind = variant % 4;

        // 0: cut anywhere; 1: bytes flipped anywhere; 2: bytes flipped in the headers; 3: both.
        if (kind == 0 || kind == 3)
            bytes.resize (std::uniform_int_distribution<size_t> (0, size - 1) (random));

        // A cut to nothing leaves no byte to flip.
        if (kind != 0 && ! bytes.empty())
        {
            // Header flips stay within the first 512 bytes, or the whole file when it is shorter.
            const size_t span = kind == 2 ? std::min<size_t> (bytes.size(), 512) : bytes.size();
            // 1 to 16 flips, each XOR with 1 to 255 so the byte always changes; two flips may hit
            // the same byte.
            const int flips = std::uniform_int_distribution<int> (1, 16) (random);

            for (int f = 0; f < flips; ++f)
                bytes[std::uniform_int_distribution<size_t> (0, span - 1) (random)] ^= static_cast<uint8_t> (std::uniform_int_distribution<int> (1, 255) (random));
        }

        const std::string what = c.name + " variant " + std::to_string (variant);

        // A refusal is acceptable; only a reader that opens must behave.
        if (auto reader = orvane::openAudioReader (bytes.data(), bytes.size()))
            expectSaneReader (*reader, fixture.source.getNumSamples(), what);
    }
}

// Each instance is named after its case, so a failure names the format.
INSTANTIATE_TEST_SUITE_P (Decoder, DecoderFormat, ::testing::ValuesIn (formatCases()),
                          [] (const ::testing::TestParamInfo<FormatCase>& info) { return info.param.name; });

//==============================================================================
std::string bytesOf (std::initializer_list<int> values)
{
    std::string s;

    for (const int v : values)
        s.push_back (static_cast<char> (v));

    return s;
}

// A 10-byte tag header followed by bodySize zero bytes, so id3Tag(40) is 50 bytes. With syncsafe
// false every size byte has its top bit set, which a syncsafe size cannot have.
std::string id3Tag (int bodySize, bool syncsafe = true)
{
    std::string tag = "ID3\x04";
    tag.push_back (0);
    tag.push_back (0);

    for (int shift = 21; shift >= 0; shift -= 7)
        tag.push_back (static_cast<char> (((bodySize >> shift) & 0x7f) | (syncsafe ? 0 : 0x80)));

    return tag + std::string (static_cast<size_t> (bodySize), '\0');
}

// 4 + 2 + 20 + 1 + 1 = 28 bytes come before the packet. The single lacing value holds the packet's
// size, so packets must stay under 256 bytes.
std::string oggFirstPage (const std::string& packet)
{
    std::string page = "OggS";
    page += bytesOf ({ 0, 2 }) + std::string (20, '\0');
    page.push_back (1);
    page.push_back (static_cast<char> (packet.size()));
    return page + packet;
}

// 4 header bytes then 12 zeros, 16 bytes in all.
const std::string mp3Frame = bytesOf ({ 0xff, 0xfb, 0x90, 0x64 }) + std::string (12, '\0');

/** MPEG-1 layer III frames at 128 kbit/s and 44.1 kHz (417 bytes each); rateBits picks the rate. */
std::string mp3Frames (int count, int rateBits = 0)
{
    std::string frames;

    for (int i = 0; i < count; ++i)
        frames += bytesOf ({ 0xff, 0xfb, 0x90 | (rateBits << 2), 0x64 }) + std::string (413, '\0');

    return frames;
}

/** ADTS frames of AAC-LC at 44.1 kHz, 100 bytes each. */
std::string adtsFrames (int count)
{
    std::string frames;

    // 7 header bytes plus 93 zeros make 100.
    for (int i = 0; i < count; ++i)
        frames += bytesOf ({ 0xff, 0xf1, 0x50, 0x80, 0x0c, 0x9f, 0xfc }) + std::string (93, '\0');

    return frames;
}
const std::string asfGuid = bytesOf ({ 0x30, 0x26, 0xb2, 0x75, 0x8e, 0x66, 0xcf, 0x11, 0xa6, 0xd9, 0x00, 0xaa, 0x00, 0x62, 0xce, 0x6c });

TEST (DecoderRouting, LeadingBytesNameTheContainer)
{
    const std::string riffSize = bytesOf ({ 0x24, 0, 0, 0 });

    // offset is where the container starts after any leading ID3 tags. id3Tag(100) is 110 bytes,
    // so the MPEG frame behind it is at 110; tags of 20 and 30 give 30 + 40 = 70; 50 zeros after a
    // 30-byte tag give 80. The cut Ogg case keeps 30 bytes, the 28-byte page head and 2 bytes of
    // packet. The truncated MPEG case keeps 900 bytes, two 417-byte frames and 66 of the third.
    const struct
    {
        const char* name;
        std::string bytes;
        AudioContainer container;
        size_t offset;
    } cases[] = {
        { "riff wave", "RIFF" + riffSize + "WAVEfmt ", AudioContainer::wav, 0 },
        { "rf64 wave", "RF64" + riffSize + "WAVEds64", AudioContainer::wav, 0 },
        { "riff avi", "RIFF" + riffSize + "AVI LIST", AudioContainer::unknown, 0 },
        { "aiff", "FORM" + riffSize + "AIFFCOMM", AudioContainer::aiff, 0 },
        { "aifc", "FORM" + riffSize + "AIFCFVER", AudioContainer::aiff, 0 },
        { "iff 8svx", "FORM" + riffSize + "8SVXVHDR", AudioContainer::unknown, 0 },
        { "flac", "fLaC" + bytesOf ({ 0, 0, 0, 34 }), AudioContainer::flac, 0 },
        { "ogg vorbis", oggFirstPage ("\x01vorbis" + std::string (23, '\0')), AudioContainer::oggVorbis, 0 },
        { "ogg opus", oggFirstPage ("OpusHead" + std::string (11, '\0')), AudioContainer::ogg, 0 },
        { "ogg page cut before its packet", oggFirstPage ("\x01vorbis").substr (0, 30), AudioContainer::ogg, 0 },
        { "mp4", bytesOf ({ 0, 0, 0, 0x20 }) + "ftypM4A ", AudioContainer::mp4, 0 },
        { "ftyp at the start", "ftypM4A " + bytesOf ({ 0, 0, 0, 0 }), AudioContainer::unknown, 0 },
        { "asf", asfGuid, AudioContainer::asf, 0 },
        { "asf guid cut", asfGuid.substr (0, 15), AudioContainer::unknown, 0 },
        { "ebml", bytesOf ({ 0x1a, 0x45, 0xdf, 0xa3, 0x9f }), AudioContainer::matroska, 0 },
        { "adts", bytesOf ({ 0xff, 0xf1, 0x50, 0x80, 0x2e, 0x7f, 0xfc }), AudioContainer::adts, 0 },
        { "adts bad rate index", bytesOf ({ 0xff, 0xf1, 0x7c, 0x80, 0x2e, 0x7f, 0xfc }), AudioContainer::unknown, 0 },
        { "mpeg 1 layer 3", mp3Frame, AudioContainer::mpegAudio, 0 },
        { "mpeg frames", mp3Frames (3), AudioContainer::mpegAudio, 0 },
        { "mpeg frames, the last cut", mp3Frames (3).substr (0, 900), AudioContainer::mpegAudio, 0 },
        { "mpeg frame, then noise", mp3Frames (1) + std::string (500, 'x'), AudioContainer::unknown, 0 },
        { "mpeg frames changing rate", mp3Frames (1) + mp3Frames (2, 1), AudioContainer::unknown, 0 },
        { "adts frames", adtsFrames (4), AudioContainer::adts, 0 },
        { "adts frame, then noise", adtsFrames (1) + std::string (300, 'x'), AudioContainer::unknown, 0 },
        { "mpeg 2.5 layer 3", bytesOf ({ 0xff, 0xe3, 0x58, 0xc4 }), AudioContainer::mpegAudio, 0 },
        { "mpeg reserved version", bytesOf ({ 0xff, 0xeb, 0x90, 0x64 }), AudioContainer::unknown, 0 },
        { "mpeg bad bitrate", bytesOf ({ 0xff, 0xfb, 0xf0, 0x64 }), AudioContainer::unknown, 0 },
        { "mpeg reserved rate", bytesOf ({ 0xff, 0xfb, 0x9c, 0x64 }), AudioContainer::unknown, 0 },
        { "id3 then mpeg", id3Tag (100) + mp3Frame, AudioContainer::mpegAudio, 110 },
        { "id3 twice then mpeg", id3Tag (20) + id3Tag (30) + mp3Frame, AudioContainer::mpegAudio, 70 },
        { "id3, padding, mpeg", id3Tag (20) + std::string (50, '\0') + mp3Frame, AudioContainer::mpegAudio, 80 },
        { "id3 then flac", id3Tag (40) + "fLaC" + bytesOf ({ 0, 0, 0, 34 }), AudioContainer::flac, 50 },
        { "id3 then adts", id3Tag (40) + bytesOf ({ 0xff, 0xf1, 0x50, 0x80, 0x2e, 0x7f, 0xfc }), AudioContainer::adts, 50 },
        { "id3 then wave", id3Tag (40) + "RIFF" + riffSize + "WAVEfmt ", AudioContainer::unknown, 0 },
        { "id3 then nothing", id3Tag (40), AudioContainer::unknown, 0 },
        { "id3 longer than the file", id3Tag (40).substr (0, 30) + mp3Frame, AudioContainer::unknown, 0 },
        { "id3 size not syncsafe", id3Tag (40, false) + mp3Frame, AudioContainer::unknown, 0 },
        { "three bytes", "fLa", AudioContainer::unknown, 0 },
        { "empty", "", AudioContainer::unknown, 0 },
    };

    for (const auto& c : cases)
    {
        const auto detected = orvane::detectContainer (c.bytes.data(), c.bytes.size());
        EXPECT_EQ (detected.container, c.container) << c.name;
        EXPECT_EQ (detected.offset, c.offset) << c.name;
    }

    // A null pointer with length zero is unknown too.
    EXPECT_EQ (orvane::detectContainer (nullptr, 0).container, AudioContainer::unknown);
}

TEST (DecoderRouting, BytesNoFormatRecognisesOpenNoReader)
{
    // A fixed seed, so the noise is the same bytes on every run.
    std::mt19937 random (7);
    std::string noise (8192, '\0');

    for (auto& ch : noise)
        ch = static_cast<char> (random());

    const struct
    {
        const char* name;
        std::string bytes;
    } cases[] = {
        { "empty", "" },
        { "text", "These are not the bytes you are looking for.\n" },
        { "png", bytesOf ({ 0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a }) + std::string (64, '\0') },
        { "zeros", std::string (8192, '\0') },
        { "noise", noise },
        { "riff without wave", "RIFF" + bytesOf ({ 0x24, 0, 0, 0 }) + "AVI " + std::string (64, '\0') },
        { "hls playlist", "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:2,\nfile:///etc/hostname\n#EXT-X-ENDLIST\n" },
        { "ffconcat script", "ffconcat version 1.0\nfile '/etc/hostname'\n" },
        { "mpeg-ts packets", std::string (1, 'G') + std::string (187, '\xff') + "G" + std::string (187, '\xff') },
        // Each magic with nothing behind it.
        { "bare wave header", "RIFF" + bytesOf ({ 4, 0, 0, 0 }) + "WAVE" },
        { "bare ftyp", bytesOf ({ 0, 0, 0, 8 }) + "ftyp" },
        { "bare asf guid", asfGuid },
        { "bare ebml", bytesOf ({ 0x1a, 0x45, 0xdf, 0xa3 }) },
        { "bare ogg page", oggFirstPage ("OpusHead") },
        { "bare mpeg frame", mp3Frame },
        { "noise behind an mpeg header", bytesOf ({ 0xff, 0xfb, 0x90, 0x64 }) + noise },
        { "noise behind an adts header", bytesOf ({ 0xff, 0xf1, 0x50, 0x80, 0x2e, 0x7f, 0xfc }) + noise },
        { "noise behind ftyp", bytesOf ({ 0, 0, 0, 0x20 }) + "ftypM4A " + noise },
    };

    // Any reader that opens must claim fewer than 256 frames.
    for (const auto& c : cases)
    {
        auto reader = orvane::openAudioReader (c.bytes.data(), c.bytes.size());

        // A reader of no audio still fails every job as too short; anything longer is a claim.
        if (reader != nullptr)
            EXPECT_LT (reader->lengthInSamples, 256) << c.name;
    }

    // Bytes that detectContainer cannot name must not open at all, which covers the playlist and
    // concat texts.
    for (const auto& c : cases)
        if (orvane::detectContainer (c.bytes.data(), c.bytes.size()).container == AudioContainer::unknown)
            EXPECT_EQ (orvane::openAudioReader (c.bytes.data(), c.bytes.size()), nullptr) << c.name;
}

/** A 44.1 kHz AIFF file with any sample width, its samples given as stored (big-endian bytes). */
juce::MemoryBlock writeAiff (int channels, int bits, int frames, const std::vector<uint8_t>& sampleBytes)
{
    // The FORM size is 4 ("AIFF") + 26 (COMM header and 18-byte body) + 16 (SSND header, offset
    // and block size) + the sample bytes.
    juce::MemoryOutputStream out;
    out.write ("FORM", 4);
    out.writeIntBigEndian (static_cast<int> (4 + 26 + 16 + sampleBytes.size()));
    out.write ("AIFFCOMM", 8);
    // The COMM body is 18 bytes: channels (2), frames (4), bits (2) and rate (10).
    out.writeIntBigEndian (18);
    out.writeShortBigEndian (static_cast<short> (channels));
    out.writeIntBigEndian (frames);
    out.writeShortBigEndian (static_cast<short> (bits));
    out << juce::MemoryBlock ("\x40\x0e\xac\x44\0\0\0\0\0\0", 10); // 44100 as an 80-bit float
    out.write ("SSND", 4);
    // The SSND size counts the offset and block-size words (8) plus the samples.
    out.writeIntBigEndian (static_cast<int> (8 + sampleBytes.size()));
    out.writeIntBigEndian (0);
    out.writeIntBigEndian (0);
    out.write (sampleBytes.data(), sampleBytes.size());
    return out.getMemoryBlock();
}

TEST (DecoderRouting, SampleWidthsJuceMisreadsGoElsewhereOrNowhere)
{
    // 12-bit samples sit in two bytes, high bits first: JUCE would read them as 1.5 bytes.
    const auto source = makeSignal (1, 44100, 0.5);
    std::vector<uint8_t> twelveBit;

    for (int i = 0; i < source.getNumSamples(); ++i)
    {
        // Clearing the low 4 bits leaves 12 significant bits, stored high byte first.
        const auto stored = static_cast<uint16_t> (toInt16 (source.getSample (0, i)) & ~0xf);
        twelveBit.push_back (static_cast<uint8_t> (stored >> 8));
        twelveBit.push_back (static_cast<uint8_t> (stored & 0xff));
    }

    const auto aiff12 = writeAiff (1, 12, source.getNumSamples(), twelveBit);
    auto reader = openBytes (aiff12);
    ASSERT_NE (reader, nullptr);
    EXPECT_EQ (reader->getFormatName(), "FFmpeg");
    ASSERT_EQ (reader->lengthInSamples, source.getNumSamples());
    const auto decoded = readAll (*reader);

    // 1/1024 covers the four cleared bits, at most 15/32767 ≈ 4.6e-4, plus rounding.
    for (int i = 0; i < source.getNumSamples(); ++i)
        ASSERT_NEAR (decoded.getSample (0, i), source.getSample (0, i), 1.0 / 1024) << i;

    // Frames of 7,500 bytes: JUCE's reader would loop for ever on the first read, and nothing
    // else reads 30,000-bit samples. Not read here, so a regression fails rather than hangs.
    const auto wide = writeAiff (2, 30000, 3, std::vector<uint8_t> (3 * 7500, 0x11));
    EXPECT_EQ (openBytes (wide), nullptr);
}

//==============================================================================
const FormatCase& formatCase (const std::string& name)
{
    // An unknown name throws rather than returning a reference to nothing.
    for (const auto& c : formatCases())
        if (c.name == name)
            return c;

    throw std::runtime_error ("no case " + name);
}

std::unique_ptr<juce::AudioFormatReader> readWithFFmpeg (const juce::MemoryBlock& bytes, const juce::StringArray& demuxers = {},
                                                         juce::int64 maxFrames = orvane::OrvaneFFmpegAudioFormat::defaultMaxFrames)
{
    // An empty demuxer list and defaultMaxFrames are the defaults; a test can narrow either one.
    orvane::OrvaneFFmpegAudioFormat format (demuxers, maxFrames);
    // A copy in the stream: callers pass temporaries.
    return std::unique_ptr<juce::AudioFormatReader> (format.createReaderFor (new juce::MemoryInputStream (bytes, true), true));
}

TEST (DecoderFFmpeg, RefusesContainersAndCodecsOutsideItsLists)
{
    const auto source = makeSignal (2, 48000, 1.0);
    // Reuses the cached m4a_aac fixture.
    const auto m4a = fixtureFor (formatCase ("m4a_aac")).bytes;

    // What it does read, so the refusals below are refusals and not breakage.
    ASSERT_NE (readWithFFmpeg (m4a), nullptr);
    ASSERT_NE (readWithFFmpeg (m4a, { "mov" }), nullptr);

    // "mov" is not in the given list, so the same bytes that open above are refused.
    EXPECT_EQ (readWithFFmpeg (m4a, { "mp3", "ogg" }), nullptr) << "demuxer outside the instance's own list";
    EXPECT_EQ (readWithFFmpeg (encodeWithFFmpeg ({ "matroska", "ac3", 192000 }, source, 48000)), nullptr) << "AC-3 codec";
    EXPECT_EQ (readWithFFmpeg (encodeWithFFmpeg ({ "mpegts", "aac", 128000 }, source, 48000)), nullptr) << "MPEG-TS container";
    EXPECT_EQ (readWithFFmpeg (encodeWithFFmpeg ({ "caf", "alac" }, source, 48000)), nullptr) << "CAF container";
    EXPECT_EQ (readWithFFmpeg (encodeWithFFmpeg ({ "au", "pcm_s16be" }, source, 48000)), nullptr) << "Sun AU container";
}

TEST (DecoderFFmpeg, NeverFollowsAFileNamedInsideTheInput)
{
    // A real file the playlists point at, readable when handed over directly.
    const auto& mp3 = fixtureFor (formatCase ("mp3")).bytes;
    ASSERT_NE (readWithFFmpeg (mp3), nullptr);

    // The temporary .mp3 file is deleted when this scope ends.
    const juce::TemporaryFile target (".mp3");
    ASSERT_TRUE (target.getFile().replaceWithData (mp3.getData(), mp3.getSize()));
    const auto path = target.getFile().getFullPathName();

    for (const auto& text : {
             "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:2,\n" + path + "\n#EXT-X-ENDLIST\n",
             "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:2,\nfile://" + path + "\n#EXT-X-ENDLIST\n",
             "ffconcat version 1.0\nfile '" + path + "'\n",
             "[playlist]\nFile1=" + path + "\nNumberOfEntries=1\n",
             "<smil><body><audio src=\"" + path + "\"/></body></smil>\n",
         })
    {
        juce::MemoryBlock bytes (text.toRawUTF8(), text.getNumBytesAsUTF8());
        // Both the FFmpeg format and the routing entry must refuse every one of them.
        EXPECT_EQ (readWithFFmpeg (bytes), nullptr) << text;
        EXPECT_EQ (openBytes (bytes), nullptr) << text;
    }
}

TEST (DecoderFFmpeg, StopsAtItsFrameLimit)
{
    const auto& c = formatCase ("m4a_alac");
    const auto& fixture = fixtureFor (c);

    // Limits from a single frame to 50000 of the 88200 frames.
    for (const int limit : { 1, 1000, 4096, 50000 })
    {
        auto reader = readWithFFmpeg (fixture.bytes, {}, limit);
        ASSERT_NE (reader, nullptr) << limit;
        // The stated length is exactly the limit, and the frames kept must match the source.
        ASSERT_EQ (reader->lengthInSamples, limit);

        const auto decoded = readAll (*reader);

        for (int ch = 0; ch < c.channels; ++ch)
            for (int i = 0; i < limit; ++i)
                ASSERT_NEAR (decoded.getSample (ch, i), fixture.source.getSample (ch, i), c.tolerance) << limit << " frame " << i;
    }
}

TEST (DecoderFFmpeg, CountsItsWorkWhileItDecodes)
{
    // The engine's heartbeat during the decode that opening an FFmpeg file does: one count per
    // packet, through the same entry the engine opens files with.
    for (const auto* name : { "m4a_aac", "ogg_opus" })
    {
        const auto& fixture = fixtureFor (formatCase (name));
        std::atomic<juce::uint32> packets { 0 };
        // The counter passed as the third argument is where the reader counts packets while it
        // opens.
        auto reader = orvane::openAudioReader (fixture.bytes.getData(), fixture.bytes.getSize(), &packets);
        ASSERT_NE (reader, nullptr) << name;
        // Two seconds at 44.1 kHz is 88200 frames, so the first check below needs at least 21
        // packets.
        ASSERT_EQ (reader->getFormatName(), "FFmpeg") << name;
        // A packet holds at most a few thousand frames of these codecs.
        EXPECT_GE (packets.load(), static_cast<juce::uint32> (reader->lengthInSamples / 4096)) << name;
        EXPECT_GT (packets.load(), 10u) << name;
    }
}

TEST (DecoderFFmpeg, ReadsPastTheEndAsSilenceAndFillsOnlyTheChannelsAsked)
{
    const auto& fixture = fixtureFor (formatCase ("m4a_alac"));
    auto reader = readWithFFmpeg (fixture.bytes);
    ASSERT_NE (reader, nullptr);

    const auto length = reader->lengthInSamples;
    juce::AudioBuffer<float> buffer (2, 1000);
    // The buffer starts at zero, with a 5.0 sentinel in channel 1's last slot.
    buffer.clear();
    buffer.setSample (1, 999, 5.0f);
    // Only channel 0 has a destination. The float pointer is cast to match the int* interface of
    // this read overload.
    float* left[] = { buffer.getWritePointer (0), nullptr };
    // Starts 500 frames before the end and reads 1000, without copying into the channel passed as
    // null.
    ASSERT_TRUE (reader->read (reinterpret_cast<int* const*> (left), 2, length - 500, 1000, false));

    for (int i = 0; i < 500; ++i)
        EXPECT_NEAR (buffer.getSample (0, i), fixture.source.getSample (0, static_cast<int> (length) - 500 + i), sixteenBit);

    for (int i = 500; i < 1000; ++i)
        EXPECT_EQ (buffer.getSample (0, i), 0.0f);

    EXPECT_EQ (buffer.getSample (1, 999), 5.0f) << "a channel passed as null is left alone";
}

TEST (DecoderFFmpeg, LeavesARefusedStreamWithTheCallerWhenAsked)
{
    const std::string junk (4096, 'x');
    // The stream reads the string in place without copying, so the string outlives it.
    auto stream = std::make_unique<juce::MemoryInputStream> (junk.data(), junk.size(), false);
    orvane::OrvaneFFmpegAudioFormat format;

    // Passing false keeps the stream with the caller when opening fails.
    EXPECT_EQ (format.createReaderFor (stream.get(), false), nullptr);
    EXPECT_EQ (stream->getTotalLength(), 4096) << "the stream is still the caller's to use";
    // A null stream gives a null reader.
    EXPECT_EQ (format.createReaderFor (nullptr, true), nullptr);
}
} // namespace
