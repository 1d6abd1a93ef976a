# libFuzzer targets, built only with TARNWICK_FUZZ (clang, preset "fuzz"). Every library is
# compiled with coverage instrumentation and ASan/UBSan; only the targets link libFuzzer's main.
# The build writes build/fuzz/fuzzers.txt, one line per target: name, executable, seed corpus
# directory, dictionary (or "-"), maximum input length; scripts/fuzz.sh runs what it lists.

if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "TARNWICK_FUZZ needs clang (libFuzzer); configure with the preset \"fuzz\"")
endif()

add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all
                    -fno-omit-frame-pointer)
add_link_options(-fsanitize=address,undefined -fno-sanitize-recover=all)

add_custom_target(fuzzers)
add_library(fuzz_check INTERFACE)
target_include_directories(fuzz_check INTERFACE ${CMAKE_SOURCE_DIR}/tests/fuzz)
set_property(GLOBAL PROPERTY TARNWICK_FUZZ_MANIFEST "")

# tarnwick_add_fuzzer(<name> SOURCES <file>... LIBS <target>... [MAX_LEN <n>] [DICT <file>])
# The seed corpus is the directory corpus/<name> next to the calling CMakeLists.txt.
function(tarnwick_add_fuzzer name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "MAX_LEN;DICT" "SOURCES;LIBS")
  add_executable(${name} ${arg_SOURCES})
  target_link_libraries(${name} PRIVATE ${arg_LIBS} fuzz_check)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  add_dependencies(fuzzers ${name})
  if(NOT arg_MAX_LEN)
    set(arg_MAX_LEN 4096)
  endif()
  set(dict "-")
  if(arg_DICT)
    set(dict "${CMAKE_CURRENT_SOURCE_DIR}/${arg_DICT}")
  endif()
  set_property(GLOBAL APPEND_STRING PROPERTY TARNWICK_FUZZ_MANIFEST
    "${name} $<TARGET_FILE:${name}> ${CMAKE_CURRENT_SOURCE_DIR}/corpus/${name} ${dict} ${arg_MAX_LEN}\n")
endfunction()

# Called once at the end of the top-level CMakeLists.txt, when every target is known.
function(tarnwick_write_fuzz_manifest)
  get_property(manifest GLOBAL PROPERTY TARNWICK_FUZZ_MANIFEST)
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/fuzzers.txt CONTENT "${manifest}")
endfunction()
