/*
    The window's "no access" line, in its own table beside the built-in
    string tables (which it leaves untouched): said on the not-recognised
    screen when a controller is attached but this user may not open it.

    One text per language, in the language list's order (en, fr, de, es, it,
    nl, ru, pt, zh-Hans, zh-Hant, ko, ja).  "{device}" stands for the device
    name and "{group}" for the access group.
*/
#pragma once

namespace noaccess
{
    constexpr int numTexts = 12;

    /** The UTF-8 text for a language index; English for an index out of range. */
    const char* text (int language);
}
