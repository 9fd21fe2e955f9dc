# The cipher's key and vector settings reach the compiler as exactly the bytes they hold:
# a probe is configured and built against cmake/hotlaunch_cipher.cmake with settings full of
# characters that C or CMake read specially, and prints the bytes it was compiled with.
# Settings of the wrong shape are refused at configure.
#   cmake -DSOURCE_DIR=<repository> -DWORK_DIR=<scratch> -DCXX=<compiler> -P <this file>
cmake_minimum_required(VERSION 3.25)

set(key [==[K\p"x;W$q{2}\\Z#]==])
set(iv [==[Q8w3N5e1R7t2Y9\0]==])

file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}/src")
file(WRITE "${WORK_DIR}/src/CMakeLists.txt" [==[
cmake_minimum_required(VERSION 3.25)
project(cipher_probe LANGUAGES CXX)
include("${HOTLAUNCH_CIPHER_MODULE}")
add_executable(probe probe.cpp)
hotlaunch_cipher_definitions(probe)
]==])
file(WRITE "${WORK_DIR}/src/probe.cpp" [==[
#include <cstdio>
template <unsigned N>
void Hex(const char (&bytes)[N]) {
  for (unsigned i = 0; i + 1 < N; ++i) std::printf("%02x", static_cast<unsigned char>(bytes[i]));
}
int main() {
  Hex(HOTLAUNCH_AES_KEY);
  std::printf(" ");
  Hex(HOTLAUNCH_AES_IV);
  return 0;
}
]==])

function(configure result_var output_var key_value iv_value)
  execute_process(
    COMMAND "${CMAKE_COMMAND}" -S "${WORK_DIR}/src" -B "${WORK_DIR}/build" -G Ninja
            "-DCMAKE_CXX_COMPILER=${CXX}"
            "-DHOTLAUNCH_CIPHER_MODULE=${SOURCE_DIR}/cmake/hotlaunch_cipher.cmake"
            "-DHOTLAUNCH_AES_KEY=${key_value}" "-DHOTLAUNCH_AES_IV=${iv_value}"
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(${result_var} "${rc}" PARENT_SCOPE)
  set(${output_var} "${out}${err}" PARENT_SCOPE)
endfunction()

configure(rc out "${key}" "${iv}")
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "configure with the odd settings failed:\n${out}")
endif()
execute_process(COMMAND "${CMAKE_COMMAND}" --build "${WORK_DIR}/build" RESULT_VARIABLE rc
                OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the probe did not build:\n${out}${err}")
endif()
execute_process(COMMAND "${WORK_DIR}/build/probe" OUTPUT_VARIABLE compiled RESULT_VARIABLE rc)
string(HEX "${key}" key_hex)
string(HEX "${iv}" iv_hex)
if(NOT rc EQUAL 0 OR NOT compiled STREQUAL "${key_hex} ${iv_hex}")
  message(FATAL_ERROR "compiled bytes differ from the settings:\n  settings ${key_hex} ${iv_hex}\n"
                      "  compiled ${compiled}")
endif()

string(ASCII 195 169 e_acute)  # é, two bytes
foreach(bad "short key 15 ch" "non-ASCII key${e_acute}!" "sixteen chr\ttabs")
  configure(rc out "${bad}" "${iv}")
  if(rc EQUAL 0 OR NOT out MATCHES "HOTLAUNCH_AES_KEY must be exactly 16 printable ASCII characters")
    message(FATAL_ERROR "the key \"${bad}\" was not refused:\n${out}")
  endif()
endforeach()
message(STATUS "cipher settings reach the compiler byte for byte; bad ones are refused")
