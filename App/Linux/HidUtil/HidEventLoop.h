/*
    Descriptors watched by the JUCE message thread's event loop, shared by
    every HID backend.

    All device notifications run on the message thread.  A watch started on
    another thread is handed to the message thread (registering with the
    event loop from elsewhere can block for seconds while the loop polls).
    Each watch's callback runs under the layer's event lock and only while
    the watch is alive: stop() clears that under the same lock, so once it
    has returned the callback never runs again, even for a readiness that
    the loop had already collected.  The descriptor is unregistered on the
    message thread (at once when stop() is called there) and closed only
    after that, when the last holder of its FileHandle lets go.
*/
#pragma once

#include <functional>
#include <memory>
#include <mutex>

namespace hidloop
{
    /** The layer's event lock (recursive). */
    std::recursive_mutex& getEventLock();

    /** True on the message thread of an existing MessageManager. */
    bool isMessageThread();

    /** Owns a descriptor and closes it on destruction. */
    class FileHandle
    {
    public:
        explicit FileHandle (int fdToOwn) noexcept : fd (fdToOwn) {}
        ~FileHandle();

        int get() const noexcept { return fd; }

        FileHandle (const FileHandle&) = delete;
        FileHandle& operator= (const FileHandle&) = delete;

    private:
        const int fd;
    };

    class FdWatch : public std::enable_shared_from_this<FdWatch>
    {
    public:
        /** onReady runs on the message thread, under the event lock, each time
            the descriptor is readable or has hung up or failed (it must then
            stop the watch, or the loop keeps calling it). */
        static std::shared_ptr<FdWatch> create (std::shared_ptr<FileHandle> file, std::function<void()> onReady);

        ~FdWatch();

        /** Begins watching: at once on the message thread, else handed to it. */
        void start();

        /** Ends watching; see the file comment.  Safe to call more than once,
            from any thread, and from inside onReady. */
        void stop();

        bool isAlive() const;
        int getFd() const { return file->get(); }
        const std::shared_ptr<FileHandle>& getFile() const { return file; }

    private:
        FdWatch (std::shared_ptr<FileHandle> file, std::function<void()> onReady);

        void registerOnMessageThread();
        void unregisterOnMessageThread();
        void dispatch();

        const std::shared_ptr<FileHandle> file;
        const std::function<void()> onReady;
        bool alive = true;       // under the event lock
        bool started = false;    // under the event lock
        bool registered = false; // message thread only

        FdWatch (const FdWatch&) = delete;
        FdWatch& operator= (const FdWatch&) = delete;
    };
}
