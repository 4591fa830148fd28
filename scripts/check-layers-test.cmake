# Shows that scripts/check-layers.cmake accepts a tree as it is and rejects each kind of
# wrong include: it checks a copy of the tree with one line added per case.
#
#   cmake -DROOT=<firmware folder> -DWORK=<scratch folder> -P scripts/check-layers-test.cmake
#   cmake -DROOT=<sim folder> -DTREE=sim -DWORK=<scratch folder> -P scripts/check-layers-test.cmake
set(CHECK ${CMAKE_CURRENT_LIST_DIR}/check-layers.cmake)
if(NOT DEFINED TREE)
  set(TREE firmware)
endif()
# file | line added | outcome
if(TREE STREQUAL "sim")
  set(CASES
      "parts/led.cpp|#include \"sim/stm32/gpio.hpp\"|pass"
      "board/board.cpp|#include \"sim/parts/led.hpp\"|pass"
      "cortex_m3/scs.cpp|#include \"sim/core/timeline.hpp\"|pass"
      "stm32/rcc.cpp|#include \"sim/cortex_m3/scs.hpp\"|fail"
      "core/bus.cpp|#include \"sim/stm32/gpio.hpp\"|fail"
      "parts/keys.cpp|#include \"sim/board/board.hpp\"|fail"
      "stm32/gpio.cpp|#include \"sim/parts/led.hpp\"|fail"
      "board/board.cpp|#include \"sim/trace/vcd.hpp\"|fail"
      "parts/tube.cpp|#include \"bench/engine.hpp\"|fail"
      "parts/tube.cpp|#include \"sim/mcu/board.hpp\"|fail"
      "core/timeline.hpp|#include \"timeline.hpp\"|fail")
else()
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
      "ui/keys.cpp|#include \"sim/board/board.hpp\"|fail"
      "ui/keys.cpp|#include \"bus_access.hpp\"|fail"
      "measure/rate.hpp|  #  include \"ui/menu.hpp\"|fail")
endif()

function(run_check root result output)
  execute_process(COMMAND ${CMAKE_COMMAND} -DROOT=${root} -DTREE=${TREE} -P ${CHECK}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(${result} ${rc} PARENT_SCOPE)
  set(${output} "${out}${err}" PARENT_SCOPE)
endfunction()

run_check(${ROOT} rc out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the ${TREE} as it is fails the check:\n${out}")
endif()

set(copy ${WORK}/layers-copy-${TREE})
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
