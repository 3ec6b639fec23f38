# Writes the header that names the version the tools print (run with cmake -P at every build):
# the project's version, and the commit it was built from when SOURCE_DIR is a git checkout of
# its own (not a tarball unpacked inside some other repository), with a note when the checkout
# held uncommitted changes. The header is replaced only when its text changes, so that a build
# without a new commit recompiles nothing.
#   -DSOURCE_DIR=... -DOUTPUT=.../zrt_version.h -DVERSION=0.1.0
foreach(variable SOURCE_DIR OUTPUT VERSION)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "version.cmake: -D${variable}=... is missing")
  endif()
endforeach()

set(text "${VERSION}")
find_program(GIT git)
if(GIT)
  execute_process(COMMAND ${GIT} -C ${SOURCE_DIR} rev-parse --show-toplevel
                  OUTPUT_VARIABLE top RESULT_VARIABLE failed OUTPUT_STRIP_TRAILING_WHITESPACE
                  ERROR_QUIET)
  file(REAL_PATH "${SOURCE_DIR}" source)
  if(NOT failed)
    file(REAL_PATH "${top}" top)
  endif()
  if(NOT failed AND top STREQUAL source)
    execute_process(COMMAND ${GIT} -C ${SOURCE_DIR} rev-parse --short=12 HEAD
                    OUTPUT_VARIABLE commit RESULT_VARIABLE failed
                    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(NOT failed)
      execute_process(COMMAND ${GIT} -C ${SOURCE_DIR} status --porcelain --untracked-files=no
                      OUTPUT_VARIABLE changes OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
      set(text "${VERSION} (commit ${commit})")
      if(NOT changes STREQUAL "")
        set(text "${VERSION} (commit ${commit}, with uncommitted changes)")
      endif()
    endif()
  endif()
endif()

file(WRITE "${OUTPUT}.new"
     "// Made by cmake/version.cmake at build time.\n#define ZRT_VERSION \"${text}\"\n")
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.new")
