# driver_image_tests cross-built for AArch64 and run under qemu-aarch64-static, named
# explicitly with the target's libraries (no binfmt handler is used), so that the ARM64 zrt.sys
# is mapped, relocated, bound and called beside the driver built natively for AArch64. The
# compiler is clang for aarch64-linux-gnu with Debian's AArch64 C and C++ libraries
# (libstdc++-12-dev-arm64-cross) and binutils-aarch64-linux-gnu: Debian's
# g++-aarch64-linux-gnu cannot be installed beside g++-multilib, which the 32-bit builds need. It is built from the sources and compile options of the
# libraries it links here (tape, scsi, classhost, sim, hostlock, the emulated drive's test fixture)
# and of GoogleTest, whose sources libgtest-dev ships; included from tests/driver at the end
# of the project's configuration.
if(NOT TARGET driver_image_tests)
  return()
endif()
find_program(ZRT_QEMU_AARCH64 NAMES qemu-aarch64-static REQUIRED)
set(ZRT_AARCH64_LIBRARIES /usr/aarch64-linux-gnu CACHE PATH
    "Where the AArch64 C and C++ libraries the cross-built test runs with are")
set(ZRT_GTEST_SOURCE_DIR /usr/src/googletest/googletest CACHE PATH
    "GoogleTest's sources, built for AArch64 with the test")

set(aarch64_dir ${PROJECT_BINARY_DIR}/tests/driver/aarch64)
# xxhash's header alone, away from this machine's other headers.
configure_file(${XXHASH_INCLUDE_DIR}/xxhash.h ${aarch64_dir}/include/xxhash.h COPYONLY)
# Quick to compile: the run is a comparison, not a measurement. The libraries' options are
# GCC's, of which clang may not know every warning.
set(aarch64_cxx ${ZRT_CLANGXX} --target=aarch64-linux-gnu)
set(aarch64_flags -std=c++20 -O1 -pthread -Wno-unknown-warning-option -I${PROJECT_SOURCE_DIR} -I${aarch64_dir}/include
                  -isystem ${ZRT_GTEST_SOURCE_DIR}/include)

# The sanitizers' and the fuzzer's instrumentation, which the libraries' options carry in
# those builds, has no runtime for AArch64 here.
set(aarch64_uninstrumented -fno-sanitize=all)

set(aarch64_objects)
function(aarch64_compile unit source)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "" "OPTIONS;DEFINITIONS;INCLUDES")
  get_filename_component(name ${source} NAME_WE)
  set(object ${aarch64_dir}/objects/${unit}/${name}.o)
  list(TRANSFORM arg_DEFINITIONS PREPEND -D)
  list(TRANSFORM arg_INCLUDES PREPEND -I)
  add_custom_command(
    OUTPUT ${object}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${aarch64_dir}/objects/${unit}
    COMMAND ${aarch64_cxx} ${aarch64_flags} ${arg_OPTIONS} ${arg_DEFINITIONS}
            ${arg_INCLUDES} ${aarch64_uninstrumented} -MD -MF ${object}.d -c ${source}
            -o ${object}
    DEPENDS ${source}
    DEPFILE ${object}.d
    COMMENT "Building ${unit}/${name} for AArch64"
    VERBATIM)
  set(aarch64_objects ${aarch64_objects} ${object} PARENT_SCOPE)
endfunction()

foreach(unit tape scsi classhost sim hostlock sim_test_support driver_image_tests)
  get_target_property(sources ${unit} SOURCES)
  get_target_property(source_dir ${unit} SOURCE_DIR)
  get_target_property(options ${unit} COMPILE_OPTIONS)
  get_target_property(definitions ${unit} COMPILE_DEFINITIONS)
  foreach(property options definitions)
    if(NOT ${property})
      set(${property})
    endif()
  endforeach()
  foreach(source ${sources})
    cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${source_dir})
    if(source MATCHES "\\.cpp$")
      aarch64_compile(${unit} ${source} OPTIONS ${options} DEFINITIONS ${definitions})
    endif()
  endforeach()
endforeach()
foreach(source gtest-all.cc gtest_main.cc)
  aarch64_compile(gtest ${ZRT_GTEST_SOURCE_DIR}/src/${source} INCLUDES ${ZRT_GTEST_SOURCE_DIR})
endforeach()

set(aarch64_test ${aarch64_dir}/driver_image_tests)
add_custom_command(
  OUTPUT ${aarch64_test}
  COMMAND ${aarch64_cxx} -pthread ${aarch64_objects} -o ${aarch64_test}
  DEPENDS ${aarch64_objects}
  COMMENT "Linking driver_image_tests for AArch64"
  VERBATIM)
add_custom_target(driver_image_tests_aarch64 ALL DEPENDS ${aarch64_test})
add_dependencies(driver_image_tests_aarch64 driver_images driver_image_fixtures)

add_test(NAME driver_image_arm64_run
         COMMAND ${ZRT_QEMU_AARCH64} -L ${ZRT_AARCH64_LIBRARIES} ${aarch64_test})
set_tests_properties(driver_image_arm64_run PROPERTIES
                     PASS_REGULAR_EXPRESSION "requests, [0-9]+ routine calls compared"
                     FAIL_REGULAR_EXPRESSION "FAILED")
