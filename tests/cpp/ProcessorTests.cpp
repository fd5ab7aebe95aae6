/*
 * Tests the audio processor's fixed answers to the host, its audio pass-through and metering, host
 * tempo tracking, supported bus layouts, and the saving and restoring of its session text. State
 * goes through JUCE's XML-to-binary wrapper: stateBlob builds a blob from hand-written XML, and
 * restore feeds a blob back through setStateInformation. The state tests check that valid text
 * round-trips exactly and that each rejected or malformed blob leaves the previously set session
 * text in place.
 */
#include "OrvaneAudioProcessor.h"
#include "TestSignals.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using velkotest::FixedTempoPlayHead;

namespace
{
juce::MemoryBlock stateBlob (const juce::String& xmlText)
{
    // parseXML's result is dereferenced without a check, so callers pass only well-formed XML.
    auto xml = juce::parseXML (xmlText);
    juce::MemoryBlock block;
    juce::AudioProcessor::copyXmlToBinary (*xml, block);
    return block;
}

void restore (OrvaneAudioProcessor& p, const juce::MemoryBlock& block)
{
    p.setStateInformation (block.getData(), static_cast<int> (block.getSize()));
}
} // namespace

TEST (Processor, IdentityAndFixedAnswers)
{
    OrvaneAudioProcessor p;
    EXPECT_EQ (p.getName(), "Velko");
    EXPECT_FALSE (p.acceptsMidi());
    EXPECT_TRUE (p.producesMidi());
    EXPECT_FALSE (p.isMidiEffect());
    EXPECT_EQ (p.getTailLengthSeconds(), 0.0);
    EXPECT_TRUE (p.hasEditor());
    EXPECT_EQ (p.getNumPrograms(), 1);
    EXPECT_EQ (p.getCurrentProgram(), 0);
    EXPECT_TRUE (p.getProgramName (0).isEmpty());
    EXPECT_TRUE (p.getParameters().isEmpty());

    ASSERT_EQ (p.getBusCount (true), 1);
    ASSERT_EQ (p.getBusCount (false), 1);
    EXPECT_EQ (p.getBus (true, 0)->getName(), "Input");
    EXPECT_EQ (p.getBus (false, 0)->getName(), "Output");
    EXPECT_EQ (p.getBus (true, 0)->getDefaultLayout(), juce::AudioChannelSet::stereo());
    EXPECT_EQ (p.getBus (false, 0)->getDefaultLayout(), juce::AudioChannelSet::stereo());
    EXPECT_TRUE (p.getBus (true, 0)->isEnabledByDefault());
}

TEST (Processor, PassesAudioThroughAndSilencesNonFiniteSamples)
{
    OrvaneAudioProcessor p;
    p.prepareToPlay (44100.0, 512);

    auto buffer = velkotest::rampBuffer (2, 512);
    // NaN and both infinities sit on different channels and samples; the expected copy zeroes
    // exactly those, leaving every finite sample, the 0.75 peak included, unchanged.
    buffer.setSample (0, 10, std::numeric_limits<float>::quiet_NaN());
    buffer.setSample (1, 20, std::numeric_limits<float>::infinity());
    buffer.setSample (1, 21, -std::numeric_limits<float>::infinity());
    buffer.setSample (0, 30, 0.75f);
    const auto expected = [&]
    {
        auto copy = buffer;
        copy.setSample (0, 10, 0.0f);
        copy.setSample (1, 20, 0.0f);
        copy.setSample (1, 21, 0.0f);
        return copy;
    }();

    juce::MidiBuffer midi;
    midi.addEvent (juce::MidiMessage::noteOn (1, 60, 0.5f), 0);
    p.processBlock (buffer, midi);

    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < 512; ++i)
            ASSERT_EQ (buffer.getSample (c, i), expected.getSample (c, i)) << "channel " << c << " sample " << i;

    // Incoming MIDI is consumed: the buffer is empty after the block even though a note-on went
    // in.
    EXPECT_TRUE (midi.isEmpty());
    // The non-finite samples are not part of the peak.
    EXPECT_FLOAT_EQ (p.getMeterLevel(), 0.75f);
}

TEST (Processor, MeterDecaysPerBlock)
{
    OrvaneAudioProcessor p;
    p.prepareToPlay (48000.0, 64);
    juce::MidiBuffer midi;

    juce::AudioBuffer<float> block (2, 64);
    block.clear();
    block.setSample (1, 5, -1.0f);
    p.processBlock (block, midi);
    // The meter holds the absolute peak, so a -1.0 sample reads 1.0.
    EXPECT_FLOAT_EQ (p.getMeterLevel(), 1.0f);

    float expected = 1.0f;

    for (int i = 0; i < 4; ++i)
    {
        block.clear();
        p.processBlock (block, midi);
        // Each silent block multiplies the held level by 0.92: 0.92, 0.8464, 0.778688, then
        // 0.71639296.
        expected *= 0.92f;
        EXPECT_NEAR (p.getMeterLevel(), expected, 1e-6f) << "after silent block " << i + 1;
    }

    // A louder peak than the held value takes over at once.
    block.setSample (0, 0, 0.9f);
    p.processBlock (block, midi);
    // 0.9 exceeds the decayed 0.7164, so it replaces the held value.
    EXPECT_FLOAT_EQ (p.getMeterLevel(), 0.9f);

    p.prepareToPlay (48000.0, 64);
    // prepareToPlay resets the meter to zero.
    EXPECT_EQ (p.getMeterLevel(), 0.0f);
}

TEST (Processor, HostTempoIsKeptUntilANewPositiveOne)
{
    OrvaneAudioProcessor p;
    p.prepareToPlay (44100.0, 32);
    juce::MidiBuffer midi;
    juce::AudioBuffer<float> block (2, 32);
    block.clear();

    EXPECT_EQ (p.getHostBpm(), 0.0);

    // noTempo is a play head that reports no BPM at all, which is distinct from having no play
    // head.
    FixedTempoPlayHead at120 (120.0), noTempo (std::nullopt), zero (0.0), negative (-5.0), at90 (90.0);

    struct Step { juce::AudioPlayHead* head; double expected; };
    // 120 is taken; a null play head, a missing tempo, 0 and -5 each leave 120 in place; 90 then
    // replaces it.
    const Step steps[] = { { &at120, 120.0 }, { nullptr, 120.0 }, { &noTempo, 120.0 },
                           { &zero, 120.0 }, { &negative, 120.0 }, { &at90, 90.0 } };

    for (const auto& step : steps)
    {
        p.setPlayHead (step.head);
        p.processBlock (block, midi);
        EXPECT_EQ (p.getHostBpm(), step.expected);
    }

    p.prepareToPlay (48000.0, 32);
    // Unlike the meter, the tempo survives prepareToPlay.
    EXPECT_EQ (p.getHostBpm(), 90.0);
}

TEST (Processor, BusLayouts)
{
    using Set = juce::AudioChannelSet;
    struct Case { Set in, out; bool supported; };
    // Accepted are matching mono or stereo in and out, or no input with mono or stereo out;
    // mismatched widths, 5.1 and a disabled output are refused.
    const Case cases[] = {
        { Set::stereo(),   Set::stereo(),                true },
        { Set::mono(),     Set::mono(),                  true },
        { Set::disabled(), Set::stereo(),                true },
        { Set::disabled(), Set::mono(),                  true },
        { Set::mono(),     Set::stereo(),                false },
        { Set::stereo(),   Set::mono(),                  false },
        { Set::create5point1(), Set::create5point1(),    false },
        { Set::disabled(), Set::create5point1(),         false },
        { Set::disabled(), Set::disabled(),              false },
    };

    OrvaneAudioProcessor p;

    for (const auto& c : cases)
    {
        juce::AudioProcessor::BusesLayout layout;
        layout.inputBuses.add (c.in);
        layout.outputBuses.add (c.out);
        EXPECT_EQ (p.isBusesLayoutSupported (layout), c.supported)
            << c.in.getDescription() << " -> " << c.out.getDescription();
    }
}

TEST (ProcessorState, RoundTripsAwkwardText)
{
    const juce::String texts[] = {
        R"({"v":1,"name":"Say \"hi\" <b>&amp;</b> 'x'","source":"piano"})",
        juce::CharPointer_UTF8 ("na\xc3\xafve caf\xc3\xa9 \xe2\x99\xab \xf0\x9f\x8e\xb9 \xe6\xbc\xa2\xe5\xad\x97"),
        "line one\nline two\r\n\ttabbed   spaced  ",
        "]]> <!-- --> <?xml?>",
        {},
    };

    for (const auto& text : texts)
    {
        OrvaneAudioProcessor source;
        source.setSessionState (text);
        juce::MemoryBlock saved;
        source.getStateInformation (saved);

        // JUCE's binary wrapper: magic, length, text, terminating zero.
        ASSERT_GE (saved.getSize(), 9u);
        EXPECT_EQ (juce::ByteOrder::littleEndianInt (saved.getData()), 0x21324356u);
        EXPECT_EQ (juce::ByteOrder::littleEndianInt (juce::addBytesToPointer (saved.getData(), 4)), saved.getSize() - 9);
        EXPECT_EQ (static_cast<const char*> (saved.getData())[saved.getSize() - 1], 0);

        OrvaneAudioProcessor target;
        restore (target, saved);
        EXPECT_EQ (target.getSessionState(), text);

        const auto xml = juce::AudioProcessor::getXmlFromBinary (saved.getData(), static_cast<int> (saved.getSize()));
        ASSERT_NE (xml, nullptr);
        EXPECT_EQ (xml->getTagName(), "ORVANE");
        EXPECT_EQ (xml->getIntAttribute ("version"), 1);
    }
}

TEST (ProcessorState, RejectedDataLeavesTheStateUnchanged)
{
    const auto valid = stateBlob (R"(<ORVANE version="1" ui="new"/>)");

    auto wrongMagic = valid;
    // Flips bits of the first magic byte.
    static_cast<char*> (wrongMagic.getData())[0] ^= 0x55;

    const auto truncatedXml = [&]
    {
        juce::MemoryBlock block;
        juce::AudioProcessor::copyXmlToBinary (*juce::parseXML (R"(<ORVANE version="1" ui="new"/>)"), block);
        // Keeps the 8-byte header and the first 12 bytes of text, cutting the XML mid-element
        // while the length field still claims the full text.
        juce::MemoryBlock cut (block.getData(), 8 + 12);
        return cut;
    }();

    juce::MemoryBlock zeroLength (valid.getData(), valid.getSize());
    // Sets the length field, the second 32-bit word, to zero.
    static_cast<uint32_t*> (zeroLength.getData())[1] = 0;

    juce::MemoryBlock eightBytes (valid.getData(), 8);
    // A well-formed wrapper around text that is not XML.
    juce::MemoryBlock notXml;
    {
        juce::MemoryOutputStream out (notXml, false);
        out.writeInt (0x21324356);
        out.writeInt (11);
        out.write ("hello world", 11);
        out.writeByte (0);
    }

    // Over 64 MiB: a valid wrapper followed by padding the parser would otherwise accept.
    juce::MemoryBlock huge (100 * 1024 * 1024, true);
    huge.copyFrom (valid.getData(), 0, valid.getSize());

    struct Case { const char* what; const juce::MemoryBlock* data; };
    const Case cases[] = { { "wrong magic", &wrongMagic }, { "truncated xml", &truncatedXml },
                           { "zero length", &zeroLength }, { "eight bytes", &eightBytes },
                           { "not xml", &notXml }, { "100 MB", &huge } };

    for (const auto& c : cases)
    {
        OrvaneAudioProcessor p;
        p.setSessionState ("kept");
        restore (p, *c.data);
        EXPECT_EQ (p.getSessionState(), "kept") << c.what;
    }

    OrvaneAudioProcessor p;
    p.setSessionState ("kept");
    // A null pointer, a zero size and a negative size are each ignored.
    p.setStateInformation (nullptr, 100);
    p.setStateInformation (valid.getData(), 0);
    p.setStateInformation (valid.getData(), -1);
    EXPECT_EQ (p.getSessionState(), "kept");

    // The same valid blob still restores, so the earlier cases failed because of their data.
    restore (p, valid);
    EXPECT_EQ (p.getSessionState(), "new");
}

TEST (ProcessorState, TreeWithoutUiClearsTheStateAndTypeIsNotChecked)
{
    OrvaneAudioProcessor p;
    p.setSessionState ("old");
    // A tree without a ui attribute sets the session text to empty rather than keeping the old
    // text.
    restore (p, stateBlob (R"(<ORVANE version="1"/>)"));
    EXPECT_EQ (p.getSessionState(), "");

    // Neither the tag name nor the version is checked; ui is taken from any tree.
    restore (p, stateBlob (R"(<OTHER version="7" ui="taken anyway"/>)"));
    EXPECT_EQ (p.getSessionState(), "taken anyway");
}

TEST (ProcessorState, LengthLongerThanTheDataReadsWhatIsThere)
{
    auto block = stateBlob (R"(<ORVANE version="1" ui="short"/>)");
    // Claims a 1 GiB text length, yet the reader returns the attribute from the bytes actually
    // present.
    static_cast<uint32_t*> (block.getData())[1] = 1u << 30;

    OrvaneAudioProcessor p;
    restore (p, block);
    EXPECT_EQ (p.getSessionState(), "short");
}

TEST (ProcessorState, RandomBlobsNeverCrashOrChangeTheState)
{
    // A fixed seed makes any failing round reproducible.
    juce::Random random (20261213);
    OrvaneAudioProcessor p;
    p.setSessionState ("kept");

    for (int round = 0; round < 3000; ++round)
    {
        // Each blob has a random length from 0 to 299 bytes.
        juce::MemoryBlock block (static_cast<size_t> (random.nextInt (300)), false);

        for (size_t i = 0; i < block.getSize(); ++i)
            block[i] = static_cast<char> (random.nextInt (256));

        // Half of them pass the wrapper's checks, so the XML parser sees the garbage.
        if (block.getSize() >= 8 && round % 2 == 0)
        {
            static_cast<uint32_t*> (block.getData())[0] = juce::ByteOrder::swapIfBigEndian (0x21324356u);
            // A claimed length from 0 to 399 may be shorter or longer than the real data, covering
            // both cases.
            static_cast<uint32_t*> (block.getData())[1] = static_cast<uint32_t> (random.nextInt (400));
        }

        restore (p, block);
        ASSERT_EQ (p.getSessionState(), "kept") << "round " << round;
    }
}
