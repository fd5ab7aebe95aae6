// Engines that misbehave, for the job client's tests. Each reads the whole request first, as the
// real engine does, then, by the mode it was built with:
//   FAKE_ENGINE_CRASH    dies of a real SIGSEGV;
//   FAKE_ENGINE_SILENT   waits a moment and exits 0 without a result;
//   FAKE_ENGINE_GARBAGE  answers bytes that are no result, and exits 0;
//   FAKE_ENGINE_STOPPED  stops itself (SIGSTOP), as a wedged engine goes silent.
#include <csignal>
#include <unistd.h>

int main()
{
    char buffer[65536];

    while (read (STDIN_FILENO, buffer, sizeof (buffer)) > 0) {}

#if defined (FAKE_ENGINE_CRASH)
    volatile int* nowhere = nullptr;
    *nowhere = 1;
#elif defined (FAKE_ENGINE_SILENT)
    usleep (300 * 1000);
#elif defined (FAKE_ENGINE_STOPPED)
    raise (SIGSTOP);
#elif defined (FAKE_ENGINE_GARBAGE)
    const char junk[] = "R\x01\x00\x00\x00\xff\xff\xff\xff definitely not a result";
    [[maybe_unused]] auto written = write (STDOUT_FILENO, junk, sizeof (junk));
#endif
    return 0;
}
