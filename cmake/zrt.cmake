# Warnings as errors for the project's own code. The fuzz build (clang) reports its own
# warnings without failing on them: the main build is the one that gates warnings.
function(zrt_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wconversion
                                           -Wno-sign-conversion $<$<NOT:$<BOOL:${ZRT_FUZZ}>>:-Werror>)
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
