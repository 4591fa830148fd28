# Fuzz targets: the scenario reader, the image loader and the GDB remote protocol session. Included twice:
#  - from the host build (tests/core/core.cmake): each target linked with a replay driver
#    under the host's sanitizers, for a short seeded run in ctest (fuzz.*);
#  - from tests/fuzz/CMakeLists.txt (VEMLIK_LIBFUZZER, clang): the libFuzzer builds that
#    `make fuzz` runs for a bounded time.
get_filename_component(VEMLIK_ROOT ${CMAKE_CURRENT_LIST_DIR}/../.. ABSOLUTE)
set(FUZZ_DIR ${VEMLIK_ROOT}/tests/fuzz)
set(FUZZ_SEEDS ${CMAKE_BINARY_DIR}/fuzz-seeds)

# The image seeds, built from source: the same small image with DWARF 4 and DWARF 5.
find_program(FUZZ_ARM_GCC arm-none-eabi-gcc)
set(FUZZ_IMAGE_SEEDS)
if(FUZZ_ARM_GCC)
  foreach(dwarf 4 5)
    set(seed ${FUZZ_SEEDS}/image/seed-dwarf${dwarf}.elf)
    add_custom_command(
      OUTPUT ${seed}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${FUZZ_SEEDS}/image
      COMMAND ${FUZZ_ARM_GCC} -mcpu=cortex-m3 -mthumb -Os -g -gdwarf-${dwarf} -nostdlib
              -ffreestanding -T ${FUZZ_DIR}/seed_image.ld -Wl,--no-warn-rwx-segments -o ${seed}
              ${FUZZ_DIR}/seed_image.c
      DEPENDS ${FUZZ_DIR}/seed_image.c ${FUZZ_DIR}/seed_image.ld
      VERBATIM)
    list(APPEND FUZZ_IMAGE_SEEDS ${seed})
  endforeach()
  add_custom_target(fuzz_seeds ALL DEPENDS ${FUZZ_IMAGE_SEEDS})
endif()

if(VEMLIK_LIBFUZZER)
  set(FUZZ_FLAGS -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                 -fno-omit-frame-pointer -g -O1)
  set(FUZZ_LINK -fsanitize=fuzzer,address,undefined)
  file(GLOB_RECURSE FUZZ_SIM_SOURCES CONFIGURE_DEPENDS ${VEMLIK_ROOT}/sim/*.cpp)
  file(GLOB_RECURSE FUZZ_BENCH_SOURCES CONFIGURE_DEPENDS ${VEMLIK_ROOT}/bench/*.cpp)
  add_library(fuzz_subject STATIC ${FUZZ_SIM_SOURCES} ${FUZZ_BENCH_SOURCES}
                                  ${VEMLIK_ROOT}/tools/scenario.cpp ${VEMLIK_ROOT}/tools/command.cpp
                                  ${VEMLIK_ROOT}/tools/device.cpp)
  target_include_directories(fuzz_subject PUBLIC ${VEMLIK_ROOT} ${VEMLIK_ROOT}/sim/hw
                                                 ${VEMLIK_ROOT}/firmware)
  target_compile_options(fuzz_subject PUBLIC ${FUZZ_FLAGS})
  target_link_libraries(fuzz_subject PUBLIC PkgConfig::UNICORN PkgConfig::LIBELF PkgConfig::LIBDW
                                            PkgConfig::CAPSTONE nlohmann_json::nlohmann_json)
  set(FUZZ_DRIVER)
else()
  # The host build's sanitized board, and the bench and the reader built against it.
  add_library(fuzz_subject STATIC ${BENCH_SOURCES} ${DEVICE_SOURCES})
  target_include_directories(fuzz_subject PUBLIC ${CMAKE_SOURCE_DIR})
  target_compile_options(fuzz_subject PRIVATE ${HOST_WARNINGS})
  target_link_libraries(fuzz_subject PUBLIC sim PkgConfig::UNICORN PkgConfig::LIBELF
                                            PkgConfig::LIBDW PkgConfig::CAPSTONE
                                            nlohmann_json::nlohmann_json)
  set(FUZZ_LINK)
  set(FUZZ_DRIVER ${FUZZ_DIR}/replay.cpp)
endif()

foreach(target scenario image gdb)
  add_executable(fuzz_${target} ${FUZZ_DIR}/fuzz_${target}.cpp ${FUZZ_DRIVER})
  target_link_libraries(fuzz_${target} PRIVATE fuzz_subject)
  target_link_options(fuzz_${target} PRIVATE ${FUZZ_LINK})
  target_compile_definitions(fuzz_${target} PRIVATE FUZZ_FIRMWARE_ELF="${FIRMWARE_ELF}")
  if(NOT VEMLIK_LIBFUZZER)
    target_compile_options(fuzz_${target} PRIVATE ${HOST_WARNINGS})
  endif()
endforeach()

if(NOT VEMLIK_LIBFUZZER)
  # The short run: the corpus, then a few hundred seeded mutations of it (seconds).
  # Inputs that once failed stay as regression cases, under regressions/TARGET.
  foreach(target scenario image gdb)
    set(FUZZ_REGRESSIONS_${target})
    if(EXISTS ${FUZZ_DIR}/regressions/${target})
      set(FUZZ_REGRESSIONS_${target} ${FUZZ_DIR}/regressions/${target})
    endif()
  endforeach()
  add_test(NAME fuzz.scenario
           COMMAND fuzz_scenario --mutations 4000 --seed 1 ${FUZZ_DIR}/corpus/scenario
                   ${CMAKE_SOURCE_DIR}/tests/system ${CMAKE_SOURCE_DIR}/tests/runner
                   ${FUZZ_REGRESSIONS_scenario})
  add_test(NAME fuzz.image
           COMMAND fuzz_image --mutations 400 --seed 1 --max-size 65536 ${FUZZ_SEEDS}/image
                   ${FUZZ_REGRESSIONS_image})
  add_test(NAME fuzz.gdb
           COMMAND fuzz_gdb --mutations 20000 --seed 1 ${FUZZ_DIR}/corpus/gdb
                   ${FUZZ_REGRESSIONS_gdb})
endif()
