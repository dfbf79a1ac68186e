#include "ControllerRestart.h"

#include <chrono>

namespace e2e
{
    RestartAfterUpdate::RestartAfterUpdate (VirtualController& vc, const PtyTransport& t, int away)
        : controller (vc), transport (t), awayMs (away)
    {
        watcher = std::thread ([this] { watch(); });
    }

    RestartAfterUpdate::~RestartAfterUpdate()
    {
        {
            const std::lock_guard<std::mutex> guard (lock);
            stopping = true;
        }

        wake.notify_all();
        watcher.join();
    }

    int RestartAfterUpdate::restarts() const
    {
        const std::lock_guard<std::mutex> guard (lock);
        return restarted;
    }

    uint16_t RestartAfterUpdate::releaseNumberOf (int version)
    {
        return (uint16_t) (((version / 1000) % 10) << 12 | ((version / 100) % 10) << 8 | ((version / 10) % 10) << 4 | (version % 10));
    }

    void RestartAfterUpdate::watch()
    {
        int confirmed = 0; // updates confirmed so far

        for (;;)
        {
            {
                // The controller tells nobody when it has answered: it is
                // looked at every few milliseconds.
                std::unique_lock<std::mutex> guard (lock);

                if (wake.wait_for (guard, std::chrono::milliseconds (5), [this] { return stopping; }))
                    return;
            }

            const int sent = controller.countSent (VirtualController::ansComplete);

            if (sent <= confirmed || ! transport.allDelivered())
                continue;

            // It restarts right behind its answer, as soon as the program
            // has read it: the program must still take the answer (not the
            // hang-up that follows it) for the update's end.
            confirmed = sent;

            auto identity = controller.getIdentity();
            identity.releaseNumber = releaseNumberOf (controller.getStartInfo().version);
            controller.setIdentity (identity);

            // The new firmware starts clean: no fault of the update's carries over.
            auto behaviour = controller.getBehaviour();
            behaviour.faults.clear();
            controller.setBehaviour (behaviour);
            controller.setMode (VirtualController::Mode::normal);

            {
                // Counted before it goes, so that whoever sees it back sees
                // the restart counted.
                const std::lock_guard<std::mutex> guard (lock);
                ++restarted;
            }

            controller.replug (awayMs);
        }
    }
}
