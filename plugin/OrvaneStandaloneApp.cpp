// The standalone app: JUCE's standalone window and plug-in holder, in an application of our own so
// that the settings file is checked before JUCE parses it, the session is written to it as it
// changes rather than only when the window's close button is used, and SIGTERM and SIGINT end the
// app the way that button does.
#include "OrvaneAudioProcessor.h"
#include "OrvaneStateReader.h"

#include <juce_audio_devices/juce_audio_devices.h>
#include <juce_audio_utils/juce_audio_utils.h>
#include <juce_gui_extra/juce_gui_extra.h>
#include <juce_audio_plugin_client/Standalone/juce_StandaloneFilterWindow.h>

#if JUCE_LINUX || JUCE_BSD
 #include <csignal>
 #include <fcntl.h>
 #include <unistd.h>
#endif

namespace
{
/** Ends the app through the message thread when SIGTERM or SIGINT arrives. A signal handler may do
    next to nothing, so it only writes a byte into a pipe the message loop watches. */
class OrvaneQuitSignals
{
public:
    explicit OrvaneQuitSignals (std::function<void()> onQuit) : quit (std::move (onQuit))
    {
       #if JUCE_LINUX || JUCE_BSD
        if (pipe (fds) != 0)
            return;

        for (const auto fd : fds)
            fcntl (fd, F_SETFL, fcntl (fd, F_GETFL) | O_NONBLOCK);

        writeEnd.store (fds[1]);
        juce::LinuxEventLoop::registerFdCallback (fds[0], [this] (int fd)
        {
            char drained[16];

            while (read (fd, drained, sizeof (drained)) > 0) {}

            quit();
        });

        // JUCE's own SIGINT handler only sets a flag that ends the loop without saving anything.
        struct sigaction action {};
        action.sa_handler = onSignal;
        sigemptyset (&action.sa_mask);
        sigaction (SIGTERM, &action, nullptr);
        sigaction (SIGINT, &action, nullptr);
       #endif
    }

    ~OrvaneQuitSignals()
    {
       #if JUCE_LINUX || JUCE_BSD
        if (fds[0] < 0)
            return;

        signal (SIGTERM, SIG_DFL);
        signal (SIGINT, SIG_DFL);
        writeEnd.store (-1);
        juce::LinuxEventLoop::unregisterFdCallback (fds[0]);
        close (fds[0]);
        close (fds[1]);
       #endif
    }

private:
   #if JUCE_LINUX || JUCE_BSD
    static void onSignal (int)
    {
        if (const auto fd = writeEnd.load(); fd >= 0)
            [[maybe_unused]] const auto written = write (fd, "q", 1);
    }

    inline static std::atomic<int> writeEnd { -1 };
    int fds[2] = { -1, -1 };
   #endif
    std::function<void()> quit;
};

class OrvaneStandaloneApp final : public juce::JUCEApplication,
                                  private juce::Timer
{
public:
    /** The session is written once it has stayed the same this long: a knob being turned saves
        the session every 250 ms, and the settings file need not follow each step. */
    static constexpr int saveDelayMs = 1000;
    static constexpr int pollMs = 200;

    OrvaneStandaloneApp()
    {
        // Where and how JUCE's own standalone app keeps its settings, so existing files are found.
        options.applicationName = JucePlugin_Name;
        options.filenameSuffix = ".settings";
        options.osxLibrarySubFolder = "Application Support";
       #if JUCE_LINUX || JUCE_BSD
        options.folderName = "~/.config";
       #endif
    }

    const juce::String getApplicationName() override    { return JucePlugin_Name; }
    const juce::String getApplicationVersion() override { return JucePlugin_VersionString; }
    bool moreThanOneInstanceAllowed() override          { return true; }
    void anotherInstanceStarted (const juce::String&) override {}

    void initialise (const juce::String&) override
    {
        setAsideUnreadableSettings (options.getDefaultFile());
        appProperties.setStorageParameters (options);

        if (juce::Desktop::getInstance().getDisplays().displays.isEmpty())
        {
            quit();
            return;
        }

        mainWindow = std::make_unique<juce::StandaloneFilterWindow> (
            getApplicationName(),
            juce::LookAndFeel::getDefaultLookAndFeel().findColour (juce::ResizableWindow::backgroundColourId),
            std::make_unique<juce::StandalonePluginHolder> (appProperties.getUserSettings(), false));
        mainWindow->setVisible (true);

        savedChanges = seenChanges = sessionChanges();
        quitSignals = std::make_unique<OrvaneQuitSignals> ([this] { systemRequestedQuit(); });
        startTimer (pollMs);
    }

    void shutdown() override
    {
        stopTimer();
        quitSignals.reset();
        saveSettings();
        mainWindow = nullptr;
        appProperties.saveIfNeeded();
    }

    void systemRequestedQuit() override
    {
        saveSettings();

        if (juce::ModalComponentManager::getInstance()->cancelAllModalComponents())
        {
            juce::Timer::callAfterDelay (100, []
            {
                if (auto* app = juce::JUCEApplicationBase::getInstance())
                    app->systemRequestedQuit();
            });
            return;
        }

        quit();
    }

private:
    /** A settings file that JUCE's parser could not read safely is moved aside, not deleted: the
        app starts fresh and the user keeps the file. */
    void setAsideUnreadableSettings (const juce::File& file)
    {
        OrvaneStateReader::Limits limits;
        // The file holds the state as base64, a third larger than the state itself.
        limits.maxBytes = OrvaneAudioProcessor::maxStateBytes * 2;
        const auto reason = OrvaneStateReader::checkSettingsFile (file, limits);

        if (reason.isEmpty())
            return;

        const auto aside = file.getSiblingFile (file.getFileName() + ".refused").getNonexistentSibling (false);
        const auto moved = file.moveFileTo (aside);
        juce::Logger::writeToLog ("settings refused: " + reason + "; "
                                  + (moved ? "kept as " + aside.getFullPathName() : juce::String ("could not be moved aside")));

        // A file that cannot be moved is left alone and unread: the app keeps its settings beside it.
        if (! moved)
            options.filenameSuffix = ".fresh.settings";
    }

    OrvaneAudioProcessor* processor() const
    {
        return mainWindow != nullptr ? dynamic_cast<OrvaneAudioProcessor*> (mainWindow->getAudioProcessor()) : nullptr;
    }

    juce::uint32 sessionChanges() const
    {
        auto* p = processor();
        return p != nullptr ? p->getSessionChanges() : 0;
    }

    void saveSettings()
    {
        if (mainWindow == nullptr)
            return;

        mainWindow->pluginHolder->savePluginState();
        appProperties.saveIfNeeded();
        savedChanges = sessionChanges();
        juce::Logger::writeToLog ("settings saved");
    }

    void timerCallback() override
    {
        const auto changes = sessionChanges();

        if (changes == savedChanges)
            return;

        const auto now = juce::Time::getMillisecondCounter();

        if (changes != seenChanges)
        {
            seenChanges = changes;
            changedAt = now;
            return;
        }

        if (now - changedAt >= (juce::uint32) saveDelayMs)
            saveSettings();
    }

    juce::PropertiesFile::Options options;
    juce::ApplicationProperties appProperties;
    std::unique_ptr<juce::StandaloneFilterWindow> mainWindow;
    std::unique_ptr<OrvaneQuitSignals> quitSignals;
    juce::uint32 savedChanges = 0, seenChanges = 0, changedAt = 0;
};
} // namespace

juce::JUCEApplicationBase* juce_CreateApplication()
{
    return new OrvaneStandaloneApp();
}
