# Installs a built tree to a fresh prefix, builds the consumer project against that prefix
# alone and runs it. cmake -P with:
#   HOTLAUNCH_BUILD_DIR  the built tree          WORK_DIR  scratch folder (emptied first)
#   CONFIG               the configuration to install (may be empty)
#   GENERATOR, CXX_COMPILER, BUILD_TYPE, CXX_FLAGS, EXE_LINKER_FLAGS: as the built tree has
#   them, so that the objects fit together (the sanitizers, for one).
#   EXAMPLE_DIR          examples/embedding, a whole host of a studio's own, built the same
#                        way and run to the hand-over on SAMPLE_GAME as the installed
#                        hotlaunch command publishes it (WITH_TOOLS: the command is built)
set(prefix ${WORK_DIR}/prefix)
set(build ${WORK_DIR}/build)
file(REMOVE_RECURSE ${WORK_DIR})

# Runs a step; on failure prints its output and stops the test.
function(step what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "consumer project: ${what} failed (${rc}):\n${out}${err}")
  endif()
  set(step_output "${out}" PARENT_SCOPE)
endfunction()

set(config)
if(CONFIG)
  set(config --config ${CONFIG})
endif()
step("cmake --install" ${CMAKE_COMMAND} --install ${HOTLAUNCH_BUILD_DIR} ${config} --prefix ${prefix})
step("configuring the consumer against ${prefix}"
     ${CMAKE_COMMAND} -S ${CMAKE_CURRENT_LIST_DIR} -B ${build} -G ${GENERATOR}
     -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF
     -DCMAKE_CXX_COMPILER=${CXX_COMPILER} -DCMAKE_BUILD_TYPE=${BUILD_TYPE}
     "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${EXE_LINKER_FLAGS}")
string(FIND "${step_output}" "hotlaunch_DIR: ${prefix}/" at)
if(at EQUAL -1)
  message(FATAL_ERROR "consumer project: hotlaunch was not found in ${prefix}:\n${step_output}")
endif()
step("building the consumer" ${CMAKE_COMMAND} --build ${build} --parallel 4)
step("running the consumer" ${build}/consumer)

set(expected "label: 启动中5%\nmd5: 900150983cd24fb0d6963f7d28e17f72\n")
if(NOT step_output STREQUAL expected)
  message(FATAL_ERROR "consumer project: the program printed\n${step_output}\nnot\n${expected}")
endif()

# The embedding example: configured and built as docs/building.md says, then launched on the sample
# game published by the installed command into an app package.
set(example ${WORK_DIR}/embedding)
step("configuring the embedding example against ${prefix}"
     ${CMAKE_COMMAND} -S ${EXAMPLE_DIR} -B ${example} -G ${GENERATOR}
     -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF
     -DCMAKE_CXX_COMPILER=${CXX_COMPILER} -DCMAKE_BUILD_TYPE=${BUILD_TYPE}
     "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${EXE_LINKER_FLAGS}")
step("building the embedding example" ${CMAKE_COMMAND} --build ${example} --parallel 4)
if(WITH_TOOLS)
  step("publishing the sample game" ${prefix}/bin/hotlaunch publish --quiet --game ${SAMPLE_GAME}
       --out ${WORK_DIR}/content --app-package ${WORK_DIR}/package)
  file(WRITE ${WORK_DIR}/resources/GameVersion.json "{\"VersionCode\":\"1.0.0\"}")
  execute_process(COMMAND ${example}/embedding ${WORK_DIR}/data ${WORK_DIR}/package
                          ${WORK_DIR}/resources
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  string(FIND "${err}" "[info] GameMain: the game runs: Sample game v1" game)
  if(NOT rc EQUAL 0 OR game EQUAL -1 OR NOT out MATCHES "embedding: the game took over\n$")
    message(FATAL_ERROR "consumer project: the embedding example did not reach the hand-over "
                        "(${rc}):\n${out}${err}")
  endif()
  message(STATUS "consumer project: the embedding example reached the hand-over")
endif()
message(STATUS "consumer project: built against ${prefix} and ran")
