# The test and bench programs link our libraries as shared "twins": each twin is made of the
# objects of its static library (compiled once, for both) and links the twins of what that
# library links. The executable keeps the static libraries. Some 170 programs then share one
# copy of the code and its debug information instead of carrying one each, and a change to a
# library relinks one shared library instead of every program.

# orbelo_twinned(<target>...): these static libraries get a twin, <target>_shared.
function(orbelo_twinned)
    set_property(GLOBAL APPEND PROPERTY ORBELO_TWINNED ${ARGN})
endfunction()

# orbelo_twin_names(<out> <lib>...): the list with each twinned library replaced by its twin.
function(orbelo_twin_names out)
    get_property(twinned GLOBAL PROPERTY ORBELO_TWINNED)
    set(result)
    foreach(lib IN LISTS ARGN)
        if(lib IN_LIST twinned)
            list(APPEND result ${lib}_shared)
        elseif(lib MATCHES "^\\$<LINK_ONLY:([^>]+)>$" AND CMAKE_MATCH_1 IN_LIST twinned)
            list(APPEND result "$<LINK_ONLY:${CMAKE_MATCH_1}_shared>")
        else()
            list(APPEND result "${lib}")
        endif()
    endforeach()
    set(${out} "${result}" PARENT_SCOPE)
endfunction()

# orbelo_make_twins(): the twins of every library named so far; called once every library of
# src/ and launcher/ is defined, with its sources and links complete.
function(orbelo_make_twins)
    get_property(twinned GLOBAL PROPERTY ORBELO_TWINNED)
    foreach(target IN LISTS twinned)
        add_library(${target}_shared SHARED $<TARGET_OBJECTS:${target}>)
        get_target_property(links ${target} LINK_LIBRARIES)
        if(links)
            orbelo_twin_names(links ${links})
            target_link_libraries(${target}_shared PRIVATE ${links})
        endif()
        # What a consumer of the static library gets, but for its private links: a shared
        # library carries those itself.
        get_target_property(interface ${target} INTERFACE_LINK_LIBRARIES)
        set(public)
        foreach(lib IN LISTS interface)
            if(NOT lib MATCHES "^\\$<LINK_ONLY:")
                list(APPEND public "${lib}")
            endif()
        endforeach()
        orbelo_twin_names(public ${public})
        set_target_properties(${target}_shared PROPERTIES INTERFACE_LINK_LIBRARIES "${public}")
        foreach(property INTERFACE_INCLUDE_DIRECTORIES INTERFACE_COMPILE_DEFINITIONS INTERFACE_COMPILE_OPTIONS)
            get_target_property(value ${target} ${property})
            if(value)
                set_target_properties(${target}_shared PROPERTIES ${property} "${value}")
            endif()
        endforeach()
        # The library's own dependencies are built before its objects are used.
        add_dependencies(${target}_shared ${target})
    endforeach()
endfunction()

# orbelo_link_twins(<dir>): every program and library defined in <dir> and below links the
# twins in place of the static libraries.
function(orbelo_link_twins dir)
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target IN LISTS targets)
        get_target_property(type ${target} TYPE)
        if(type STREQUAL "UTILITY" OR type STREQUAL "INTERFACE_LIBRARY")
            continue()
        endif()
        foreach(property LINK_LIBRARIES INTERFACE_LINK_LIBRARIES)
            get_target_property(links ${target} ${property})
            if(links)
                orbelo_twin_names(links ${links})
                set_target_properties(${target} PROPERTIES ${property} "${links}")
            endif()
        endforeach()
        # A program is not relinked when only a shared library it links has changed.
        set_target_properties(${target} PROPERTIES LINK_DEPENDS_NO_SHARED ON)
    endforeach()
    get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    foreach(subdir IN LISTS subdirs)
        orbelo_link_twins(${subdir})
    endforeach()
endfunction()
