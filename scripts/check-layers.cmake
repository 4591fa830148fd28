# The folders of a tree form a one-way stack. A file may include headers of its own folder
# and of the layers below it, never of its own layer's other folders or of a layer above:
# so the folders cannot include each other in a cycle.
#
#   cmake -DROOT=<firmware folder> -P scripts/check-layers.cmake
#   cmake -DROOT=<sim folder> -DTREE=sim -P scripts/check-layers.cmake
#
# The firmware includes its headers by folder ("core/tick.hpp"); quoted includes without a
# folder are the two seams' access headers, which the include path picks per side
# (hw/target/ or sim/hw/); only hw/ may use them. Lowest first; the folders of one layer are
# separated by blanks. board/ sits below its peers time/ and display/ because it holds the
# pin map (board/pins.hpp) every driver uses.
#
# The simulated board includes its headers from the root ("sim/core/bus.hpp"): the
# infrastructure, then the Cortex-M3 system and the STM32 models side by side, the parts on
# the board, the board that wires them, and what stands on the whole board (the unit tests'
# core, the pin trace).
if(NOT DEFINED TREE)
  set(TREE firmware)
endif()
if(TREE STREQUAL "sim")
  set(LAYERS "core" "cortex_m3 stm32" "parts" "board" "hw trace")
  set(PREFIX "sim/")
  set(BARE "")
else()
  set(LAYERS "hw" "core" "board" "time display" "measure" "ui" "startup")
  set(PREFIX "")
  set(BARE "hw")
endif()

if(NOT DEFINED ROOT)
  message(FATAL_ERROR "check-layers: pass -DROOT=<the ${TREE} folder>")
endif()

set(rank 0)
foreach(layer IN LISTS LAYERS)
  set(names "${layer}")
  separate_arguments(names)
  foreach(folder IN LISTS names)
    set(RANK_${folder} ${rank})
  endforeach()
  math(EXPR rank "${rank} + 1")
endforeach()

file(GLOB_RECURSE sources RELATIVE ${ROOT} ${ROOT}/*.cpp ${ROOT}/*.hpp)
list(SORT sources)
set(errors "")
foreach(source IN LISTS sources)
  string(REGEX MATCH "^[^/]+" folder "${source}")
  if(NOT DEFINED RANK_${folder} OR source STREQUAL folder)
    string(APPEND errors "  ${source}: not in a folder of any layer\n")
    continue()
  endif()
  file(STRINGS ${ROOT}/${source} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]*)\".*$" "\\1" header "${line}")
    if(NOT header MATCHES "/")
      if(NOT folder STREQUAL "${BARE}")
        string(APPEND errors "  ${source}: includes \"${header}\" without its folder\n")
      endif()
      continue()
    endif()
    string(LENGTH "${PREFIX}" prefix_length)
    string(SUBSTRING "${header}" 0 ${prefix_length} head)
    string(SUBSTRING "${header}" ${prefix_length} -1 within)
    string(REGEX MATCH "^[^/]+" target "${within}")
    if(NOT head STREQUAL "${PREFIX}" OR NOT within MATCHES "/" OR NOT DEFINED RANK_${target})
      string(APPEND errors "  ${source}: includes \"${header}\", which is not a ${TREE} folder\n")
    elseif(NOT target STREQUAL folder AND NOT RANK_${target} LESS RANK_${folder})
      string(APPEND errors
             "  ${source}: includes \"${header}\": ${target}/ is not below ${folder}/\n")
    endif()
  endforeach()
endforeach()

if(errors)
  list(JOIN LAYERS " <- " order)
  message(FATAL_ERROR "check-layers: includes against the layers (${order}):\n${errors}")
endif()
