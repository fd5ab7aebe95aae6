/*
 * Tests OrvaneStateReader, which scans saved-state XML against Limits before any XML parser sees
 * it and returns a refusal reason, or an empty string when the text is accepted. It also screens
 * settings files by their leading tag and their nesting, and reads the session text from the ui
 * attribute of a state block. The processor test feeds crafted states through setStateInformation
 * and expects each one either to be taken whole or to be refused with one log line, leaving the
 * earlier session in place.
 */
#include "OrvaneAudioProcessor.h"
#include "OrvaneStateReader.h"

#include "../host/CraftedStates.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>

namespace
{
// Passes the UTF-8 byte count rather than the character count, since the size limit is in bytes.
juce::String check (const juce::String& xml, const OrvaneStateReader::Limits& limits = {})
{
    return OrvaneStateReader::checkXml (xml.toRawUTF8(), xml.getNumBytesAsUTF8(), limits);
}

// nested (3) gives <a><a><a></a></a></a>, which is three levels deep and holds three elements.
juce::String nested (int depth)
{
    return juce::String::repeatedString ("<a>", depth) + juce::String::repeatedString ("</a>", depth);
}
} // namespace

// Small limits let each bound be reached with a short string; each case gives the exact refusal
// text, or an empty string for acceptance.
TEST (StateReader, KeepsItsBoundsOnEachKindOfText)
{
    OrvaneStateReader::Limits small;
    small.maxDepth = 3;
    small.maxElements = 5;
    small.maxAttributes = 6;
    small.maxAttributesPerElement = 4;
    small.maxBytes = 200;

    struct Case { const char* what; juce::String xml; const char* refusal; };
    // The self-closed case holds five elements at depth three, exactly at both bounds, while the
    // element case holds six. The total-attribute case has seven attributes spread over two
    // elements, and neither element has more than four on its own.
    const Case cases[] = {
        { "a state as the plug-in writes it", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ORVANE version=\"1\" ui=\"{&quot;v&quot;:1}\"/>", "" },
        { "nesting at the bound", nested (3), "" },
        { "nesting past the bound", nested (4), "elements nested deeper than 3 levels" },
        { "self-closed elements do not nest", "<a><a><a><b/><b/></a></a></a>", "" },
        { "elements past the bound", "<r><b/><b/><b/><b/><b/></r>", "more than 5 elements" },
        { "attributes of one element past the bound", "<r a=\"1\" b=\"2\" c=\"3\" d=\"4\" e=\"5\"/>", "an element with more than 4 attributes" },
        { "attributes in all past the bound", "<r a='1' b='2' c='3'><s a='1' b='2' c='3' d='4'/></r>", "more than 6 attributes" },
        { "'>' and '=' inside quoted values", "<r a=\"x>y=z\" b='<q>=\"'/>", "" },
        { "markup inside comments and CDATA is text", "<r><!-- <a><a><a><a> --><![CDATA[<a><a><a><a>]]></r>", "" },
        { "a document type", "<!DOCTYPE r [<!ENTITY e \"x\">]><r a=\"&e;\"/>", "it declares a document type or entities" },
        { "an entity declared alone", "<!ENTITY e \"x\"><r/>", "it declares a document type or entities" },
        { "a start tag cut short", "<r a=\"1", "a start tag is cut short" },
        { "a comment cut short", "<r><!-- ", "a comment is cut short" },
        { "an end tag with no start", "</r>", "an element is closed that was never opened" },
        { "larger than the bound", juce::String::repeatedString (" ", 201), "larger than 200 bytes" },
    };

    for (const auto& c : cases)
        EXPECT_EQ (check (c.xml, small), c.refusal) << c.what;
}

// A settings file is accepted as plain XML or with JUCE's PROP binary header. A CROP header is
// refused, and so is XML nested 5000 deep under the default limits. A missing file gives no
// refusal.
TEST (StateReader, SettingsFilesAreCheckedBeforeJuceReadsThem)
{
    // The false stops JUCE adding a bracketed number to the name; getNonexistentChildFile still
    // avoids names already in use.
    const auto folder = juce::File::getSpecialLocation (juce::File::tempDirectory).getNonexistentChildFile ("velko-settings", "", false);
    ASSERT_TRUE (folder.createDirectory());

    struct Case { const char* what; juce::String content; bool refused; };
    const Case cases[] = {
        { "JUCE's XML settings", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<PROPERTIES><VALUE name=\"filterState\" val=\"1.x\"/></PROPERTIES>", false },
        { "JUCE's binary settings", "PROP\x01\0\0\0", false },
        { "compressed settings", "CROP\x01\0\0\0", true },
        { "nested settings", "<PROPERTIES>" + nested (5000) + "</PROPERTIES>", true },
    };

    for (const auto& c : cases)
    {
        // The same file is overwritten for each case.
        const auto file = folder.getChildFile ("Velko.settings");
        ASSERT_TRUE (file.replaceWithText (c.content));
        EXPECT_EQ (OrvaneStateReader::checkSettingsFile (file).isNotEmpty(), c.refused) << c.what;
    }

    EXPECT_EQ (OrvaneStateReader::checkSettingsFile (folder.getChildFile ("missing.settings")), "");
    folder.deleteRecursively();
}

// Each crafted state goes to a fresh processor that already holds the session "before". Acceptance
// replaces that session, sets the host revision to 1 and logs nothing. Refusal keeps the session,
// leaves the revision at 0 and logs exactly one line that starts with "state refused: ".
TEST (ProcessorState, CraftedStatesAreRefusedWithALogLineAndHarmlessOnesTaken)
{
    struct CapturingLogger final : juce::Logger
    {
        void logMessage (const juce::String& message) override { lines.add (message); }
        juce::StringArray lines;
    } logger;

    // The logger captures the lines written during setStateInformation. It is a local object, so
    // it is unset again at the end, before it is destroyed.
    juce::Logger::setCurrentLogger (&logger);

    for (const auto& crafted : craftedstates::table())
    {
        // The processor sees no VST3 trailer: nested private data is the VST3 test's to show.
        if (crafted.shape.privateDepth > 0)
            continue;

        OrvaneAudioProcessor p;
        p.setSessionState ("before");
        // Cleared after setSessionState so that only lines from the state being applied are
        // counted.
        logger.lines.clear();
        const auto state = craftedstates::makeWithoutTrailer (crafted.shape);
        p.setStateInformation (state.getData(), static_cast<int> (state.getSize()));

        if (crafted.accepted)
        {
            EXPECT_EQ (p.getSessionState(), crafted.shape.session) << crafted.name;
            EXPECT_EQ (p.getHostRevision(), 1u) << crafted.name;
            EXPECT_TRUE (logger.lines.isEmpty()) << crafted.name;
        }
        else
        {
            EXPECT_EQ (p.getSessionState(), "before") << crafted.name;
            EXPECT_EQ (p.getHostRevision(), 0u) << crafted.name;
            ASSERT_EQ (logger.lines.size(), 1) << crafted.name;
            EXPECT_TRUE (logger.lines[0].startsWith ("state refused: ")) << logger.lines[0];
        }
    }

    juce::Logger::setCurrentLogger (nullptr);
}

// The expected text is what JUCE's parser would give. The five named entities, decimal and hex
// character references, and &AMP; all decode. An unknown or unterminated entity, or text that is
// not XML, is a refusal (nullopt). No ui attribute, or a ui attribute only on a child, gives an
// empty string rather than a refusal.
TEST (StateReader, TheSessionAttributeReadsAsJucesParserWouldReadIt)
{
    struct Case { const char* what; const char* xml; std::optional<juce::String> session; };
    const Case cases[] = {
        { "every entity JUCE knows", "<ORVANE version=\"1\" ui=\"&amp;&lt;&gt;&quot;&apos;&#233;&#xE9;&AMP;\"/>",
          juce::String (juce::CharPointer_UTF8 ("&<>\"'\xc3\xa9\xc3\xa9&")) },
        { "single quotes, after another attribute", "<?xml version=\"1.0\"?><!-- saved --><ORVANE version='1' ui='{\"a\":\"<x>\"}'/>",
          juce::String ("{\"a\":\"<x>\"}") },
        { "an attribute whose name ends in ui", "<ORVANE gui=\"no\" ui=\"yes\"/>", juce::String ("yes") },
        { "no ui", "<ORVANE version=\"1\"/>", juce::String() },
        { "a ui attribute of a child only", "<ORVANE><c ui=\"child\"/></ORVANE>", juce::String() },
        { "an entity JUCE does not know", "<ORVANE ui=\"&nbsp;\"/>", std::nullopt },
        { "an entity with no end", "<ORVANE ui=\"&amp\"/>", std::nullopt },
        { "not XML", "ORVANE ui=\"x\"", std::nullopt },
    };

    for (const auto& c : cases)
    {
        juce::MemoryBlock block;
        // With false, the stream replaces the block's contents instead of appending to them.
        juce::MemoryOutputStream out (block, false);
        // Frames the XML the way readSessionText reads it: a 32-bit tag, the byte length, the
        // bytes, and a zero terminator.
        out.writeInt (0x21324356);
        out.writeInt ((int) std::strlen (c.xml));
        out.write (c.xml, std::strlen (c.xml));
        out.writeByte (0);
        // flush trims the block to the bytes actually written, so getSize below is the framed
        // length.
        out.flush();

        juce::String refusal;
        const auto session = OrvaneStateReader::readSessionText (block.getData(), block.getSize(), refusal);
        EXPECT_EQ (session.has_value(), c.session.has_value()) << c.what;

        // Values are compared only when both sides have one; a mismatch in presence was already
        // reported just above.
        if (session.has_value() && c.session.has_value())
            EXPECT_EQ (*session, *c.session) << c.what;
    }
}
