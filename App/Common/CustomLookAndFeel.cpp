/*
 * Provides three look-and-feel overrides: a gradient pill background for buttons, pop-up menu
 * items whose fallback typeface follows the language name they show, and a grey gradient progress
 * bar. drawButtonBackground turns the button's connected edges into insets and flat sides and
 * passes them to the static drawBackground. drawBackground traces the outline with
 * createRoundedPath. The menu-item drawer changes the process-wide fallback font name and puts it
 * back before it returns.
 */
#include "CustomLookAndFeel.h"

#include "Loader.h"

//==============================================================================
/** Appends a rectangle with optionally rounded corners to path, as one
    closed sub-path.  Arcs join the current sub-path. */
static void createRoundedPath (juce::Path& path,
                               float x,
                               float y,
                               float width,
                               float height,
                               float cs,
                               bool curveTopLeft,
                               bool curveTopRight,
                               bool curveBottomLeft,
                               bool curveBottomRight)
{
    // cs2 is the diameter of each corner arc's bounding square. Each arc ends cs away from its
    // corner along both edges, and the lineTo calls draw the straight parts between arcs.
    const float cs2 = 2.0f * cs;

    if (curveTopLeft)
    {
        path.startNewSubPath (x, y + cs);
        // Angles are in radians, measured clockwise from twelve o'clock. The top-left arc
        // therefore runs from nine to twelve o'clock and joins the sub-path started just above.
        path.addArc (x, y, cs2, cs2, 4.712389f, 6.2831855f);
    }
    else
    {
        path.startNewSubPath (x, y);
    }

    if (curveTopRight)
    {
        path.lineTo (x + width - cs, y);
        // The top-right corner runs from twelve to three o'clock.
        path.addArc (x + width - cs2, y, cs2, cs2, 0.0f, 1.5707964f);
    }
    else
    {
        path.lineTo (x + width, y);
    }

    if (curveBottomRight)
    {
        path.lineTo (x + width, y + height - cs);
        // The bottom-right corner runs from three to six o'clock.
        path.addArc (x + width - cs2, y + height - cs2, cs2, cs2, 1.5707964f, 3.1415927f);
    }
    else
    {
        path.lineTo (x + width, y + height);
    }

    if (curveBottomLeft)
    {
        path.lineTo (x + cs, y + height);
        // The bottom-left corner runs from six to nine o'clock.
        path.addArc (x, y + height - cs2, cs2, cs2, 3.1415927f, 4.712389f);
    }
    else
    {
        path.lineTo (x, y + height);
    }

    // Closing the sub-path draws the left edge back up to the starting point.
    path.closeSubPath();
}

//==============================================================================
void BtnLookAndFeel::drawButtonBackground (juce::Graphics& g,
                                           juce::Button& button,
                                           const juce::Colour& backgroundColour,
                                           bool /*shouldDrawButtonAsHighlighted*/,
                                           bool shouldDrawButtonAsDown)
{
    const int width = button.getWidth();
    const int height = button.getHeight();

    // A connected edge is inset only 0.1 px, so neighbouring buttons almost touch. A free edge is
    // inset 0.5 px, so the 1 px outline, centred on the edge, spans pixels 0 to 1 and stays inside
    // the button.
    const float indentL = button.isConnectedOnLeft() ? 0.1f : 0.5f;
    const float indentR = button.isConnectedOnRight() ? 0.1f : 0.5f;
    const float indentT = button.isConnectedOnTop() ? 0.1f : 0.5f;
    const float indentB = button.isConnectedOnBottom() ? 0.1f : 0.5f;

    // A corner size of -1 asks for half-circle ends. For example, an unconnected 80 by 24 button
    // gives the rectangle 0.5, 0.5, 79, 23 and a corner size of min (39.5, 11.5) = 11.5.
    drawBackground (g,
                    indentL,
                    indentT,
                    (float) width - indentL - indentR,
                    (float) height - indentT - indentB,
                    backgroundColour,
                    1.0f,
                    -1.0f,
                    button.isConnectedOnLeft(),
                    button.isConnectedOnRight(),
                    button.isConnectedOnTop(),
                    button.isConnectedOnBottom(),
                    shouldDrawButtonAsDown);
}

void BtnLookAndFeel::drawBackground (juce::Graphics& g,
                                     float x,
                                     float y,
                                     float width,
                                     float height,
                                     const juce::Colour& colour,
                                     float outlineThickness,
                                     float cornerSize,
                                     bool flatOnLeft,
                                     bool flatOnRight,
                                     bool flatOnTop,
                                     bool flatOnBottom,
                                     bool isDown)
{
    // A shape no larger than its outline's thickness is not drawn at all.
    if (width <= outlineThickness || height <= outlineThickness)
        return;

    const float cs = cornerSize < 0.0f ? juce::jmin (width * 0.5f, height * 0.5f) : cornerSize;

    juce::Path outline;
    // A corner is rounded only when neither of its two sides is flat. For example, a button
    // connected on its left gets sharp top-left and bottom-left corners.
    createRoundedPath (outline,
                       x,
                       y,
                       width,
                       height,
                       cs,
                       ! (flatOnLeft || flatOnTop),
                       ! (flatOnRight || flatOnTop),
                       ! (flatOnLeft || flatOnBottom),
                       ! (flatOnRight || flatOnBottom));

    // The vertical gradient runs top, then middle at the halfway point, then bottom. Only the
    // middle stop of an unpressed button depends on the colour passed in. A pressed button uses
    // fixed colours throughout.
    const juce::Colour top (isDown ? 0xFFB9C8F0 : 0xFFFFFFFF);
    const juce::Colour middle (isDown ? juce::Colour (0xFF529CE7) : colour.darker (0.2f));
    const juce::Colour bottom (isDown ? 0xFF8CDEFD : 0xFFFFFFFF);

    juce::ColourGradient gradient (top, 0.0f, y, bottom, 0.0f, y + height, false);
    gradient.addColour (0.5, middle);

    g.setGradientFill (gradient);
    g.fillPath (outline);

    // The outline is stroked in the base colour darkened by 0.7, with mitred joins and butt ends.
    g.setColour (colour.darker (0.7f));
    g.strokePath (outline, juce::PathStrokeType (outlineThickness, juce::PathStrokeType::mitered, juce::PathStrokeType::butt));
}

//==============================================================================
void LangLookAndFeel::drawPopupMenuItem (juce::Graphics& g,
                                         const juce::Rectangle<int>& area,
                                         bool isSeparator,
                                         bool isActive,
                                         bool isHighlighted,
                                         bool isTicked,
                                         bool hasSubMenu,
                                         const juce::String& text,
                                         const juce::String& shortcutKeyText,
                                         const juce::Drawable* icon,
                                         const juce::Colour* textColourToUse)
{
    // Menu items draw themselves at their own origin; keep the drawing
    // relative to the item's area all the same.
    juce::Graphics::ScopedSaveState saved (g);
    // The saved state restores the origin, colour and opacity when the method returns. It does not
    // cover the process-wide fallback font name, which is why that name is put back by hand at the
    // end.
    g.setOrigin (area.getPosition());

    const int width = area.getWidth();
    const int height = area.getHeight();
    const float halfH = (float) height * 0.5f;

    // A separator is two lines one pixel apart, a dark one above a light one, inset 5.5 px from
    // both sides. It returns before the fallback font is touched.
    if (isSeparator)
    {
        g.setColour (juce::Colour (0x33000000));
        g.drawLine (5.5f, halfH, (float) width - 5.5f, halfH);

        g.setColour (juce::Colour (0x66FFFFFF));
        g.drawLine (5.5f, halfH + 1.0f, (float) width - 5.5f, halfH + 1.0f);
        return;
    }

    auto textColour = findColour (juce::PopupMenu::textColourId);

    // A colour passed in by the caller overrides the theme's text colour. It is ignored when the
    // item is highlighted.
    if (textColourToUse != nullptr)
        textColour = *textColourToUse;

    if (isHighlighted)
    {
        g.setColour (juce::Colour (0xFF000040));
        g.fillRect (1, 1, width - 2, height - 2);
        g.setColour (findColour (juce::PopupMenu::highlightedTextColourId));
    }
    else
    {
        g.setColour (textColour);
    }

    // An inactive item is drawn at 30% opacity.
    if (! isActive)
        g.setOpacity (0.3f);

    // Characters the pop-up font lacks come from the fallback typeface: for a
    // language name that is the language's own typeface.
    const juce::String rememberedFallback (juce::Font::getFallbackFontName());

    // Each language name is compared with the item text, ignoring case, and the first match makes
    // that language's typeface the fallback. Text that matches no language leaves the fallback as
    // it was.
    if (auto* txt = TxtLoader::getInstance())
    {
        for (int i = 0; i < TxtLoader::numLanguages; ++i)
        {
            if (text.equalsIgnoreCase (txt->getLang (i)))
            {
                juce::Font::setFallbackFontName (txt->getFont (i));
                break;
            }
        }
    }

    juce::Font font (getPopupMenuFont());
    // The font is shrunk so the text fits the item. For example, a 26 px item allows a font height
    // of 20.
    const float maxFontHeight = (float) height / 1.3f;

    if (font.getHeight() > maxFontHeight)
        font.setHeight (maxFontHeight);

    g.setFont (font);

    // The left border, 1.25 times the item height, is kept free for an icon or a tick. A 24 px
    // item reserves 30 px.
    const int leftBorder = (height * 5) / 4;
    const int rightBorder = 4;

    if (icon != nullptr)
    {
        // The icon is centred in the border and can only be shrunk, never enlarged.
        icon->drawWithin (g,
                          juce::Rectangle<float> (2.0f, 1.0f, (float) (leftBorder - 4), (float) (height - 2)),
                          juce::RectanglePlacement::centred | juce::RectanglePlacement::onlyReduceInSize,
                          1.0f);
    }
    else if (isTicked)
    {
        // The tick is scaled to the font's ascent and centred vertically within the left border.
        const juce::Path tick (getTickShape (1.0f));
        const float th = font.getAscent();
        const float ty = halfH - th * 0.5f;

        g.fillPath (tick, tick.getTransformToScaleToFit (2.0f, ty, (float) (leftBorder - 4), th, true));
    }

    g.drawFittedText (text,
                      leftBorder,
                      0,
                      width - (leftBorder + rightBorder),
                      height,
                      juce::Justification::centredLeft,
                      1,
                      0.7f);

    if (shortcutKeyText.isNotEmpty())
    {
        juce::Font shortcutFont (font);
        // The shortcut text is drawn at 75% of the item font's height and 95% of its width. It is
        // right-aligned 8 px from the item's right edge.
        shortcutFont.setHeight (font.getHeight() * 0.75f);
        shortcutFont.setHorizontalScale (0.95f);
        g.setFont (shortcutFont);

        g.drawText (shortcutKeyText,
                    leftBorder,
                    0,
                    width - (leftBorder + 8),
                    height,
                    juce::Justification::centredRight,
                    true);
    }

    if (hasSubMenu)
    {
        // The submenu arrow is a right-pointing triangle 0.6 times the ascent of the uncapped
        // pop-up font. It is placed 0.6 times the item height in from the right edge.
        const float arrowH = 0.6f * getPopupMenuFont().getAscent();
        const float x = (float) width - (float) height * 0.6f;

        juce::Path arrow;
        arrow.addTriangle (x, halfH - arrowH * 0.5f, x, halfH + arrowH * 0.5f, x + arrowH * 0.6f, halfH);
        g.fillPath (arrow);
    }

    // Every path that changed the fallback font name ends here. Any early return added after the
    // lookup would leave that typeface as the fallback for all later text in the process.
    juce::Font::setFallbackFontName (rememberedFallback);
}

//==============================================================================
void ProgressLookAndFeel::drawProgressBar (juce::Graphics& g,
                                           juce::ProgressBar& progressBar,
                                           int width,
                                           int height,
                                           double progress,
                                           const juce::String& textToShow)
{
    g.fillAll (progressBar.findColour (juce::ProgressBar::backgroundColourId, false));

    // A vertical gradient spans the 2 px inset area, with a middle stop at the halfway point.
    juce::ColourGradient gradient (juce::Colour (0xFFA7A7A7), 2.0f, 2.0f, juce::Colour (0xFF6C6C6C), 2.0f, (float) (height - 4), false);
    gradient.addColour (0.5, juce::Colour (0xFF646464));
    g.setGradientFill (gradient);

    // The bar width is clamped to the inner width. For example, with a width of 204 and progress
    // 0.5 the bar is 100 px wide, a negative progress draws no bar, and a value above 1 fills the
    // bar.
    const double barWidth = juce::jlimit (0.0, (double) (width - 4), progress * (double) (width - 4));
    g.fillRect (2.0f, 2.0f, (float) barWidth, (float) (height - 4));

    if (textToShow.isNotEmpty())
    {
        g.setColour (juce::Colour (0xFFFFFFFF));
        // The label is white, 80% of the bar height, centred, and drawn without an ellipsis when
        // it is too long.
        g.setFont ((float) height * 0.8f);
        g.drawText (textToShow, 0, 0, width, height, juce::Justification::centred, false);
    }
}
