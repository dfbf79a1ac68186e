/*
    The not-recognised screen when a controller is attached that this user
    may not open: one more line under the numbered steps, in every language,
    inside the panel and above the button; gone with the controller.
*/
#include <gtest/gtest.h>

#include <cerrno>

#include "DeviceAccess.h"
#include "MessageLoop.h"
#include "NoAccessTexts.h"
#include "UiTestSupport.h"
#include "VirtualController.h"

using Access = MainComponentTestAccess;

TEST (NoAccessLine, SaidUnderTheStepsInEveryLanguageAndGoneWithTheController)
{
    uitest::UpdateFileFolder updateFile;

    VirtualController::Behaviour behaviour;
    behaviour.initialMode = VirtualController::Mode::normal;
    VirtualController::Identity identity;
    identity.openError = EACCES;
    auto controller = std::make_unique<VirtualController> (behaviour, identity);

    auto panel = std::make_unique<MainComponent>();
    ASSERT_EQ (Access::deviceType (*panel), 1);
    const auto& text = Access::textArrangement (*panel);

    for (int language = 0; language < TxtLoader::numLanguages; ++language)
    {
        SCOPED_TRACE (language);

        auto& txt = *TxtLoader::getInstance();
        uitest::show (*panel, STATUS_NOT_CONNECTED, language);
        const auto all = uitest::textOf (text);

        const auto line = juce::String (juce::CharPointer_UTF8 (noaccess::text (language)))
                              .replace ("{device}", txt.getString (2))
                              .replace ("{group}", deviceaccess::accessGroup)
                              .removeCharacters (" \n");
        ASSERT_TRUE (all.removeCharacters (" \n").endsWith (line)) << all;

        // Its first glyph: as many visible characters back from the end.
        int first = text.getNumGlyphs();

        for (int visible = 0; visible < line.length() && first > 0;)
            if (! juce::CharacterFunctions::isWhitespace (uitest::glyphAt (text, --first).getCharacter()))
                ++visible;

        ASSERT_GT (first, 0);

        // Below the heading and steps, inside the panel, above the button row.
        float stepsBottom = 0.0f;

        for (int i = 0; i < first; ++i)
            stepsBottom = juce::jmax (stepsBottom, uitest::glyphAt (text, i).getBounds().getBottom());

        for (int i = first; i < text.getNumGlyphs(); ++i)
        {
            const auto bounds = uitest::glyphAt (text, i).getBounds();

            if (bounds.isEmpty())
                continue;

            EXPECT_GE (bounds.getY(), stepsBottom - 1.0f) << "glyph " << i;
            EXPECT_LE (bounds.getBottom(), 130.0f) << "glyph " << i;
            EXPECT_GE (bounds.getX(), 19.0f) << "glyph " << i;
            EXPECT_LE (bounds.getRight(), 401.0f) << "glyph " << i;
        }
    }

    // Gone with the controller: the screen is as it always was.
    controller.reset();
    ASSERT_TRUE (testsupport::runUntil ([&] { return ! uitest::textOf (text).contains (deviceaccess::accessGroup); }, 3000));
    EXPECT_EQ (Access::currentStatus (*panel), STATUS_NOT_CONNECTED);
}

TEST (NoAccessLine, SaysTheTextAsWrittenAndEveryLanguageHasATextOfItsOwn)
{
    // Written out here rather than taken from the program's table, so that
    // an empty or mistaken text there fails.
    struct Row
    {
        int language;
        const char* line;
    };

    const Row rows[] = {
        { 0, "The VRQ-4700PZW is connected, but this user may not open it. Reconnect it after installing, or join the group \"{group}\" for remote sessions (then log in again)." },
        { 2, "Der VRQ-4700PZW ist angeschlossen, aber dieser Benutzer darf ihn nicht öffnen. Nach der Installation neu anschließen oder für entfernte Sitzungen der Gruppe „{group}“ beitreten (danach neu anmelden)." },
        { 11, "VRQ-4700PZW は接続されていますが、このユーザーには開く権限がありません。インストール後に接続し直すか、リモートセッションでは「{group}」グループに参加して再ログインしてください。" },
    };

    uitest::UpdateFileFolder updateFile;
    VirtualController::Behaviour behaviour;
    behaviour.initialMode = VirtualController::Mode::normal;
    VirtualController::Identity identity;
    identity.openError = EACCES;
    VirtualController controller (behaviour, identity);

    auto panel = std::make_unique<MainComponent>();
    ASSERT_EQ (Access::deviceType (*panel), 1);

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.language);
        uitest::show (*panel, STATUS_NOT_CONNECTED, row.language);
        const auto expected = juce::String (juce::CharPointer_UTF8 (row.line)).replace ("{group}", deviceaccess::accessGroup).removeCharacters (" \n");
        const auto shown = uitest::textOf (Access::textArrangement (*panel)).removeCharacters (" \n");
        EXPECT_TRUE (shown.endsWith (expected)) << shown;
    }

    // Every language says it, with both names, in words of its own.
    const juce::String english (juce::CharPointer_UTF8 (noaccess::text (0)));

    for (int language = 0; language < noaccess::numTexts; ++language)
    {
        SCOPED_TRACE (language);
        const juce::String line (juce::CharPointer_UTF8 (noaccess::text (language)));
        EXPECT_GT (line.length(), 40);
        EXPECT_TRUE (line.contains ("{device}"));
        EXPECT_TRUE (line.contains ("{group}"));

        if (language != 0)
        {
            EXPECT_NE (line, english);
        }
    }
}
