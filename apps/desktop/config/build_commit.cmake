# Writes the source revision the program is built from into OUT, run at every build so that a
# commit after the configure step is not missed. The file is rewritten only when its text changes,
# so an unchanged checkout relinks nothing. Outside a git checkout (or without git) the commit is
# empty and the About page leaves its line out.
#
#   cmake -DSOURCE_DIR=<checkout> -DOUT=<file> [-DGIT=<git>] -P build_commit.cmake
set(_commit "")
if(GIT)
  execute_process(COMMAND ${GIT} rev-parse --short=12 HEAD
    WORKING_DIRECTORY ${SOURCE_DIR} OUTPUT_VARIABLE _out OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE _result ERROR_QUIET)
  if(_result EQUAL 0 AND _out MATCHES "^[0-9a-f]+$")
    set(_commit ${_out})
  endif()
endif()
set(_text "// Written by the build.\nextern \"C\" const char velmor_build_commit[] = \"${_commit}\";\n")
if(EXISTS ${OUT})
  file(READ ${OUT} _old)
  if(_old STREQUAL _text)
    return()
  endif()
endif()
file(WRITE ${OUT} "${_text}")
