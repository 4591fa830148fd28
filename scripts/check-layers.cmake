# The firmware's folders form a one-way stack. A file may include headers of its own folder
# and of the layers below it, never of its own layer's other folders or of a layer above:
# so the folders cannot include each other in a cycle.
#
#   cmake -DROOT=<firmware folder> -P scripts/check-layers.cmake
#
# Quoted includes without a folder are the two seams' access headers, which the include
# path picks per side (hw/target/ or sim/hw/); only hw/ may use them.
# Lowest first; the folders of one layer are separated by blanks. board/ sits below its
# peers time/ and display/ because it holds the pin map (board/pins.hpp) every driver uses.
set(LAYERS "hw" "core" "board" "time display" "measure" "ui" "startup")

if(NOT DEFINED ROOT)
  message(FATAL_ERROR "check-layers: pass -DROOT=<the firmware folder>")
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
      if(NOT folder STREQUAL "hw")
        string(APPEND errors "  ${source}: includes \"${header}\" without its folder\n")
      endif()
      continue()
    endif()
    string(REGEX MATCH "^[^/]+" target "${header}")
    if(NOT DEFINED RANK_${target})
      string(APPEND errors "  ${source}: includes \"${header}\", which is not a firmware folder\n")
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
