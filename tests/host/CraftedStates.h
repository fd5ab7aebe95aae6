#pragma once

#include <juce_core/juce_core.h>

#include <vector>

/** Plug-in states made to hurt a reader that recurses or expands without bounds, as a damaged or
    hostile project hands them to the plug-in: JUCE's binary XML wrapper around an "ORVANE" element,
    followed by the private-data trailer JUCE's VST3 wrapper appends. */
namespace craftedstates
{
struct Shape
{
    /** Elements nested inside the state's element. */
    int depth = 0;
    /** Sibling elements (each with one attribute) inside the state's element. */
    int breadth = 0;
    /** References to one entity declared in a document type, in the session attribute; each
        expands to `entityBytes` characters. */
    int entities = 0;
    int entityBytes = 1000;
    /** Trees nested inside the trailer's private data. */
    int privateDepth = 0;
    /** The session text the state holds. */
    juce::String session = "{\"v\":1,\"name\":\"crafted\"}";
};

/** The state's bytes, as a host hands them to IComponent::setState. */
juce::MemoryBlock make (const Shape& shape);

/** The same without the trailer: what the standalone app keeps in its settings file. */
juce::MemoryBlock makeWithoutTrailer (const Shape& shape);

struct Named
{
    juce::String name;
    Shape shape;
    /** Whether a reader keeping its bounds takes the state (a harmless shape) or refuses it. */
    bool accepted = false;
};

/** The shapes the tests run: those a reader without bounds dies or hangs on, beside harmless
    shapes of the same kinds. */
std::vector<Named> table();
} // namespace craftedstates
