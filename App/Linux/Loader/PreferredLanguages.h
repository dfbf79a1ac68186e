/*
    The user's preferred languages on Linux, from the locale environment.

    LANGUAGE holds a colon-separated list of preferred languages; after it
    comes the locale of messages: the first of LC_ALL, LC_MESSAGES and LANG
    that is set and not empty.  Each entry is turned into a canonical
    identifier: "ja_JP.UTF-8" gives "ja_JP" (codeset and @modifier dropped),
    and Chinese is named by its script ("zh_TW" gives "zh-Hant_TW", "zh_CN" and
    plain "zh" give "zh-Hans_CN" and "zh-Hans").  "C", "POSIX" and empty
    entries name no language and are left out.
*/
#pragma once

#include <string>
#include <vector>

struct LocaleEnvironment
{
    std::string language; // LANGUAGE
    std::string lcAll; // LC_ALL
    std::string lcMessages; // LC_MESSAGES
    std::string lang; // LANG

    /** The variables of the running process (unset ones are empty). */
    static LocaleEnvironment fromProcess();
};

/** The canonical identifier of one POSIX locale name, or the empty string for
    "C", "POSIX" and names that hold no language. */
std::string canonicalLocale (const std::string& posixName);

/** The canonical identifiers of the preferred languages, most preferred first. */
std::vector<std::string> preferredLanguages (const LocaleEnvironment& environment);
