/*
    The tables that index the built-in data: the language codes, the string
    resource of each language and the built-in images, each reached through
    a global pointer.
*/
#pragma once

#include <cstdint>

#include <juce_core/juce_core.h>

/** One language code, e.g. "en" or "zh-Hans". */
struct LangList
{
    juce::String code;
};

/** A built-in resource: the address of its data pointer and of its length. */
struct ResourceList
{
    const char* const* pointer;
    const int32_t* length;
};

constexpr int langListSize = 12;
constexpr int textListSize = 12;
constexpr int imageListSize = 1;

extern const LangList langList[langListSize];
extern const ResourceList textList[textListSize];
extern const ResourceList imageList[imageListSize];

extern const LangList* const plangList;
extern const ResourceList* const ptextList;
extern const ResourceList* const pimageList;
