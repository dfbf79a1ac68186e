/*
    The built-in resources: twelve string resources, the language resource and
    the warning icon.  Each is a byte array (without a terminating NUL) reached
    through the pointer declared here; its length is kept with the tables
    (Table.cpp) and, for the language resource, with the text loader.

    The definitions are generated at build time from the files in App/Resources.
*/
#pragma once

extern const char* const english_txt_pointer;
extern const char* const french_txt_pointer;
extern const char* const german_txt_pointer;
extern const char* const spanish_txt_pointer;
extern const char* const italian_txt_pointer;
extern const char* const dutch_txt_pointer;
extern const char* const russian_txt_pointer;
extern const char* const portuguese_txt_pointer;
extern const char* const simplified_chinese_txt_pointer;
extern const char* const traditional_chinese_txt_pointer;
extern const char* const korean_txt_pointer;
extern const char* const japanese_txt_pointer;
extern const char* const language_txt_pointer;
extern const char* const warning_png_pointer;
