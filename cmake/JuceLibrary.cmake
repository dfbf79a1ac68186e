# JUCE's modules are compiled once, into one static library that the program,
# the demo, the tool, the tests and the benchmark all link.  JUCE's module
# targets carry their sources as usage requirements, so they are linked
# PRIVATE here and their include paths and definitions are re-exported.
add_library (vrq_juce STATIC)

target_link_libraries (vrq_juce
    PRIVATE
        juce::juce_core
        juce::juce_events
        juce::juce_data_structures
        juce::juce_graphics
        juce::juce_gui_basics
    PUBLIC
        juce::juce_recommended_config_flags
        juce::pkgconfig_JUCE_IMG_LINUX_DEPS)

target_compile_definitions (vrq_juce
    PUBLIC
        JUCE_WEB_BROWSER=0
        JUCE_USE_CURL=0
        JUCE_DISPLAY_SPLASH_SCREEN=0
        JUCE_MODAL_LOOPS_PERMITTED=1
        JUCE_STANDALONE_APPLICATION=1
        JUCE_GLOBAL_MODULE_SETTINGS_INCLUDED=1
    INTERFACE
        $<TARGET_PROPERTY:vrq_juce,COMPILE_DEFINITIONS>)

target_include_directories (vrq_juce
    INTERFACE
        $<TARGET_PROPERTY:vrq_juce,INCLUDE_DIRECTORIES>)

# JUCE's own sources are not held to our warning flags.
set_target_properties (vrq_juce PROPERTIES COMPILE_WARNING_AS_ERROR OFF)

# A fuzzing build looks for faults in our code: the framework under it keeps
# AddressSanitizer (a bad length or pointer our code hands it shows where the
# framework then reads or writes), but is built without UBSan's checks and the
# fuzzers' coverage, which took it longer to compile than everything else that
# build makes, and without optimisation: that halves its compile time again
# (the window module: 31 CPU seconds instead of 70), and the fuzzers run about
# as many inputs in their time, since they spend it in our code.
if (VRQ_BUILD_FUZZERS)
    target_compile_options (vrq_juce PRIVATE -fno-sanitize=fuzzer-no-link,undefined -O0)
endif()
