include(${CMAKE_CURRENT_LIST_DIR}/shared_twins.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/unity_apart.cmake)

# orbelo_area(<name> SOURCES ... [PUBLIC_LIBS ...]): the static library of one src/ area (and
# its shared twin for the tests, see shared_twins.cmake).
function(orbelo_area name)
    cmake_parse_arguments(A "" "" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
    add_library(orbelo_${name} STATIC ${A_SOURCES})
    # An area's files are compiled a few at a time as one unit: the headers they share (JSON, the
    # logger, the standard library) are read and instantiated once a batch. Files that define a
    # name their neighbours define too in their anonymous namespaces compile apart (unity_apart).
    set_target_properties(orbelo_${name} PROPERTIES UNITY_BUILD ${ORBELO_UNITY} UNITY_BUILD_BATCH_SIZE
                                                    ${ORBELO_UNITY_BATCH})
    target_compile_options(orbelo_${name} PRIVATE -Wno-subobject-linkage)
    # By full path, so that sources added to the area later (target_sources) are covered too.
    foreach(rel IN LISTS ORBELO_UNITY_APART)
        set_source_files_properties(${PROJECT_SOURCE_DIR}/src/${rel} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endforeach()
    target_include_directories(orbelo_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(orbelo_${name} PUBLIC ${A_PUBLIC_LIBS} PRIVATE ${A_PRIVATE_LIBS})
    orbelo_twinned(orbelo_${name})
endfunction()

# orbelo_test_resources(<out> <desktop> <program>): the RESOURCE_GROUPS of a check that has a
# virtual desktop of its own and/or runs the whole program (booleans): one slot of `desktop`
# and/or of `program`. The top CMakeLists.txt says how many slots the machine has.
function(orbelo_test_resources out desktop program)
    set(groups)
    if(desktop)
        list(APPEND groups desktop:1)
    endif()
    if(program)
        list(APPEND groups program:1)
    endif()
    list(JOIN groups "," groups)
    set(${out} "${groups}" PARENT_SCOPE)
endfunction()

# orbelo_gtest(<name> SOURCES ... LIBS ... [DESKTOP] [PROGRAM] [LABELS ...] [RESOURCE_LOCK ...]
# [TIMEOUT s]): one GoogleTest program; each case is its own CTest test, reported skipped when it
# skips (and failed when it skips under CI, see tests/support/test_main.cpp). DESKTOP: each case
# runs on a virtual desktop of its own (X server, session bus, sound server), so desktop cases
# run side by side; such programs carry the label `desktop`. The shared locks `x11_desktop` and
# `pulse_audio` of earlier registrations mean DESKTOP now and are dropped. PROGRAM: each case
# runs the whole program. A desktop or whole-program case takes a slot of the CTest resource of
# that name (see orbelo_test_resources). TIMEOUT is for a plain build; a sanitizer build
# multiplies it by its slowdown (ORBELO_TEST_SLOWDOWN).
function(orbelo_gtest name)
    # RESOURCE_LOCK: cases sharing a resource never run at once.
    cmake_parse_arguments(T "DESKTOP;PROGRAM" "TIMEOUT" "SOURCES;LIBS;LABELS;RESOURCE_LOCK" ${ARGN})
    set(locks ${T_RESOURCE_LOCK})
    foreach(shared x11_desktop pulse_audio)
        if(shared IN_LIST locks)
            set(T_DESKTOP ON)
            list(REMOVE_ITEM locks ${shared})
        endif()
    endforeach()
    set(labels ${T_LABELS})
    set(main orbelo_test_main)
    if(T_DESKTOP)
        list(APPEND labels desktop)
        set(main orbelo_desktop_test_main)
    endif()
    add_executable(${name} ${T_SOURCES})
    # A folder's cases share one program, compiled a few files at a time as one unit: their
    # common headers (GoogleTest, JSON, the fixtures) are parsed and instantiated once a batch.
    set_target_properties(${name} PROPERTIES UNITY_BUILD ${ORBELO_UNITY} UNITY_BUILD_BATCH_SIZE ${ORBELO_TEST_UNITY_BATCH})
    target_link_libraries(${name} PRIVATE ${T_LIBS} orbelo_testsupport GTest::gmock ${main})
    target_compile_definitions(${name} PRIVATE
        ORBELO_TEST_BINARY_DIR="${PROJECT_BINARY_DIR}"
        ORBELO_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
        ORBELO_EXECUTABLE="$<TARGET_FILE:orbelo>")
    # NO_PRETTY_VALUES: a parameter's printed bytes (addresses, different on every build) stay
    # out of the names, so that names hold for --rerun-failed and timing history.
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES TEST_LIST ${name}_TESTS)
    # The properties are set by a script of our own, run by CTest after the discovered tests
    # are added: gtest_discover_tests's PROPERTIES cannot carry a value that is a list.
    set(props)
    if(labels)
        string(APPEND props " LABELS [==[${labels}]==]")
    endif()
    if(locks)
        string(APPEND props " RESOURCE_LOCK [==[${locks}]==]")
    endif()
    orbelo_test_resources(groups ${T_DESKTOP} ${T_PROGRAM})
    if(groups)
        string(APPEND props " RESOURCE_GROUPS [==[${groups}]==]")
    endif()
    if(T_TIMEOUT)
        math(EXPR timeout "${T_TIMEOUT} * ${ORBELO_TEST_SLOWDOWN}")
        string(APPEND props " TIMEOUT ${timeout}")
    endif()
    if(props)
        set(script ${CMAKE_CURRENT_BINARY_DIR}/${name}_properties.cmake)
        file(WRITE ${script}
            "if(${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES${props})\nendif()\n")
        set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${script})
    endif()
endfunction()

# orbelo_opened_at_first_use(<source> <DEFINITION> <library file or imported target>): the
# library is not linked; its soname, read from the file found at configure time, reaches the
# source (of this folder) as the text macro <DEFINITION>, for dlopen() at the first call.
function(orbelo_opened_at_first_use source definition library)
    list(GET library 0 library)
    if(TARGET ${library})
        get_target_property(library ${library} LOCATION)
    endif()
    get_filename_component(real "${library}" REALPATH)
    execute_process(COMMAND ${CMAKE_READELF} -d "${real}" OUTPUT_VARIABLE dynamic RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0 OR NOT dynamic MATCHES "\\(SONAME\\)[^[]*\\[([^]]+)\\]")
        message(FATAL_ERROR "no soname in ${library}")
    endif()
    set_property(SOURCE ${source} APPEND PROPERTY COMPILE_DEFINITIONS ${definition}="${CMAKE_MATCH_1}")
endfunction()
