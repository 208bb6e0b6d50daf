# orbelo_area(<name> SOURCES ... [PUBLIC_LIBS ...]): the static library of one src/ area.
function(orbelo_area name)
    cmake_parse_arguments(A "" "" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
    add_library(orbelo_${name} STATIC ${A_SOURCES})
    target_include_directories(orbelo_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(orbelo_${name} PUBLIC ${A_PUBLIC_LIBS} PRIVATE ${A_PRIVATE_LIBS})
endfunction()

# orbelo_gtest(<name> SOURCES ... LIBS ...): one GoogleTest program; each case is its own CTest test.
function(orbelo_gtest name)
    cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
    add_executable(${name} ${T_SOURCES})
    target_link_libraries(${name} PRIVATE ${T_LIBS} orbelo_testsupport GTest::gmock GTest::gtest_main)
    target_compile_definitions(${name} PRIVATE
        ORBELO_TEST_BINARY_DIR="${PROJECT_BINARY_DIR}"
        ORBELO_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
        ORBELO_EXECUTABLE="$<TARGET_FILE:orbelo>")
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "${T_LABELS}")
endfunction()
