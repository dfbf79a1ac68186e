#include "HidEventLoop.h"

#include <juce_events/juce_events.h>
#include <unistd.h>

namespace hidloop
{
    std::recursive_mutex& getEventLock()
    {
        static std::recursive_mutex lock;
        return lock;
    }

    bool isMessageThread()
    {
        auto* mm = juce::MessageManager::getInstanceWithoutCreating();
        return mm != nullptr && mm->isThisTheMessageThread();
    }

    FileHandle::~FileHandle()
    {
        if (fd >= 0)
            ::close (fd);
    }

    //==============================================================================
    std::shared_ptr<FdWatch> FdWatch::create (std::shared_ptr<FileHandle> fileToWatch, std::function<void()> callback)
    {
        return std::shared_ptr<FdWatch> (new FdWatch (std::move (fileToWatch), std::move (callback)));
    }

    FdWatch::FdWatch (std::shared_ptr<FileHandle> fileToWatch, std::function<void()> callback)
        : file (std::move (fileToWatch)), onReady (std::move (callback))
    {
    }

    // The event loop's copy of the callback holds the watch, so a watch is
    // only destroyed once it is no longer registered (or the loop has gone).
    FdWatch::~FdWatch() = default;

    void FdWatch::start()
    {
        {
            const std::lock_guard<std::recursive_mutex> lock (getEventLock());

            if (! alive || started || file == nullptr || file->get() < 0)
                return;

            started = true;
        }

        if (isMessageThread())
        {
            registerOnMessageThread();
            return;
        }

        // From another thread the registration could wait for the loop's poll;
        // the message thread does it instead.  If no message loop runs any more
        // the watch simply never fires.
        auto self = shared_from_this();
        juce::MessageManager::callAsync ([self] { self->registerOnMessageThread(); });
    }

    void FdWatch::stop()
    {
        auto self = shared_from_this();

        {
            const std::lock_guard<std::recursive_mutex> lock (getEventLock());

            if (! alive)
                return;

            alive = false;

            if (! started)
                return;
        }

        if (isMessageThread())
        {
            unregisterOnMessageThread();
            return;
        }

        juce::MessageManager::callAsync ([self] { self->unregisterOnMessageThread(); });
    }

    bool FdWatch::isAlive() const
    {
        const std::lock_guard<std::recursive_mutex> lock (getEventLock());
        return alive;
    }

    void FdWatch::registerOnMessageThread()
    {
        if (registered || ! isAlive())
            return;

        auto self = shared_from_this();
        juce::LinuxEventLoop::registerFdCallback (file->get(), [self] (int) { self->dispatch(); });
        registered = true;
    }

    void FdWatch::unregisterOnMessageThread()
    {
        if (! registered)
            return;

        registered = false;
        juce::LinuxEventLoop::unregisterFdCallback (file->get());
    }

    void FdWatch::dispatch()
    {
        const std::lock_guard<std::recursive_mutex> lock (getEventLock());

        if (alive)
            onReady();
    }
}
