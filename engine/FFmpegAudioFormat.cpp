/*
 * Decodes a whole audio file through FFmpeg into memory when it is opened, and serves the samples
 * through a JUCE reader. createReaderFor wraps the JUCE stream in custom FFmpeg I/O; StreamDecoder
 * probes it, opens it with only the listed demuxers and decoders and no protocols, picks the first
 * allowed audio stream, converts every frame to planar float at the first frame's rate and layout,
 * and appends the result to ChunkedAudio. Once decoding ends the FFmpeg state is destroyed and
 * FFmpegReader takes the samples and the stream; readSamples copies from the chunks, and
 * releaseBefore frees those a caller has already passed.
 */
#include "FFmpegAudioFormat.h"

extern "C"
{
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <algorithm>
#include <sys/mman.h>
#include <cmath>
#include <iterator>
#include <limits>
#include <memory>
#include <mutex>
#include <exception>
#include <vector>

namespace orvane
{
namespace
{
// Used both as the AudioFormat's name and as the format name each reader reports.
const char* const ffmpegFormatName = "FFmpeg";

/** FFmpeg names a demuxer by a comma-separated list ("mov,mp4,m4a,3gp,3g2,mj2"); the first entry
    stands for it here. */
const char* const demuxerNames[] = { "mov", "ogg", "asf", "matroska", "mp3", "aac", "wav", "flac", "aiff" };

// Stream selection, the decoder whitelist and the codec check all go through isAllowedCodec over
// this list.
const AVCodecID audioCodecs[] = {
    AV_CODEC_ID_AAC,       AV_CODEC_ID_ALAC,    AV_CODEC_ID_OPUS,        AV_CODEC_ID_VORBIS,
    AV_CODEC_ID_MP1,       AV_CODEC_ID_MP2,     AV_CODEC_ID_MP3,         AV_CODEC_ID_WMAV1,
    AV_CODEC_ID_WMAV2,     AV_CODEC_ID_WMAPRO,  AV_CODEC_ID_WMALOSSLESS, AV_CODEC_ID_FLAC,
    AV_CODEC_ID_PCM_U8,    AV_CODEC_ID_PCM_S8,  AV_CODEC_ID_PCM_S16LE,   AV_CODEC_ID_PCM_S16BE,
    AV_CODEC_ID_PCM_S24LE, AV_CODEC_ID_PCM_S24BE, AV_CODEC_ID_PCM_S32LE, AV_CODEC_ID_PCM_S32BE,
    AV_CODEC_ID_PCM_F32LE, AV_CODEC_ID_PCM_F32BE, AV_CODEC_ID_PCM_F64LE, AV_CODEC_ID_PCM_F64BE,
    AV_CODEC_ID_PCM_ALAW,  AV_CODEC_ID_PCM_MULAW,
};

// ioBufferSize is the byte size of FFmpeg's read buffer; chunkFrames is frames per chunk, so each
// channel's chunk holds 65536 floats, 256 KiB.
constexpr int ioBufferSize = 1 << 16;
constexpr int chunkFrames = 1 << 16;

bool isAllowedCodec (AVCodecID id)
{
    return std::find (std::begin (audioCodecs), std::end (audioCodecs), id) != std::end (audioCodecs);
}

/** Every decoder FFmpeg has for the allowed codecs, for the contexts' codec_whitelist option. */
const juce::String& decoderWhitelist()
{
    // Built once, on the first call, by walking every codec FFmpeg was built with; one codec id
    // may have more than one decoder, and each of them is listed.
    static const juce::String names = []
    {
        juce::StringArray list;
        void* iterator = nullptr;

        while (const AVCodec* codec = av_codec_iterate (&iterator))
            if (av_codec_is_decoder (codec) && isAllowedCodec (codec->id))
                list.add (codec->name);

        return list.joinIntoString (",");
    }();

    return names;
}

juce::String shortName (const char* demuxerName)
{
    // The first comma-separated entry: "mov,mp4,m4a" gives "mov", and a name without a comma is
    // kept whole.
    return juce::String (demuxerName).upToFirstOccurrenceOf (",", false, false);
}

/** Corrupt input makes FFmpeg log at length; the engine reports failures itself. */
void quietenFFmpegLog()
{
    static std::once_flag once;
    // The log level is global to FFmpeg; call_once sets it a single time even when readers are
    // created on several threads.
    std::call_once (once, [] { av_log_set_level (AV_LOG_FATAL); });
}

//==============================================================================
int readFromStream (void* opaque, uint8_t* buffer, int size)
{
    // opaque is the juce::InputStream that open passes to avio_alloc_context.
    auto& stream = *static_cast<juce::InputStream*> (opaque);
    const int got = stream.read (buffer, size);
    // A zero or negative count is reported as AVERROR_EOF, which FFmpeg takes as the end of input.
    return got > 0 ? got : AVERROR_EOF;
}

int64_t seekInStream (void* opaque, int64_t offset, int whence)
{
    auto& stream = *static_cast<juce::InputStream*> (opaque);
    const juce::int64 total = stream.getTotalLength();

    // AVSEEK_SIZE asks only for the total length; a stream whose length is unknown answers ENOSYS.
    if ((whence & AVSEEK_SIZE) != 0)
        return total >= 0 ? total : AVERROR (ENOSYS);

    juce::int64 base = 0;

    // AVSEEK_FORCE is masked off because it does not change which base the offset is taken from.
    switch (whence & ~AVSEEK_FORCE)
    {
        case SEEK_SET: base = 0; break;
        case SEEK_CUR: base = stream.getPosition(); break;
        case SEEK_END:
            if (total < 0)
                return AVERROR (ENOSYS);
            base = total;
            break;
        default: return AVERROR (EINVAL);
    }

    // Offsets come from the file: a corrupt one must not overflow.
    if ((offset > 0 && base > std::numeric_limits<juce::int64>::max() - offset) || base + offset < 0)
        return AVERROR (EINVAL);

    // With SEEK_END, a total of 1000 and offset -200 the target is 800; an offset of -1200 would
    // give -200 and was rejected above.
    const juce::int64 target = base + offset;
    stream.setPosition (target);
    return target;
}

/** A demuxer asking to open anything (another file, a URL, a playlist entry) is refused. */
int refuseNestedOpen (AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**)
{
    // Installed as the format context's io_open, so any open a demuxer attempts on its own fails
    // with EPERM.
    return AVERROR (EPERM);
}

struct IoContextDeleter
{
    void operator() (AVIOContext* context) const
    {
        av_freep (&context->buffer); // FFmpeg may have replaced the buffer it was given
        avio_context_free (&context);
    }
};

struct FormatContextDeleter
{
    // Because the context carries AVFMT_FLAG_CUSTOM_IO, closing it leaves pb alone;
    // IoContextDeleter frees that separately.
    void operator() (AVFormatContext* context) const { avformat_close_input (&context); }
};

struct CodecContextDeleter
{
    void operator() (AVCodecContext* context) const { avcodec_free_context (&context); }
};

struct PacketDeleter
{
    void operator() (AVPacket* packet) const { av_packet_free (&packet); }
};

struct FrameDeleter
{
    void operator() (AVFrame* frame) const { av_frame_free (&frame); }
};

struct ResamplerDeleter
{
    void operator() (SwrContext* context) const { swr_free (&context); }
};

struct DictionaryOwner
{
    AVDictionary* dictionary = nullptr;
    // Frees whatever entries avformat_open_input or avcodec_open2 left unconsumed in the
    // dictionary.
    ~DictionaryOwner() { av_dict_free (&dictionary); }
};

//==============================================================================
/** One chunk of samples in pages of its own, so freeing it hands the memory back to the system at
    once (a heap would keep it, and the process's peak would hold the decoded file and its mix). */
struct MappedChunkDeleter
{
    // The length must equal the one mapped in allocateChunk.
    void operator() (float* chunk) const { munmap (chunk, chunkFrames * sizeof (float)); }
};

using MappedChunk = std::unique_ptr<float, MappedChunkDeleter>;

MappedChunk allocateChunk()
{
    // 65536 floats is 256 KiB, a whole number of pages; anonymous pages start zero-filled.
    auto* pages = mmap (nullptr, chunkFrames * sizeof (float), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);

    // Reported as bad_alloc so that createReaderFor's catch of std::exception gives up cleanly.
    if (pages == MAP_FAILED)
        throw std::bad_alloc();

    return MappedChunk (static_cast<float*> (pages));
}

/** Decoded planar float audio, in fixed-size chunks so that growing it never copies or doubles
    what is already held. */
class ChunkedAudio
{
public:
    // One vector of chunks per channel; set once, from the first decoded frame.
    void setChannels (int channels) { chunks.resize (static_cast<size_t> (channels)); }
    int getChannels() const { return static_cast<int> (chunks.size()); }
    juce::int64 getLength() const { return length; }

    void append (const float* const* planes, int numFrames)
    {
        int done = 0;

        while (done < numFrames)
        {
            // Offset 0 means the last chunk is full, or there is none yet, so every channel gets a
            // new chunk; at length 65636 the offset is 100 in chunk 1.
            const auto offset = static_cast<int> (length % chunkFrames);

            if (offset == 0)
                for (auto& channel : chunks)
                    channel.push_back (allocateChunk());

            // Limited to the room left in the current chunk: at offset 65500 with 100 frames to
            // append, 36 go here and 64 start the next chunk on the next pass.
            const int count = std::min (numFrames - done, chunkFrames - offset);

            for (size_t c = 0; c < chunks.size(); ++c)
            {
                float* dest = chunks[c].back().get() + offset;
                const float* source = planes[c] + done;

                // A damaged stream can decode to NaN or infinity, which would poison every later
                // sum over the signal; silence is the honest stand-in.
                for (int i = 0; i < count; ++i)
                    dest[i] = std::isfinite (source[i]) ? source[i] : 0.0f;
            }

            done += count;
            length += count;
        }
    }

    /** Frees the chunks that lie wholly before `frame`. */
    void releaseBefore (juce::int64 frame)
    {
        // Frame 140000 frees chunks 0 and 1 (frames 0–131071) and keeps chunk 2, which it only
        // partly covers; a frame past the end is clamped to the length first.
        const auto wholeChunks = static_cast<size_t> (std::clamp<juce::int64> (frame, 0, length) / chunkFrames);

        for (auto& channel : chunks)
            for (size_t i = 0; i < std::min (wholeChunks, channel.size()); ++i)
                channel[i].reset();
    }

    /** Copies frames [start, start + count) of one channel; frames past the end read as zeros.
        Answers false when part of the range was released (it reads as zeros too). */
    bool copy (int channel, juce::int64 start, float* dest, int count) const
    {
        bool complete = true;

        const auto& channelChunks = chunks[static_cast<size_t> (channel)];

        while (count > 0)
        {
            // Past the end reads as zeros without making the copy incomplete; only released chunks
            // do that.
            if (start >= length)
            {
                std::fill (dest, dest + count, 0.0f);
                return complete;
            }

            const auto offset = static_cast<int> (start % chunkFrames);
            // Each step stops at whichever comes first: the request's end, the chunk's end or the
            // signal's end.
            const int n = static_cast<int> (std::min<juce::int64> ({ count, chunkFrames - offset, length - start }));
            const auto& chunk = channelChunks[static_cast<size_t> (start / chunkFrames)];

            // A null chunk is one releaseBefore has freed.
            if (chunk != nullptr)
            {
                std::copy (chunk.get() + offset, chunk.get() + offset + n, dest);
            }
            else
            {
                std::fill (dest, dest + n, 0.0f);
                complete = false;
            }

            dest += n;
            start += n;
            count -= n;
        }

        return complete;
    }

private:
    std::vector<std::vector<MappedChunk>> chunks;
    juce::int64 length = 0;
};

//==============================================================================
/** One decoding pass over a stream. Members are declared in the order they must outlive each other. */
class StreamDecoder
{
public:
    // frameLimit starts as the caller's maximum and is tightened once the first frame's channel
    // count is known.
    StreamDecoder (juce::InputStream& stream, const juce::StringArray& demuxers, juce::int64 maxFrames,
                   std::atomic<juce::uint32>* packetCounter)
        : input (&stream), allowedDemuxers (demuxers), frameLimit (maxFrames), packetsRead (packetCounter)
    {
    }

    /** Decodes the whole stream; false when nothing could be decoded. */
    bool run()
    {
        if (! open())
            return false;

        decodeAll();
        return audio.getLength() > 0;
    }

    ChunkedAudio audio;
    int sampleRate = 0;
    juce::String demuxerName, decoderName;

private:
    bool open()
    {
        // Allocated with av_malloc because FFmpeg may free or replace this buffer;
        // IoContextDeleter frees whatever buffer the context holds at the end.
        auto* buffer = static_cast<unsigned char*> (av_malloc (ioBufferSize));

        if (buffer == nullptr)
            return false;

        // A write flag of 0 and no write callback make the context read-only.
        io.reset (avio_alloc_context (buffer, ioBufferSize, 0, input, readFromStream, nullptr, seekInStream));

        if (io == nullptr)
        {
            av_free (buffer);
            return false;
        }

        const AVInputFormat* probed = nullptr;
        // Probes the stream's first bytes; the result must reach minimumProbeScore and name a
        // demuxer in the allowed list by its short name.
        const int score = av_probe_input_buffer2 (io.get(), &probed, "", nullptr, 0, 0);

        if (score < OrvaneFFmpegAudioFormat::minimumProbeScore || probed == nullptr
            || ! allowedDemuxers.contains (shortName (probed->name)))
            return false;

        AVFormatContext* context = avformat_alloc_context();

        if (context == nullptr)
            return false;

        // AVFMT_FLAG_CUSTOM_IO marks pb as the caller's, which is why io is freed by its own
        // deleter.
        context->pb = io.get();
        context->flags |= AVFMT_FLAG_CUSTOM_IO;
        context->io_open = refuseNestedOpen;

        DictionaryOwner options;
        av_dict_set (&options.dictionary, "format_whitelist", allowedDemuxers.joinIntoString (",").toRawUTF8(), 0);
        av_dict_set (&options.dictionary, "codec_whitelist", decoderWhitelist().toRawUTF8(), 0);
        // An empty protocol whitelist permits no protocol at all; enable_drefs 0 stops the MOV
        // demuxer from following data references to other files.
        av_dict_set (&options.dictionary, "protocol_whitelist", "", 0);
        av_dict_set (&options.dictionary, "enable_drefs", "0", 0);

        // On failure FFmpeg frees the context itself.
        if (avformat_open_input (&context, nullptr, probed, &options.dictionary) < 0)
            return false;

        // format takes ownership only after a successful open, since a failed open has already
        // freed the context.
        format.reset (context);
        demuxerName = shortName (probed->name);

        // The first audio stream of an allowed codec. av_find_best_stream would pass over streams
        // whose rate and channels only decoding reveals (raw ADTS), and nothing here probes them.
        for (unsigned int i = 0; i < context->nb_streams; ++i)
        {
            const auto* parameters = context->streams[i]->codecpar;

            // Every stream except the chosen one is marked AVDISCARD_ALL, so the demuxer can drop
            // their packets.
            if (streamIndex < 0 && parameters->codec_type == AVMEDIA_TYPE_AUDIO && isAllowedCodec (parameters->codec_id))
                streamIndex = static_cast<int> (i);
            else
                context->streams[i]->discard = AVDISCARD_ALL;
        }

        if (streamIndex < 0)
            return false;

        const AVStream* stream = context->streams[streamIndex];

        const AVCodec* decoder = avcodec_find_decoder (stream->codecpar->codec_id);

        if (decoder == nullptr)
            return false;

        codec.reset (avcodec_alloc_context3 (decoder));

        if (codec == nullptr || avcodec_parameters_to_context (codec.get(), stream->codecpar) < 0)
            return false;

        // Decoding stays on the calling thread, one frame at a time.
        codec->thread_count = 1;
        codec->thread_type = 0;
        codec->pkt_timebase = stream->time_base;

        DictionaryOwner codecOptions;
        // The whitelist is given again at codec level so that avcodec_open2 refuses any decoder
        // not in it.
        av_dict_set (&codecOptions.dictionary, "codec_whitelist", decoderWhitelist().toRawUTF8(), 0);

        if (avcodec_open2 (codec.get(), decoder, &codecOptions.dictionary) < 0)
            return false;

        decoderName = decoder->name;
        packet.reset (av_packet_alloc());
        frame.reset (av_frame_alloc());
        // Fails when either allocation failed.
        return packet != nullptr && frame != nullptr;
    }

    void decodeAll()
    {
        while (! stopped)
        {
            // An error and the end of input both end the loop; they are not told apart.
            if (av_read_frame (format.get(), packet.get()) < 0)
                break;

            if (packetsRead != nullptr)
                packetsRead->fetch_add (1, std::memory_order_relaxed);

            // Packets of other streams are still counted but never decoded.
            if (packet->stream_index == streamIndex)
                decodePacket (packet.get());

            av_packet_unref (packet.get());
        }

        // A null packet flushes frames the decoder still holds; the resampler is drained after
        // that.
        if (! stopped)
            decodePacket (nullptr);

        if (! stopped)
            drainResampler();
    }

    /** A packet the decoder rejects is skipped, as a player would, so that one damaged packet
        does not lose the rest of the file. */
    void decodePacket (const AVPacket* toSend)
    {
        // Frames the decoder buffered before a rejected packet are still collected on the next
        // successful send.
        if (avcodec_send_packet (codec.get(), toSend) < 0)
            return;

        while (! stopped && avcodec_receive_frame (codec.get(), frame.get()) >= 0)
        {
            takeFrame (*frame);
            av_frame_unref (frame.get());
        }
    }

    void takeFrame (const AVFrame& decoded)
    {
        const int channels = decoded.ch_layout.nb_channels;

        // An implausible frame ends decoding; whatever was decoded before it is kept.
        if (decoded.nb_samples <= 0 || decoded.sample_rate <= 0 || channels <= 0
            || channels > OrvaneFFmpegAudioFormat::maxChannels)
        {
            stopped = true;
            return;
        }

        if (audio.getChannels() == 0)
        {
            // The first frame fixes the output; later changes are converted to it.
            sampleRate = decoded.sample_rate;
            audio.setChannels (channels);

            if (av_channel_layout_copy (&outputLayout, &decoded.ch_layout) < 0)
            {
                stopped = true;
                return;
            }

            // The limit counts frames per channel, so with 2 channels it becomes at most half of
            // maxDecodedSamples, bounding the total samples held across all channels.
            frameLimit = std::min (frameLimit, OrvaneFFmpegAudioFormat::maxDecodedSamples / channels);
        }

        // The resampler is rebuilt whenever the format, rate or layout changes, always targeting
        // the first frame's layout and rate as planar float.
        if (! resamplerMatches (decoded) && ! makeResampler (decoded))
        {
            stopped = true;
            return;
        }

        // The most frames swr_convert can produce for this input together with what it already
        // buffers.
        const int capacity = swr_get_out_samples (resampler.get(), decoded.nb_samples);

        if (capacity < 0)
        {
            stopped = true;
            return;
        }

        // extended_data holds one pointer per plane for planar formats and a single pointer for
        // packed ones.
        convert (static_cast<const uint8_t**> (static_cast<void*> (decoded.extended_data)), decoded.nb_samples, capacity);
    }

    bool resamplerMatches (const AVFrame& decoded) const
    {
        return resampler != nullptr && decoded.format == inputFormat && decoded.sample_rate == inputRate
               && av_channel_layout_compare (&decoded.ch_layout, &inputLayout) == 0;
    }

    bool makeResampler (const AVFrame& decoded)
    {
        // The old resampler is drained before it is dropped so the samples it still buffers are
        // kept; its output layout and rate are unchanged, so they still fit.
        drainResampler();
        resampler.reset();
        av_channel_layout_uninit (&inputLayout);

        SwrContext* context = nullptr;

        // FFmpeg 5.1 takes the layouts as non-const; it only reads them.
        if (swr_alloc_set_opts2 (&context, &outputLayout, AV_SAMPLE_FMT_FLTP, sampleRate,
                                 const_cast<AVChannelLayout*> (&decoded.ch_layout),
                                 static_cast<AVSampleFormat> (decoded.format), decoded.sample_rate, 0, nullptr)
            < 0)
            return false;

        resampler.reset (context);

        // On failure the resampler is cleared, and takeFrame ends decoding.
        if (swr_init (context) < 0 || av_channel_layout_copy (&inputLayout, &decoded.ch_layout) < 0)
        {
            resampler.reset();
            return false;
        }

        inputFormat = decoded.format;
        inputRate = decoded.sample_rate;
        return true;
    }

    /** Whatever a rate conversion still holds at a change of input or at the end. */
    void drainResampler()
    {
        if (resampler != nullptr && ! stopped)
        {
            const int capacity = swr_get_out_samples (resampler.get(), 0);

            if (capacity > 0)
                convert (nullptr, 0, capacity);
        }
    }

    void convert (const uint8_t** in, int inFrames, int capacity)
    {
        const int channels = audio.getChannels();
        // At least one frame per plane, so the plane pointers point into the buffer even when
        // capacity is 0.
        scratch.resize (static_cast<size_t> (channels) * static_cast<size_t> (std::max (capacity, 1)));
        planes.resize (static_cast<size_t> (channels));

        for (int c = 0; c < channels; ++c)
            planes[static_cast<size_t> (c)] = scratch.data() + static_cast<size_t> (c) * static_cast<size_t> (std::max (capacity, 1));

        const int got = swr_convert (resampler.get(), reinterpret_cast<uint8_t**> (planes.data()), capacity, in, inFrames);

        if (got < 0)
        {
            stopped = true;
            return;
        }

        // Frames beyond the limit are dropped and decoding stops: with a limit of 1000, a length
        // of 900 and 300 frames converted, 100 are kept.
        const auto room = frameLimit - audio.getLength();
        const int kept = static_cast<int> (std::min<juce::int64> (got, room));
        audio.append (planes.data(), kept);

        if (audio.getLength() >= frameLimit)
            stopped = true;
    }

    juce::InputStream* input = nullptr;
    juce::StringArray allowedDemuxers;
    juce::int64 frameLimit;
    std::atomic<juce::uint32>* packetsRead;

    // Members are destroyed in reverse order: the resampler, frame, packet and codec go first,
    // then format, and io only after the format context that reads through it.
    std::unique_ptr<AVIOContext, IoContextDeleter> io;
    std::unique_ptr<AVFormatContext, FormatContextDeleter> format;
    std::unique_ptr<AVCodecContext, CodecContextDeleter> codec;
    std::unique_ptr<AVPacket, PacketDeleter> packet;
    std::unique_ptr<AVFrame, FrameDeleter> frame;
    std::unique_ptr<SwrContext, ResamplerDeleter> resampler;

    // Zero-initialised, and uninitialised on destruction, so a copied layout's memory is always
    // freed.
    struct Layout : AVChannelLayout
    {
        Layout() : AVChannelLayout() {}
        ~Layout() { av_channel_layout_uninit (this); }
    };

    Layout outputLayout, inputLayout;
    int inputFormat = -1, inputRate = 0;
    int streamIndex = -1;
    bool stopped = false;

    std::vector<float> scratch;
    std::vector<float*> planes;
};

//==============================================================================
class FFmpegReader final : public juce::AudioFormatReader,
                           public ReleasableAudioReader
{
public:
    // The base gets a null stream; the stream is stored last, so a throw from this constructor
    // leaves it to createReaderFor.
    FFmpegReader (juce::InputStream* stream, ChunkedAudio decoded, int rate,
                  const juce::String& demuxer, const juce::String& decoder)
        : juce::AudioFormatReader (nullptr, ffmpegFormatName), audio (std::move (decoded))
    {
        metadataValues.set ("demuxer", demuxer);
        metadataValues.set ("codec", decoder);
        sampleRate = rate;
        bitsPerSample = 32;
        usesFloatingPointData = true;
        numChannels = static_cast<unsigned int> (audio.getChannels());
        lengthInSamples = audio.getLength();
        input = stream; // last, so that a throw above leaves the stream with the caller
    }

    bool readSamples (int* const* destChannels, int numDestChannels, int startOffsetInDestBuffer,
                      juce::int64 startSampleInFile, int numSamples) override
    {
        bool complete = true;

        // Destination channels beyond the decoded count are left untouched, and null ones are
        // skipped; the float samples are written through the int pointers because
        // usesFloatingPointData is set.
        for (int c = 0; c < std::min (numDestChannels, audio.getChannels()); ++c)
            if (destChannels[c] != nullptr)
                complete = audio.copy (c, startSampleInFile, reinterpret_cast<float*> (destChannels[c]) + startOffsetInDestBuffer, numSamples)
                           && complete;

        return complete;
    }

    void releaseBefore (juce::int64 frame) override { audio.releaseBefore (frame); }

private:
    ChunkedAudio audio;
};
} // namespace

//==============================================================================
OrvaneFFmpegAudioFormat::OrvaneFFmpegAudioFormat (const juce::StringArray& demuxersToUse, juce::int64 maxFramesToDecode,
                                                  std::atomic<juce::uint32>* packetCounter)
    : juce::AudioFormat (ffmpegFormatName, ".m4a .mp4 .aac .opus .ogg .oga .wma .asf .webm .mka .mp3 .wav .flac .aif .aiff"),
      maxFrames (std::max<juce::int64> (1, maxFramesToDecode)), packetsRead (packetCounter)
{
    // Keeps the allowed demuxers the caller asked for, in the allowed order; an empty request
    // keeps all of them, and names outside the allowed list are ignored.
    for (const auto& name : allowedDemuxers())
        if (demuxersToUse.isEmpty() || demuxersToUse.contains (name))
            demuxers.add (name);
}

juce::StringArray OrvaneFFmpegAudioFormat::allowedDemuxers()
{
    return juce::StringArray (demuxerNames, static_cast<int> (std::size (demuxerNames)));
}

juce::AudioFormatReader* OrvaneFFmpegAudioFormat::createReaderFor (juce::InputStream* sourceStream,
                                                                   bool deleteStreamIfOpeningFails)
{
    // owned takes the stream at once, so every return path deletes it unless giveUp hands it back.
    std::unique_ptr<juce::InputStream> owned (sourceStream);

    auto giveUp = [&]() -> juce::AudioFormatReader*
    {
        // A caller that keeps the stream on failure gets it back undeleted.
        if (! deleteStreamIfOpeningFails)
            owned.release();
        return nullptr;
    };

    // With no demuxers left after filtering, no stream could be opened.
    if (sourceStream == nullptr || demuxers.isEmpty())
        return giveUp();

    quietenFFmpegLog();

    try
    {
        ChunkedAudio audio;
        int rate = 0;
        juce::String demuxer, decoder;

        {
            StreamDecoder decoding (*sourceStream, demuxers, maxFrames, packetsRead);

            if (! decoding.run())
                return giveUp();

            // The samples and names are moved out before the decoder, and with it every FFmpeg
            // context, is destroyed at the end of this block.
            audio = std::move (decoding.audio);
            rate = decoding.sampleRate;
            demuxer = decoding.demuxerName;
            decoder = decoding.decoderName;
        } // FFmpeg's state goes here, before the reader exists

        // If the reader's constructor throws, owned still holds the stream and the catch below
        // deletes it or hands it back according to the flag.
        auto* reader = new FFmpegReader (sourceStream, std::move (audio), rate, demuxer, decoder);
        owned.release(); // the reader owns the stream now
        return reader;
    }
    catch (const std::exception&) // out of memory, or a size no container can hold
    {
        // bad_alloc from a chunk mapping or a vector ends here as a failed open.
        return giveUp();
    }
}
} // namespace orvane
