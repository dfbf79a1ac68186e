/*
    The panel: construction and tear-down, painting and layout, the screen of
    each status and the numbered instruction texts.
*/
#include "MainComponent.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <vector>

#include "AlineButton.h"
#include "CustomLookAndFeel.h"
#include "HidCtrl.h"
#include "Loader.h"
#include "NoAccessTexts.h"
#include "OutsideText.h"
#include "SystemFonts.h"

//==============================================================================
/** The panel's background and the colour of both buttons. */
static const juce::Colour BackgroundColour (234, 234, 234);

namespace
{
    constexpr int languageRussian = 6;
    constexpr int languageSimplifiedChinese = 8;
    constexpr int languageTraditionalChinese = 9;
    constexpr int languageKorean = 10;
    constexpr int languageJapanese = 11;

    /** Height of the instruction texts: the Chinese and Japanese ones are long. */
    int instructionFontHeight (int L)
    {
        return (L == languageSimplifiedChinese || L == languageTraditionalChinese || L == languageJapanese) ? 10 : 13;
    }

    /** Lines of the long instruction: Chinese and Korean fit it into one. */
    int instructionLines (int L)
    {
        return (L == languageSimplifiedChinese || L == languageTraditionalChinese || L == languageKorean) ? 1 : 2;
    }

    const juce::Justification topLeft (juce::Justification::left | juce::Justification::top);
    constexpr float minimumHorizontalScale = 0.7f;

    juce::Font makeFont (const juce::String& F, float height, bool bold)
    {
        return juce::Font (F, height, bold ? juce::Font::bold : juce::Font::plain);
    }

    /** Bottom edge of the last glyph laid out so far, whitespace included;
        the given y when there is none. */
    float belowLastGlyph (const juce::GlyphArrangement& arrangement, float y)
    {
        const int count = arrangement.getNumGlyphs();

        if (count == 0)
            return y;

        return arrangement.getBoundingBox (count - 1, 1, true).getBottom();
    }
}

/** printf-style formatting of a UTF-8 format into a String.  The output is
    measured first and then written into a buffer of exactly that size, so
    any length is formatted whole; a format that cannot be formatted gives
    the empty string. */
static juce::String formatted (const char* format, ...)
{
    if (format == nullptr)
        return {};

    va_list args;
    va_start (args, format);

    va_list measureArgs;
    va_copy (measureArgs, args);
    const int needed = std::vsnprintf (nullptr, 0, format, measureArgs);
    va_end (measureArgs);

    juce::String result;

    if (needed >= 0)
    {
        std::vector<char> buffer ((size_t) needed + 1, '\0');

        if (std::vsnprintf (buffer.data(), buffer.size(), format, args) >= 0)
            result = OutsideText::toString (buffer.data(), (size_t) needed);
    }

    va_end (args);
    return result;
}

//==============================================================================
MainComponent::MainComponent()
    : juce::Thread ("MainComponent")
{
    TxtLoader::createInstance();
    ImageLoader::createInstance();

    auto* txt = TxtLoader::getInstance();

    // Language box
    langLookAndFeel = new LangLookAndFeel();
    langBox = new juce::ComboBox ("langs");
    addAndMakeVisible (langBox);
    langBox->setLookAndFeel (langLookAndFeel);
    langBox->addListener (this);
    langBox->setWantsKeyboardFocus (false);

    for (int i = 0; i < TxtLoader::numLanguages; ++i)
        if (txt->isLocale (i))
            langBox->addItem (txt->getLang (i), i + 1);

    langBox->setSelectedId ((int) txt->getLocale() + 1, juce::dontSendNotification);

    // Progress bar
    progressLookAndFeel = new ProgressLookAndFeel();
    progressBar = new juce::ProgressBar (progress);
    addAndMakeVisible (progressBar);
    progressBar->setLookAndFeel (progressLookAndFeel);
    progressBar->setColour (juce::ProgressBar::foregroundColourId, juce::Colour (61, 61, 61));
    progressBar->setColour (juce::ProgressBar::backgroundColourId, juce::Colour (8, 8, 8));

    // Buttons
    okButton = new AlineButton ("OK");
    addAndMakeVisible (okButton);
    okButton->addListener (this);
    okButton->setStyle (juce::Font::bold);
    okButton->setColour (juce::TextButton::buttonColourId, BackgroundColour);
    okButton->setColour (juce::TextButton::buttonOnColourId, BackgroundColour);

    cancelButton = new AlineButton ("Cancel");
    addAndMakeVisible (cancelButton);
    cancelButton->addListener (this);
    cancelButton->setStyle (juce::Font::bold);
    cancelButton->setColour (juce::TextButton::buttonColourId, BackgroundColour);
    cancelButton->setColour (juce::TextButton::buttonOnColourId, BackgroundColour);

    // Keyboard: the panel takes the keys itself (keyPressed).  The buttons
    // draw no focus, so neither may hold it: a click on one, or on the
    // background, leaves the focus with the panel, never on a button that a
    // key would then press unseen.
    setWantsKeyboardFocus (true);
    okButton->setWantsKeyboardFocus (false);
    cancelButton->setWantsKeyboardFocus (false);

    // Engine: the update file and the device controller
    updInfo = {};

    for (auto& block : fwInfo)
        block = {};

    for (auto& byte : responseBuffer)
        byte = 0;

    initCRC32();

    const auto loaded = checkUPD (updateFileName, &updInfo, fwInfo);
    deviceType = (loaded != 0 && updInfo.version > 0) ? 1 : 0;

    hidCtrl = new HidCtrl();

    // A controller this user may not open is said on the not-recognised
    // screen; the screen follows when such a one comes or goes.
    hidCtrl->setAccessObserver ([this] (const std::string& node, int error) {
        unopenableNode = node;
        unopenableError = error;
        accessChanged = true;
        triggerAsyncUpdate();
    });
    hidCtrl->initialize (this, deviceType);

    // The first screen is built by the resize.
    setSize (420, 170);
}

MainComponent::~MainComponent()
{
    stopTransferForShutdown();

    delete langBox;
    langBox = nullptr;
    delete progressBar;
    progressBar = nullptr;
    delete okButton;
    okButton = nullptr;
    delete cancelButton;
    cancelButton = nullptr;

    delete langLookAndFeel;
    langLookAndFeel = nullptr;
    delete progressLookAndFeel;
    progressLookAndFeel = nullptr;

    for (auto& block : fwInfo)
    {
        delete[] block.data;
        block.data = nullptr;
    }

    if (hidCtrl != nullptr)
    {
        hidCtrl->finalize();
        delete hidCtrl;
        hidCtrl = nullptr;
    }

    ImageLoader::releaseInstance();
    TxtLoader::releaseInstance();
}

//==============================================================================
void MainComponent::paint (juce::Graphics& g)
{
    g.fillAll (BackgroundColour);

    const bool showIcon = (currentStatus != STATUS_LANGUAGE && deviceType == 0)
                          || currentStatus == STATUS_NOT_CONNECTED
                          || currentStatus == STATUS_ERROR;

    if (showIcon)
    {
        if (auto* image = ImageLoader::getInstance()->getImage (0))
        {
            if (image->isValid())
                g.drawImage (*image, 20, 15, 64, 64, 0, 0, image->getWidth(), image->getHeight(), false);
        }
    }

    g.setColour (juce::Colour (0, 0, 0));
    textArrangement.draw (g);
}

void MainComponent::resized()
{
    updateCtrl();

    const int w = getWidth();
    const int h = getHeight();
    const int m = (h - 20) / 2;

    langBox->setBounds (20, m, w - 40, 20);
    progressBar->setBounds (20, m, w - 40, 20);
    placeButtons();
}

void MainComponent::placeButtons()
{
    const int w = getWidth();
    const int h = getHeight();
    const juce::Rectangle<int> rightSlot (w - 120, h - 40, 100, 20);
    const juce::Rectangle<int> leftSlot (w - 230, h - 40, 100, 20);

    if (okButton->isVisible())
    {
        okButton->setBounds (rightSlot);
        cancelButton->setBounds (leftSlot);
    }
    else
    {
        cancelButton->setBounds (rightSlot);
    }
}

//==============================================================================
void MainComponent::addTextBox (const juce::Font& font, const juce::String& text, float x, float y, float width, float height, int maxLines)
{
    textArrangement.addFittedText (font, text, x, y, width, height, topLeft, maxLines, minimumHorizontalScale);
}

void MainComponent::addTextToBottom (const juce::Font& font, const juce::String& text, float x, float y, float width)
{
    const float height = (float) getHeight() - y;
    addTextBox (font, text, x, y, width, height, (int) (height / 13.0f));
}

void MainComponent::updateCtrl()
{
    auto* txt = TxtLoader::getInstance();

    const juce::String F (txt->getFont());
    juce::Font::setFallbackFontName (F);

    if (auto* parent = getParentComponent())
        parent->setName (txt->getString (3));

    textArrangement.clear();

    const int L = (int) txt->getLocale();
    const float w = (float) getWidth();

    const juce::String deviceName (txt->getString (deviceType + 1));
    const char* N = deviceName.toRawUTF8();

    auto S = [txt] (int index) { return txt->getString (index); };
    auto S8 = [txt] (int index) { return txt->getString (index).toRawUTF8(); };

    const auto bold13 = makeFont (F, 13.0f, true);
    const auto plain13 = makeFont (F, 13.0f, false);

    // Texts
    if (currentStatus == STATUS_LANGUAGE)
    {
        addTextToBottom (bold13, S (8) + "\n\n", 20.0f, 20.0f, w - 40.0f);
        addTextToBottom (plain13, S (9), 40.0f, belowLastGlyph (textArrangement, 20.0f), w - 60.0f);
    }
    else if (deviceType == 0)
    {
        addTextToBottom (plain13, S (10), 105.0f, 20.0f, w - 125.0f);
    }
    else if (currentStatus == STATUS_NOT_CONNECTED)
    {
        dispHowToUpdate (105.0f, 20.0f, L, F, true);
        dispNoAccess (L, F);
    }
    else if (currentStatus == STATUS_READY)
    {
        addTextToBottom (bold13, formatted (S8 (12), N) + "\n\n", 20.0f, 20.0f, w - 40.0f);
        dispHowToStart (40.0f, L == languageRussian ? 20.0f + 31.0f : 20.0f + 16.0f, L, F);

        const int d = deviceVersion;
        const int u = updInfo.version;
        const auto versions = formatted (S8 (13), d / 100, d % 100) + "\n" + formatted (S8 (14), u / 100, u % 100);
        const auto versionFont = makeFont (F, (float) instructionFontHeight (L), false);

        addTextToBottom (versionFont, versions, 60.0f, belowLastGlyph (textArrangement, 20.0f) + 5.0f, w - 60.0f);
    }
    else if (currentStatus == STATUS_UPDATING)
    {
        addTextToBottom (bold13, formatted (S8 (15), N) + "\n\n", 20.0f, 20.0f, w - 40.0f);
        addTextToBottom (plain13, S (16), 40.0f, belowLastGlyph (textArrangement, 20.0f), w - 60.0f);
    }
    else if (currentStatus == STATUS_COMPLETE)
    {
        addTextToBottom (plain13, formatted (S8 (17), N), 20.0f, 20.0f, w - 40.0f);
    }
    else if (currentStatus == STATUS_ERROR)
    {
        addTextToBottom (plain13, S (18) + "\n", 105.0f, 20.0f, w - 125.0f);
        dispHowToUpdate (105.0f, 20.0f, L, F, false);
    }

    // Language box and progress bar
    if (currentStatus == STATUS_LANGUAGE)
    {
        langBox->setVisible (true);
        langBox->setSelectedId (L + 1, juce::dontSendNotification);
        langBox->resized();
    }
    else
    {
        langBox->setVisible (false);
    }

    progressBar->setVisible (currentStatus == STATUS_UPDATING);

    // Buttons
    okButton->setFont (F);
    cancelButton->setFont (F);

    bool placeThem = true;

    if (currentStatus == STATUS_LANGUAGE)
    {
        okButton->setVisible (true);
        okButton->setButtonText (S (4));
        cancelButton->setVisible (true);
        cancelButton->setButtonText (S (6));
    }
    else if (deviceType == 0 || currentStatus == STATUS_COMPLETE || currentStatus == STATUS_ERROR)
    {
        okButton->setVisible (false);
        cancelButton->setVisible (true);
        cancelButton->setButtonText (S (4));
    }
    else if (currentStatus == STATUS_NOT_CONNECTED)
    {
        okButton->setVisible (false);
        cancelButton->setVisible (true);
        cancelButton->setButtonText (S (7));
    }
    else if (currentStatus == STATUS_READY)
    {
        okButton->setVisible (true);
        okButton->setButtonText (S (5));
        cancelButton->setVisible (true);
        cancelButton->setButtonText (S (7));
    }
    else if (currentStatus == STATUS_UPDATING)
    {
        okButton->setVisible (false);
        cancelButton->setVisible (false);
    }
    else
    {
        placeThem = false;
    }

    if (placeThem)
        placeButtons();

    repaint();
}

void MainComponent::comboBoxChanged (juce::ComboBox* comboBoxThatHasChanged)
{
    if (comboBoxThatHasChanged != langBox)
        return;

    auto* txt = TxtLoader::getInstance();
    const int index = langBox->getSelectedId() - 1;

    if (juce::isPositiveAndBelow (index, TxtLoader::numLanguages) && (uint32_t) index != txt->getLocale())
        txt->setLocale ((uint32_t) index);

    updateCtrl();
}

//==============================================================================
// Keyboard
//
// Return (and keypad Enter, which the window system delivers as Return)
// presses the button in the right-hand slot, Escape the left one where two
// are shown, else the one there is; both run the click's own handler.  On
// the language screen Up, Down, Home and End choose the language as the list
// does.  Nothing else is taken, and while no button shows nothing happens.

juce::Button* MainComponent::primaryButton() const
{
    if (okButton->isVisible())
        return okButton;

    return cancelButton->isVisible() ? cancelButton : nullptr;
}

bool MainComponent::selectLanguageItem (int index)
{
    const int count = langBox->getNumItems();

    if (count == 0)
        return false;

    index = juce::jlimit (0, count - 1, index);

    if (index == langBox->getSelectedItemIndex())
        return false;

    // At once, as the list's choice: comboBoxChanged switches the screen.
    langBox->setSelectedItemIndex (index, juce::sendNotificationSync);
    return true;
}

bool MainComponent::keyPressed (const juce::KeyPress& key)
{
    // Shortcuts with Ctrl or Alt are the desktop's, not the wizard's.
    const auto modifiers = key.getModifiers();

    if (modifiers.isCtrlDown() || modifiers.isAltDown() || modifiers.isCommandDown())
        return false;

    const int code = key.getKeyCode();

    if (code == juce::KeyPress::returnKey || code == juce::KeyPress::escapeKey)
    {
        // One press is one click: a key held down repeats, and a Return
        // held on the first screen must not run on into Start.
        if (isAutoRepeat (code))
            return true;

        auto* button = code == juce::KeyPress::returnKey ? primaryButton()
                                                         : (cancelButton->isVisible() ? cancelButton : nullptr);

        if (button == nullptr)
            return false;

        heldKeyCode = code;
        heldKeyReleasedMs = 0;
        buttonClicked (button);
        return true;
    }

    if (currentStatus != STATUS_LANGUAGE || ! langBox->isVisible())
        return false;

    const int selected = langBox->getSelectedItemIndex();

    if (code == juce::KeyPress::upKey)
        selectLanguageItem (selected - 1);
    else if (code == juce::KeyPress::downKey)
        selectLanguageItem (selected + 1);
    else if (code == juce::KeyPress::homeKey)
        selectLanguageItem (0);
    else if (code == juce::KeyPress::endKey)
        selectLanguageItem (langBox->getNumItems() - 1);
    else
        return false;

    return true;
}

bool MainComponent::isAutoRepeat (int keyCode)
{
    if (keyCode != heldKeyCode)
        return false;

    // The window system's auto-repeat sends the held key as a release and a
    // press at the same moment, and the framework does not always recognise
    // the pair; a press that follows its release this closely is the
    // repeat's, not a finger's.
    constexpr juce::uint32 repeatPairMs = 100;

    if (heldKeyReleasedMs != 0 && juce::Time::getMillisecondCounter() - heldKeyReleasedMs >= repeatPairMs)
        return false;

    heldKeyReleasedMs = 0;
    return true;
}

bool MainComponent::keyStateChanged (bool isKeyDown)
{
    if (! isKeyDown && heldKeyCode != 0 && heldKeyReleasedMs == 0 && ! juce::KeyPress::isKeyCurrentlyDown (heldKeyCode))
        heldKeyReleasedMs = juce::jmax ((juce::uint32) 1, juce::Time::getMillisecondCounter());

    return false;
}

void MainComponent::focusLost (FocusChangeType)
{
    // The key's release may now go to another window.
    heldKeyCode = 0;
    heldKeyReleasedMs = 0;
}

//==============================================================================
void MainComponent::dispHowToStart (float x, float y, int L, const juce::String& F)
{
    auto* txt = TxtLoader::getInstance();
    const juce::String deviceName (txt->getString (deviceType + 1));

    const int V = instructionFontHeight (L);
    const int n = instructionLines (L);

    addTextBox (makeFont (F, (float) V, false),
                formatted (txt->getString (23).toRawUTF8(), deviceName.toRawUTF8()),
                x,
                y,
                (float) getWidth() - (x + 20.0f),
                (float) (16 * n),
                n);
}

void MainComponent::dispHowToUpdate (float x, float y, int L, const juce::String& F, bool showHeading)
{
    auto* txt = TxtLoader::getInstance();
    const juce::String deviceName (txt->getString (deviceType + 1));
    const char* N = deviceName.toRawUTF8();

    const int V = instructionFontHeight (L);
    const int n = instructionLines (L);
    const float width = (float) getWidth() - (x + 15.0f);

    if (showHeading)
        addTextBox (makeFont (F, 13.0f, true), formatted (txt->getString (20).toRawUTF8(), N), x, y, width, 16.0f, 1);

    y += 16.0f;
    addTextBox (makeFont (F, (float) V, false), formatted (txt->getString (21).toRawUTF8(), N), x, y, width, (float) (16 * n), n);

    y += (float) (V * n + 3);
    addTextBox (makeFont (F, (float) V, false), txt->getString (22), x, y, width, 16.0f, 1);
}

void MainComponent::dispNoAccess (int L, const juce::String& F)
{
    // Only missing access is what the line is about.
    if (unopenableNode.empty() || (unopenableError != EACCES && unopenableError != EPERM))
        return;

    // Below the instructions and under the icon, above the button row.
    const float x = 20.0f;
    const float y = juce::jmax (84.0f, belowLastGlyph (textArrangement, 20.0f) + 4.0f);
    const float bottom = (float) getHeight() - 44.0f;

    if (bottom - y < 11.0f)
        return;

    auto text = OutsideText::fromCString (noaccess::text (L))
                    .replace ("{device}", TxtLoader::getInstance()->getString (deviceType + 1))
                    .replace ("{group}", VRQ_ACCESS_GROUP);

    const float height = bottom - y;
    addTextBox (makeFont (F, 11.0f, false), text, x, y, (float) getWidth() - 40.0f, height, juce::jmax (1, (int) (height / 12.0f)));
}
