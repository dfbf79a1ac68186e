#include "StartupBench.h"

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include <juce_gui_basics/juce_gui_basics.h>

#include "BenchSupport.h"

namespace bench
{
    namespace
    {
        double measureSpawn (const std::vector<std::string>& args)
        {
            // The previous process's end (and the X server's clean-up after
            // it) goes on for a while after it has been reaped and would take
            // CPU time from this start; a person starts the program on a
            // settled machine.
            ::usleep (500 * 1000);

            const auto start = monotonicNs();
            auto child = spawn (args, { "VRQ_REPORT_FIRST_PAINT=1" }, true);

            if (child.pid <= 0)
                return -1;

            const auto line = readLineWithPrefix (child.outputFd, firstPaintPrefix, 20000);
            endChild (child);

            if (line.empty())
                return -1;

            const auto paintedNs = std::strtoll (line.c_str(), nullptr, 10);
            return (double) (paintedNs - start) / 1e6;
        }

        class BareComponent : public juce::Component
        {
        public:
            BareComponent() { setSize (420, 170); }

            void paint (juce::Graphics& g) override
            {
                g.fillAll (juce::Colour (234, 234, 234));
                g.setColour (juce::Colours::black);
                g.drawText ("Hello", getLocalBounds(), juce::Justification::centred);
            }
        };

        /** Reports its first frame once everything in it has been painted,
            as the program's window does. */
        class BareWindow : public juce::ResizableWindow
        {
        public:
            BareWindow() : juce::ResizableWindow ("bare", true)
            {
                setContentOwned (new BareComponent(), true);
                centreWithSize (getWidth(), getHeight());
                setVisible (true);
                setUsingNativeTitleBar (true);
            }

            void paintOverChildren (juce::Graphics&) override
            {
                if (reported)
                    return;

                reported = true;
                std::fprintf (stderr, "%s%lld\n", firstPaintPrefix, (long long) monotonicNs());
                std::fflush (stderr);
            }

        private:
            bool reported = false;
        };
    }

    double measureProgramStartup (const std::string& programInFolder)
    {
        return measureSpawn ({ programInFolder });
    }

    double measureBareWindowStartup()
    {
        return measureSpawn ({ selfPath(), "--bare-window" });
    }

    int runBareWindow()
    {
        juce::ScopedJuceInitialiser_GUI init;

        {
            BareWindow window;
            juce::MessageManager::getInstance()->runDispatchLoop();
        }

        return 0;
    }
}
