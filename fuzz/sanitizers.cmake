# Coverage for libFuzzer plus AddressSanitizer and UndefinedBehaviorSanitizer on every
# target of the fuzz build. Needs clang 16 or later (Debian 12: clang-16 with
# libclang-rt-16-dev); the normal build stays with g++.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang" OR CMAKE_CXX_COMPILER_VERSION VERSION_LESS 16)
  message(FATAL_ERROR "KORVELLE_BUILD_FUZZERS needs clang 16 or later (configure with CXX=clang++-16)")
endif()
# libstdc++ 12 offers <expected> only when __cpp_concepts says 202002; clang 16-18
# implement what it needs (conditionally trivial special members) but still announce
# 201907.
if(CMAKE_CXX_COMPILER_VERSION VERSION_LESS 19)
  add_compile_options(-Wno-macro-redefined -D__cpp_concepts=202002L)
endif()
add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
add_link_options(-fsanitize=address,undefined)
