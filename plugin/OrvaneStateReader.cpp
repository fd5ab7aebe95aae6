#include "OrvaneStateReader.h"

#include <juce_data_structures/juce_data_structures.h>

#include <cstring>

namespace
{
/** JUCE's binary wrapper around the state's XML: "VC2!", a 32-bit byte count, the text. */
constexpr juce::uint32 xmlMagic = 0x21324356;

const char* find (const char* from, const char* end, const char* needle)
{
    const auto length = std::strlen (needle);

    for (auto* at = from; at != nullptr && at + length <= end;)
    {
        at = static_cast<const char*> (std::memchr (at, needle[0], static_cast<size_t> (end - at)));

        if (at == nullptr || at + length > end)
            return nullptr;

        if (std::memcmp (at, needle, length) == 0)
            return at;

        ++at;
    }

    return nullptr;
}

bool startsWith (const char* at, const char* end, const char* prefix)
{
    const auto length = std::strlen (prefix);
    return static_cast<size_t> (end - at) >= length && std::memcmp (at, prefix, length) == 0;
}

/** One element's start tag from just after its '<': its attributes counted, quoted values skipped
    whole (they may hold '>'). Answers the '>' that closes it, or nullptr when the text ends first. */
const char* scanStartTag (const char* at, const char* end, int& attributes, bool& selfClosing)
{
    char previous = 0;

    while (at < end)
    {
        const auto c = *at;

        if (c == '"' || c == '\'')
        {
            at = static_cast<const char*> (std::memchr (at + 1, c, static_cast<size_t> (end - at - 1)));

            if (at == nullptr)
                return nullptr;

            previous = c;
            ++at;
            continue;
        }

        if (c == '>')
        {
            selfClosing = previous == '/';
            return at;
        }

        if (c == '=')
            ++attributes;

        if (c != ' ' && c != '\t' && c != '\r' && c != '\n')
            previous = c;

        ++at;
    }

    return nullptr;
}
bool isSpace (char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

/** The raw text of attribute `name` of the document's first element (its quotes left out), found
    without parsing anything else; nothing when the element has no such attribute. */
std::optional<std::pair<const char*, const char*>> rootAttribute (const char* at, const char* end, const char* name)
{
    // The first element: past the declaration, processing instructions and comments.
    for (;;)
    {
        at = static_cast<const char*> (std::memchr (at, '<', static_cast<size_t> (end - at)));

        if (at == nullptr)
            return std::nullopt;

        if (startsWith (at, end, "<?"))
            at = find (at, end, "?>");
        else if (startsWith (at, end, "<!--"))
            at = find (at, end, "-->");
        else
            break;

        if (at == nullptr)
            return std::nullopt;
    }

    ++at;

    while (at < end && ! isSpace (*at) && *at != '>' && *at != '/')
        ++at;

    const auto nameLength = std::strlen (name);

    for (;;)
    {
        while (at < end && isSpace (*at))
            ++at;

        const auto* nameStart = at;

        while (at < end && ! isSpace (*at) && *at != '=' && *at != '>' && *at != '/')
            ++at;

        const auto* nameEnd = at;

        while (at < end && isSpace (*at))
            ++at;

        if (at == end || *at != '=' || nameStart == nameEnd)
            return std::nullopt;

        ++at;

        while (at < end && isSpace (*at))
            ++at;

        if (at == end || (*at != '"' && *at != '\''))
            return std::nullopt;

        const auto* valueStart = at + 1;
        const auto* valueEnd = static_cast<const char*> (std::memchr (valueStart, *at, static_cast<size_t> (end - valueStart)));

        if (valueEnd == nullptr)
            return std::nullopt;

        if (static_cast<size_t> (nameEnd - nameStart) == nameLength && std::memcmp (nameStart, name, nameLength) == 0)
            return std::make_pair (valueStart, valueEnd);

        at = valueEnd + 1;
    }
}

/** An attribute's raw text with its entities replaced, as JUCE's parser reads it, in one pass:
    JUCE's own reading grows the text an entity at a time and measures it each time, which takes
    minutes for a large session (a quote in it is an entity). False for an entity JUCE would not
    know (no document type is ever read). */
bool decodeAttribute (const char* at, const char* end, juce::String& result)
{
    juce::MemoryOutputStream out (static_cast<size_t> (end - at) + 1);

    while (at < end)
    {
        const auto* amp = static_cast<const char*> (std::memchr (at, '&', static_cast<size_t> (end - at)));
        const auto* runEnd = amp != nullptr ? amp : end;
        out.write (at, static_cast<size_t> (runEnd - at));

        if (amp == nullptr)
            break;

        const auto* semicolon = static_cast<const char*> (std::memchr (amp, ';', static_cast<size_t> (end - amp)));

        if (semicolon == nullptr)
            return false;

        const auto entity = juce::String (amp + 1, static_cast<size_t> (semicolon - amp - 1));
        juce::juce_wchar c = 0;

        if (entity.equalsIgnoreCase ("amp"))        c = '&';
        else if (entity.equalsIgnoreCase ("quot"))  c = '"';
        else if (entity.equalsIgnoreCase ("apos"))  c = '\'';
        else if (entity.equalsIgnoreCase ("lt"))    c = '<';
        else if (entity.equalsIgnoreCase ("gt"))    c = '>';
        else if (entity.startsWithChar ('#') && (entity[1] == 'x' || entity[1] == 'X') && entity.length() > 2 && entity.length() <= 10
                 && entity.substring (2).containsOnly ("0123456789abcdefABCDEF"))
            c = (juce::juce_wchar) entity.substring (2).getHexValue32();
        else if (entity.startsWithChar ('#') && entity.length() > 1 && entity.length() <= 13 && entity.substring (1).containsOnly ("0123456789"))
            c = (juce::juce_wchar) entity.substring (1).getLargeIntValue();
        else
            return false;

        out << juce::String::charToString (c);
        at = semicolon + 1;
    }

    result = out.toUTF8();
    return true;
}
} // namespace

juce::String OrvaneStateReader::checkXml (const char* text, size_t numBytes, const Limits& limits)
{
    if (numBytes > limits.maxBytes)
        return "larger than " + juce::String ((juce::int64) limits.maxBytes) + " bytes";

    const auto* at = text;
    const auto* const end = text + numBytes;
    int depth = 0, elements = 0, attributes = 0;

    while ((at = static_cast<const char*> (std::memchr (at, '<', static_cast<size_t> (end - at)))) != nullptr)
    {
        if (startsWith (at, end, "<?"))
        {
            at = find (at + 2, end, "?>");

            if (at == nullptr)
                return "a processing instruction is cut short";

            at += 2;
        }
        else if (startsWith (at, end, "<!--"))
        {
            at = find (at + 4, end, "-->");

            if (at == nullptr)
                return "a comment is cut short";

            at += 3;
        }
        else if (startsWith (at, end, "<![CDATA["))
        {
            at = find (at + 9, end, "]]>");

            if (at == nullptr)
                return "a CDATA section is cut short";

            at += 3;
        }
        else if (startsWith (at, end, "<!"))
        {
            return "it declares a document type or entities";
        }
        else if (startsWith (at, end, "</"))
        {
            if (--depth < 0)
                return "an element is closed that was never opened";

            at = static_cast<const char*> (std::memchr (at, '>', static_cast<size_t> (end - at)));

            if (at == nullptr)
                return "an end tag is cut short";

            ++at;
        }
        else
        {
            int elementAttributes = 0;
            bool selfClosing = false;
            at = scanStartTag (at + 1, end, elementAttributes, selfClosing);

            if (at == nullptr)
                return "a start tag is cut short";

            if (++elements > limits.maxElements)
                return "more than " + juce::String (limits.maxElements) + " elements";

            if (elementAttributes > limits.maxAttributesPerElement)
                return "an element with more than " + juce::String (limits.maxAttributesPerElement) + " attributes";

            if ((attributes += elementAttributes) > limits.maxAttributes)
                return "more than " + juce::String (limits.maxAttributes) + " attributes";

            if (! selfClosing && ++depth > limits.maxDepth)
                return "elements nested deeper than " + juce::String (limits.maxDepth) + " levels";

            ++at;
        }
    }

    return {};
}

std::optional<juce::String> OrvaneStateReader::readSessionText (const void* data, size_t numBytes, juce::String& refusal,
                                                                const Limits& limits)
{
    // The wrapper is unpacked as JUCE's getXmlFromBinary does, so that the text checked is exactly
    // the text its parser would be given.
    if (data == nullptr || numBytes < 9)
        return std::nullopt;

    const auto* bytes = static_cast<const char*> (data);

    if (juce::ByteOrder::littleEndianInt (bytes) != xmlMagic)
        return std::nullopt;

    const auto stated = static_cast<size_t> (juce::ByteOrder::littleEndianInt (bytes + 4));

    if (stated == 0)
        return std::nullopt;

    const auto* text = bytes + 8;
    auto length = juce::jmin (stated, numBytes - 8);

    // The parser stops at the first zero, and so does everything here.
    if (const auto* zero = static_cast<const char*> (std::memchr (text, 0, length)))
        length = static_cast<size_t> (zero - text);

    refusal = checkXml (text, length, limits);

    if (refusal.isNotEmpty())
        return std::nullopt;

    // The session attribute is read here and the rest of the document by JUCE's parser, which is
    // given the document with that attribute emptied.
    juce::String session;
    auto document = juce::String::fromUTF8 (text, static_cast<int> (length));

    if (const auto ui = rootAttribute (text, text + length, "ui"))
    {
        if (! decodeAttribute (ui->first, ui->second, session))
            return std::nullopt;

        document = juce::String::fromUTF8 (text, static_cast<int> (ui->first - text))
                   + juce::String::fromUTF8 (ui->second, static_cast<int> (text + length - ui->second));
    }

    const auto xml = juce::parseXML (document);

    if (xml == nullptr)
        return std::nullopt;

    const auto tree = juce::ValueTree::fromXml (*xml);

    if (! tree.isValid())
        return std::nullopt;

    return tree.hasProperty ("ui") ? session : juce::String();
}

juce::String OrvaneStateReader::checkSettingsFile (const juce::File& file, const Limits& limits)
{
    if (! file.existsAsFile())
        return {};

    if (file.getSize() > (juce::int64) limits.maxBytes)
        return "larger than " + juce::String ((juce::int64) limits.maxBytes) + " bytes";

    juce::MemoryBlock content;

    if (! file.loadFileAsData (content))
        return "it cannot be read";

    const auto* text = static_cast<const char*> (content.getData());

    // JUCE's binary settings format is read value by value, without recursion; its compressed
    // variant would be inflated without a bound first.
    if (content.getSize() >= 4 && std::memcmp (text, "PROP", 4) == 0)
        return {};

    if (content.getSize() >= 4 && std::memcmp (text, "CROP", 4) == 0)
        return "it is compressed";

    return checkXml (text, content.getSize(), limits);
}
