/*
 * Keeps named byte buffers behind one lock: store copies bytes in, free removes them, and lookups
 * only query.
 */
#include "OrvaneBlobStore.h"

void OrvaneBlobStore::store (const juce::String& key, const void* data, size_t size)
{
    const auto* bytes = static_cast<const uint8_t*> (data);
    // A null pointer stores an empty blob whatever size says. The copy is made before locking, so
    // the lock covers only the replacement.
    Bytes copied (bytes, bytes + (bytes != nullptr ? size : 0));

    const juce::ScopedLock lock (blobLock);
    blobs[key] = std::move (copied);
}

void OrvaneBlobStore::free (const juce::String& key)
{
    const juce::ScopedLock lock (blobLock);
    blobs.erase (key);
}

bool OrvaneBlobStore::contains (const juce::String& key) const
{
    const juce::ScopedLock lock (blobLock);
    return blobs.find (key) != blobs.end();
}

size_t OrvaneBlobStore::size() const
{
    const juce::ScopedLock lock (blobLock);
    return blobs.size();
}
