#pragma once

#include "OrvaneBlobStore.h"

#include <juce_gui_extra/juce_gui_extra.h>

#include <optional>

/** Answers every request the page makes to the web view's resource-provider root: blobs first, then
    the developer folder (when it exists), then the files compiled into the module. Every answer is a
    copy, so the store may change while the web view still reads one. */
class OrvaneResourceProvider
{
public:
    using Resource = juce::WebBrowserComponent::Resource;

    OrvaneResourceProvider (const OrvaneBlobStore& blobs, juce::File developerFolder);

    std::optional<Resource> operator() (const juce::String& path) const;

    /** The name a request path asks for: "/" is the document, the query is dropped and every ".."
        removed. */
    static juce::String nameForPath (const juce::String& path);

    /** The content type for a served name, by its exact (case-sensitive) extension. */
    static juce::String contentTypeFor (const juce::String& name);

    /** Bytes of an embedded page file, looked up by the name's last path component. */
    static std::optional<std::vector<std::byte>> findEmbedded (const juce::String& name);

private:
    std::optional<std::vector<std::byte>> findInDeveloperFolder (const juce::String& name) const;

    const OrvaneBlobStore& blobs;
    juce::File developerFolder;
};
