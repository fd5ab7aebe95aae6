#include "SpooledBytes.h"
#include "EngineProtocol.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace orvane
{
namespace
{
/** A file with no name in `folder`, open for reading and writing; -1 when none can be made. */
int makeUnnamedFile (const juce::String& folder)
{
    const auto path = folder.isNotEmpty() ? folder : juce::String (std::getenv ("TMPDIR") != nullptr ? std::getenv ("TMPDIR") : "/tmp");

    if (const int fd = open (path.toRawUTF8(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600); fd >= 0)
        return fd;

    // Folders whose file system has no unnamed files: a named one, unlinked at once.
    auto pattern = (path + "/velko-spool-XXXXXX").toStdString();
    const int fd = mkostemp (pattern.data(), O_CLOEXEC);

    if (fd >= 0)
        unlink (pattern.c_str());

    return fd;
}

/** Reads up to `size` bytes, retrying interruptions; the count read, 0 at end, -1 on error. */
ssize_t readSome (int fd, void* data, size_t size)
{
    for (;;)
    {
        const auto got = read (fd, data, size);

        if (got >= 0 || errno != EINTR)
            return got;
    }
}

bool readBack (int file, void* data, size_t size)
{
    for (size_t at = 0; at < size;)
    {
        const auto got = pread (file, static_cast<char*> (data) + at, size - at, static_cast<off_t> (at));

        if (got < 0 && errno == EINTR)
            continue;

        if (got <= 0)
            return false;

        at += static_cast<size_t> (got);
    }

    return true;
}
} // namespace

SpooledBytes::~SpooledBytes()
{
    clear();
}

void SpooledBytes::clear()
{
    if (mapped != nullptr)
        munmap (mapped, size);

    mapped = nullptr;
    memory.reset();
    size = 0;
}

bool SpooledBytes::readFrom (int fd, size_t bytes, size_t spoolAbove, const juce::String& folder)
{
    clear();
    size = bytes;

    if (bytes > spoolAbove)
    {
        if (const int file = makeUnnamedFile (folder); file >= 0)
        {
            const bool ok = spool (fd, file);
            close (file); // a mapping keeps the file alive; nothing else needs it

            if (! ok)
                clear();

            return ok;
        }
    }

    try
    {
        memory.setSize (bytes);
    }
    catch (const std::bad_alloc&)
    {
        clear();
        return false;
    }

    if (engineProtocol::readAll (fd, memory.getData(), bytes))
        return true;

    clear();
    return false;
}

bool SpooledBytes::spool (int fd, int file)
{
    juce::HeapBlock<char> buffer (size_t { 1 } << 20);
    size_t written = 0;

    while (written < size)
    {
        const auto got = readSome (fd, buffer.get(), std::min (size - written, size_t { 1 } << 20));

        if (got <= 0)
            return false;

        if (! engineProtocol::writeAll (file, buffer.get(), static_cast<size_t> (got)))
        {
            // The disk is full or failing: what is written comes back, the rest goes to memory.
            try
            {
                memory.setSize (size);
            }
            catch (const std::bad_alloc&)
            {
                return false;
            }

            auto* into = static_cast<char*> (memory.getData());
            std::memcpy (into + written, buffer.get(), static_cast<size_t> (got));
            const auto held = written + static_cast<size_t> (got);
            return readBack (file, into, written) && engineProtocol::readAll (fd, into + held, size - held);
        }

        written += static_cast<size_t> (got);
    }

    auto* view = mmap (nullptr, size, PROT_READ, MAP_PRIVATE, file, 0);

    if (view != MAP_FAILED)
    {
        // Read front to back by the decoders: pages read ahead, and dropped once read.
        madvise (view, size, MADV_SEQUENTIAL);
        mapped = view;
        return true;
    }

    try
    {
        memory.setSize (size);
    }
    catch (const std::bad_alloc&)
    {
        return false;
    }

    return readBack (file, memory.getData(), size);
}
} // namespace orvane
