# cmake -DNM=nm -DMODULE=lib.so -DOUT=imports.ld -P module_imports.cmake
# Writes a linker script naming each symbol of ours (namespace orbelo) that the module leaves
# undefined, so that an executable linked with it keeps their definitions for the module.
execute_process(COMMAND ${NM} -D --undefined-only ${MODULE}
    OUTPUT_VARIABLE listing RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${NM} failed on ${MODULE}")
endif()
string(REPLACE "\n" ";" lines "${listing}")
set(script "/* Made from ${MODULE}: do not edit. */\n")
foreach(line IN LISTS lines)
    string(REGEX REPLACE "^ *U +" "" symbol "${line}")
    string(REGEX REPLACE "@.*$" "" symbol "${symbol}")
    if(symbol MATCHES "6orbelo")
        string(APPEND script "EXTERN(${symbol})\n")
    endif()
endforeach()
# Rewritten only when it changes, so that the executable is not relinked for nothing.
set(old "")
if(EXISTS ${OUT})
    file(READ ${OUT} old)
endif()
if(NOT old STREQUAL script)
    file(WRITE ${OUT} "${script}")
endif()
