# SPDX-License-Identifier: MIT
# Checks the symbols of the deliverables:
#   pacelle.o: the barrier's code alone, with no data of its own and no time
#   helpers;
#   rotamo: the time helpers under their plain C names, the barrier linked
#   in, and nothing loaded but the C library (not even the C++ runtime).
# Run as: cmake -DNM=... -DREADELF=... -DMODULE=pacelle.o -DPROGRAM=rotamo -P
foreach(var NM READELF MODULE PROGRAM)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "${var} is not set")
  endif()
endforeach()
foreach(tool NM READELF)
  if(NOT EXISTS "${${tool}}")
    message(FATAL_ERROR "${${tool}} is missing: install the Debian package binutils (scripts/setup test)")
  endif()
endforeach()

execute_process(COMMAND ${NM} ${MODULE} OUTPUT_VARIABLE module_syms
                COMMAND_ERROR_IS_FATAL ANY)
string(REGEX MATCHALL "[^\n]+" lines "${module_syms}")
# Allowed besides undefined references: the barrier's code alone. It is
# compiled without exceptions (its cancellation cleanups are setjmp-based),
# so there is no personality pointer and no exception table either. No data.
set(own_code "^_ZN15PeriodicBarrier")
# The compiler's own helpers for position-independent 32-bit x86 code: each
# loads the program counter, is hidden, and the linker keeps one copy of it.
set(compiler_helpers "^__x86\\.get_pc_thunk\\.[a-z]+$")
foreach(line IN LISTS lines)
  if(line MATCHES "^([0-9a-f]*) *([A-Za-z]) (.*)$")
    set(address "${CMAKE_MATCH_1}")
    set(kind ${CMAKE_MATCH_2})
    set(name ${CMAKE_MATCH_3})
    if(kind STREQUAL "U" OR (kind MATCHES "^[wv]$" AND address STREQUAL ""))
      continue()  # undefined, or a weak reference left undefined
    elseif(NOT kind MATCHES "^[TtWwn]$")
      message(FATAL_ERROR "pacelle.o defines data or other non-code: ${line}")
    elseif(NOT name MATCHES "${own_code}" AND NOT name MATCHES "${compiler_helpers}")
      message(FATAL_ERROR "pacelle.o defines more than the barrier: ${line}")
    endif()
  endif()
endforeach()
foreach(op "_ZN15PeriodicBarrierC1Ei" "_ZN15PeriodicBarrier5startEv"
           "_ZN15PeriodicBarrier4waitEP8timespec")
  if(NOT module_syms MATCHES " T ${op}\n")
    message(FATAL_ERROR "pacelle.o lacks ${op}")
  endif()
endforeach()

execute_process(COMMAND ${NM} ${PROGRAM} OUTPUT_VARIABLE program_syms
                COMMAND_ERROR_IS_FATAL ANY)
foreach(fn timespec_add_us timespec_cmp timespec_sub)
  if(NOT program_syms MATCHES " T ${fn}\n")
    message(FATAL_ERROR "rotamo lacks the C-linkage symbol ${fn}")
  endif()
endforeach()
if(NOT program_syms MATCHES " T _ZN15PeriodicBarrier5startEv\n")
  message(FATAL_ERROR "rotamo does not contain the barrier")
endif()
if(NOT program_syms MATCHES " [BD] pb\n")
  message(FATAL_ERROR "rotamo lacks the global barrier pb")
endif()

execute_process(COMMAND ${READELF} -d ${PROGRAM} OUTPUT_VARIABLE dynamic
                COMMAND_ERROR_IS_FATAL ANY)
string(REGEX MATCHALL "Shared library: \\[[^]]+\\]" needed "${dynamic}")
foreach(lib IN LISTS needed)
  if(NOT lib MATCHES "\\[(libc|ld-linux[-a-z0-9_]*)\\.so[.0-9]*\\]")
    message(FATAL_ERROR "rotamo loads more than the C library: ${lib}")
  endif()
endforeach()
message(STATUS "deliverables: ${needed}")
