#pragma once

#include <juce_core/juce_core.h>

namespace orvane
{
/** Bytes read once from a stream and then read in place, held where their size calls for.

    Small inputs are held in memory. Larger ones go to an unlinked file in the temporary folder,
    mapped read-only: their pages belong to the page cache, which reads them in as they are touched
    and may drop them again, so a file of gigabytes does not cost the engine gigabytes of its own
    memory. The file has no name from the moment it is made and vanishes with the process, however
    it ends. When no such file can be made or written (no folder, a full disk), the bytes are held
    in memory after all. */
class SpooledBytes
{
public:
    /** Inputs above this many bytes are spooled to a file. */
    static constexpr size_t defaultSpoolAbove = size_t { 64 } << 20;

    SpooledBytes() = default;
    ~SpooledBytes();

    SpooledBytes (const SpooledBytes&) = delete;
    SpooledBytes& operator= (const SpooledBytes&) = delete;

    /** Reads exactly `size` bytes from `fd`, replacing what was held. False when the stream ends
        early or fails, or when the bytes can be held nowhere; nothing is held then. `folder` is
        where a spool file is made: empty means $TMPDIR, else /tmp. */
    bool readFrom (int fd, size_t size, size_t spoolAbove = defaultSpoolAbove, const juce::String& folder = {});

    const void* getData() const noexcept { return mapped != nullptr ? mapped : memory.getData(); }
    size_t getSize() const noexcept { return size; }

    /** True when the bytes are in a mapped spool file rather than in memory. */
    bool isSpooled() const noexcept { return mapped != nullptr; }

private:
    void clear();
    bool spool (int fd, int file);

    juce::MemoryBlock memory;
    void* mapped = nullptr;
    size_t size = 0;
};
} // namespace orvane
