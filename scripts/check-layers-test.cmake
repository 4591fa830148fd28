# Shows that scripts/check-layers.cmake accepts the firmware as it is and rejects each kind of
# wrong include: it checks a copy of the tree with one line added per case.
#
#   cmake -DROOT=<firmware folder> -DWORK=<scratch folder> -P scripts/check-layers-test.cmake
set(CHECK ${CMAKE_CURRENT_LIST_DIR}/check-layers.cmake)
# file | line added | outcome
set(CASES
    "ui/menu.cpp|#include \"measure/rate.hpp\"|pass"
    "display/lcd.cpp|#include \"board/board.hpp\"|pass"
    "board/battery.cpp|#include \"ui/screens.hpp\"|fail"
    "core/tick.cpp|#include \"time/rtc.hpp\"|fail"
    "hw/registers.hpp|#include \"core/tick.hpp\"|fail"
    "display/lcd.cpp|#include \"time/rtc.hpp\"|fail"
    "time/rtc.cpp|#include \"display/lcd.hpp\"|fail"
    "board/board.cpp|#include \"display/lcd.hpp\"|fail"
    "measure/pulse.cpp|#include \"startup/main_loop.hpp\"|fail"
    "ui/keys.cpp|#include \"sim/mcu/board.hpp\"|fail"
    "ui/keys.cpp|#include \"bus_access.hpp\"|fail"
    "measure/rate.hpp|  #  include \"ui/menu.hpp\"|fail")

function(run_check root result output)
  execute_process(COMMAND ${CMAKE_COMMAND} -DROOT=${root} -P ${CHECK}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(${result} ${rc} PARENT_SCOPE)
  set(${output} "${out}${err}" PARENT_SCOPE)
endfunction()

run_check(${ROOT} rc out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the firmware as it is fails the check:\n${out}")
endif()

set(copy ${WORK}/layers-copy)
set(failures 0)
foreach(case IN LISTS CASES)
  string(REPLACE "|" ";" fields "${case}")
  list(GET fields 0 file)
  list(GET fields 1 line)
  list(GET fields 2 outcome)
  file(REMOVE_RECURSE ${copy})
  file(COPY ${ROOT}/ DESTINATION ${copy})
  file(APPEND ${copy}/${file} "${line}\n")
  run_check(${copy} rc out)
  if(outcome STREQUAL "pass" AND NOT rc EQUAL 0)
    message(SEND_ERROR "${file} + ${line}: rejected, but the include runs downwards:\n${out}")
  elseif(outcome STREQUAL "fail" AND (rc EQUAL 0 OR NOT out MATCHES "${file}"))
    message(SEND_ERROR "${file} + ${line}: not reported (exit ${rc}):\n${out}")
  endif()
endforeach()
file(REMOVE_RECURSE ${copy})
