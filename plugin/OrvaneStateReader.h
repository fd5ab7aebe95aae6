#pragma once

#include <juce_core/juce_core.h>

#include <optional>

/** The bounds OrvaneStateReader holds a text to. */
struct OrvaneStateLimits
{
    /** The plug-in's state is one element; the settings file two levels. Room for growth,
        far below what the recursive readers could not take. */
    int maxDepth = 64;
    /** The state is one element, the settings file a few dozen. */
    int maxElements = 4096;
    /** Attributes become a tree's properties, which are found by a linear search each: the
        total bounds the work of turning a document into a tree. */
    int maxAttributes = 16384;
    int maxAttributesPerElement = 256;
    size_t maxBytes = 64 * 1024 * 1024;
};

/** Reads the plug-in's saved state, and the standalone app's settings file, within fixed bounds.

    JUCE's XML parser and its tree reader recurse once per nesting level, and its parser expands
    entities declared in a document type by searching the declaration for every reference: a state
    of a few hundred kilobytes can overflow the stack of whatever thread the host calls from, or
    keep it busy for minutes. Every text is therefore scanned once, in time linear in its size and
    without recursion, before any of JUCE's readers sees it; a text that breaks a bound never
    reaches them. */
class OrvaneStateReader
{
public:
    using Limits = OrvaneStateLimits;

    /** Why the XML text breaks a bound, or an empty text when it keeps them all. Document type
        declarations are refused whatever their size: neither the state nor the settings file has
        one, and they are what entity expansion needs. */
    static juce::String checkXml (const char* text, size_t numBytes, const Limits& limits = {});

    /** The session text a saved state holds (empty when its tree has no "ui"), or nothing when the
        state is not one: refused by a bound (with the reason in `refusal`), not in JUCE's binary
        wrapper, or not XML. */
    static std::optional<juce::String> readSessionText (const void* data, size_t numBytes, juce::String& refusal,
                                                        const Limits& limits = {});

    /** Why a settings file must not be loaded, or an empty text when it may (a missing file may). */
    static juce::String checkSettingsFile (const juce::File& file, const Limits& limits = {});
};
