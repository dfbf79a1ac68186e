/*
 * Turns the process's locale variables into an ordered list of canonical language identifiers.
 * LocaleEnvironment::fromProcess captures the four variables, preferredLanguages walks them in
 * preference order, and canonicalLocale reduces each POSIX name to an identifier or to an empty
 * string, which the caller drops. All letter and case tests are done by hand on ASCII, so the
 * result does not depend on the C library's current locale.
 */
#include "PreferredLanguages.h"

#include <cstdlib>

namespace
{
bool isAsciiLetter (char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

char toLowerAscii (char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char> (c - 'A' + 'a') : c;
}

bool equalsIgnoringCase (const std::string& a, const char* b)
{
    size_t i = 0;
    for (; i < a.size() && b[i] != '\0'; ++i)
        if (toLowerAscii (a[i]) != toLowerAscii (b[i]))
            return false;
    // Both strings must end together: "T" against "TW" stops with b[1] still 'W' and gives false,
    // and an empty a matches only an empty b.
    return i == a.size() && b[i] == '\0';
}

// Each separator closes a part, so empty parts are kept: "a::b" with ":" gives "a", "", "b", and
// an empty text gives one empty part, so element 0 always exists.
std::vector<std::string> split (const std::string& text, const char* separators)
{
    std::vector<std::string> parts;
    std::string part;

    for (auto c : text)
    {
        if (std::string (separators).find (c) != std::string::npos)
        {
            parts.push_back (part);
            part.clear();
        }
        else
        {
            part += c;
        }
    }

    parts.push_back (part);
    return parts;
}

std::string fromEnvironment (const char* name)
{
    const char* value = std::getenv (name);
    return value != nullptr ? std::string (value) : std::string();
}
} // namespace

LocaleEnvironment LocaleEnvironment::fromProcess()
{
    LocaleEnvironment environment;
    environment.language = fromEnvironment ("LANGUAGE");
    environment.lcAll = fromEnvironment ("LC_ALL");
    environment.lcMessages = fromEnvironment ("LC_MESSAGES");
    environment.lang = fromEnvironment ("LANG");
    return environment;
}

std::string canonicalLocale (const std::string& posixName)
{
    // language[_territory][.codeset][@modifier]; the codeset and the modifier
    // say nothing about the language.
    const auto name = posixName.substr (0, posixName.find_first_of (".@"));

    if (name.empty() || name == "C" || name == "POSIX")
        return {};

    auto parts = split (name, "_-");
    auto& language = parts[0];

    // Only two to eight ASCII letters count as a language, so "e", "12" or "en1" give no
    // identifier.
    if (language.size() < 2 || language.size() > 8)
        return {};

    for (auto& c : language)
    {
        if (! isAsciiLetter (c))
            return {};
        c = toLowerAscii (c);
    }

    if (language == "zh")
    {
        // Chinese is told apart by its script: traditional characters in
        // Taiwan, Hong Kong and Macao, simplified ones elsewhere.
        std::string script;
        std::string region;

        // The first non-empty part that is not a script becomes the region and later ones are
        // dropped: "zh_CN_x" gives "zh-Hans_CN".
        for (size_t i = 1; i < parts.size(); ++i)
        {
            if (equalsIgnoringCase (parts[i], "Hant"))
                script = "Hant";
            else if (equalsIgnoringCase (parts[i], "Hans"))
                script = "Hans";
            else if (region.empty() && ! parts[i].empty())
                region = parts[i];
        }

        if (script.empty())
            script = (equalsIgnoringCase (region, "TW") || equalsIgnoringCase (region, "HK") || equalsIgnoringCase (region, "MO"))
                         ? "Hant"
                         : "Hans";

        return "zh-" + script + (region.empty() ? std::string() : "_" + region);
    }

    // Other languages keep every non-empty later part in its own case, joined by '_': "EN-us"
    // gives "en_us".
    std::string identifier = language;
    for (size_t i = 1; i < parts.size(); ++i)
        if (! parts[i].empty())
            identifier += "_" + parts[i];

    return identifier;
}

std::vector<std::string> preferredLanguages (const LocaleEnvironment& environment)
{
    std::vector<std::string> identifiers;

    auto add = [&identifiers] (const std::string& posixName)
    {
        auto identifier = canonicalLocale (posixName);
        if (! identifier.empty())
            identifiers.push_back (std::move (identifier));
    };

    // Empty LANGUAGE entries, as in "fr::de", give nothing, and duplicates are kept: LANGUAGE "de"
    // with LANG "de" gives "de" twice.
    if (! environment.language.empty())
        for (const auto& entry : split (environment.language, ":"))
            add (entry);

    // The locale of messages: the first of these that is set.
    for (const auto* value : { &environment.lcAll, &environment.lcMessages, &environment.lang })
    {
        // Only the first non-empty variable is used, even when it names no language: LC_ALL="C"
        // adds nothing and LANG is not consulted.
        if (! value->empty())
        {
            add (*value);
            break;
        }
    }

    return identifiers;
}
