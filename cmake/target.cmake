# The firmware image: firmware.elf, .bin, .hex, .map and the size report.
set(LINKER_SCRIPT ${CMAKE_SOURCE_DIR}/firmware/stm32f103.ld)
# The release image is built for size; the debug preset gives -Og -g3 (same memory map,
# same linker checks).
set(FIRMWARE_OPTIMIZE "-Os;-g" CACHE STRING "The image's optimisation and debug information")
# The release image is also optimised across modules at link time, with a few files tuned;
# the debug image keeps every function where its source puts it.
if("-Os" IN_LIST FIRMWARE_OPTIMIZE)
  set(FIRMWARE_LTO -flto)
  # The rate reading walks up to 399 intervals four times a second: at -Os the compiler keeps
  # the loop's conditional adds as branches, at -O2 they become predicated instructions.
  set_source_files_properties(${CMAKE_SOURCE_DIR}/firmware/measure/rate.cpp PROPERTIES
                              COMPILE_OPTIONS -O2)
  # The start-up sequence runs once: its small calls stay calls, so that its lines (the
  # failure message among them) keep instructions of their own in the image's line table.
  set_source_files_properties(${CMAKE_SOURCE_DIR}/firmware/startup/main.cpp PROPERTIES
                              COMPILE_OPTIONS -fno-inline-small-functions)
  # The dose and maximum jobs stay functions of their own, where a debugger stops and steps
  # in them (tests/gdb).
  set_source_files_properties(${CMAKE_SOURCE_DIR}/firmware/measure/dose.cpp PROPERTIES
                              COMPILE_OPTIONS -fno-lto)
endif()

add_executable(firmware ${FIRMWARE_SOURCES})

# The folders include one another in one direction only (scripts/check-layers.cmake): checked
# on every build, before anything is compiled.
add_custom_target(firmware_layers
  COMMAND ${CMAKE_COMMAND} -DROOT=${CMAKE_SOURCE_DIR}/firmware
          -P ${CMAKE_SOURCE_DIR}/scripts/check-layers.cmake
  COMMENT "Checking the firmware's include layers" VERBATIM)
add_dependencies(firmware firmware_layers)
set_target_properties(firmware PROPERTIES OUTPUT_NAME firmware SUFFIX .elf
                      LINK_DEPENDS ${LINKER_SCRIPT})
target_include_directories(firmware PRIVATE ${CMAKE_SOURCE_DIR}/firmware
                                            ${CMAKE_SOURCE_DIR}/firmware/hw/target)
target_compile_options(firmware PRIVATE ${FIRMWARE_WARNINGS} ${FIRMWARE_LANGUAGE}
  ${FIRMWARE_OPTIMIZE} ${FIRMWARE_LTO} -ffreestanding -ffunction-sections -fdata-sections
  -fno-common)
# Link-time optimisation inlines across modules; the functions the bench and the scenarios
# call by name (call, the rate figures) must stay whole functions under their own names, so
# the link is told they are wanted from outside.
set(FIRMWARE_CALLED_BY_NAME
  _Z9meas_readm _Z13meas_set_modem
  _Z11lcd_commandh _Z8lcd_gotohh _Z8lcd_putch _Z14lcd_wait_readyv _Z11lcd_vprintfPKcPKjm
  _Z10fmt_stringPKcmm _Z11ui_main_navR11DeviceState fault_handler)
list(TRANSFORM FIRMWARE_CALLED_BY_NAME PREPEND -Wl,--require-defined=)
target_link_options(firmware PRIVATE
  ${FIRMWARE_OPTIMIZE} ${FIRMWARE_LTO} ${FIRMWARE_CALLED_BY_NAME}
  -T${LINKER_SCRIPT} -Wl,--gc-sections -Wl,-Map=${CMAKE_BINARY_DIR}/firmware.map
  -Wl,--no-warn-rwx-segments -Wl,--print-memory-usage)
target_link_libraries(firmware PRIVATE c_nano gcc)

add_custom_command(TARGET firmware POST_BUILD
  COMMAND ${CMAKE_OBJCOPY} -O binary $<TARGET_FILE:firmware> ${CMAKE_BINARY_DIR}/firmware.bin
  COMMAND ${CMAKE_OBJCOPY} -O ihex $<TARGET_FILE:firmware> ${CMAKE_BINARY_DIR}/firmware.hex
  COMMAND ${CMAKE_SOURCE_DIR}/scripts/size-report.sh $<TARGET_FILE:firmware>
          > ${CMAKE_BINARY_DIR}/size-report.txt
  COMMAND cat ${CMAKE_BINARY_DIR}/size-report.txt
  VERBATIM)

# The core probe the engine tests run (tests/unit/engine): a few functions in assembly.
set(PROBE_DIR ${CMAKE_SOURCE_DIR}/tests/unit/engine)
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/engine_probe.elf
  COMMAND ${CMAKE_C_COMPILER} -mcpu=cortex-m3 -mthumb -nostdlib -g -T ${PROBE_DIR}/probe.ld
          ${PROBE_DIR}/probe.S -o ${CMAKE_BINARY_DIR}/engine_probe.elf
  DEPENDS ${PROBE_DIR}/probe.S ${PROBE_DIR}/probe.ld VERBATIM)
add_custom_target(engine_probe ALL DEPENDS ${CMAKE_BINARY_DIR}/engine_probe.elf)

# The speed probe the bench report times (make bench's probe.* figures): two loops in assembly.
set(SPEED_PROBE_DIR ${CMAKE_SOURCE_DIR}/tools/probe)
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/speed_probe.elf
  COMMAND ${CMAKE_C_COMPILER} -mcpu=cortex-m3 -mthumb -nostdlib -g -T ${SPEED_PROBE_DIR}/speed_probe.ld
          ${SPEED_PROBE_DIR}/speed_probe.S -o ${CMAKE_BINARY_DIR}/speed_probe.elf
  DEPENDS ${SPEED_PROBE_DIR}/speed_probe.S ${SPEED_PROBE_DIR}/speed_probe.ld VERBATIM)
add_custom_target(speed_probe ALL DEPENDS ${CMAKE_BINARY_DIR}/speed_probe.elf)
