# Warning flags for our own targets: JUCE's recommended set, as errors-free
# as JUCE itself is.  vrq_warnings is linked PRIVATE by every target of ours.
add_library (vrq_warnings INTERFACE)
if (TARGET juce::juce_recommended_warning_flags)
    target_link_libraries (vrq_warnings INTERFACE juce::juce_recommended_warning_flags)
else()
    target_compile_options (vrq_warnings INTERFACE -Wall -Wextra -Wshadow-all -Wshadow -Wstrict-aliasing
        -Wuninitialized -Wunused-parameter -Wconversion -Wsign-compare -Wsign-conversion
        -Wunreachable-code -Wcast-align -Wno-ignored-qualifiers -Wswitch-enum -Wredundant-decls
        -Wpedantic -Wzero-as-null-pointer-constant -Wnon-virtual-dtor -Woverloaded-virtual
        -Wreorder -Wextra-semi)
endif()
