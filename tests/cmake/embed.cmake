# Copies the outside project of embed/ into a fresh folder away from the launcher's sources and configures
# it there (no build), failing with the configure output when the embedding checks fail.
#
#   cmake -DTOVRIN_DIR=<source folder> -DWORK_DIR=<scratch folder> -DGENERATOR=<generator>
#         -DCXX=<C++ compiler> -DCC=<C compiler> -P embed.cmake
foreach(var TOVRIN_DIR WORK_DIR GENERATOR)
  if(NOT ${var})
    message(FATAL_ERROR "${var} must be set")
  endif()
endforeach()

file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
file(COPY ${CMAKE_CURRENT_LIST_DIR}/embed/CMakeLists.txt DESTINATION ${WORK_DIR}/outside)

set(compilers "")
if(CXX)
  list(APPEND compilers -DCMAKE_CXX_COMPILER=${CXX})
endif()
if(CC)
  list(APPEND compilers -DCMAKE_C_COMPILER=${CC})
endif()
execute_process(
  COMMAND ${CMAKE_COMMAND} -S ${WORK_DIR}/outside -B ${WORK_DIR}/build -G ${GENERATOR} ${compilers}
          -DTOVRIN_DIR=${TOVRIN_DIR} -DTOVRIN_BUILD_BENCH=OFF
  RESULT_VARIABLE result
  OUTPUT_VARIABLE output
  ERROR_VARIABLE output)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "Configuring the embedding project failed:\n${output}")
endif()
message(STATUS "The embedding project configured")
