/*
 * Copies a job's frame, onset and contour activations back to back into one block of raw floats,
 * capped at numFrames rows and at what each array holds.
 */
#include "ActivationBlob.h"

#include <cstring>

namespace orvane
{
juce::MemoryBlock activationBlob (const NativeJob& job)
{
   #if JUCE_BIG_ENDIAN
    #error "the activation blob is little-endian: convert the floats here"
   #endif

    const auto rows = static_cast<size_t> (juce::jmax (0, job.numFrames));
    // Frames and onsets share one count, so both note sections are equally long and the contours
    // start at exactly 2 * noteBytes.
    const auto noteCount = juce::jmin (rows * noteColumns, job.frames.size(), job.onsets.size());
    const auto contourCount = juce::jmin (rows * contourColumns, job.contours.size());
    const auto noteBytes = noteCount * sizeof (float);

    juce::MemoryBlock blob (2 * noteBytes + contourCount * sizeof (float));

    if (blob.isEmpty())
        return blob;

    auto* out = static_cast<char*> (blob.getData());
    std::memcpy (out, job.frames.data(), noteBytes);
    std::memcpy (out + noteBytes, job.onsets.data(), noteBytes);
    std::memcpy (out + 2 * noteBytes, job.contours.data(), contourCount * sizeof (float));
    return blob;
}
} // namespace orvane
