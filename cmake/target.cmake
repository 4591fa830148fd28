# The firmware image: firmware.elf, .bin, .hex, .map and the size report.
set(LINKER_SCRIPT ${CMAKE_SOURCE_DIR}/firmware/stm32f103.ld)
# The release image is built for size; the debug preset gives -Og -g3 (same memory map,
# same linker checks).
set(FIRMWARE_OPTIMIZE "-Os;-g" CACHE STRING "The image's optimisation and debug information")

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
  ${FIRMWARE_OPTIMIZE} -ffreestanding -ffunction-sections -fdata-sections -fno-common)
if("-Os" IN_LIST FIRMWARE_OPTIMIZE)
  # The rate reading walks up to 399 intervals four times a second: at -Os the compiler keeps
  # the loop's conditional adds as branches, at -O2 they become predicated instructions.
  set_source_files_properties(${CMAKE_SOURCE_DIR}/firmware/measure/rate.cpp PROPERTIES
                              COMPILE_OPTIONS -O2)
endif()
target_link_options(firmware PRIVATE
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
