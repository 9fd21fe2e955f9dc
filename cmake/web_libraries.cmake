# The C libraries of the web build, compiled from Debian's source packages: Debian's
# emscripten has no ports of its own. `scripts/install-deps web` fetches the pinned
# packages into HOTLAUNCH_DEBIAN_SOURCES; the build unpacks them (with Debian's patches)
# into its own folder once and builds them there, so a rebuild reuses them.
set(HOTLAUNCH_DEBIAN_SOURCES ${PROJECT_SOURCE_DIR}/build/debian-src CACHE PATH
    "Where scripts/install-deps web put the Debian source packages")
# Keep in step with scripts/install-deps.
set(hotlaunch_web_packages zlib_1.2.13.dfsg-1 lua5.4_5.4.4-3+deb12u1 nettle_3.8.1-2)
enable_language(C)
set(hotlaunch_unpacked ${PROJECT_BINARY_DIR}/debian-src)

# hotlaunch_unpack(PACKAGE_VERSION OUT): unpacks PACKAGE_VERSION.dsc once; OUT is its folder.
function(hotlaunch_unpack package out)
  set(dsc ${HOTLAUNCH_DEBIAN_SOURCES}/${package}.dsc)
  set(dir ${hotlaunch_unpacked}/${package})
  if(NOT EXISTS ${dir}/.unpacked)
    if(NOT EXISTS ${dsc})
      message(FATAL_ERROR "hotlaunch: ${dsc} is missing: run scripts/install-deps web first")
    endif()
    file(REMOVE_RECURSE ${dir})
    file(MAKE_DIRECTORY ${hotlaunch_unpacked})
    execute_process(COMMAND dpkg-source --no-check -x ${dsc} ${dir}
                    WORKING_DIRECTORY ${hotlaunch_unpacked}
                    RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "hotlaunch: cannot unpack ${dsc}: ${err}")
    endif()
    # Debian's patch of nettle changes aclocal.m4 and configure together; the header
    # template made from them is unchanged, so make has nothing to regenerate (and no
    # autoheader to need).
    foreach(generated config.h.in stamp-h.in)
      if(EXISTS ${dir}/${generated})
        file(TOUCH_NOCREATE ${dir}/${generated})
      endif()
    endforeach()
    file(TOUCH ${dir}/.unpacked)
  endif()
  set(${out} ${dir} PARENT_SCOPE)
endfunction()

foreach(package IN LISTS hotlaunch_web_packages)
  string(REGEX REPLACE "_.*" "" name ${package})
  hotlaunch_unpack(${package} hotlaunch_src_${name})
endforeach()

# Other people's code: its warnings are not ours to fix.
set(hotlaunch_web_c_flags -w -O2)

# zlib: its library sources, as its own Makefile lists them.
set(zlib_dir ${hotlaunch_src_zlib})
add_library(hotlaunch_web_zlib STATIC
  ${zlib_dir}/adler32.c ${zlib_dir}/compress.c ${zlib_dir}/crc32.c ${zlib_dir}/deflate.c
  ${zlib_dir}/gzclose.c ${zlib_dir}/gzlib.c ${zlib_dir}/gzread.c ${zlib_dir}/gzwrite.c
  ${zlib_dir}/infback.c ${zlib_dir}/inffast.c ${zlib_dir}/inflate.c ${zlib_dir}/inftrees.c
  ${zlib_dir}/trees.c ${zlib_dir}/uncompr.c ${zlib_dir}/zutil.c)
target_compile_options(hotlaunch_web_zlib PRIVATE ${hotlaunch_web_c_flags})
target_compile_definitions(hotlaunch_web_zlib PRIVATE HAVE_UNISTD_H)
target_include_directories(hotlaunch_web_zlib SYSTEM PUBLIC ${zlib_dir})
add_library(ZLIB::ZLIB ALIAS hotlaunch_web_zlib)

# Lua 5.4: the core and the standard libraries, without the two programs. Debian's
# luaconf.h names its multiarch header, which says where C modules would live (none are
# loaded here).
set(lua_dir ${hotlaunch_src_lua5.4}/src)
file(GLOB lua_sources ${lua_dir}/*.c)
list(REMOVE_ITEM lua_sources ${lua_dir}/lua.c ${lua_dir}/luac.c ${lua_dir}/onelua.c)
set(lua_gen ${PROJECT_BINARY_DIR}/lua-gen)
file(WRITE ${lua_gen}/lua5.4-deb-multiarch.h "#define DEB_HOST_MULTIARCH \"wasm32-emscripten\"\n")
add_library(hotlaunch_web_lua STATIC ${lua_sources})
target_compile_options(hotlaunch_web_lua PRIVATE ${hotlaunch_web_c_flags})
target_include_directories(hotlaunch_web_lua SYSTEM PUBLIC ${lua_dir} ${lua_gen})
add_library(PkgConfig::HOTLAUNCH_LUA ALIAS hotlaunch_web_lua)

# nettle with mini-gmp: MD5, SHA-256, AES and Ed25519 in one package. Its table generators
# (desdata, eccdata) run at build time, so they are built with the machine's own compiler.
include(ExternalProject)
set(nettle_prefix ${PROJECT_BINARY_DIR}/nettle)
ExternalProject_Add(hotlaunch_web_nettle_build
  SOURCE_DIR ${hotlaunch_src_nettle}
  BINARY_DIR ${nettle_prefix}/build
  INSTALL_DIR ${nettle_prefix}
  CONFIGURE_COMMAND ${CMAKE_COMMAND} -E env NODE_PATH=/usr/share/nodejs
    emconfigure ${hotlaunch_src_nettle}/configure --host=wasm32-unknown-emscripten
    --prefix=<INSTALL_DIR> --disable-shared --disable-assembler --disable-documentation
    --disable-openssl --disable-fat --enable-mini-gmp CC_FOR_BUILD=cc "CFLAGS=-O2 -w"
  BUILD_COMMAND ${CMAKE_COMMAND} -E env NODE_PATH=/usr/share/nodejs
    emmake make -j8 libnettle.a libhogweed.a
  INSTALL_COMMAND ${CMAKE_COMMAND} -E env NODE_PATH=/usr/share/nodejs
    emmake make install-headers install-static
  BUILD_BYPRODUCTS ${nettle_prefix}/lib/libnettle.a ${nettle_prefix}/lib/libhogweed.a
  LOG_CONFIGURE ON LOG_BUILD ON LOG_INSTALL ON LOG_OUTPUT_ON_FAILURE ON)
file(MAKE_DIRECTORY ${nettle_prefix}/include)
add_library(hotlaunch_web_nettle STATIC IMPORTED)
set_target_properties(hotlaunch_web_nettle PROPERTIES
  IMPORTED_LOCATION ${nettle_prefix}/lib/libnettle.a
  INTERFACE_INCLUDE_DIRECTORIES ${nettle_prefix}/include)
add_library(hotlaunch_web_hogweed STATIC IMPORTED)
set_target_properties(hotlaunch_web_hogweed PROPERTIES
  IMPORTED_LOCATION ${nettle_prefix}/lib/libhogweed.a
  INTERFACE_INCLUDE_DIRECTORIES ${nettle_prefix}/include
  INTERFACE_LINK_LIBRARIES hotlaunch_web_nettle)
add_dependencies(hotlaunch_web_hogweed hotlaunch_web_nettle_build)
add_dependencies(hotlaunch_web_nettle hotlaunch_web_nettle_build)

# fmt and nlohmann-json are header-only here: Debian's -dev packages' headers, nothing of
# their compiled parts (fmt in its header-only form). Only those two folders are seen, never
# the rest of the machine's /usr/include.
set(HOTLAUNCH_WEB_HEADERS ${PROJECT_BINARY_DIR}/web-headers)
foreach(folder fmt nlohmann)
  if(NOT EXISTS /usr/include/${folder})
    message(FATAL_ERROR "hotlaunch: /usr/include/${folder} is missing: run scripts/install-deps")
  endif()
  file(MAKE_DIRECTORY ${HOTLAUNCH_WEB_HEADERS})
  file(CREATE_LINK /usr/include/${folder} ${HOTLAUNCH_WEB_HEADERS}/${folder} SYMBOLIC)
endforeach()
add_library(hotlaunch_web_fmt INTERFACE)
target_include_directories(hotlaunch_web_fmt SYSTEM INTERFACE ${HOTLAUNCH_WEB_HEADERS})
target_compile_definitions(hotlaunch_web_fmt INTERFACE FMT_HEADER_ONLY)
add_library(fmt::fmt ALIAS hotlaunch_web_fmt)
add_library(hotlaunch_web_json INTERFACE)
target_include_directories(hotlaunch_web_json SYSTEM INTERFACE ${HOTLAUNCH_WEB_HEADERS})
add_library(nlohmann_json::nlohmann_json ALIAS hotlaunch_web_json)

# Every target of the web build: exceptions, C++20 coroutines over libc++ 14's
# experimental ones (src/hotlaunch/ports/web/compat/coroutine), guaranteed tail calls for
# the hand-over between tasks.
include_directories(BEFORE SYSTEM ${PROJECT_SOURCE_DIR}/src/hotlaunch/ports/web/compat)
# The browser's own exceptions: with -fexceptions every call that may throw out of a function
# with something to clean up goes through a JavaScript trampoline and back into the wasm,
# which cost the launch about as much time as its compiling did.
set(HOTLAUNCH_WEB_EXCEPTIONS "-fwasm-exceptions" CACHE STRING
    "How the web build's C++ exceptions work: -fwasm-exceptions (the browser's own) or -fexceptions (through JavaScript)")
add_compile_options(${HOTLAUNCH_WEB_EXCEPTIONS} -mtail-call -Wno-deprecated-experimental-coroutine)
add_link_options(${HOTLAUNCH_WEB_EXCEPTIONS} -mtail-call)

# What the web port links besides the portable layer.
function(hotlaunch_web_port_libraries target)
  target_link_libraries(${target} PRIVATE hotlaunch_web_hogweed hotlaunch_web_nettle)
endfunction()
