/*
 * Frames requests, progress and results as raw native-order bytes over one file descriptor, with
 * writeAll and readAll looping over partial transfers so that every record arrives whole or the
 * call fails. A request is a header built in a memory stream followed by the audio bytes;
 * receiveRequest reads the same fields in the same order, checks magic and version, hands the
 * fields to onFields and then spools the audio. Each response is a one-byte tag and a body: a
 * progress float, or a result with state, reason, counts and four float vectors. Counts read from
 * the stream are capped before anything is allocated.
 */
#include "EngineProtocol.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

namespace orvane::engineProtocol
{
bool writeAll (int fd, const void* data, size_t size)
{
    const auto* bytes = static_cast<const char*> (data);
    // Starts by trying send; on a pipe or file the first send fails with ENOTSOCK, and from then
    // on this call uses write for the rest of its bytes.
    bool isSocket = true;

    while (size > 0)
    {
        // MSG_NOSIGNAL: a vanished peer must be an error to handle, not a signal that ends the host.
        auto written = isSocket ? send (fd, bytes, size, MSG_NOSIGNAL) : write (fd, bytes, size);

        // A failed send wrote nothing, so retrying the same bytes with write loses none of them.
        if (written < 0 && errno == ENOTSOCK && isSocket)
        {
            isSocket = false;
            continue;
        }

        if (written < 0 && errno == EINTR)
            continue;

        // Zero bytes written with bytes still left counts as failure, so the loop cannot spin
        // without progress.
        if (written <= 0)
            return false;

        bytes += written;
        size -= static_cast<size_t> (written);
    }

    return true;
}

bool readAll (int fd, void* data, size_t size)
{
    auto* bytes = static_cast<char*> (data);

    while (size > 0)
    {
        const auto got = read (fd, bytes, size);

        if (got < 0 && errno == EINTR)
            continue;

        // A read of zero is end of stream; a peer that closes in the middle of a value makes the
        // whole read fail instead of leaving it half filled.
        if (got <= 0)
            return false;

        bytes += got;
        size -= static_cast<size_t> (got);
    }

    return true;
}

namespace
{
template <typename T>
void put (juce::MemoryOutputStream& out, T value)
{
    // The value's bytes are written as they lie in memory, which is only meaningful for trivially
    // copyable types.
    static_assert (std::is_trivially_copyable_v<T>);
    out.write (&value, sizeof (T)); // both ends are the same machine and build: native order is little-endian
}

template <typename T>
bool get (int fd, T& value)
{
    return readAll (fd, &value, sizeof (T));
}

bool sendFloats (int fd, const std::vector<float>& values)
{
    const auto count = static_cast<juce::uint64> (values.size());
    // An 8-byte count, then the raw floats; an empty vector sends only the count, since writeAll
    // with size 0 returns true at once.
    return writeAll (fd, &count, sizeof (count)) && writeAll (fd, values.data(), values.size() * sizeof (float));
}

bool receiveFloats (int fd, std::vector<float>& values, juce::uint64 limit)
{
    juce::uint64 count = 0;

    // The limit is checked before resize, so a corrupt count cannot trigger a huge allocation;
    // maxResultFloats of 2^34 floats would already be 64 GiB.
    if (! get (fd, count) || count > limit)
        return false;

    values.resize (static_cast<size_t> (count));
    return readAll (fd, values.data(), values.size() * sizeof (float));
}

// Bounds that no real result comes near; a larger count means a corrupt stream, not an allocation.
constexpr juce::uint64 maxResultFloats = juce::uint64 (1) << 34;
constexpr juce::uint64 maxAudioBytes = juce::uint64 (1) << 36;
constexpr juce::uint32 maxReasonBytes = 1 << 16;
} // namespace

bool sendRequest (int fd, const NativeJob& job)
{
    juce::MemoryOutputStream header;
    // The field order and widths here must match receiveRequest exactly; bools and enums are
    // narrowed to fixed-size integers so both ends agree on their size.
    put (header, requestMagic);
    put (header, version);
    put (header, job.highPassHz);
    put (header, job.lowPassHz);
    put (header, static_cast<juce::int32> (job.stem));
    put (header, static_cast<juce::int32> (job.semitones));
    put (header, static_cast<juce::uint8> (job.autoTune));
    put (header, job.fineCents);
    put (header, static_cast<juce::uint8> (job.mono));
    put (header, static_cast<juce::uint64> (job.audio.getSize()));

    return writeAll (fd, header.getData(), header.getDataSize())
        && writeAll (fd, job.audio.getData(), job.audio.getSize());
}

std::optional<ReceivedRequest> receiveRequest (int fd, bool* endedBefore, const std::function<void (const NativeJob&)>& onFields)
{
    juce::uint32 magic = 0, requestVersion = 0;
    char first = 0;
    ssize_t got = 0;

    // The first byte is read on its own so that an end of stream at a request boundary (got == 0)
    // can be told apart from one inside a header.
    do
        got = read (fd, &first, 1);
    while (got < 0 && errno == EINTR);

    if (endedBefore != nullptr)
        *endedBefore = got == 0;

    if (got != 1)
        return std::nullopt;

    // The byte already read becomes the magic's lowest byte and the other three follow it, which
    // is the little-endian layout put wrote.
    std::memcpy (&magic, &first, 1);

    if (! readAll (fd, reinterpret_cast<char*> (&magic) + 1, sizeof (magic) - 1) || ! get (fd, requestVersion)
        || magic != requestMagic || requestVersion != version)
        return std::nullopt;

    auto job = std::make_shared<NativeJob>();
    juce::int32 stem = 0, semitones = 0;
    juce::uint8 autoTune = 1, mono = 0;
    juce::uint64 audioBytes = 0;

    if (! get (fd, job->highPassHz) || ! get (fd, job->lowPassHz) || ! get (fd, stem) || ! get (fd, semitones)
        || ! get (fd, autoTune) || ! get (fd, job->fineCents) || ! get (fd, mono) || ! get (fd, audioBytes)
        || audioBytes > maxAudioBytes)
        return std::nullopt;

    job->stem = stem;
    job->semitones = semitones;
    job->autoTune = autoTune != 0;
    job->mono = mono != 0;

    // The callback runs after the fields are read and before any audio byte is, so it must not
    // expect the audio.
    if (onFields)
        onFields (*job);

    auto audio = std::make_unique<SpooledBytes>();

    // audioBytes was capped above at 2^36 bytes before it got here.
    if (! audio->readFrom (fd, static_cast<size_t> (audioBytes)))
        return std::nullopt;

    return ReceivedRequest { std::move (job), std::move (audio) };
}

bool sendProgress (int fd, float progress)
{
    // Five bytes: the tag, then the float's bytes; a char array has no padding between them.
    char record[1 + sizeof (float)] = { progressRecord };
    std::memcpy (record + 1, &progress, sizeof (float));
    return writeAll (fd, record, sizeof (record));
}

bool sendResult (int fd, const NativeJob& job)
{
    juce::MemoryOutputStream header;
    put (header, resultRecord);
    put (header, static_cast<juce::int32> (job.state.load()));
    const auto reason = job.reason.toStdString();
    // The reason travels as a byte count and its UTF-8 bytes, with no terminator.
    put (header, static_cast<juce::uint32> (reason.size()));
    header.write (reason.data(), reason.size());
    put (header, static_cast<juce::int32> (job.numFrames));
    put (header, job.tuning);
    put (header, job.timeScale);
    put (header, job.stemRate);

    // Header, then frames, onsets, contours and stemAudio in that order, which receiveResponses
    // reads back in the same order.
    return writeAll (fd, header.getData(), header.getDataSize())
        && sendFloats (fd, job.frames) && sendFloats (fd, job.onsets)
        && sendFloats (fd, job.contours) && sendFloats (fd, job.stemAudio);
}

std::optional<int> receiveResponses (int fd, NativeJob& job)
{
    for (;;)
    {
        char type = 0;

        if (! get (fd, type))
            return std::nullopt;

        if (type == progressRecord)
        {
            float progress = 0.0f;

            if (! get (fd, progress))
                return std::nullopt;

            job.progress.store (progress);
            job.heard();
            continue;
        }

        // Any tag other than the two known ones means the stream is out of step, and reading stops
        // with nothing.
        if (type != resultRecord)
            return std::nullopt;

        juce::int32 state = 0, numFrames = 0;
        juce::uint32 reasonBytes = 0;

        if (! get (fd, state) || ! get (fd, reasonBytes) || reasonBytes > maxReasonBytes)
            return std::nullopt;

        // reasonBytes was capped at 64 KiB above, so this allocation stays bounded.
        std::string reason (reasonBytes, '\0');

        if (! readAll (fd, reason.data(), reason.size()) || ! get (fd, numFrames) || ! get (fd, job.tuning)
            || ! get (fd, job.timeScale) || ! get (fd, job.stemRate)
            || ! receiveFloats (fd, job.frames, maxResultFloats) || ! receiveFloats (fd, job.onsets, maxResultFloats)
            || ! receiveFloats (fd, job.contours, maxResultFloats) || ! receiveFloats (fd, job.stemAudio, maxResultFloats))
            return std::nullopt;

        const auto rows = static_cast<size_t> (std::max (numFrames, 0));
        // With numFrames 100, frames and onsets must each hold 100 × noteColumns values and
        // contours 100 × contourColumns; stemAudio is not checked.
        const bool shapesAgree = numFrames >= 0 && job.frames.size() == rows * noteColumns
                                 && job.onsets.size() == rows * noteColumns && job.contours.size() == rows * contourColumns;

        // A Failed result is accepted whatever its shapes, a Done result only when they agree, and
        // any other state yields nothing.
        if ((state != Done && state != Failed) || (state == Done && ! shapesAgree))
            return std::nullopt;

        // reason and numFrames are only written once the result has passed the checks above.
        job.reason = juce::String::fromUTF8 (reason.data(), static_cast<int> (reason.size()));
        job.numFrames = numFrames;
        return state;
    }
}
} // namespace orvane::engineProtocol
