# The project's own code is built with these warnings; with ZRT_WERROR they are errors. The
# fuzz build (clang) reports its own warnings without failing on them: the main build is the
# one that gates warnings.
function(zrt_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wconversion
                                           -Wno-sign-conversion)
  # GCC 12 at -O3 reports -Wrestrict inside libstdc++ for std::string concatenations whose
  # ranges cannot overlap (it inlines memcpy with lengths it cannot bound); off there only.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12
     AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(${target} PRIVATE $<$<CONFIG:Release>:-Wno-restrict>)
  endif()
  if(ZRT_WERROR AND NOT ZRT_FUZZ)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

if(ZRT_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

if(ZRT_FUZZ)
  # libFuzzer's coverage in every library a fuzz target reaches, under the sanitizers it runs
  # with; the fuzz targets themselves link with -fsanitize=fuzzer.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
