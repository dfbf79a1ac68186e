# Built-in resources: every file of App/Resources becomes a file-static byte
# array in a generated Binary.cpp, reached through a global pointer
# <name>_<ext>_pointer (declared in App/Binary/Binary.h).
#
# Included from App/CMakeLists.txt, this file sets up the build step and
# VRQ_GENERATED_RESOURCE_SOURCES.  Run in script mode (cmake -P) with
# VRQ_RESOURCE_DIR and VRQ_RESOURCE_OUTPUT, it writes the source file.

set (VRQ_RESOURCE_FILES
    english.txt
    french.txt
    german.txt
    spanish.txt
    italian.txt
    dutch.txt
    russian.txt
    portuguese.txt
    simplified_chinese.txt
    traditional_chinese.txt
    korean.txt
    japanese.txt
    language.txt
    warning.png)

if (CMAKE_SCRIPT_MODE_FILE)
    set (body "// Generated at build time from App/Resources by cmake/EmbedResources.cmake.\n")
    string (APPEND body "// Do not edit: change the files in App/Resources instead.\n\n")
    string (APPEND body "#include \"Binary.h\"\n")

    # CMake's regular expressions have no {n}: spell out a row of 16 bytes.
    string (REPEAT "0x[0-9a-f][0-9a-f]," 16 row_of_16)

    foreach (file ${VRQ_RESOURCE_FILES})
        set (path "${VRQ_RESOURCE_DIR}/${file}")
        if (NOT EXISTS "${path}")
            message (FATAL_ERROR "Missing built-in resource ${path}")
        endif()
        file (SIZE "${path}" size)
        if (size EQUAL 0)
            message (FATAL_ERROR "Empty built-in resource ${path}")
        endif()

        string (REPLACE "." "_" name "${file}")
        file (READ "${path}" hex HEX)
        string (REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
        string (REGEX REPLACE "${row_of_16}" "\\0\n    " bytes "${bytes}")
        string (REGEX REPLACE "[ \n]+$" "" bytes "${bytes}")

        string (APPEND body "\n// ${file}, ${size} bytes\n")
        string (APPEND body "static const unsigned char ${name}_array[] =\n{\n    ${bytes}\n};\n")
        string (APPEND body "const char* const ${name}_pointer = reinterpret_cast<const char*> (${name}_array);\n")
    endforeach()

    file (WRITE "${VRQ_RESOURCE_OUTPUT}" "${body}")
    return()
endif()

set (VRQ_RESOURCE_DIR "${CMAKE_SOURCE_DIR}/App/Resources")
set (VRQ_RESOURCE_OUTPUT "${CMAKE_BINARY_DIR}/generated/Binary.cpp")
list (TRANSFORM VRQ_RESOURCE_FILES PREPEND "${VRQ_RESOURCE_DIR}/" OUTPUT_VARIABLE VRQ_RESOURCE_PATHS)

add_custom_command (
    OUTPUT "${VRQ_RESOURCE_OUTPUT}"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${CMAKE_BINARY_DIR}/generated"
    COMMAND ${CMAKE_COMMAND}
        -DVRQ_RESOURCE_DIR=${VRQ_RESOURCE_DIR}
        -DVRQ_RESOURCE_OUTPUT=${VRQ_RESOURCE_OUTPUT}
        -P "${CMAKE_CURRENT_LIST_FILE}"
    DEPENDS ${VRQ_RESOURCE_PATHS} "${CMAKE_CURRENT_LIST_FILE}"
    COMMENT "Embedding the built-in resources"
    VERBATIM)

set (VRQ_GENERATED_RESOURCE_SOURCES "${VRQ_RESOURCE_OUTPUT}")
