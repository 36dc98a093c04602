# Fails when the set of ASIO_ macros Asio defines depends on what a file included before Asio.
# Called by the asio_configuration test with CXX (the compiler), FLAGS ("|"-separated) and WORK_DIR.
cmake_policy(SET CMP0007 NEW)
string(REPLACE "|" ";" flags "${FLAGS}")
file(MAKE_DIRECTORY ${WORK_DIR})

# Asio alone, and behind headers that a source file commonly includes first.
set(preludes "" "#include <cstddef>" "#include <string>" "#include <unistd.h>" "#include <fmt/format.h>"
    "#include <nlohmann/json.hpp>")
set(reference "")
set(index 0)
foreach(prelude IN LISTS preludes)
  set(source ${WORK_DIR}/probe_${index}.cpp)
  file(WRITE ${source} "${prelude}\n#include <asio.hpp>\n")
  execute_process(COMMAND ${CXX} ${flags} -dM -E ${source}
                  OUTPUT_VARIABLE macros ERROR_VARIABLE errors RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "preprocessing with \"${prelude}\" failed:\n${errors}")
  endif()
  # Some macro bodies hold semicolons, which a CMake list would split on.
  string(REPLACE ";" "<semicolon>" macros "${macros}")
  string(REGEX MATCHALL "#define ASIO_[^\n]*" asio_macros "${macros}")
  list(SORT asio_macros)
  if(index EQUAL 0)
    set(reference "${asio_macros}")
  elseif(NOT asio_macros STREQUAL reference)
    set(only_here "${asio_macros}")
    list(REMOVE_ITEM only_here ${reference})
    set(only_alone "${reference}")
    list(REMOVE_ITEM only_alone ${asio_macros})
    message(FATAL_ERROR "Asio is configured differently behind \"${prelude}\":\n"
                        "  only there: ${only_here}\n  only without it: ${only_alone}")
  endif()
  math(EXPR index "${index} + 1")
endforeach()
list(LENGTH reference count)
message(STATUS "${count} ASIO_ macros, the same behind every prelude")
