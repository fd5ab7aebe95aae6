#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

/** Named byte buffers the editor keeps for its page. A key is a bare file name and at the same time
    the relative URL the page fetches the bytes by. Every access holds the lock for its whole
    duration, so a blob is never read half-replaced. */
class OrvaneBlobStore
{
public:
    using Bytes = std::vector<uint8_t>;

    /** Copies the bytes under key, replacing what the key held. */
    void store (const juce::String& key, const void* data, size_t size);

    /** Forgets the key; unknown keys are ignored. */
    void free (const juce::String& key);

    /** A copy of the key's bytes, leaving the blob in place. The element type is the caller's
        choice, so a copy handed on (to the web view, say) is made only once. */
    template <typename Byte = uint8_t>
    std::optional<std::vector<Byte>> copy (const juce::String& key) const
    {
        static_assert (sizeof (Byte) == 1);
        const juce::ScopedLock lock (blobLock);
        const auto it = blobs.find (key);

        if (it == blobs.end())
            return std::nullopt;

        const auto* begin = reinterpret_cast<const Byte*> (it->second.data());
        return std::vector<Byte> (begin, begin + it->second.size());
    }

    bool contains (const juce::String& key) const;
    size_t size() const;

private:
    mutable juce::CriticalSection blobLock;
    std::map<juce::String, Bytes> blobs;
};
