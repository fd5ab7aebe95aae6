/* Stand-ins for broken runtime libraries, built twice:
   with FAKE_HAS_API_BASE: exports OrtGetApiBase, but GetApi answers no table for any version;
   without it: a shared library that is not the runtime at all. */
#include <stddef.h>

#ifdef FAKE_HAS_API_BASE
typedef struct
{
    const void* (*GetApi) (unsigned int version);
    const char* (*GetVersionString) (void);
} FakeApiBase;

static const void* noApi (unsigned int version)
{
    (void) version;
    return NULL;
}

static const char* version (void) { return "0.0.0"; }

static const FakeApiBase base = { noApi, version };

__attribute__ ((visibility ("default"))) const FakeApiBase* OrtGetApiBase (void) { return &base; }
#else
__attribute__ ((visibility ("default"))) int notTheRuntime (void) { return 42; }
#endif
