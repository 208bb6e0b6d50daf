# orbelo_area(<name> SOURCES ... [PUBLIC_LIBS ...]): the static library of one src/ area.
function(orbelo_area name)
    cmake_parse_arguments(A "" "" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
    add_library(orbelo_${name} STATIC ${A_SOURCES})
    target_include_directories(orbelo_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(orbelo_${name} PUBLIC ${A_PUBLIC_LIBS} PRIVATE ${A_PRIVATE_LIBS})
endfunction()

# orbelo_gtest(<name> SOURCES ... LIBS ...): one GoogleTest program; each case is its own CTest test.
function(orbelo_gtest name)
    # RESOURCE_LOCK: cases sharing a resource (such as the X display's clipboard) never run at once.
    cmake_parse_arguments(T "" "RESOURCE_LOCK" "SOURCES;LIBS;LABELS" ${ARGN})
    add_executable(${name} ${T_SOURCES})
    target_link_libraries(${name} PRIVATE ${T_LIBS} orbelo_testsupport GTest::gmock GTest::gtest_main)
    target_compile_definitions(${name} PRIVATE
        ORBELO_TEST_BINARY_DIR="${PROJECT_BINARY_DIR}"
        ORBELO_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
        ORBELO_EXECUTABLE="$<TARGET_FILE:orbelo>")
    set(props LABELS "${T_LABELS}")
    if(T_RESOURCE_LOCK)
        # An empty LABELS value would swallow the next property name.
        set(props RESOURCE_LOCK ${T_RESOURCE_LOCK})
        if(T_LABELS)
            list(APPEND props LABELS "${T_LABELS}")
        endif()
    endif()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()
