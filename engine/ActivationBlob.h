#pragma once

#include "NativeJob.h"

namespace orvane
{
/** The activation blob the page reads ("bp-out.bin"): numFrames rows of frames, then of onsets,
    then of contours, as 32-bit little-endian floats with nothing else, 1,760 bytes per row.
    Arrays shorter than numFrames rows contribute what they hold. */
juce::MemoryBlock activationBlob (const NativeJob& job);
} // namespace orvane
