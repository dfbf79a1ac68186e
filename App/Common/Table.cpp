/*
    The tables that index the built-in data.

    The lengths must equal the sizes of the files in App/Resources that the
    build embeds (the resource tests compare them); redrawing the icon means
    updating warning_png_length.
*/
#include "Table.h"

#include "Binary.h"

// Byte counts of the embedded resources. Each one is paired, in textList or imageList below, with
// the data pointer of the same stem from Binary.h, and is reached only through those tables.
static const int32_t english_txt_length = 789;
static const int32_t french_txt_length = 923;
static const int32_t german_txt_length = 880;
static const int32_t spanish_txt_length = 855;
static const int32_t italian_txt_length = 899;
static const int32_t dutch_txt_length = 789;
static const int32_t russian_txt_length = 1483;
static const int32_t portuguese_txt_length = 765;
static const int32_t simplified_chinese_txt_length = 622;
static const int32_t traditional_chinese_txt_length = 615;
static const int32_t korean_txt_length = 837;
static const int32_t japanese_txt_length = 1069;
static const int32_t warning_png_length = 1324;

// Order matters here: entry i is the language whose strings are entry i of textList. A language
// added to one table must go in at the same index in the other, and both sizes in Table.h must
// grow with it.
const LangList langList[langListSize] = {
    { "en" },
    { "fr" },
    { "de" },
    { "es" },
    { "it" },
    { "nl" },
    { "ru" },
    { "pt" },
    { "zh-Hans" },
    { "zh-Hant" },
    { "ko" },
    { "ja" }
};

// Each entry holds the addresses of a data pointer and its length, not their values, so a reader
// dereferences both to reach the bytes.
const ResourceList textList[textListSize] = {
    { &english_txt_pointer, &english_txt_length },
    { &french_txt_pointer, &french_txt_length },
    { &german_txt_pointer, &german_txt_length },
    { &spanish_txt_pointer, &spanish_txt_length },
    { &italian_txt_pointer, &italian_txt_length },
    { &dutch_txt_pointer, &dutch_txt_length },
    { &russian_txt_pointer, &russian_txt_length },
    { &portuguese_txt_pointer, &portuguese_txt_length },
    { &simplified_chinese_txt_pointer, &simplified_chinese_txt_length },
    { &traditional_chinese_txt_pointer, &traditional_chinese_txt_length },
    { &korean_txt_pointer, &korean_txt_length },
    { &japanese_txt_pointer, &japanese_txt_length }
};

const ResourceList imageList[imageListSize] = {
    { &warning_png_pointer, &warning_png_length }
};

// Fixed pointers to the first element of each table, for code that takes a table by pointer rather
// than by array name.
const LangList* const plangList = langList;
const ResourceList* const ptextList = textList;
const ResourceList* const pimageList = imageList;
