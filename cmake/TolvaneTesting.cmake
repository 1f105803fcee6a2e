# One test executable per unit, run offscreen in a UTF-8 locale.
#   tolvane_add_test(<name> SOURCES <files...> [LIBS <targets...>] [TIMEOUT <s>] [LAUNCHER <script>])
# A launcher is a shell script that runs the test executable given as its arguments.
function(tolvane_add_test name)
    cmake_parse_arguments(T "" "TIMEOUT;LAUNCHER" "SOURCES;LIBS;LABELS;ENVIRONMENT" ${ARGN})
    if(NOT T_TIMEOUT)
        set(T_TIMEOUT 120)
    endif()
    add_executable(${name} ${T_SOURCES})
    target_link_libraries(${name} PRIVATE tolvane_common Qt6::Test ${T_LIBS})
    target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
    if(T_LAUNCHER)
        add_test(NAME ${name} COMMAND sh ${T_LAUNCHER} $<TARGET_FILE:${name}>)
    else()
        add_test(NAME ${name} COMMAND ${name})
    endif()
    set_tests_properties(${name} PROPERTIES
        TIMEOUT ${T_TIMEOUT}
        LABELS "${T_LABELS}"
        ENVIRONMENT "QT_QPA_PLATFORM=offscreen;LANG=C.UTF-8;LC_ALL=C.UTF-8;${T_ENVIRONMENT}")
endfunction()
