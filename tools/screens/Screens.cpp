/*
    Screen gallery: renders every status screen of the panel in every
    language to PNG files, for looking over layout and texts.

        vrq_screens OUTDIR

    Files are named <index>-<code>-<screen>.png, e.g. 08-zh-Hans-ready.png;
    all-<screen>.png shows one screen in all twelve languages.
    Uses the simulated device bus (no controller attached) and a small valid
    update file written to a temporary folder.
*/
#include <juce_gui_basics/juce_gui_basics.h>

#include <iostream>
#include <map>

#include "Loader.h"
#include "MainComponent.h"
#include "MainComponentTestAccess.h"
#include "OutsideText.h"
#include "Table.h"
#include "UpdWriter.h"
#include "UpdateFileLocation.h"

namespace
{
    // Pairs the name used in output file names with the status shown for that screen.
    struct Screen
    {
        const char* name;
        UpdaterStatus_t status;
    };

    // Each language renders the screens in this order. Each name appears in that language's file
    // name and in the all-<name>.png sheet that collects it.
    const Screen screens[] = {
        { "language", STATUS_LANGUAGE },
        { "not-connected", STATUS_NOT_CONNECTED },
        { "ready", STATUS_READY },
        { "updating", STATUS_UPDATING },
        { "complete", STATUS_COMPLETE },
        { "error", STATUS_ERROR },
    };

    // Builds a one-block image (version 123, block id 0x0001 marked to send, 256 bytes of 0x5A)
    // and stores it as updateFileName inside folder. It returns false with a message on stderr
    // when the image cannot be built; otherwise it returns the result of the write.
    bool writeUpdateFile (const juce::File& folder)
    {
        updtool::FileSpec layout;
        layout.version = 123;

        updtool::BlockSpec block;
        block.id = 0x0001;
        block.send = true;
        block.data.assign (256, 0x5A);
        layout.blocks.push_back (block);

        std::vector<uint8_t> image;
        std::string error;

        if (! updtool::buildImage (layout, image, error))
        {
            std::cerr << "cannot build the update file: " << error << "\n";
            return false;
        }

        return folder.getChildFile (updateFileName).replaceWithData (image.data(), image.size());
    }

    bool writePng (const juce::Image& image, const juce::File& file)
    {
        // FileOutputStream writes from the end of an existing file, so the old file is deleted
        // first. Without this, output from an earlier run would stay in front of the new PNG.
        file.deleteFile();
        juce::FileOutputStream out (file);
        juce::PNGImageFormat png;

        if (! out.openedOk() || ! png.writeImageToStream (image, out))
        {
            std::cerr << "cannot write " << file.getFullPathName() << "\n";
            return false;
        }

        return true;
    }

    /** Every language's picture of one screen on one sheet, two columns. */
    struct Sheet
    {
        juce::Image image;

        // The sheet is allocated on the first picture, from that picture's size: two columns and
        // six rows of cells, each one pixel larger than the screen, plus a one-pixel outer border.
        // For a 400x300 screen this gives 803 x 1807. Language 5 goes to column 1, row 2, at x = 1
        // + 401 = 402 and y = 1 + 2 * 301 = 603.
        void add (int language, const juce::Image& screen)
        {
            if (image.isNull())
                image = juce::Image (juce::Image::RGB, screen.getWidth() * 2 + 3, (screen.getHeight() + 1) * 6 + 1, true);

            juce::Graphics g (image);
            const int x = 1 + (language % 2) * (screen.getWidth() + 1);
            const int y = 1 + (language / 2) * (screen.getHeight() + 1);
            g.drawImageAt (screen, x, y);
        }
    };

    juce::String fileName (int language, const char* screen)
    {
        // The index is padded to two digits, so language 8 with code "zh-Hans" and screen "ready"
        // gives "08-zh-Hans-ready.png".
        return juce::String (language).paddedLeft ('0', 2) + "-" + juce::String (plangList[language].code) + "-" + screen + ".png";
    }

    /** Renders the screens of one component in every language. */
    bool renderAll (MainComponent& component, const juce::File& outDir, bool fileError)
    {
        // In the form writePng (...) && ok, the write runs before ok is tested, so one failed PNG
        // does not stop the later files; ok only records the failure. The same applies to the
        // sheets.
        bool ok = true;
        std::map<juce::String, Sheet> sheets;

        for (int language = 0; language < TxtLoader::numLanguages; ++language)
        {
            TxtLoader::getInstance()->setLocale ((uint32_t) language);

            for (const auto& screen : screens)
            {
                // In a file-error run only the not-connected status is shown, and it is saved
                // under the name "file-error" in every language.
                if (fileError && screen.status != STATUS_NOT_CONNECTED)
                    continue;

                // Only the ready screen gets device version 100 and only the updating screen gets
                // progress 0.5; every other screen gets -1 and 0.0.
                MainComponentTestAccess::setDeviceVersion (component, screen.status == STATUS_READY ? 100 : -1);
                MainComponentTestAccess::setProgress (component, screen.status == STATUS_UPDATING ? 0.5 : 0.0);
                MainComponentTestAccess::showStatus (component, screen.status);

                // Before the updating screen is captured, the message loop runs for 800 ms, so
                // messages queued by showStatus are handled first.
                if (screen.status == STATUS_UPDATING)
                    juce::MessageManager::getInstance()->runDispatchLoopUntil (800);

                const juce::String name (fileError ? "file-error" : screen.name);
                const auto snapshot = component.createComponentSnapshot (component.getLocalBounds());
                ok = writePng (snapshot, outDir.getChildFile (fileName (language, name.toRawUTF8()))) && ok;
                // operator[] creates the Sheet for a name on first use, so each screen name gets
                // exactly one sheet.
                sheets[name].add (language, snapshot);
            }
        }

        for (auto& [name, sheet] : sheets)
            ok = writePng (sheet.image, outDir.getChildFile ("all-" + name + ".png")) && ok;

        return ok;
    }
}

int main (int argc, char** argv)
{
    if (argc != 2)
    {
        std::cerr << "usage: vrq_screens OUTDIR\n";
        return 2;
    }

    // This object must outlive every component. It is declared before them, so it is destroyed
    // after them.
    juce::ScopedJuceInitialiser_GUI juceInit;

    // A relative OUTDIR is taken from the current directory; getChildFile leaves an absolute path
    // unchanged.
    const juce::File outDir (juce::File::getCurrentWorkingDirectory().getChildFile (OutsideText::fromCString (argv[1])));

    if (! outDir.createDirectory())
    {
        std::cerr << "cannot create " << outDir.getFullPathName() << "\n";
        return 1;
    }

    // TemporaryFile only supplies a unique, unused name. The folder itself is created here and
    // removed recursively at the end.
    juce::TemporaryFile tempFolder;
    const auto folder = tempFolder.getFile();
    bool ok = folder.createDirectory() && writeUpdateFile (folder);

    if (ok)
    {
        // The override is set before MainComponent is constructed, because the device type is read
        // right after construction to tell whether the file was taken.
        setUpdateFileFolderOverride (folder);
        auto component = std::make_unique<MainComponent>();

        // With any device type other than 1, the run fails before any screen is rendered.
        if (MainComponentTestAccess::deviceType (*component) != 1)
        {
            std::cerr << "the gallery's update file was refused\n";
            ok = false;
        }
        else
        {
            ok = renderAll (*component, outDir, false);
        }
    }

    if (ok)
    {
        // An empty folder: the update file is missing.
        setUpdateFileFolderOverride (folder.getChildFile ("empty"));
        auto component = std::make_unique<MainComponent>();
        // This second component reads the never-created "empty" subfolder, and only its
        // not-connected screen is rendered.
        ok = renderAll (*component, outDir, true);
    }

    // The override is cleared and the temporary folder removed on both success and failure, once
    // the components are gone.
    setUpdateFileFolderOverride ({});
    folder.deleteRecursively();

    std::cout << (ok ? "screens written to " : "screens incomplete in ") << outDir.getFullPathName() << "\n";
    // Exit 0 only when every step and every PNG succeeded; a wrong argument count exits 2 before
    // anything is made.
    return ok ? 0 : 1;
}
