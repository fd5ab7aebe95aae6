#pragma once

#include "NativeJob.h"
#include "SpooledBytes.h"

#include <functional>
#include <optional>

/** What the plug-in and its engine process say to each other over one socket.

    A request is the job's fields and audio bytes; the engine answers each with progress records
    and, last, one result record, and then reads the next request, until the input ends. The
    plug-in sends one request and closes its sending side; velko sends one after another. Integers and floats are
    little-endian; vectors are a 64-bit count followed by 32-bit floats. */
namespace orvane::engineProtocol
{
constexpr juce::uint32 requestMagic = 0x514b4c56; // "VLKQ"
constexpr juce::uint32 version = 1;
constexpr char progressRecord = 'P';
constexpr char resultRecord = 'R';

/** Writes all bytes, retrying short writes; false when the peer is gone. Never raises SIGPIPE. */
bool writeAll (int fd, const void* data, size_t size);

/** Reads exactly `size` bytes; false at end of stream or on error. */
bool readAll (int fd, void* data, size_t size);

bool sendRequest (int fd, const NativeJob& job);

/** A request as the engine holds it: the job's fields, and the file's bytes beside it (spooled to
    a file when large, so that a long file is not held in the engine's memory). */
struct ReceivedRequest
{
    std::shared_ptr<NativeJob> job;
    std::unique_ptr<SpooledBytes> audio;
};

/** Reads a whole request; nothing when the stream ends early or is not one. `endedBefore`, when
    given, tells whether the stream had ended before the request's first byte: the normal end.
    `onFields`, when given, sees the job's fields as soon as they are read, before the audio bytes
    (work the job will need can start while they arrive). */
std::optional<ReceivedRequest> receiveRequest (int fd, bool* endedBefore = nullptr,
                                               const std::function<void (const NativeJob&)>& onFields = {});

bool sendProgress (int fd, float progress);

/** The job's outcome: state, reason and every result field. */
bool sendResult (int fd, const NativeJob& job);

/** Reads records into `job` (progress as it comes, results as they arrive) until the stream ends.
    Answers the state the engine reported, or nothing when no complete result arrived. */
std::optional<int> receiveResponses (int fd, NativeJob& job);
} // namespace orvane::engineProtocol
