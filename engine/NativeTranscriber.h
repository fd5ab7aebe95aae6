#pragma once

#include "NativeJob.h"

namespace orvane
{
/** The job body on the file's bytes at `audio` (read in place, never copied): decode, mix down,
    condition, then the monophonic tracker or the note model. On return the job is Done or Failed; exceptions other than the note model's own are left to the
    caller's fault guard. Runs inside the engine process (tests and the command-line tool may also
    run it in-process; the plug-in never does). */
void runNativeJob (NativeJob& job, const void* audio, size_t audioBytes);
} // namespace orvane
