// Counts every heap allocation made on the thread under test, so the audio path can be shown to
// allocate nothing.
#include "OrvaneAudioProcessor.h"
#include "TestSignals.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace
{
// Because the flag is thread_local, allocations by other threads still pass through the replaced
// operators but are not counted.
thread_local bool countAllocations = false;
std::atomic<int> allocationsSeen { 0 };

void* allocate (std::size_t size)
{
    if (countAllocations)
        allocationsSeen.fetch_add (1);

    // malloc(0) may return null, so a zero-size request asks for one byte; otherwise a valid
    // zero-size new could be mistaken for exhaustion and throw.
    if (auto* p = std::malloc (size == 0 ? 1 : size))
        return p;

    throw std::bad_alloc();
}

struct ScopedAllocationCount
{
    ScopedAllocationCount()  { allocationsSeen = 0; countAllocations = true; }
    ~ScopedAllocationCount() { countAllocations = false; }
};
} // namespace

// These replacements route every new and delete in the test binary through allocate and std::free,
// so the allocating and freeing sides must stay paired on malloc.
void* operator new (std::size_t size)                                 { return allocate (size); }
void* operator new[] (std::size_t size)                               { return allocate (size); }
void* operator new (std::size_t size, const std::nothrow_t&) noexcept
{
    try { return allocate (size); } catch (...) { return nullptr; }
}
void* operator new[] (std::size_t size, const std::nothrow_t&) noexcept
{
    try { return allocate (size); } catch (...) { return nullptr; }
}
void operator delete (void* p) noexcept                               { std::free (p); }
void operator delete[] (void* p) noexcept                             { std::free (p); }
void operator delete (void* p, std::size_t) noexcept                  { std::free (p); }
void operator delete[] (void* p, std::size_t) noexcept                { std::free (p); }

TEST (ProcessBlockAllocations, CountingAllocatorSeesAllocations)
{
    // Guards the guard: the counter must notice an allocation made where it counts.
    ScopedAllocationCount counting;
    auto* p = new int (3);
    delete p;
    EXPECT_EQ (allocationsSeen.load(), 1);
}

TEST (ProcessBlockAllocations, NoneWhilePlayingCapturingOrFillingUp)
{
    OrvaneAudioProcessor p;
    // The low 8000 Hz rate keeps the number of blocks needed to fill the capture small.
    p.prepareToPlay (8000.0, 512);
    velkotest::FixedTempoPlayHead playHead (128.0);
    p.setPlayHead (&playHead);

    auto block = velkotest::rampBuffer (2, 512);
    // The NaN also drives the non-finite silencing path inside the counted scope.
    block.setSample (0, 7, std::numeric_limits<float>::quiet_NaN());
    juce::MidiBuffer midi;
    // Space is reserved before counting starts so that addEvent does not grow the buffer inside
    // the counted scope; the processor empties the MIDI buffer each block, so this reserve is
    // enough.
    midi.ensureSize (64);
    p.startCapture();

    {
        ScopedAllocationCount counting;

        // 8000 Hz x 180 s fills after 2813 blocks: this covers capturing, filling and idle blocks.
        for (int i = 0; i < 2900; ++i)
        {
            midi.addEvent (juce::MidiMessage::noteOn (1, 60, 0.5f), 0);
            p.processBlock (block, midi);
        }
    }

    EXPECT_EQ (allocationsSeen.load(), 0);
    EXPECT_EQ (p.getHostBpm(), 128.0);
    // 2900 blocks run past the 2813 needed, so the capture must report itself full.
    EXPECT_TRUE (p.captureStatus()["full"]);
}
