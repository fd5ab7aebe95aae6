#include "CraftedStates.h"

#include <juce_data_structures/juce_data_structures.h>

namespace craftedstates
{
namespace
{
juce::String xmlText (const Shape& shape)
{
    juce::String text;
    text.preallocateBytes ((size_t) (shape.depth * 8 + shape.breadth * 12 + shape.entities * 4 + shape.entityBytes + 4096));
    text << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";

    if (shape.entities > 0)
        text << "<!DOCTYPE ORVANE [<!ENTITY a \"" << juce::String::repeatedString ("x", shape.entityBytes) << "\">]>\n";

    text << "<ORVANE version=\"1\" ui=\"" << shape.session.replace ("&", "&amp;").replace ("\"", "&quot;").replace ("<", "&lt;");

    if (shape.entities > 0)
        text << juce::String::repeatedString ("&a;", shape.entities);

    text << "\">";

    for (int i = 0; i < shape.breadth; ++i)
        text << "<b n=\"" << i << "\"/>";

    text << juce::String::repeatedString ("<a>", shape.depth) << juce::String::repeatedString ("</a>", shape.depth);
    text << "</ORVANE>";
    return text;
}

/** ValueTree's binary form of `depth` trees each holding the next, written out flat: the writer
    recurses as the reader does. */
void writeNestedTrees (juce::MemoryOutputStream& out, int depth)
{
    out.writeString ("JUCEPrivateData");
    out.writeCompressedInt (1);
    out.writeString ("Bypass");
    juce::var (false).writeToStream (out);

    for (int level = 0; level < depth; ++level)
    {
        out.writeCompressedInt (1); // one child
        out.writeString ("t");
        out.writeCompressedInt (0); // no properties
    }

    out.writeCompressedInt (0); // the innermost tree has no children
}
} // namespace

juce::MemoryBlock makeWithoutTrailer (const Shape& shape)
{
    // JUCE's binary wrapper, as copyXmlToBinary writes it: magic, byte count, text, a zero.
    const auto text = xmlText (shape);
    const auto bytes = text.getNumBytesAsUTF8();
    juce::MemoryOutputStream out;
    out.writeInt (0x21324356);
    out.writeInt ((int) bytes);
    out.write (text.toRawUTF8(), bytes);
    out.writeByte (0);
    return out.getMemoryBlock();
}

juce::MemoryBlock make (const Shape& shape)
{
    juce::MemoryOutputStream out;
    out << makeWithoutTrailer (shape);

    // The trailer as JUCE's VST3 wrapper writes it: a zero, the private data, its size, the marker.
    juce::MemoryOutputStream privateData;
    writeNestedTrees (privateData, shape.privateDepth);
    out.writeInt64 (0);
    out << privateData.getMemoryBlock();
    out.writeInt64 ((juce::int64) privateData.getDataSize());
    out << "JUCEPrivateData";
    return out.getMemoryBlock();
}

std::vector<Named> table()
{
    return {
        { "30,000 nested elements", { 30000 }, false },
        { "40,000 nested private-data trees", { 0, 0, 0, 1000, 40000 }, false },
        { "10,000 entity references", { 0, 0, 10000, 1000 }, false },
        { "20,000 entity references", { 0, 0, 20000, 1000 }, false },
        { "10,000 sibling elements", { 0, 10000 }, false },
        { "8 nested and 8 sibling elements", { 8, 8 }, true },
        { "private data without nesting", { 0, 0, 0, 1000, 0 }, true },
    };
}
} // namespace craftedstates
