# The asset cipher's key and vector: settings of the build, shared with the content
# pipeline (hotlaunch publish --aes-key/--aes-iv take the same defaults). Each is exactly
# 16 printable ASCII characters, refused at configure otherwise.
set(HOTLAUNCH_AES_KEY "Kp7x-Wq2+Rt9Zm4L" CACHE STRING "Asset cipher key: 16 ASCII characters")
set(HOTLAUNCH_AES_IV "Q8w3N5e1R7t2Y9u4" CACHE STRING "Asset cipher vector: 16 ASCII characters")

# hotlaunch_c_string(OUT TEXT): TEXT as a C string literal of hexadecimal escapes
# ("\x4b\x70…"), so that every byte reaches the compiler as itself: a "\" or a quote in
# a setting is neither an escape nor the end of the literal, a ";" no list separator.
function(hotlaunch_c_string out text)
  string(HEX "${text}" hex)
  string(REGEX REPLACE "(..)" "\\\\x\\1" escaped "${hex}")
  set(${out} "\"${escaped}\"" PARENT_SCOPE)
endfunction()

# Hands the pair to `target` as the string literals HOTLAUNCH_AES_KEY and HOTLAUNCH_AES_IV
# (only the cipher's own source should see them).
function(hotlaunch_cipher_definitions target)
  foreach(setting HOTLAUNCH_AES_KEY HOTLAUNCH_AES_IV)
    set(value "${${setting}}")
    string(LENGTH "${value}" length)
    if(NOT length EQUAL 16 OR NOT "${value}" MATCHES "^[ -~]+$")
      message(FATAL_ERROR "${setting} must be exactly 16 printable ASCII characters")
    endif()
    hotlaunch_c_string(literal "${value}")
    target_compile_definitions(${target} PRIVATE "${setting}=${literal}")
  endforeach()
endfunction()
