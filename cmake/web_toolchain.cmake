# The web build: Debian's emscripten (scripts/install-deps web). Its tools run JavaScript
# that needs Debian's node modules (acorn), so every compile and link sees NODE_PATH.
set(HOTLAUNCH_EMSCRIPTEN_ROOT /usr/share/emscripten CACHE PATH "emscripten's folder")
include(${HOTLAUNCH_EMSCRIPTEN_ROOT}/cmake/Modules/Platform/Emscripten.cmake)
set(hotlaunch_node_env ${CMAKE_COMMAND} -E env NODE_PATH=/usr/share/nodejs)
set(CMAKE_C_COMPILER_LAUNCHER ${hotlaunch_node_env})
set(CMAKE_CXX_COMPILER_LAUNCHER ${hotlaunch_node_env})
set(CMAKE_C_LINKER_LAUNCHER ${hotlaunch_node_env})
set(CMAKE_CXX_LINKER_LAUNCHER ${hotlaunch_node_env})
set(HOTLAUNCH_PLATFORM web CACHE STRING "The port to build: desktop or web")
