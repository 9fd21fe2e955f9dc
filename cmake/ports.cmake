# The third-party libraries of the port the build chose (HOTLAUNCH_PLATFORM). The desktop
# takes Debian's packages; the web build compiles the C libraries from Debian's source
# packages (cmake/web_libraries.cmake). Either way the same imported targets stand for
# them, so the port libraries name one set.
if(HOTLAUNCH_PLATFORM STREQUAL "desktop")
  find_package(nlohmann_json 3.10 REQUIRED)
  find_package(fmt REQUIRED)
  find_package(SQLite3 REQUIRED)
  find_package(OpenSSL 3 REQUIRED)
  find_package(CURL REQUIRED)
  find_package(ZLIB REQUIRED)
  find_package(zstd REQUIRED)
  find_package(Threads REQUIRED)
  find_package(PkgConfig REQUIRED)
  # The Lua target has a name of its own so that it cannot meet a consumer's PkgConfig::LUA.
  pkg_check_modules(HOTLAUNCH_LUA REQUIRED IMPORTED_TARGET lua5.4)
elseif(HOTLAUNCH_PLATFORM STREQUAL "web")
  include(${CMAKE_CURRENT_LIST_DIR}/web_libraries.cmake)
else()
  message(FATAL_ERROR "HOTLAUNCH_PLATFORM is \"${HOTLAUNCH_PLATFORM}\": desktop or web")
endif()
